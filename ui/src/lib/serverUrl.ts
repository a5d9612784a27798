// Backend origins in the page: the built-in default, the page's address rule
// and the origin the page believes it is connected to.
import { defaultServerUrl } from "../../../config/app.json";

/** The service's own origin; shared with the desktop program's build. */
export const DEFAULT_SERVER_URL: string = defaultServerUrl;

const LOCAL_HOSTS = new Set(["localhost", "127.0.0.1", "[::1]"]);

/** True when the (URL-parsed) host names this computer. */
export function isLocalHost(host: string): boolean {
  return LOCAL_HOSTS.has(host.toLowerCase());
}

/**
 * Checks a backend address and returns its origin (scheme, host and a
 * non-default port, no trailing slash). Throws an Error whose message says
 * what is wrong with the address.
 */
export function normalizeServerUrl(input: string): string {
  const text = input.trim();
  if (text === "") throw new Error("Server URL is required.");

  let url: URL;
  try {
    url = new URL(text);
  } catch (err) {
    const message = err instanceof Error ? err.message : String(err);
    throw new Error(`Server URL is invalid: ${message}`);
  }

  const scheme = url.protocol.replace(/:$/, "");
  if (scheme !== "http" && scheme !== "https") {
    throw new Error(`Unsupported server protocol '${scheme}'.`);
  }
  if (scheme === "http" && !isLocalHost(url.hostname)) {
    throw new Error("Connection URLs require HTTPS outside this computer.");
  }
  if (url.username !== "" || url.password !== "") {
    throw new Error("Server URL cannot include credentials.");
  }
  if (url.pathname !== "/" || url.search !== "" || url.hash !== "") {
    throw new Error("Server URL must be a root server origin.");
  }
  // URL.origin already drops the scheme's default port and has no slash.
  return url.origin;
}

// Origin recorded from the desktop program's answers about its backend
// settings. Outside the shell the browser fallback owns the origin instead.
let shellConnectedOrigin: string = DEFAULT_SERVER_URL;

export function recordConnectedServerOrigin(origin: string): void {
  shellConnectedOrigin = origin;
}

export function shellConnectedServerOrigin(): string {
  return shellConnectedOrigin;
}
