// The page's transfer settings: concurrency per direction and a bandwidth
// limit per direction, normalised, kept in local storage and pushed to the
// program, which holds them in memory only.
import { invokeCommand } from "../lib/commands";

export interface TransferSettings {
  maxConcurrentDownloads: number;
  maxConcurrentUploads: number;
  downloadBandwidthLimitBps: number | null;
  uploadBandwidthLimitBps: number | null;
}

export const TRANSFER_SETTINGS_KEY = "glimmerhold-transfer-settings";
export const LEGACY_BANDWIDTH_KEY = "transfer-bandwidth-limit-bps";
const MEGABYTE = 1_000_000;
const MAX_LIMIT_MEGABYTES = 10_000;

export const defaultTransferSettings: TransferSettings = {
  maxConcurrentDownloads: 5,
  maxConcurrentUploads: 3,
  downloadBandwidthLimitBps: null,
  uploadBandwidthLimitBps: null,
};

const DECIMAL = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;

/** A number as the settings read it; undefined when the value is not one. */
function readNumber(value: unknown): number | undefined {
  if (value === null) return 0;
  if (typeof value === "number") return Number.isFinite(value) ? value : undefined;
  if (typeof value === "string") {
    const t = value.trim();
    if (t === "") return 0;
    return DECIMAL.test(t) ? Number(t) : undefined;
  }
  return undefined;
}

function count(value: unknown, fallback: number, max: number): number {
  const n = readNumber(value);
  if (n === undefined) return fallback;
  return Math.min(max, Math.max(1, Math.round(n)));
}

function limit(value: unknown): number | null {
  const n = readNumber(value);
  return n === undefined || n <= 0 ? null : Math.round(n);
}

export function normalizeTransferSettings(value?: unknown): TransferSettings {
  const v = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  return {
    maxConcurrentDownloads: count(v.maxConcurrentDownloads, 5, 64),
    maxConcurrentUploads: count(v.maxConcurrentUploads, 3, 3),
    downloadBandwidthLimitBps: limit(v.downloadBandwidthLimitBps),
    uploadBandwidthLimitBps: limit(v.uploadBandwidthLimitBps),
  };
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function loadTransferSettings(): TransferSettings {
  const store = storage();
  try {
    const text = store?.getItem(TRANSFER_SETTINGS_KEY);
    if (text) return normalizeTransferSettings(JSON.parse(text));
  } catch {
    // Unreadable: fall back to the older single limit.
  }
  let legacy: string | null = null;
  try {
    legacy = store?.getItem(LEGACY_BANDWIDTH_KEY) ?? null;
  } catch {
    legacy = null;
  }
  const both = legacy === null ? null : limit(legacy);
  return normalizeTransferSettings({
    ...defaultTransferSettings,
    downloadBandwidthLimitBps: both,
    uploadBandwidthLimitBps: both,
  });
}

export function storeTransferSettings(settings: TransferSettings): void {
  try {
    storage()?.setItem(TRANSFER_SETTINGS_KEY, JSON.stringify(normalizeTransferSettings(settings)));
  } catch {
    // A full or blocked storage only loses the copy kept across runs.
  }
}

export async function pushTransferSettings(
  settings: TransferSettings,
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown> = invokeCommand,
): Promise<TransferSettings> {
  const sent = normalizeTransferSettings(settings);
  const answer = await invoke("set_transfer_settings", { settings: sent });
  const applied = normalizeTransferSettings(answer ?? sent);
  storeTransferSettings(applied);
  return applied;
}

export function formatLimitMegabytes(bytesPerSecond: number | null | undefined): string {
  if (bytesPerSecond == null || !(bytesPerSecond > 0)) return "0";
  const mb = bytesPerSecond / MEGABYTE;
  if (Number.isInteger(mb)) return String(mb);
  return String(Math.round(mb * 10) / 10);
}

export function parseLimitMegabytes(text: string): number | null {
  const n = readNumber(text);
  if (n === undefined || n <= 0) return null;
  return Math.round(Math.min(n, MAX_LIMIT_MEGABYTES) * MEGABYTE);
}
