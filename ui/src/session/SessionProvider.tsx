import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { fetchPendingDeepLinkIntents, invokeCommand } from "../lib/commands";
import { describeError, friendlyErrorMessage } from "../lib/errors";
import {
  subscribeDeepLinkError,
  subscribeDeepLinkOpen,
  subscribeSessionEnded,
  subscribeSessionSaved,
  type Unsubscribe,
} from "../lib/events";
import type {
  DeepLinkIntent,
  GlimmerholdClaimSummary,
  LinkLoginAnswer,
  LinkResolveResponse,
} from "../lib/types";
import { useToast } from "../toast/ToastProvider";
import { downloadOutcomeToasts, downloadRefusals } from "../transfers/downloadOutcome";
import {
  decideIntent,
  IntentKeyMemory,
  linkSessionLabel,
  restoreOutcome,
  SessionSaves,
  type LinkSession,
  type RawIntent,
  type SessionType,
} from "./sessionModel";

export type IntentHandler = (intent: DeepLinkIntent) => void;

export interface SessionContextValue {
  sessionType: SessionType;
  sessionLabel: string;
  email: string;
  restoring: boolean;
  /** Why the program ended the last session, as a sentence for the sign-in screen; "" when it did not. */
  endedReason: string;
  pendingIntent: DeepLinkIntent | null;
  login(email: string, password: string, remember: boolean): Promise<{ requires2FA: boolean; pendingToken?: string }>;
  verify2fa(pendingToken: string, code: string, remember: boolean): Promise<void>;
  resolveLink(link: string): Promise<LinkResolveResponse>;
  loginLink(link: string, password?: string): Promise<LinkSession>;
  claimGlimmerholdLaunch(server: string, launchToken: string): Promise<GlimmerholdClaimSummary>;
  logout(): Promise<void>;
  consumeIntent(): DeepLinkIntent | null;
  subscribeToIntent(handler: IntentHandler): () => void;
}

const SessionContext = createContext<SessionContextValue | null>(null);

interface SessionState {
  sessionType: SessionType;
  sessionLabel: string;
  email: string;
  restoring: boolean;
  endedReason: string;
}

/** Who is signed in, the session operations, and the page's one intake of deep links. */
export function SessionProvider({ children }: { children?: ReactNode }) {
  const { addToast } = useToast();
  const [state, setState] = useState<SessionState>({
    sessionType: "none",
    sessionLabel: "",
    email: "",
    restoring: true,
    endedReason: "",
  });
  const [pendingIntent, setPendingIntent] = useState<DeepLinkIntent | null>(null);
  const pendingRef = useRef<DeepLinkIntent | null>(null);
  const sessionTypeRef = useRef<SessionType>("none");
  const handlersRef = useRef<IntentHandler[]>([]);
  const memoryRef = useRef(new IntentKeyMemory());
  const savesRef = useRef(new SessionSaves());
  sessionTypeRef.current = state.sessionType;

  const setSession = useCallback((next: Partial<SessionState>) => {
    if (next.sessionType) sessionTypeRef.current = next.sessionType;
    // A session kept in the keyring is an account session: any other ends the wait for its saves.
    if (next.sessionType && next.sessionType !== "account") savesRef.current.forget();
    // A new session forgets why the last one ended.
    const reason = next.sessionType && next.sessionType !== "none" ? { endedReason: "" } : {};
    setState((s) => ({ ...s, ...next, ...reason }));
  }, []);

  const setPending = useCallback((intent: DeepLinkIntent | null) => {
    pendingRef.current = intent;
    setPendingIntent(intent);
  }, []);

  const deliver = useCallback(
    (intent: DeepLinkIntent) => {
      const handlers = handlersRef.current;
      if (handlers.length === 0) {
        setPending(intent);
        return;
      }
      for (const handler of [...handlers]) {
        try {
          handler(intent);
        } catch (err) {
          console.error("deep-link listener error", err);
        }
      }
    },
    [setPending],
  );

  const handleIntent = useCallback(
    (raw: RawIntent) => {
      const decision = decideIntent(raw ?? {}, memoryRef.current, sessionTypeRef.current);
      switch (decision.kind) {
        case "duplicate":
          return;
        case "unsupported":
          addToast(decision.toast, "warning");
          return;
        case "already-signed-in":
          addToast(decision.toast, "info");
          return;
        case "deliver":
          deliver(decision.intent);
          if (decision.toast) addToast(decision.toast, "info");
      }
    },
    [addToast, deliver],
  );

  // Start-up restore, once.
  useEffect(() => {
    let live = true;
    invokeCommand("restore_session")
      .then((answer) => {
        if (!live) return;
        const outcome = restoreOutcome(answer);
        setSession({
          sessionType: outcome.sessionType,
          sessionLabel: outcome.sessionLabel,
          email: outcome.email,
          restoring: false,
        });
        if (outcome.resumeToast) addToast(outcome.resumeToast, "success");
      })
      .catch((err: unknown) => {
        if (!live) return;
        console.warn("restore_session failed", err);
        setSession({ restoring: false });
      });
    return () => {
      live = false;
    };
  }, [addToast, setSession]);

  // Deep-link intake, once.
  useEffect(() => {
    let live = true;
    const unsubscribers: Unsubscribe[] = [];
    const keep = (p: Promise<Unsubscribe>) =>
      void p.then((u) => {
        if (live) unsubscribers.push(u);
        else u();
      });
    keep(subscribeDeepLinkOpen((intent) => live && handleIntent(intent as RawIntent)));
    void fetchPendingDeepLinkIntents().then((intents) => {
      if (!live) return;
      for (const intent of intents) handleIntent(intent as RawIntent);
    });
    // The program ended the account session it could no longer renew: back
    // to the sign-in screen, saying why.
    keep(
      subscribeSessionEnded((reason) => {
        if (!live || sessionTypeRef.current !== "account") return;
        setSession({ sessionType: "none", sessionLabel: "", email: "", endedReason: friendlyErrorMessage("", reason) });
      }),
    );
    // The keyring answered a save the sign-in went on without.
    keep(
      subscribeSessionSaved((saved) => {
        if (!live) return;
        const notice = savesRef.current.answered(saved);
        if (notice) addToast(notice.text, notice.variant);
      }),
    );
    keep(
      subscribeDeepLinkError((rawUrl, reason) => {
        if (!live) return;
        addToast(`Invalid deep link: ${reason}`, "error");
        if (rawUrl) console.warn("deep-link-error", reason, "(link details redacted)");
        else console.warn("deep-link-error", reason);
      }),
    );
    return () => {
      live = false;
      for (const u of unsubscribers) u();
    };
  }, [addToast, handleIntent, setSession]);

  const login = useCallback<SessionContextValue["login"]>(
    async (email, password, remember) => {
      const answer = (await invokeCommand<Record<string, unknown>>("login", { input: { email, password, remember } })) ?? {};
      if (answer.requires2FA === true && typeof answer.pendingToken === "string") {
        return { requires2FA: true, pendingToken: answer.pendingToken };
      }
      setSession({ sessionType: "account", sessionLabel: "", email });
      addToast("Signed in successfully", "success");
      const notice = savesRef.current.signedIn(answer);
      if (notice) addToast(notice.text, notice.variant);
      return { requires2FA: false };
    },
    [addToast, setSession],
  );

  const verify2fa = useCallback<SessionContextValue["verify2fa"]>(
    async (pendingToken, code, remember) => {
      const answer = await invokeCommand("verify_2fa", { input: { pendingToken, code, remember } });
      setSession({ sessionType: "account", sessionLabel: "" });
      addToast("Signed in successfully", "success");
      const notice = savesRef.current.signedIn(answer);
      if (notice) addToast(notice.text, notice.variant);
    },
    [addToast, setSession],
  );

  const resolveLink = useCallback<SessionContextValue["resolveLink"]>(
    async (link) => (await invokeCommand<LinkResolveResponse>("resolve_link", { input: { link } })) ?? {},
    [],
  );

  const loginLink = useCallback<SessionContextValue["loginLink"]>(
    async (link, password) => {
      const input: Record<string, unknown> = { link };
      if (password) input.password = password;
      const answer = (await invokeCommand<Partial<LinkLoginAnswer>>("login_link", { input })) ?? {};
      const actor = answer.actor;
      if (!actor || !actor.roomId) throw new Error("Link session missing room scope.");
      const label = linkSessionLabel(answer.label, actor);
      setSession({ sessionType: "link", sessionLabel: label });
      addToast(`Connected to ${label}`, "success");
      return {
        roomId: actor.roomId,
        actor,
        label,
        storageBackend: typeof answer.storageBackend === "string" && answer.storageBackend ? answer.storageBackend : "bunny",
      };
    },
    [addToast, setSession],
  );

  const claimGlimmerholdLaunch = useCallback<SessionContextValue["claimGlimmerholdLaunch"]>(
    async (server, launchToken) => {
      const answer = await invokeCommand<{ claim?: GlimmerholdClaimSummary; jobId?: unknown; transferIds?: unknown }>(
        "claim_glimmerhold_launch",
        { input: { server, launchToken, enqueueDownload: false } },
      );
      const claim = answer?.claim;
      if (!claim || !claim.roomId) throw new Error("Glimmerhold launch response missing room scope.");
      const label = claim.label || "Glimmerhold download";
      setSession({ sessionType: "link", sessionLabel: label, email: "" });
      addToast(`Connected to ${label}`, "success");
      // A claim that queued its own batch says what came of it, refused
      // files included; a batch of which every file was refused still
      // leaves the claim's sign-in in force, shown above.
      const refusals = downloadRefusals(answer);
      if (typeof answer.jobId === "string" || refusals.length > 0) {
        const queued = Array.isArray(answer.transferIds) ? answer.transferIds.length : 0;
        for (const t of downloadOutcomeToasts(label, queued, refusals)) addToast(t.message, t.variant);
      }
      return claim;
    },
    [addToast, setSession],
  );

  const logout = useCallback(async () => {
    try {
      await invokeCommand("logout");
    } catch (err) {
      addToast(describeError(err).message || "Logout failed", "error");
    }
    setSession({ sessionType: "none", sessionLabel: "", email: "" });
  }, [addToast, setSession]);

  const consumeIntent = useCallback(() => {
    const intent = pendingRef.current;
    if (intent) setPending(null);
    return intent;
  }, [setPending]);

  const subscribeToIntent = useCallback((handler: IntentHandler) => {
    handlersRef.current = [...handlersRef.current, handler];
    return () => {
      handlersRef.current = handlersRef.current.filter((h) => h !== handler);
    };
  }, []);

  const value = useMemo<SessionContextValue>(
    () => ({
      ...state,
      pendingIntent,
      login,
      verify2fa,
      resolveLink,
      loginLink,
      claimGlimmerholdLaunch,
      logout,
      consumeIntent,
      subscribeToIntent,
    }),
    [state, pendingIntent, login, verify2fa, resolveLink, loginLink, claimGlimmerholdLaunch, logout, consumeIntent, subscribeToIntent],
  );
  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

export function useSession(): SessionContextValue {
  const value = useContext(SessionContext);
  if (!value) throw new Error("useSession must be used within SessionProvider");
  return value;
}
