#!/usr/bin/python3
"""Commands answered long after they were asked, in the real window, and a
fatal signal to the running window.

Each late command follows a burst of quick ones, as when a page draws. Then
the page stays quiet while the development backend holds the answer back (a
delay fault), so no other message reaches the program meanwhile: after a
sign-in and a quiet spell, five room listings answered after 15 s each, one
after another, then one answered after about two minutes. Each answer
reaches the page, with what the backend sent, and the program stays up
throughout.

Then SIGSEGV is sent to the running program: it ends at once, its log holds
one "panic" line for it, and the next start works.
"""
import glob
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_window as w  # noqa: E402
import journey  # noqa: E402
from e2e_window import Failure, check, log, wait_for  # noqa: E402

API = "/api/desktop-transfer/v1"
# The web view lets the script state it reads messages in go after 10 s
# without one: a quiet spell, and answers later than that.
QUIET_SECONDS = 12
LATE_SECONDS = 15
# Just within the program's bound on a control request (120 s).
LONG_SECONDS = 118


def log_files(j):
    return glob.glob(os.path.join(j.data, "link", "logs", "tessellane-link.log.*"))


def panic_lines(j):
    lines = []
    for path in log_files(j):
        lines += [line for line in w.read_lines(path) if " panic: " in line]
    return lines


def log_bytes(j):
    return sum(os.path.getsize(path) for path in log_files(j))


def alive(pid):
    """True while `pid` runs (a process ended but not yet reaped counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def crashed(j, what):
    """Fails for a program that ended or logged a panic; one still running (a
    fatal signal's handler that keeps running fills its log) is ended first."""
    lines = panic_lines(j)
    if alive(j.app_pid):
        os.kill(j.app_pid, signal.SIGKILL)
    raise Failure(f"{what}: {len(lines)} panic lines, {log_bytes(j)} bytes of log "
                  f"({[line[:120] for line in lines[:2]]})")


def late_rooms(j, seconds):
    """Lists the rooms with the backend holding its answer `seconds` back; returns the answer.
    The page is not asked anything else meanwhile: the answer is read from where the page put it."""
    j.backend_control("POST", "/faults", {"method": "GET", "path": API + "/rooms", "action": "delay",
                                          "delayMs": seconds * 1000, "count": 1})
    # What a page asks at once as it draws, each answered at once: the answers
    # the late one follows are read in the same script state of the web view.
    asked = j.wd.run_async(
        "const done = arguments[arguments.length - 1]; const ipc = window.__TESSELLANE_IPC__;"
        "Promise.all(Array.from({length: 2000}, (_, i) => ipc.invoke('test_echo',"
        "  {['k' + i + '-' + Math.random()]: 'v'.repeat(200) + i, n: [i, {x: 'y' + Math.random()}]})))"
        ".then((r) => done(r.length), (e) => done(String(e)));")
    check(asked == 2000, f"2000 quick commands answered first ({asked})")
    started = time.monotonic()
    j.run("window.__late = null;"
          "window.__TESSELLANE_IPC__.invoke('list_rooms', {})"
          ".then((v) => { window.__late = {ok: v}; }, (e) => { window.__late = {err: e}; }); return true;")
    deadline = started + seconds + w.EVENT_SECONDS
    answer = None
    while answer is None:
        time.sleep(0.5)
        if not alive(j.app_pid) or panic_lines(j):
            crashed(j, f"the program crashed while list_rooms waited {time.monotonic() - started:.1f} s for its answer")
        try:
            answer = j.run("return window.__late", timeout=10)
        except (Failure, OSError):
            answer = None
        if answer is None and time.monotonic() > deadline:
            raise Failure(f"no answer to list_rooms {time.monotonic() - started:.0f} s after it was asked")
    took = time.monotonic() - started
    check(took >= seconds, f"list_rooms was answered after the backend's {seconds} s ({took:.1f} s)")
    return answer


def body(j):
    j.start()
    login = j.invoke("login", {"input": {"email": journey.DEMO_EMAIL, "password": journey.DEMO_PASSWORD,
                                         "remember": False}})
    check(login.get("ok", {}).get("user", {}).get("email") == journey.DEMO_EMAIL, f"signed in ({login})")
    # A quiet spell first, as a user reading the page: the web view lets its script state go.
    time.sleep(QUIET_SECONDS)
    for n in range(5):
        rooms = late_rooms(j, LATE_SECONDS)
        check(len(rooms.get("ok", {}).get("rooms", [])) == 3, f"late room listing {n + 1} arrived")
    rooms = late_rooms(j, LONG_SECONDS)
    check(len(rooms.get("ok", {}).get("rooms", [])) == 3, f"the room listing after {LONG_SECONDS} s arrived")
    check(j.invoke("test_echo", {"after": "late answers"}).get("ok") == {"after": "late answers"},
          "the program answers at once afterwards")

    # --- a fatal signal ends the program at once, with one line in its log
    pid = j.app_pid
    before = log_bytes(j)
    os.kill(pid, signal.SIGSEGV)
    sent = time.monotonic()
    while alive(pid):
        # One line is a few hundred bytes; a handler that keeps taking the signal writes on.
        if log_bytes(j) - before > 64 * 1024:
            crashed(j, f"the program still runs, writing its log, {time.monotonic() - sent:.3f} s after SIGSEGV")
        if time.monotonic() - sent > w.EVENT_SECONDS:
            raise Failure(f"the program still runs {w.EVENT_SECONDS} s after SIGSEGV")
        time.sleep(0.01)
    log(f"the program ended {time.monotonic() - sent:.3f} s after SIGSEGV")
    # What a handler that kept running would still write, it writes in this time.
    time.sleep(0.5)
    lines = panic_lines(j)
    check(len(lines) == 1 and "payload=fatal signal SIGSEGV" in lines[0],
          f"one panic line for the signal ({len(lines)} lines: {[line[:120] for line in lines[:3]]})")

    # --- and the next start works
    try:
        j.wd.call("DELETE", "", timeout=10)
    except (Failure, OSError):
        pass  # the session's browser is gone
    pid_file = os.path.join(j.tmp, "app.pid")
    os.unlink(pid_file)
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
        "binary": os.path.join(j.tmp, "run-app.sh"), "args": []}}}}
    j.wd.session = None
    j.wd.session = j.wd.call("POST", "/session", caps)["sessionId"]
    j.app_pid = int(wait_for(lambda: open(pid_file).read().strip(), what="the program's pid, started again"))
    j.procs.extra_pids.append(j.app_pid)
    wait_for(lambda: j.run("return document.readyState") == "complete", what="the page to load again")
    check(j.invoke("test_echo", {"again": True}).get("ok") == {"again": True}, "the program started again answers")


if __name__ == "__main__":
    sys.exit(journey.main(body, "tl-e2e-late-", 420))
