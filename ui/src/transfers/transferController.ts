// The transfer model's moving parts: the poll loop, the progress events and
// the operations with their optimistic updates. Independent of React: the
// hook in useTransfers.ts subscribes to it; tests drive it with fakes.
//
// Every change is applied to the lists as they stand at that moment (never
// to a copy taken before a wait), so polls, events and actions may arrive in
// any order without losing one another's rows.
//
// The page keeps a copy of the program's lists (queueMirror.ts). Each poll
// sends their revision and receives only what changed since, or "unchanged"
// while nothing did (progress events keep the rows moving meanwhile), so a
// poll costs what changed, not what the queue holds. The whole queue comes
// at the start and when the program can no longer say what changed; a large
// reply comes in slices. The rows are rebuilt from the copy whenever it
// changed, and also when the page has no revision it can trust for its rows:
// after its own edits of the lists, while a user action awaits
// confirmation, and at once when the program reports lost progress events.
import type { ProgressEvent } from "../lib/types";
import { describeError, type DisplayError } from "../lib/errors";
import type { ToastVariant } from "../toast/toastStore";
import { downloadOutcomeToasts, downloadRefusals, notQueuedCount, type OutcomeToast } from "./downloadOutcome";
import {
  ACTION_CONCURRENCY,
  BATCH_LIMIT,
  confirmsAction,
  POLL_INTERVAL_MS,
  baseName,
  buildJobViews,
  computeStats,
  groupRows,
  isCancellableRow,
  isFinalState,
  jobKeyOf,
  keepSameRecords,
  keepSameRows,
  keptPlaceholders,
  makeLocalId,
  mergePolledRecord,
  mergeProgressEvent,
  optimisticStateFor,
  patchJobViews,
  plural,
  normalizeJobRecord,
  rebuildRows,
  runWithConcurrency,
  upsertJobRecord,
  type ActionHold,
  type JobGroups,
  type PolledRecord,
  type TransferCommand,
  type TransferJobRecord,
  type TransferJobView,
  type TransferRow,
  type TransferStats,
} from "./transferModel";
import { isProgramJob, JOB_ACTION_POLLS, JOB_COMMANDS, jobActionDone, jobActionFailure, type JobActionInFlight } from "./jobActions";
import { addQueueSlice, applyQueueReplyInSteps, readQueueReply, transfersChangedOnly, type QueueLists } from "./queueMirror";
import { spanSince, traceStart, traced } from "../lib/benchTrace";
import { RATE_SHOWN_MS, RateMeter } from "./transferRate";

/**
 * Answers with this many transfers are merged in tasks after the one that
 * brought them, this many records per task.
 */
const LARGE_ANSWER = 2_000;
const MERGE_STEP = 2_000;
/**
 * Progress events alone tell the listeners at most this often (ms): while
 * thousands of transfers move, the drawer is drawn four times a second, not
 * on every frame. Each drawing of the open drawer is a page painted and
 * composited again, tens of milliseconds of the web process's time where
 * the page is drawn on the CPU. Any other change is heard before the next
 * frame.
 */
export const PROGRESS_NOTIFY_MS = 250;
/** Rows per reply of queue_status: a larger answer comes in slices of this many. */
export const QUEUE_SLICE = 1_000;
/**
 * While bytes moved lately, the views are built again this often (ms) even
 * when nothing else changes, so that a rate falls as its window passes and
 * reads "Idle" once nothing moved for a whole window; as often as the shown
 * rates change.
 */
export const RATE_TICK_MS = RATE_SHOWN_MS;
/** More rows than this share of the list replaced between two snapshots: the views are built afresh. */
const PATCH_SHARE = 4;

export interface TransferDeps {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  subscribe: (handler: (event: ProgressEvent) => void) => Promise<() => void>;
  /** Tells when the program dropped progress events (the page's rows may have missed changes). */
  subscribeLag?: (handler: () => void) => Promise<() => void>;
  toast: (message: string, variant: ToastVariant) => void;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  /** Runs `fn` before the next frame is drawn; listeners hear of changes at most once a frame. */
  beforeFrame?: (fn: () => void) => void;
  /** Runs `fn` in a task of its own, after what is queued now. */
  nextTask?: (fn: () => void) => void;
  now?: () => number;
  random?: () => number;
  describe?: (error: unknown) => DisplayError;
}

/**
 * A benchmark's switch, never set by the product: with this global true the
 * page stops polling the queue (progress events still move the rows), so a
 * run can be compared with the same run polling.
 */
export const NO_QUEUE_POLL_SWITCH = "__TESSELLANE_BENCH_NO_QUEUE_POLL__";
function queuePollingSwitchedOff(): boolean {
  return (globalThis as Record<string, unknown>)[NO_QUEUE_POLL_SWITCH] === true;
}

/** What one poll learnt: the program's lists (null: ask for everything next), and whether they changed. */
interface QueueRead {
  lists: QueueLists | null;
  unchanged: boolean;
  revision: number | null;
  /** The records of the transfers that changed, when none came or went; null otherwise. */
  replaced: PolledRecord[] | null;
}

export interface TransferSnapshot {
  queue: TransferRow[];
  jobs: TransferJobView[];
  stats: TransferStats;
  /** The job actions under way, by job id: the card says "Pausing…" and the like meanwhile. */
  jobActions: ReadonlyMap<string, TransferCommand>;
  /** Files each download job's batch left out, by job id (`notQueuedCount`); a job with none is not listed. */
  notDownloaded: ReadonlyMap<string, number>;
}

export interface DownloadQueued {
  jobId: string | null;
  transferIds: string[];
}

/** How the caller of `enqueueDownload` takes part in what the batch's answer tells. */
export interface DownloadAsk {
  /** Sent with the batch; download_check_status asks about the batch by it. */
  requestId?: string;
  /**
   * Given the outcome lines of a batch that queued nothing: true when the
   * caller shows them itself (its dialog is still open), else they go out
   * as toasts.
   */
  showsNothingQueued?: (lines: OutcomeToast[]) => boolean;
}

function blankRow(id: string, jobId: string | null, fileName: string, state: string, direction: TransferRow["direction"]): TransferRow {
  return {
    id,
    jobId,
    fileName,
    state,
    direction,
    transferredBytes: 0,
    totalBytes: 0,
    speedBps: 0,
    etaSeconds: null,
    localPath: null,
    error: null,
    attempts: 0,
  };
}

export class TransferController {
  private rows: TransferRow[] = [];
  private records: TransferJobRecord[] = [];
  private snapshot: TransferSnapshot = { queue: [], jobs: [], stats: computeStats([]), jobActions: new Map(), notDownloaded: new Map() };
  private listeners = new Set<() => void>();
  private stopped = true;
  private timer: unknown = null;
  private unsubscribe: (() => void) | null = null;
  private unsubscribeLag: (() => void) | null = null;
  /** Unconfirmed user actions by transfer id (see `ActionHold`). */
  private holds = new Map<string, ActionHold>();
  /** The job actions under way, by job key (see `JobActionInFlight`); the snapshot's copy is rebuilt when they change. */
  private jobActionsInFlight = new Map<string, JobActionInFlight>();
  private jobActionsChanged = false;
  /**
   * The jobs a cancel of their own reached (the card's Cancel, or "Cancel
   * all" while they had unfinished rows): such a job, once all its rows
   * ended, reads cancelled. A file cancelled on its own does not make its
   * job cancelled.
   */
  private cancelledJobs = new Set<string>();
  /**
   * The files each download batch left out that the queue holds no row
   * for, by job id, kept as the cancelled marks are: the program's lists
   * never name them, and none of them counts as done.
   */
  private leftOut = new Map<string, number>();
  private leftOutChanged = false;
  /** A job action was answered while a poll was on its way: the next poll goes at once. */
  private pollWanted = false;
  private pollsStarted = 0;
  private readonly deps: Required<TransferDeps>;
  /** The snapshot lags the lists until it is read or the next frame. */
  private dirty = false;
  private notifyPending = false;
  /** A notification of progress waits out PROGRESS_NOTIFY_MS on this timer. */
  private progressTimer: unknown = null;
  private lastNotify = Number.NEGATIVE_INFINITY;
  /** Position of each row by id, for events; null when the list was replaced. */
  private index: Map<string, number> | null = null;
  /** The program's lists as last answered, and their revision; null: the next poll asks for everything. */
  private lists: QueueLists | null = null;
  private listsRevision: number | null = null;
  /** The revision of the lists the rows were last built from; null when the next poll rebuilds them. */
  private revision: number | null = null;
  /** Counts the page's own edits of the lists; a poll that saw one keeps no revision. */
  private edits = 0;
  private pollsInFlight = 0;
  /**
   * Progress events counted while a poll is on its way, and the count at the
   * last one that set each row's state: a reply read before that event must
   * not put the row back (`reportedSince`). Emptied once no poll is on its way.
   */
  private reports = 0;
  private reportedAt = new Map<string, number>();
  /** Progress events were lost: the next poll, as soon as possible, reads the whole queue. */
  private rereadWanted = false;
  /**
   * The row list is this controller's own copy, not yet handed out in a
   * snapshot: progress events may replace its rows in place. A burst of
   * events then costs one copy of the list per frame, not one per event.
   */
  private rowsPrivate = false;
  /** The bytes each job's rows gained lately: the jobs' rates. */
  private meter = new RateMeter();
  private rateTimer: unknown = null;
  /** Where each row stood among its job's rows when the views were last built afresh. */
  private places: Pick<JobGroups, "keyAt" | "placeAt"> | null = null;
  /**
   * The places of the rows replaced in place since the snapshot was built,
   * when that is all that changed in the rows; null when the list changed
   * otherwise, and the views are built afresh.
   */
  private replacedAt: number[] | null = null;
  /** The job records the snapshot's views were built from. */
  private snapshotRecords: TransferJobRecord[] | null = null;

  constructor(deps: TransferDeps) {
    this.deps = {
      subscribeLag: async () => () => {},
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      beforeFrame: (fn) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => fn()) : setTimeout(fn, 16)),
      nextTask: (fn) => {
        if (typeof MessageChannel !== "function") {
          setTimeout(fn, 0);
          return;
        }
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          channel.port1.close();
          fn();
        };
        channel.port2.postMessage(null);
      },
      now: () => Date.now(),
      random: Math.random,
      describe: describeError,
      ...deps,
    };
  }

  // ---- subscription for the hook ----
  subscribeChanges = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  getSnapshot = (): TransferSnapshot => {
    if (this.dirty) {
      traced("snapshot", () => {
        this.dirty = false;
        const now = this.deps.now();
        const facts = {
          speedOf: (jobKey: string) => this.meter.shown(jobKey, now),
          endedByCancel: (jobKey: string) => this.cancelledJobs.has(jobKey),
          cancelling: (jobKey: string) => this.jobActionsInFlight.get(jobKey)?.command === "cancel_transfer",
        };
        // Rows replaced in place go straight to their jobs' views; anything
        // else groups the rows again.
        let jobs =
          this.replacedAt !== null && this.places !== null && this.records === this.snapshotRecords
            ? patchJobViews(this.snapshot.jobs, this.rows, this.replacedAt, this.places, facts)
            : null;
        if (jobs === null) {
          const grouped = groupRows(this.rows);
          jobs = buildJobViews(this.rows, this.records, this.snapshot.jobs, facts, grouped);
          this.places = { keyAt: grouped.keyAt, placeAt: grouped.placeAt };
        }
        this.replacedAt = [];
        this.snapshotRecords = this.records;
        this.snapshot = { ...this.snapshot, queue: this.rows, jobs, stats: computeStats(jobs) };
        this.rowsPrivate = false;
        if (this.meter.moving(now)) this.scheduleRateTick();
      });
    }
    if (this.jobActionsChanged) {
      this.jobActionsChanged = false;
      const jobActions = new Map<string, TransferCommand>();
      for (const [key, action] of this.jobActionsInFlight) jobActions.set(key, action.command);
      this.snapshot = { ...this.snapshot, jobActions };
    }
    if (this.leftOutChanged) {
      this.leftOutChanged = false;
      this.snapshot = { ...this.snapshot, notDownloaded: new Map(this.leftOut) };
    }
    return this.snapshot;
  };

  /** The views are built again in RATE_TICK_MS, so the rates they show follow the time. */
  private scheduleRateTick() {
    if (this.rateTimer !== null || this.stopped) return;
    this.rateTimer = this.deps.setTimer(() => {
      this.rateTimer = null;
      if (!this.stopped) this.changed();
    }, RATE_TICK_MS);
  }

  /** The row at `at` was replaced by one of the same transfer (the list kept its order). */
  private noteReplaced(at: number) {
    if (this.replacedAt === null) return;
    if (this.replacedAt.length * PATCH_SHARE > this.rows.length) this.replacedAt = null;
    else this.replacedAt.push(at);
  }

  /** Counts the bytes a row gained toward its job's rate. */
  private noteMoved(before: TransferRow | undefined, after: TransferRow) {
    if (before === undefined || before === after || before.id !== after.id) return;
    const gained = after.transferredBytes - before.transferredBytes;
    if (gained > 0) this.meter.add(jobKeyOf(after), gained, this.deps.now());
  }

  /**
   * Takes the new lists. The views are rebuilt when the snapshot is next
   * read, and listeners are told once before the next frame: a burst of
   * progress events costs one rebuild and one drawing, not one per event.
   */
  private commit(
    rows: TransferRow[] = this.rows,
    records: TransferJobRecord[] = this.records,
    keepIndex = false,
    byProgress = false,
    replacedAt: readonly number[] | null = null,
  ) {
    if (rows === this.rows && records === this.records) return;
    if (!keepIndex) this.index = null;
    if (rows !== this.rows) {
      this.rowsPrivate = false;
      if (replacedAt === null) this.replacedAt = null;
      else for (const at of replacedAt) this.noteReplaced(at);
    }
    this.rows = rows;
    this.records = records;
    this.changed(byProgress);
  }

  /**
   * The lists changed: rebuild the views when next read, and tell the
   * listeners before the next frame; a change by progress events alone,
   * once PROGRESS_NOTIFY_MS have passed since they were last told.
   */
  private changed(byProgress = false, viewsToo = true) {
    if (viewsToo) this.dirty = true;
    if (this.notifyPending || this.listeners.size === 0) return;
    if (byProgress) {
      // (Never longer than the interval, should the clock be set back.)
      const wait = Math.min(PROGRESS_NOTIFY_MS, this.lastNotify + PROGRESS_NOTIFY_MS - this.deps.now());
      if (wait > 0) {
        if (this.progressTimer === null) {
          this.progressTimer = this.deps.setTimer(() => {
            this.progressTimer = null;
            this.changed();
          }, wait);
        }
        return;
      }
    }
    if (this.progressTimer !== null) {
      this.deps.clearTimer(this.progressTimer);
      this.progressTimer = null;
    }
    this.notifyPending = true;
    this.deps.beforeFrame(() => {
      this.notifyPending = false;
      this.lastNotify = this.deps.now();
      traced("notify", () => {
        for (const l of this.listeners) l();
      });
    });
  }

  private indexOf(id: string): number {
    if (this.index === null) this.index = new Map(this.rows.map((r, i) => [r.id, i] as const));
    return this.index.get(id) ?? -1;
  }

  // ---- life ----
  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    void this.deps
      .subscribe((event) => {
        if (!this.stopped) this.onProgress(event);
      })
      .then((unsub) => {
        if (this.stopped) unsub();
        else this.unsubscribe = unsub;
      });
    void this.deps
      .subscribeLag(() => {
        if (!this.stopped) this.onLag();
      })
      .then((unsub) => {
        if (this.stopped) unsub();
        else this.unsubscribeLag = unsub;
      });
    this.schedule(0);
  }

  stop(): void {
    this.stopped = true;
    this.holds.clear();
    this.jobActionsInFlight.clear();
    this.jobActionsChanged = true;
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.unsubscribeLag?.();
    this.unsubscribeLag = null;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
    if (this.progressTimer !== null) this.deps.clearTimer(this.progressTimer);
    this.progressTimer = null;
    if (this.rateTimer !== null) this.deps.clearTimer(this.rateTimer);
    this.rateTimer = null;
  }

  private schedule(ms: number) {
    if (queuePollingSwitchedOff()) return;
    this.timer = this.deps.setTimer(() => {
      this.timer = null;
      void this.pollOnce();
    }, ms);
  }

  /**
   * Asks the program what changed since the lists held (everything at the
   * start), a slice at a time; the lists held after the whole reply, or
   * null when the page must ask for everything. Throws when a call fails.
   */
  private async readQueue(): Promise<QueueRead> {
    const since = this.lists === null ? null : this.listsRevision;
    const args: Record<string, unknown> = { limit: QUEUE_SLICE };
    if (since !== null) args.since = since;
    const first = await this.deps.invoke("queue_status", args);
    let reply = traced("poll:read", () => readQueueReply(first));
    while (reply.kind !== "unchanged" && reply.more !== null) {
      if (this.stopped) return { lists: this.lists, unchanged: true, revision: since, replaced: null };
      const slice = await this.deps.invoke("queue_status", { more: reply.more, limit: QUEUE_SLICE });
      reply = traced("poll:slice", () => addQueueSlice(reply, slice));
    }
    if (reply.kind === "unchanged") {
      // An "unchanged" that answers no question of ours: ask for everything.
      if (since === null || reply.revision !== since) return { lists: null, unchanged: true, revision: null, replaced: null };
      return { lists: this.lists, unchanged: true, revision: since, replaced: null };
    }
    // Changes counted from another revision than ours do not fit our lists.
    const held = reply.kind === "changes" && reply.since !== since ? null : this.lists;
    // A merge into 10,000 rows goes in steps, so it never holds the page for long.
    const lists = await applyQueueReplyInSteps(
      held,
      reply,
      () => this.nextTask(),
      (fn) => traced("poll:apply", fn),
    );
    if (this.stopped) return { lists: this.lists, unchanged: true, revision: since, replaced: null };
    return { lists, unchanged: false, revision: reply.revision, replaced: transfersChangedOnly(held, lists, reply) };
  }

  /** One poll round; schedules the next one while alive. */
  async pollOnce(): Promise<void> {
    const round = ++this.pollsStarted;
    // The rows are rebuilt from the program's lists when anything changed,
    // and also when the page cannot trust its rows to be those lists: after
    // its own edits, while a user action awaits confirmation (the polled
    // states settle it) and when the program reports that progress events
    // were lost.
    const rebuild = this.rereadWanted || this.holds.size > 0 || this.revision === null;
    this.rereadWanted = false;
    this.pollWanted = false;
    const edits = this.edits;
    this.pollsInFlight += 1;
    const reportedOf = this.reportedSince(this.reports);
    // Whether the rows are the program's lists of this round once it ends.
    let answered = false;
    try {
      const read = await this.readQueue();
      if (this.stopped) return;
      if (read.lists === null) {
        // Changes that do not fit the lists held: read everything, at once.
        this.lists = null;
        this.listsRevision = null;
        this.revision = null;
        if (!read.unchanged) this.rereadWanted = true;
        return;
      }
      answered = true;
      if (!read.unchanged) {
        this.lists = read.lists;
        this.listsRevision = read.revision;
      }
      if (read.unchanged && !rebuild) return;
      const transfers = read.lists.transfers;
      // A user action or an edit of the page's own while the answer was on
      // its way needs the whole merge (holds, placeholders).
      const settled = this.holds.size === 0 && edits === this.edits;
      if (!rebuild && settled && read.replaced !== null && this.patchRows(read.replaced, reportedOf)) {
        this.commit(this.rows, keepSameRecords(this.records, read.lists.jobs.map(normalizeJobRecord)), true);
        this.revision = edits === this.edits && this.listsRevision !== null ? this.listsRevision : null;
        return;
      }
      this.settleHoldsByPoll(round, transfers);
      const heldOf = (id: string) => this.holds.get(id)?.state ?? null;
      const merged =
        transfers.length >= LARGE_ANSWER
          ? await this.mergeInSteps(transfers, heldOf, reportedOf)
          : traced("poll:rebuild", () => rebuildRows(this.rows, transfers, heldOf, reportedOf));
      if (merged === null) return;
      const lists = read.lists;
      traced("poll:commit", () => {
        // An answer that brings nothing new keeps the lists, so nothing is
        // rebuilt or drawn again.
        const before = this.rows;
        const rows = keepSameRows(before, merged);
        // Rows in the same places keep the events' index of them.
        const samePlaces = rows.length === before.length && rows.every((r, i) => r.id === before[i].id);
        if (rows !== before) {
          if (samePlaces) for (let i = 0; i < rows.length; i++) this.noteMoved(before[i], rows[i]);
          else {
            const byId = new Map(before.map((r) => [r.id, r] as const));
            for (const r of rows) this.noteMoved(byId.get(r.id), r);
          }
        }
        this.commit(rows, keepSameRecords(this.records, lists.jobs.map(normalizeJobRecord)), samePlaces);
      });
      // Lists the page edited while the answer was on its way are not those
      // of its revision.
      this.revision = edits === this.edits && this.listsRevision !== null ? this.listsRevision : null;
    } catch {
      // A failed round changes nothing and shows nothing.
      answered = false;
    } finally {
      this.pollsInFlight -= 1;
      if (this.pollsInFlight === 0) this.reportedAt.clear();
      if (answered && !this.stopped) this.settleJobActions(round);
      if (!this.stopped) this.schedule(this.rereadWanted || this.pollWanted ? 0 : POLL_INTERVAL_MS);
    }
  }

  /**
   * Ends the job actions this poll answers for: those the program answered
   * before the poll started whose rows now show them done, and those
   * answered JOB_ACTION_POLLS polls ago or more.
   */
  private settleJobActions(round: number) {
    if (this.jobActionsInFlight.size === 0) return;
    for (const [key, action] of this.jobActionsInFlight) {
      if (action.answeredAfterPolls === null || round <= action.answeredAfterPolls) continue;
      const done = jobActionDone(action.command, this.rows.filter((r) => jobKeyOf(r) === key));
      if (done || round - action.answeredAfterPolls >= JOB_ACTION_POLLS) this.setJobAction(key, null);
    }
  }

  private setJobAction(key: string, action: JobActionInFlight | null) {
    const was = this.jobActionsInFlight.get(key);
    if (action) this.jobActionsInFlight.set(key, action);
    else if (!this.jobActionsInFlight.delete(key)) return;
    this.jobActionsChanged = true;
    // A cancel under way changes what the job's view shows (no rate, its
    // whole total); the other actions change only the card's words.
    this.changed(false, action?.command === "cancel_transfer" || was?.command === "cancel_transfer");
  }

  /**
   * Whether a row's state came from a progress event that arrived after
   * `count` events: for a poll that started then, the event is newer than
   * its reply. The program stores a change before it reports it, so a reply
   * read before the event may still hold the row as it was, and one read
   * after it says the same as the event (or what a later event will say).
   */
  private reportedSince(count: number): (id: string) => boolean {
    return (id) => (this.reportedAt.get(id) ?? 0) > count;
  }

  /** Polls as soon as the poll on its way (if any) has ended. */
  private pollSoon() {
    if (this.stopped) return;
    if (this.pollsInFlight > 0) {
      this.pollWanted = true;
      return;
    }
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.schedule(0);
  }

  /**
   * Merges the records of the transfers a poll changed into their rows,
   * where the rows stand, when the rows are those the lists were built into
   * (and no user action awaits its confirmation): the rows of the other
   * records are what those records made of them before. A poll while a
   * folder of 10,000 files moves then costs the rows it brings. The rows
   * keep their places, although the program lists changed transfers first:
   * the drawer orders a job's rows itself. False, changing nothing, when a
   * record has no row.
   */
  private patchRows(changed: PolledRecord[], reportedOf: (id: string) => boolean): boolean {
    return traced("poll:patch", () => {
      const places: number[] = [];
      for (const r of changed) {
        const at = this.indexOf(String(r.id ?? ""));
        if (at < 0) return false;
        places.push(at);
      }
      let rows: TransferRow[] | null = null;
      const replaced: number[] = [];
      for (let k = 0; k < changed.length; k++) {
        const at = places[k];
        const current = (rows ?? this.rows)[at];
        const merged = mergePolledRecord(changed[k], current, null, reportedOf(current.id));
        if (merged === current) continue;
        if (rows === null) rows = this.rows.slice();
        rows[at] = merged;
        replaced.push(at);
        this.noteMoved(current, merged);
      }
      if (rows !== null) this.commit(rows, this.records, true, false, replaced);
      return true;
    });
  }

  /** Resolves in a task of its own, after what is queued now. */
  private nextTask(): Promise<void> {
    return new Promise<void>((resolve) => this.deps.nextTask(resolve));
  }

  /** `items.map(fn)`, for LARGE_ANSWER items and more MERGE_STEP of them per task, each after what is queued now. */
  private async mapInSteps<T, U>(items: T[], fn: (item: T) => U): Promise<U[]> {
    if (items.length < LARGE_ANSWER) return items.map(fn);
    const out = new Array<U>(items.length);
    for (let from = 0; from < items.length; from += MERGE_STEP) {
      await this.nextTask();
      traced("upload:rows", () => {
        for (let i = from, to = Math.min(items.length, from + MERGE_STEP); i < to; i++) out[i] = fn(items[i]);
      });
    }
    return out;
  }

  /**
   * `rebuildRows` for a large answer, a few thousand records per task, so
   * that reading a queue of 10,000 never holds the page for long: reading
   * the answer's text took a task of its own, and the page draws frames in
   * between. Events and the user's actions go on meanwhile; the rows they
   * changed are merged again, at the end, with the rows as they stand then,
   * so the answer lands on the current lists like any other change. Null
   * when the model stopped meanwhile.
   */
  private async mergeInSteps(
    polled: PolledRecord[],
    heldOf: (id: string) => string | null,
    reportedOf: (id: string) => boolean,
  ): Promise<TransferRow[] | null> {
    const base = this.rows;
    // Events meanwhile must not change `base` in place: a change to the rows
    // is then a new list, which the end below looks for.
    this.rowsPrivate = false;
    const byId = new Map(base.map((row) => [row.id, row] as const));
    const out = new Array<TransferRow>(polled.length);
    for (let from = 0; from < polled.length; from += MERGE_STEP) {
      await this.nextTask();
      if (this.stopped) return null;
      const to = Math.min(polled.length, from + MERGE_STEP);
      traced("poll:mergeStep", () => {
        for (let i = from; i < to; i++) {
          const id = String(polled[i].id ?? "");
          out[i] = mergePolledRecord(polled[i], byId.get(id), heldOf(id), reportedOf(id));
        }
      });
    }
    return traced("poll:mergeTail", () => {
      if (this.rows !== base) {
        const now = new Map(this.rows.map((row) => [row.id, row] as const));
        for (let i = 0; i < polled.length; i++) {
          const id = String(polled[i].id ?? "");
          const row = now.get(id);
          if (row !== byId.get(id)) out[i] = mergePolledRecord(polled[i], row, heldOf(id), reportedOf(id));
        }
      }
      return [...keptPlaceholders(this.rows, polled), ...out];
    });
  }

  /** The program lost progress events: read the whole queue now, or right after the poll in flight. */
  private onLag() {
    this.rereadWanted = true;
    if (this.pollsInFlight > 0) return;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.schedule(0);
  }

  /** The page changed its lists itself: they are no longer those of any revision. */
  private edited() {
    this.edits += 1;
    this.revision = null;
  }

  private onProgress(event: ProgressEvent) {
    const hold = this.holds.get(event.transfer_id);
    if (hold && confirmsAction(hold.command, event.state)) this.holds.delete(event.transfer_id);
    const at = this.indexOf(event.transfer_id);
    if (at < 0) return;
    const held = this.holds.get(event.transfer_id)?.state ?? null;
    // The row keeps its place, so the index stays good.
    const before = this.rows[at];
    if (this.rowsPrivate) {
      const merged = mergeProgressEvent([before], event, held, 0);
      this.noteReported(merged[0], event);
      if (merged[0] === before) return;
      this.rows[at] = merged[0];
      this.noteMoved(before, merged[0]);
      this.noteReplaced(at);
      this.changed(true);
      return;
    }
    const rows = mergeProgressEvent(this.rows, event, held, at);
    this.noteReported(rows[at], event);
    if (rows === this.rows) return;
    this.noteMoved(before, rows[at]);
    this.commit(rows, this.records, true, true, [at]);
    // mergeProgressEvent gave a fresh copy that nobody else has seen yet.
    this.rowsPrivate = true;
  }

  /** While a poll is on its way, notes a row whose state the event set (see `reportedSince`). */
  private noteReported(row: TransferRow, event: ProgressEvent) {
    if (this.pollsInFlight > 0 && row.state === event.state) this.reportedAt.set(row.id, ++this.reports);
  }

  /**
   * Ends the holds this poll answers for: those whose command had answered
   * before the poll started, those the polled state confirms, and those of
   * transfers the program no longer lists.
   */
  private settleHoldsByPoll(round: number, polled: PolledRecord[]) {
    if (this.holds.size === 0) return;
    const stateById = new Map<string, string>();
    for (const r of polled) stateById.set(String(r.id ?? ""), typeof r.state === "string" ? r.state : "");
    for (const [id, hold] of this.holds) {
      const state = stateById.get(id);
      const answered = hold.answeredAfterPolls !== null && round > hold.answeredAfterPolls;
      if (state === undefined || answered || confirmsAction(hold.command, state)) this.holds.delete(id);
    }
  }

  /** Shows the action's state on the rows at once and holds it until confirmed. */
  private holdRows(ids: string[], command: TransferCommand, clearEta: boolean): Map<string, ActionHold> {
    this.edited();
    const state = optimisticStateFor(command);
    const mine = new Map<string, ActionHold>();
    for (const id of ids) {
      const hold: ActionHold = { command, state, answeredAfterPolls: null };
      this.holds.set(id, hold);
      mine.set(id, hold);
    }
    this.setRows((r) => (mine.has(r.id) ? { ...r, state, speedBps: 0, etaSeconds: clearEta ? null : r.etaSeconds } : r));
    return mine;
  }

  /** Sends the command for one held row; the answer starts the hold's last poll round. */
  private async sendHeld(command: TransferCommand, id: string, hold: ActionHold | undefined): Promise<void> {
    try {
      await this.deps.invoke(command, { transferId: id });
    } catch (error) {
      if (hold && this.holds.get(id) === hold) this.holds.delete(id);
      throw error;
    }
    if (hold && this.holds.get(id) === hold) hold.answeredAfterPolls = this.pollsStarted;
  }

  private isoNow(): string {
    return new Date(this.deps.now()).toISOString();
  }

  private friendly(error: unknown, fallback: string): string {
    return this.deps.describe(error).message || fallback;
  }

  // ---- operations ----
  async enqueueUpload(roomId: string, paths: string[], folderPath?: string | null, label?: string | null): Promise<void> {
    if (paths.length > BATCH_LIMIT) {
      this.deps.toast("Uploads are limited to 10,000 files per batch", "error");
      return;
    }
    const cleaned = [...new Set(paths.map((p) => p.trim()).filter((p) => p !== ""))];
    if (cleaned.length === 0) return;
    const now = this.deps.now();
    const placeholderJob = makeLocalId("job", 0, now, this.deps.random);
    const batchLabel = label || (cleaned.length === 1 ? baseName(cleaned[0]) : `${cleaned.length} files`);
    this.edited();
    const placeholders = cleaned.map((path, i) => ({
      ...blankRow(makeLocalId("preparing", i, now, this.deps.random), placeholderJob, baseName(path), "preparing", "upload"),
      localPath: path,
    }));
    this.commit(
      [...placeholders, ...this.rows.filter((r) => r.jobId !== placeholderJob)],
      upsertJobRecord(this.records, {
        id: placeholderJob,
        kind: "upload",
        roomId,
        label: batchLabel,
        destinationPath: null,
        folderPath: folderPath ?? null,
        createdAt: this.isoNow(),
        updatedAt: this.isoNow(),
      }),
    );
    this.deps.toast("Checking files before upload", "info");

    const input: Record<string, unknown> = { roomId, paths: cleaned };
    if (folderPath) input.folderPath = folderPath;
    if (label) input.label = label;
    let answer: Record<string, unknown>;
    try {
      answer = ((await this.deps.invoke("enqueue_upload_many", { input })) ?? {}) as Record<string, unknown>;
    } catch (error) {
      this.edited();
      const shown = this.deps.describe(error);
      const rowError = shown.rawMessage || shown.message || "Upload preparation failed";
      this.commit(this.rows.map((r) => (r.jobId === placeholderJob ? { ...r, state: "failed", error: rowError } : r)));
      this.deps.toast(shown.message || "Failed to queue upload", "error");
      return;
    }
    const queued = (Array.isArray(answer.queued) ? answer.queued : []) as Record<string, unknown>[];
    const failed = (Array.isArray(answer.failed) ? answer.failed : []) as Record<string, unknown>[];
    const jobId = typeof answer.jobId === "string" && answer.jobId !== "" ? answer.jobId : null;
    // The rows of a large batch are made in tasks after the one that brought
    // its answer, a few thousand per task, so the page draws in between;
    // they join the lists below, in one step, as the lists stand then.
    const queuedRows = await this.mapInSteps(queued, (q) => {
      const path = String(q.path ?? "");
      const row = blankRow(String(q.transferId ?? ""), jobId, baseName(path), "queued", "upload");
      row.localPath = path;
      return row;
    });
    const answeredLabel = typeof answer.label === "string" ? answer.label.trim() : "";
    const finalLabel = answeredLabel || batchLabel;
    let records = this.records;
    if (jobId && (queued.length > 0 || failed.length > 0)) {
      records = upsertJobRecord(
        records.filter((j) => j.id !== placeholderJob),
        {
          id: jobId,
          kind: "upload",
          roomId,
          label: finalLabel,
          destinationPath: null,
          folderPath: folderPath ?? null,
          createdAt: this.isoNow(),
          updatedAt: this.isoNow(),
        },
      );
    }
    const refusedRows = failed.map((f, i) => {
      const path = String(f.path ?? "");
      return {
        ...blankRow(makeLocalId("failed", i, this.deps.now(), this.deps.random), jobId ?? placeholderJob, baseName(path), "failed", "upload"),
        localPath: path,
        error: typeof f.error === "string" ? f.error : null,
      };
    });
    // A poll may have brought the queued rows meanwhile; they are replaced here.
    const answerStart = traceStart();
    this.edited();
    const added = [...queuedRows, ...refusedRows];
    if (added.length > 0) {
      const ids = new Set(added.map((r) => r.id));
      this.commit([...added, ...this.rows.filter((r) => r.jobId !== placeholderJob && !ids.has(r.id))], records);
    } else {
      this.commit(
        this.rows.filter((r) => r.jobId !== placeholderJob),
        records.filter((j) => j.id !== placeholderJob),
      );
    }
    if (queued.length > 0) this.deps.toast(`Queued ${queued.length} upload${plural(queued.length)}`, "success");
    if (failed.length > 0) this.deps.toast(`${failed.length} upload${plural(failed.length)} failed to queue`, "error");
    spanSince("upload:answer", answerStart);
  }

  async enqueueDownload(
    roomId: string,
    mediaIds: string[],
    destinationDir: string,
    label?: string | null,
    ask: DownloadAsk = {},
  ): Promise<DownloadQueued | null> {
    const cleaned = [...new Set(mediaIds.map((m) => m.trim()).filter((m) => m !== ""))];
    if (cleaned.length === 0) return null;
    if (cleaned.length > BATCH_LIMIT) {
      this.deps.toast("Downloads are limited to 10,000 files per batch", "error");
      return null;
    }
    const input: Record<string, unknown> = { roomId, mediaIds: cleaned, destinationDir };
    if (label) input.label = label;
    if (ask.requestId) input.requestId = ask.requestId;
    let answer: Record<string, unknown>;
    try {
      answer = ((await this.deps.invoke("enqueue_download", { input })) ?? {}) as Record<string, unknown>;
    } catch (error) {
      this.deps.toast(this.friendly(error, "Failed to queue download"), "error");
      return null;
    }
    this.edited();
    const shownLabel = label || `${cleaned.length} file${plural(cleaned.length)}`;
    const jobId = typeof answer.jobId === "string" ? answer.jobId : null;
    const transferIds = Array.isArray(answer.transferIds) ? answer.transferIds.map((t) => String(t)) : [];
    // Files the program left out of the batch (already in the folder, a
    // refused name, a record or control that could not be made), summed up.
    const refusals = downloadRefusals(answer);
    const lines = downloadOutcomeToasts(shownLabel, transferIds.length, refusals);
    // Every file was left out: nothing was queued, as the lines say.
    const nothingQueued = transferIds.length === 0 && refusals.length > 0;
    if (!(nothingQueued && ask.showsNothingQueued?.(lines) === true)) {
      for (const t of lines) this.deps.toast(t.message, t.variant);
    }
    if (nothingQueued) return null;
    const leftOut = notQueuedCount(refusals);
    if (jobId && leftOut > 0) {
      this.leftOut.set(jobId, leftOut);
      this.leftOutChanged = true;
    }
    let records = this.records;
    if (jobId) {
      records = upsertJobRecord(records, {
        id: jobId,
        kind: "download",
        roomId,
        label: shownLabel,
        destinationPath: destinationDir,
        folderPath: null,
        createdAt: this.isoNow(),
        updatedAt: this.isoNow(),
      });
    }
    let rows = this.rows;
    if (transferIds.length > 0) {
      const ids = new Set(transferIds);
      rows = [...transferIds.map((id) => blankRow(id, jobId, id, "queued", "download")), ...rows.filter((r) => !ids.has(r.id))];
    }
    this.commit(rows, records);
    return { jobId, transferIds };
  }

  transferAction(command: TransferCommand, transferId: string): void {
    const row = this.rows.find((r) => r.id === transferId);
    if (!row) return;
    const previous = row.state;
    const hold = this.holdRows([transferId], command, false).get(transferId)!;
    this.deps.invoke(command, { transferId }).then(
      () => {
        if (this.holds.get(transferId) === hold) hold.answeredAfterPolls = this.pollsStarted;
      },
      (error) => {
        this.deps.toast(this.friendly(error, "Transfer action failed"), "error");
        // The noted state comes back, unless the program has reported on the
        // row since or the user has acted on it again.
        if (this.holds.get(transferId) !== hold) return;
        this.holds.delete(transferId);
        this.edited();
        this.setRows((r) => (r.id === transferId ? { ...r, state: previous } : r));
      },
    );
  }

  /**
   * A job card's action: one command for the whole job, which the program
   * carries out for all its unfinished transfers at once. The rows keep
   * showing what the program lists; the card shows the action as under way
   * until the first poll after the answer that shows it done (polled at
   * once). A cancel may follow a pause or resume under way; any other
   * action on a job with one under way is ignored. A transfer without a
   * job gets the file command.
   */
  async jobAction(command: TransferCommand, jobKey: string): Promise<void> {
    const ids = this.rows.filter((r) => jobKeyOf(r) === jobKey && isCancellableRow(r)).map((r) => r.id);
    if (ids.length === 0) return;
    if (!isProgramJob(jobKey)) {
      if (command === "cancel_transfer") this.markCancelled([jobKey]);
      const held = this.holdRows(ids, command, true);
      const { rejected } = await runWithConcurrency(ids, ACTION_CONCURRENCY, (id) => this.sendHeld(command, id, held.get(id)));
      if (rejected > 0) this.deps.toast(`${rejected} file action${plural(rejected)} failed in this job`, "warning");
      return;
    }
    const under = this.jobActionsInFlight.get(jobKey);
    if (under && (under.command === "cancel_transfer" || command !== "cancel_transfer")) return;
    const action: JobActionInFlight = { command, answeredAfterPolls: null };
    this.setJobAction(jobKey, action);
    // Marked from the start: the rows the program cancels may come before its answer.
    const marked = command === "cancel_transfer" ? this.markCancelled([jobKey]) : [];
    try {
      await this.deps.invoke(JOB_COMMANDS[command], { jobId: jobKey });
    } catch (error) {
      this.unmarkCancelled(marked);
      if (this.jobActionsInFlight.get(jobKey) === action) this.setJobAction(jobKey, null);
      const shown = this.deps.describe(error).message;
      this.deps.toast(shown ? `${jobActionFailure(command)}: ${shown}` : jobActionFailure(command), "error");
      return;
    }
    if (this.stopped || this.jobActionsInFlight.get(jobKey) !== action) return;
    action.answeredAfterPolls = this.pollsStarted;
    this.pollSoon();
  }

  /**
   * "Cancel all": one command, which the program carries out for every
   * unfinished transfer at once. The rows show cancelled until the first
   * poll after the answer (polled at once); the toast counts the transfers
   * the program cancelled, which may differ from the rows the page showed.
   * When the program refuses, nothing was cancelled, and each row shows its
   * earlier state again unless the program has reported on it since.
   */
  async cancelAll(): Promise<void> {
    const rows = this.rows.filter(isCancellableRow);
    if (rows.length === 0) {
      this.deps.toast("No active transfers to cancel", "info");
      return;
    }
    const previous = new Map(rows.map((r) => [r.id, r.state] as const));
    const marked = this.markCancelled(rows.map(jobKeyOf));
    const held = this.holdRows([...previous.keys()], "cancel_transfer", true);
    let answer: unknown;
    try {
      answer = await this.deps.invoke("cancel_all_transfers");
    } catch (error) {
      this.unmarkCancelled(marked);
      const back = new Set<string>();
      for (const [id, hold] of held) {
        if (this.holds.get(id) !== hold) continue;
        this.holds.delete(id);
        back.add(id);
      }
      if (back.size > 0 && !this.stopped) {
        this.edited();
        this.setRows((r) => (back.has(r.id) ? { ...r, state: previous.get(r.id)! } : r));
      }
      this.deps.toast(this.friendly(error, "Failed to cancel transfers"), "error");
      return;
    }
    for (const [id, hold] of held) if (this.holds.get(id) === hold) hold.answeredAfterPolls = this.pollsStarted;
    this.pollSoon();
    const transfers = (answer as { transfers?: unknown } | null)?.transfers;
    const n = typeof transfers === "number" ? transfers : 0;
    if (n === 0) this.deps.toast("No active transfers to cancel", "info");
    else this.deps.toast(`Cancelled ${n} transfer${plural(n)}`, "success");
  }

  async clearCompleted(): Promise<void> {
    this.edited();
    const keep = new Set(this.rows.filter((r) => !isFinalState(r.state)).map(jobKeyOf));
    for (const key of this.cancelledJobs) if (!keep.has(key)) this.cancelledJobs.delete(key);
    for (const key of this.leftOut.keys()) {
      if (keep.has(key)) continue;
      this.leftOut.delete(key);
      this.leftOutChanged = true;
    }
    this.commit(
      this.rows.filter((r) => !isFinalState(r.state)),
      this.records.filter((j) => keep.has(j.id)),
    );
    try {
      await this.deps.invoke("clear_completed_transfers");
    } catch (error) {
      this.deps.toast(this.friendly(error, "Failed to clear completed transfers"), "error");
    }
  }

  /** Notes that a cancel of their own reached these jobs; gives back those it was new for. */
  private markCancelled(jobKeys: Iterable<string>): string[] {
    const added: string[] = [];
    for (const key of jobKeys) {
      if (this.cancelledJobs.has(key)) continue;
      this.cancelledJobs.add(key);
      added.push(key);
    }
    if (added.length > 0) this.changed();
    return added;
  }

  /** A cancel the program refused reached nothing: the jobs it marked are as they were. */
  private unmarkCancelled(jobKeys: readonly string[]) {
    for (const key of jobKeys) this.cancelledJobs.delete(key);
    if (jobKeys.length > 0 && !this.stopped) this.changed();
  }

  private setRows(fn: (row: TransferRow) => TransferRow) {
    this.commit(this.rows.map(fn));
  }
}
