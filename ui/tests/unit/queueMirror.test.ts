import { describe, expect, it } from "vitest";

import { applyQueueReply, readQueueReply, type QueueLists } from "../../src/transfers/queueMirror";

const held = (): QueueLists => ({
  jobs: [{ id: "j1" }],
  transfers: [{ id: "a", state: "queued" }, { id: "b", state: "queued" }, { id: "c", state: "queued" }],
});

/** A changes reply counted from revision 1, with `transfers` changed (each with its "after"). */
const changes = (transfers: Record<string, unknown>[], jobs: Record<string, unknown>[] = [], removedTransfers: string[] = []) =>
  readQueueReply({ changes: true, since: 1, revision: 2, jobs, transfers, removedJobs: [], removedTransfers });

describe("changes merged into the lists the page holds", () => {
  it("put each changed row after the row it names, the first one at the head", () => {
    const lists = applyQueueReply(
      held(),
      changes([
        { id: "c", state: "completed", after: null },
        { id: "d", state: "queued", after: "b" },
        { id: "e", state: "queued", after: "d" },
      ]),
    );
    expect(lists?.transfers).toEqual([
      { id: "c", state: "completed" },
      { id: "a", state: "queued" },
      { id: "b", state: "queued" },
      { id: "d", state: "queued" },
      { id: "e", state: "queued" },
    ]);
  });

  // A row placed after an id the page does not hold cannot be put in the
  // program's order: the page's lists are not those the changes were counted
  // from, and it must read the queue whole (null) rather than drop the row.
  it.each([
    ["a transfer after an unknown id", [{ id: "d", state: "queued", after: "zz" }], [], []],
    ["a chain hanging from an unknown id", [{ id: "d", state: "queued", after: "zz" }, { id: "e", state: "queued", after: "d" }], [], []],
    ["a known transfer moved after an unknown id", [{ id: "a", state: "running", after: "zz" }], [], []],
    ["a transfer after one the same reply removes", [{ id: "d", state: "queued", after: "b" }], [], ["b"]],
    ["a job after an unknown id", [], [{ id: "j2", after: "nope" }], []],
  ])("answer null for %s", (_what, transfers, jobs, removed) => {
    expect(applyQueueReply(held(), changes(transfers, jobs, removed))).toBeNull();
  });
});
