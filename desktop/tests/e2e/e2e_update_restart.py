#!/usr/bin/python3
"""The restart after a self-update, with the real program.

The program is copied to a folder of the test's own and started from there
with a download link, as the link handler does. The test then does what an
installed update does to the files (a new build renamed over the installed
path) and asks the program, through its test-automation switch, to restart
as it does after an install. The restarted process must run the new file at
the installed path (not the old, deleted one), must not carry the link in
its command line, and must keep the link handler's desktop entry naming the
installed path, never "… (deleted)", as start at login turned on meanwhile
does.

Exit codes: 0 passed, 1 failed, 77 skipped (a tool missing).
"""
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey as jr  # noqa: E402
import preflight  # noqa: E402
from journey import check, log, wait_for  # noqa: E402

LINK = "tessellane://download?server=https%3A%2F%2Ffiles.example.test&launchToken=launch-secret-51c9"


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        raw = f.read()
    return raw, [a.decode(errors="replace") for a in raw.split(b"\0") if a]


def handler_entry(j, identifier):
    path = os.path.join(j.data, "applications", f"{identifier}.desktop")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read()


def test(j, built, identifier):
    installed = j.app
    j.start(app_args=[LINK])
    pid = j.app_pid
    check(os.readlink(f"/proc/{pid}/exe") == installed, "the program runs from its installed path")
    entry = wait_for(lambda: handler_entry(j, identifier), what="the link handler's desktop entry")
    check(f"Exec={installed} %u" in entry, f"the handler entry names the installed path ({entry!r})")

    # What an installed update leaves behind: a new file renamed over the program.
    fresh = os.path.join(os.path.dirname(installed), ".tessellane-link.update-test")
    shutil.copy2(built, fresh)
    os.rename(fresh, installed)
    check(os.readlink(f"/proc/{pid}/exe") == installed + " (deleted)", "the running file is the replaced one")
    os.remove(os.path.join(j.data, "applications", f"{identifier}.desktop"))

    # Start at login, turned on while the running file is the replaced one,
    # starts the installed path: the new build.
    turned_on = j.invoke("set_autostart_enabled", {"enabled": True})
    check(turned_on == {"ok": None}, f"start at login is turned on ({turned_on})")
    with open(os.path.join(j.home, ".config", "autostart", f"{identifier}.desktop")) as f:
        autostart = f.read()
    check("(deleted)" not in autostart and f"\nExec={installed}\n" in autostart,
          f"the autostart entry names the installed path ({autostart!r})")

    starts = sum("tessellane-link starting" in line for line in j.log_lines())
    try:
        j.invoke("test_restart_after_update", timeout=10)
    except jr.Failure as e:
        # The new program image replaces the page with the process: the answer may or may not reach the
        # driver first. What counts is what the log and /proc show next.
        log(f"the restart took the page before its answer ({e})")
    wait_for(lambda: sum("application state ready" in line for line in j.log_lines()) >= 2,
             what="the restarted program to build its state")
    check(sum("tessellane-link starting" in line for line in j.log_lines()) == starts + 1, "the program started once more")
    check(any("restarting into the installed update" in line for line in j.log_lines()), "it restarted as an update does")
    check(j.exited() is None, "the restarted program runs in the same process")

    exe = os.readlink(f"/proc/{pid}/exe")
    check(exe == installed, f"the restarted process runs the new file at the installed path ({exe!r})")
    raw, args = cmdline(pid)
    check(b"launch-secret" not in raw and b"tessellane:" not in raw,
          f"the restart does not hand the link on ({args})")
    entry = wait_for(lambda: handler_entry(j, identifier), what="the link handler's entry written again")
    check("(deleted)" not in entry and f"Exec={installed} %u" in entry,
          f"the handler entry names the installed path ({entry!r})")
    log("ok: the update restart runs the installed file without the link")


def main():
    args = preflight.arguments("app", "source", "app-id", "keep").parse_args()
    if preflight.skipped(preflight.JOURNEY_TOOLS):
        return preflight.SKIP
    identifier = args.app_id
    j = jr.Journey(args.app, args.source, keep=args.keep, prefix="tl-e2e-update-restart-")
    folder = os.path.join(j.tmp, "installed")
    os.makedirs(folder)
    j.app = os.path.join(folder, "tessellane-link")
    shutil.copy2(args.app, j.app)
    return jr.run(lambda journey: test(journey, os.path.abspath(args.app), identifier), j, 120, "the test")


if __name__ == "__main__":
    sys.exit(main())
