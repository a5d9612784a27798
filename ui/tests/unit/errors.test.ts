import { afterEach, describe, expect, it, vi } from "vitest";
import {
  CIRCUIT_OPEN,
  ClientCommandError,
  describeError,
  friendlyErrorMessage,
  UNREADABLE_REPLY,
} from "../../src/lib/errors";
import { DEFAULT_SERVER_URL, recordConnectedServerOrigin } from "../../src/lib/serverUrl";
import { SHELL_IPC_GLOBAL } from "../../src/lib/shellIpc";

const UNREACHABLE = (origin: string) =>
  `Cannot reach ${origin}. Check your connection or Connection settings and try again.`;
const SECURE = "A secure connection could not be established. Check the server certificate and try again.";
const WRONG_CODE = "The authentication code is incorrect or expired. Enter the current code from your authenticator app.";
const INVALID_LINK =
  "Link is invalid, expired, or unsupported. Paste the complete Tessellane link and try again.";

describe("friendlyErrorMessage", () => {
  // [command, failure text, expected sentence]
  const cases: Array<[string, string, string]> = [
    ["login", "server error 401: Invalid credentials", "Login failed: email or password is incorrect."],
    // A wrong two-factor code is refused as invalid credentials; it gets its own sentence.
    ["verify_2fa", "server error 401: Invalid credentials: the two-factor code is not valid", WRONG_CODE],
    ["verify_2fa", "server error 401: Invalid credentials", WRONG_CODE],
    ["login", "server error 401: invalid credentials (2FA code rejected)", WRONG_CODE],
    ["login", "server error 401: Two-factor required", "Two-factor authentication is required for this account."],
    ["login", "REQUIRES2FA", "Two-factor authentication is required for this account."],
    ["resolve_link", "server error 404: link not found", INVALID_LINK],
    ["resolve_link", "Unsupported link format", INVALID_LINK],
    ["enqueue_upload_many", "Coming soon: use the Website Uploader", "Uploads are not available for this room or share link."],
    // "coming soon" alone is not enough for row 4.
    ["enqueue_upload_many", "coming soon", "coming soon"],
    ["login_link", "server error 401: password required", "Link password is missing or incorrect."],
    ["login_link", "server error 401: Invalid password", "Link password is missing or incorrect."],
    ["list_rooms", "forbidden", "Access denied for this room or link scope."],
    ["list_rooms", "Room access denied", "Access denied for this room or link scope."],
    ["list_rooms", "authentication required", "Session expired or unauthorized. Please sign in again."],
    ["list_rooms", "HTTP 401 Unauthorized", "Session expired or unauthorized. Please sign in again."],
    ["list_files", "error decoding response body", "The file list could not be loaded. Update Glimmerhold and try again."],
    [
      "list_rooms",
      "network error: error decoding response body",
      "The server returned data this version of Glimmerhold could not read. Update the app and try again.",
    ],
    ["enqueue_download", "Read-only file system (os error 30)", "Selected destination is read-only. Pick a writable folder in your home directory."],
    ["enqueue_download", "io error: os error 30", "Selected destination is read-only. Pick a writable folder in your home directory."],
    [
      "enqueue_download",
      "io error: create destination failed: permission denied",
      "Cannot write to the selected download folder. Choose a writable folder (for example your Downloads folder).",
    ],
    ["queue_status", "stale partial download", "A stale partial download was discarded and the transfer restarted cleanly."],
    ["list_rooms", "invalid peer certificate", SECURE],
    ["list_rooms", "SSL handshake failed", SECURE],
    ["list_rooms", "connection refused", UNREACHABLE(DEFAULT_SERVER_URL)],
    ["list_rooms", "dns error: failed to lookup address information", UNREACHABLE(DEFAULT_SERVER_URL)],
    ["list_rooms", "operation timed out", UNREACHABLE(DEFAULT_SERVER_URL)],
    ["list_rooms", "server error 500: Internal Server Error", "The server could not complete the request. Try again in a moment."],
    ["list_rooms", "HTTP 500", "The server could not complete the request. Try again in a moment."],
    ["list_files", "not found", "Room was not found for this session scope."],
    // A plain not-found of any other command stays as it came.
    ["list_rooms", "not found", "not found"],
    ["list_rooms", "Something odd: Quota", "Something odd: Quota"],
    ["list_rooms", "", "Request failed."],
  ];
  it.each(cases)("%s: %j", (command, raw, expected) => {
    expect(friendlyErrorMessage(command, raw)).toBe(expected);
  });

  // Where a text holds the phrases of several rows, the earlier row wins.
  const precedence: Array<[string, string, string]> = [
    ["certificate before network", "network error: invalid certificate", SECURE],
    ["tls inside a longer word before network", "network error: settlsomething", SECURE],
    ["forbidden before network", "network error: forbidden", "Access denied for this room or link scope."],
    ["credentials before two-factor", "invalid credentials; two-factor required", "Login failed: email or password is incorrect."],
    ["link not found before list_files not found", "link not found", INVALID_LINK],
    ["password before forbidden", "forbidden: invalid password", "Link password is missing or incorrect."],
    ["forbidden before unauthorized", "unauthorized forbidden", "Access denied for this room or link scope."],
    ["network before http 500", "network error: http 500", UNREACHABLE(DEFAULT_SERVER_URL)],
  ];
  it.each(precedence)("%s", (_name, raw, expected) => {
    expect(friendlyErrorMessage("list_files", raw)).toBe(expected);
  });

  // A reply the program's JSON reader refused is network-kind by its prefix;
  // the server did answer, so it never reads as "cannot reach", whatever
  // words the reader's problem quotes.
  const unreadable: Array<[string, string, string]> = [
    ["list_files", "network error: missing field `roomId` at line 1 column 57", UNREADABLE_REPLY],
    ["list_rooms", "network error: EOF while parsing a value at line 1 column 0", UNREADABLE_REPLY],
    ["list_manifest", "network error: trailing characters at line 2 column 3", UNREADABLE_REPLY],
    [
      "list_files",
      'network error: invalid type: string "network timed out", expected u64 at line 4 column 31',
      UNREADABLE_REPLY,
    ],
    ["list_files", "network error: invalid certificate name at line 1 column 9", UNREADABLE_REPLY],
    // The transport's own failures still read as the server out of reach.
    ["list_files", "network error: error sending request", UNREACHABLE(DEFAULT_SERVER_URL)],
    ["list_files", "network error: connection refused at the proxy", UNREACHABLE(DEFAULT_SERVER_URL)],
    // Only the program's whole form counts: a position inside another text is not one.
    ["list_files", "network error: missing field at line 1 column 5; retrying", UNREACHABLE(DEFAULT_SERVER_URL)],
    ["list_files", "io error: bad data at line 1 column 5", "io error: bad data at line 1 column 5"],
  ];
  it.each(unreadable)("%s: a reply it cannot read: %j", (command, raw, expected) => {
    expect(friendlyErrorMessage(command, raw)).toBe(expected);
  });

  it.each(["list_files", "list_manifest", "create_room_session"])("%s: the open breaker in words", (command) => {
    expect(friendlyErrorMessage(command, "circuit breaker open")).toBe(CIRCUIT_OPEN);
  });

  describe("inside the shell", () => {
    afterEach(() => {
      vi.unstubAllGlobals();
      recordConnectedServerOrigin(DEFAULT_SERVER_URL);
    });

    it("names the origin the program last reported", () => {
      vi.stubGlobal("window", { [SHELL_IPC_GLOBAL]: {} });
      recordConnectedServerOrigin("https://files.example.test:8443");
      expect(friendlyErrorMessage("list_rooms", "network error: connection refused")).toBe(
        UNREACHABLE("https://files.example.test:8443"),
      );
    });
  });
});

describe("describeError", () => {
  it("gives a command error's sentence and raw text", () => {
    const err = new ClientCommandError("login", "server error 401: invalid credentials", "Login failed.");
    expect(err).toBeInstanceOf(Error);
    expect(err.name).toBe("ClientCommandError");
    expect(describeError(err)).toEqual({ message: "Login failed.", rawMessage: "server error 401: invalid credentials" });
  });

  it("gives another error's message as both texts", () => {
    expect(describeError(new TypeError("boom"))).toEqual({ message: "boom", rawMessage: "boom" });
  });

  it.each<[string, unknown, string]>([
    ["a string", "just text", "just text"],
    ["a number", 42, "42"],
    ["undefined", undefined, "undefined"],
    ["null", null, "null"],
    ["an object", { a: 1 }, "[object Object]"],
    // String() throws for these; describing a failure must not fail in turn.
    ["an object without prototype", Object.create(null), "[object Object]"],
    ["a throwing toString", { toString: () => { throw new Error("no"); } }, "[object Object]"],
  ])("gives 'Request failed.' for %s", (_name, value, raw) => {
    expect(describeError(value)).toEqual({ message: "Request failed.", rawMessage: raw });
  });
});
