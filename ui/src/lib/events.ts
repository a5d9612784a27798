// Subscriptions to the events the desktop shell emits. Each resolves to a
// function that ends the subscription; a subscription that cannot be made
// (always the case outside the shell) resolves to a function doing nothing.
import { traced } from "./benchTrace";
import { shellIpc, type ShellEventHandler } from "./shellIpc";
import type { DeepLinkIntent, ProgressEvent } from "./types";

export type Unsubscribe = () => void;

const noop: Unsubscribe = () => {};

async function subscribe(event: string, handler: ShellEventHandler): Promise<Unsubscribe> {
  try {
    const ipc = shellIpc();
    const id = await ipc.listen(event, (payload) => traced(`event:${event}`, () => handler(payload)));
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      ipc.unlisten(event, id).catch((err: unknown) => console.warn(`unlisten ${event} failed`, err));
    };
  } catch {
    return noop;
  }
}

export function subscribeTransferProgress(handler: (event: ProgressEvent) => void): Promise<Unsubscribe> {
  return subscribe("transfer-progress", (payload) => handler(payload as ProgressEvent));
}

/** The program's progress relay fell behind and dropped events (the payload says how many). */
export function subscribeTransferProgressLagged(handler: (missed: number) => void): Promise<Unsubscribe> {
  return subscribe("transfer-progress-lagged", (payload) => {
    const missed = Number((payload as { missed?: unknown } | null)?.missed);
    handler(Number.isFinite(missed) ? missed : 0);
  });
}

export function subscribeDeepLinkOpen(handler: (intent: DeepLinkIntent) => void): Promise<Unsubscribe> {
  return subscribe("deep-link-open", (payload) => handler(payload as DeepLinkIntent));
}

export function subscribeDeepLinkError(handler: (rawUrl: string, reason: string) => void): Promise<Unsubscribe> {
  return subscribe("deep-link-error", (payload) => {
    const record = (payload ?? {}) as { rawUrl?: unknown; reason?: unknown };
    const rawUrl = typeof record.rawUrl === "string" ? record.rawUrl : "";
    const reason = typeof record.reason === "string" ? record.reason : "Unknown error";
    handler(rawUrl, reason);
  });
}

/**
 * The program ended the account session (the backend refused to renew it);
 * the payload's reason is the failure text ("authentication required").
 */
export function subscribeSessionEnded(handler: (reason: string) => void): Promise<Unsubscribe> {
  return subscribe("session-ended", (payload) => {
    const reason = (payload as { reason?: unknown } | null)?.reason;
    handler(typeof reason === "string" && reason !== "" ? reason : "authentication required");
  });
}

/**
 * The keyring answered a session save that a sign-in could not wait for:
 * `saved` true when it kept the session, false when it refused.
 */
export function subscribeSessionSaved(handler: (saved: boolean) => void): Promise<Unsubscribe> {
  return subscribe("session-saved", (payload) => handler((payload as { saved?: unknown } | null)?.saved === true));
}
