// The page's picture of the transfer queue: rows merged from polls and
// progress events, job views with totals, and the helpers the drawer and the
// main screen share. Plain functions over plain data; the controller in
// transferController.ts and the hook in useTransfers.ts drive them.
import type { ProgressEvent } from "../lib/types";

export type Direction = "upload" | "download";

export interface TransferRow {
  id: string;
  jobId: string | null;
  fileName: string;
  state: string;
  direction: Direction;
  transferredBytes: number;
  totalBytes: number;
  speedBps: number;
  etaSeconds: number | null;
  localPath: string | null;
  error: string | null;
  attempts: number;
}

export interface TransferJobRecord {
  id: string;
  kind: Direction;
  roomId: string;
  label: string;
  destinationPath: string | null;
  folderPath: string | null;
  createdAt: string | null;
  updatedAt: string | null;
}

export interface TransferJobView extends TransferJobRecord {
  children: TransferRow[];
  transferredBytes: number;
  totalBytes: number;
  /** Bytes per second its rows moved over the last few seconds, finished files included (transferRate.ts). */
  speedBps: number;
  /** The bytes left at that rate; null while nothing moves. */
  etaSeconds: number | null;
  state: string;
  fileCount: number;
  /** Rows that failed or were cancelled; they cannot finish without a retry. */
  failedCount: number;
  cancelledCount: number;
  /** Rows that pause, resume and cancel reach (`isCancellableRow`). */
  cancellableCount: number;
  /** Those of them that are not paused: the job is active while there is one. */
  activeCount: number;
  /** Rows in a final state. */
  finishedCount: number;
  /** Rows a retry can restart (failed, or paused by an open circuit). */
  retryableCount: number;
}

export interface TransferStats {
  /** The job views' bytes summed: the overall line counts what the cards count. */
  transferred: number;
  total: number;
  /** Jobs with a row that is neither finished, nor paused, nor a placeholder. */
  active: number;
  /** The jobs' rates summed. */
  totalSpeed: number;
  count: number;
  failed: number;
  cancelled: number;
  /** Jobs with a row that pause, resume and cancel reach; jobs with a finished row. */
  cancellableJobs: number;
  finishedJobs: number;
  /** Rows a retry can restart, over all jobs. */
  retryable: number;
}

/** A polled transfer record as the program sends it (camelCase keys). */
export type PolledRecord = Record<string, unknown>;

export type TransferCommand = "pause_transfer" | "resume_transfer" | "cancel_transfer";

const FINAL_STATES = new Set(["completed", "complete", "cancelled", "canceled", "failed", "error"]);
const LOCAL_PREFIX = "local-upload:";
const DEFAULT_JOB_LABEL = "Transfer job";

export const BATCH_LIMIT = 10_000;
export const POLL_INTERVAL_MS = 1_200;
export const ACTION_CONCURRENCY = 8;

export function isFinalState(state: string | null | undefined): boolean {
  return FINAL_STATES.has((state ?? "").toLowerCase());
}

const FAILED_STATES = new Set(["failed", "error"]);
const CANCELLED_STATES = new Set(["cancelled", "canceled"]);

export function isFailedState(state: string | null | undefined): boolean {
  return FAILED_STATES.has((state ?? "").toLowerCase());
}

export function isCancelledState(state: string | null | undefined): boolean {
  return CANCELLED_STATES.has((state ?? "").toLowerCase());
}

/** Failed or cancelled: stopped short, its missing bytes will not come. */
export function isStoppedState(state: string | null | undefined): boolean {
  return isFailedState(state) || isCancelledState(state);
}

export function makeLocalId(kind: "job" | "preparing" | "failed", index = 0, now = Date.now(), random = Math.random): string {
  const digits = random().toString(36).slice(2, 10) || "0";
  return `${LOCAL_PREFIX}${kind}:${now}:${index}:${digits}`;
}

export function isLocalPlaceholder(row: Pick<TransferRow, "id">): boolean {
  return row.id.startsWith(LOCAL_PREFIX);
}

export function isCancellableRow(row: TransferRow): boolean {
  return !isFinalState(row.state) && !isLocalPlaceholder(row);
}

export function jobKeyOf(row: Pick<TransferRow, "id" | "jobId">): string {
  return typeof row.jobId === "string" && row.jobId !== "" ? row.jobId : `legacy:${row.id}`;
}

export function optimisticStateFor(command: TransferCommand): string {
  switch (command) {
    case "pause_transfer":
      return "paused";
    case "resume_transfer":
      return "queued";
    case "cancel_transfer":
      return "cancelled";
  }
}

function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

function num(value: unknown): number {
  const n = typeof value === "number" ? value : typeof value === "string" ? Number(value) : NaN;
  return Number.isFinite(n) ? n : 0;
}

export function normalizeJobRecord(record: Record<string, unknown>): TransferJobRecord {
  const label = text(record.label);
  return {
    id: String(record.id ?? ""),
    kind: String(record.kind ?? "").toLowerCase() === "upload" ? "upload" : "download",
    roomId: record.roomId == null ? "" : String(record.roomId),
    label: label && label !== "" ? label : DEFAULT_JOB_LABEL,
    destinationPath: text(record.destinationPath),
    folderPath: text(record.folderPath),
    createdAt: text(record.createdAt),
    updatedAt: text(record.updatedAt),
  };
}

export function upsertJobRecord(list: TransferJobRecord[], record: TransferJobRecord): TransferJobRecord[] {
  const at = list.findIndex((j) => j.id === record.id);
  if (at < 0) return [record, ...list];
  const next = list.slice();
  next[at] = { ...next[at], ...record };
  return next;
}

/**
 * A user's own pause, resume or cancel, shown at once and held against
 * reports that were on their way before the program acted. The hold ends as
 * soon as the program confirms the action (`confirmsAction`), or with the
 * first poll that started after the command answered: from then on what the
 * program reports is shown, so a transfer resumed elsewhere (the tray, a
 * retry) shows running again.
 */
export interface ActionHold {
  command: TransferCommand;
  state: string;
  /** Polls started when the command answered; null while it is in flight. */
  answeredAfterPolls: number | null;
}

/** Whether a reported state is the program's confirmation of the action. */
export function confirmsAction(command: TransferCommand, reported: string): boolean {
  const s = reported.toLowerCase();
  if (isFinalState(s)) return true;
  switch (command) {
    case "pause_transfer":
      return s === "paused";
    case "resume_transfer":
      return s !== "paused";
    case "cancel_transfer":
      return false;
  }
}

/**
 * A polled record merged with the row it replaces. `held` is the state of a
 * user action the program has not confirmed yet; it is shown instead of any
 * non-final polled state. "Finalizing" (which only events report) is kept
 * against a polled "running" until a final state comes. `reported`: the
 * row's state came from a progress event that arrived after the record was
 * read, so it is the newer word and the row keeps it, with its speed and
 * time left, unless the record shows a new attempt (the transfer was
 * retried after all that); a held action still shows its own state.
 */
export function mergePolledRecord(
  record: PolledRecord,
  previous: TransferRow | undefined,
  held: string | null = null,
  reported = false,
): TransferRow {
  const recordState = text(record.state) ?? "";
  const polled = recordState.toLowerCase();
  const before = (previous?.state ?? "").toLowerCase();
  const attempts = num(record.attempts);
  const grew = attempts > (previous?.attempts ?? 0);
  const newer = reported && held === null && previous !== undefined && !grew;
  const keep = newer || (!isFinalState(polled) && (held !== null || before === "finalizing"));
  const state = newer ? previous.state : keep ? (held ?? previous?.state ?? recordState) : recordState;
  const recordBytes = num(record.transferredBytes);
  const final = isFinalState(state);
  const kind = text(record.kind) ?? previous?.direction ?? "";
  const recordError = text(record.error);
  const id = String(record.id ?? "");
  const jobId = text(record.jobId) ?? previous?.jobId ?? null;
  const fileName = text(record.fileName) ?? "";
  const direction = kind.toLowerCase() === "upload" ? "upload" : "download";
  const transferredBytes = grew ? recordBytes : Math.max(recordBytes, previous?.transferredBytes ?? 0);
  const totalBytes = Math.max(num(record.totalBytes), previous?.totalBytes ?? 0);
  const speedBps = (keep && !newer) || final ? 0 : (previous?.speedBps ?? 0);
  const etaSeconds = final ? null : (previous?.etaSeconds ?? null);
  const localPath = text(record.localPath) ?? previous?.localPath ?? null;
  const error = grew ? recordError : (recordError ?? previous?.error ?? null);
  // An unchanged row keeps its identity, so the views and the drawer's rows
  // built from it need not be built again (and a poll of 10,000 unchanged
  // records makes no new rows at all).
  if (
    previous &&
    previous.id === id &&
    previous.jobId === jobId &&
    previous.fileName === fileName &&
    previous.state === state &&
    previous.direction === direction &&
    previous.transferredBytes === transferredBytes &&
    previous.totalBytes === totalBytes &&
    previous.speedBps === speedBps &&
    previous.etaSeconds === etaSeconds &&
    previous.localPath === localPath &&
    previous.error === error &&
    previous.attempts === attempts
  ) {
    return previous;
  }
  return { id, jobId, fileName, state, direction, transferredBytes, totalBytes, speedBps, etaSeconds, localPath, error, attempts };
}

function sameRecord(a: TransferJobRecord, b: TransferJobRecord): boolean {
  return (
    a.id === b.id &&
    a.kind === b.kind &&
    a.roomId === b.roomId &&
    a.label === b.label &&
    a.destinationPath === b.destinationPath &&
    a.folderPath === b.folderPath &&
    a.createdAt === b.createdAt &&
    a.updatedAt === b.updatedAt
  );
}

/**
 * A queue_status answer. The program answers "unchanged" (a few bytes) when
 * the page sent the revision its lists were polled at and nothing changed
 * since; otherwise the whole queue with the revision it was read at (none
 * from an older program or outside the shell, and a bare list from the
 * oldest ones).
 */
export type QueueAnswer =
  | { unchanged: true; revision: number | null }
  | { unchanged: false; revision: number | null; transfers: PolledRecord[]; jobs: TransferJobRecord[] };

export function readQueueAnswer(answer: unknown): QueueAnswer {
  if (Array.isArray(answer)) return { unchanged: false, revision: null, transfers: answer as PolledRecord[], jobs: [] };
  const body = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  const revision = typeof body.revision === "number" && Number.isSafeInteger(body.revision) ? body.revision : null;
  if (body.unchanged === true) return { unchanged: true, revision };
  const transfers = (Array.isArray(body.transfers) ? body.transfers : []) as PolledRecord[];
  const jobs = (Array.isArray(body.jobs) ? body.jobs : []).map((j) => normalizeJobRecord(j as Record<string, unknown>));
  return { unchanged: false, revision, transfers, jobs };
}

/** `next` when it differs from `current` in any row (by identity) or in length; else `current` itself. */
export function keepSameRows(current: TransferRow[], next: TransferRow[]): TransferRow[] {
  if (current.length !== next.length) return next;
  for (let i = 0; i < next.length; i++) if (current[i] !== next[i]) return next;
  return current;
}

/** `next` when any job record differs from `current`'s; else `current` itself. */
export function keepSameRecords(current: TransferJobRecord[], next: TransferJobRecord[]): TransferJobRecord[] {
  if (current.length !== next.length) return next;
  for (let i = 0; i < next.length; i++) if (!sameRecord(current[i], next[i])) return next;
  return current;
}

/**
 * The rows after a poll: kept placeholders first, then one row per polled
 * record. `heldOf` and `reportedOf` give each transfer's `held` and
 * `reported` (see `mergePolledRecord`).
 */
export function rebuildRows(
  current: TransferRow[],
  polled: PolledRecord[],
  heldOf: (id: string) => string | null = () => null,
  reportedOf: (id: string) => boolean = () => false,
): TransferRow[] {
  const byId = new Map(current.map((row) => [row.id, row] as const));
  return [
    ...keptPlaceholders(current, polled),
    ...polled.map((r) => {
      const id = String(r.id ?? "");
      return mergePolledRecord(r, byId.get(id), heldOf(id), reportedOf(id));
    }),
  ];
}

/** The placeholder rows a poll keeps, in their order (see `rebuildRows`). */
export function keptPlaceholders(current: TransferRow[], polled: PolledRecord[]): TransferRow[] {
  // The polled paths matter only to "preparing" placeholders, and there are
  // none unless an upload batch is being checked right now.
  const polledPaths = new Set<string>();
  if (current.some((row) => isLocalPlaceholder(row) && row.state.toLowerCase() === "preparing")) {
    for (const r of polled) {
      const p = text(r.localPath);
      if (p) polledPaths.add(p);
    }
  }
  return current.filter(
    (row) =>
      isLocalPlaceholder(row) &&
      (row.state.toLowerCase() !== "preparing" || !row.localPath || !polledPaths.has(row.localPath)),
  );
}

/**
 * One progress event merged into the rows; unknown transfers change nothing.
 * `held` is the state of an unconfirmed user action on that row, shown
 * instead of any non-final event state. A row in a final state keeps it
 * against any non-final event (a report sent before the end, arriving
 * late): only a poll that shows the transfer retried starts it again.
 */
export function mergeProgressEvent(
  rows: TransferRow[],
  event: ProgressEvent,
  held: string | null = null,
  at: number = rows.findIndex((r) => r.id === event.transfer_id),
): TransferRow[] {
  if (at < 0 || rows[at]?.id !== event.transfer_id) return rows;
  const row = rows[at];
  const final = isFinalState(event.state);
  const ended = !final && isFinalState(row.state);
  const keep = !final && (ended || held !== null);
  const next = rows.slice();
  next[at] = {
    ...row,
    state: ended ? row.state : keep ? held! : event.state,
    transferredBytes: Math.max(row.transferredBytes, num(event.bytes_transferred)),
    totalBytes: Math.max(row.totalBytes, num(event.total_bytes)),
    speedBps: keep || final ? 0 : num(event.speed_bps),
    etaSeconds: final || ended ? null : (event.eta_seconds ?? null),
  };
  return next;
}

// What a job's totals and state need to know of a row's state, worked out
// with one lower-casing per row.
const enum Kind {
  Completed,
  Cancelled,
  Failed,
  Running,
  Finalizing,
  Preparing,
  Paused,
  Queued,
  Other,
}
const KIND_COUNT = Kind.Other + 1;

function kindOf(lower: string): Kind {
  switch (lower) {
    case "completed":
    case "complete":
      return Kind.Completed;
    case "cancelled":
    case "canceled":
      return Kind.Cancelled;
    case "failed":
    case "error":
      return Kind.Failed;
    case "running":
      return Kind.Running;
    case "finalizing":
      return Kind.Finalizing;
    case "preparing":
      return Kind.Preparing;
    case "paused":
      return Kind.Paused;
    case "queued":
      return Kind.Queued;
    default:
      return Kind.Other;
  }
}

/**
 * What a job's state takes from outside its rows. `moving`: bytes of the
 * job moved lately and some of its rows can still move. `endedByCancel`: a
 * cancel of the job, or "Cancel all", reached it.
 */
export interface JobStateFacts {
  moving?: boolean;
  endedByCancel?: boolean;
}

/**
 * A job's state from how many of its rows are in each kind of state. A job
 * whose rows all ended, some of them cancelled and none failed, reads
 * cancelled when a cancel of the job ended it; a file cancelled on its own
 * leaves the job the state of its other rows, its count told beside it. A
 * moving job with files waiting is running, also in the moment between two
 * of its files when none is sending. Paused comes before finalizing: a file
 * that was finishing as the job was paused does not show the job as moving
 * again.
 */
function jobStateOf(counts: readonly number[], rows: number, first: string, facts: JobStateFacts = {}): string {
  if (rows === 0) return "queued";
  if (counts[Kind.Completed] === rows) return "completed";
  if (counts[Kind.Cancelled] === rows) return "cancelled";
  if (counts[Kind.Failed] === rows) return "failed";
  if (facts.endedByCancel && counts[Kind.Cancelled] > 0 && counts[Kind.Completed] + counts[Kind.Cancelled] === rows) return "cancelled";
  if (counts[Kind.Running] > 0) return "running";
  if (counts[Kind.Preparing] > 0) return "preparing";
  if (facts.moving && counts[Kind.Queued] > 0) return "running";
  if (counts[Kind.Paused] > 0) return "paused";
  if (counts[Kind.Finalizing] > 0) return "finalizing";
  if (counts[Kind.Failed] + counts[Kind.Cancelled] > 0) return "mixed";
  if (counts[Kind.Queued] > 0) return "queued";
  return first || "queued";
}

export function deriveJobState(rows: TransferRow[], facts: JobStateFacts = {}): string {
  const counts = new Array<number>(KIND_COUNT).fill(0);
  for (const r of rows) counts[kindOf(r.state.toLowerCase())] += 1;
  return jobStateOf(counts, rows.length, rows[0]?.state.toLowerCase() ?? "", facts);
}

function sameChildren(a: readonly TransferRow[], b: readonly TransferRow[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function timeOf(view: TransferJobView): number {
  const t = Date.parse(view.updatedAt ?? view.createdAt ?? "");
  return Number.isFinite(t) ? t : 0;
}

/** A job's rate in bytes per second, by job key (`jobKeyOf`); see transferRate.ts. */
export type SpeedOf = (jobKey: string) => number;

/** What the job views take from outside the rows, by job key. */
export interface JobFacts {
  /** The job's rate (none: 0). */
  speedOf?: SpeedOf;
  /** Whether a cancel of the job, or "Cancel all", reached it (none: never). */
  endedByCancel?: (jobKey: string) => boolean;
  /**
   * Whether a cancel of the job is under way (none: never): from the click
   * until the program lists it done, nothing of the job is shown moving, and
   * its totals count the files the cancel ends, as they will once it has.
   */
  cancelling?: (jobKey: string) => boolean;
}
const NO_SPEED: SpeedOf = () => 0;
const NEVER = () => false;

// The record (or null for a view built from its first row) each view was built from.
const viewBases = new WeakMap<TransferJobView, TransferJobRecord | null>();
// What each view was built for of a cancel of the job's own (`cancelMark`).
const viewCancels = new WeakMap<TransferJobView, number>();

/** One number for what a view shows of a cancel: whether one reached the job, and whether one is under way. */
function cancelMark(endedByCancel: boolean, cancelling: boolean): number {
  return (endedByCancel ? 1 : 0) | (cancelling ? 2 : 0);
}

/** A job's sums over its rows, kept with its view so that the next view adds only the rows that changed. */
interface RowSums {
  counts: number[];
  /** Bytes of the rows neither failed nor cancelled, of the failed rows and of the cancelled rows. */
  live: number;
  liveTotal: number;
  failed: number;
  failedTotal: number;
  cancelled: number;
  cancelledTotal: number;
  cancellable: number;
  active: number;
  retryable: number;
  /** Every byte count summed was a safe integer, so taking a row out again leaves the exact sum of the others. */
  exact: boolean;
}
const viewSums = new WeakMap<TransferJobView, RowSums>();

function emptySums(): RowSums {
  return {
    counts: new Array<number>(KIND_COUNT).fill(0),
    live: 0,
    liveTotal: 0,
    failed: 0,
    failedTotal: 0,
    cancelled: 0,
    cancelledTotal: 0,
    cancellable: 0,
    active: 0,
    retryable: 0,
    exact: true,
  };
}

function sumsOf(children: readonly TransferRow[]): RowSums {
  const sums = emptySums();
  for (const c of children) addRow(sums, c, 1);
  return sums;
}

/** Adds one row to the sums (`sign` -1 takes it out). */
function addRow(sums: RowSums, c: TransferRow, sign: 1 | -1): void {
  const kind = kindOf(c.state.toLowerCase());
  sums.counts[kind] += sign;
  const done = c.transferredBytes || 0;
  const total = c.totalBytes || 0;
  if (!Number.isSafeInteger(done) || !Number.isSafeInteger(total)) sums.exact = false;
  if (kind === Kind.Failed) {
    sums.failed += sign * done;
    sums.failedTotal += sign * total;
  } else if (kind === Kind.Cancelled) {
    sums.cancelled += sign * done;
    sums.cancelledTotal += sign * total;
  } else {
    sums.live += sign * done;
    sums.liveTotal += sign * total;
  }
  const placeholder = isLocalPlaceholder(c);
  if (kind !== Kind.Completed && kind !== Kind.Cancelled && kind !== Kind.Failed && !placeholder) {
    sums.cancellable += sign;
    if (kind !== Kind.Paused) sums.active += sign;
  }
  if (!placeholder && (kind === Kind.Failed || (kind === Kind.Paused && (c.error ?? "").toLowerCase() === "circuit open"))) {
    sums.retryable += sign;
  }
}

/** `before`'s sums with the rows at `places` replaced (`was` the old children, `now` the new); null when not exact. */
function replacedSums(before: RowSums, was: readonly TransferRow[], now: readonly TransferRow[], places: Iterable<number>): RowSums | null {
  if (!before.exact) return null;
  const sums: RowSums = { ...before, counts: before.counts.slice() };
  for (const i of places) {
    addRow(sums, was[i], -1);
    addRow(sums, now[i], 1);
  }
  return sums.exact ? sums : null;
}

/**
 * The sums of `children` from those of `old` (the view of the same job
 * last time) when only a few rows were replaced in place; null when more
 * changed, or the old sums cannot be taken apart exactly.
 */
function patchedSums(old: TransferJobView, children: readonly TransferRow[]): RowSums | null {
  const before = viewSums.get(old);
  const was = old.children;
  if (!before || was.length !== children.length) return null;
  const limit = Math.max(16, children.length >> 3);
  const changed: number[] = [];
  for (let i = 0; i < children.length; i++) {
    if (children[i] === was[i]) continue;
    if (changed.length === limit) return null;
    changed.push(i);
  }
  return replacedSums(before, was, children, changed);
}

function baseOf(key: string, record: TransferJobRecord | null, first: TransferRow): TransferJobRecord {
  return (
    record ?? {
      id: key,
      kind: first?.direction ?? "download",
      roomId: "",
      label: first?.fileName || DEFAULT_JOB_LABEL,
      destinationPath: null,
      folderPath: null,
      createdAt: null,
      updatedAt: null,
    }
  );
}

/** The rate a job shows: none once nothing of it can move (every row paused or ended). */
function shownSpeed(sums: RowSums, speed: number): number {
  return sums.active > 0 && speed > 0 && Number.isFinite(speed) ? speed : 0;
}

/**
 * A job's view from its rows and their sums; `speed` is the job's rate
 * (bytes per second), `endedByCancel` whether a cancel of the job reached it,
 * `cancelling` whether one is under way.
 */
function makeView(
  base: TransferJobRecord,
  record: TransferJobRecord | null,
  children: TransferRow[],
  sums: RowSums,
  speed: number,
  endedByCancel: boolean,
  cancelling: boolean,
): TransferJobView {
  // A job's bytes done are those of its rows that are done or can still
  // finish, out of theirs and the failed rows' sizes: a cancelled file will
  // not come, a failed one is still missing. A job whose rows all stopped
  // short shows theirs, and one that a cancel of its own ended, or is
  // ending, shows the bytes it was to move: its total stays what it was at
  // the click while the program cancels its files one after another.
  const { counts, live, liveTotal, failed, failedTotal, cancelled, cancelledTotal, cancellable, active, retryable } = sums;
  const failedCount = counts[Kind.Failed];
  const cancelledCount = counts[Kind.Cancelled];
  const finishedCount = counts[Kind.Completed] + failedCount + cancelledCount;
  const allStopped = failedCount + cancelledCount === children.length;
  const whole = allStopped || cancelling || (endedByCancel && cancelledCount > 0 && finishedCount === children.length);
  const transferred = whole ? live + failed + cancelled : live;
  const total = liveTotal + failedTotal + (whole ? cancelledTotal : 0);
  const rate = cancelling ? 0 : shownSpeed(sums, speed);
  const view: TransferJobView = {
    ...base,
    kind: base.kind === "upload" ? "upload" : "download",
    children,
    transferredBytes: transferred,
    totalBytes: total,
    speedBps: rate,
    etaSeconds: rate > 0 ? Math.ceil(Math.max(0, total - transferred) / rate) : null,
    state: jobStateOf(counts, children.length, children[0].state.toLowerCase(), { moving: rate > 0, endedByCancel }),
    fileCount: children.length,
    failedCount,
    cancelledCount,
    cancellableCount: cancellable,
    activeCount: active,
    finishedCount,
    retryableCount: retryable,
  };
  viewBases.set(view, record);
  viewSums.set(view, sums);
  viewCancels.set(view, cancelMark(endedByCancel, cancelling));
  return view;
}

/** `view` with another rate or cancel (and what they change); the view itself when what it shows is the same. */
function refreshed(view: TransferJobView, speed: number, endedByCancel: boolean, cancelling: boolean): TransferJobView {
  const sums = viewSums.get(view);
  const base = viewBases.get(view);
  if (sums === undefined || base === undefined) return view;
  const rate = cancelling ? 0 : shownSpeed(sums, speed);
  if (rate === view.speedBps && viewCancels.get(view) === cancelMark(endedByCancel, cancelling)) return view;
  return makeView(baseOf(view.id, base, view.children[0]), base, view.children, sums, speed, endedByCancel, cancelling);
}

/**
 * The rows grouped by job, in their order, and where each row stands: its
 * job's key and its place among the job's rows. With the places, rows
 * replaced in place later go straight to their job (`patchJobViews`).
 */
export interface JobGroups {
  groups: Map<string, TransferRow[]>;
  keyAt: string[];
  placeAt: number[];
}

export function groupRows(rows: readonly TransferRow[]): JobGroups {
  const groups = new Map<string, TransferRow[]>();
  const keyAt = new Array<string>(rows.length);
  const placeAt = new Array<number>(rows.length);
  for (let i = 0; i < rows.length; i++) {
    const row = rows[i];
    const key = jobKeyOf(row);
    const group = groups.get(key);
    keyAt[i] = key;
    if (group) {
      placeAt[i] = group.length;
      group.push(row);
    } else {
      placeAt[i] = 0;
      groups.set(key, [row]);
    }
  }
  return { groups, keyAt, placeAt };
}

/**
 * The job views of the rows. Given the views built last time, a job whose
 * record, rows (by identity, in order) and rate are unchanged keeps its view
 * object, so the drawer's card of a quiet job is not drawn again; a job of
 * which a few rows changed sums only those again, so a burst of events on a
 * job of 10,000 files costs what changed, not what the job holds. `speedOf`
 * gives each job's rate.
 */
export function buildJobViews(
  rows: TransferRow[],
  records: TransferJobRecord[],
  previous: readonly TransferJobView[] = [],
  facts: JobFacts = {},
  grouped: JobGroups = groupRows(rows),
): TransferJobView[] {
  const { speedOf = NO_SPEED, endedByCancel = NEVER, cancelling = NEVER } = facts;
  const before = new Map(previous.map((v) => [v.id, v] as const));
  const { groups } = grouped;
  const keys: string[] = [];
  const seen = new Set<string>();
  for (const r of records) {
    if (!seen.has(r.id)) {
      seen.add(r.id);
      keys.push(r.id);
    }
  }
  for (const key of groups.keys()) {
    if (!seen.has(key)) {
      seen.add(key);
      keys.push(key);
    }
  }
  const recordById = new Map(records.map((r) => [r.id, r] as const));
  // A job record without rows has nothing to show: the program is still
  // filling it, or its transfers were cleared a moment ago. Such a job has
  // no card, so it is never shown as an empty "Queued" job.
  const views = keys.flatMap((key): TransferJobView[] => {
    const children = groups.get(key) ?? [];
    if (children.length === 0) return [];
    const record = recordById.get(key) ?? null;
    const old = before.get(key);
    const speed = speedOf(key);
    const cancelled = endedByCancel(key);
    const ending = cancelling(key);
    if (old && sameChildren(old.children, children)) {
      const oldBase = viewBases.get(old);
      if (oldBase !== undefined && (record === null ? oldBase === null : oldBase !== null && sameRecord(oldBase, record))) return [refreshed(old, speed, cancelled, ending)];
    }
    // One pass over the rows gathers everything the view and the totals
    // need (or over the rows replaced since the job's last view).
    const sums = (old ? patchedSums(old, children) : null) ?? sumsOf(children);
    return [makeView(baseOf(key, record, children[0]), record, children, sums, speed, cancelled, ending)];
  });
  // Newest first by update (else creation) time; the sort is stable.
  return views
    .map((view, index) => ({ view, index, time: timeOf(view) }))
    .sort((a, b) => b.time - a.time || a.index - b.index)
    .map((x) => x.view);
}

/**
 * The views after the rows at `changedAt` were replaced in place (same
 * transfer, same place in the list) since `previous` was built from the
 * same records, with `where` the places of that build: each replaced row
 * goes straight to its place in its job, and only those rows are summed
 * again. Jobs none of whose rows changed keep their views unless their rate
 * did. Null when a replaced row is not the transfer its place held, or left
 * its job: the caller builds the views afresh.
 */
export function patchJobViews(
  previous: readonly TransferJobView[],
  rows: readonly TransferRow[],
  changedAt: Iterable<number>,
  where: Pick<JobGroups, "keyAt" | "placeAt">,
  facts: JobFacts = {},
): TransferJobView[] | null {
  const { speedOf = NO_SPEED, endedByCancel = NEVER, cancelling = NEVER } = facts;
  // job key -> place among the job's rows -> the row now there
  const byJob = new Map<string, Map<number, TransferRow>>();
  for (const at of changedAt) {
    const row = rows[at];
    const key = where.keyAt[at];
    if (row === undefined || key === undefined || jobKeyOf(row) !== key) return null;
    let places = byJob.get(key);
    if (!places) byJob.set(key, (places = new Map()));
    places.set(where.placeAt[at], row);
  }
  const out: TransferJobView[] = [];
  let found = 0;
  for (const view of previous) {
    const places = byJob.get(view.id);
    const speed = speedOf(view.id);
    const cancelled = endedByCancel(view.id);
    const ending = cancelling(view.id);
    if (places === undefined) {
      out.push(refreshed(view, speed, cancelled, ending));
      continue;
    }
    found += 1;
    const was = view.children;
    const record = viewBases.get(view);
    const before = viewSums.get(view);
    if (record === undefined || before === undefined) return null;
    const children = was.slice();
    for (const [place, row] of places) {
      if (was[place]?.id !== row.id) return null;
      children[place] = row;
    }
    const sums = replacedSums(before, was, children, places.keys()) ?? sumsOf(children);
    out.push(makeView(baseOf(view.id, record, children[0]), record, children, sums, speed, cancelled, ending));
  }
  return found === byJob.size ? out : null;
}

/**
 * Totals for the drawer. Overall progress is the cards' bytes summed, so the
 * overall line and the cards never disagree (see `makeView` for what a card
 * counts); failed and cancelled rows are counted apart.
 */
export function computeStats(views: TransferJobView[]): TransferStats {
  let transferred = 0;
  let total = 0;
  let active = 0;
  let cancellableJobs = 0;
  let totalSpeed = 0;
  let failed = 0;
  let cancelled = 0;
  let finishedJobs = 0;
  let retryable = 0;
  // The views carry their rows' sums, so this costs one step per job.
  for (const v of views) {
    if (v.activeCount > 0) active += 1;
    if (v.cancellableCount > 0) cancellableJobs += 1;
    if (v.finishedCount > 0) finishedJobs += 1;
    failed += v.failedCount;
    cancelled += v.cancelledCount;
    retryable += v.retryableCount;
    totalSpeed += v.speedBps;
    transferred += v.transferredBytes;
    total += v.totalBytes;
  }
  return { transferred, total, active, totalSpeed, count: views.length, failed, cancelled, cancellableJobs, finishedJobs, retryable };
}

/** Runs `worker` over `items` with at most `limit` calls in flight; never stops on a failure. */
export async function runWithConcurrency<T>(
  items: readonly T[],
  limit: number,
  worker: (item: T, index: number) => Promise<unknown>,
): Promise<{ fulfilled: number; rejected: number }> {
  let fulfilled = 0;
  let rejected = 0;
  if (items.length === 0) return { fulfilled, rejected };
  const width = Number.isFinite(limit) ? Math.max(1, Math.floor(limit)) : 1;
  const workers = Math.min(items.length, width);
  let cursor = 0;
  const loop = async () => {
    for (;;) {
      const index = cursor++;
      if (index >= items.length) return;
      try {
        await worker(items[index], index);
        fulfilled += 1;
      } catch {
        rejected += 1;
      }
    }
  };
  await Promise.all(Array.from({ length: workers }, loop));
  return { fulfilled, rejected };
}

/** The last segment of a path ("\\" counts as "/"); the whole path when that segment is empty. */
export function baseName(path: string): string {
  const normal = path.replace(/\\/g, "/");
  const last = normal.slice(normal.lastIndexOf("/") + 1);
  return last === "" ? path : last;
}

export function plural(n: number): string {
  return n === 1 ? "" : "s";
}
