// What commands do when the page runs in an ordinary browser instead of the
// desktop shell: the backend's HTTP interface answers what it can, a few
// commands have fixed answers, and the rest are refused.
//
// Tokens stay in this page: the access token in memory, and the refresh
// token of "Keep me signed in" in session storage, which the browser drops
// with the tab. Local storage would keep a long-lived credential on disk for
// any script of this origin to read, long after the tab is gone.
import { commandError, ClientCommandError, failureText, friendlyErrorMessage } from "./errors";
import { FALLBACK_SERVER_URL_KEY, fallbackCurrentOrigin } from "./fallbackOrigin";
import { DEFAULT_SERVER_URL, normalizeServerUrl } from "./serverUrl";
import { removeStored, readStored, writeStored } from "./storage";

export const FALLBACK_REFRESH_TOKEN_KEY = "tllink_refresh_token";
export const FALLBACK_ACCESS_TOKEN_KEY = "tllink_access_token";

const API = "/api/desktop-transfer/v1";
const DESKTOP_RUNTIME = "(Tessellane Glimmerhold for Linux)";

let accessToken: string | null = null;

type Json = Record<string, unknown>;

function clearSession(): void {
  accessToken = null;
  for (const area of ["local", "session"] as const) {
    removeStored(FALLBACK_REFRESH_TOKEN_KEY, area);
    removeStored(FALLBACK_ACCESS_TOKEN_KEY, area);
  }
}

function storedRefreshToken(): string | null {
  return readStored(FALLBACK_REFRESH_TOKEN_KEY, "session");
}

function keepAccountTokens(answer: Json, remember: boolean): void {
  accessToken = typeof answer.accessToken === "string" ? answer.accessToken : null;
  // An older build kept the refresh token in local storage; never leave one there.
  removeStored(FALLBACK_REFRESH_TOKEN_KEY, "local");
  if (remember && typeof answer.refreshToken === "string") {
    writeStored(FALLBACK_REFRESH_TOKEN_KEY, answer.refreshToken, "session");
  } else {
    removeStored(FALLBACK_REFRESH_TOKEN_KEY, "session");
  }
}

function keepScopedToken(answer: Json): void {
  accessToken = typeof answer.accessToken === "string" ? answer.accessToken : null;
}

/**
 * The failure text of an error answer. The backend puts a machine code in
 * "error" and the sentence in "message"; the sentence carries the phrases
 * the page recognises ("Invalid credentials", "Password required"), so it
 * wins when present, as it does in the desktop program's client.
 */
function errorText(body: unknown, status: number): string {
  if (body && typeof body === "object") {
    const b = body as Json;
    if (typeof b.message === "string" && b.message.trim()) return b.message.trim();
    if (typeof b.error === "string" && b.error) return b.error;
  }
  return `HTTP ${status}`;
}

async function readJson(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

interface FetchOptions {
  method?: string;
  body?: unknown;
}

/** One request to the current origin; answers the JSON object or fails with a ClientCommandError. */
export async function fallbackFetch(
  path: string,
  options: FetchOptions = {},
  withToken = true,
  command = "api_fetch",
  origin: string = fallbackCurrentOrigin(),
): Promise<Json> {
  const headers: Record<string, string> = {};
  let body: BodyInit | undefined;
  if (options.body !== undefined) {
    if (options.body instanceof Blob) body = options.body;
    else {
      headers["content-type"] = "application/json";
      body = JSON.stringify(options.body);
    }
  }
  if (withToken && accessToken) headers.authorization = `Bearer ${accessToken}`;
  let response: Response;
  try {
    response = await fetch(origin + path, { method: options.method ?? "GET", headers, body });
  } catch (err) {
    throw commandError(command, failureText(err));
  }
  const answer = await readJson(response);
  if (!response.ok) throw commandError(command, errorText(answer, response.status));
  if (answer === null || typeof answer !== "object" || Array.isArray(answer)) {
    throw new ClientCommandError(
      command,
      "Invalid JSON response body",
      friendlyErrorMessage(command, "error decoding response body"),
    );
  }
  return answer as Json;
}

function settingsOf(serverUrl: string) {
  return { serverUrl, defaultServerUrl: DEFAULT_SERVER_URL, isDefault: serverUrl === DEFAULT_SERVER_URL };
}

/** The record argument of a command: its "input" member, or for some commands the object itself. */
function inputOf(args: Json, acceptDirect = false): Json {
  const input = args.input;
  if (input && typeof input === "object") return input as Json;
  return acceptDirect ? args : {};
}

const isText = (v: unknown): v is string => typeof v === "string";
const notBlank = (v: unknown): v is string => isText(v) && v.trim() !== "";
const room = (id: unknown) => encodeURIComponent(isText(id) ? id : "");

function query(pairs: Array<[string, unknown, (v: unknown) => boolean]>): string {
  const params = new URLSearchParams();
  for (const [name, value, keep] of pairs) if (keep(value)) params.append(name, String(value));
  const text = params.toString();
  return text ? `?${text}` : "";
}

const isNumber = (v: unknown) => typeof v === "number" && Number.isFinite(v);

async function restoreSession(): Promise<Json> {
  const refreshToken = storedRefreshToken() ?? readStored(FALLBACK_REFRESH_TOKEN_KEY, "local");
  if (!refreshToken) {
    clearSession();
    return { restored: false };
  }
  try {
    const answer = await fallbackFetch(`${API}/auth/refresh`, { method: "POST", body: { refreshToken } }, false, "restore_session");
    keepAccountTokens(answer, true);
    const user = answer.user as Json | undefined;
    return { restored: true, email: user && isText(user.email) ? user.email : null };
  } catch (err) {
    clearSession();
    const raw = (err instanceof ClientCommandError ? err.rawMessage : failureText(err)).toLowerCase();
    if (["invalid refresh token", "unauthorized", "http 401"].some((p) => raw.includes(p))) return { restored: false };
    throw err;
  }
}

async function claimLaunch(input: Json): Promise<Json> {
  const command = "claim_glimmerhold_launch";
  const current = fallbackCurrentOrigin();
  const server = notBlank(input.server) ? input.server.trim() : current;
  let claimed: string;
  try {
    claimed = normalizeServerUrl(server);
  } catch (err) {
    const reason = failureText(err);
    throw new ClientCommandError(command, reason, reason);
  }
  if (claimed !== current) {
    throw commandError(
      command,
      `invalid input: This link targets ${claimed}, but Glimmerhold is connected to ${current}. Change Connection settings before opening it`,
    );
  }
  let response: Response;
  try {
    response = await fetch(`${claimed}${API}/auth/glimmerhold/claim`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ launchToken: input.launchToken }),
    });
  } catch (err) {
    throw commandError(command, failureText(err));
  }
  const answer = await readJson(response);
  if (!response.ok || answer === null || typeof answer !== "object") {
    const b = answer as Json | null;
    const textOf = b && isText(b.message) && b.message.trim() ? b.message : b && isText(b.error) ? b.error : `HTTP ${response.status}`;
    throw commandError(command, textOf);
  }
  const claim = answer as Json;
  keepScopedToken(claim);
  if (input.enqueueDownload !== false && Array.isArray(claim.mediaIds) && claim.mediaIds.length > 0) {
    const headers: Record<string, string> = { "content-type": "application/json" };
    if (accessToken) headers.authorization = `Bearer ${accessToken}`;
    await fetch(`${claimed}${API}/downloads/create`, {
      method: "POST",
      headers,
      body: JSON.stringify({ roomId: claim.roomId, mediaIds: claim.mediaIds }),
    }).catch(() => undefined);
  }
  return { claim, transferIds: [] };
}

const REFUSALS: Array<[string[], string]> = [
  [["pick_download_directory", "pick_upload_folders"], `Folder picker requires the desktop app ${DESKTOP_RUNTIME}`],
  [["pick_upload_files"], `File picker requires the desktop app ${DESKTOP_RUNTIME}`],
  [["enqueue_upload", "enqueue_upload_many"], "Uploads are not available for this room or share link."],
  [
    ["add_watch", "remove_watch", "update_watch", "sync_now", "sync_status", "list_conflicts", "resolve_conflict", "pick_watch_folder"],
    "Folder sync is not available in Glimmerhold v1.",
  ],
  [["rename_file", "get_preview_url"], "This file action is not available in Glimmerhold v1."],
  [
    ["get_report", "get_daily_bandwidth", "export_report_csv", "export_report_json", "list_transfer_records", "build_support_bundle_cmd"],
    "Reports are not available in Glimmerhold v1.",
  ],
];

export async function browserFallback(command: string, args: Json): Promise<unknown> {
  for (const [names, message] of REFUSALS) if (names.includes(command)) throw new Error(message);
  switch (command) {
    case "health":
      return fallbackFetch(`${API}/health`, {}, false, command);
    case "get_backend_settings":
      return settingsOf(fallbackCurrentOrigin());
    case "set_backend_settings": {
      const input = inputOf(args, true);
      const typed = isText(input.serverUrl) ? input.serverUrl : "";
      let origin: string;
      try {
        origin = normalizeServerUrl(typed);
      } catch (err) {
        const reason = failureText(err);
        throw new ClientCommandError(command, reason, reason);
      }
      if (origin === DEFAULT_SERVER_URL) removeStored(FALLBACK_SERVER_URL_KEY);
      else writeStored(FALLBACK_SERVER_URL_KEY, origin);
      clearSession();
      return settingsOf(origin);
    }
    case "default_download_directory":
      return "~/Downloads";
    case "restore_session":
      return restoreSession();
    case "login": {
      const input = inputOf(args);
      const answer = await fallbackFetch(
        `${API}/auth/login`,
        { method: "POST", body: { email: input.email, password: input.password, deviceName: input.deviceName, deviceId: input.deviceId } },
        false,
        command,
      );
      if (answer.requires2FA !== true) keepAccountTokens(answer, input.remember !== false);
      return answer;
    }
    case "verify_2fa": {
      const input = inputOf(args);
      const answer = await fallbackFetch(
        `${API}/auth/verify-2fa`,
        {
          method: "POST",
          body: { pendingToken: input.pendingToken, totpCode: input.code, deviceName: input.deviceName, deviceId: input.deviceId },
        },
        false,
        command,
      );
      keepAccountTokens(answer, input.remember !== false);
      return answer;
    }
    case "resolve_link":
      return fallbackFetch(`${API}/auth/link/resolve`, { method: "POST", body: { link: inputOf(args).link } }, false, command);
    case "login_link": {
      const input = inputOf(args);
      const body: Json = { link: input.link };
      if (input.password !== undefined && input.password !== null) body.password = input.password;
      const answer = await fallbackFetch(`${API}/auth/link/login`, { method: "POST", body }, false, command);
      keepScopedToken(answer);
      return answer;
    }
    case "create_room_session": {
      const input = inputOf(args, true);
      const answer = await fallbackFetch(`${API}/rooms/${room(input.roomId)}/session`, { method: "POST", body: {} }, true, command);
      keepScopedToken(answer);
      return answer;
    }
    case "claim_glimmerhold_launch":
      return claimLaunch(inputOf(args));
    case "current_glimmerhold_claim":
      return null;
    case "current_deep_link_intents":
      return [];
    case "logout": {
      const refreshToken = storedRefreshToken() ?? readStored(FALLBACK_REFRESH_TOKEN_KEY, "local");
      let failure: unknown = null;
      if (refreshToken) {
        try {
          await fallbackFetch(`${API}/auth/logout`, { method: "POST", body: { refreshToken } }, false, command);
        } catch (err) {
          failure = err;
        }
      }
      clearSession();
      if (failure) throw failure;
      return { ok: true };
    }
    case "list_rooms":
      return fallbackFetch(`${API}/rooms`, {}, true, command);
    case "list_files": {
      const q = query([
        ["page", args.page, isNumber],
        ["pageSize", args.pageSize, isNumber],
        ["folder", args.folder, notBlank],
        ["query", args.query, notBlank],
      ]);
      return fallbackFetch(`${API}/rooms/${room(args.roomId)}/files${q}`, {}, true, command);
    }
    case "cancel_listing":
      // A fallback request is not held back; there is nothing to cancel.
      return null;
    case "list_manifest": {
      const q = query([["folder", args.folder, notBlank]]);
      return fallbackFetch(`${API}/rooms/${room(args.roomId)}/manifest${q}`, {}, true, command);
    }
    case "enqueue_download": {
      const input = inputOf(args);
      return fallbackFetch(
        `${API}/downloads/create`,
        { method: "POST", body: { roomId: input.roomId, mediaIds: input.mediaIds } },
        true,
        command,
      );
    }
    case "queue_status":
      return [];
    case "get_transfer_settings":
      return { maxConcurrentDownloads: 5, maxConcurrentUploads: 3, downloadBandwidthLimitBps: null, uploadBandwidthLimitBps: null };
    case "set_transfer_settings": {
      const s = (args.settings ?? {}) as Json;
      const count = (v: unknown, d: number) => (v === undefined || v === null || Number(v) === 0 ? d : Number(v));
      const limit = (v: unknown) => (v === undefined || v === null || v === 0 ? null : v);
      return {
        maxConcurrentDownloads: count(s.maxConcurrentDownloads, 5),
        maxConcurrentUploads: count(s.maxConcurrentUploads, 3),
        downloadBandwidthLimitBps: limit(s.downloadBandwidthLimitBps),
        uploadBandwidthLimitBps: limit(s.uploadBandwidthLimitBps),
      };
    }
    case "retry_all_failed":
      return 0;
    case "get_transfer_errors":
      return [];
    case "get_log_path":
      return "";
    case "get_network_status":
      return { online: "online", circuit: "closed" };
    default:
      throw new Error(`Unsupported command in web fallback: ${command}`);
  }
}

/** Forgets the held access token; for tests that simulate a page reload. */
export function resetFallbackMemoryForTests(): void {
  accessToken = null;
}
