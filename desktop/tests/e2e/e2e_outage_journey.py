#!/usr/bin/python3
"""The backend going away under a signed-in window, through the real window.

First the backend forgets the sign-in (every token refused, as after it lost
its sessions): the next call the program makes for the page ends the session,
and the window goes back to the sign-in screen by itself, saying why. Then the
backend stops until the program reports it offline and starts again on the
same address: once the user has signed in again, a download queued right
away starts within seconds, not at the program's next periodic check.

Exit codes: 0 passed, 1 failed, 77 skipped (a tool or the built web UI missing).
"""
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey as jr  # noqa: E402
from journey import check, wait_for  # noqa: E402

ROOM_ID = "room-aurora"
SIGN_IN_AGAIN = "Session expired or unauthorized. Please sign in again."


def stop_backend(j):
    """Stops the development backend; returns its port."""
    port = int(j.origin.rsplit(":", 1)[1])
    for name, p in j.procs.procs:
        if name == "dev-backend" and p.poll() is None:
            p.terminate()
            p.wait(timeout=10)
    return port


def start_backend_on(j, port):
    """Starts the development backend again on `port`, with fresh sessions."""
    port_file = os.path.join(j.tmp, "backend-again.port")
    j.procs.start("dev-backend",
                  ["/usr/bin/python3", os.path.join(j.source, "tools/dev-backend/server.py"),
                   "--enable-control", "--exit-with-parent", "--port", str(port), "--port-file", port_file,
                   "--data-dir", os.path.join(j.tmp, "backend-data-again")],
                  stdout=subprocess.DEVNULL, stderr=open(os.path.join(j.tmp, "backend-again.log"), "w"))
    wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip() == str(port),
             what="the development backend on its old port")


def online_state(j):
    r = j.invoke("get_network_status")
    return r.get("ok", {}).get("online")


def forgotten_sign_in(j):
    j.backend_control("POST", "/revoke", {"all": True})
    j.backend_control("POST", "/expire-tokens", {"kind": "account"})
    # What a user's next action asks of the program (the rooms, here asked directly).
    j.invoke("list_rooms")
    j.find(".login-screen")
    said = wait_for(lambda: (j.text(".login-error-card") or "").strip(), what="the sign-in screen to say why")
    check(said == SIGN_IN_AGAIN, f"the sign-in screen says the session ended ({said!r})")
    j.screenshot("outage-journey-session-ended")
    j.sign_in()


def outage(j):
    port = stop_backend(j)
    wait_for(lambda: online_state(j) == "offline", 60, "the program to report the backend offline", interval=0.5)
    start_backend_on(j, port)
    back_at = time.monotonic()
    # Noticed by itself within seconds, not at the next of the probe's long
    # cycles; the time it took is logged (a loaded machine needs the margin).
    wait_for(lambda: online_state(j) == "online", what="the program to see the backend back", interval=0.2)
    jr.log(f"the program saw the backend back {time.monotonic() - back_at:.1f} s after its start")
    # The backend forgot the session with its restart; the user signs in again.
    if not j.run("return !!document.querySelector('.login-screen')"):
        j.click_named("Sign out")
    j.sign_in()
    listing = j.invoke("list_manifest", {"roomId": ROOM_ID, "folder": "Docs"})
    check("ok" in listing, f"the backend lists the room's files ({listing.get('err')})")
    media = [f["id"] for f in listing["ok"]["files"] if f.get("folderPath") == "Docs"][:1]
    check(media, "the room has a file to download")
    destination = os.path.join(j.tmp, "after the outage")
    os.makedirs(destination)
    queued_at = time.monotonic()
    answer = j.invoke("enqueue_download", {"input": {"roomId": ROOM_ID, "mediaIds": media,
                                                     "destinationDir": destination, "label": "After the outage"}})
    check("ok" in answer and answer["ok"]["transferIds"], f"the download is queued ({answer})")
    transfer_id = answer["ok"]["transferIds"][0]

    def state():
        rows = [t for t in j.queue_status()["transfers"] if t["id"] == transfer_id]
        return (rows[0]["state"], rows[0].get("error")) if rows else (None, None)

    try:
        wait_for(lambda: state()[0] in ("running", "completed"), what="the download to start", interval=0.2)
    except jr.Failure:
        jr.log(f"network: {j.invoke('get_network_status')} transfer: {state()}")
        j.screenshot("outage-journey-download-waiting")
        raise
    jr.log(f"the download started {time.monotonic() - queued_at:.1f} s after it was queued")
    wait_for(lambda: state()[0] == "completed", 60, "the download to complete", interval=0.3)
    check(online_state(j) == "online", "the program reports the backend online")


def journey(j):
    j.start()
    j.sign_in()
    forgotten_sign_in(j)
    outage(j)


def main():
    return jr.main(journey, "tl-e2e-outage-", 170)


if __name__ == "__main__":
    sys.exit(main())
