import { beforeEach, describe, expect, it } from "vitest";

import {
  CLAIM_LIMIT_MESSAGE,
  LAST_DIR_KEY,
  RECENT_DIRS_KEY,
  browserDownloadRequest,
  claimFolder,
  claimOpensLaunch,
  downloadBatchLabel,
  initialLaunchOf,
  launchConfirmText,
  launchPanelView,
  loadRecentDownloadDirs,
  rememberDownloadDir,
  resolveClaimMediaIds,
  roomFromClaim,
  uniqueIds,
  type LaunchDownload,
} from "../../src/main/launchModel";
import type { GlimmerholdClaimSummary } from "../../src/lib/types";
import type { TransferJobView } from "../../src/transfers/transferModel";

class MemoryStorage {
  items = new Map<string, string>();
  getItem(k: string) {
    return this.items.has(k) ? this.items.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

let store: MemoryStorage;
beforeEach(() => {
  store = new MemoryStorage();
  (globalThis as { localStorage?: unknown }).localStorage = store;
});

const claim = (extra: Partial<GlimmerholdClaimSummary> = {}): GlimmerholdClaimSummary => ({
  roomId: "room-a",
  reviewRoomId: "rev-a",
  storageBackend: null,
  mediaIds: [],
  label: "Day 1 selects",
  folderPath: null,
  displayFolderPath: null,
  ...extra,
});

/** A listing stand-in: answers per folder and records which folders were asked. */
function listings(byFolder: Record<string, unknown>) {
  const asked: string[] = [];
  const list = async (_room: string, folder: string) => {
    asked.push(folder);
    return byFolder[folder] ?? { files: [], hasMore: false };
  };
  return { asked, list };
}
const files = (...ids: string[]) => ({ files: ids.map((id) => ({ id })), hasMore: false });

describe("claim media and labels", () => {
  it.each([
    [[" m1 ", "m1", "", "m2", 7, null, "m2 "], ["m1", "m2"]],
    [[], []],
    [null, []],
  ])("uniqueIds(%j)", (input, expected) => {
    expect(uniqueIds(input as unknown[] | null)).toEqual(expected);
  });

  it.each([
    ["Day 1", 1, "Day 1"],
    ["  Day 1 ", 3, "Day 1 (3 files)"],
    ["   ", 12, "Glimmerhold download (12 files)"],
    ["", 1, "Glimmerhold download"],
    [null, 0, "Glimmerhold download (0 files)"],
  ])("downloadBatchLabel(%j, %d)", (label, n, expected) => {
    expect(downloadBatchLabel(label, n)).toBe(expected);
  });

  it("builds a download-only room from a claim, assuming bunny storage when none is named", () => {
    const room = roomFromClaim(claim({ label: "" }));
    expect(room).toMatchObject({ id: "room-a", roomId: "room-a", slug: "room-a", name: "Glimmerhold download", accessLevel: "GLIMMERHOLD" });
    expect([room.storageBackend, room.viewerCanUpload, room.viewerCanDownload, room.reviewRoomId]).toEqual(["bunny", false, true, "rev-a"]);
    expect(roomFromClaim(claim({ storageBackend: "r2" })).storageBackend).toBe("r2");
  });

  it.each([
    [{ displayFolderPath: " Footage / Day 1 ", folderPath: "raw" }, "Footage/Day 1", true],
    [{ displayFolderPath: null, folderPath: "/Masters/" }, "Masters", true],
    [{ folderPath: null }, "", true],
    [{ mediaIds: ["m1"], folderPath: undefined }, "", true],
  ])("claim folder of %j", (extra, folder, opens) => {
    const c = claim(extra as Partial<GlimmerholdClaimSummary>);
    expect(claimFolder(c)).toBe(folder);
    expect(claimOpensLaunch(c)).toBe(opens);
  });

  it("opens no launch for a claim without media, folder or folder member", () => {
    const { folderPath: _f, displayFolderPath: _d, ...bare } = claim();
    expect(claimOpensLaunch(bare as GlimmerholdClaimSummary)).toBe(false);
    expect(initialLaunchOf(bare as GlimmerholdClaimSummary)).toBeNull();
  });

  it.each([
    [{ mediaIds: ["m1", " m1 "] }, "ready", ["m1"], "Day 1 selects", null],
    [{ mediaIds: ["a", "b"], label: " " }, "ready", ["a", "b"], "Glimmerhold download (2 files)", null],
    [{ folderPath: "Footage" }, "resolving", [], "Day 1 selects", "Preparing files…"],
  ])("a claim of %j opens %s", (extra, status, ids, label, message) => {
    expect(initialLaunchOf(claim(extra))).toEqual({ roomId: "room-a", folderPath: claimFolder(claim(extra)), mediaIds: ids, label, status, message });
  });

  it("takes the claim's own media without listing anything", async () => {
    const l = listings({});
    expect(await resolveClaimMediaIds(claim({ mediaIds: ["m1", " m1 ", ""] }), "room-a", "Any", l.list)).toEqual(["m1"]);
    expect(l.asked).toEqual([]);
  });

  it("lists the display folder first and the raw folder only when that is empty", async () => {
    const c = claim({ displayFolderPath: "Footage / Day 1", folderPath: "footage/day1" });
    const first = listings({ "Footage/Day 1": files("a", "b") });
    expect(await resolveClaimMediaIds(c, "room-a", "Footage/Day 1", first.list)).toEqual(["a", "b"]);
    expect(first.asked).toEqual(["Footage/Day 1"]);
    const second = listings({ "footage/day1": files("c") });
    expect(await resolveClaimMediaIds(c, "room-a", "Footage/Day 1", second.list)).toEqual(["c"]);
    expect(second.asked).toEqual(["Footage/Day 1", "footage/day1"]);
    const none = listings({});
    expect(await resolveClaimMediaIds(c, "room-a", "Footage/Day 1", none.list)).toEqual([]);
  });

  it("lists the room root for a claim with neither media nor folder", async () => {
    const l = listings({ "": { files: [{ id: "r1" }, { id: "" }, { name: "no id" }, { id: "r2" }], hasMore: false } });
    expect(await resolveClaimMediaIds(claim(), "room-a", "", l.list)).toEqual(["r1", "r2"]);
    expect(l.asked).toEqual([""]);
  });

  it.each([
    ["a listing that reports more files", async () => resolveClaimMediaIds(claim(), "room-a", "", listings({ "": { files: [{ id: "x" }], hasMore: true } }).list)],
    [
      "a folder of more than 10,000 files",
      async () => resolveClaimMediaIds(claim(), "room-a", "", listings({ "": files(...Array.from({ length: 10_001 }, (_, i) => `m${i}`)) }).list),
    ],
    ["a claim of more than 10,000 media", async () => resolveClaimMediaIds(claim({ mediaIds: Array.from({ length: 10_001 }, (_, i) => `m${i}`) }), "room-a", "", listings({}).list)],
  ])("refuses %s", async (_name, run) => {
    await expect(run()).rejects.toThrow(CLAIM_LIMIT_MESSAGE);
  });

  it("labels browser downloads, and has nothing to ask for an empty selection", () => {
    expect(browserDownloadRequest([" med-1 "], "A001.mov")).toEqual({ mediaIds: ["med-1"], label: "A001.mov" });
    expect(browserDownloadRequest(["a", "b", "a", "c"], "Selected files")).toEqual({ mediaIds: ["a", "b", "c"], label: "Selected files (3 files)" });
    expect(browserDownloadRequest(["", " "], "x")).toBeNull();
  });

  it("names the link's server, not its token, in the confirmation", () => {
    expect(launchConfirmText("https://files.example.test:8443", "demo@x.test")).toBe(
      "This download link opens a session on files.example.test:8443 and replaces the current one (demo@x.test).",
    );
    expect(launchConfirmText(" not a url ", "Link session")).toContain("session on not a url and");
    // Signed out there is no session to replace.
    expect(launchConfirmText("https://files.example.test", null)).toBe("This download link opens a session on files.example.test.");
  });
});

describe("recent download folders", () => {
  it.each([
    ["a list", JSON.stringify(["/a", " ", 5, "/b", "/c", "/d"]), "/z", ["/a", "/b", "/c"]],
    ["an empty list, even with a last folder", "[]", "/z", []],
    ["no list", null, "/z", ["/z"]],
    ["text that is not JSON", "{oops", "/z", ["/z"]],
    ["JSON that is not a list", '{"a":1}', "  ", []],
    ["an empty value", "", "/z", ["/z"]],
  ])("loads from %s", (_name, list, last, expected) => {
    if (list !== null) store.setItem(RECENT_DIRS_KEY, list);
    store.setItem(LAST_DIR_KEY, last);
    expect(loadRecentDownloadDirs()).toEqual(expected);
  });

  it("moves a used folder to the top, drops the oldest past three, and keeps the last folder", () => {
    let recent = rememberDownloadDir(" /a ", []);
    recent = rememberDownloadDir("/b", recent);
    recent = rememberDownloadDir("/c", recent);
    expect(recent).toEqual(["/c", "/b", "/a"]);
    recent = rememberDownloadDir("/b", recent);
    expect(recent).toEqual(["/b", "/c", "/a"]);
    recent = rememberDownloadDir("/d", recent);
    expect(recent).toEqual(["/d", "/b", "/c"]);
    expect(JSON.parse(store.getItem(RECENT_DIRS_KEY)!)).toEqual(["/d", "/b", "/c"]);
    expect(store.getItem(LAST_DIR_KEY)).toBe("/d");
    expect(loadRecentDownloadDirs()).toEqual(["/d", "/b", "/c"]);
    // A blank folder changes nothing, in memory or in storage.
    expect(rememberDownloadDir("   ", recent)).toBe(recent);
    expect(store.getItem(LAST_DIR_KEY)).toBe("/d");
  });
});

const launch = (status: LaunchDownload["status"], extra: Partial<LaunchDownload> = {}): LaunchDownload => ({
  roomId: "room-a",
  folderPath: "",
  mediaIds: ["m1", "m2"],
  label: "Day 1 (2 files)",
  status,
  ...extra,
});
const jobOf = (state: string, done: number, total: number) => ({ id: "j1", state, transferredBytes: done, totalBytes: total }) as unknown as TransferJobView;

describe("launch panel", () => {
  it.each([
    ["resolving", launch("resolving", { mediaIds: [], message: "Preparing files…" }), null, "Preparing download", "Preparing files…", "download", "Preparing…"],
    ["empty", launch("empty", { mediaIds: [] }), null, "Nothing to download", "This link contains no downloadable files.", "stopped", "0"],
    ["ready", launch("ready"), null, "Ready to download", null, "download", "2"],
    ["queued without a job yet", launch("queued", { message: "Added to Transfers." }), null, "Download queued", "Added to Transfers.", "download", "2"],
    ["queued", launch("queued"), jobOf("QUEUED", 0, 0), "Download queued", "Added to Transfers.", "download", "2"],
    ["running", launch("queued"), jobOf("running", 5, 10), "Download running", "Added to Transfers.", "download", "2"],
    ["finalizing", launch("queued"), jobOf("finalizing", 10, 10), "Download running", "Added to Transfers.", "download", "2"],
    ["paused", launch("queued"), jobOf("Paused", 5, 10), "Download paused", "Paused in Transfers.", "download", "2"],
    ["complete", launch("queued"), jobOf("completed", 10, 10), "Download complete", "Saved to /home/u/Out", "done", "2"],
    ["failed", launch("queued"), jobOf("failed", 3, 10), "Download stopped", "Check the transfer below.", "stopped", "2"],
    ["cancelled", launch("queued"), jobOf("canceled", 3, 10), "Download stopped", "Check the transfer below.", "stopped", "2"],
    // Every file ended, one of them cancelled on its own or failed; and one still on its way beside such a file.
    ["ended with a file left out", launch("queued"), { ...jobOf("mixed", 5, 5), cancellableCount: 0 }, "Download stopped", "Check the transfer below.", "stopped", "2"],
    ["mixed, still moving", launch("queued"), { ...jobOf("mixed", 3, 5), cancellableCount: 1 }, "Download running", "Added to Transfers.", "download", "2"],
  ])("%s", (_name, l, job, eyebrow, message, icon, files) => {
    const view = launchPanelView(l, job, "  /home/u/Out ");
    expect([view.eyebrow, view.message, view.icon, view.filesText, view.destinationText]).toEqual([eyebrow, message, icon, files, "/home/u/Out"]);
    expect(view.canChoose).toBe(l.status === "ready");
    expect(view.tracking).toBe(l.status === "queued" && job !== null);
  });

  it.each([
    [jobOf("running", 25, 100), 25, "download", false],
    [jobOf("running", 0, 0), 0, "download", true],
    [jobOf("running", 150, 100), 100, "download", false],
    [jobOf("failed", 10, 0), 0, "error", false],
    [jobOf("complete", 0, 0), 0, "success", false],
  ])("progress of %j", (job, percent, variant, indeterminate) => {
    const view = launchPanelView(launch("queued"), job, "/x");
    expect([view.percent, view.variant, view.indeterminate]).toEqual([percent, variant, indeterminate]);
  });

  // A batch of 3 that left 2 out: the job holds 1 file; none of the 2 counts as downloaded.
  const partOf = (state: string, completed: number, failed = 0, cancelled = 0) =>
    ({
      ...jobOf(state, completed, 1),
      finishedCount: completed + failed + cancelled,
      failedCount: failed,
      cancelledCount: cancelled,
      cancellableCount: 0,
    }) as TransferJobView;
  const three = launch("queued", { mediaIds: ["m1", "m2", "m3"] });
  it.each([
    ["complete", partOf("completed", 1), 2, "1 of 3 downloaded · 2 not downloaded"],
    ["still running", partOf("running", 0), 2, "0 of 3 downloaded · 2 not downloaded"],
    ["its one file failed", partOf("failed", 0, 1), 2, "0 of 3 downloaded · 2 not downloaded"],
    ["its one file cancelled", partOf("cancelled", 0, 0, 1), 2, "0 of 3 downloaded · 2 not downloaded"],
    ["no job known yet", null, 2, "0 of 3 downloaded · 2 not downloaded"],
    ["nothing left out", partOf("completed", 1), 0, "3"],
  ])("counts the files a batch left out apart from the downloaded ones: %s", (_name, job, left, files) => {
    expect(launchPanelView(three, job, "/x", left).filesText).toBe(files);
  });
  it("tells no left-out count before the batch is queued", () => {
    expect(launchPanelView(launch("ready"), null, "/x", 2).filesText).toBe("2");
  });

  it("says where a finished download went, or that it finished when no folder is known", () => {
    expect(launchPanelView(launch("queued"), jobOf("complete", 1, 1), "   ").message).toBe("Download finished.");
    expect(launchPanelView(launch("ready"), null, " ").destinationText).toBe("Not selected");
  });
});
