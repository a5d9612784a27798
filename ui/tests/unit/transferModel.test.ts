import { describe, expect, it } from "vitest";

import { PROGRESS_NOTIFY_MS, TransferController, type TransferDeps } from "../../src/transfers/transferController";
import {
  readQueueAnswer,
  buildJobViews,
  computeStats,
  deriveJobState,
  isFinalState,
  makeLocalId,
  mergePolledRecord,
  mergeProgressEvent,
  normalizeJobRecord,
  groupRows,
  patchJobViews,
  rebuildRows,
  runWithConcurrency,
  type TransferJobView,
  type TransferRow,
} from "../../src/transfers/transferModel";
import type { ProgressEvent } from "../../src/lib/types";
import { isRetryableTransfer, progressBarProps, transferMetaText } from "../../src/transfers/drawerModel";

function row(over: Partial<TransferRow>): TransferRow {
  return {
    id: "t1",
    jobId: "j1",
    fileName: "a.mov",
    state: "running",
    direction: "upload",
    transferredBytes: 0,
    totalBytes: 100,
    speedBps: 0,
    etaSeconds: null,
    localPath: "/a.mov",
    error: null,
    attempts: 1,
    ...over,
  };
}

function event(over: Partial<ProgressEvent>): ProgressEvent {
  return {
    transfer_id: "t1",
    state: "Running",
    bytes_transferred: 0,
    total_bytes: 100,
    speed_bps: 0,
    eta_seconds: null,
    chunks_completed: 0,
    chunks_total: 0,
    ...over,
  };
}

describe("states", () => {
  it("knows the final states and their synonyms in any case", () => {
    for (const s of ["completed", "Complete", "CANCELLED", "canceled", "Failed", "error"]) expect(isFinalState(s)).toBe(true);
    for (const s of ["queued", "Running", "Finalizing", "paused", "preparing", ""]) expect(isFinalState(s)).toBe(false);
  });

  it.each([
    [[], "queued"],
    [["completed", "Complete"], "completed"],
    [["cancelled", "canceled"], "cancelled"],
    [["failed", "Error"], "failed"],
    [["completed", "queued"], "queued"],
    [["completed", "failed"], "mixed"],
    [["queued", "failed"], "mixed"],
    [["running", "paused"], "running"],
    [["Finalizing", "queued"], "finalizing"],
    [["preparing", "paused"], "preparing"],
    [["paused", "cancelled"], "paused"],
    // Held by a pause while a file finishes: paused, not finalizing.
    [["paused", "Finalizing"], "paused"],
    [["Paused", "completed", "Finalizing"], "paused"],
    // Every file ended, some of them cancelled on their own: the job is not cancelled.
    [["completed", "cancelled"], "mixed"],
    [["Cancelled", "Complete", "completed"], "mixed"],
    [["completed", "cancelled", "failed"], "mixed"],
    [["queued", "cancelled"], "mixed"],
    [["weird"], "weird"],
  ])("derives the job state of %j as %s", (states, expected) => {
    expect(deriveJobState(states.map((state, i) => row({ id: `t${i}`, state })))).toBe(expected);
  });

  it.each<[string[], { moving?: boolean; endedByCancel?: boolean }, string]>([
    // A cancel of the job ended it: cancelled, unless a file failed.
    [["completed", "cancelled"], { endedByCancel: true }, "cancelled"],
    [["Cancelled", "Complete", "completed"], { endedByCancel: true }, "cancelled"],
    [["completed", "cancelled", "failed"], { endedByCancel: true }, "mixed"],
    // Reached by the cancel, not ended yet: what its rows say.
    [["completed", "queued", "cancelled"], { endedByCancel: true }, "mixed"],
    [["completed"], { endedByCancel: true }, "completed"],
    // Moving, with files waiting: running, also between two files and beside one paused by hand.
    [["completed", "queued"], { moving: true }, "running"],
    [["completed", "cancelled", "queued"], { moving: true }, "running"],
    [["paused", "queued"], { moving: true }, "running"],
    // Moving with nothing waiting: what its rows say.
    [["paused", "Finalizing"], { moving: true }, "paused"],
    [["completed", "Finalizing"], { moving: true }, "finalizing"],
    [["preparing", "queued"], { moving: true }, "preparing"],
  ])("derives the job state of %j with %j as %s", (states, facts, expected) => {
    expect(deriveJobState(states.map((state, i) => row({ id: `t${i}`, state })), facts)).toBe(expected);
  });

  it("builds placeholder ids", () => {
    const id = makeLocalId("preparing", 3, 1700000000000, () => 0.5);
    expect(id).toMatch(/^local-upload:preparing:1700000000000:3:[0-9a-z]+$/);
  });
});

describe("merging polls and events", () => {
  it("keeps a held action's state and finalizing against a polled non-final state", () => {
    for (const [before, held] of [["paused", "paused"], ["cancelled", "cancelled"], ["Finalizing", null]] as const) {
      const merged = mergePolledRecord({ id: "t1", state: "running", attempts: 1, transferredBytes: 50 }, row({ state: before, speedBps: 9 }), held);
      expect(merged.state).toBe(before);
      expect(merged.speedBps).toBe(0);
    }
    const done = mergePolledRecord({ id: "t1", state: "completed", attempts: 1 }, row({ state: "Finalizing", etaSeconds: 4 }));
    expect(done.state).toBe("completed");
    expect(done.etaSeconds).toBeNull();
  });

  it("lowers bytes and takes the error only when a new attempt started", () => {
    const prev = row({ transferredBytes: 80, error: "old", attempts: 1 });
    const same = mergePolledRecord({ id: "t1", state: "running", attempts: 1, transferredBytes: 40, error: null }, prev);
    expect(same.transferredBytes).toBe(80);
    expect(same.error).toBe("old");
    const grew = mergePolledRecord({ id: "t1", state: "running", attempts: 2, transferredBytes: 40, error: null }, prev);
    expect(grew.transferredBytes).toBe(40);
    expect(grew.error).toBeNull();
  });

  it("merges events without lowering bytes, and ignores unknown transfers", () => {
    const rows = [row({ state: "paused", transferredBytes: 60 })];
    expect(mergeProgressEvent(rows, event({ transfer_id: "nope" }))).toBe(rows);
    // A paused row that nobody in the page paused follows the program.
    const resumed = mergeProgressEvent(rows, event({ bytes_transferred: 50, total_bytes: 120, speed_bps: 10 }))[0];
    expect(resumed).toMatchObject({ state: "Running", transferredBytes: 60, totalBytes: 120, speedBps: 10 });
    // A held action shows its state against a non-final event, not against a final one.
    const held = mergeProgressEvent(rows, event({ bytes_transferred: 70, speed_bps: 10 }), "paused")[0];
    expect(held).toMatchObject({ state: "paused", transferredBytes: 70, speedBps: 0 });
    const done = mergeProgressEvent(rows, event({ state: "Completed", bytes_transferred: 100, eta_seconds: 3 }), "paused")[0];
    expect(done).toMatchObject({ state: "Completed", transferredBytes: 100, etaSeconds: null });
  });

  it("never takes a row out of a final state by an event, whatever the event says", () => {
    for (const final of ["cancelled", "Cancelled", "completed", "failed"]) {
      const rows = [row({ state: final, transferredBytes: 40, speedBps: 0, etaSeconds: null })];
      for (const state of ["Running", "Queued", "Paused", "Finalizing"] as const) {
        const merged = mergeProgressEvent(rows, event({ state, bytes_transferred: 55, speed_bps: 900, eta_seconds: 7 }))[0];
        expect(merged, `${final} <- ${state}`).toMatchObject({ state: final, transferredBytes: 55, speedBps: 0, etaSeconds: null });
      }
      // Not even a held action's state: the row stays final.
      expect(mergeProgressEvent(rows, event({ state: "Running" }), "queued")[0].state).toBe(final);
    }
    // A final event still replaces another final state.
    expect(mergeProgressEvent([row({ state: "failed" })], event({ state: "Completed" }))[0].state).toBe("Completed");
    // A poll that shows the record retried takes the row out of its final state.
    expect(mergePolledRecord({ id: "t1", state: "queued", attempts: 2 }, row({ state: "Cancelled" })).state).toBe("queued");
  });

  it("shows a polled state over an earlier paused or cancelled one unless an action holds it", () => {
    for (const before of ["paused", "Paused", "cancelled"]) {
      const merged = mergePolledRecord({ id: "t1", state: "running", attempts: 1 }, row({ state: before }));
      expect(merged.state).toBe("running");
    }
    expect(mergePolledRecord({ id: "t1", state: "running", attempts: 1 }, row({ state: "running" }), "queued").state).toBe("queued");
  });

  it("rebuilds rows: placeholders first, preparing ones until their path is polled", () => {
    const current = [
      row({ id: "local-upload:preparing:1:0:a", state: "preparing", localPath: "/x" }),
      row({ id: "local-upload:preparing:1:1:b", state: "preparing", localPath: "/y" }),
      row({ id: "local-upload:failed:1:0:c", state: "failed", localPath: "/x" }),
      row({ id: "gone" }),
    ];
    const rebuilt = rebuildRows(current, [{ id: "t9", state: "queued", localPath: "/x", kind: "upload", fileName: "x" }]);
    expect(rebuilt.map((r) => r.id)).toEqual(["local-upload:preparing:1:1:b", "local-upload:failed:1:0:c", "t9"]);
    expect(rebuildRows(current, []).map((r) => r.id)).toHaveLength(3);
  });
});

describe("job views", () => {
  it("groups rows by job, sums, sorts newest first and builds views for jobs without records", () => {
    const rows = [
      row({ id: "a", jobId: "j1", transferredBytes: 10, totalBytes: 100, speedBps: 5 }),
      row({ id: "b", jobId: "j1", state: "completed", transferredBytes: 100, totalBytes: 100, speedBps: 7 }),
      row({ id: "c", jobId: null, fileName: "solo.mov", direction: "download" }),
    ];
    const records = [
      { id: "j0", kind: "download" as const, roomId: "r", label: "Empty", destinationPath: null, folderPath: null, createdAt: "2026-01-01T00:00:00Z", updatedAt: null },
      { id: "j1", kind: "upload" as const, roomId: "r", label: "Batch", destinationPath: null, folderPath: null, createdAt: null, updatedAt: "2026-02-01T00:00:00Z" },
    ];
    // The rates come from the bytes moved lately (transferRate.ts), not from the rows' own speeds.
    const views = buildJobViews(rows, records, [], { speedOf: (key) => (key === "j1" ? 5 : 0) });
    // The record without rows (j0) has no view at all: no empty "Queued" card.
    expect(views.map((v) => v.id)).toEqual(["j1", "legacy:c"]);
    expect(views[0]).toMatchObject({ transferredBytes: 110, totalBytes: 200, speedBps: 5, etaSeconds: 18, state: "running", fileCount: 2 });
    expect(views[1]).toMatchObject({ label: "solo.mov", kind: "download", roomId: "" });
  });
});

describe("overall progress", () => {
  const job = (id: string) => ({ id, kind: "download" as const, roomId: "r", label: id, destinationPath: null, folderPath: null, createdAt: null, updatedAt: null });
  it("keeps a failed file's size in the totals, leaves out what was cancelled, sums the cards' figures, and counts failed and cancelled apart", () => {
    const rows = [
      // A download that failed its check after every byte came.
      row({ id: "f", jobId: "jf", state: "failed", transferredBytes: 5_000_000, totalBytes: 5_000_000 }),
      // A batch with one transfer running, one done, one cancelled half-way.
      row({ id: "r", jobId: "jm", state: "Running", transferredBytes: 30, totalBytes: 100, speedBps: 10 }),
      row({ id: "d", jobId: "jm", state: "completed", transferredBytes: 100, totalBytes: 100 }),
      row({ id: "c", jobId: "jm", state: "cancelled", transferredBytes: 43, totalBytes: 100 }),
      // A job cancelled whole.
      row({ id: "x", jobId: "jc", state: "Cancelled", transferredBytes: 43, totalBytes: 100 }),
      // A job of which one file filled the disk half-way and one finished.
      row({ id: "g", jobId: "jd", state: "completed", transferredBytes: 3_670_000, totalBytes: 3_670_000 }),
      row({ id: "h", jobId: "jd", state: "failed", transferredBytes: 6_000_000, totalBytes: 12_000_000 }),
    ];
    const views = buildJobViews(rows, [job("jf"), job("jm"), job("jc"), job("jd")], [], { speedOf: (key) => (key === "jm" ? 10 : 0) });
    const byId = Object.fromEntries(views.map((v) => [v.id, v]));
    // The overall line is the cards' figures summed.
    expect(computeStats(views)).toMatchObject({ transferred: 8_670_173, total: 20_670_300, failed: 2, cancelled: 2, active: 1 });
    // The mixed job's bar and time left follow the rows that can still finish.
    expect(byId.jm).toMatchObject({ transferredBytes: 130, totalBytes: 200, etaSeconds: 7, failedCount: 0, cancelledCount: 1 });
    // The failed file holds the bar of its job short: its bytes never count as done, but its size stays in the total.
    expect(byId.jd).toMatchObject({ transferredBytes: 3_670_000, totalBytes: 15_670_000, state: "mixed", failedCount: 1 });
    // Jobs whose rows all stopped keep their own bytes, shown as failed or cancelled.
    expect(byId.jf).toMatchObject({ transferredBytes: 5_000_000, totalBytes: 5_000_000, state: "failed" });
    expect(byId.jc).toMatchObject({ transferredBytes: 43, totalBytes: 100, state: "cancelled" });
    // A lone failed job: the overall line reads what its card reads, beside its count.
    expect(computeStats(buildJobViews([rows[0]], [job("jf")]))).toMatchObject({ transferred: 5_000_000, total: 5_000_000, failed: 1 });
  });

  it("shows a job its cancel ended as cancelled, with the bytes it was to move, and one whose file was cancelled on its own by its other rows", () => {
    // 10,000 files, 56 of them done before the cancel, the rest cancelled early on.
    const rows = Array.from({ length: 10_000 }, (_, i) =>
      i < 56
        ? row({ id: `u${i}`, jobId: "jx", state: "completed", transferredBytes: 1_000, totalBytes: 1_000 })
        : row({ id: `u${i}`, jobId: "jx", state: i % 2 ? "cancelled" : "Cancelled", transferredBytes: i < 60 ? 500 : 0, totalBytes: 1_000 }),
    );
    const [view] = buildJobViews(rows, [job("jx")], [], { endedByCancel: (key) => key === "jx" });
    expect(view).toMatchObject({ state: "cancelled", transferredBytes: 58_000, totalBytes: 10_000_000, cancelledCount: 9_944, cancellableCount: 0 });
    // The overall line counts what the card counts.
    expect(computeStats([view])).toMatchObject({ transferred: 58_000, total: 10_000_000, active: 0, cancelled: 9_944 });
    expect(transferMetaText(view)).toBe("56.6 KB / 9.54 MB · Cancelled");

    // One file of 10,000 cancelled by hand after the rest uploaded: they arrived, and the card says so.
    const [done] = buildJobViews(
      Array.from({ length: 10_000 }, (_, i) =>
        row({ id: `v${i}`, jobId: "jy", state: i === 7 ? "cancelled" : "completed", transferredBytes: i === 7 ? 400 : 1_000, totalBytes: 1_000 }),
      ),
      [job("jy")],
    );
    expect(done).toMatchObject({ state: "mixed", transferredBytes: 9_999_000, totalBytes: 9_999_000, cancelledCount: 1 });
    expect(transferMetaText(done)).toBe("9.54 MB / 9.54 MB · -- · -- · 1 cancelled");
    expect(progressBarProps(done)).toMatchObject({ value: 100, variant: "download" });
    expect(computeStats([done])).toMatchObject({ transferred: 9_999_000, total: 9_999_000, cancelled: 1 });
  });

  it("does not count a paused job as active, though its files can still be cancelled", () => {
    const rows = [
      row({ id: "p1", jobId: "jp", state: "paused" }),
      row({ id: "p2", jobId: "jp", state: "Paused", error: "offline" }),
      row({ id: "p3", jobId: "jp", state: "completed" }),
      row({ id: "q1", jobId: "jq", state: "queued" }),
      row({ id: "q2", jobId: "jq", state: "paused" }),
      row({ id: "local-upload:preparing:1:0:a", jobId: "jl", state: "preparing" }),
    ];
    const stats = computeStats(buildJobViews(rows, [job("jp"), job("jq"), job("jl")]));
    expect(stats).toMatchObject({ active: 1, count: 3, cancellableJobs: 2 });
    expect(computeStats(buildJobViews(rows.slice(0, 3), [job("jp")]))).toMatchObject({ active: 0, cancellableJobs: 1 });
  });
});

describe("totals gathered in one pass", () => {
  // The drawer's totals and flags, worked out row by row from their definitions.
  const live = (r: TransferRow) => !["failed", "error", "cancelled", "canceled"].includes(r.state.toLowerCase());
  const cancellable = (r: TransferRow) => !isFinalState(r.state) && !r.id.startsWith("local-upload:");
  const cancelled = (r: TransferRow) => ["cancelled", "canceled"].includes(r.state.toLowerCase());
  it("matches the row-by-row definitions for jobs of every mix of states", () => {
    let seed = 11;
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31), seed % n);
    const states = ["queued", "Running", "running", "Finalizing", "paused", "preparing", "completed", "Complete", "failed", "Error", "cancelled", "Canceled", "waiting"];
    for (let round = 0; round < 40; round++) {
      const rows = Array.from({ length: 1 + rnd(12) }, (_, i) =>
        row({
          id: rnd(5) === 0 ? `local-upload:failed:1:${i}:x` : `t${round}-${i}`,
          jobId: `j${rnd(3)}`,
          state: states[rnd(states.length)],
          transferredBytes: rnd(100),
          totalBytes: 100,
          speedBps: rnd(3),
          error: rnd(3) === 0 ? "Circuit open" : null,
        }),
      );
      const rates = [0, 2.5, 7];
      const rateOf = (key: string) => rates[Number(key.slice(1)) % rates.length];
      const endedByCancel = (key: string) => key === "j1";
      const views = buildJobViews(rows, [], [], { speedOf: rateOf, endedByCancel });
      for (const v of views) {
        const c = v.children;
        expect(v.cancellableCount).toBe(c.filter(cancellable).length);
        expect(v.finishedCount).toBe(c.filter((r) => isFinalState(r.state)).length);
        // Done: what moved of the rows that can still finish (of every row, when all stopped short or
        // the job's cancel ended it). Total: the same rows and the failed ones.
        const allEnded = c.every((r) => isFinalState(r.state)) && c.some(cancelled);
        const whole = c.every((r) => !live(r)) || (endedByCancel(v.id) && allEnded);
        const done = whole ? c : c.filter(live);
        const sized = whole ? c : c.filter((r) => !cancelled(r));
        expect([v.transferredBytes, v.totalBytes]).toEqual([done.reduce((a, r) => a + r.transferredBytes, 0), sized.reduce((a, r) => a + r.totalBytes, 0)]);
        // A rate only while some row can still move.
        const canMove = c.some((r) => cancellable(r) && r.state.toLowerCase() !== "paused");
        expect(v.speedBps).toBe(canMove ? rateOf(v.id) : 0);
        expect(v.state).toBe(deriveJobState(c, { moving: v.speedBps > 0, endedByCancel: endedByCancel(v.id) }));
        expect(v.etaSeconds).toBe(v.speedBps > 0 ? Math.ceil((v.totalBytes - v.transferredBytes) / v.speedBps) : null);
      }
      expect(computeStats(views)).toEqual({
        transferred: views.reduce((a, v) => a + v.transferredBytes, 0),
        total: views.reduce((a, v) => a + v.totalBytes, 0),
        active: views.filter((v) => v.children.some((r) => cancellable(r) && r.state.toLowerCase() !== "paused")).length,
        totalSpeed: views.reduce((a, v) => a + v.speedBps, 0),
        count: views.length,
        failed: rows.filter((r) => ["failed", "error"].includes(r.state.toLowerCase())).length,
        cancelled: rows.filter((r) => ["cancelled", "canceled"].includes(r.state.toLowerCase())).length,
        cancellableJobs: views.filter((v) => v.children.some(cancellable)).length,
        finishedJobs: views.filter((v) => v.children.some((r) => isFinalState(r.state))).length,
        retryable: rows.filter(isRetryableTransfer).length,
      });
    }
  });
});

describe("views are kept while nothing in them changed", () => {
  it("keeps the row and view objects of unchanged jobs across polls, and rebuilds only the job that moved", async () => {
    const transfers = [
      record({ id: "a1", jobId: "ja" }),
      record({ id: "a2", jobId: "ja" }),
      record({ id: "b1", jobId: "jb" }),
      record({ id: "solo", jobId: null }),
    ];
    const jobs = [{ id: "ja", kind: "upload", label: "A" }, { id: "jb", kind: "upload", label: "B" }];
    const h = harness({ queue_status: () => ({ jobs, transfers }) });
    h.c.start();
    await h.c.pollOnce();
    const first = h.c.getSnapshot();
    await h.c.pollOnce();
    const second = h.c.getSnapshot();
    expect(second.jobs.map((j, i) => j === first.jobs[i])).toEqual([true, true, true]);
    expect(second.queue.every((r, i) => r === first.queue[i])).toBe(true);
    // A poll that brings nothing new leaves the very same snapshot: the
    // screen that reads it is not drawn again.
    expect(second).toBe(first);
    h.emit(event({ transfer_id: "b1", bytes_transferred: 60, speed_bps: 5 }));
    const third = h.c.getSnapshot();
    const byId = (s: typeof first, id: string) => s.jobs.find((j) => j.id === id);
    expect(byId(third, "ja")).toBe(byId(first, "ja"));
    expect(byId(third, "legacy:solo")).toBe(byId(first, "legacy:solo"));
    expect(byId(third, "jb")).not.toBe(byId(first, "jb"));
    // 50 bytes moved just now, over the shortest span a rate is taken over.
    expect(byId(third, "jb")).toMatchObject({ transferredBytes: 60, speedBps: 50 });
    // Events that come before the next drawing all land, and a snapshot
    // already handed out never changes under its reader.
    const rowsOf = (snap: typeof first) => snap.queue.map((r) => `${r.id}:${r.transferredBytes}`);
    const shown = rowsOf(third);
    h.emit(event({ transfer_id: "a1", bytes_transferred: 10 }));
    h.emit(event({ transfer_id: "a2", bytes_transferred: 20 }));
    h.emit(event({ transfer_id: "a1", bytes_transferred: 30 }));
    expect(rowsOf(third)).toEqual(shown);
    const fourth = h.c.getSnapshot();
    expect(rowsOf(fourth)).toEqual(["a1:30", "a2:20", "b1:60", "solo:10"]);
    expect(byId(fourth, "ja")?.transferredBytes).toBe(50);
    h.emit(event({ transfer_id: "solo", bytes_transferred: 15 }));
    h.emit(event({ transfer_id: "b1", bytes_transferred: 70 }));
    expect(rowsOf(fourth)).toEqual(["a1:30", "a2:20", "b1:60", "solo:10"]);
    expect(rowsOf(h.c.getSnapshot())).toEqual(["a1:30", "a2:20", "b1:70", "solo:15"]);
    // A changed record (label) rebuilds its view.
    jobs[0] = { ...jobs[0], label: "A renamed" };
    await h.c.pollOnce();
    expect(byId(h.c.getSnapshot(), "ja")).toMatchObject({ label: "A renamed" });
  });
});

describe("runWithConcurrency", () => {
  it("bounds calls in flight and counts failures without stopping", async () => {
    let inFlight = 0;
    let peak = 0;
    const result = await runWithConcurrency([...Array(20).keys()], 8, async (i) => {
      inFlight += 1;
      peak = Math.max(peak, inFlight);
      await new Promise((r) => setTimeout(r, 1));
      inFlight -= 1;
      if (i % 5 === 0) throw new Error("no");
    });
    expect(result).toEqual({ fulfilled: 16, rejected: 4 });
    expect(peak).toBe(8);
    expect(await runWithConcurrency([], 8, async () => undefined)).toEqual({ fulfilled: 0, rejected: 0 });
    expect((await runWithConcurrency([1, 2], Number.NaN, async () => undefined)).fulfilled).toBe(2);
  });
});

// A controller with a scripted bridge, manual timers and recorded toasts.
function harness(answers: Record<string, (args?: Record<string, unknown>) => unknown>, extra: Partial<TransferDeps> = {}) {
  const toasts: [string, string][] = [];
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const timers: (() => void)[] = [];
  const delays: number[] = [];
  const cleared: unknown[] = [];
  let emit: (e: ProgressEvent) => void = () => {};
  let lag: () => void = () => {};
  const c = new TransferController({
    invoke: async (command, args) => {
      calls.push([command, args]);
      const answer = answers[command];
      if (!answer) throw new Error(`unexpected ${command}`);
      return answer(args);
    },
    subscribe: async (handler) => {
      emit = handler;
      return () => {
        emit = () => {};
      };
    },
    subscribeLag: async (handler) => {
      lag = handler;
      return () => {
        lag = () => {};
      };
    },
    toast: (m, v) => toasts.push([m, v]),
    // A timer's handle is its position in `timers`.
    setTimer: (fn, ms) => {
      delays.push(ms);
      return timers.push(fn) - 1;
    },
    clearTimer: (h) => cleared.push(h),
    now: () => Date.parse("2026-12-15T08:00:00Z"),
    ...extra,
  });
  return { c, toasts, calls, timers, delays, cleared, emit: (e: ProgressEvent) => emit(e), lag: () => lag() };
}

const record = (over: Record<string, unknown>) => ({
  id: "t1",
  jobId: "j1",
  kind: "upload",
  fileName: "a.mov",
  localPath: "/a.mov",
  state: "running",
  transferredBytes: 10,
  totalBytes: 100,
  attempts: 1,
  ...over,
});

describe("a large answer is merged a few thousand records per task", () => {
  const big = (n: number, over: (i: number) => Record<string, unknown> = () => ({})) =>
    Array.from({ length: n }, (_, i) => record({ id: `t${i}`, jobId: "jb", fileName: `f${i}`, state: "queued", transferredBytes: 0, ...over(i) }));

  it("keeps what events and actions did to the rows while it was being merged, and drops it after a stop", async () => {
    const tasks: (() => void)[] = [];
    const flush = () => new Promise((r) => setTimeout(r, 0));
    // Runs the next task the merge asked for, once it has asked.
    const runTask = async () => {
      while (tasks.length === 0) await flush();
      tasks.shift()!();
      await flush();
    };
    const drain = async (poll: Promise<void>) => {
      let done = false;
      void poll.then(() => (done = true));
      while (!done) {
        if (tasks.length > 0) tasks.shift()!();
        await flush();
      }
    };
    let transfers = big(4_500);
    const h = harness(
      { queue_status: () => ({ jobs: [], transfers }), pause_transfer: () => ({ ok: true }) },
      { nextTask: (fn) => void tasks.push(fn) },
    );
    h.c.start();
    await Promise.resolve();
    // The first answer, with nothing to keep.
    await drain(h.c.pollOnce());
    expect(h.c.getSnapshot().queue).toHaveLength(4_500);

    // The next answer moves t4000 on; while it is merged, an event moves t1
    // (already merged by then); while the one after is merged, the user
    // pauses t4001 (not yet merged).
    transfers = big(4_500, (i) => (i === 4000 ? { state: "running", transferredBytes: 7 } : {}));
    // (An event nobody has drawn yet: the rows are the model's own copy.)
    h.emit(event({ transfer_id: "t2", state: "Running", bytes_transferred: 3 }));
    let poll = h.c.pollOnce();
    await runTask();
    h.emit(event({ transfer_id: "t1", state: "Running", bytes_transferred: 55 }));
    await drain(poll);
    let rows = new Map(h.c.getSnapshot().queue.map((r) => [r.id, r]));
    expect([rows.get("t1")?.transferredBytes, rows.get("t2")?.transferredBytes]).toEqual([55, 3]);
    expect(rows.get("t4000")).toMatchObject({ state: "running", transferredBytes: 7 });
    poll = h.c.pollOnce();
    await runTask();
    h.c.transferAction("pause_transfer", "t4001");
    await drain(poll);
    rows = new Map(h.c.getSnapshot().queue.map((r) => [r.id, r]));
    expect(rows.get("t4001")?.state).toBe("paused");
    expect(h.c.getSnapshot().queue).toHaveLength(4_500);

    // Stopped half-way: the answer is dropped.
    transfers = big(3_000, () => ({ state: "completed" }));
    poll = h.c.pollOnce();
    await runTask();
    h.c.stop();
    await drain(poll);
    expect(h.c.getSnapshot().queue).toHaveLength(4_500);
    expect(h.c.getSnapshot().queue.some((r) => r.state === "completed")).toBe(false);
  });
});

describe("a large upload batch's answer", () => {
  it("becomes rows in the task after the one that brought it; a small one at once", async () => {
    const tasks: (() => void)[] = [];
    let files = 3_000;
    const h = harness(
      {
        enqueue_upload_many: () => ({
          jobId: `job-${files}`,
          queued: Array.from({ length: files }, (_, i) => ({ transferId: `t${files}-${i}`, path: `/shots/f${i}.bin`, folderPath: null })),
          failed: [],
        }),
      },
      { nextTask: (fn) => void tasks.push(fn) },
    );
    const flush = () => new Promise((r) => setTimeout(r, 0));
    const states = () => h.c.getSnapshot().queue.map((r) => r.state);

    let done = false;
    void h.c.enqueueUpload("room-1", ["/shots"]).then(() => (done = true));
    await flush();
    // The answer is in; its rows are made in tasks of their own, and only
    // the last one shows them.
    let ran = 0;
    while (!done) {
      expect(states()).toEqual(["preparing"]);
      expect(tasks).toHaveLength(1);
      tasks.shift()!();
      ran += 1;
      await flush();
    }
    expect(ran).toBeGreaterThan(1);
    expect(states()).toHaveLength(3_000);
    expect(new Set(states())).toEqual(new Set(["queued"]));
    expect(h.toasts).toContainEqual(["Queued 3000 uploads", "success"]);

    files = 3;
    await h.c.enqueueUpload("room-1", ["/other"]);
    expect(tasks).toHaveLength(0);
    expect(states()).toHaveLength(3_003);
  });
});

describe("listeners hear of changes", () => {
  it("once a frame, and of progress alone at most once in PROGRESS_NOTIFY_MS", async () => {
    let clock = 1_000_000;
    const frames: (() => void)[] = [];
    const h = harness(
      {
        queue_status: () => ({ jobs: [], transfers: [record({ id: "t1" }), record({ id: "t2", state: "queued", transferredBytes: 0 })] }),
        pause_transfer: () => ({ ok: true }),
      },
      { now: () => clock, beforeFrame: (fn) => void frames.push(fn) },
    );
    let heard = 0;
    h.c.subscribeChanges(() => (heard += 1));
    h.c.start();
    await Promise.resolve();
    await h.c.pollOnce();
    const frame = () => {
      expect(frames).toHaveLength(1);
      frames.shift()!();
    };
    frame();
    expect(heard).toBe(1);
    const bytes = () => h.c.getSnapshot().queue.find((r) => r.id === "t1")?.transferredBytes;
    const progressTimers = () => h.delays.flatMap((ms, handle) => (ms > 0 && ms <= PROGRESS_NOTIFY_MS ? [handle] : []));

    // A burst of progress just after: nothing before the interval is out,
    // one timer for the lot, and the rows have every event meanwhile.
    clock += 10;
    for (let b = 1; b <= 5; b++) h.emit(event({ transfer_id: "t1", bytes_transferred: b * 10 }));
    expect(frames).toHaveLength(0);
    expect(progressTimers()).toHaveLength(1);
    expect(h.delays[progressTimers()[0]]).toBe(PROGRESS_NOTIFY_MS - 10);
    expect(bytes()).toBe(50);

    // The user's action does not wait: it is heard at the next frame, with
    // the progress, and the timer is called off.
    h.c.transferAction("pause_transfer", "t2");
    expect(h.cleared).toContain(progressTimers()[0]);
    frame();
    expect(heard).toBe(2);

    // Progress after a quiet spell is heard at the next frame.
    clock += 500;
    h.emit(event({ transfer_id: "t1", bytes_transferred: 60 }));
    frame();
    expect(heard).toBe(3);

    // Progress inside the interval waits for its timer, then for a frame.
    clock += 30;
    h.emit(event({ transfer_id: "t1", bytes_transferred: 70 }));
    expect(frames).toHaveLength(0);
    const last = progressTimers().at(-1)!;
    expect(h.delays[last]).toBe(PROGRESS_NOTIFY_MS - 30);
    h.timers[last]();
    frame();
    expect(heard).toBe(4);
    expect(bytes()).toBe(70);

    // A clock set back an hour delays progress by no more than the interval.
    clock -= 3_600_000;
    h.emit(event({ transfer_id: "t1", bytes_transferred: 75 }));
    expect(h.delays[progressTimers().at(-1)!]).toBe(PROGRESS_NOTIFY_MS);
    h.timers[progressTimers().at(-1)!]();
    frame();
    expect(heard).toBe(5);

    // A stopped controller leaves no timer behind.
    clock += 10;
    h.emit(event({ transfer_id: "t1", bytes_transferred: 80 }));
    const pending = progressTimers().at(-1)!;
    h.c.stop();
    expect(h.cleared).toContain(pending);
  });
});

describe("polling with the program's revision", () => {
  // A program whose queue has a revision: it answers "unchanged" to a poll
  // that sends the current one, and the whole queue to any other.
  function revisioned(transfers: Record<string, unknown>[]) {
    const queue = { revision: 5, transfers, jobs: [{ id: "j1", kind: "upload", label: "Shoot" }] };
    const h = harness({
      queue_status: (args) => (args?.since === queue.revision ? { revision: queue.revision, unchanged: true } : { ...queue }),
      clear_completed_transfers: () => {
        throw new Error("state error: disk I/O error");
      },
      pause_transfer: () => new Promise((resolve) => (answerPause = () => resolve(null))),
    });
    let answerPause = () => {};
    const stateOf = (id: string) => h.c.getSnapshot().queue.find((r) => r.id === id)?.state;
    const sent = () => h.calls.filter(([c]) => c === "queue_status").map(([, a]) => a?.since ?? null);
    return { ...h, queue, sent, stateOf, answerPause: () => answerPause() };
  }

  it("reads the answer's forms", () => {
    expect(readQueueAnswer({ revision: 3, unchanged: true })).toEqual({ unchanged: true, revision: 3 });
    expect(readQueueAnswer({ jobs: [], revision: 4, transfers: [{ id: "a" }] })).toMatchObject({ unchanged: false, revision: 4, transfers: [{ id: "a" }] });
    expect(readQueueAnswer({ transfers: [] })).toMatchObject({ unchanged: false, revision: null });
    expect(readQueueAnswer({ revision: 1.5, transfers: [] }).revision).toBeNull();
    expect(readQueueAnswer([{ id: "b" }])).toMatchObject({ unchanged: false, revision: null, transfers: [{ id: "b" }], jobs: [] });
  });

  it("sends the revision it holds and keeps its rows, moved by events, while the queue is unchanged", async () => {
    const h = revisioned([record({ id: "t1", state: "running" }), record({ id: "t2", state: "completed", transferredBytes: 100 })]);
    h.c.start();
    await h.c.pollOnce();
    h.emit(event({ transfer_id: "t1", bytes_transferred: 40, speed_bps: 9 }));
    const moved = h.c.getSnapshot();
    for (let i = 0; i < 3; i++) await h.c.pollOnce();
    expect(h.sent()).toEqual([null, 5, 5, 5]);
    // The very same lists: nothing was rebuilt, and the event's bytes stand.
    expect(h.c.getSnapshot()).toBe(moved);
    expect(moved.queue.map((r) => [r.id, r.state, r.transferredBytes])).toEqual([["t1", "Running", 40], ["t2", "completed", 100]]);
    expect(moved.jobs.map((j) => j.label)).toEqual(["Shoot"]);

    // A change in the program: the whole queue with the new revision, which the next poll sends.
    h.queue.revision = 6;
    h.queue.transfers = [record({ id: "t1", state: "completed", transferredBytes: 100 })];
    await h.c.pollOnce();
    expect(h.c.getSnapshot().queue.map((r) => [r.id, r.state])).toEqual([["t1", "completed"]]);
    await h.c.pollOnce();
    expect(h.sent().slice(4)).toEqual([5, 6]);
  });

  it("rebuilds its rows from the lists it holds after its own edits and while an action waits", async () => {
    const h = revisioned([record({ id: "t1", state: "completed" }), record({ id: "t2", state: "running" })]);
    h.c.start();
    await h.c.pollOnce();
    // "Clear finished" fails in the program and nothing is deleted: the
    // rows the page took away come back with the next poll.
    await h.c.clearCompleted();
    expect(h.c.getSnapshot().queue.map((r) => r.id)).toEqual(["t2"]);
    await h.c.pollOnce();
    expect(h.c.getSnapshot().queue.map((r) => r.id)).toEqual(["t1", "t2"]);
    // A pause on its way: the rows are rebuilt at every poll until the one after its answer settles it.
    h.c.transferAction("pause_transfer", "t2");
    await h.c.pollOnce();
    await h.c.pollOnce();
    h.answerPause();
    await new Promise((r) => setTimeout(r, 0));
    await h.c.pollOnce();
    expect(h.stateOf("t2")).toBe("running");
    await h.c.pollOnce();
    expect(h.sent()).toEqual([null, 5, 5, 5, 5, 5]);
  });

  // An answer counted from, or naming, another revision than the one the
  // page sent does not describe the lists it holds: it takes nothing from it
  // and reads the queue whole next. (Changes that would fit the rows it holds
  // are the dangerous case: merged, the page would believe its lists are
  // those of revision 6 while it missed whatever changed between 4 and 5.)
  it.each([
    ["changes counted from another revision", { changes: true, since: 4, revision: 6, jobs: [], removedJobs: [], removedTransfers: [], transfers: [{ ...record({ id: "t1", state: "completed", transferredBytes: 100 }), after: null }] }],
    ["an unchanged answer naming another revision", { unchanged: true, revision: 6 }],
  ])("reads everything after %s", async (_what, stray) => {
    const h = revisioned([record({ id: "t1", state: "running" })]);
    h.c.start();
    await h.c.pollOnce();
    const normal = (h.c as unknown as { deps: { invoke: (c: string, a?: Record<string, unknown>) => Promise<unknown> } }).deps;
    const invoke = normal.invoke;
    normal.invoke = async (c, a) => {
      normal.invoke = invoke;
      h.calls.push([c, a]);
      return stray;
    };
    await h.c.pollOnce();
    // The stray answer left the shown rows as they were.
    expect(h.stateOf("t1")).toBe("running");
    await h.c.pollOnce();
    await h.c.pollOnce();
    expect(h.sent()).toEqual([null, 5, null, 5]);
    expect(h.stateOf("t1")).toBe("running");
  });

  it("polls at once and rebuilds its rows from the program's lists when the program reports lost progress events", async () => {
    const h = revisioned([record({ id: "t1", state: "running", transferredBytes: 10 })]);
    h.c.start();
    await new Promise((r) => setTimeout(r, 0));
    await h.c.pollOnce();
    expect(h.delays.at(-1)).toBe(1_200);
    // An event the page took, and then the program says events were lost.
    h.emit(event({ transfer_id: "t1", state: "Finalizing", bytes_transferred: 40 }));
    const waiting = h.timers.length - 1;
    h.lag();
    // The waiting poll is called off and one runs now.
    expect(h.cleared).toContain(waiting);
    expect(h.delays.at(-1)).toBe(0);
    h.timers.at(-1)!();
    await new Promise((r) => setTimeout(r, 0));
    expect(h.sent()).toEqual([null, 5]);
    // Unchanged in the program: the row is built again from its record.
    expect(h.c.getSnapshot().queue[0]).toMatchObject({ state: "Finalizing", transferredBytes: 40 });
    h.queue.revision = 6;
    h.queue.transfers = [record({ id: "t1", state: "completed", transferredBytes: 100 })];
    h.lag();
    h.timers.at(-1)!();
    await new Promise((r) => setTimeout(r, 0));
    expect(h.sent()).toEqual([null, 5, 5]);
    expect(h.c.getSnapshot().queue[0]).toMatchObject({ state: "completed", transferredBytes: 100 });

    // Reported while a poll is on its way: another follows it at once, whole.
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const deps = (h.c as unknown as { deps: { invoke: (c: string, a?: Record<string, unknown>) => Promise<unknown> } }).deps;
    const invoke = deps.invoke;
    deps.invoke = async (c, a) => {
      deps.invoke = invoke;
      await gate;
      return invoke(c, a);
    };
    const slow = h.c.pollOnce();
    h.lag();
    release();
    await slow;
    expect(h.delays.at(-1)).toBe(0);
    h.timers.at(-1)!();
    await new Promise((r) => setTimeout(r, 0));
    expect(h.sent().slice(3)).toEqual([6, 6]);
  });
});

describe("TransferController", () => {
  it("polls, merges events and drops answers after a stop", async () => {
    let polled: unknown = { jobs: [{ id: "j1", kind: "UPLOAD", label: "" }], transfers: [record({})] };
    const h = harness({ queue_status: () => polled });
    h.c.start();
    await h.c.pollOnce();
    expect(h.c.getSnapshot().jobs[0]).toMatchObject({ id: "j1", kind: "upload", label: "Transfer job" });
    h.emit(event({ bytes_transferred: 40, speed_bps: 9 }));
    expect(h.c.getSnapshot().queue[0]).toMatchObject({ transferredBytes: 40, speedBps: 9, state: "Running" });
    polled = [];
    await h.c.pollOnce();
    expect(h.c.getSnapshot().queue).toEqual([]);
    polled = { transfers: [record({})] };
    h.c.stop();
    await h.c.pollOnce();
    expect(h.c.getSnapshot().queue).toEqual([]);
  });

  it("queues uploads with placeholders, then the answer's rows and refusals", async () => {
    const h = harness({
      enqueue_upload_many: () => ({
        jobId: "job-9",
        label: " Shoot ",
        queued: [{ transferId: "t1", path: "/d/a.mov" }],
        failed: [{ path: "C:\\d\\b.mov", error: "file is empty" }],
      }),
    });
    const done = h.c.enqueueUpload("room", [" /d/a.mov ", "/d/a.mov", "C:\\d\\b.mov", ""], "Folder");
    expect(h.c.getSnapshot().queue.map((r) => r.state)).toEqual(["preparing", "preparing"]);
    await done;
    expect(h.calls[0]).toEqual(["enqueue_upload_many", { input: { roomId: "room", paths: ["/d/a.mov", "C:\\d\\b.mov"], folderPath: "Folder" } }]);
    const { queue, jobs } = h.c.getSnapshot();
    expect(queue.map((r) => [r.id.startsWith("local-upload:failed:") ? "refused" : r.id, r.fileName, r.state, r.error])).toEqual([
      ["t1", "a.mov", "queued", null],
      ["refused", "b.mov", "failed", "file is empty"],
    ]);
    expect(jobs.map((j) => [j.id, j.label])).toEqual([["job-9", "Shoot"]]);
    expect(h.toasts).toEqual([
      ["Checking files before upload", "info"],
      ["Queued 1 upload", "success"],
      ["1 upload failed to queue", "error"],
    ]);
  });

  it("refuses oversized batches before calling and marks placeholders failed when the call fails", async () => {
    const h = harness({
      enqueue_upload_many: () => {
        throw new Error("disk not readable");
      },
    });
    await h.c.enqueueUpload("room", Array.from({ length: 10_001 }, (_, i) => `/p${i % 10_000}`));
    expect(h.calls).toEqual([]);
    expect(h.toasts.pop()).toEqual(["Uploads are limited to 10,000 files per batch", "error"]);
    await h.c.enqueueUpload("room", ["  ", ""]);
    expect(h.toasts).toEqual([]);
    await h.c.enqueueUpload("room", ["/a"]);
    expect(h.c.getSnapshot().queue[0]).toMatchObject({ state: "failed", error: "disk not readable" });
    expect(h.toasts.pop()).toEqual(["disk not readable", "error"]);
  });

  it("queues downloads, with the id as name until the next poll", async () => {
    const h = harness({ enqueue_download: () => ({ jobId: "jd", transferIds: ["d1"] }) });
    const ids = Array.from({ length: 10_001 }, (_, i) => `m${i % 10_000}`);
    const result = await h.c.enqueueDownload("room", ids, "/dest");
    expect(result).toEqual({ jobId: "jd", transferIds: ["d1"] });
    expect((h.calls[0][1]!.input as { mediaIds: string[] }).mediaIds).toHaveLength(10_000);
    expect(h.toasts).toEqual([["Download queued: 10000 files", "success"]]);
    expect(h.c.getSnapshot().queue[0]).toMatchObject({ id: "d1", fileName: "d1", state: "queued", direction: "download" });
  });

  it("names the files a download batch left out, and why", async () => {
    const h = harness({
      enqueue_download: () => ({
        jobId: "jd",
        transferIds: ["d1"],
        failures: [
          { fileName: "evil.desktop", transferId: null, error: "invalid input: download manifest path names a hidden file or folder: .config/autostart/evil.desktop" },
          { fileName: "b.mov", transferId: "d2", error: "state error: transfer controls lock poisoned" },
        ],
      }),
    });
    await h.c.enqueueDownload("room", ["m1", "m2", "m3"], "/dest");
    expect(h.toasts).toEqual([
      ["Download queued: 1 of 3 files", "success"],
      [
        "2 files not downloaded: 1 has a name that cannot be saved on this computer (evil.desktop); 1 could not be queued (b.mov).",
        "error",
      ],
    ]);
    expect(h.c.getSnapshot().queue.map((r) => r.id)).toEqual(["d1"]);
  });

  it("queues the files missing from a folder downloaded again, and says in one line that the others were left as they were", async () => {
    const there = (name: string) => ({ fileName: name, transferId: null, error: `invalid input: download destination already exists: /dest/${name}` });
    const answers = [
      { jobId: "jd", transferIds: ["d2"], failures: [there("a.mov"), there("c.mov")] },
      { jobId: null, transferIds: [], failures: [there("a.mov"), there("b.mov"), there("c.mov")] },
    ];
    const h = harness({ enqueue_download: () => answers.shift() });
    expect(await h.c.enqueueDownload("room", ["m1", "m2", "m3"], "/dest", "Day 1")).toEqual({ jobId: "jd", transferIds: ["d2"] });
    expect(h.toasts).toEqual([
      ["Download queued: 1 of 3 files", "success"],
      ["2 files were already there and were left as they were.", "info"],
    ]);
    expect(h.c.getSnapshot().queue.map((r) => r.id)).toEqual(["d2"]);
    // Nothing missing: nothing is queued, which the page answers as no batch.
    h.toasts.length = 0;
    expect(await h.c.enqueueDownload("room", ["m1", "m2", "m3"], "/dest", "Day 1")).toBeNull();
    expect(h.toasts).toEqual([["All 3 files were already there and were left as they were.", "info"]]);
    expect(h.c.getSnapshot().queue.map((r) => r.id)).toEqual(["d2"]);
    expect(h.c.getSnapshot().jobs.map((j) => j.id)).toEqual(["jd"]);
  });

  it("keeps beside its job the files a batch left out, whatever the reason, none counted as done, until the job is cleared", async () => {
    const inTheWay = (name: string) => ({ fileName: name, transferId: null, error: `invalid input: download destination holds a different file: /dest/${name}` });
    const states: Record<string, string> = { d1: "running" };
    const h = harness({
      enqueue_download: () => ({
        jobId: "jd",
        transferIds: ["d1"],
        failures: [
          inTheWay("a.mov"),
          { fileName: "c.mov", transferId: null, error: "invalid input: a file of the same name and size is there; it could not be checked" },
          // Planned but not started: its record is stored failed, and the job counts it among its failed files.
          { fileName: "b.mov", transferId: "d2", error: "state error: transfer controls lock poisoned" },
        ],
      }),
      queue_status: () => ({
        transfers: Object.entries(states).map(([id, state]) => record({ id, jobId: "jd", kind: "download", state, transferredBytes: 100, totalBytes: 100 })),
        jobs: [{ id: "jd", kind: "download", roomId: "room", label: "Day 1 (4 files)" }],
      }),
      clear_completed_transfers: () => 2,
    });
    h.c.start();
    const asked = await h.c.enqueueDownload("room", ["m1", "m2", "m3", "m4"], "/dest", "Day 1 (4 files)");
    expect(asked).toEqual({ jobId: "jd", transferIds: ["d1"] });
    expect(h.c.getSnapshot().notDownloaded).toEqual(new Map([["jd", 2]]));
    // Cleared while its file still runs: the job stays, and so does its count.
    await h.c.pollOnce();
    await h.c.clearCompleted();
    expect(h.c.getSnapshot().notDownloaded.get("jd")).toBe(2);
    states.d1 = "completed";
    states.d2 = "failed";
    await h.c.pollOnce();
    const snap = h.c.getSnapshot();
    const job = snap.jobs.find((j) => j.id === "jd")!;
    // The job holds the two files the program knows of: one done, one failed; the other two are told apart.
    expect([job.fileCount, job.finishedCount - job.failedCount - job.cancelledCount, job.failedCount]).toEqual([2, 1, 1]);
    expect(snap.notDownloaded.get("jd")).toBe(2);
    // A poll that changes nothing keeps the count (the program's lists never name those files).
    await h.c.pollOnce();
    expect(h.c.getSnapshot().notDownloaded.get("jd")).toBe(2);
    await h.c.clearCompleted();
    expect(h.c.getSnapshot().notDownloaded.size).toBe(0);
    h.c.stop();
  });

  it("hands the lines of a batch that queued nothing to a caller that shows them, else toasts them; sends the request id", async () => {
    const there = (name: string) => ({ fileName: name, transferId: null, error: `invalid input: download destination already exists: /dest/${name}` });
    const h = harness({ enqueue_download: () => ({ jobId: null, transferIds: [], failures: [there("a.mov"), there("b.mov")] }) });
    const shown: unknown[] = [];
    const ask = { requestId: "download-1", showsNothingQueued: (lines: unknown) => (shown.push(lines), true) };
    expect(await h.c.enqueueDownload("room", ["m1", "m2"], "/dest", "Day 1", ask)).toBeNull();
    expect(shown).toEqual([[{ message: "All 2 files were already there and were left as they were.", variant: "info" }]]);
    expect(h.toasts).toEqual([]);
    expect(h.calls[0][1]).toEqual({ input: { roomId: "room", mediaIds: ["m1", "m2"], destinationDir: "/dest", label: "Day 1", requestId: "download-1" } });
    // The dialog was closed meanwhile: the same lines come as toasts.
    expect(await h.c.enqueueDownload("room", ["m1", "m2"], "/dest", "Day 1", { showsNothingQueued: () => false })).toBeNull();
    expect(h.toasts).toEqual([["All 2 files were already there and were left as they were.", "info"]]);
    expect(h.c.getSnapshot().notDownloaded.size).toBe(0);
  });

  it("reports a batch of which nothing was queued as a failure", async () => {
    const h = harness({
      enqueue_download: () => {
        throw new Error("invalid input: download manifest path names a hidden file or folder: .bashrc");
      },
    });
    expect(await h.c.enqueueDownload("room", ["m1"], "/dest")).toBeNull();
    expect(h.toasts).toEqual([["invalid input: download manifest path names a hidden file or folder: .bashrc", "error"]]);
  });

  it("acts on rows optimistically and restores the state when an action fails", async () => {
    const h = harness({
      queue_status: () => ({ transfers: [record({}), record({ id: "t2", state: "completed" }), record({ id: "t3" })] }),
      pause_transfer: () => {
        throw new Error("transfer not found");
      },
      cancel_all_transfers: () => ({ ok: true, transfers: 2 }),
      clear_completed_transfers: () => 1,
    });
    h.c.start();
    await h.c.pollOnce();
    h.c.transferAction("pause_transfer", "t1");
    expect(h.c.getSnapshot().queue[0].state).toBe("paused");
    await new Promise((r) => setTimeout(r, 0));
    expect(h.c.getSnapshot().queue[0].state).toBe("running");
    await h.c.cancelAll();
    expect(h.toasts.pop()).toEqual(["Cancelled 2 transfers", "success"]);
    await h.c.clearCompleted();
    expect(h.c.getSnapshot().queue).toEqual([]);
    await h.c.cancelAll();
    expect(h.toasts.pop()).toEqual(["No active transfers to cancel", "info"]);
  });

  describe("Cancel all is one command for the whole queue", () => {
    const rows = (n: number) =>
      Array.from({ length: n }, (_, i) => record({ id: `t${i}`, jobId: i % 2 ? "j1" : "j2", state: i % 5 ? "running" : "paused" }));

    it.each([
      // [what the program answers, the toast]
      [{ ok: true, transfers: 9_931 }, ["Cancelled 9931 transfers", "success"]],
      [{ ok: true, transfers: 1 }, ["Cancelled 1 transfer", "success"]],
      [{ ok: true, transfers: 0 }, ["No active transfers to cancel", "info"]],
      // An answer without a count: the toast counts nothing, least of all the rows the page showed.
      [{ ok: true }, ["No active transfers to cancel", "info"]],
      [{ ok: true, transfers: "9931" }, ["No active transfers to cancel", "info"]],
      [null, ["No active transfers to cancel", "info"]],
    ])("sends it once and its toast counts what the program cancelled (%j)", async (answer, toast) => {
      const h = harness({ queue_status: () => ({ transfers: [...rows(10_000), record({ id: "done", state: "completed" })] }), cancel_all_transfers: () => answer });
      h.c.start();
      await h.c.pollOnce();
      await h.c.cancelAll();
      expect(h.calls.filter(([c]) => c !== "queue_status")).toEqual([["cancel_all_transfers", undefined]]);
      expect(h.toasts).toEqual([toast]);
      // Shown cancelled until the poll after the answer, which it asks for at once.
      expect(h.c.getSnapshot().queue.filter((r) => r.state === "cancelled")).toHaveLength(10_000);
      expect(h.c.getSnapshot().queue.find((r) => r.id === "done")?.state).toBe("completed");
      expect(h.delays.at(-1)).toBe(0);
    });

    it("puts the rows back as they were when the program refuses, and says so", async () => {
      const h = harness({
        queue_status: () => ({ transfers: rows(4) }),
        cancel_all_transfers: () => {
          throw new Error("state error: transfer controls lock poisoned");
        },
      });
      h.c.start();
      await h.c.pollOnce();
      const before = h.c.getSnapshot().queue.map((r) => r.state);
      await h.c.cancelAll();
      expect(h.c.getSnapshot().queue.map((r) => r.state)).toEqual(before);
      expect(h.toasts).toEqual([["state error: transfer controls lock poisoned", "error"]]);
      expect(h.calls.filter(([c]) => c === "cancel_transfer")).toEqual([]);
    });
  });

  describe("a user's own action is held only until the program confirms it", () => {
    // A bridge whose action commands answer when the test says so.
    function held(states: Record<string, string>) {
      const pending: Array<{ command: string; id: string; settle: (fail?: string) => void }> = [];
      const h = harness({
        queue_status: () => ({ transfers: Object.entries(states).map(([id, state]) => record({ id, state })) }),
        pause_transfer: (a) => deferred("pause_transfer", a),
        resume_transfer: (a) => deferred("resume_transfer", a),
        cancel_transfer: (a) => deferred("cancel_transfer", a),
        cancel_all_transfers: () => deferred("cancel_all_transfers"),
      });
      function deferred(command: string, a?: Record<string, unknown>) {
        return new Promise((resolve, reject) =>
          pending.push({ command, id: String(a?.transferId), settle: (fail) => (fail ? reject(new Error(fail)) : resolve(null)) }),
        );
      }
      const stateOf = (id = "t1") => h.c.getSnapshot().queue.find((r) => r.id === id)?.state;
      const answer = async (fail?: string) => {
        pending.shift()!.settle(fail);
        await new Promise((r) => setTimeout(r, 0));
      };
      return { ...h, states, stateOf, answer, pending };
    }

    it("follows the program when a transfer is paused and resumed outside the page", async () => {
      const h = held({ t1: "paused" });
      h.c.start();
      await h.c.pollOnce();
      expect(h.stateOf()).toBe("paused");
      h.emit(event({ state: "Running", bytes_transferred: 30, speed_bps: 12 }));
      expect(h.c.getSnapshot().queue[0]).toMatchObject({ state: "Running", speedBps: 12 });
      h.emit(event({ state: "Paused" }));
      h.states.t1 = "running";
      await h.c.pollOnce();
      expect(h.stateOf()).toBe("running");
    });

    it("holds a pause against stale reports, then shows what the program reports after confirming it", async () => {
      const h = held({ t1: "running" });
      h.c.start();
      await h.c.pollOnce();
      h.c.transferAction("pause_transfer", "t1");
      // A Running event and a poll on their way before the pause took effect.
      h.emit(event({ state: "Running", speed_bps: 50 }));
      await h.c.pollOnce();
      expect(h.c.getSnapshot().queue[0]).toMatchObject({ state: "paused", speedBps: 0 });
      await h.answer();
      h.emit(event({ state: "Paused" }));
      expect(h.stateOf()).toBe("Paused");
      // Resumed from the tray: the page shows it running again.
      h.emit(event({ state: "Running", speed_bps: 40 }));
      expect(h.c.getSnapshot().queue[0]).toMatchObject({ state: "Running", speedBps: 40 });
    });

    it("lets the first poll after the answer decide when no confirming report came", async () => {
      const h = held({ t1: "paused", t2: "running" });
      h.c.start();
      await h.c.pollOnce();
      h.c.transferAction("resume_transfer", "t1");
      expect(h.stateOf()).toBe("queued");
      // A poll that started before the command answered still says paused.
      let release!: () => void;
      const gate = new Promise<void>((r) => (release = r));
      const slow = harnessPoll(h, gate);
      await h.answer();
      release();
      await slow;
      expect(h.stateOf()).toBe("queued");
      // The next poll started after the answer: the program's word stands.
      await h.c.pollOnce();
      expect(h.stateOf()).toBe("paused");

      // Cancel all: held until a final state or the poll after the answer.
      h.states.t1 = "running";
      await h.c.pollOnce();
      const all = h.c.cancelAll();
      await h.c.pollOnce();
      expect([h.stateOf("t1"), h.stateOf("t2")]).toEqual(["cancelled", "cancelled"]);
      await h.answer();
      await all;
      // t2 completed before the program came to it: the poll after the answer shows it so.
      h.states.t1 = "cancelled";
      h.states.t2 = "completed";
      await h.c.pollOnce();
      expect([h.stateOf("t1"), h.stateOf("t2")]).toEqual(["cancelled", "completed"]);
    });

    // Runs one poll whose answer waits for `gate`.
    async function harnessPoll(h: ReturnType<typeof held>, gate: Promise<void>) {
      const snapshot = { transfers: Object.entries(h.states).map(([id, state]) => record({ id, state })) };
      const c = h.c as unknown as { deps: { invoke: (command: string) => Promise<unknown> } };
      const invoke = c.deps.invoke;
      c.deps.invoke = async (command: string) => {
        if (command !== "queue_status") return invoke(command);
        c.deps.invoke = invoke;
        await gate;
        return snapshot;
      };
      await h.c.pollOnce();
    }
  });
});

// While a folder of 10,000 files moves, each frame's events and each poll
// must cost the rows that changed, not the rows the queue holds. These count
// how many rows a step looks at (reads of their state), not how long it takes.
describe("a burst on a large job looks at the rows that changed", () => {
  const N = 10_000;
  /** `target` with its `state` read through a counter. */
  const counted = <T extends { state: string }>(target: T, reads: { n: number }): T => {
    let state = target.state;
    Object.defineProperty(target, "state", {
      enumerable: true,
      get: () => {
        reads.n += 1;
        return state;
      },
      set: (v: string) => {
        state = v;
      },
    });
    return target;
  };

  it("builds a job's next view from the few rows replaced since its last one", () => {
    const reads = { n: 0 };
    const rows = Array.from({ length: N }, (_, i) => counted(row({ id: `t${i}`, jobId: "big", state: "queued", speedBps: 0 }), reads));
    const rate = () => 2.5;
    const first = buildJobViews(rows, [], [], { speedOf: rate });
    const next = rows.slice();
    next[7] = row({ id: "t7", jobId: "big", state: "running", transferredBytes: 40 });
    next[9001] = row({ id: "t9001", jobId: "big", state: "completed", transferredBytes: 100 });
    reads.n = 0;
    const views = buildJobViews(next, [], first, { speedOf: rate });
    // The two rows taken out and the two put in, not 10,000.
    expect(reads.n).toBeLessThan(20);
    // And the view is the one a build from nothing gives.
    const fresh = buildJobViews(next, [], [], { speedOf: rate });
    expect(views[0]).toEqual(fresh[0]);
    expect(views[0]).toMatchObject({ state: "running", speedBps: 2.5, finishedCount: 1, cancellableCount: N - 1 });
  });

  it("patches rows replaced in place into their jobs, and answers null for any other change of the rows", () => {
    const rows = [row({ id: "a", jobId: "j1" }), row({ id: "b", jobId: "j1" }), row({ id: "c", jobId: "j2", state: "queued" })];
    const grouped = groupRows(rows);
    const views = buildJobViews(rows, [], [], { speedOf: () => 0 }, grouped);
    const replaced = (at: number, over: Partial<TransferRow>) => rows.map((r, i) => (i === at ? { ...r, ...over } : r));
    // The same transfer moved on in its place: its job's view is the one a fresh build gives.
    const moved = replaced(1, { state: "completed", transferredBytes: 100 });
    const patched = patchJobViews(views, moved, [1], grouped);
    expect(patched).toEqual(buildJobViews(moved, [], [], { speedOf: () => 0 }));
    expect(patched?.[1]).toBe(views[1]);
    const cases: [string, TransferRow[], number[], readonly TransferJobView[]][] = [
      ["a row that now names another job", replaced(0, { jobId: "j2" }), [0], views],
      ["another transfer at a replaced place", replaced(1, { id: "z" }), [1], views],
      ["a change of a job without a view", replaced(2, { state: "running" }), [2], views.filter((v) => v.id === "j1")],
    ];
    for (const [what, next, at, previous] of cases) expect(patchJobViews(previous, next, at, grouped), what).toBeNull();
  });

  it("keeps the view of a job being cancelled while its rows stand still, whatever rate its meter still gives", () => {
    const rows = [row({ id: "a", jobId: "j1" }), row({ id: "b", jobId: "j1" }), row({ id: "c", jobId: "j2" })];
    const grouped = groupRows(rows);
    const facts = { speedOf: () => 5, cancelling: (key: string) => key === "j1" };
    const views = buildJobViews(rows, [], [], facts, grouped);
    expect(views[0]).toMatchObject({ id: "j1", speedBps: 0 });
    // The other job moved: the cancelled one's view is the very same object.
    const moved = rows.map((r, i) => (i === 2 ? { ...r, transferredBytes: 60 } : r));
    const patched = patchJobViews(views, moved, [2], grouped, facts);
    expect(patched?.[0]).toBe(views[0]);
    expect(buildJobViews(moved, [], views, facts)[0]).toBe(views[0]);
    // The cancel no longer under way: its rate shows again, in a new view.
    const after = buildJobViews(moved, [], views, { speedOf: () => 5 })[0];
    expect(after).not.toBe(views[0]);
    expect(after.speedBps).toBe(5);
  });

  it("groups only the rows replaced since the last snapshot, and gives the views a fresh build gives", async () => {
    const transfers = Array.from({ length: N }, (_, i) => record({ id: `t${i}`, jobId: i % 10 === 0 ? "side" : "big", state: "queued", transferredBytes: 0 }));
    const jobs = [{ id: "big", kind: "upload", label: "Big" }, { id: "side", kind: "upload", label: "Side" }];
    let answer: unknown = { revision: 1, jobs, transfers };
    const h = harness({ queue_status: () => answer }, { nextTask: (fn) => fn() });
    h.c.start();
    await h.c.pollOnce();
    // Every row's job is read through a counter from here on.
    const reads = { n: 0 };
    for (const r of h.c.getSnapshot().queue) {
      const jobId = r.jobId;
      Object.defineProperty(r, "jobId", { enumerable: true, get: () => (reads.n++, jobId) });
    }
    const same = () => {
      const snap = h.c.getSnapshot();
      const fresh = buildJobViews(snap.queue, jobs.map(normalizeJobRecord), [], { speedOf: (key) => snap.jobs.find((j) => j.id === key)?.speedBps ?? 0 });
      expect(snap.jobs).toEqual(fresh);
      return snap;
    };
    // A frame's events: one file done, one failed, one moving, in both jobs.
    const frame = (base: number) => {
      h.emit(event({ transfer_id: `t${base + 1}`, state: "Completed", bytes_transferred: 100 }));
      h.emit(event({ transfer_id: `t${base + 2}`, state: "Failed", bytes_transferred: 30 }));
      h.emit(event({ transfer_id: `t${base + 10}`, state: "Running", bytes_transferred: 50 }));
      h.emit(event({ transfer_id: `t${base + 10}`, state: "Running", bytes_transferred: 60 }));
    };
    for (const base of [0, 500, 9000]) {
      reads.n = 0;
      frame(base);
      h.c.getSnapshot();
      // The replaced rows (and the events' copies of them), not 10,000.
      expect(reads.n).toBeLessThan(40);
      same();
    }
    expect(same().jobs.find((j) => j.id === "big")).toMatchObject({ finishedCount: 6, failedCount: 3 });
    // A poll that pauses every row of a job: the views are built afresh, and agree too.
    const paused = transfers.map((t) => (t.jobId === "side" ? { ...t, state: "paused" } : t));
    answer = { revision: 2, jobs, transfers: paused };
    await h.c.pollOnce();
    expect(same().jobs.find((j) => j.id === "side")?.state).toBe("paused");
    // A poll that moves a transfer to another job groups the rows again.
    answer = { revision: 3, jobs, transfers: paused.map((t) => (t.id === "t3" ? { ...t, jobId: "side" } : t)) };
    await h.c.pollOnce();
    expect(same().jobs.find((j) => j.id === "side")?.fileCount).toBe(N / 10 + 1);
    h.c.stop();
  });

  it("merges a poll that changed a few transfers of 10,000 into those rows only", async () => {
    const reads = { n: 0 };
    const transfers = Array.from({ length: N }, (_, i) => counted(record({ id: `t${i}`, jobId: "big", state: "queued", transferredBytes: 0 }), reads));
    let answer: unknown = { revision: 1, jobs: [{ id: "big", kind: "upload", label: "Big" }], transfers };
    // Every slice of the first read at once: the page asks with `limit` and gets everything.
    const h = harness({ queue_status: () => answer }, { nextTask: (fn) => fn() });
    h.c.start();
    await h.c.pollOnce();
    expect(h.c.getSnapshot().queue).toHaveLength(N);
    // The program lists changed transfers first.
    answer = {
      changes: true,
      since: 1,
      revision: 2,
      jobs: [],
      removedJobs: [],
      removedTransfers: [],
      transfers: [
        { ...record({ id: "t5000", jobId: "big", state: "completed", transferredBytes: 100 }), after: null },
        { ...record({ id: "t42", jobId: "big", state: "running", transferredBytes: 30 }), after: "t5000" },
      ],
    };
    reads.n = 0;
    await h.c.pollOnce();
    expect(reads.n).toBeLessThan(20);
    const snap = h.c.getSnapshot();
    expect(snap.queue).toHaveLength(N);
    const byId = new Map(snap.queue.map((r) => [r.id, r] as const));
    expect(byId.get("t5000")).toMatchObject({ state: "completed", transferredBytes: 100 });
    expect(byId.get("t42")).toMatchObject({ state: "running", transferredBytes: 30 });
    expect(snap.jobs[0]).toMatchObject({ fileCount: N, finishedCount: 1 });
    h.c.stop();
  });
});

describe("a poll's changes and a user's action on their way at once", () => {
  it("keeps the paused state shown when the user pauses while changes are on their way", async () => {
    const transfers = [record({ id: "t1", state: "running", transferredBytes: 10 }), record({ id: "t2", state: "queued", transferredBytes: 0 })];
    let release: () => void = () => {};
    let answer: () => unknown = () => ({ revision: 1, jobs: [{ id: "j1", kind: "upload", label: "J" }], transfers });
    const h = harness({ queue_status: () => answer(), pause_transfer: () => ({ ok: "t1" }) });
    h.c.start();
    await h.c.pollOnce();
    const changes = {
      changes: true, since: 1, revision: 2, jobs: [], removedJobs: [], removedTransfers: [],
      transfers: [{ ...record({ id: "t1", state: "running", transferredBytes: 50 }), after: null }],
    };
    answer = () => new Promise((resolve) => (release = () => resolve(changes)));
    const poll = h.c.pollOnce();
    await Promise.resolve();
    h.c.transferAction("pause_transfer", "t1");
    release();
    await poll;
    expect(h.c.getSnapshot().queue.find((r) => r.id === "t1")).toMatchObject({ state: "paused", transferredBytes: 50 });
    h.c.stop();
  });
});
