// What the user is told about a queued download batch: how much of it was
// queued, and which files the program left out of it and why. Shared by the
// download dialog's queueing (enqueue_download) and the launch claim, whose
// own batch the program may have queued.
import type { ToastVariant } from "../toast/toastStore";
import { plural } from "./transferModel";

/** One file the program left out of a download batch, as its answer lists it. */
export interface DownloadRefusal {
  fileName: string;
  error: string;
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
    return { fileName: String(one.fileName ?? ""), error: String(one.error ?? "refused") };
  });
}

/**
 * The toasts of a batch answer: "Download queued: {label}" when nothing was
 * left out; else the count queued (when any was) and the files left out,
 * the first three named with their reasons.
 */
export function downloadOutcomeToasts(shownLabel: string, queuedCount: number, refusals: DownloadRefusal[]): OutcomeToast[] {
  if (refusals.length === 0) return [{ message: `Download queued: ${shownLabel}`, variant: "success" }];
  const toasts: OutcomeToast[] = [];
  if (queuedCount > 0) {
    toasts.push({ message: `Download queued: ${queuedCount} of ${queuedCount + refusals.length} files`, variant: "success" });
  }
  const named = refusals.slice(0, 3).map((f) => `${f.fileName} (${f.error})`);
  const more = refusals.length > 3 ? `; and ${refusals.length - 3} more` : "";
  toasts.push({
    message: `${refusals.length} file${plural(refusals.length)} not downloaded: ${named.join("; ")}${more}`,
    variant: "error",
  });
  return toasts;
}
