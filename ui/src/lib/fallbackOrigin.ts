// The backend origin the page uses when it runs in an ordinary browser, kept
// in local storage. Storage that cannot be reached counts as empty, and
// failed writes are ignored.
import { DEFAULT_SERVER_URL, normalizeServerUrl } from "./serverUrl";
import { readStored, removeStored } from "./storage";

export { readStored, removeStored, writeStored } from "./storage";

export const FALLBACK_SERVER_URL_KEY = "tllink_backend_server_url";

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
