import { Link, X } from "lucide-react";
import { useRef } from "react";
import { Button, useEscapeToClose, useFocusTrap } from "../components";
import { launchConfirmText } from "./launchModel";

export interface LaunchConfirmDialogProps {
  /** The server of the download link waiting for an answer; null when nothing waits. */
  server: string | null;
  /** The session the link would replace; null when nobody is signed in. */
  sessionTitle: string | null;
  claiming: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

/**
 * Asks before a download link opens a session, and before it replaces the
 * session that is signed in: nothing is claimed until the user says so. The
 * question names the link's server, never its token.
 */
export function LaunchConfirmDialog({ server, sessionTitle, claiming, onCancel, onConfirm }: LaunchConfirmDialogProps) {
  const open = server !== null;
  const boxRef = useRef<HTMLDivElement>(null);
  // Focus starts on Cancel, so a stray Enter does not replace the session.
  const cancelRef = useRef<HTMLButtonElement>(null);
  useFocusTrap(open, boxRef, cancelRef);
  useEscapeToClose(open, onCancel, () => claiming);
  if (server === null) return null;
  return (
    <div
      className="download-dialog-backdrop"
      role="alertdialog"
      aria-modal="true"
      aria-labelledby="launch-confirm-title"
      aria-describedby="launch-confirm-text"
      onClick={() => {
        if (!claiming) onCancel();
      }}
    >
      <div className="download-dialog launch-confirm-dialog" ref={boxRef} tabIndex={-1} onClick={(e) => e.stopPropagation()}>
        <div className="download-dialog-header">
          <div>
            <span className="download-dialog-kicker">Download link</span>
            <h2 id="launch-confirm-title">Open this download link?</h2>
          </div>
          <Button variant="ghost" size="sm" icon title="Close" aria-label="Close download link question" disabled={claiming} onClick={onCancel}>
            <X size={16} aria-hidden="true" />
          </Button>
        </div>
        <p id="launch-confirm-text" className="launch-confirm-text">
          {launchConfirmText(server, sessionTitle)}
        </p>
        <div className="download-dialog-footer">
          <span />
          <div className="download-dialog-actions">
            <Button ref={cancelRef} variant="ghost" disabled={claiming} onClick={onCancel}>
              Cancel
            </Button>
            <Button variant="primary" disabled={claiming} onClick={onConfirm}>
              <Link size={14} aria-hidden="true" />
              {claiming ? "Opening…" : "Open link"}
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}
