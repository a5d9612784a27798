#!/usr/bin/python3
"""A user's download journey through the real window, against the development backend.

Sign in to the demo account, upload a folder into "Aurora Campaign", then
download the files of "Footage/Day 1" to a folder chosen in the destination
dialog (the native folder picker answered through the automation switch's
`test_answer_directory_pick`), watch the batch in the transfer drawer, pause
and resume one of its files, and see it complete. Then a "tessellane:"
download link arrives from a second start: the window asks before the link
replaces the signed-in session, nothing is claimed until the user confirms,
and the claimed folder is downloaded to another chosen folder. Every
downloaded file is checked on disk against the backend's SHA-256.

Exit codes: 0 passed, 1 failed, 77 skipped (a tool or the built web UI missing).
"""
import hashlib
import os
import sys
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey as jr  # noqa: E402
from journey import check, wait_for  # noqa: E402

ROOM = "Aurora Campaign"
ROOM_ID = "room-aurora"
FOLDER = "Footage/Day 1"
# Far below the files' sizes: the batch stays running until the limit is lifted.
HOLD_BPS = 64 * 1024

# Ctrl+A through WebDriver's key actions (a real key press in the web view).
SELECT_ALL = {"actions": [{"type": "key", "id": "keyboard", "actions": [
    {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "a"},
    {"type": "keyUp", "value": "a"}, {"type": "keyUp", "value": "\ue009"}]}]}

# A button named `name` inside the first visible element matching `scope` that contains `text`.
_BUTTON_IN = """
const [scope, text, name] = arguments;
const box = [...document.querySelectorAll(scope)].find((e) => e.getClientRects().length > 0 && e.innerText.includes(text));
if (!box) return null;
return [...box.querySelectorAll('button')].find((b) => !b.disabled && (b.innerText.trim() === name
  || b.getAttribute('aria-label') === name)) || null;
"""


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def button_in(j, scope, text, name):
    return wait_for(lambda: j.run(_BUTTON_IN, scope, text, name), what=f"the button {name!r} in {scope} {text!r}")


def card_text(j, label):
    return j.run("return [...document.querySelectorAll('.transfer-job-card')].map((c) => c.innerText)"
                 ".find((t) => t.includes(arguments[0])) || ''", label)


def dismiss_toasts(j):
    """Closes the notifications the way a user does; they sit over the drawer's right-hand buttons."""
    def close_one():
        close = j.run("return [...document.querySelectorAll('.toast-dismiss')]"
                      ".find((b) => b.getClientRects().length > 0) || null")
        if not close:
            return True
        try:
            j.click(close)  # waits out one still sliding in
        except jr.Failure as e:
            # Gone by itself in between: look again.
            if "stale element reference" not in str(e):
                raise
        return not j.toasts()

    wait_for(close_one, what="the notifications to close")


def drawn_states(j):
    """The drawer's file rows as the page draws them, in order: [file name, the row's text]."""
    return j.run("return [...document.querySelectorAll('.transfer-file-row')]"
                 ".map((r) => [r.querySelector('.transfer-file-name')?.innerText, r.innerText])")


def rows_of(j, job_id):
    return [t for t in j.queue_status()["transfers"] if t["jobId"] == job_id]


def expected_digests(j, folder):
    listing = j.invoke("list_manifest", {"roomId": ROOM_ID, "folder": folder})
    check("ok" in listing, f"the backend lists {folder!r} ({listing.get('err')})")
    return {f["originalName"]: f["sha256"] for f in listing["ok"]["files"] if f.get("folderPath") == folder}


def check_on_disk(rows, digests, destination):
    for row in rows:
        path = row["localPath"]
        check(path.startswith(destination + os.sep), f"{row['fileName']} was saved under the chosen folder ({path})")
        name = os.path.basename(path)
        check(sha256_of(path) == digests[name], f"{name} on disk has the backend's SHA-256")


def choose_folder_in_dialog(j, folder):
    """Chooses `folder` with the dialog's "Choose folder" button, the picker answered by the test hook."""
    answered = j.invoke("test_answer_directory_pick", {"folder": folder})
    check(answered == {"ok": None}, f"the next folder pick answers {folder} ({answered})")
    j.click(lambda: j.by_name("Choose folder", selector="[role=dialog] button"))
    field = j.field("Save to")
    wait_for(lambda: j.run("return arguments[0].value", field) == folder, what=f"the dialog to show {folder}")
    recent = j.texts(".download-recent-dir")
    check(recent and recent[0] == folder, f"the chosen folder heads the recent locations ({recent})")


def upload_folder(j):
    top = os.path.join(j.tmp, "to upload", "grade notes")
    os.makedirs(top)
    for name, size in (("notes.txt", 20_011), ("lut.cube", 65_536)):
        with open(os.path.join(top, name), "wb") as f:
            f.write(os.urandom(size))
    j.hook_drop([top])
    j.wait_toast("Queued 2 uploads")
    uploads = [t for t in j.queue_status()["transfers"] if t["kind"] == "upload"]
    check(len(uploads) == 2, f"two uploads are queued ({[t['localPath'] for t in uploads]})")
    wait_for(lambda: all(t["state"] == "completed" for t in rows_of(j, uploads[0]["jobId"])),
             what="the uploads to complete", interval=0.5)
    j.find('[data-folder-path="grade notes"]')


def download_from_browser(j):
    j.open_folder(FOLDER)
    digests = expected_digests(j, FOLDER)
    check(len(digests) == 3, f"the folder holds three files ({sorted(digests)})")
    j.click(lambda: j.find(".column-pane-current [data-file-id]"))
    j.wd.call("POST", "/actions", SELECT_ALL)
    j.wd.call("DELETE", "/actions")
    held = j.invoke("set_global_bandwidth_limit", {"limitBps": HOLD_BPS})
    check(held == {"ok": None}, f"downloads are held by a bandwidth limit ({held})")
    j.click(lambda: j.by_name("Download (3)"))

    title = wait_for(lambda: j.text("#download-dialog-title"), what="the destination dialog")
    check(title == "3 files selected (3 files)", f"the dialog names the batch ({title!r})")
    check(not [t for t in j.queue_status()["transfers"] if t["kind"] == "download"],
          "nothing is queued before the user picks a folder")
    destination = os.path.join(j.tmp, "chosen downloads")
    os.makedirs(destination)
    choose_folder_in_dialog(j, destination)
    j.screenshot("download-journey-destination")
    j.click(lambda: j.by_name("Download", selector="[role=dialog] button"))
    wait_for(lambda: j.text("#download-dialog-title") is None, what="the dialog to close")
    j.wait_toast("Download queued: 3 files selected (3 files)")

    downloads = [t for t in j.queue_status()["transfers"] if t["kind"] == "download"]
    check(len(downloads) == 3 and len({t["jobId"] for t in downloads}) == 1, f"one batch of three downloads ({downloads})")
    job_id = downloads[0]["jobId"]

    # The drawer's card of the batch; one file is paused and resumed from its row.
    label = "3 files selected (3 files)"
    dismiss_toasts(j)
    j.click(lambda: button_in(j, ".transfer-job-card", label, "Show file progress"))
    # A file that is moving bytes is paused from its drawer row. The engine
    # records the pause when the transfer next gets bytes, which under the
    # limit can take long, so the queue is checked once the limit is lifted.
    moving = wait_for(lambda: [t for t in rows_of(j, job_id) if t["state"] == "running" and t["transferredBytes"] > 0],
                      what="a download to move bytes")
    target = moving[0]["fileName"]
    dismiss_toasts(j)
    j.click(lambda: button_in(j, ".transfer-file-row", target, "Pause"))
    wait_for(lambda: "Paused" in (j.run("return [...document.querySelectorAll('.transfer-file-row')]"
                                        ".find((r) => r.innerText.includes(arguments[0]))?.innerText", target) or ""),
             what="the drawer row to say Paused")
    j.screenshot("download-journey-paused")
    # With the limit lifted the other files finish; the paused one must not.
    j.hold_drawing(".transfer-file-row .transfer-file-name", target)
    check(j.invoke("set_global_bandwidth_limit", {}) == {"ok": None}, "the bandwidth limit is lifted")
    wait_for(lambda: all(t["state"] == "completed" for t in rows_of(j, job_id) if t["fileName"] != target),
             what="the other downloads to complete", interval=0.5)
    held = [t for t in rows_of(j, job_id) if t["fileName"] == target]
    check(held[0]["state"] == "paused", f"the paused file stays paused while the others finish ({held[0]['state']})")
    # The drawer lists unfinished rows first, by progress: the paused row
    # moves when the page draws the others finished, which on a loaded
    # machine comes after the program says so. A click while the rows still
    # move lands where the button was, so it waits until the page draws what
    # the program reports.
    def drawn_as_reported():
        drawn = drawn_states(j)
        return len(drawn) == 3 and all(("Paused" if name == target else "Completed") in text for name, text in drawn)

    wait_for(drawn_as_reported, what="the drawer to draw the others completed and the paused file")
    j.click(lambda: button_in(j, ".transfer-file-row", target, "Resume"))
    # The click is taken once the program has the resume: the record leaves paused.
    wait_for(lambda: [t for t in rows_of(j, job_id) if t["fileName"] == target][0]["state"] != "paused",
             what="the program to resume the clicked file")

    def finished():
        rows = rows_of(j, job_id)
        bad = [t for t in rows if t["state"] in ("failed", "error", "cancelled")]
        if bad:
            raise jr.Failure(f"a download did not succeed ({bad})")
        return rows if all(t["state"] == "completed" for t in rows) else None

    rows = wait_for(finished, 90, "the downloads to complete", interval=0.5)
    card = wait_for(lambda: (lambda t: t if "Completed" in t else None)(card_text(j, label)),
                    what="the drawer card to say Completed")
    check("3 files" in card, f"the card counts the files ({card!r})")
    j.screenshot("download-journey-completed")
    check_on_disk(rows, digests, destination)


def download_from_link(j):
    docs = expected_digests(j, "Docs")
    minted = j.backend_control("POST", "/launch-tokens", {"roomId": ROOM_ID, "folderPath": "Docs",
                                                          "displayFolderPath": "Docs", "mediaIds": [],
                                                          "label": "Call sheet for review"})
    link = ("tessellane://download?server=" + urllib.parse.quote(j.origin, safe="")
            + "&launchToken=" + urllib.parse.quote(minted["launchToken"], safe=""))
    code, _, stderr = j.second_start([link])
    check(code == 0, f"the second start hands the link over and ends ({code}, {stderr[-300:]!r})")

    question = wait_for(lambda: j.text("[role=alertdialog] .launch-confirm-text"), what="the question about the link")
    host = urllib.parse.urlsplit(j.origin).netloc
    check(host in question and "demo@tessellane.test" in question,
          f"it names the link's server and the session it replaces ({question!r})")
    check(minted["launchToken"] not in j.run("return document.body.innerText"), "the launch token is not on screen")
    check(j.invoke("current_glimmerhold_claim") == {"ok": None}, "nothing is claimed before the user confirms")
    check(j.text(".download-session-title") == "demo@tessellane.test", "the account session is still open")
    j.screenshot("download-journey-link-question")
    j.click(lambda: j.by_name("Open link", selector="[role=alertdialog] button"))

    title = wait_for(lambda: j.text("#download-dialog-title"), what="the destination dialog of the link")
    check(title == "Call sheet for review", f"the dialog names the link's batch ({title!r})")
    check(j.text(".download-session-kind") == "Share link", "the link's session replaced the account session")
    check([t for t in j.queue_status()["transfers"] if t["kind"] == "download" and t.get("roomId") == ROOM_ID
           and os.path.basename(t["localPath"]) == "call-sheet.pdf"] == [],
          "the claim queued nothing on its own")
    destination = os.path.join(j.tmp, "link downloads")
    os.makedirs(destination)
    choose_folder_in_dialog(j, destination)
    j.click(lambda: j.by_name("Download", selector="[role=dialog] button"))
    try:
        # The eyebrow is shown in capitals; its text is what counts.
        wait_for(lambda: j.run("return document.querySelector('.download-direct-panel .download-eyebrow')"
                               "?.textContent") == "Download complete",
                 what="the launch panel to say the download is complete", interval=0.3)
    except jr.Failure:
        jr.log(f"panel: {j.text('.download-direct-panel')!r} main: {j.text('.download-main')!r}")
        jr.log(f"queue: {j.queue_status()}")
        j.screenshot("download-journey-link-failed")
        raise
    saved = j.text(".download-direct-message")
    check(f"Saved to {destination}" in saved, f"the panel names the folder ({saved!r})")
    j.screenshot("download-journey-link-complete")
    rows = [t for t in j.queue_status()["transfers"] if t["kind"] == "download" and t["localPath"].startswith(destination)]
    check(len(rows) == 1 and rows[0]["state"] == "completed", f"the link's file was downloaded ({rows})")
    check_on_disk(rows, docs, destination)


def journey(j):
    j.start()
    j.sign_in()
    j.open_room(ROOM)
    upload_folder(j)
    download_from_browser(j)
    download_from_link(j)


def main():
    return jr.main(journey, "tl-e2e-download-", 170, late_draw=True)

if __name__ == "__main__":
    sys.exit(main())
