import { Download, FolderOpen, X } from "lucide-react";
import { useRef } from "react";
import { Button, TextField, useEscapeToClose, useFocusTrap } from "../components";
import type { DownloadSelection } from "../files/fileModel";
import type { OutcomeToast } from "../transfers/downloadOutcome";
import { plural } from "../transfers/transferModel";

export interface DownloadDestinationDialogProps {
  request: DownloadSelection | null;
  destination: string;
  recentDirs: string[];
  picking: boolean;
  starting: boolean;
  /** While starting: how many files already in the folder the program reads first; null until it says. */
  checkingFiles?: number | null;
  /** What came of a batch that queued nothing, line by line; shown until the next start. */
  outcome?: OutcomeToast[] | null;
  onCancel: () => void;
  onChangeDestination: (text: string) => void;
  onChooseDestination: () => void;
  onSelectRecent: (folder: string) => void;
  onStart: () => void;
}

/**
 * Asks where a download batch goes: a typed folder, the native picker, or a
 * recent folder. It can be closed at any time: a batch being started goes on
 * in the program, and its outcome then comes as toasts. While it starts it
 * says what it waits for; a batch that queued nothing says why in here.
 */
export function DownloadDestinationDialog(props: DownloadDestinationDialogProps) {
  const { request, destination, recentDirs, picking, starting, checkingFiles = null, outcome = null } = props;
  const { onCancel, onChangeDestination, onChooseDestination, onSelectRecent, onStart } = props;
  const open = request !== null;
  const boxRef = useRef<HTMLDivElement>(null);
  const fieldRef = useRef<HTMLInputElement>(null);
  useFocusTrap(open, boxRef, fieldRef);
  useEscapeToClose(open, onCancel);
  if (!request) return null;
  const n = request.mediaIds.length;
  return (
    <div className="download-dialog-backdrop" role="dialog" aria-modal="true" aria-labelledby="download-dialog-title" onClick={onCancel}>
      <div className="download-dialog" ref={boxRef} tabIndex={-1} onClick={(e) => e.stopPropagation()}>
        <div className="download-dialog-header">
          <div>
            <span className="download-dialog-kicker">Download destination</span>
            <h2 id="download-dialog-title">{request.label}</h2>
          </div>
          <Button variant="ghost" size="sm" icon title="Close" aria-label="Close download dialog" onClick={onCancel}>
            <X size={16} aria-hidden="true" />
          </Button>
        </div>
        <div className="download-dialog-body">
          <TextField
            ref={fieldRef}
            label="Save to"
            value={destination}
            placeholder="Choose a folder"
            onChange={(e) => onChangeDestination(e.target.value)}
          />
          <Button variant="secondary" disabled={picking} onClick={onChooseDestination}>
            <FolderOpen size={14} aria-hidden="true" />
            {picking ? "Choosing…" : "Choose folder"}
          </Button>
        </div>
        {recentDirs.length > 0 && (
          <div className="download-recent">
            <span className="download-dialog-kicker">Recent locations</span>
            <div className="download-recent-list">
              {recentDirs.map((dir) => (
                <button
                  key={dir}
                  type="button"
                  className={dir === destination ? "download-recent-dir download-recent-dir-active" : "download-recent-dir"}
                  title={dir}
                  onClick={() => onSelectRecent(dir)}
                >
                  <FolderOpen size={14} aria-hidden="true" />
                  <span>{dir}</span>
                </button>
              ))}
            </div>
          </div>
        )}
        {starting && checkingFiles !== null && checkingFiles > 0 && (
          <p className="download-dialog-status" role="status">
            Checking {checkingFiles} file{plural(checkingFiles)} already in the folder…
          </p>
        )}
        {!starting && outcome && outcome.length > 0 && (
          <div className="download-dialog-outcome" role="status">
            {outcome.map((line) => (
              <p key={line.message} className={`download-dialog-outcome-line download-dialog-outcome-${line.variant}`}>
                {line.message}
              </p>
            ))}
          </div>
        )}
        <div className="download-dialog-footer">
          <span className="download-dialog-count">
            {n} file{n === 1 ? "" : "s"}
          </span>
          <div className="download-dialog-actions">
            <Button variant="ghost" onClick={onCancel}>
              {starting ? "Close" : "Cancel"}
            </Button>
            <Button variant="primary" disabled={starting || destination.trim() === ""} onClick={onStart}>
              <Download size={14} aria-hidden="true" />
              {starting ? "Starting…" : "Download"}
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}
