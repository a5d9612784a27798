#!/usr/bin/python3
"""The window does not wait for the state store at start-up.

Starts the real program with its store's opening held back until the test
lets it go (the test switch TESSELLANE_LINK_TEST_STORE_OPEN_GATE, a file
whose creation ends the opening, standing for a large interrupted queue
being marked on a slow disk). While the store is still opening, the page
must already be loaded and showing the restore splash, the window must
answer WebDriver, and a command called from the page must wait instead of
failing; once the store is open, that call and the page's own session
restore are answered and the sign-in screen shows.
The program is started with the soft descriptor limit a desktop gives
(1,024) below a higher hard one, and must have raised it to the hard one.
Then a transfer is made to run in the state file, as the running program's
own would, and a second start (handing its arguments to the first and
ending) must leave it running: only the running instance marks what an
earlier run left unfinished.

Exit codes: 0 passed, 1 failed, 77 skipped (a tool or the built UI missing).
"""
import os
import resource
import sqlite3
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey as jr  # noqa: E402
from journey import check, log  # noqa: E402

READY = "application state ready"


def state_ready(j):
    return any(READY in line for line in j.log_lines())


def open_files_soft_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return line.split()[3]
    return None


def body(j):
    gate = os.path.join(j.tmp, "store-may-open")
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    lowered = hard == resource.RLIM_INFINITY or hard > 1024
    if lowered:
        # Inherited by everything started from here, the program too.
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
    j.start(extra_env={"TESSELLANE_LINK_TEST_STORE_OPEN_GATE": gate})
    if lowered:
        soft = open_files_soft_limit(j.app_pid)
        raised = soft not in (None, "1024") and (hard == resource.RLIM_INFINITY or soft == str(hard))
        check(raised, f"the program raised its soft descriptor limit of 1024 to the hard one ({soft}, hard {hard})")
    else:
        log(f"descriptor check not run: the hard limit is {hard}, no higher than 1024")
    check(not state_ready(j), "the page loaded while the store was still opening")
    j.find(".session-restore-splash")
    # A call made now is held, not refused, and answered once the state exists.
    j.run("window.__heldCall = null; window.__TESSELLANE_IPC__.invoke('get_backend_settings', {})"
          ".then((v) => { window.__heldCall = {ok: v}; }, (e) => { window.__heldCall = {err: String(e)}; });")
    time.sleep(0.5)
    check(not state_ready(j), "the store is still opening")
    check(j.run("return window.__heldCall") is None, "a call made before the state existed waits")
    check(j.run("return 6 * 7") == 42, "the window answers while the store is opening")
    check(not state_ready(j), "the store is still opening after the checks")
    open(gate, "w").close()
    j.find(".login-screen")
    check(state_ready(j), "the sign-in screen follows the state")
    held = jr.wait_for(lambda: j.run("return window.__heldCall"), what="the held call's answer")
    check("ok" in held and held["ok"]["serverUrl"] == j.origin, f"the held call's answer: {held}")
    check("ok" in j.invoke("queue_status"), "queue_status after start-up")
    log("the page loaded and waited while the store opened")

    db = os.path.join(j.data, "link", "state.db")
    with sqlite3.connect(db, timeout=10) as conn:
        conn.execute("INSERT INTO transfers (id, kind, room_id, file_name, local_path, total_bytes, "
                     "transferred_bytes, state, updated_at) VALUES ('running-1', 'upload', 'room-1', 'a.mov', "
                     "'/tmp/a.mov', 10, 5, 'running', '2026-12-01T00:00:00Z')")
    code, _, err = j.second_start([])
    check(code == 0, f"a second start ends with 0 ({err.strip()[-200:]})")
    time.sleep(1.0)
    with sqlite3.connect(db, timeout=10) as conn:
        row = conn.execute("SELECT state, error FROM transfers WHERE id = 'running-1'").fetchone()
    check(row == ("running", None), f"a second start leaves the running instance's transfer running ({row})")


if __name__ == "__main__":
    sys.exit(jr.main(body, "tl-e2e-startup-", 120))
