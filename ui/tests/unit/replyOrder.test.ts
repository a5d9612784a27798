// A queue reply is the program's lists as they were when it read them; the
// progress events that arrive while it is on its way tell what happened
// since. Merged, the reply must not put back what those events changed.
import { describe, expect, it } from "vitest";

import type { ProgressEvent } from "../../src/lib/types";
import { TransferController } from "../../src/transfers/transferController";

type Lists = { revision: number; states: string[]; attempts: number[] };

/**
 * A controller over one job of `n` uploads whose queue_status reply is read
 * when it is asked for and handed over when the test says so. `reply` turns
 * what the program held at the read into the answer (whole lists, or changes).
 */
function slowReplies(n: number, reply: (read: Lists, since: number | null) => unknown) {
  const program: Lists = {
    revision: 1,
    states: Array.from({ length: n }, (_, i) => (i < 3 ? "running" : "queued")),
    attempts: new Array<number>(n).fill(1),
  };
  let emit: (e: ProgressEvent) => void = () => {};
  const onTheirWay: (() => void)[] = [];
  let holding = false;
  const c = new TransferController({
    invoke: async (command, args) => {
      if (command !== "queue_status") throw new Error(`unexpected ${command}`);
      const read: Lists = { revision: program.revision, states: program.states.slice(), attempts: program.attempts.slice() };
      const since = typeof args?.since === "number" ? args.since : null;
      if (holding) await new Promise<void>((r) => onTheirWay.push(r));
      return reply(read, since);
    },
    subscribe: async (handler) => {
      emit = handler;
      return () => {};
    },
    toast: () => {},
    setTimer: () => 0,
    clearTimer: () => {},
    beforeFrame: (fn) => fn(),
    nextTask: (fn) => setTimeout(fn, 0),
  });
  // Every state the job card showed, as the listeners were told and as the test looked.
  const shown: string[] = [];
  const look = () => {
    const state = c.getSnapshot().jobs[0]?.state;
    if (state !== undefined && shown[shown.length - 1] !== state) shown.push(state);
    return shown;
  };
  c.subscribeChanges(look);
  const report = (i: number, state: string, bytes = 0, speed = 0, eta: number | null = null) =>
    emit({ transfer_id: `t${i}`, state: state as ProgressEvent["state"], bytes_transferred: bytes, total_bytes: 100, speed_bps: speed, eta_seconds: eta, chunks_completed: 0, chunks_total: 0 });
  /** Starts a poll whose reply waits, read now; `deliver` hands it over and waits for the poll to end. */
  const pollHeld = () => {
    holding = true;
    const poll = c.pollOnce();
    holding = false;
    return { deliver: async () => {
      while (onTheirWay.length === 0) await new Promise((r) => setTimeout(r, 0));
      onTheirWay.shift()!();
      await poll;
    } };
  };
  const states = () => new Set(c.getSnapshot().queue.map((r) => r.state.toLowerCase()));
  return { c, program, look, report, pollHeld, states };
}

const transfer = (read: Lists, i: number) => ({
  id: `t${i}`, jobId: "j1", kind: "upload", fileName: `f${i}.mov`, localPath: `/src/f${i}.mov`,
  state: read.states[i], transferredBytes: read.states[i] === "running" ? 50 : read.states[i] === "completed" ? 100 : 0, totalBytes: 100, attempts: read.attempts[i],
});
const whole = (read: Lists) => ({ revision: read.revision, jobs: [{ id: "j1", kind: "upload", label: "Day 1" }], transfers: read.states.map((_, i) => transfer(read, i)) });

describe("a queue reply read before the events that came while it was on its way", () => {
  // Whole lists small and large (a large one is merged over several tasks),
  // and the changes since the page's revision (merged into the rows in place).
  it.each<[string, number, (read: Lists, since: number | null) => unknown]>([
    ["the whole queue", 300, whole],
    ["the whole queue of 10,000, merged in steps", 10_000, whole],
    [
      "the changes since the page's revision",
      300,
      (read, since) =>
        since === null
          ? whole(read)
          : {
              changes: true, since, revision: read.revision, jobs: [], removedJobs: [], removedTransfers: [],
              // The three sending moved on since the page's revision.
              transfers: [0, 1, 2].map((i) => ({ ...transfer(read, i), transferredBytes: 60, after: i === 0 ? null : `t${i - 1}` })),
            },
    ],
  ])("never puts back the rows they changed: %s", async (_what, n, reply) => {
    const h = slowReplies(n, reply);
    h.c.start();
    await h.c.pollOnce();
    expect(h.look()).toEqual(["running"]);

    // A poll reads the lists, and while its reply is on its way the program
    // pauses the job: the waiting files are paused, the three sending end.
    const held = h.pollHeld();
    for (let i = 0; i < n; i++) h.program.states[i] = i < 3 ? "completed" : "paused";
    h.program.revision = 2;
    for (let i = 3; i < n; i++) h.report(i, "Paused");
    for (let i = 0; i < 3; i++) h.report(i, "Completed", 100);
    expect(h.look()).toEqual(["running", "paused"]);
    await held.deliver();
    expect(h.states()).toEqual(new Set(["paused", "completed"]));
    expect(h.look()).toEqual(["running", "paused"]);

    // The next reply was read after them: it says the same.
    await h.c.pollOnce();
    expect(h.states()).toEqual(new Set(["paused", "completed"]));
    expect(h.look()).toEqual(["running", "paused"]);
    expect(h.c.getSnapshot().jobs[0]).toMatchObject({ state: "paused", activeCount: 0, finishedCount: 3 });
    h.c.stop();
  });

  it("takes the reply's word for rows no event reported while it was on its way, and for a file retried after what was reported", async () => {
    const h = slowReplies(5, whole);
    h.c.start();
    await h.c.pollOnce();
    const stateOf = (id: string) => h.c.getSnapshot().queue.find((r) => r.id === id)?.state;
    // t0 failed and was retried before the read (a new attempt), and the report
    // of its failure arrives while the reply is on its way; t4 starts after the
    // read, and its report is still to come.
    h.program.states[0] = "queued";
    h.program.attempts[0] = 2;
    h.program.revision = 2;
    const held = h.pollHeld();
    h.report(0, "Failed", 50);
    h.program.states[4] = "running";
    h.program.revision = 3;
    await held.deliver();
    expect([stateOf("t0"), stateOf("t4")]).toEqual(["queued", "queued"]);
    await h.c.pollOnce();
    expect([stateOf("t0"), stateOf("t4")]).toEqual(["queued", "running"]);
    h.c.stop();
  });

  it("keeps the speed and time left of a row it keeps at its event's state", async () => {
    const h = slowReplies(5, whole);
    h.c.start();
    await h.c.pollOnce();
    const row = (id: string) => h.c.getSnapshot().queue.find((r) => r.id === id)!;
    // t3 starts sending after the read; its report comes while the reply,
    // which still lists it queued, is on its way.
    const held = h.pollHeld();
    h.program.states[3] = "running";
    h.report(3, "Running", 40, 2_500, 24);
    expect(row("t3")).toMatchObject({ state: "Running", speedBps: 2_500, etaSeconds: 24 });
    await held.deliver();
    expect(row("t3")).toMatchObject({ state: "Running", speedBps: 2_500, etaSeconds: 24, transferredBytes: 40 });
    h.c.stop();
  });
});
