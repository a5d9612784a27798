// A job card's pause, resume and cancel. The page sends one command for the
// whole job and the program acts on all of its unfinished transfers at once;
// the card shows no state of its own making meanwhile, only that the action
// is under way ("Pausing…"), until the program's lists show it done.
import { isCancellableRow, type TransferCommand, type TransferRow } from "./transferModel";

/** The job-level command the program answers for each of the file commands. */
export const JOB_COMMANDS: Record<TransferCommand, "pause_job" | "resume_job" | "cancel_job"> = {
  pause_transfer: "pause_job",
  resume_transfer: "resume_job",
  cancel_transfer: "cancel_job",
};

/**
 * A job's action stops showing as under way at the first poll after the
 * program answered that shows it done, and at the latest this many polls
 * after the answer (rows still sending when a pause came may take a while
 * to end).
 */
export const JOB_ACTION_POLLS = 5;

/** A job action on its way or waiting for the lists to show it done. */
export interface JobActionInFlight {
  command: TransferCommand;
  /** Polls started when the program answered; null while the command is in flight. */
  answeredAfterPolls: number | null;
}

/** What the card shows while the action is under way. */
export function jobActionText(command: TransferCommand): string {
  switch (command) {
    case "pause_transfer":
      return "Pausing…";
    case "resume_transfer":
      return "Resuming…";
    case "cancel_transfer":
      return "Cancelling…";
  }
}

/** What the error toast says when the program refused the action. */
export function jobActionFailure(command: TransferCommand): string {
  switch (command) {
    case "pause_transfer":
      return "Could not pause this job";
    case "resume_transfer":
      return "Could not resume this job";
    case "cancel_transfer":
      return "Could not cancel this job";
  }
}

/** Whether a job key names a job the program keeps (not a transfer without one, nor a page placeholder). */
export function isProgramJob(jobKey: string): boolean {
  return jobKey !== "" && !jobKey.startsWith("legacy:") && !jobKey.startsWith("local-upload:");
}

/**
 * Whether the job's rows, as the program lists them, show the action done:
 * after a pause nothing of the job is queued or sending any more, after a
 * resume nothing is held by the user's pause, after a cancel nothing is
 * left unfinished.
 */
export function jobActionDone(command: TransferCommand, rows: readonly TransferRow[]): boolean {
  for (const row of rows) {
    if (!isCancellableRow(row)) continue;
    const s = row.state.toLowerCase();
    switch (command) {
      case "pause_transfer":
        if (s === "queued" || s === "running" || s === "finalizing") return false;
        break;
      case "resume_transfer":
        if (s === "paused" && !row.error) return false;
        break;
      case "cancel_transfer":
        return false;
    }
  }
  return true;
}
