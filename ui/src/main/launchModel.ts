// Pure parts of the launch-claim download flow and the destination dialog:
// media ids of a claim, batch labels, the room a claim stands for, the
// recent download folders in local storage and what the launch panel shows.
import { normalizePath, type DownloadSelection, type RoomEntry } from "../files/fileModel";
import { readStored, writeStored } from "../lib/storage";
import type { GlimmerholdClaimSummary } from "../lib/types";
import type { TransferJobView } from "../transfers/transferModel";

export const CLAIM_MEDIA_LIMIT = 10_000;
export const CLAIM_LIMIT_MESSAGE = "This link contains more than 10,000 files. Open a narrower folder in Harborkeep.";
export const DEFAULT_LAUNCH_LABEL = "Glimmerhold download";
export const LAUNCH_FAILED_MESSAGE = "Failed to open Glimmerhold download.";
export const RECENT_DIRS_KEY = "glimmerhold-recent-download-dirs";
export const LAST_DIR_KEY = "last-download-dir";
const RECENT_DIRS_MAX = 3;

export type LaunchStatus = "resolving" | "ready" | "empty" | "queued";

/** The claimed launch the main screen shows in place of the file browser. */
export interface LaunchDownload {
  roomId: string;
  folderPath: string;
  mediaIds: string[];
  label: string;
  status: LaunchStatus;
  message?: string | null;
  transferJobId?: string | null;
}

/** Trimmed, non-empty texts without repeats, in their first order. */
export function uniqueIds(values: readonly unknown[] | null | undefined): string[] {
  const seen = new Set<string>();
  for (const value of values ?? []) {
    if (typeof value !== "string") continue;
    const id = value.trim();
    if (id) seen.add(id);
  }
  return [...seen];
}

export function downloadBatchLabel(label: string | null | undefined, count: number): string {
  const base = (label ?? "").trim() || DEFAULT_LAUNCH_LABEL;
  return count === 1 ? base : `${base} (${count} files)`;
}

/** The one room of a session opened by a launch claim; it never offers uploads. */
export function roomFromClaim(claim: GlimmerholdClaimSummary): RoomEntry {
  return {
    id: claim.roomId,
    roomId: claim.roomId,
    name: claim.label || DEFAULT_LAUNCH_LABEL,
    slug: claim.roomId,
    accessLevel: "GLIMMERHOLD",
    reviewRoomId: claim.reviewRoomId ?? null,
    storageBackend: claim.storageBackend || "bunny",
    viewerCanUpload: false,
    viewerCanDownload: true,
    subroomId: null,
    subroomSlug: null,
    subroomName: null,
  };
}

/** The folder a claim names for display: its display path, else its raw path, normalised. */
export function claimFolder(claim: GlimmerholdClaimSummary): string {
  return normalizePath(claim.displayFolderPath ?? claim.folderPath ?? "");
}

/** Whether a claim becomes a launch at all (else its room just opens in the browser). */
export function claimOpensLaunch(claim: GlimmerholdClaimSummary): boolean {
  return uniqueIds(claim.mediaIds).length > 0 || claimFolder(claim) !== "" || Object.hasOwn(claim, "folderPath");
}

/**
 * The launch a claim opens before its media are known: ready with the
 * claim's own media, else resolving while its folder is listed; null when
 * the claim opens no launch.
 */
export function initialLaunchOf(claim: GlimmerholdClaimSummary): LaunchDownload | null {
  if (!claimOpensLaunch(claim)) return null;
  const ids = uniqueIds(claim.mediaIds);
  return {
    roomId: claim.roomId,
    folderPath: claimFolder(claim),
    mediaIds: ids,
    label: downloadBatchLabel(claim.label || DEFAULT_LAUNCH_LABEL, Math.max(ids.length, 1)),
    status: ids.length > 0 ? "ready" : "resolving",
    message: ids.length > 0 ? null : "Preparing files…",
  };
}

export type ListManifest = (roomId: string, folder: string) => Promise<unknown>;

/** Media ids of one folder; more than the claim limit, or a listing that says it has more, fails. */
export async function listFolderMediaIds(listManifest: ListManifest, roomId: string, folder: string): Promise<string[]> {
  const answer = ((await listManifest(roomId, folder)) ?? {}) as { files?: unknown; hasMore?: unknown };
  const files = Array.isArray(answer.files) ? answer.files : [];
  const ids = uniqueIds(files.map((f) => (f && typeof f === "object" ? (f as { id?: unknown }).id : null)));
  if (answer.hasMore === true || ids.length > CLAIM_MEDIA_LIMIT) throw new Error(CLAIM_LIMIT_MESSAGE);
  return ids;
}

/**
 * The media of a claimed launch: its own list when it has one, else the
 * files of the display folder, else those of the raw folder.
 */
export async function resolveClaimMediaIds(
  claim: GlimmerholdClaimSummary,
  roomId: string,
  folder: string,
  listManifest: ListManifest,
): Promise<string[]> {
  const ids = uniqueIds(claim.mediaIds);
  if (ids.length > CLAIM_MEDIA_LIMIT) throw new Error(CLAIM_LIMIT_MESSAGE);
  if (ids.length > 0) return ids;
  const candidates = uniqueIds([folder, normalizePath(claim.folderPath ?? "")]);
  for (const candidate of candidates.length > 0 ? candidates : [""]) {
    const media = await listFolderMediaIds(listManifest, roomId, candidate);
    if (media.length > 0) return media;
  }
  return [];
}

/** The request a file-browser download opens the dialog with; null when nothing is downloadable. */
export function browserDownloadRequest(mediaIds: string[], label: string): DownloadSelection | null {
  const ids = uniqueIds(mediaIds);
  if (ids.length === 0) return null;
  return { mediaIds: ids, label: ids.length === 1 ? label : `${label} (${ids.length} files)` };
}

const hasText = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

/** Up to three recent folders, newest first; the older single-folder key stands in when the list is unusable. */
export function loadRecentDownloadDirs(read: (key: string) => string | null = readStored): string[] {
  const stored = read(RECENT_DIRS_KEY);
  if (stored) {
    try {
      const parsed: unknown = JSON.parse(stored);
      if (Array.isArray(parsed)) return parsed.filter(hasText).slice(0, RECENT_DIRS_MAX);
    } catch {
      // Falls back to the single folder below.
    }
  }
  const last = read(LAST_DIR_KEY);
  return hasText(last) ? [last] : [];
}

export function saveRecentDownloadDirs(dirs: string[]): void {
  writeStored(RECENT_DIRS_KEY, JSON.stringify(dirs.slice(0, RECENT_DIRS_MAX)));
}

/** The recent list after using `folder`; null when the folder is blank (nothing changes). */
export function withRecentDir(folder: string, recent: string[]): string[] | null {
  const dir = folder.trim();
  if (!dir) return null;
  return [dir, ...recent.filter((d) => d !== dir)].slice(0, RECENT_DIRS_MAX);
}

/** Stores the use of a folder and answers the new recent list (the old one for a blank folder). */
export function rememberDownloadDir(folder: string, recent: string[]): string[] {
  const next = withRecentDir(folder, recent);
  if (!next) return recent;
  saveRecentDownloadDirs(next);
  writeStored(LAST_DIR_KEY, next[0]);
  return next;
}

/** The destination a new request starts with when none is set. */
export function fallbackDestination(recent: string[], defaultDir: string): string {
  return recent[0] ?? (defaultDir || "");
}

export type LaunchIcon = "done" | "stopped" | "download";

export interface LaunchPanelView {
  eyebrow: string;
  message: string | null;
  icon: LaunchIcon;
  filesText: string;
  destinationText: string;
  /** The job's state badge and progress bar are shown (queued with a job). */
  tracking: boolean;
  percent: number;
  variant: "error" | "success" | "download";
  indeterminate: boolean;
  canChoose: boolean;
}

/** "1 of 3 downloaded · 2 not downloaded" when the launch's batch left files out; its file count otherwise. */
function launchFilesText(launch: LaunchDownload, job: TransferJobView | null, notDownloaded: number): string {
  if (launch.status === "resolving") return "Preparing…";
  const count = launch.mediaIds.length;
  if (launch.status !== "queued" || notDownloaded <= 0) return String(count);
  const downloaded = job ? job.finishedCount - job.failedCount - job.cancelledCount : 0;
  return `${downloaded} of ${count} downloaded · ${notDownloaded} not downloaded`;
}

/**
 * What the launch panel shows for a launch, its job (if any), the current
 * destination and the files the job's batch left out.
 */
export function launchPanelView(launch: LaunchDownload, job: TransferJobView | null, destination: string, notDownloaded = 0): LaunchPanelView {
  const jobState = (job?.state ?? "").toLowerCase();
  const done = jobState === "completed" || jobState === "complete";
  // A job whose files all ended, some of them failed or cancelled on their own ("mixed"), stopped too.
  const stopped = ["cancelled", "canceled", "failed", "error"].includes(jobState) || (jobState === "mixed" && job?.cancellableCount === 0);
  const queued = launch.status === "queued";
  const percent = job && job.totalBytes > 0 ? Math.min(100, (100 * job.transferredBytes) / job.totalBytes) : 0;
  const dest = destination.trim();

  let eyebrow: string;
  let message: string | null;
  if (launch.status === "resolving") {
    eyebrow = "Preparing download";
    message = launch.message || "Preparing files…";
  } else if (launch.status === "empty") {
    eyebrow = "Nothing to download";
    message = launch.message || "This link contains no downloadable files.";
  } else if (done) {
    eyebrow = "Download complete";
    message = dest ? `Saved to ${dest}` : "Download finished.";
  } else if (stopped) {
    eyebrow = "Download stopped";
    message = "Check the transfer below.";
  } else if (queued) {
    if (jobState === "paused") eyebrow = "Download paused";
    else if (!job || jobState === "queued") eyebrow = "Download queued";
    else eyebrow = "Download running";
    message = jobState === "paused" ? "Paused in Transfers." : "Added to Transfers.";
  } else {
    eyebrow = "Ready to download";
    message = launch.message || null;
  }
  return {
    eyebrow,
    message,
    icon: done ? "done" : stopped || launch.status === "empty" ? "stopped" : "download",
    filesText: launchFilesText(launch, job, notDownloaded),
    destinationText: dest || "Not selected",
    tracking: queued && job !== null,
    percent,
    variant: stopped ? "error" : done ? "success" : "download",
    indeterminate: !done && !stopped && !(job !== null && job.totalBytes > 0),
    canChoose: launch.status === "ready",
  };
}

/** The sentence of the question asked before a launch link opens a session, or replaces the current one. */
export function launchConfirmText(server: string, sessionTitle: string | null): string {
  let where = server.trim();
  try {
    where = new URL(where).host || where;
  } catch {
    // Shown as given.
  }
  if (sessionTitle === null) return `This download link opens a session on ${where}.`;
  return `This download link opens a session on ${where} and replaces the current one (${sessionTitle}).`;
}
