// What the page says when a disk is full: that it is, and how much room the
// download needs with the working room the program keeps free beside it, in
// the units the page shows sizes in.
//
// The program refuses a download batch that does not fit before starting it
// with a fixed text (download/files.hpp):
//   "disk full: download needs {bytes} bytes plus {margin} bytes of working
//    space ({required} bytes in all), but only {available} bytes are available"
// A command's refusal reaches the page as its text alone, so the numbers are
// read from that form; a download that fills the disk while writing fails
// with "disk full: {what failed}: {the system's text}", and the row's own
// size gives the numbers then.
import { formatBytes } from "../files/format";

const MIB = 1024 * 1024;
const MIN_MARGIN = 64 * MIB;
const MAX_MARGIN = 5 * 1024 * MIB;

/**
 * The working room the program keeps free beside a download of `bytes`
 * when it checks a batch before starting it: 1 %, at least 64 MiB and at
 * most 5 GiB.
 */
export function downloadSpaceMargin(bytes: number): number {
  const margin = Math.floor(Math.max(0, bytes) / 100);
  return Math.min(MAX_MARGIN, Math.max(MIN_MARGIN, margin));
}

/** A failure text of the disk-full kind ("disk full: ..."). */
export function isDiskFull(text: string | null | undefined): boolean {
  return typeof text === "string" && /^\s*disk full:/i.test(text);
}

/** The numbers of a refused batch: its bytes, the working margin and the space there was. */
export interface SpaceRefusal {
  needed: number;
  margin: number;
  available: number;
}

const REFUSAL = /^\s*disk full: download needs (\d+) bytes plus (\d+) bytes of working space\b.*?\bonly (\d+) bytes are available/i;

/** The numbers of the program's refusal of a batch that does not fit; null for any other text. */
export function spaceRefusal(text: string | null | undefined): SpaceRefusal | null {
  const m = typeof text === "string" ? REFUSAL.exec(text) : null;
  if (!m) return null;
  const [needed, margin, available] = [m[1], m[2], m[3]].map(Number) as [number, number, number];
  if (![needed, margin, available].every(Number.isSafeInteger)) return null;
  return { needed, margin, available };
}

/** The sentence for a batch refused before it started. */
export function spaceRefusalSentence({ needed, margin, available }: SpaceRefusal): string {
  return (
    `Not enough free space for this download: it needs ${formatBytes(needed + margin)} ` +
    `(${formatBytes(needed)} of files and ${formatBytes(margin)} of working room), ` +
    `but only ${formatBytes(available)} is free on that disk. Free up space or choose another folder.`
  );
}

/**
 * The sentence for a transfer that failed on a full disk: with the size of
 * a download (`downloadBytes`), how much free room it needs to run again
 * (its partial file is gone), margin included; without one, only that the
 * disk is full.
 */
export function diskFullSentence(downloadBytes: number | null): string {
  if (downloadBytes === null || !Number.isFinite(downloadBytes) || downloadBytes <= 0) {
    return "The disk is full. Free up space, then retry.";
  }
  const margin = downloadSpaceMargin(downloadBytes);
  return (
    `The disk is full. Downloading this file needs ${formatBytes(downloadBytes + margin)} free ` +
    `(${formatBytes(downloadBytes)} plus ${formatBytes(margin)} of working room): free up space, then retry.`
  );
}

/** The page's sentence for a disk-full failure text; null for any other text. */
export function diskFullMessage(text: string | null | undefined, downloadBytes: number | null = null): string | null {
  const refused = spaceRefusal(text);
  if (refused) return spaceRefusalSentence(refused);
  return isDiskFull(text) ? diskFullSentence(downloadBytes) : null;
}
