// A job card's pause, resume and cancel: one command for the whole job, and
// the card never shows a state the program has not reported.
import { describe, expect, it } from "vitest";

import { TransferController } from "../../src/transfers/transferController";
import { JOB_ACTION_POLLS, jobActionDone } from "../../src/transfers/jobActions";
import type { TransferRow } from "../../src/transfers/transferModel";
import { transferMetaText } from "../../src/transfers/drawerModel";

const FILES = 300;

// A controller whose bridge answers the queue from `program` (what the
// program lists now) and holds each job command until the test answers it.
function harness() {
  const program = { states: new Map<string, string>() };
  for (let i = 0; i < FILES; i++) program.states.set(`t${i}`, i < 3 ? "running" : "queued");
  program.states.set("solo", "running");
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const toasts: [string, string][] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const waiting: { command: string; settle: (error?: string) => void }[] = [];
  const c = new TransferController({
    invoke: async (command, args) => {
      calls.push([command, args]);
      if (command === "queue_status") {
        return {
          jobs: [{ id: "j1", kind: "upload", label: "Day 1" }],
          transfers: [...program.states].map(([id, state]) => ({
            id,
            jobId: id === "solo" ? null : "j1",
            kind: "upload",
            fileName: `${id}.mov`,
            state,
            transferredBytes: state === "completed" ? 100 : 0,
            totalBytes: 100,
            attempts: 0,
          })),
        };
      }
      return new Promise((resolve, reject) =>
        waiting.push({ command, settle: (error) => (error ? reject(new Error(error)) : resolve({ ok: true })) }),
      );
    },
    subscribe: async () => () => {},
    toast: (m, v) => toasts.push([m, v]),
    setTimer: (fn, ms) => timers.push({ fn, ms }) - 1,
    clearTimer: () => {},
    beforeFrame: (fn) => fn(),
    nextTask: (fn) => fn(),
  });
  const job = () => c.getSnapshot().jobs.find((j) => j.id === "j1")!;
  const answer = async (error?: string) => {
    waiting.shift()!.settle(error);
    await new Promise((r) => setTimeout(r, 0));
  };
  const setAll = (state: string) => {
    for (const id of program.states.keys()) if (id !== "solo") program.states.set(id, state);
  };
  return { c, program, calls, toasts, timers, waiting, job, answer, setAll };
}

describe("a job card's action", () => {
  it("sends one command for the whole job and shows only what the program lists", async () => {
    const h = harness();
    h.c.start();
    await h.c.pollOnce();
    expect(h.job().state).toBe("running");

    const pausing = h.c.jobAction("pause_transfer", "j1");
    expect(h.calls.filter(([c]) => c !== "queue_status")).toEqual([["pause_job", { jobId: "j1" }]]);
    expect(h.c.getSnapshot().jobActions.get("j1")).toBe("pause_transfer");
    // The program has not paused anything yet: nothing is shown paused.
    await h.c.pollOnce();
    expect(h.job().state).toBe("running");
    expect(h.job().children.filter((r) => r.state === "paused")).toHaveLength(0);

    // Answered: the queued rows are paused, three still sending. A poll goes at once.
    for (let i = 3; i < FILES; i++) h.program.states.set(`t${i}`, "paused");
    const timersBefore = h.timers.length;
    await h.answer();
    await pausing;
    expect(h.timers.slice(timersBefore).map((t) => t.ms)).toContain(0);
    await h.c.pollOnce();
    expect(h.job().state).toBe("running");
    expect(h.c.getSnapshot().jobActions.get("j1")).toBe("pause_transfer");
    // The ones that were sending have ended: done.
    for (let i = 0; i < 3; i++) h.program.states.set(`t${i}`, "completed");
    await h.c.pollOnce();
    expect(h.job().state).toBe("paused");
    expect(h.c.getSnapshot().jobActions.has("j1")).toBe(false);
    expect(h.calls.some(([c]) => c === "pause_transfer")).toBe(false);
  });

  it("keeps a cancel apart from a pause under way, ignores a second pause and tells a refusal", async () => {
    const h = harness();
    h.c.start();
    await h.c.pollOnce();
    void h.c.jobAction("pause_transfer", "j1");
    void h.c.jobAction("pause_transfer", "j1");
    void h.c.jobAction("resume_transfer", "j1");
    const cancelling = h.c.jobAction("cancel_transfer", "j1");
    expect(h.waiting.map((w) => w.command)).toEqual(["pause_job", "cancel_job"]);
    expect(h.c.getSnapshot().jobActions.get("j1")).toBe("cancel_transfer");
    await h.answer();  // the pause: the cancel is what is under way now
    expect(h.c.getSnapshot().jobActions.get("j1")).toBe("cancel_transfer");
    await h.answer("state error: transfer controls lock poisoned");
    await cancelling;
    expect(h.c.getSnapshot().jobActions.has("j1")).toBe(false);
    expect(h.toasts).toEqual([["Could not cancel this job: state error: transfer controls lock poisoned", "error"]]);
    // Nothing was shown that the program did not list.
    expect(h.job().state).toBe("running");
  });

  it("gives up showing the action under way some polls after the answer", async () => {
    const h = harness();
    h.c.start();
    await h.c.pollOnce();
    const cancelling = h.c.jobAction("cancel_transfer", "j1");
    await h.answer();
    await cancelling;
    for (let i = 1; i < JOB_ACTION_POLLS; i++) {
      await h.c.pollOnce();
      expect(h.c.getSnapshot().jobActions.get("j1")).toBe("cancel_transfer");
    }
    await h.c.pollOnce();
    expect(h.c.getSnapshot().jobActions.has("j1")).toBe(false);
  });

  it("sends the file command for a transfer without a job", async () => {
    const h = harness();
    h.c.start();
    await h.c.pollOnce();
    void h.c.jobAction("pause_transfer", "legacy:solo");
    expect(h.calls.filter(([c]) => c !== "queue_status")).toEqual([["pause_transfer", { transferId: "solo" }]]);
  });
});

describe("a job that ended with cancelled files", () => {
  type H = ReturnType<typeof harness>;
  // Every file of the job uploaded but t5, which is still sending.
  const start = async () => {
    const h = harness();
    h.setAll("completed");
    h.program.states.set("t5", "running");
    h.c.start();
    await h.c.pollOnce();
    expect(h.job().state).toBe("running");
    return h;
  };
  // The program cancels t5 (as the command in flight asks), and the page polls.
  const cancelled = async (h: H) => {
    h.program.states.set("t5", "cancelled");
    await h.c.pollOnce();
  };
  it.each<[string, (h: H) => Promise<void>, string, string]>([
    ["its one unfinished file cancelled by hand", async (h) => {
      h.c.transferAction("cancel_transfer", "t5");
      await h.answer();
      await cancelled(h);
    }, "mixed", "29.2 KB / 29.2 KB · -- · -- · 1 cancelled"],
    ["the card's Cancel, its rows listed cancelled before the answer", async (h) => {
      const cancelling = h.c.jobAction("cancel_transfer", "j1");
      await cancelled(h);
      expect(h.job().state).toBe("cancelled");
      await h.answer();
      await cancelling;
      await h.c.pollOnce();
    }, "cancelled", "29.2 KB / 29.3 KB · Cancelled"],
    ["Cancel all", async (h) => {
      const all = h.c.cancelAll();
      expect(h.job().state).toBe("cancelled");
      await h.answer();
      await all;
      await cancelled(h);
    }, "cancelled", "29.2 KB / 29.3 KB · Cancelled"],
    ["the card's Cancel refused, then the file cancelled by hand", async (h) => {
      const cancelling = h.c.jobAction("cancel_transfer", "j1");
      await h.answer("state error: disk I/O error");
      await cancelling;
      h.c.transferAction("cancel_transfer", "t5");
      await h.answer();
      await cancelled(h);
    }, "mixed", "29.2 KB / 29.2 KB · -- · -- · 1 cancelled"],
    // Its last file cancelled while the card's Cancel was on its way: the job
    // read cancelled for a moment, and the refusal takes that back.
    ["the card's Cancel refused after the last file was cancelled meanwhile", async (h) => {
      const cancelling = h.c.jobAction("cancel_transfer", "j1");
      await cancelled(h);
      expect(h.job().state).toBe("cancelled");
      await h.answer("state error: disk I/O error");
      await cancelling;
    }, "mixed", "29.2 KB / 29.2 KB · -- · -- · 1 cancelled"],
    ["Cancel all refused, then the file cancelled by hand", async (h) => {
      const all = h.c.cancelAll();
      await h.answer("state error: disk I/O error");
      await all;
      expect(h.job().state).toBe("running");
      h.c.transferAction("cancel_transfer", "t5");
      await h.answer();
      await cancelled(h);
    }, "mixed", "29.2 KB / 29.2 KB · -- · -- · 1 cancelled"],
  ])("reads cancelled only when a cancel of the job ended it: %s", async (_what, steps, state, meta) => {
    const h = await start();
    await steps(h);
    expect(h.job()).toMatchObject({ state, cancelledCount: 1, finishedCount: FILES });
    expect(transferMetaText(h.job())).toBe(meta);
  });
});

describe("a job being cancelled", () => {
  // 300 files of 1,000 bytes: three sending, the rest waiting. The program
  // cancels them a few at a time while the card's Cancel is on its way, and
  // the files still sending go on moving bytes until their turn comes.
  const KB = 1_000;
  function cancelHarness() {
    const files = new Map<string, { state: string; bytes: number }>();
    for (let i = 0; i < FILES; i++) files.set(`t${i}`, { state: i < 3 ? "running" : "queued", bytes: 0 });
    let now = 0;
    const waiting: ((error?: string) => void)[] = [];
    const c = new TransferController({
      invoke: async (command) => {
        if (command === "queue_status") {
          return {
            jobs: [{ id: "j1", kind: "upload", label: "Day 1" }],
            transfers: [...files].map(([id, f]) => ({
              id, jobId: "j1", kind: "upload", fileName: `${id}.mov`, state: f.state,
              transferredBytes: f.bytes, totalBytes: KB, attempts: 1,
            })),
          };
        }
        return new Promise((resolve, reject) => waiting.push((error) => (error ? reject(new Error(error)) : resolve({ ok: true }))));
      },
      subscribe: async () => () => {},
      toast: () => {},
      setTimer: () => 0,
      clearTimer: () => {},
      beforeFrame: (fn) => fn(),
      nextTask: (fn) => fn(),
      now: () => now,
    });
    const sending = () => [...files.values()].filter((f) => f.state === "running");
    /** The sending files move 100 bytes each, half a second on, and the page polls. */
    const moveAndPoll = async () => {
      for (const f of sending()) f.bytes = Math.min(KB, f.bytes + 100);
      now += 500;
      await c.pollOnce();
    };
    // What the card and the overall line show.
    const shown = () => {
      const s = c.getSnapshot();
      const job = s.jobs[0];
      return { meta: transferMetaText(job), speed: job.speedBps, eta: job.etaSeconds, total: job.totalBytes, overall: s.stats };
    };
    return { c, files, waiting, moveAndPoll, shown };
  }

  it("shows no speed and no time left from the click, and keeps its total", async () => {
    const h = cancelHarness();
    h.c.start();
    await h.c.pollOnce();
    for (let i = 0; i < 4; i++) await h.moveAndPoll();
    // Before the click the job moves at a rate and has a time left.
    expect(h.shown().speed).toBeGreaterThan(0);
    expect(h.shown().eta).not.toBeNull();
    const total = h.shown().total;
    expect(total).toBe(FILES * KB);

    const cancelling = h.c.jobAction("cancel_transfer", "j1");
    const seen = [h.shown()];
    // The program cancels 60 files at a time, the waiting ones first; the
    // three sending ones go on until the last round.
    const order = [...h.files.keys()].slice(3).concat(["t0", "t1", "t2"]);
    for (let at = 0; at < order.length; at += 60) {
      for (const id of order.slice(at, at + 60)) h.files.get(id)!.state = "cancelled";
      await h.moveAndPoll();
      seen.push(h.shown());
    }
    h.waiting.shift()!();
    await cancelling;
    await h.moveAndPoll();
    seen.push(h.shown());

    for (const s of seen) {
      expect(s).toMatchObject({ speed: 0, eta: null, total, overall: { totalSpeed: 0, total } });
      expect(s.meta).not.toMatch(/\/s|~/);
    }
    expect(seen.at(-1)!.meta).toMatch(/ · Cancelled$/);
    expect(h.c.getSnapshot().jobs[0].state).toBe("cancelled");
  });

  // The rows still move: the card shows their rate again once the cancel is
  // no longer under way, whether the program refused it or its lists never
  // showed it done (the last poll moved nothing new, so only the end of the
  // action changes the view).
  it.each<[string, (h: ReturnType<typeof cancelHarness>) => Promise<void>]>([
    ["refused", async (h) => {
      h.waiting.shift()!("state error: disk I/O error");
      await new Promise((r) => setTimeout(r, 0));
      await h.moveAndPoll();
    }],
    ["answered, but never listed done", async (h) => {
      h.waiting.shift()!();
      await new Promise((r) => setTimeout(r, 0));
      for (let i = 1; i < JOB_ACTION_POLLS; i++) await h.moveAndPoll();
      expect(h.c.getSnapshot().jobActions.get("j1")).toBe("cancel_transfer");
      await h.c.pollOnce();
      expect(h.c.getSnapshot().jobActions.has("j1")).toBe(false);
    }],
  ])("moves again with its rate and its own total when the cancel was %s", async (_how, end) => {
    const h = cancelHarness();
    h.c.start();
    await h.c.pollOnce();
    for (let i = 0; i < 4; i++) await h.moveAndPoll();
    void h.c.jobAction("cancel_transfer", "j1");
    expect(h.shown().speed).toBe(0);
    await end(h);
    expect(h.shown().speed).toBeGreaterThan(0);
    expect(h.shown().eta).not.toBeNull();
    expect(h.shown().total).toBe(FILES * KB);
  });
});

describe("jobActionDone", () => {
  const rows = (...states: string[]) => states.map((state, i) => ({ id: `t${i}`, jobId: "j1", state, error: null }) as TransferRow);
  it.each<[string, string[], boolean]>([
    ["pause_transfer", ["paused", "completed", "failed"], true],
    ["pause_transfer", ["paused", "running"], false],
    ["pause_transfer", ["paused", "queued"], false],
    ["resume_transfer", ["queued", "running", "completed"], true],
    ["resume_transfer", ["queued", "paused"], false],
    ["cancel_transfer", ["cancelled", "completed"], true],
    ["cancel_transfer", ["cancelled", "queued"], false],
  ])("%s over %j: %s", (command, states, done) => {
    expect(jobActionDone(command as Parameters<typeof jobActionDone>[0], rows(...states))).toBe(done);
  });
  it("counts a row held back by the network as resumed", () => {
    expect(jobActionDone("resume_transfer", [{ ...rows("paused")[0], error: "offline" }])).toBe(true);
  });
});
