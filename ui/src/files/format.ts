// Display formatters for sizes, speeds, remaining times and ages.

const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(decimals)} ${UNITS[unit]}`;
}

export function formatSpeed(bytesPerSecond: number): string {
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return "--";
  return `${formatBytes(bytesPerSecond)}/s`;
}

export function formatEta(seconds: number | null | undefined): string {
  if (seconds == null || !Number.isFinite(seconds) || seconds <= 0) return "--";
  if (seconds < 60) return `~${Math.ceil(seconds)}s`;
  if (seconds < 3600) {
    const minutes = Math.floor(seconds / 60);
    let rest = Math.ceil(seconds - minutes * 60);
    let m = minutes;
    if (rest >= 60) {
      m += 1;
      rest -= 60;
    }
    return `~${m}m ${String(rest).padStart(2, "0")}s`;
  }
  const hours = Math.floor(seconds / 3600);
  let h = hours;
  let m = Math.ceil((seconds - hours * 3600) / 60);
  if (m >= 60) {
    h += 1;
    m -= 60;
  }
  return `~${h}h ${m}m`;
}

/** Age of a time text relative to `now` (milliseconds since the epoch). */
// One formatter for every row: making one per call (what toLocaleDateString
// does) costs more than the rest of a row's labels.
const shortDate = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });

export function formatRelativeTime(value: string | null | undefined, now: number = Date.now()): string {
  if (!value) return "--";
  const time = Date.parse(value);
  if (Number.isNaN(time)) return "--";
  const elapsed = Math.floor((now - time) / 1000);
  if (elapsed < 60) return "just now";
  if (elapsed < 3600) return `${Math.floor(elapsed / 60)}m ago`;
  if (elapsed < 86_400) return `${Math.floor(elapsed / 3600)}h ago`;
  if (elapsed < 604_800) return `${Math.floor(elapsed / 86_400)}d ago`;
  return shortDate.format(time);
}
