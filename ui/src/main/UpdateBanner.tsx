import { useEffect, useRef, useState } from "react";
import { Badge, Button } from "../components";
import { invokeCommand } from "../lib/commands";
import { describeError } from "../lib/errors";

export const UPDATE_CHECK_INTERVAL_MS = 3_600_000;
/** Shown when install_update answered instead of restarting the program. */
export const RESTART_FAILED_MESSAGE = "The update could not be started. Try again, or restart the app yourself.";

export interface UpdateStatus {
  available: boolean;
  latestVersion?: string | null;
  currentVersion?: string | null;
}

export function updateMessage(status: UpdateStatus): string {
  const current = status.currentVersion ?? "";
  return `v${status.latestVersion ?? ""} available${current ? ` (you have v${current})` : ""}`;
}

/** Offers a newer release at the top of the page; checks at start and every hour. */
export function UpdateBanner({ intervalMs = UPDATE_CHECK_INTERVAL_MS }: { intervalMs?: number }) {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const mounted = useRef(false);

  useEffect(() => {
    mounted.current = true;
    const check = () => {
      invokeCommand<UpdateStatus>("check_for_updates")
        .then((answer) => {
          if (!mounted.current) return;
          setStatus(answer ?? null);
          setError(null);
        })
        .catch((err: unknown) => {
          if (mounted.current) setError(describeError(err).message);
        });
    };
    check();
    const timer = setInterval(check, intervalMs);
    return () => {
      mounted.current = false;
      clearInterval(timer);
    };
  }, [intervalMs]);

  if (!status?.available || dismissed) return null;

  const install = async () => {
    setInstalling(true);
    setError(null);
    try {
      // A successful install restarts the program, which ends this page before
      // any answer arrives: an answer means the restart did not happen.
      await invokeCommand("install_update");
      if (!mounted.current) return;
      setError(RESTART_FAILED_MESSAGE);
      setInstalling(false);
    } catch (err) {
      if (!mounted.current) return;
      setError(describeError(err).message);
      setInstalling(false);
    }
  };

  return (
    <div className="update-banner" role="status">
      <div className="update-banner-content">
        <Badge variant="info" className="update-banner-badge">
          Update
        </Badge>
        <span className="update-banner-message">{updateMessage(status)}</span>
        {error && <span className="update-banner-error">{error}</span>}
      </div>
      <div className="update-banner-actions">
        <Button variant="primary" size="sm" disabled={installing} onClick={() => void install()}>
          {installing ? "Installing…" : "Install now"}
        </Button>
        <Button variant="ghost" size="sm" disabled={installing} onClick={() => setDismissed(true)}>
          Later
        </Button>
      </div>
    </div>
  );
}
