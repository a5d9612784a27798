#!/usr/bin/python3
"""Second starts of the real program on one session bus.

The script runs itself again under `dbus-run-session` (a bus of its own that
offers no Secret Service), starts the program once with a "tessellane://"
link through WebDriver, then starts it again and again with other argument
lists, as a desktop does when the user opens links. Each later start must
hand its arguments to the first process and end at once with exit code 0,
without a window or state of its own; the first process emits each link to
the page exactly once ("deep-link-open" or "deep-link-error", secret values
redacted), brings its window forward, and answers `current_deep_link_intents`
with the link of the latest start that carried exactly one link.

Exit codes: 0 passed, 1 failed, 77 skipped (a tool missing).
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_window as w  # noqa: E402
import preflight  # noqa: E402
import journey as jr  # noqa: E402
from journey import check, log, wait_for  # noqa: E402

LINK_EVENTS = ["deep-link-open", "deep-link-error"]


def intent(action, raw, **fields):
    base = {"action": action, "slug": None, "subroom": None, "token": None, "server": None, "launchToken": None,
            "mediaIds": [], "rawUrl": raw}
    base.update(fields)
    return base


FIRST_LINK = "tessellane://room?slug=aurora"

# (arguments of the later start, the events the first process must emit, in order,
#  the current links afterwards: None when they stay as they were)
CASES = [
    (["tessellane://review?slug=harbor&token=abc"],
     [("deep-link-open", intent("review", "tessellane://review?slug=harbor&token=abc", slug="harbor", token="abc"))],
     [intent("review", "tessellane://review?slug=harbor&token=abc", slug="harbor", token="abc")]),
    # Several arguments: each link once, in order; the facility keeps its current link.
    (["--flag", "tessellane://login", "tessellane://room?slug=harbor&subroom=cut"],
     [("deep-link-open", intent("login", "tessellane://login")),
      ("deep-link-open", intent("room", "tessellane://room?slug=harbor&subroom=cut", slug="harbor", subroom="cut"))],
     None),
    # Capitals in the scheme: taken in the URL's own (lower-case) form, once.
    (["TESSELLANE://login"], [("deep-link-open", intent("login", "tessellane://login"))],
     [intent("login", "tessellane://login")]),
    # A refused link: one error, secret values redacted whatever their letter case.
    (["tessellane://nonsense?token=Secret1&Password=hunter2&LAUNCHTOKEN=lt&x=1"],
     [("deep-link-error", {"rawUrl": "tessellane://nonsense?token=redacted&Password=redacted&LAUNCHTOKEN=redacted&x=1",
                           "reason": "unknown action 'nonsense'"})],
     []),
    # No arguments: the window comes forward, nothing is emitted.
    ([], [], None),
]


def x_main_windows(display):
    return [win for win in w.x11_windows(display) if win[0] == jr.MAIN_TITLE and win[1] >= 100]


def window_visible(display):
    env = dict(os.environ, DISPLAY=display)
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{jr.MAIN_TITLE}$"], env=env,
                       capture_output=True, text=True)
    return any(wid.strip() for wid in r.stdout.split())


def cmdline(pid):
    """The command line another user of the computer reads for `pid`: its arguments, empty ones left out."""
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        raw = f.read()
    return raw, [a.decode(errors="replace") for a in raw.split(b"\0") if a]


SECRET_LINK = "tessellane://review?slug=harbor&token=share-secret-7f3a"


def check_links_leave_the_command_line(j):
    """A link's secrets are not left in /proc/PID/cmdline, of the first process or of a forwarding one."""
    raw, args = cmdline(j.app_pid)
    check(b"tessellane:" not in raw and args == [j.app],
          f"the first process's command line no longer holds its link ({args})")

    # With the first process stopped, a later start waits in its hand-over, link and all: read it then.
    before_events = len(j.events())
    os.kill(j.app_pid, signal.SIGSTOP)
    later = None
    try:
        later = subprocess.Popen([j.app, SECRET_LINK], env=j.plain_env(), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        # The later process copies its arguments first thing and then waits in the hand-over: its
        # command line must lose the link while it waits (however long a loaded machine takes to start it).
        def scrubbed():
            if later.poll() is not None:
                raise jr.Failure(f"the later start ended while the first process was stopped ({later.returncode})")
            raw, args = cmdline(later.pid)
            return b"share-secret" not in raw and b"tessellane:" not in raw and args == [j.app]

        deadline = time.monotonic() + 30
        while not scrubbed() and time.monotonic() < deadline:
            time.sleep(0.05)
        raw, args = cmdline(later.pid)
        check(b"share-secret" not in raw and b"tessellane:" not in raw and args == [j.app],
              f"the forwarding process's command line no longer holds the link ({args})")
        time.sleep(0.5)
        check(later.poll() is None, "the later start waits for the stopped first process")
    finally:
        os.kill(j.app_pid, signal.SIGCONT)
    try:
        code = later.wait(timeout=jr.EVENT_SECONDS)
    except subprocess.TimeoutExpired:
        later.kill()
        raise jr.Failure("the later start did not end once the first process went on") from None
    check(code == 0, f"the later start still hands its link over and ends with 0 ({code})")
    wait_for(lambda: len(j.events()) > before_events, what="the forwarded link's event")
    got = j.events()[before_events:]
    check([e[0] for e in got] == ["deep-link-open"] and got[0][1]["token"] == "share-secret-7f3a",
          f"the first process received the whole link from the copy ({got})")
    log("ok: links leave the command lines of the first and of a forwarding start")
    return 1


def test(j):
    j.start(app_args=[FIRST_LINK])
    first = j.invoke("current_deep_link_intents")
    check(first.get("ok") == [intent("room", FIRST_LINK, slug="aurora")],
          f"the first start's link is the current link ({first})")
    j.record_events(LINK_EVENTS)
    wid = w.main_window_id(j.display)
    starts = check_links_leave_the_command_line(j)

    for args, expected, current in CASES:
        if not args:
            # Hide the window first: the start without arguments must bring it back.
            subprocess.run(["xdotool", "windowunmap", wid], env=dict(os.environ, DISPLAY=j.display), check=True)
            wait_for(lambda: not window_visible(j.display), what="the window to be hidden")
        before_events = len(j.events())
        before_current = j.invoke("current_deep_link_intents").get("ok")
        code, seconds, stderr = j.second_start(args)
        starts += 1
        check(code == 0, f"a later start with {args} ends with exit code 0 (got {code}, {stderr[-300:]!r})")
        log(f"the later start with {args} took {seconds:.2f} s")
        wait_for(lambda: sum("second start forwarded" in line for line in j.log_lines()) == starts,
                 what="the first process to log the forwarded start")
        if expected:
            wait_for(lambda: len(j.events()) >= before_events + len(expected), what=f"the events of {args}")
        time.sleep(0.8)  # a repeated delivery would arrive by now
        got = j.events()[before_events:]
        check([list(e) for e in expected] == got, f"{args}: the first process emits {[e[0] for e in expected]} "
              f"exactly once each ({got})")
        now = j.invoke("current_deep_link_intents").get("ok")
        check(now == (before_current if current is None else current), f"{args}: the current links ({now})")
        if not args:
            wait_for(lambda: window_visible(j.display), what="the window to come forward")
            log("ok: a start without arguments brings the hidden window back")

    # Two later starts at the same moment (a double click): each hands over its link once.
    before_events = len(j.events())
    links = ["tessellane://room?slug=twin-a", "tessellane://room?slug=twin-b"]
    twins = [subprocess.Popen([j.app, link], env=j.plain_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True) for link in links]
    try:
        codes = [p.wait(timeout=jr.EVENT_SECONDS) for p in twins]
    except subprocess.TimeoutExpired:
        for p in twins:
            p.kill()
        raise jr.Failure("two simultaneous later starts did not end") from None
    starts += 2
    check(codes == [0, 0], f"both simultaneous later starts end with exit code 0 ({codes})")
    wait_for(lambda: len(j.events()) >= before_events + 2, what="the events of both simultaneous starts")
    time.sleep(0.8)
    got = j.events()[before_events:]
    check(sorted(p["rawUrl"] for _, p in got) == links and all(e == "deep-link-open" for e, _ in got),
          f"each of their links is emitted exactly once ({got})")

    # The later processes never became programs of their own.
    lines = j.log_lines()
    check(len(x_main_windows(j.display)) == 1, f"one main window ({x_main_windows(j.display)})")
    check(sum("application state ready" in line for line in lines) == 1, "only the first process built its state")
    check(sum("tessellane-link exiting code=0" in line for line in lines) == starts,
          "every later process ended through the normal exit path")
    check(j.exited() is None, "the first process still runs")
    check(j.invoke("test_echo", {"alive": 1}).get("ok") == {"alive": 1}, "and still answers the page")


def main():
    ap = preflight.arguments("app", "source", "keep")
    ap.add_argument("--under-bus", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if preflight.skipped(preflight.JOURNEY_TOOLS + ("dbus-run-session",)):
        return preflight.SKIP
    if not args.under_bus:
        # A session bus of its own, ended with this run, on which no service
        # can be started (no Secret Service, no accessibility bus).
        bus_dir = tempfile.mkdtemp(prefix="tl-e2e-bus-")
        env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        argv = ["dbus-run-session", f"--config-file={jr.write_bus_config(bus_dir)}", "--", sys.executable,
                os.path.abspath(__file__), "--under-bus"] + sys.argv[1:]
        try:
            return subprocess.run(argv, env=env, timeout=170).returncode
        except subprocess.TimeoutExpired:
            print("FAILED: the run under dbus-run-session did not end")
            return 1
        finally:
            shutil.rmtree(bus_dir, ignore_errors=True)

    j = jr.Journey(args.app, args.source, own_bus=False, keep=args.keep, prefix="tl-e2e-second-start-")
    return jr.run(test, j, 150, "the test")

if __name__ == "__main__":
    sys.exit(main())
