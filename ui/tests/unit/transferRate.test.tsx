// The rates the drawer and its header show: bytes moved over the last few
// seconds, counted from what the page saw the rows gain, on a fake clock.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";

import type { ProgressEvent } from "../../src/lib/types";
import { TransferDrawer } from "../../src/transfers/TransferDrawer";
import { RATE_TICK_MS, TransferController } from "../../src/transfers/transferController";
import { RATE_MIN_SPAN_MS, RATE_SHOWN_MS, RATE_WINDOW_MS, RateMeter } from "../../src/transfers/transferRate";

const KIB = 1024;

describe("RateMeter", () => {
  it("gives the bytes of the last window per second, and nothing once it has passed", () => {
    const m = new RateMeter();
    // 2 KiB every 100 ms for 10 s: 20 KiB/s.
    for (let t = 0; t <= 10_000; t += 100) m.add("j", 2 * KIB, t);
    expect(Math.abs(m.rate("j", 10_000) / (20 * KIB) - 1)).toBeLessThan(0.05);
    expect(m.rate("other", 10_000)).toBe(0);
    // Nothing more: the rate falls as the window passes, and is 0 after it.
    expect(m.rate("j", 12_000)).toBeLessThan(11 * KIB);
    expect(m.rate("j", 12_000)).toBeGreaterThan(9 * KIB);
    expect(m.moving(10_000 + RATE_WINDOW_MS - 10)).toBe(true);
    // Exactly one window after the last bytes, they are no longer "lately".
    expect(m.rate("j", 10_000 + RATE_WINDOW_MS)).toBe(0);
    expect(m.moving(10_000 + RATE_WINDOW_MS)).toBe(false);
    expect(m.rate("j", 10_000 + RATE_WINDOW_MS + 1)).toBe(0);
    expect(m.moving(10_000 + RATE_WINDOW_MS + 1)).toBe(false);
  });

  it("shows a rate for a second at a time, and at once for a job that begins to move", () => {
    const m = new RateMeter();
    m.add("a", 10 * KIB, 0);
    const first = m.shown("a", 0);
    expect(first).toBe(m.rate("a", 0));
    expect(m.shown("b", 0)).toBe(0);
    // More bytes within the second: the shown rate stays; a still job shows its first bytes at once.
    m.add("a", 50 * KIB, 400);
    m.add("b", 5 * KIB, 400);
    expect(m.shown("a", 500)).toBe(first);
    expect(m.shown("b", 500)).toBe(m.rate("b", 500));
    // A second on, both are worked out again.
    expect(m.shown("a", RATE_SHOWN_MS)).toBe(m.rate("a", RATE_SHOWN_MS));
    expect(m.shown("a", RATE_SHOWN_MS)).toBeGreaterThan(first);
    // A clock set back does not hold the old figures.
    expect(m.shown("a", 10)).toBe(m.rate("a", 10));
  });

  it.each<[string, [number, number][], number, number]>([
    // The first bytes after a quiet spell count over the shortest span, not as a burst.
    ["one file just finished", [[5_000, 1 * KIB]], 5_000, (KIB * 1000) / RATE_MIN_SPAN_MS],
    // A job that began 2 s ago counts over those 2 s, not over a whole window.
    ["a job moving for 2 s", Array.from({ length: 21 }, (_, i) => [i * 100, 1 * KIB] as [number, number]), 2_000, (21 * KIB * 1000) / 2_000],
    // Quiet longer than a window: a new start.
    ["a start after a long pause", [[0, 100 * KIB], [RATE_WINDOW_MS + 1_000, 1 * KIB]], RATE_WINDOW_MS + 1_000, (KIB * 1000) / RATE_MIN_SPAN_MS],
    ["no bytes, or not a count", [[0, 0], [10, -5], [20, Number.NaN]], 20, 0],
    // Bytes stamped ahead of a clock set back are no longer "lately".
    ["a clock set back", [[60_000, 50 * KIB]], 1_000, 0],
  ])("%s", (_what, adds, at, expected) => {
    const m = new RateMeter();
    for (const [t, bytes] of adds) m.add("j", bytes, t);
    expect(m.rate("j", at)).toBeCloseTo(expected, 3);
  });
});

/** A controller over a job of `n` small queued uploads, with manual timers and a clock the test moves. */
function smallFiles(n: number) {
  let clock = Date.parse("2026-12-15T08:00:00Z");
  const timers = new Map<number, { fn: () => void; due: number }>();
  let nextTimer = 0;
  let emit: (e: ProgressEvent) => void = () => {};
  const transfers = Array.from({ length: n }, (_, i) => ({
    id: `t${i}`, jobId: "small", kind: "upload", fileName: `f${i}.bin`, localPath: `/src/f${i}.bin`,
    state: "queued", transferredBytes: 0, totalBytes: KIB, attempts: 0,
  }));
  let answer: () => unknown = () => ({ revision: 1, jobs: [{ id: "small", kind: "upload", label: "Small files" }], transfers });
  const c = new TransferController({
    invoke: async (command) => {
      if (command === "cancel_all_transfers") return { ok: true, transfers: transfers.length };
      if (command !== "queue_status") throw new Error(`unexpected ${command}`);
      return answer();
    },
    subscribe: async (handler) => {
      emit = handler;
      return () => {};
    },
    toast: () => {},
    setTimer: (fn, ms) => {
      timers.set(nextTimer, { fn, due: clock + ms });
      return nextTimer++;
    },
    clearTimer: (h) => void timers.delete(h as number),
    beforeFrame: (fn) => fn(),
    nextTask: (fn) => fn(),
    now: () => clock,
  });
  /** Moves the clock, running the rate timers that fall due (the poll timer is left alone). */
  const advance = (ms: number) => {
    const end = clock + ms;
    for (;;) {
      const due = [...timers].filter(([, t]) => t.due <= end && t.due - clock <= RATE_TICK_MS).sort((a, b) => a[1].due - b[1].due)[0];
      if (!due) break;
      clock = due[1].due;
      timers.delete(due[0]);
      due[1].fn();
    }
    clock = end;
  };
  // What the program reports it has stored: its next answer lists it so.
  const report = (id: string, state: string, bytes: number) => {
    const stored = transfers.find((t) => t.id === id);
    if (stored) Object.assign(stored, { state: state.toLowerCase(), transferredBytes: bytes });
    emit({ transfer_id: id, state: state as ProgressEvent["state"], bytes_transferred: bytes, total_bytes: KIB, speed_bps: 0, eta_seconds: null, chunks_completed: 0, chunks_total: 0 });
  };
  const finish = (id: string) => report(id, "Completed", KIB);
  const rateTimers = () => [...timers.values()].filter((t) => t.due - clock <= RATE_TICK_MS).length;
  return { c, advance, finish, report, rateTimers, setAnswer: (a: () => unknown) => (answer = a) };
}

const drawer = (c: TransferController) => {
  const s = c.getSnapshot();
  const noop = async () => {};
  return renderToStaticMarkup(
    <TransferDrawer
      transferState={{ jobs: s.jobs, stats: s.stats, jobAction: noop, transferAction: () => {}, cancelAll: noop, clearCompleted: noop }}
      retryableCount={0}
      retryingFailed={false}
      onRetryFailed={() => {}}
    />,
  );
};
const text = (markup: string) => markup.replace(/<[^>]+>/g, "|");

describe("the rate of a job of small files", () => {
  it("counts files that finish in one step, with their time left, and reads Idle once nothing moved for a window", async () => {
    const h = smallFiles(1_000);
    h.c.start();
    await h.c.pollOnce();
    // 50 files a second, each in one Completed event whose own speed is 0.
    let done = 0;
    for (let frame = 0; frame < 30; frame++) {
      for (let k = 0; k < 5; k++) h.finish(`t${done++}`);
      h.advance(100);
    }
    const s = h.c.getSnapshot();
    expect(s.queue.every((r) => r.speedBps === 0)).toBe(true);
    const job = s.jobs[0];
    expect(job.speedBps).toBeGreaterThan(45 * KIB);
    expect(job.speedBps).toBeLessThan(55 * KIB);
    expect(s.stats.totalSpeed).toBe(job.speedBps);
    // 850 files of 1 KiB left at about 50 a second.
    expect(job.etaSeconds).toBeGreaterThan(15);
    expect(job.etaSeconds).toBeLessThan(19);
    const moving = text(drawer(h.c));
    expect(moving).toMatch(/Current speed\|+\d+(\.\d+)? KB\/s/);
    expect(moving).toMatch(/1 active · 1 job · \d+(\.\d+)? KB\/s/);
    expect(moving).toMatch(/1000 files · 150 KB \/ 1000 KB · \d+(\.\d+)? KB\/s · ~1\ds/);

    // Nothing more moves: the rate falls with the time alone, then reads Idle.
    h.advance(RATE_WINDOW_MS / 2);
    const falling = h.c.getSnapshot().stats.totalSpeed;
    expect(falling).toBeGreaterThan(0);
    expect(falling).toBeLessThan(job.speedBps);
    h.advance(RATE_WINDOW_MS);
    const idle = h.c.getSnapshot();
    expect(idle.stats.totalSpeed).toBe(0);
    expect(idle.jobs[0]).toMatchObject({ speedBps: 0, etaSeconds: null });
    expect(text(drawer(h.c))).toMatch(/Current speed\|+Idle/);
    // And once idle, no timer keeps the views being built again.
    expect(h.rateTimers()).toBe(0);
    h.c.stop();
  });

  it("counts files a poll reports finished as well, but not the bytes of rows it had never seen", async () => {
    const h = smallFiles(200);
    h.c.start();
    await h.c.pollOnce();
    // Events were lost: only the poll says that 40 files are done, and a
    // transfer the page never saw arrives already complete.
    h.setAnswer(() => ({
      changes: true, since: 1, revision: 2, jobs: [], removedJobs: [], removedTransfers: [],
      transfers: [
        ...Array.from({ length: 40 }, (_, i) => ({
          id: `t${i}`, jobId: "small", kind: "upload", fileName: `f${i}.bin`, localPath: `/src/f${i}.bin`,
          state: "completed", transferredBytes: KIB, totalBytes: KIB, attempts: 0, after: i === 0 ? null : `t${i - 1}`,
        })),
        { id: "elsewhere", jobId: "small", kind: "upload", fileName: "big.bin", localPath: "/src/big.bin", state: "completed", transferredBytes: 900 * KIB, totalBytes: 900 * KIB, attempts: 0, after: "t199" },
      ],
    }));
    h.advance(1_200);
    await h.c.pollOnce();
    const s = h.c.getSnapshot();
    expect(s.jobs[0].finishedCount).toBe(41);
    expect(s.stats.totalSpeed).toBeCloseTo((40 * KIB * 1000) / RATE_MIN_SPAN_MS, 3);
    h.c.stop();
  });
});

describe("a job's state and figures follow what of it moves", () => {
  it("stays running between two of its files, also beside a file paused by hand, and shows what waits once nothing moved for a window", async () => {
    const h = smallFiles(100);
    h.c.start();
    await h.c.pollOnce();
    const state = () => h.c.getSnapshot().jobs[0].state;
    expect(state()).toBe("queued");
    h.report("t50", "Paused", 0);
    // Each file goes up and ends before the next one starts: for a moment none is sending.
    for (let i = 0; i < 10; i++) {
      h.report(`t${i}`, "Running", KIB / 2);
      h.advance(100);
      expect(state()).toBe("running");
      h.finish(`t${i}`);
      h.advance(100);
      expect(state(), `after t${i}`).toBe("running");
    }
    // Nothing moves any more: the rest waits.
    h.advance(RATE_WINDOW_MS + RATE_SHOWN_MS);
    expect(state()).toBe("paused");
    h.c.stop();
  });

  it.each<[string, (h: ReturnType<typeof smallFiles>) => Promise<void>, RegExp]>([
    ["paused", async (h) => {
      for (let i = 30; i < 100; i++) h.report(`t${i}`, "Paused", 0);
    }, /100 files · 30.0 KB \/ 100 KB · -- · --\|/],
    ["cancelled by Cancel all", async (h) => {
      h.setAnswer(() => ({
        revision: 2, jobs: [{ id: "small", kind: "upload", label: "Small files" }],
        transfers: Array.from({ length: 100 }, (_, i) => ({
          id: `t${i}`, jobId: "small", kind: "upload", fileName: `f${i}.bin`, localPath: `/src/f${i}.bin`,
          state: i < 30 ? "completed" : "cancelled", transferredBytes: i < 30 ? KIB : 0, totalBytes: KIB, attempts: 0,
        })),
      }));
      await h.c.cancelAll();
    }, /100 files · 30.0 KB \/ 100 KB · Cancelled\|/],
  ])("reads Idle with no time left as soon as the job is %s, not as its rate falls", async (_what, stop, meta) => {
    const h = smallFiles(100);
    h.c.start();
    await h.c.pollOnce();
    for (let i = 0; i < 30; i++) {
      h.finish(`t${i}`);
      h.advance(50);
    }
    expect(h.c.getSnapshot().jobs[0].speedBps).toBeGreaterThan(0);
    expect(h.c.getSnapshot().jobs[0].etaSeconds).toBeGreaterThan(0);
    await stop(h);
    for (const wait of [0, RATE_SHOWN_MS, RATE_WINDOW_MS / 2]) {
      h.advance(wait);
      const s = h.c.getSnapshot();
      const shown = text(drawer(h.c));
      // The overall line counts what the card counts.
      expect(shown).toMatch(/Overall progress\|+30.0 KB \/ 100 KB[ |]/);
      expect(s.jobs[0]).toMatchObject({ speedBps: 0, etaSeconds: null });
      expect(s.stats.totalSpeed).toBe(0);
      expect(shown).toMatch(/Current speed\|+Idle/);
      expect(shown).toMatch(meta);
    }
    h.c.stop();
  });
});
