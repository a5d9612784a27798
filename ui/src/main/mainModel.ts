// Pure helpers of the signed-in screen: room search, upload offer, the
// session card texts, the folder shared by deep-linked media and the set of
// upload rows newly seen completed.
import { fileFolderPath, type RoomEntry } from "../files/fileModel";
import type { RemoteFile } from "../lib/types";
import type { TransferJobView, TransferRow } from "../transfers/transferModel";

export const LISTING_REFRESH_DELAY_MS = 500;
/** While uploads of the room go on finishing, the listing is reloaded at least this often (ms). */
export const LISTING_REFRESH_CAP_MS = 10_000;

/** Rooms whose name, slug or subroom name hold the search text. */
export function searchRooms(rooms: RoomEntry[], text: string): RoomEntry[] {
  const q = text.trim().toLowerCase();
  if (!q) return rooms;
  return rooms.filter((r) => `${r.name} ${r.slug} ${r.subroomName ?? ""}`.toLowerCase().includes(q));
}

export function uploadsOffered(room: RoomEntry | null): boolean {
  return Boolean(room && room.viewerCanUpload === true && (room.storageBackend ?? "").trim().toLowerCase() === "r2");
}

export function sessionTitle(sessionType: string, email: string, label: string): string {
  return sessionType === "account" ? email || "Signed in" : label || "Link session";
}

export function sessionKind(sessionType: string): string {
  return sessionType === "account" ? "Account" : "Share link";
}

export function roomCountLine(shown: number, total: number): string {
  return `Showing ${shown} of ${total} room${total === 1 ? "" : "s"}`;
}

/**
 * The deepest folder that holds every one of the media, "" when one of them
 * is not in the listing, one sits at the root, or they share no folder.
 */
export function commonFolderOfMedia(files: RemoteFile[], mediaIds: string[]): string {
  if (mediaIds.length === 0) return "";
  const byId = new Map(files.map((f) => [f.id, f]));
  let common: string[] | null = null;
  for (const id of mediaIds) {
    const file = byId.get(id);
    if (!file) return "";
    const folder = fileFolderPath(file);
    if (!folder) return "";
    const parts = folder.split("/");
    if (common === null) {
      common = parts;
      continue;
    }
    let n = 0;
    while (n < common.length && n < parts.length && common[n] === parts[n]) n += 1;
    common = common.slice(0, n);
    if (common.length === 0) return "";
  }
  return (common ?? []).join("/");
}

const MOVING_STATES = new Set(["queued", "running", "finalizing", "preparing"]);

/**
 * Whether an upload job of the room (or of no room) still has a row on its
 * way (queued, running, finalizing, or a batch still being checked): the
 * burst of finished uploads goes on, and more files will land in the
 * listing. Paused, failed and finished rows wait for nobody.
 */
export function uploadsMovingInto(jobs: TransferJobView[], roomId: string): boolean {
  for (const job of jobs) {
    if (job.kind !== "upload" || job.cancellableCount === 0) continue;
    if (job.roomId && job.roomId !== roomId) continue;
    for (const row of job.children) if (MOVING_STATES.has(row.state.toLowerCase())) return true;
  }
  return false;
}

/**
 * Adds to `seen` the ids of completed rows of upload jobs that belong to the
 * room (or to no room); answers whether any was new. With `scanned` (each
 * job's rows as last looked at), only the rows that changed since are
 * looked at: the job's other rows were seen then.
 */
export function noteCompletedUploads(
  jobs: TransferJobView[],
  roomId: string,
  seen: Set<string>,
  scanned?: Map<string, readonly TransferRow[]>,
): boolean {
  let added = false;
  const note = (row: TransferRow) => {
    const state = row.state.toLowerCase();
    if ((state === "completed" || state === "complete") && !seen.has(row.id)) {
      seen.add(row.id);
      added = true;
    }
  };
  for (const job of jobs) {
    if (job.kind !== "upload") continue;
    if (job.roomId && job.roomId !== roomId) continue;
    const rows = job.children;
    const last = scanned?.get(job.id);
    if (last === rows) continue;
    if (last !== undefined && last.length === rows.length) {
      for (let i = 0; i < rows.length; i++) if (rows[i] !== last[i]) note(rows[i]);
    } else {
      for (const row of rows) note(row);
    }
    scanned?.set(job.id, rows);
  }
  if (scanned && scanned.size > jobs.length) {
    const live = new Set(jobs.map((j) => j.id));
    for (const id of scanned.keys()) if (!live.has(id)) scanned.delete(id);
  }
  return added;
}

export interface RefreshClock {
  now: () => number;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

/**
 * When the open room's listing is reloaded after uploads finished: once,
 * LISTING_REFRESH_DELAY_MS after the last file seen finishing, when no
 * upload of the room is on its way (`moving`) by then. While some are, the
 * reload waits (a pause of the page itself must not pass for the end of a
 * burst), but never longer than LISTING_REFRESH_CAP_MS after the first
 * finished file it has not shown yet, so that files keep appearing during a
 * long upload. A reload is never sent while the last one is on its way (on
 * a backend slower than the cap, each would only make the one before it
 * stale); files that finished meanwhile are reloaded once it has landed.
 */
export class ListingRefreshSchedule {
  private timer: unknown = null;
  /** When the first file not shown yet was seen finishing; null when all are shown. */
  private since: number | null = null;
  /** A reload was sent and has not landed yet. */
  private onItsWay = false;
  private stopped = false;

  constructor(
    private readonly clock: RefreshClock,
    private readonly moving: () => boolean,
    /** Sends the reload; its promise settles once the listing has landed (or is no longer wanted). */
    private readonly reload: () => Promise<unknown> | void,
  ) {}

  /** Files were seen finishing. */
  noteFinished(): void {
    this.stopped = false;
    this.since ??= this.clock.now();
    if (!this.onItsWay) this.arm();
  }

  stop(): void {
    this.clear();
    this.since = null;
    this.stopped = true;
  }

  private arm() {
    this.clear();
    const left = (this.since ?? this.clock.now()) + LISTING_REFRESH_CAP_MS - this.clock.now();
    this.timer = this.clock.setTimer(this.fire, Math.max(0, Math.min(LISTING_REFRESH_DELAY_MS, left)));
  }

  private clear() {
    if (this.timer !== null) this.clock.clearTimer(this.timer);
    this.timer = null;
  }

  private fire = () => {
    this.timer = null;
    if (this.since !== null && this.clock.now() < this.since + LISTING_REFRESH_CAP_MS && this.moving()) return this.arm();
    this.since = null;
    this.onItsWay = true;
    const landed = () => {
      this.onItsWay = false;
      if (this.since !== null && !this.stopped) this.arm();
    };
    const sent = this.reload();
    if (sent) sent.then(landed, landed);
    else landed();
  };
}
