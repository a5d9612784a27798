// The page's copy of the program's queue lists, kept up to date from the
// answers of queue_status. Plain functions over plain data, no timers and no
// page: the controller drives them, and the agreement test runs them on the
// program's own recorded answers.
//
// The page asks with `since`, the revision of the lists it holds. The
// program answers one of:
//   {"revision":R,"unchanged":true}                  nothing changed
//   {"changes":true,"jobs":[...],"removedJobs":[...],"removedTransfers":[...],
//    "revision":R,"since":S,"transfers":[...]}       what changed since S
//   {"jobs":[...],"revision":R,"transfers":[...]}    everything (also with "whole":true)
// Each changed row carries "after": the id of the row before it in the whole
// list (null for the first), so the copy keeps the program's order. An answer
// with "more" continues in slices fetched with {"more": token}.
import type { PolledRecord } from "./transferModel";

/** The program's lists as it last answered them, in its order. */
export interface QueueLists {
  jobs: PolledRecord[];
  transfers: PolledRecord[];
}

export type QueueReply =
  | { kind: "unchanged"; revision: number | null }
  | { kind: "whole"; revision: number | null; lists: QueueLists; more: number | null }
  | {
      kind: "changes";
      revision: number | null;
      since: number | null;
      jobs: PolledRecord[];
      transfers: PolledRecord[];
      removedJobs: string[];
      removedTransfers: string[];
      more: number | null;
    };

function revisionOf(value: unknown): number | null {
  return typeof value === "number" && Number.isSafeInteger(value) ? value : null;
}

function records(value: unknown): PolledRecord[] {
  return (Array.isArray(value) ? value : []).filter((r): r is PolledRecord => r !== null && typeof r === "object");
}

function ids(value: unknown): string[] {
  return (Array.isArray(value) ? value : []).map((id) => String(id));
}

/** Reads one answer of queue_status (the first slice of a sliced one). */
export function readQueueReply(answer: unknown): QueueReply {
  if (Array.isArray(answer)) return { kind: "whole", revision: null, lists: { jobs: [], transfers: records(answer) }, more: null };
  const body = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  const revision = revisionOf(body.revision);
  const more = revisionOf(body.more);
  if (body.unchanged === true) return { kind: "unchanged", revision };
  if (body.changes === true) {
    return {
      kind: "changes",
      revision,
      since: revisionOf(body.since),
      jobs: records(body.jobs),
      transfers: records(body.transfers),
      removedJobs: ids(body.removedJobs),
      removedTransfers: ids(body.removedTransfers),
      more,
    };
  }
  return { kind: "whole", revision, lists: { jobs: records(body.jobs), transfers: records(body.transfers) }, more };
}

/** The reply with one more slice ({"jobs","transfers","more"}) added. */
export function addQueueSlice(reply: QueueReply, slice: unknown): QueueReply {
  if (reply.kind === "unchanged") return reply;
  const body = slice && typeof slice === "object" ? (slice as Record<string, unknown>) : {};
  const more = revisionOf(body.more);
  if (reply.kind === "whole") {
    const lists = reply.lists;
    for (const j of records(body.jobs)) lists.jobs.push(j);
    for (const t of records(body.transfers)) lists.transfers.push(t);
    return { ...reply, more };
  }
  for (const j of records(body.jobs)) reply.jobs.push(j);
  for (const t of records(body.transfers)) reply.transfers.push(t);
  return { ...reply, more };
}

function withoutAfter(row: PolledRecord): PolledRecord {
  const { after: _after, ...record } = row;
  void _after;
  return record;
}

/** Rows of the lists looked at between two pauses of a merge done in steps. */
export const MERGE_CHUNK = 500;

/**
 * `current` with changed rows put in place after the rows they follow and
 * removed ids taken out; null when the changes do not fit (a row follows an
 * id the list does not hold), and the lists must be read whole. Pauses
 * (yields) after every MERGE_CHUNK rows of `current`, so that a caller can
 * spread a merge into a list of 10,000 over several tasks.
 */
function* mergeList(current: PolledRecord[], changed: PolledRecord[], removed: string[]): Generator<void, PolledRecord[] | null> {
  if (changed.length === 0 && removed.length === 0) return current;
  const gone = new Set(removed);
  const followers = new Map<string | null, PolledRecord[]>();
  for (let k = 0; k < changed.length; k++) {
    if (k > 0 && k % MERGE_CHUNK === 0) yield;
    const row = changed[k];
    const id = String(row.id ?? "");
    gone.add(id);
    const after = typeof row.after === "string" ? row.after : null;
    const record = withoutAfter(row);
    const list = followers.get(after);
    if (list) list.push(record);
    else followers.set(after, [record]);
  }
  const out: PolledRecord[] = [];
  let placed = 0;
  // The changed rows that follow `key`, each list handed out once.
  const takeFollowers = (key: string | null) => {
    const list = followers.get(key);
    if (list) followers.delete(key);
    return list;
  };
  // Each row is followed by the changed rows that name it, and they by
  // theirs; a stack instead of recursion, since chains can be long (a
  // whole folder just admitted), and a pause now and then along one.
  function* emitAfter(first: PolledRecord[]): Generator<void, void> {
    const stack: PolledRecord[][] = [first.slice().reverse()];
    while (stack.length > 0) {
      const top = stack[stack.length - 1];
      const row = top.pop();
      if (row === undefined) {
        stack.pop();
        continue;
      }
      out.push(row);
      placed += 1;
      if (placed % MERGE_CHUNK === 0) yield;
      const next = takeFollowers(String(row.id ?? ""));
      if (next) stack.push(next.slice().reverse());
    }
  }
  const head = takeFollowers(null);
  if (head) yield* emitAfter(head);
  for (let i = 0; i < current.length; i++) {
    if (i > 0 && i % MERGE_CHUNK === 0) yield;
    const row = current[i];
    const id = String(row.id ?? "");
    if (gone.has(id)) continue;
    out.push(row);
    const next = takeFollowers(id);
    if (next) yield* emitAfter(next);
  }
  return placed === changed.length ? out : null;
}

function* applySteps(current: QueueLists | null, reply: QueueReply): Generator<void, QueueLists | null> {
  switch (reply.kind) {
    case "unchanged":
      return current;
    case "whole":
      return reply.lists;
    case "changes": {
      if (current === null) return null;
      const transfers = yield* mergeList(current.transfers, reply.transfers, reply.removedTransfers);
      const jobs = yield* mergeList(current.jobs, reply.jobs, reply.removedJobs);
      if (transfers === null || jobs === null) return null;
      return { jobs, transfers };
    }
  }
}

/**
 * The lists after a complete reply (every slice added). An "unchanged"
 * reply keeps `current`; changes need the lists they were counted against
 * (null when the page holds none or they do not fit).
 */
export function applyQueueReply(current: QueueLists | null, reply: QueueReply): QueueLists | null {
  const steps = applySteps(current, reply);
  for (;;) {
    const next = steps.next();
    if (next.done) return next.value;
  }
}

/**
 * `applyQueueReply` with a pause after every MERGE_CHUNK rows merged:
 * `pause()` resolves when the caller lets the merge go on (in a later task),
 * and `step(fn)` runs each stretch of the work in between.
 */
export async function applyQueueReplyInSteps(
  current: QueueLists | null,
  reply: QueueReply,
  pause: () => Promise<void>,
  step: (fn: () => IteratorResult<void, QueueLists | null>) => IteratorResult<void, QueueLists | null> = (fn) => fn(),
): Promise<QueueLists | null> {
  const steps = applySteps(current, reply);
  for (;;) {
    const next = step(() => steps.next());
    if (next.done) return next.value;
    await pause();
  }
}

/**
 * The records of the transfers a "changes" reply changed, when that is all
 * it did: none came and none went, so every other transfer is as it was.
 * `before` is the lists the reply was applied to and `after` what it made of
 * them. Null for any other reply.
 */
export function transfersChangedOnly(before: QueueLists | null, after: QueueLists | null, reply: QueueReply): PolledRecord[] | null {
  if (reply.kind !== "changes" || before === null || after === null) return null;
  if (reply.removedTransfers.length > 0 || after.transfers.length !== before.transfers.length) return null;
  return reply.transfers.map(withoutAfter);
}
