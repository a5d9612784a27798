// What the transfer drawer shows for a job or a row: meta line, progress bar
// settings, file-row order, and which rows a retry can restart.
import type { ProgressVariant } from "../components";
import { formatBytes, formatEta, formatSpeed } from "../files/format";
import { diskFullMessage } from "../lib/diskFull";
import { friendlyErrorMessage } from "../lib/errors";
import { isFinalState, isLocalPlaceholder, type TransferJobView, type TransferRow } from "./transferModel";

type Shown = Pick<TransferRow, "state" | "transferredBytes" | "totalBytes" | "speedBps" | "etaSeconds"> & {
  kind?: string;
  direction?: string;
  error?: string | null;
  failedCount?: number;
  cancelledCount?: number;
};

/** " · 2 not downloaded" for a job whose batch left files out; "" for none. */
export function notDownloadedText(count = 0): string {
  return count > 0 ? ` · ${count} not downloaded` : "";
}

/** " · 2 failed · 1 cancelled" for a job whose other rows go on; "" otherwise. */
export function stoppedText(failed = 0, cancelled = 0): string {
  return (failed > 0 ? ` · ${failed} failed` : "") + (cancelled > 0 ? ` · ${cancelled} cancelled` : "");
}

function isUpload(x: Shown): boolean {
  return (x.kind ?? x.direction) === "upload";
}

function startingUpload(x: Shown, s: string): boolean {
  return isUpload(x) && s === "running" && !(x.transferredBytes > 0);
}

export function transferMetaText(x: Shown): string {
  const s = x.state.toLowerCase();
  const done = formatBytes(x.transferredBytes || 0);
  const total = formatBytes(x.totalBytes || 0);
  if (s === "preparing") return "Checking files…";
  if (startingUpload(x, s)) return `${done} / ${total} · Starting…`;
  if (s === "finalizing") return `${done} / ${total} · Finishing…`;
  if (s === "completed" || s === "complete") return `${total} · Complete`;
  if (s === "failed" || s === "error") return `${done} / ${total} · Failed`;
  if (s === "cancelled" || s === "canceled") return `${done} / ${total} · Cancelled`;
  return `${done} / ${total} · ${formatSpeed(x.speedBps || 0)} · ${formatEta(x.etaSeconds)}${stoppedText(x.failedCount, x.cancelledCount)}`;
}

export interface BarProps {
  value: number;
  variant: ProgressVariant;
  indeterminate: boolean;
}

function percentOf(x: Shown): number {
  return x.totalBytes > 0 ? Math.min(100, ((x.transferredBytes || 0) / x.totalBytes) * 100) : 0;
}

export function progressBarProps(x: Shown): BarProps {
  const s = x.state.toLowerCase();
  if (s === "completed" || s === "complete") return { value: 100, variant: "success", indeterminate: false };
  if (s === "finalizing") return { value: 100, variant: "upload", indeterminate: false };
  if (s === "failed" || s === "error") return { value: percentOf(x), variant: "error", indeterminate: false };
  if (s === "cancelled" || s === "canceled") return { value: percentOf(x), variant: "cancelled", indeterminate: false };
  const direction = x.kind ?? x.direction;
  const variant: ProgressVariant = direction === "upload" ? "upload" : direction === "download" ? "download" : "default";
  return { value: percentOf(x), variant, indeterminate: s === "preparing" || startingUpload(x, s) };
}

function roundedPercent(r: TransferRow): number {
  if (!(r.totalBytes > 0)) return 0;
  return Math.round(Math.min(100, Math.max(0, (r.transferredBytes / r.totalBytes) * 100)));
}

const collator = new Intl.Collator(undefined, { sensitivity: "base" });
const idCollator = new Intl.Collator();

/** Unfinished rows first, then the furthest along; 0 when those tie. */
function compareByProgress(a: TransferRow, b: TransferRow): number {
  const fa = isFinalState(a.state) ? 1 : 0;
  const fb = isFinalState(b.state) ? 1 : 0;
  if (fa !== fb) return fa - fb;
  return roundedPercent(b) - roundedPercent(a);
}

export function compareTransferRows(a: TransferRow, b: TransferRow): number {
  return compareByProgress(a, b) || collator.compare(a.fileName, b.fileName) || idCollator.compare(a.id, b.id);
}

/**
 * The order of `compareTransferRows` for a card's rows, cheap enough to keep
 * up with every change of a 10,000-file job. The name order (locale
 * collation, then id) is worked out once and reused while the rows' names
 * stay the same, so a whole sort compares numbers only. And when the rows
 * are those of the last call with a few of them replaced (progress events,
 * a poll that moved a few transfers), only those few move: each is taken out
 * of the last order and put back where its new place is.
 */
export class CardRowOrder {
  private names = new Map<string, string>();
  private rank = new Map<string, number>();
  private input: readonly TransferRow[] = [];
  private output: TransferRow[] = [];

  sort(rows: readonly TransferRow[]): TransferRow[] {
    if (rows !== this.input) {
      this.output = this.patched(rows) ?? this.sorted(rows);
      this.input = rows;
    }
    return this.output;
  }

  private sorted(rows: readonly TransferRow[]): TransferRow[] {
    let stale = rows.length !== this.names.size;
    if (!stale) {
      for (const r of rows) {
        if (this.names.get(r.id) !== r.fileName) {
          stale = true;
          break;
        }
      }
    }
    if (stale) {
      const byName = [...rows].sort((a, b) => collator.compare(a.fileName, b.fileName) || idCollator.compare(a.id, b.id));
      this.names = new Map(rows.map((r) => [r.id, r.fileName] as const));
      this.rank = new Map(byName.map((r, i) => [r.id, i] as const));
    }
    const keyed = rows.map((r) => ({ r, f: isFinalState(r.state) ? 1 : 0, p: roundedPercent(r), n: this.rank.get(r.id) ?? 0 }));
    keyed.sort((a, b) => a.f - b.f || b.p - a.p || a.n - b.n);
    return keyed.map((k) => k.r);
  }

  /** The last order with the replaced rows moved; null when the rows changed more than that. */
  private patched(rows: readonly TransferRow[]): TransferRow[] | null {
    const before = this.input;
    if (before.length !== rows.length || rows.length === 0) return null;
    const limit = Math.max(16, rows.length >> 6);
    const changed: number[] = [];
    for (let i = 0; i < rows.length; i++) {
      if (rows[i] === before[i]) continue;
      if (rows[i].id !== before[i].id || rows[i].fileName !== before[i].fileName || changed.length === limit) return null;
      changed.push(i);
    }
    const out = this.output.slice();
    for (const i of changed) {
      const at = out.indexOf(before[i]);
      if (at < 0) return null;
      const row = rows[i];
      if (this.compare(row, before[i]) === 0) {
        out[at] = row;
        continue;
      }
      out.splice(at, 1);
      let lo = 0;
      let hi = out.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (this.compare(out[mid], row) < 0) lo = mid + 1;
        else hi = mid;
      }
      out.splice(lo, 0, row);
    }
    return out;
  }

  /** `compareTransferRows` on the cached name order; 0 only for the same place. */
  private compare(a: TransferRow, b: TransferRow): number {
    return compareByProgress(a, b) || (this.rank.get(a.id) ?? 0) - (this.rank.get(b.id) ?? 0);
  }
}

/**
 * Rows that "Retry failed" can restart: failed ones, and paused ones held by
 * an open circuit. Refused placeholders are left out: the program never knew
 * them, so a retry cannot reach them.
 */
export function isRetryableTransfer(row: TransferRow): boolean {
  if (isLocalPlaceholder(row)) return false;
  const s = row.state.toLowerCase();
  if (s === "failed" || s === "error") return true;
  return s === "paused" && (row.error ?? "").toLowerCase() === "circuit open";
}

export function retryableCount(rows: TransferRow[]): number {
  return rows.filter(isRetryableTransfer).length;
}

export type JobOrRow = TransferJobView | TransferRow;

/**
 * Why a paused row waits on its own, as a sentence: the program holds it
 * while the server cannot be reached ("offline") or keeps failing ("circuit
 * open") and starts it again by itself. Null for any other row, among them
 * one the user paused.
 */
export function waitingReason(row: Pick<TransferRow, "state" | "error">): string | null {
  if (row.state.toLowerCase() !== "paused") return null;
  switch ((row.error ?? "").trim().toLowerCase()) {
    case "offline":
      return "Waiting for the network: starts by itself once the server can be reached.";
    case "circuit open":
      return "Waiting for the server to recover: starts again by itself shortly.";
    default:
      return null;
  }
}

/** The reason of a paused job whose paused rows all wait on their own; null otherwise. */
export function jobWaitingReason(job: Pick<TransferJobView, "state" | "children">): string | null {
  if (job.state.toLowerCase() !== "paused") return null;
  let reason: string | null = null;
  for (const c of job.children) {
    if (c.state.toLowerCase() !== "paused") continue;
    const own = waitingReason(c);
    if (own === null) return null;
    reason ??= own;
  }
  return reason;
}

/**
 * A failed row's error as the sentence the user reads; null when it has
 * none. A download that filled the disk says how much room it needs from
 * its own size.
 */
export function failureSentence(row: Pick<TransferRow, "state" | "error" | "direction" | "totalBytes">): string | null {
  const s = row.state.toLowerCase();
  if ((s !== "failed" && s !== "error") || !row.error) return null;
  return diskFullMessage(row.error, row.direction === "download" ? row.totalBytes : null) ?? friendlyErrorMessage("", row.error);
}
