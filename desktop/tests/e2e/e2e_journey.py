#!/usr/bin/python3
"""A user's upload journey through the real window, against the development backend.

Sign in to the demo account on the login screen, pick the room "Aurora
Campaign", browse into "Footage/Day 1" and drag a folder from another program
onto the window with a real X drag. A first drag's source is killed on the
way: the next pointer motion takes the drop overlay away. A second drag is
dropped and the upload is queued: the drop overlay while the drag is held,
the toast, the transfer drawer, the engine's queue (`queue_status`) and the
rows of the state database. The uploads then finish against the backend and
the new folder shows in the file browser.

Exit codes: 0 passed, 1 failed, 77 skipped (a tool or the built web UI missing).
"""
import os
import sqlite3
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey as jr  # noqa: E402
from journey import check, log, wait_for  # noqa: E402

ROOM = "Aurora Campaign"
FOLDER = "Footage/Day 1"
WAITING = {"queued", "running"}
ACTIVE = WAITING | {"finalizing", "completed"}


def make_drop_folder(tmp):
    """A folder with a nested folder and a non-ASCII name: the relative layout must survive."""
    top = os.path.join(tmp, "drop source", "shots é")
    os.makedirs(os.path.join(top, "takes"))
    files = {"a.mov": 300_001, "notes.txt": 40_017, os.path.join("takes", "c.wav"): 65_536}
    for rel, size in files.items():
        with open(os.path.join(top, rel), "wb") as f:
            f.write(os.urandom(size))
    return top, files


def journey_upload(j):
    j.start()
    # A fresh state folder: the login screen, nothing to restore.
    j.sign_in()
    j.screenshot("journey-signed-in")
    j.open_room(ROOM)
    # A folder's column is drawn at once, reading "Loading…" until its
    # listing comes (here the backend holds the next listings 2 s each, as a
    # loaded one may): its files are waited for, not read at once.
    j.backend_control("POST", "/faults", {"method": "GET", "pathPrefix": "/api/desktop-transfer/v1/rooms/",
                                          "action": "delay", "delayMs": 2000, "count": 3})
    j.open_folder(FOLDER)
    names = wait_for(lambda: j.texts(".column-pane-current .file-row-name") or None, what=f"the files of {FOLDER}")
    check(names == ["A001_C001.mov", "A001_C002.mov", "A001_C003.mov"], f"the folder {FOLDER} lists its files ({names})")

    top, files = make_drop_folder(j.tmp)
    # A bandwidth limit far below the files' sizes holds the uploads, so they
    # are seen queued or running; lifting it lets them finish.
    held = j.invoke("set_global_bandwidth_limit", {"limitBps": 1024})
    check(held == {"ok": None}, f"uploads are held by a bandwidth limit ({held})")
    j.record_events(["drag-enter", "drag-over", "drag-drop", "drag-leave"])

    # A drag whose source dies on the way (a crashing file manager) ends with
    # neither a drop nor a leave. The source held the pointer while it lived,
    # so the first pointer motion over the window ends the drag as a leave.
    j.real_drag_over([top], to=(640, 430))
    wait_for(lambda: j.text(".upload-overlay"), what="the drop overlay while the doomed drag is held")
    j.kill_drag_source()
    j.pointer("mousemove", "700", "480")
    wait_for(lambda: j.text(".upload-overlay") is None, what="the overlay to go at a motion after the source died")
    vanished = [e for e, _ in j.events()]
    check(vanished[0] == "drag-enter" and vanished[-1] == "drag-leave" and "drag-drop" not in vanished,
          f"the page saw drag-enter ... drag-leave and no drop ({vanished})")
    j.pointer("mouseup", "1")  # the button the dead source was dragged with

    before = len(vanished)
    j.real_drag_over([top], to=(640, 430))
    overlay = wait_for(lambda: j.text(".upload-overlay"), what="the drop overlay while the drag is held")
    check(f"to /{FOLDER}" in overlay, f"the overlay names the open folder ({overlay!r})")
    j.screenshot("journey-drop-overlay")
    j.finish_drag()
    wait_for(lambda: j.text(".upload-overlay") is None, what="the overlay to go after the drop")
    seen = j.events()[before:]
    drops = [p for e, p in seen if e == "drag-drop"]
    check(len(drops) == 1 and drops[0]["paths"] == [top], f"one drop with the folder's local path ({drops})")
    check(seen[0][0] == "drag-enter" and seen[-1][0] == "drag-drop" and "drag-leave" not in [e for e, _ in seen],
          f"the page saw drag-enter ... drag-drop ({[e for e, _ in seen]})")

    j.wait_toast(f"Queued {len(files)} uploads")

    # The engine's queue: one upload per file, in this room, under the open folder.
    status = j.queue_status()
    uploads = [t for t in status["transfers"] if t["kind"] == "upload"]
    check(sorted(t["localPath"] for t in uploads) == sorted(os.path.join(top, rel) for rel in files),
          f"the queue holds an upload for every file of the dropped folder ({[t['localPath'] for t in uploads]})")
    check(all(t["roomId"] == "room-aurora" and t["state"] in WAITING for t in uploads),
          f"in the open room, queued or running ({[(t['roomId'], t['state']) for t in uploads]})")
    check(len({t["jobId"] for t in uploads}) == 1, "the drop is one job")
    jobs = [job for job in status["jobs"] if job["id"] == uploads[0]["jobId"]]
    check(len(jobs) == 1 and jobs[0]["kind"] == "upload" and jobs[0]["folderPath"] == FOLDER,
          f"the job uploads into the open folder ({jobs})")
    folders = sorted(t["folderPath"] for t in uploads)
    check(folders == sorted([f"{FOLDER}/shots é", f"{FOLDER}/shots é", f"{FOLDER}/shots é/takes"]),
          f"each file keeps its place below the dropped folder ({folders})")

    # The same rows in the program's state database on disk.
    db = sqlite3.connect(f"file:{os.path.join(j.data, 'link', 'state.db')}?mode=ro", uri=True, timeout=5)
    try:
        rows = db.execute("SELECT id, kind, room_id, local_path FROM transfers WHERE job_id = ?",
                          (uploads[0]["jobId"],)).fetchall()
        job_rows = db.execute("SELECT kind, room_id, folder_path FROM transfer_jobs WHERE id = ?",
                              (uploads[0]["jobId"],)).fetchall()
    finally:
        db.close()
    check(sorted(r[0] for r in rows) == sorted(t["id"] for t in uploads)
          and all(r[1] == "upload" and r[2] == "room-aurora" for r in rows),
          f"the state database holds the same upload rows ({[r[:3] for r in rows]})")
    check(job_rows == [("upload", "room-aurora", FOLDER)], f"and the job ({job_rows})")

    # The transfer drawer shows the job.
    job_names = wait_for(lambda: j.texts(".transfer-job-name") or None, what="a job in the transfer drawer")
    check(any("shots é" in n for n in job_names), f"the transfer drawer shows the dropped folder's job ({job_names})")
    # The page learns of the job's files over its queue polls: the card may
    # first show part of them, still being checked.
    def counted_card():
        card = j.run("return [...document.querySelectorAll('.transfer-job-card')].map((c) => c.innerText)"
                     ".find((t) => t.includes('shots é')) || null")
        return card if card and f"{len(files)} files" in card and ("Running" in card or "Queued" in card) else None

    card = wait_for(counted_card, what=f"the job's card to count {len(files)} files and say running or queued")
    log(f"ok: its card counts the files and names its state in words ({card!r})")
    j.screenshot("journey-queued")

    # The uploads finish against the backend, and the folder appears in the room.
    def finished():
        now = [t for t in j.queue_status()["transfers"] if t["jobId"] == uploads[0]["jobId"]]
        bad = [t for t in now if t["state"] not in ACTIVE]
        if bad:
            raise jr.Failure(f"an upload did not succeed ({bad})")
        return all(t["state"] == "completed" for t in now)

    check(j.invoke("set_global_bandwidth_limit", {}) == {"ok": None}, "the bandwidth limit is lifted")
    wait_for(finished, what="the uploads to complete", interval=0.5)
    j.click_named("Refresh files")
    j.find(f'[data-folder-path="{FOLDER}/shots é"]')
    j.open_folder(f"{FOLDER}/shots é")
    names = wait_for(lambda: sorted(j.texts(".column-pane-current .file-row-name")) or None, what="the uploaded files")
    check(names == ["a.mov", "notes.txt"], f"the uploaded files are in the room ({names})")
    j.screenshot("journey-uploaded")


def main():
    return jr.main(journey_upload, "tl-e2e-journey-", 150, drag_source=True)

if __name__ == "__main__":
    sys.exit(main())
