#!/usr/bin/python3
"""The window tests' clean-up (e2e_window.Processes.stop_all) with real child
processes: every one ends, whatever one of them does, and the one that would
not go is named."""

import os
import signal
import subprocess
import sys
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_window  # noqa: E402


def alive(p):
    return p.poll() is None


class StuckPopen(subprocess.Popen):
    """A child whose reaping never completes, as a process stuck in the
    kernel looks from here: each wait with a timeout times out."""

    def wait(self, timeout=None):
        if timeout is not None:
            raise subprocess.TimeoutExpired(self.args, timeout)
        return super().wait()


class StopAllTest(unittest.TestCase):
    def setUp(self):
        self.procs = e2e_window.Processes()
        self.started = []
        self.addCleanup(self.reap)

    def reap(self):
        for p in self.started:
            if p.returncode is None:
                p.kill()
                subprocess.Popen.wait(p)

    def start(self, name, script, popen=None):
        """Starts `script` under sh and returns once it has printed its
        first line (so that it has set up what it was to set up)."""
        with mock.patch.object(subprocess, "Popen", popen or subprocess.Popen):
            p = self.procs.start(name, ["/bin/sh", "-c", script], stdout=subprocess.PIPE)
        self.assertEqual(p.stdout.readline(), b"ready\n", name)
        p.stdout.close()
        self.started.append(p)
        return p

    def test_every_child_ends_and_the_stuck_one_is_named(self):
        plain = self.start("plain", "echo ready; exec sleep 600")
        stuck = self.start("stuck", "echo ready; exec sleep 600", popen=StuckPopen)
        # Ignores SIGTERM: only the kill ends it.
        deaf = self.start("deaf", "trap '' TERM; echo ready; while :; do sleep 1; done")
        with self.assertRaises(e2e_window.Failure) as raised:
            self.procs.stop_all()
        self.assertIn(f"stuck (pid {stuck.pid})", str(raised.exception))
        self.assertNotIn("plain", str(raised.exception))
        self.assertNotIn("deaf", str(raised.exception))
        self.assertFalse(alive(plain))
        self.assertFalse(alive(deaf))
        self.assertEqual(deaf.returncode, -signal.SIGKILL)
        self.assertEqual(plain.returncode, -signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
