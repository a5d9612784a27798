// Failure texts of commands, and the sentences the user sees for them.
import { connectedServerOrigin } from "./connection";
import { diskFullMessage } from "./diskFull";

const REQUEST_FAILED = "Request failed.";

/**
 * Any thrown value as text. String() itself throws for objects without a
 * usable conversion (a null prototype, a throwing toString), and a helper
 * that reports failures must not fail.
 */
export function toText(value: unknown): string {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

/** The failure text of a rejection: an error's message, else the value as text. */
export function failureText(value: unknown): string {
  return value instanceof Error ? value.message : toText(value);
}

/** A command that failed; `message` is the sentence shown to the user. */
export class ClientCommandError extends Error {
  readonly command: string;
  readonly rawMessage: string;

  constructor(command: string, rawMessage: string, message: string) {
    super(message);
    this.name = "ClientCommandError";
    this.command = command;
    this.rawMessage = rawMessage;
  }
}

/** Builds the error for a failed command from its failure text. */
export function commandError(command: string, rawMessage: string): ClientCommandError {
  return new ClientCommandError(command, rawMessage, friendlyErrorMessage(command, rawMessage));
}

/** Shown for a reply the program could not read. */
export const UNREADABLE_REPLY =
  "The server sent an answer this version cannot read. Check for an update of Tessellane Link, or try again later.";

/** Shown while the program holds its calls to a server that kept failing. */
export const CIRCUIT_OPEN =
  "The server failed several times; the program waits a minute before asking it again.";

// The program's text for a reply its JSON reader refused: the network kind's
// prefix, the reader's problem, and where the reader stopped.
const UNREADABLE_REPLY_FORM = /^network error: .* at line \d+ column \d+$/s;

/** Whether a (lower-cased) failure text is a reply the program could not read. */
export function isUnreadableReply(lower: string): boolean {
  return UNREADABLE_REPLY_FORM.test(lower);
}

const hasAny = (text: string, phrases: readonly string[]) => phrases.some((p) => text.includes(p));

type Row = {
  test: (lower: string, command: string) => boolean;
  sentence: (command: string) => string;
};

// Tested in order; the first row that matches decides. Several phrases are
// short ("tls", "dns", "network"), so the order is what keeps, for example, a
// certificate failure of the transport from reading as "cannot reach".
const ROWS: readonly Row[] = [
  {
    // A reply the JSON reader refused: the server answered, but not in a
    // form this version reads. It is network-kind in the program, and its
    // problem text may hold any word ("network", "timed out"), so it is
    // known by its fixed form, ahead of every phrase.
    test: (t) => isUnreadableReply(t),
    sentence: () => UNREADABLE_REPLY,
  },
  {
    // The backend refuses a wrong two-factor code as invalid credentials
    // too; it is not a wrong e-mail or password and must not read as one.
    test: (t, command) =>
      t.includes("invalid credentials") && (command === "verify_2fa" || hasAny(t, ["two-factor code", "2fa code", "totp", "authentication code"])),
    sentence: () => "The authentication code is incorrect or expired. Enter the current code from your authenticator app.",
  },
  {
    test: (t) => t.includes("invalid credentials"),
    sentence: () => "Login failed: email or password is incorrect.",
  },
  {
    test: (t) => hasAny(t, ["two-factor required", "requires2fa"]),
    sentence: () => "Two-factor authentication is required for this account.",
  },
  {
    test: (t) => hasAny(t, ["link not found", "unsupported link format"]),
    sentence: () =>
      "Link is invalid, expired, or unsupported. Paste the complete Tessellane link and try again.",
  },
  {
    test: (t) => t.includes("coming soon") && t.includes("website uploader"),
    sentence: () => "Uploads are not available for this room or share link.",
  },
  {
    test: (t) => hasAny(t, ["password required", "invalid password"]),
    sentence: () => "Link password is missing or incorrect.",
  },
  {
    test: (t) => hasAny(t, ["room access denied", "forbidden"]),
    sentence: () => "Access denied for this room or link scope.",
  },
  {
    test: (t) => hasAny(t, ["authentication required", "unauthorized"]),
    sentence: () => "Session expired or unauthorized. Please sign in again.",
  },
  {
    test: (t) => t.includes("error decoding response body"),
    sentence: (command) =>
      command === "list_files"
        ? "The file list could not be loaded. Update Glimmerhold and try again."
        : "The server returned data this version of Glimmerhold could not read. Update the app and try again.",
  },
  {
    // The breaker's own text, whole: the program sends nothing for a minute.
    test: (t) => t === "circuit breaker open",
    sentence: () => CIRCUIT_OPEN,
  },
  {
    test: (t) => hasAny(t, ["read-only file system", "os error 30"]),
    sentence: () => "Selected destination is read-only. Pick a writable folder in your home directory.",
  },
  {
    test: (t) => t.includes("create destination failed"),
    sentence: () =>
      "Cannot write to the selected download folder. Choose a writable folder (for example your Downloads folder).",
  },
  {
    test: (t) => t.includes("stale partial download"),
    sentence: () => "A stale partial download was discarded and the transfer restarted cleanly.",
  },
  {
    test: (t) => hasAny(t, ["certificate", "tls", "ssl"]),
    sentence: () =>
      "A secure connection could not be established. Check the server certificate and try again.",
  },
  {
    test: (t) => hasAny(t, ["connection refused", "dns", "failed to lookup address", "timed out", "network"]),
    sentence: () =>
      `Cannot reach ${connectedServerOrigin()}. Check your connection or Connection settings and try again.`,
  },
  {
    test: (t) => hasAny(t, ["internal server error", "http 500"]),
    sentence: () => "The server could not complete the request. Try again in a moment.",
  },
  {
    test: (t, command) => t.includes("not found") && command === "list_files",
    sentence: () => "Room was not found for this session scope.",
  },
];

/** The sentence shown for a command's failure text. */
export function friendlyErrorMessage(command: string, rawMessage: string): string {
  // A full disk is told with its numbers, which only the text itself holds here.
  const diskFull = diskFullMessage(rawMessage);
  if (diskFull !== null) return diskFull;
  const lower = rawMessage.toLowerCase();
  for (const row of ROWS) {
    if (row.test(lower, command)) return row.sentence(command);
  }
  return rawMessage === "" ? REQUEST_FAILED : rawMessage;
}

/** What a screen shows for a caught failure: the sentence and the raw text. */
export interface DisplayError {
  message: string;
  rawMessage: string;
}

export function describeError(value: unknown): DisplayError {
  if (value instanceof ClientCommandError) {
    return { message: value.message, rawMessage: value.rawMessage };
  }
  if (value instanceof Error) {
    return { message: value.message, rawMessage: value.message };
  }
  return { message: REQUEST_FAILED, rawMessage: toText(value) };
}
