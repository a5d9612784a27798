#!/usr/bin/python3
"""A sign-in's session save that the keyring answers late, in the real program.

The script runs itself again inside core/tests/auth/with-keyring.sh (a
private bus with an unlocked GNOME Keyring whose process id is in
TL_TEST_KEYRING_PID), on a bus that starts no service. The keyring is
stopped before a "Keep me signed in" sign-in, as a password prompt of its own
left open would hold it: the sign-in goes on and the page says the session
will be saved once the keyring answers. The keyring then goes away without
answering: the program tells the page the save failed, and the page says the
next start signs in again, never that the session was saved.

Exit codes: 0 passed, 1 failed, 77 skipped (a tool, the built UI or the keyring missing).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey as jr  # noqa: E402
import preflight  # noqa: E402
from journey import check, log, wait_for  # noqa: E402

PENDING = "Signed in. The system keyring has not answered yet: your session will be saved once it does."
SAVED = "The system keyring saved your session: you will stay signed in the next time Tessellane Link starts."
NOT_KEPT = ("Signed in, but the system keyring could not save your session. You will need to sign in again the "
            "next time Tessellane Link starts.")


def test(j, keyring):
    j.start(backend=True)
    # The start's own look for a stored session has set up the program's
    # connection to the keyring while it still answered.
    j.find(".login-screen")
    j.record_events(["session-saved"])
    os.kill(keyring, signal.SIGSTOP)
    try:
        j.sign_in()
        j.wait_toast(PENDING)
        check(NOT_KEPT not in j.toasts(), "no warning while the keyring has not answered")
    finally:
        # Gone without an answer: the save still waiting fails.
        os.kill(keyring, signal.SIGKILL)
    j.wait_toast(NOT_KEPT)
    events = wait_for(lambda: j.events(), what="the session-saved event")
    check(events == [["session-saved", {"saved": False}]], f"the page was told the save failed: {events}")
    check(SAVED not in j.toasts(), "the page never says the session was saved")
    log("a late keyring's failed save is told as such")


def main():
    args = preflight.arguments("app", "source", "assets", "keep").parse_args()
    if preflight.skipped(preflight.JOURNEY_TOOLS + ("gnome-keyring-daemon",), assets=args.assets):
        return preflight.SKIP
    pid = os.environ.get("TL_TEST_KEYRING_PID", "")
    if not pid.isdigit():
        # Once the keyring is gone, the bus must not start another (in the
        # real home, with a prompt that cannot open).
        bus_dir = tempfile.mkdtemp(prefix="tl-e2e-bus-")
        env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        env["TL_TEST_BUS_CONFIG"] = jr.write_bus_config(bus_dir)
        argv = [os.path.join(args.source, "core/tests/auth/with-keyring.sh"), sys.executable,
                os.path.abspath(__file__)] + sys.argv[1:]
        try:
            return subprocess.run(argv, env=env, timeout=170).returncode
        except subprocess.TimeoutExpired:
            print("FAILED: the run inside with-keyring.sh did not end")
            return 1
        finally:
            shutil.rmtree(bus_dir, ignore_errors=True)
    j = jr.Journey(args.app, args.source, own_bus=False, keep=args.keep, prefix="tl-e2e-keyring-save-")
    return jr.run(lambda journey: test(journey, int(pid)), j, 150, "the test")


if __name__ == "__main__":
    sys.exit(main())
