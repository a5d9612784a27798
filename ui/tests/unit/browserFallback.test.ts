import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { browserFallback, resetFallbackMemoryForTests } from "../../src/lib/browserFallback";
import { ClientCommandError } from "../../src/lib/errors";
import { DEFAULT_SERVER_URL } from "../../src/lib/serverUrl";

// Local and session storage as two Maps, and fetch as a recorder with queued answers.
let local: Map<string, string>;
let session: Map<string, string>;
let requests: Array<{ url: string; method: string; headers: Record<string, string>; body: unknown }>;
let answers: Array<() => Response>;

const store = (data: Map<string, string>) => ({
  getItem: (k: string) => data.get(k) ?? null,
  setItem: (k: string, v: string) => void data.set(k, String(v)),
  removeItem: (k: string) => void data.delete(k),
});

const json = (status: number, body: unknown) => () =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
const raw = (status: number, text: string) => () => new Response(text, { status });

beforeEach(() => {
  local = new Map([["tllink_backend_server_url", "http://127.0.0.1:9999"]]);
  session = new Map();
  requests = [];
  answers = [];
  vi.stubGlobal("localStorage", store(local));
  vi.stubGlobal("sessionStorage", store(session));
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    requests.push({
      url,
      method: init.method ?? "GET",
      headers: (init.headers ?? {}) as Record<string, string>,
      body: init.body ? JSON.parse(String(init.body)) : undefined,
    });
    const next = answers.shift();
    if (!next) throw new TypeError("Failed to fetch");
    return next();
  });
  resetFallbackMemoryForTests();
});
afterEach(() => vi.unstubAllGlobals());

async function failure(p: Promise<unknown>): Promise<ClientCommandError | Error> {
  try {
    await p;
  } catch (err) {
    return err as Error;
  }
  throw new Error("expected a failure");
}

const API = "http://127.0.0.1:9999/api/desktop-transfer/v1";

describe("tokens", () => {
  it("keeps the refresh token in session storage only and the access token in memory", async () => {
    local.set("tllink_refresh_token", "old-from-an-earlier-build");
    answers.push(json(200, { accessToken: "acc-1", refreshToken: "ref-1", user: { email: "d@x" } }));
    await browserFallback("login", { input: { email: "d@x", password: "pw", remember: true } });
    expect(session.get("tllink_refresh_token")).toBe("ref-1");
    expect(local.has("tllink_refresh_token")).toBe(false);
    expect([...local.keys()]).toEqual(["tllink_backend_server_url"]);

    answers.push(json(200, { rooms: [] }));
    await browserFallback("list_rooms", {});
    expect(requests[1]!.headers.authorization).toBe("Bearer acc-1");
    expect(requests[0]!.headers.authorization).toBeUndefined();
  });

  it("without Keep me signed in stores nothing and removes an older token; restore then restores nothing", async () => {
    session.set("tllink_refresh_token", "older");
    answers.push(json(200, { accessToken: "a", refreshToken: "r" }));
    await browserFallback("login", { input: { email: "d@x", password: "pw", remember: false } });
    expect(session.has("tllink_refresh_token")).toBe(false);
    resetFallbackMemoryForTests();
    await expect(browserFallback("restore_session", {})).resolves.toEqual({ restored: false });
    expect(requests).toHaveLength(1);
  });

  it("restores with the stored token; an unauthorized refusal restores nothing, other failures fail", async () => {
    session.set("tllink_refresh_token", "r1");
    answers.push(json(200, { accessToken: "a2", refreshToken: "r2", user: { email: "d@x" } }));
    await expect(browserFallback("restore_session", {})).resolves.toEqual({ restored: true, email: "d@x" });
    expect(requests[0]!.body).toEqual({ refreshToken: "r1" });
    expect(session.get("tllink_refresh_token")).toBe("r2");

    answers.push(json(401, { error: "unauthorized", message: "Invalid refresh token" }));
    await expect(browserFallback("restore_session", {})).resolves.toEqual({ restored: false });
    expect(session.has("tllink_refresh_token")).toBe(false);

    session.set("tllink_refresh_token", "r3");
    answers.push(json(500, {}));
    const err = (await failure(browserFallback("restore_session", {}))) as ClientCommandError;
    expect(err.rawMessage).toBe("HTTP 500");
    expect(session.has("tllink_refresh_token")).toBe(false);
  });

  it("a failed sign-out still clears the stored token", async () => {
    session.set("tllink_refresh_token", "r1");
    const err = await failure(browserFallback("logout", {}));
    expect(err).toBeInstanceOf(ClientCommandError);
    expect(session.has("tllink_refresh_token")).toBe(false);
  });
});

describe("requests", () => {
  it("escapes room ids in paths and builds queries with URLSearchParams", async () => {
    answers.push(json(200, {}), json(200, {}), json(200, {}), json(200, {}));
    await browserFallback("list_manifest", { roomId: "../admin?x=1#", folder: "Footage/Day 1&b=2" });
    await browserFallback("list_manifest", { roomId: "r", folder: "   " });
    await browserFallback("list_files", { roomId: "r", page: 2, folder: " " });
    await browserFallback("list_files", { roomId: "r", page: 1, pageSize: 50, folder: "a", query: "x y" });
    expect(requests.map((r) => r.url)).toEqual([
      `${API}/rooms/..%2Fadmin%3Fx%3D1%23/manifest?folder=Footage%2FDay+1%26b%3D2`,
      `${API}/rooms/r/manifest`,
      `${API}/rooms/r/files?page=2`,
      `${API}/rooms/r/files?page=1&pageSize=50&folder=a&query=x+y`,
    ]);
  });

  it.each([
    [json(401, { error: "invalid_credentials", message: "Invalid credentials" }), "Invalid credentials", "Login failed: email or password is incorrect."],
    [json(404, { error: "Link not found" }), "Link not found", "Link is invalid, expired, or unsupported. Paste the complete Tessellane link and try again."],
    [raw(500, "<html>oops</html>"), "HTTP 500", "The server could not complete the request. Try again in a moment."],
    [raw(200, "not json"), "Invalid JSON response body", "The server returned data this version of Glimmerhold could not read. Update the app and try again."],
    [json(200, [1, 2]), "Invalid JSON response body", "The server returned data this version of Glimmerhold could not read. Update the app and try again."],
  ])("an answer becomes the failure %#", async (answer, rawMessage, message) => {
    answers.push(answer);
    const err = (await failure(browserFallback("login", { input: { email: "a", password: "b" } }))) as ClientCommandError;
    expect(err).toBeInstanceOf(ClientCommandError);
    expect([err.command, err.rawMessage, err.message]).toEqual(["login", rawMessage, message]);
  });
});

describe("settings and refusals", () => {
  it("stores a non-default origin, removes the key for the default, and signs out both times", async () => {
    session.set("tllink_refresh_token", "r");
    await expect(browserFallback("set_backend_settings", { input: { serverUrl: " http://localhost:8080/ " } })).resolves.toEqual({
      serverUrl: "http://localhost:8080",
      defaultServerUrl: DEFAULT_SERVER_URL,
      isDefault: false,
    });
    expect(local.get("tllink_backend_server_url")).toBe("http://localhost:8080");
    expect(session.has("tllink_refresh_token")).toBe(false);
    await browserFallback("set_backend_settings", { serverUrl: DEFAULT_SERVER_URL });
    expect(local.has("tllink_backend_server_url")).toBe(false);
    const err = (await failure(browserFallback("set_backend_settings", { input: { serverUrl: "http://example.com" } }))) as ClientCommandError;
    expect([err.message, err.rawMessage]).toEqual(["Connection URLs require HTTPS outside this computer.", "Connection URLs require HTTPS outside this computer."]);
  });

  it("refuses a launch claim for another origin before any request", async () => {
    const err = (await failure(
      browserFallback("claim_glimmerhold_launch", { input: { server: "https://other.example", launchToken: "t" } }),
    )) as ClientCommandError;
    expect(err.rawMessage).toBe(
      "invalid input: This link targets https://other.example, but Glimmerhold is connected to http://127.0.0.1:9999. Change Connection settings before opening it",
    );
    expect(requests).toEqual([]);
  });

  it("claims at the current origin and queues nothing when asked not to", async () => {
    answers.push(json(200, { accessToken: "scoped", roomId: "room-a", mediaIds: ["m1"], label: "L" }));
    const answer = await browserFallback("claim_glimmerhold_launch", { input: { server: " ", launchToken: "t", enqueueDownload: false } });
    expect(answer).toEqual({ claim: { accessToken: "scoped", roomId: "room-a", mediaIds: ["m1"], label: "L" }, transferIds: [] });
    expect(requests.map((r) => r.url)).toEqual([`${API}/auth/glimmerhold/claim`]);
  });

  it.each([
    ["pause_transfer", "Unsupported command in web fallback: pause_transfer"],
    ["enqueue_upload_many", "Uploads are not available for this room or share link."],
    ["get_preview_url", "This file action is not available in Glimmerhold v1."],
    ["pick_upload_files", "File picker requires the desktop app (Tessellane Glimmerhold for Linux)"],
  ])("%s is refused", async (command, message) => {
    const err = await failure(browserFallback(command, {}));
    expect(err.message).toBe(message);
  });

  it("echoes transfer settings with defaults for zero or absent values", async () => {
    await expect(
      browserFallback("set_transfer_settings", { settings: { maxConcurrentDownloads: 0, maxConcurrentUploads: 7, uploadBandwidthLimitBps: 0 } }),
    ).resolves.toEqual({ maxConcurrentDownloads: 5, maxConcurrentUploads: 7, downloadBandwidthLimitBps: null, uploadBandwidthLimitBps: null });
  });
});
