import { ArrowRight, Settings } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type FormEvent } from "react";
import { BrandWordmark, Button, Spinner, TextField } from "../components";
import type { RoomEntry } from "../files/fileModel";
import { invokeCommand } from "../lib/commands";
import { describeError } from "../lib/errors";
import { readStored, writeStored } from "../lib/storage";
import { useSession } from "../session/SessionProvider";
import { hiddenLinkOf, linkRoomEntry, prefillLinkOf } from "../session/sessionModel";
import { ConnectionSettingsDialog } from "./ConnectionSettingsDialog";

export const REMEMBER_LOGIN_KEY = "remember-login";

interface DisplayPair {
  message: string;
  rawMessage: string;
}

function ErrorCard({ error }: { error: DisplayPair | null }) {
  if (!error) return null;
  return (
    <div className="login-error-card" role="alert">
      <p>{error.message}</p>
      {error.rawMessage && error.rawMessage !== error.message && <p className="login-error-raw">{error.rawMessage}</p>}
    </div>
  );
}

/** Opens the log folder, or shows the log file's path when the folder cannot be opened. */
export async function showLogs(): Promise<void> {
  try {
    await invokeCommand("reveal_log_folder");
  } catch {
    try {
      const path = await invokeCommand<string>("get_log_path");
      if (typeof path === "string" && path) window.prompt("Log file path (copy to open in your file manager):", path);
    } catch {
      // Nothing more to offer.
    }
  }
}

export function AccountLoginForm({ onSuccess }: { onSuccess: () => void }) {
  const { login, verify2fa, endedReason } = useSession();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(() => readStored(REMEMBER_LOGIN_KEY) !== "0");
  const [pendingToken, setPendingToken] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  // A session the program ended says why until the next attempt.
  const [error, setError] = useState<DisplayPair | null>(() => (endedReason ? { message: endedReason, rawMessage: "" } : null));

  const submitFirst = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (!email.trim() || !password.trim()) {
      setError({ message: "Email and password are required.", rawMessage: "" });
      return;
    }
    setBusy(true);
    setError(null);
    writeStored(REMEMBER_LOGIN_KEY, remember ? "1" : "0");
    try {
      const answer = await login(email.trim(), password, remember);
      if (answer.requires2FA && answer.pendingToken) setPendingToken(answer.pendingToken);
      else onSuccess();
    } catch (err) {
      setError(describeError(err));
    } finally {
      setBusy(false);
    }
  };

  const submitCode = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !code.trim()) return;
    setBusy(true);
    setError(null);
    try {
      await verify2fa(pendingToken, code.trim(), remember);
      onSuccess();
    } catch (err) {
      setError(describeError(err));
    } finally {
      setBusy(false);
    }
  };

  if (pendingToken) {
    return (
      <form className="login-form" onSubmit={submitCode} noValidate>
        <div className="login-2fa-section">
          <TextField
            label="Authentication code"
            placeholder="Enter 6-digit code"
            autoFocus
            maxLength={6}
            inputMode="numeric"
            autoComplete="one-time-code"
            value={code}
            onChange={(e) => setCode(e.target.value)}
          />
          <p className="login-2fa-hint">Enter the code from your authenticator app</p>
        </div>
        <Button variant="primary" size="lg" type="submit" className="login-submit" disabled={busy || !code.trim()}>
          {busy ? (
            <>
              <Spinner size="sm" /> Verifying…
            </>
          ) : (
            "Verify"
          )}
        </Button>
        <Button
          variant="ghost"
          size="sm"
          onClick={() => {
            setPendingToken("");
            setCode("");
            setError(null);
          }}
        >
          Back to login
        </Button>
        <ErrorCard error={error} />
      </form>
    );
  }

  return (
    <form className="login-form" onSubmit={submitFirst} noValidate>
      <TextField
        label="Email"
        type="email"
        placeholder="you@studio.example"
        autoFocus
        autoComplete="email"
        value={email}
        onChange={(e) => setEmail(e.target.value)}
      />
      <TextField
        label="Password"
        type="password"
        placeholder="Enter password"
        autoComplete="current-password"
        value={password}
        onChange={(e) => setPassword(e.target.value)}
      />
      <label className="login-remember">
        <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
        Keep me signed in
      </label>
      <Button variant="primary" size="lg" type="submit" className="login-submit" disabled={busy}>
        {busy ? (
          <>
            <Spinner size="sm" /> Signing in…
          </>
        ) : (
          "Sign in"
        )}
      </Button>
      <ErrorCard error={error} />
    </form>
  );
}

export function LinkLoginForm({
  onSuccess,
  initialLink = "",
  hiddenLink = "",
}: {
  onSuccess: (room: RoomEntry) => void;
  initialLink?: string;
  /** A pending link whose token must stay off screen; opened while the field is left empty. */
  hiddenLink?: string;
}) {
  const { resolveLink, loginLink } = useSession();
  const [link, setLink] = useState(initialLink);
  const [held, setHeld] = useState(hiddenLink);
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<DisplayPair | null>(null);
  const [hint, setHint] = useState("");
  const passwordRef = useRef<HTMLInputElement>(null);
  const focusPassword = useRef<"focus" | "select" | null>(null);

  useEffect(() => {
    if (!initialLink.trim()) return;
    setLink(initialLink);
    setHeld("");
    setPassword("");
    setShowPassword(false);
    setHint("");
    setError(null);
  }, [initialLink]);

  // A newer pending link with a token replaces whatever the field held.
  useEffect(() => {
    if (!hiddenLink.trim()) return;
    setLink("");
    setHeld(hiddenLink);
    setPassword("");
    setShowPassword(false);
    setHint("");
    setError(null);
  }, [hiddenLink]);

  useLayoutEffect(() => {
    const mode = focusPassword.current;
    if (!mode || !passwordRef.current) return;
    focusPassword.current = null;
    passwordRef.current.focus();
    if (mode === "select") passwordRef.current.select();
  });

  const revealPassword = (mode: "focus" | "select") => {
    if (!showPassword) focusPassword.current = "focus";
    if (mode === "select") focusPassword.current = "select";
    setShowPassword(true);
  };

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const trimmed = link.trim() || held.trim();
    if (!trimmed) {
      setError({ message: "Paste a share link to continue.", rawMessage: "" });
      return;
    }
    setBusy(true);
    setError(null);
    setHint("");
    try {
      const description = await resolveLink(trimmed);
      if (description.requiresPassword === true && !password.trim()) {
        revealPassword("focus");
        setHint("This link needs a password.");
        return;
      }
      const session = await loginLink(trimmed, password || undefined);
      onSuccess(linkRoomEntry(session));
    } catch (err) {
      const shown = describeError(err);
      if (`${shown.message} ${shown.rawMessage}`.toLowerCase().includes("password")) {
        setHint("Enter the link password to continue.");
        revealPassword("select");
      }
      setError(shown);
    } finally {
      setBusy(false);
    }
  };

  const typed = () => {
    setHint("");
    setError(null);
  };

  return (
    <form className="login-form" onSubmit={onSubmit} noValidate>
      <TextField
        label="Tessellane link"
        placeholder={held ? "Link received, ready to open" : "Paste a room, review, or download link"}
        autoFocus
        value={link}
        onChange={(e) => {
          setLink(e.target.value);
          typed();
        }}
      />
      {held && !link.trim() && (
        <p className="login-link-held">The link you opened is ready. Its access token stays hidden.</p>
      )}
      {showPassword ? (
        <>
          <TextField
            ref={passwordRef}
            label="Password"
            type="password"
            placeholder="Enter link password"
            autoComplete="off"
            value={password}
            onChange={(e) => {
              setPassword(e.target.value);
              typed();
            }}
          />
          {hint && <p className="login-password-hint">{hint}</p>}
        </>
      ) : (
        <Button variant="ghost" size="sm" disabled={busy} onClick={() => revealPassword("focus")}>
          Enter a link password
        </Button>
      )}
      <Button variant="primary" size="lg" type="submit" className="login-submit" disabled={busy}>
        {busy ? (
          <>
            <Spinner size="sm" /> Connecting…
          </>
        ) : (
          "Open link"
        )}
      </Button>
      <ErrorCard error={error} />
    </form>
  );
}

export interface LoginScreenProps {
  onAccountLogin: () => void;
  onLinkLogin: (room: RoomEntry) => void;
}

export function LoginScreen({ onAccountLogin, onLinkLogin }: LoginScreenProps) {
  const { pendingIntent } = useSession();
  const pendingRaw = pendingIntent?.rawUrl ?? "";
  const [method, setMethod] = useState<"account" | "link">(pendingRaw ? "link" : "account");
  const [connectionOpen, setConnectionOpen] = useState(false);

  useEffect(() => {
    if (pendingRaw) setMethod("link");
  }, [pendingRaw]);

  const option = (value: "account" | "link", label: string) => (
    <button
      type="button"
      className={value === method ? "segmented-option segmented-active" : "segmented-option"}
      aria-pressed={value === method}
      onClick={() => setMethod(value)}
    >
      {label}
    </button>
  );

  return (
    <div className="login-screen">
      <div className="login-card">
        <button
          type="button"
          className="login-settings-button"
          title="Connection settings"
          aria-label="Connection settings"
          onClick={() => setConnectionOpen(true)}
        >
          <Settings size={15} />
        </button>
        <div className="login-body">
          <div className="login-brand">
            <BrandWordmark />
            <span className="login-product-name">Glimmerhold</span>
          </div>
          {pendingRaw && (
            <div className="login-intent-card">
              <span className="login-intent-label">Download link</span>
              <h2>Ready to open</h2>
              <p>Open the link to choose where the files should be saved.</p>
              <Button variant="secondary" size="sm" className="login-intent-action" onClick={() => setMethod("link")}>
                Open
                <ArrowRight size={14} />
              </Button>
            </div>
          )}
          <div className="segmented-control" role="group" aria-label="Sign-in method">
            {option("account", "Account")}
            {option("link", "Share link")}
          </div>
          {method === "account" ? (
            <AccountLoginForm onSuccess={onAccountLogin} />
          ) : (
            <LinkLoginForm onSuccess={onLinkLogin} initialLink={prefillLinkOf(pendingIntent)} hiddenLink={hiddenLinkOf(pendingIntent)} />
          )}
        </div>
        <div className="login-footer-links">
          <Button variant="ghost" size="sm" onClick={() => void showLogs()}>
            Show logs
          </Button>
        </div>
      </div>
      <ConnectionSettingsDialog open={connectionOpen} onClose={() => setConnectionOpen(false)} />
    </div>
  );
}
