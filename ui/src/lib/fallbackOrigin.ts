// The backend origin the page uses when it runs in an ordinary browser, kept
// in local storage. Storage that cannot be reached counts as empty, and
// failed writes are ignored.
import { DEFAULT_SERVER_URL, normalizeServerUrl } from "./serverUrl";

export const FALLBACK_SERVER_URL_KEY = "tllink_backend_server_url";

function storage(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function readStored(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // A full or blocked storage keeps the old value; nothing to report.
  }
}

export function removeStored(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    // As above.
  }
}

/**
 * The stored origin when it passes the address rule, else the default. A
 * stored value that no longer passes is dropped so it is not tried again.
 */
export function fallbackCurrentOrigin(): string {
  const stored = readStored(FALLBACK_SERVER_URL_KEY);
  if (stored === null) return DEFAULT_SERVER_URL;
  try {
    return normalizeServerUrl(stored);
  } catch {
    removeStored(FALLBACK_SERVER_URL_KEY);
    return DEFAULT_SERVER_URL;
  }
}
