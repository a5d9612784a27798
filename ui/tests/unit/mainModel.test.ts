import { describe, expect, it } from "vitest";

import type { RoomEntry } from "../../src/files/fileModel";
import type { RemoteFile } from "../../src/lib/types";
import { commonFolderOfMedia, ListingRefreshSchedule, noteCompletedUploads, roomCountLine, searchRooms, sessionTitle, uploadsMovingInto, uploadsOffered } from "../../src/main/mainModel";
import type { TransferJobView, TransferRow } from "../../src/transfers/transferModel";

const room = (over: Partial<RoomEntry>): RoomEntry => ({
  id: "e1",
  roomId: "r1",
  name: "Aurora",
  slug: "aurora",
  viewerCanUpload: true,
  viewerCanDownload: true,
  storageBackend: "r2",
  ...over,
});

describe("rooms of the sidebar", () => {
  it.each([
    [{ storageBackend: " R2 " }, true],
    [{ storageBackend: "r2", viewerCanUpload: false }, false],
    [{ storageBackend: "bunny" }, false],
    [{ storageBackend: null }, false],
  ])("uploads offered for %o: %s", (over, offered) => {
    expect(uploadsOffered(room(over))).toBe(offered);
  });

  it("searches name, slug and subroom name, and counts in the plural unless one", () => {
    const rooms = [room({ id: "a", name: "Aurora" }), room({ id: "b", name: "Harbor", slug: "hb", subroomName: "Grade" })];
    expect(searchRooms(rooms, "  GRADE ").map((r) => r.id)).toEqual(["b"]);
    expect(searchRooms(rooms, "hb").map((r) => r.id)).toEqual(["b"]);
    expect(searchRooms(rooms, " ")).toBe(rooms);
    expect(roomCountLine(1, 1)).toBe("Showing 1 of 1 room");
    expect(roomCountLine(0, 2)).toBe("Showing 0 of 2 rooms");
  });

  it.each([
    ["account", "a@b.test", "", "a@b.test"],
    ["account", "", "", "Signed in"],
    ["link", "", "Review link", "Review link"],
    ["link", "", "", "Link session"],
  ])("session title of %s (%s, %s) is %s", (type, email, label, title) => {
    expect(sessionTitle(type, email, label)).toBe(title);
  });
});

const file = (id: string, folderPath: string, displayFolderPath?: string): RemoteFile =>
  ({ id, originalName: `${id}.mov`, folderPath, displayFolderPath }) as unknown as RemoteFile;

describe("common folder of deep-linked media", () => {
  const files = [file("a", "Footage/Day 1"), file("b", "Footage/Day 2"), file("c", "Footage/Day 1/B-cam"), file("r", ""), file("d", "x", "Docs/")];
  it.each([
    [["a", "c"], "Footage/Day 1"],
    [["a", "b"], "Footage"],
    [["a", "d"], ""],
    [["a", "r"], ""],
    [["a", "missing"], ""],
    [["d"], "Docs"],
    [[], ""],
  ])("%o → %s", (ids, folder) => {
    expect(commonFolderOfMedia(files, ids)).toBe(folder);
  });
});

describe("finished uploads", () => {
  const row = (id: string, state: string): TransferRow => ({
    id,
    jobId: "j",
    fileName: id,
    state,
    direction: "upload",
    transferredBytes: 0,
    totalBytes: 0,
    speedBps: 0,
    etaSeconds: null,
    localPath: null,
    error: null,
    attempts: 0,
  });
  const job = (kind: "upload" | "download", roomId: string, children: TransferRow[]) =>
    ({ id: "j", kind, roomId, label: "x", children }) as unknown as TransferJobView;

  it("counts completed rows of the room's and roomless upload jobs once", () => {
    const seen = new Set<string>();
    const jobs = [
      job("upload", "r1", [row("1", "Completed"), row("2", "running")]),
      job("upload", "", [row("3", "complete")]),
      job("upload", "r2", [row("4", "completed")]),
      job("download", "r1", [row("5", "completed")]),
    ];
    expect(noteCompletedUploads(jobs, "r1", seen)).toBe(true);
    expect([...seen].sort()).toEqual(["1", "3"]);
    expect(noteCompletedUploads(jobs, "r1", seen)).toBe(false);
  });

  // Whether the listing's reload waits: more of the room's uploads are on their way.
  const cancellable = (j: TransferJobView) => ({ ...j, cancellableCount: j.children.filter((r) => !["completed", "failed", "cancelled"].includes(r.state.toLowerCase())).length }) as TransferJobView;
  it.each<[string, TransferJobView[], boolean]>([
    ["a row still queued behind the finished ones", [job("upload", "r1", [row("1", "completed"), row("2", "Completed"), row("3", "queued")])], true],
    ["a row running, in a roomless job", [job("upload", "", [row("1", "completed"), row("2", "Running")])], true],
    ["a row finalizing", [job("upload", "r1", [row("1", "Finalizing")])], true],
    ["a batch still being checked", [job("upload", "r1", [row("local-upload:preparing:1:0:x", "preparing")])], true],
    ["every row done, failed or cancelled", [job("upload", "r1", [row("1", "completed"), row("2", "failed"), row("3", "cancelled")])], false],
    ["the rest paused (by the user, or waiting for the network)", [job("upload", "r1", [row("1", "completed"), row("2", "paused")])], false],
    ["uploads running into another room", [job("upload", "r2", [row("1", "running")])], false],
    ["a download running into the computer", [job("download", "r1", [row("1", "running")])], false],
  ])("%s", (_what, jobs, moving) => {
    expect(uploadsMovingInto(jobs.map(cancellable), "r1")).toBe(moving);
  });
});

describe("noteCompletedUploads on a job of 10,000 rows", () => {
  it("looks again only at the rows that changed since its last look", () => {
    const reads = { n: 0 };
    const make = (id: string, state: string): TransferRow => {
      const r = { id, jobId: "j", fileName: id, state, direction: "upload", transferredBytes: 0, totalBytes: 0, speedBps: 0, etaSeconds: null, localPath: null, error: null, attempts: 0 } as TransferRow;
      Object.defineProperty(r, "state", { enumerable: true, get: () => ((reads.n += 1), state) });
      return r;
    };
    const children = Array.from({ length: 10_000 }, (_, i) => make(`t${i}`, i < 3 ? "completed" : "queued"));
    const job = (rows: TransferRow[]) => ({ id: "j", kind: "upload", roomId: "r1", label: "x", children: rows }) as unknown as TransferJobView;
    const seen = new Set<string>();
    const scanned = new Map<string, readonly TransferRow[]>();
    expect(noteCompletedUploads([job(children)], "r1", seen, scanned)).toBe(true);
    expect(seen.size).toBe(3);
    const next = children.slice();
    next[9000] = make("t9000", "completed");
    next[10] = make("t10", "running");
    reads.n = 0;
    expect(noteCompletedUploads([job(next)], "r1", seen, scanned)).toBe(true);
    expect(reads.n).toBeLessThan(10);
    expect([...seen].sort()).toEqual(["t0", "t1", "t2", "t9000"]);
    // The same rows again: nothing new, nothing looked at.
    reads.n = 0;
    expect(noteCompletedUploads([job(next)], "r1", seen, scanned)).toBe(false);
    expect(reads.n).toBe(0);
  });
});

describe("the listing reload after finished uploads", () => {
  // A clock the test moves by hand, with the timers it holds.
  function fakeClock() {
    let now = 0;
    let next = 1;
    const timers = new Map<number, { at: number; fn: () => void }>();
    return {
      clock: {
        now: () => now,
        setTimer: (fn: () => void, ms: number) => {
          timers.set(next, { at: now + ms, fn });
          return next++;
        },
        clearTimer: (h: unknown) => void timers.delete(h as number),
      },
      /** Moves the time on to `to`, firing the timers due on the way in their order. */
      advance(to: number) {
        for (let fired = 0; ; fired++) {
          if (fired > 10_000) throw new Error(`timers keep firing at ${now} ms`);
          const due = [...timers.entries()].filter(([, t]) => t.at <= to).sort((a, b) => a[1].at - b[1].at)[0];
          if (!due) break;
          timers.delete(due[0]);
          now = due[1].at;
          due[1].fn();
        }
        now = to;
      },
    };
  }

  function schedule() {
    const c = fakeClock();
    const reloads: number[] = [];
    const state = { moving: true };
    const s = new ListingRefreshSchedule(c.clock, () => state.moving, () => void reloads.push(c.clock.now()));
    return { c, s, reloads, state };
  }

  it("reloads at least every 10 s while uploads of the room go on finishing, and 500 ms after the last", () => {
    const { c, s, reloads, state } = schedule();
    // A file finishes every 300 ms for 25 s while others are still on their way.
    for (let t = 1_000; t <= 26_000; t += 300) {
      c.advance(t);
      s.noteFinished();
    }
    expect(reloads).toEqual([11_000, 21_200]);
    // The last one: nothing is on its way any more.
    c.advance(26_200);
    state.moving = false;
    s.noteFinished();
    c.advance(40_000);
    expect(reloads).toEqual([11_000, 21_200, 26_700]);
  });

  it("waits while uploads are on their way, but no longer than 10 s after the first file it has not shown", () => {
    const { c, s, reloads, state } = schedule();
    c.advance(2_000);
    s.noteFinished();
    // Nothing else finishes for a long while; the others are still sending.
    c.advance(11_999);
    expect(reloads).toEqual([]);
    c.advance(12_000);
    expect(reloads).toEqual([12_000]);
    // Shown: nothing more to reload until another file finishes.
    c.advance(60_000);
    expect(reloads).toEqual([12_000]);
    state.moving = false;
    s.noteFinished();
    c.advance(60_499);
    expect(reloads).toEqual([12_000]);
    c.advance(61_000);
    expect(reloads).toEqual([12_000, 60_500]);
  });

  it("on a backend slower than 10 s sends no reload while the last is on its way, and reloads once it lands", async () => {
    const c = fakeClock();
    const state = { moving: true };
    // Each listing answers 15 s after it was sent.
    const sent: Array<{ at: number; land: () => void; landed: boolean }> = [];
    const s = new ListingRefreshSchedule(
      c.clock,
      () => state.moving,
      () =>
        new Promise<void>((resolve) => {
          const reload = { at: c.clock.now(), landed: false, land: () => resolve() };
          sent.push(reload);
        }),
    );
    const onItsWay = () => sent.filter((r) => !r.landed).length;
    let most = 0;
    for (let t = 1_000; t <= 61_000; t += 300) {
      c.advance(t);
      s.noteFinished();
      most = Math.max(most, onItsWay());
      for (const r of sent) {
        if (!r.landed && t - r.at >= 15_000) {
          r.landed = true;
          r.land();
        }
      }
      await Promise.resolve();
    }
    expect(most).toBe(1);
    expect(sent.map((r) => r.at)).toEqual([11_000, 26_200, 41_200, 56_200]);
    // The files that finished while the last reload was on its way are
    // reloaded as soon as it lands (their 10 s are long over).
    state.moving = false;
    c.advance(70_000);
    expect(sent).toHaveLength(4);
    sent[3]!.landed = true;
    sent[3]!.land();
    await Promise.resolve();
    c.advance(71_000);
    expect(sent.map((r) => r.at)).toEqual([11_000, 26_200, 41_200, 56_200, 70_000]);
  });

  it("after a stop, files seen finishing again are reloaded once the reload on its way lands", async () => {
    const c = fakeClock();
    const sent: Array<{ at: number; land: () => void }> = [];
    const s = new ListingRefreshSchedule(
      c.clock,
      () => false,
      () => new Promise<void>((resolve) => void sent.push({ at: c.clock.now(), land: resolve })),
    );
    // Stopped and used again, as an effect's clean-up and its next run do.
    s.stop();
    s.noteFinished();
    c.advance(500);
    expect(sent.map((r) => r.at)).toEqual([500]);
    // More files finish while that reload is on its way.
    c.advance(1_000);
    s.noteFinished();
    c.advance(3_000);
    expect(sent).toHaveLength(1);
    sent[0]!.land();
    await Promise.resolve();
    // Nothing is on its way any more: 500 ms after it landed.
    c.advance(4_000);
    expect(sent.map((r) => r.at)).toEqual([500, 3_500]);
  });

  it("gives a burst one reload, 500 ms after its last file, and none after a stop", () => {
    const { c, s, reloads, state } = schedule();
    state.moving = false;
    for (const t of [100, 300, 500]) {
      c.advance(t);
      s.noteFinished();
    }
    c.advance(5_000);
    expect(reloads).toEqual([1_000]);
    s.noteFinished();
    s.stop();
    c.advance(20_000);
    expect(reloads).toEqual([1_000]);
  });
});
