// What the user is told about a queued download batch: how much of it was
// queued, how many of its files were already in the folder (left as they
// were), and which files the program left out and why, in the page's own
// words. Only a file the program found to be the room's own (its size and
// digest) is already there; a different file of the same name is in the way,
// and one of the same size that the room lists without a digest could not be
// checked: both count among those not downloaded. Shared by the download dialog's
// queueing (enqueue_download) and the launch claim, whose own batch the
// program may have queued.
import type { ToastVariant } from "../toast/toastStore";
import { plural } from "./transferModel";

/** One file the program left out of a download batch, as its answer lists it. */
export interface DownloadRefusal {
  fileName: string;
  error: string;
  /** The record the program stored failed for a file it planned but could not start; null for a file left out before. */
  transferId: string | null;
}

export interface OutcomeToast {
  message: string;
  variant: ToastVariant;
}

/** The "failures" member of a download answer; an empty list when there is none. */
export function downloadRefusals(answer: unknown): DownloadRefusal[] {
  const list = answer && typeof answer === "object" ? (answer as { failures?: unknown }).failures : undefined;
  if (!Array.isArray(list)) return [];
  return list.map((f) => {
    const one = (f && typeof f === "object" ? f : {}) as Record<string, unknown>;
    const transferId = typeof one.transferId === "string" && one.transferId !== "" ? one.transferId : null;
    return { fileName: String(one.fileName ?? ""), error: String(one.error ?? "refused"), transferId };
  });
}

/**
 * How many files of a batch were not downloaded and have no row in the
 * queue, whatever the reason they were left out for: the job's card and the
 * launch panel tell them beside the files the job holds. A file planned but
 * not started has a failed record of its own, and counts among the job's
 * failed files instead.
 */
export function notQueuedCount(refusals: readonly DownloadRefusal[]): number {
  return refusals.filter((r) => r.transferId === null).length;
}

/** Why a file was left out, as the page groups the program's reasons. */
export type RefusalReason = "present" | "inTheWay" | "unchecked" | "busy" | "twin" | "long" | "name" | "blocked" | "other";

// The program's reason texts, first match wins ("too long" before the other
// name refusals, which share their opening words).
const REASONS: readonly [RefusalReason, readonly string[]][] = [
  ["present", ["download destination already exists"]],
  ["inTheWay", ["download destination holds a different file"]],
  ["unchecked", ["download destination holds a file of the same size that could not be checked"]],
  ["busy", ["another transfer already owns"]],
  ["twin", ["maps more than one file to"]],
  ["long", ["name too long for this file system"]],
  ["name", ["download manifest path"]],
  ["blocked", ["download destination contains a symbolic link", "download folder path is not a directory"]],
];

export function refusalReason(error: string): RefusalReason {
  const text = error.toLowerCase();
  for (const [reason, phrases] of REASONS) if (phrases.some((p) => text.includes(p))) return reason;
  return "other";
}

// What a group of left-out files has in common, for one file and for several.
const SAYS: Record<Exclude<RefusalReason, "present">, [string, string]> = {
  inTheWay: ["file of the same name with other contents is in the way", "files of the same name with other contents are in the way"],
  unchecked: ["file of the same name and size is there; it could not be checked", "files of the same names and sizes are there; they could not be checked"],
  busy: ["is already being downloaded", "are already being downloaded"],
  twin: ["has the same name as another file of the batch, letter case aside", "have the same names as other files of the batch, letter case aside"],
  long: ["has a name too long for the destination's disk", "have names too long for the destination's disk"],
  name: ["has a name that cannot be saved on this computer", "have names that cannot be saved on this computer"],
  blocked: ["is blocked by a link or a file in the destination folder", "are blocked by links or files in the destination folder"],
  other: ["could not be queued", "could not be queued"],
};

/** What the toasts tell of a left-out file. */
type Told = Pick<DownloadRefusal, "fileName" | "error">;

/** "a.mov", "a.mov, b.mov" or "a.mov, b.mov and 3 more". */
function someNames(files: Told[]): string {
  const shown = files.slice(0, 2).map((f) => f.fileName || "unnamed file");
  return files.length > 2 ? `${shown.join(", ")} and ${files.length - 2} more` : shown.join(", ");
}

/** The one line that says how many files were already in the folder. */
function presentLine(present: number, total: number): string {
  if (present === total) {
    return total === 1 ? "The file was already there and was left as it was." : `All ${total} files were already there and were left as they were.`;
  }
  return present === 1 ? "1 file was already there and was left as it was." : `${present} files were already there and were left as they were.`;
}

/**
 * The toasts of a batch answer: "Download queued: {label}" when nothing was
 * left out; else the count queued (when any was), one line for the files
 * that were already there, and one for the others left out, grouped by
 * reason with a few of their names.
 */
export function downloadOutcomeToasts(shownLabel: string, queuedCount: number, refusals: readonly Told[]): OutcomeToast[] {
  if (refusals.length === 0) return [{ message: `Download queued: ${shownLabel}`, variant: "success" }];
  const total = queuedCount + refusals.length;
  const toasts: OutcomeToast[] = [];
  if (queuedCount > 0) toasts.push({ message: `Download queued: ${queuedCount} of ${total} files`, variant: "success" });
  const groups = new Map<RefusalReason, Told[]>();
  for (const f of refusals) {
    const reason = refusalReason(f.error);
    groups.set(reason, [...(groups.get(reason) ?? []), f]);
  }
  const present = groups.get("present")?.length ?? 0;
  if (present > 0) toasts.push({ message: presentLine(present, total), variant: "info" });
  const left = refusals.length - present;
  if (left > 0) {
    const parts: string[] = [];
    for (const [reason, files] of groups) {
      if (reason === "present") continue;
      const [one, several] = SAYS[reason];
      parts.push(`${files.length} ${files.length === 1 ? one : several} (${someNames(files)})`);
    }
    toasts.push({ message: `${left} file${plural(left)} not downloaded: ${parts.join("; ")}.`, variant: "error" });
  }
  return toasts;
}
