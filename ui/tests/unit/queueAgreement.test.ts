// A page that merges the program's changes and a page that takes whole
// answers agree after every step. The answers are the program's own,
// recorded through its command dispatcher by
// desktop/tests/commands/queue_changes_test.cpp (QueueChanges.Records...):
// the ctest "ui_queue_agreement" runs that and then this file on the fresh
// recording ($QUEUE_AGREEMENT_FIXTURE); without it, the recording kept in
// tests/fixtures is replayed.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

import { addQueueSlice, applyQueueReply, readQueueReply, type QueueLists } from "../../src/transfers/queueMirror";
import { CardRowOrder } from "../../src/transfers/drawerModel";
import { TransferController } from "../../src/transfers/transferController";
import type { TransferJobView } from "../../src/transfers/transferModel";

interface Reply {
  args: Record<string, unknown>;
  answer: unknown;
}
interface Step {
  what: string;
  page: "merging" | "lagging";
  replies: Reply[];
  whole: { jobs: Record<string, unknown>[]; transfers: Record<string, unknown>[] };
}

const here = dirname(fileURLToPath(import.meta.url));
const path = process.env.QUEUE_AGREEMENT_FIXTURE || join(here, "..", "fixtures", "queue-agreement.json");
const steps = (JSON.parse(readFileSync(path, "utf8")) as { steps: Step[] }).steps;

function joined(replies: Reply[]) {
  let reply = readQueueReply(replies[0].answer);
  for (const r of replies.slice(1)) reply = addQueueSlice(reply, r.answer);
  return reply;
}

const byId = <T extends { id: string }>(rows: readonly T[]) => [...rows].sort((x, y) => (x.id < y.id ? -1 : x.id > y.id ? 1 : 0));
const shown = (job: TransferJobView) => ({ ...job, children: new CardRowOrder().sort(job.children) });

describe("a page merging changes and a page taking whole answers", () => {
  it("replays a recording with admissions, progress, pauses, completions, removals, clears and a lagging page", () => {
    const kinds = steps.map((s) => readQueueReply(s.replies[0].answer).kind);
    expect(kinds).toContain("changes");
    expect(kinds).toContain("unchanged");
    expect(kinds.at(-1)).toBe("whole");
    expect(steps.some((s) => s.replies.length > 1)).toBe(true);
  });

  it("hold the same lists after every step", () => {
    const held: Record<string, QueueLists | null> = { merging: null, lagging: null };
    for (const step of steps) {
      const lists = applyQueueReply(held[step.page], joined(step.replies));
      expect(lists, step.what).not.toBeNull();
      expect(lists, step.what).toEqual({ jobs: step.whole.jobs, transfers: step.whole.transfers });
      held[step.page] = lists;
    }
  });

  it("show the same rows, jobs and totals after every step", async () => {
    for (const page of ["merging", "lagging"] as const) {
      const mine = steps.filter((s) => s.page === page);
      let step = 0;
      let served = 0;
      const problems: string[] = [];
      let clock = Date.parse("2026-12-15T08:00:00Z");
      const fake = (answer: (args: Record<string, unknown> | undefined) => unknown) =>
        new TransferController({
          invoke: async (command, args) => {
            if (command !== "queue_status") throw new Error(`unexpected ${command}`);
            return answer(args);
          },
          subscribe: async () => () => {},
          toast: () => {},
          setTimer: () => null,
          clearTimer: () => {},
          beforeFrame: (fn) => fn(),
          nextTask: (fn) => fn(),
          // One clock for both pages: the rates they show are then the same too.
          now: () => clock,
        });
      const merging = fake((args) => {
        const reply = mine[step].replies[served++];
        // The page asks what the recording asked: the same revision, the same slice.
        if ((args?.since ?? null) !== (reply.args.since ?? null) || (args?.more ?? null) !== (reply.args.more ?? null)) {
          problems.push(`${mine[step].what}: sent ${JSON.stringify(args)}, recorded ${JSON.stringify(reply.args)}`);
        }
        return reply.answer;
      });
      const whole = fake(() => mine[step].whole);
      merging.start();
      whole.start();
      for (step = 0; step < mine.length; step++) {
        served = 0;
        clock += 1_200;
        await merging.pollOnce();
        await whole.pollOnce();
        expect(served, mine[step].what).toBe(mine[step].replies.length);
        const a = merging.getSnapshot();
        const b = whole.getSnapshot();
        // The same rows and jobs; a merging page keeps its rows where they
        // stand while the program lists changed transfers first, and the
        // drawer orders a job's rows itself.
        expect(byId(a.queue), mine[step].what).toEqual(byId(b.queue));
        expect(a.jobs.map(shown), mine[step].what).toEqual(b.jobs.map(shown));
        expect(a.stats, mine[step].what).toEqual(b.stats);
      }
      expect(problems).toEqual([]);
      merging.stop();
      whole.stop();
    }
  });
});
