// The pure parts of the page's session: deep-link intents (keys, memory,
// normalising), the outcome of the start-up restore and the rooms that stand
// for a share-link session.
import type { RoomEntry } from "../files/fileModel";
import type { DeepLinkAction, DeepLinkIntent, LinkLoginActor } from "../lib/types";

export type SessionType = "none" | "account" | "link";

/** An intent as events and the pending list deliver it: any member may be missing. */
export type RawIntent = Partial<Record<keyof DeepLinkIntent, unknown>>;

const MAX_REMEMBERED_INTENTS = 25;

const text = (v: unknown) => (typeof v === "string" ? v : "");

/** The de-duplication key: the raw URL, else the intent's members joined. */
export function intentKey(intent: RawIntent): string {
  const raw = text(intent.rawUrl);
  if (raw) return raw;
  const media = Array.isArray(intent.mediaIds) ? intent.mediaIds.map(text).join(",") : "";
  return [text(intent.action), text(intent.server), text(intent.launchToken), text(intent.slug), text(intent.token), media].join("|");
}

/** Remembers the last 25 intent keys; `remember` says whether a key is new. */
export class IntentKeyMemory {
  private readonly keys: string[] = [];

  remember(key: string): boolean {
    if (this.keys.includes(key)) return false;
    this.keys.push(key);
    if (this.keys.length > MAX_REMEMBERED_INTENTS) this.keys.shift();
    return true;
  }
}

const ACTIONS: readonly DeepLinkAction[] = ["login", "room", "review", "download"];

export function normalizeIntentAction(action: unknown): DeepLinkAction | null {
  const lower = text(action).toLowerCase();
  return (ACTIONS as readonly string[]).includes(lower) ? (lower as DeepLinkAction) : null;
}

const orNull = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);

export function normalizeIntent(intent: RawIntent, action: DeepLinkAction): DeepLinkIntent {
  const out: DeepLinkIntent = {
    action,
    slug: orNull(intent.slug),
    subroom: orNull(intent.subroom),
    token: orNull(intent.token),
    server: orNull(intent.server),
    launchToken: orNull(intent.launchToken),
    mediaIds: Array.isArray(intent.mediaIds) ? intent.mediaIds.filter((m): m is string => typeof m === "string") : [],
  };
  if (typeof intent.rawUrl === "string") out.rawUrl = intent.rawUrl;
  return out;
}

/** What the intent handler does with one arriving intent. */
export type IntentDecision =
  | { kind: "duplicate" }
  | { kind: "unsupported"; toast: string }
  | { kind: "already-signed-in"; toast: string }
  | { kind: "deliver"; intent: DeepLinkIntent; toast?: string };

export function decideIntent(raw: RawIntent, memory: IntentKeyMemory, sessionType: SessionType): IntentDecision {
  if (!memory.remember(intentKey(raw))) return { kind: "duplicate" };
  const action = normalizeIntentAction(raw.action);
  if (!action) {
    const shown = text(raw.action) || "unknown";
    return { kind: "unsupported", toast: `Ignored unsupported deep link action: ${shown}` };
  }
  const intent = normalizeIntent(raw, action);
  if (action === "login") {
    if (sessionType !== "none") return { kind: "already-signed-in", toast: "Already signed in" };
    return { kind: "deliver", intent, toast: "Opening sign-in from a Tessellane link" };
  }
  return { kind: "deliver", intent };
}

/**
 * The link to prefill in the share-link form from a pending intent. A link
 * that carries a share token or a launch token is not put on screen: the
 * field would show a secret anybody looking at the screen could copy.
 */
export function prefillLinkOf(intent: DeepLinkIntent | null): string {
  if (!intent || !intent.rawUrl) return "";
  if (intent.token || intent.launchToken) return "";
  return intent.rawUrl;
}

/**
 * The pending link that carries a token: never put on screen, but opened as
 * it is when the user opens it from the share-link form. "" when none.
 */
export function hiddenLinkOf(intent: DeepLinkIntent | null): string {
  if (!intent || !intent.rawUrl) return "";
  return intent.token || intent.launchToken ? intent.rawUrl : "";
}

/** Shown when "Keep me signed in" was asked for and the keyring could not keep the session. */
export const SESSION_NOT_KEPT =
  "Signed in, but the system keyring could not save your session. You will need to sign in again the next time Tessellane Link starts.";

/** Shown when the keyring has not answered the sign-in's save yet (it may be asking for its own password). */
export const SESSION_SAVE_PENDING =
  "Signed in. The system keyring has not answered yet: your session will be saved once it does.";

/** Shown when the keyring kept a session after the sign-in had gone on without it. */
export const SESSION_SAVED_LATER =
  "The system keyring saved your session: you will stay signed in the next time Tessellane Link starts.";

export interface SessionSaveNotice {
  text: string;
  variant: "success" | "info" | "warning";
}

/**
 * What the page says of the saves of "Keep me signed in". A sign-in answer's
 * `sessionStored` is true (kept), false (the user asked to stay signed in
 * and the program could not store the session: no keyring, a keyring that
 * refused, or no refresh token from the server), "pending" (the keyring has
 * not answered yet; a "session-saved" event tells the outcome once it does)
 * or absent or null (nothing asked). Each pending save is answered by one
 * event, in order; a session that ends meanwhile waits for none of them.
 */
export class SessionSaves {
  private pending = 0;

  /** The notice a sign-in answer calls for; null when there is nothing to say. */
  signedIn(answer: unknown): SessionSaveNotice | null {
    const stored = ((answer ?? {}) as Record<string, unknown>).sessionStored;
    if (stored === false) return { text: SESSION_NOT_KEPT, variant: "warning" };
    if (stored !== "pending") return null;
    this.pending += 1;
    return { text: SESSION_SAVE_PENDING, variant: "info" };
  }

  /** The keyring answered a save the page was told was on its way; null when none of this session is. */
  answered(saved: boolean): SessionSaveNotice | null {
    if (this.pending === 0) return null;
    this.pending -= 1;
    return saved ? { text: SESSION_SAVED_LATER, variant: "success" } : { text: SESSION_NOT_KEPT, variant: "warning" };
  }

  /** The account session ended: the saves still on their way are no longer this page's to tell. */
  forget(): void {
    this.pending = 0;
  }
}

export interface RestoreOutcome {
  sessionType: SessionType;
  sessionLabel: string;
  email: string;
  resumeToast: string | null;
}

/** The session that a `restore_session` answer stands for. */
export function restoreOutcome(answer: unknown): RestoreOutcome {
  const a = (answer ?? {}) as Record<string, unknown>;
  if (a.restored !== true) return { sessionType: "none", sessionLabel: "", email: "", resumeToast: null };
  const link = a.sessionType === "link";
  const n = a.resumedTransfers;
  const resumeToast =
    typeof n === "number" && n > 0 ? `Resumed ${n} interrupted transfer${n === 1 ? "" : "s"}.` : null;
  if (link) {
    return {
      sessionType: "link",
      sessionLabel: typeof a.label === "string" ? a.label : "Glimmerhold download",
      email: "",
      resumeToast,
    };
  }
  return { sessionType: "account", sessionLabel: "", email: typeof a.email === "string" ? a.email : "", resumeToast };
}

/** Result of a share-link sign-in. */
export interface LinkSession {
  roomId: string;
  actor: LinkLoginActor;
  label: string;
  storageBackend: string;
}

export function linkSessionLabel(label: unknown, actor: Partial<LinkLoginActor> | undefined): string {
  if (typeof label === "string" && label) return label;
  if (actor?.scopeKey) return actor.scopeKey;
  return "Scoped Link";
}

/** The room that stands for a share-link session. */
export function linkRoomEntry(session: LinkSession): RoomEntry {
  const { actor } = session;
  return {
    id: actor.subroomId ? `${session.roomId}:subroom:${actor.subroomId}` : session.roomId,
    roomId: session.roomId,
    name: session.label,
    slug: actor.scopeKey || session.roomId,
    accessLevel: "LINK",
    reviewRoomId: actor.reviewRoomId ?? null,
    storageBackend: session.storageBackend || "bunny",
    viewerCanUpload: Boolean(actor.canUpload),
    viewerCanDownload: Boolean(actor.canDownload),
    subroomId: actor.subroomId ?? null,
    subroomSlug: null,
    subroomName: null,
  };
}
