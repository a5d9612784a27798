import { Download, Film, Image as ImageIcon, Music, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button, Spinner, useFocusTrap } from "../components";
import { fileDisplayName, fileSizeOf, KIND_LABELS, mediaKindOf } from "../files/fileModel";
import { formatBytes, formatRelativeTime } from "../files/format";
import { invokeCommand } from "../lib/commands";
import { connectedServerOrigin } from "../lib/connection";
import { describeError } from "../lib/errors";
import type { RemoteFile } from "../lib/types";
import { allowedMediaUrl } from "./mediaAddress";
import { FileIcon } from "./parts";

/** The folder text of a file as stored (not normalised). */
export function storedFolderText(file: RemoteFile): string {
  return (file.displayFolderPath != null ? file.displayFolderPath : file.folderPath) ?? "";
}

export function shortDigest(sha: string | null | undefined): string {
  if (!sha) return "—";
  return `${sha.slice(0, 8)}…${sha.slice(-8)}`;
}

function InspectorThumb({ file }: { file: RemoteFile }) {
  const [failedFor, setFailedFor] = useState<string | null>(null);
  const thumb = allowedMediaUrl(file.thumbnailUrl, connectedServerOrigin());
  if (thumb && failedFor !== file.id) {
    return <img className="inspector-thumb" src={thumb} alt="" draggable={false} onError={() => setFailedFor(file.id)} />;
  }
  return (
    <div className="inspector-thumb inspector-thumb-icon">
      <FileIcon name={fileDisplayName(file)} size={48} />
    </div>
  );
}

export function InspectorPane({ file, selectedCount, onClose }: { file: RemoteFile | null; selectedCount: number; onClose: () => void }) {
  const header = !file && selectedCount > 1 ? `${selectedCount} items selected` : "Details";
  const path = file ? storedFolderText(file) : "";
  return (
    <aside className="inspector-pane" aria-label="Inspector">
      <div className="inspector-header">
        <h3 className="inspector-title">{header}</h3>
        <Button variant="ghost" size="sm" icon aria-label="Close inspector" title="Close inspector" onClick={onClose}>
          <X size={14} />
        </Button>
      </div>
      {!file ? (
        <p className="inspector-empty">{selectedCount > 1 ? "Select a single file to see details." : "Select a file to see details."}</p>
      ) : (
        <>
          <InspectorThumb file={file} />
          <p className="inspector-name" title={fileDisplayName(file)}>
            {fileDisplayName(file)}
          </p>
          <dl className="inspector-meta">
            <dt>Kind</dt>
            <dd>{KIND_LABELS[mediaKindOf(file)]}</dd>
            <dt>Size</dt>
            <dd>{formatBytes(fileSizeOf(file))}</dd>
            <dt>Modified</dt>
            <dd>{formatRelativeTime(file.updatedAt)}</dd>
            {path && (
              <>
                <dt>Path</dt>
                <dd className="inspector-path">/{path}</dd>
              </>
            )}
            <dt>SHA-256</dt>
            <dd className="inspector-sha" title={file.sha256 ?? ""}>
              {shortDigest(file.sha256)}
            </dd>
          </dl>
        </>
      )}
    </aside>
  );
}

export interface PreviewDialogProps {
  file: RemoteFile | null;
  roomId: string;
  onClose: () => void;
  onDownload: (file: RemoteFile) => void;
  canDownload: boolean;
}

interface PreviewState {
  fileId: string | null;
  url: string | null;
  error: string | null;
  loading: boolean;
  playbackError: string | null;
  imageFailed: boolean;
}

const FRESH: Omit<PreviewState, "fileId"> = { url: null, error: null, loading: false, playbackError: null, imageFailed: false };

export function PreviewDialog({ file, roomId, onClose, onDownload, canDownload }: PreviewDialogProps) {
  const [state, setState] = useState<PreviewState>({ fileId: null, ...FRESH });
  const panelRef = useRef<HTMLDivElement>(null);
  const open = file !== null;
  useFocusTrap(open, panelRef);

  const fileId = file?.id ?? null;
  const kind = file ? mediaKindOf(file) : "other";
  if (state.fileId !== fileId) setState({ fileId, ...FRESH });

  useEffect(() => {
    if (!fileId || !roomId || (kind !== "video" && kind !== "audio" && kind !== "image")) return;
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    invokeCommand<string>("get_preview_url", { roomId, mediaId: fileId })
      .then((url) => {
        if (!live) return;
        // An address the page must not load is shown as no preview at all.
        const allowed = allowedMediaUrl(url, connectedServerOrigin());
        const refused = typeof url === "string" && url !== "" && allowed === null;
        setState((s) => ({ ...s, url: allowed, error: refused ? "Preview unavailable" : s.error, loading: false }));
      })
      .catch((err: unknown) => live && setState((s) => ({ ...s, error: describeError(err).message || "Preview unavailable", loading: false })));
    return () => {
      live = false;
    };
  }, [fileId, roomId, kind]);

  // The listener stays the same while open: other window listeners of the
  // same key press may re-render the page before this one runs, and a
  // listener swapped during a dispatch would miss the event.
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onCloseRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open]);

  if (!file) return null;
  const name = fileDisplayName(file);
  const size = formatBytes(fileSizeOf(file));
  const age = formatRelativeTime(file.updatedAt);
  const path = storedFolderText(file);
  const playbackFailed = () => setState((s) => ({ ...s, playbackError: "Playback failed — try downloading instead." }));
  const fallback = (icon: React.ReactNode, text: string) => (
    <div className="preview-fallback">
      {icon}
      <span>{text}</span>
    </div>
  );

  let media: React.ReactNode;
  if (kind === "video") {
    if (state.playbackError) media = fallback(<Film size={32} />, state.playbackError);
    else if (state.loading)
      media = (
        <div className="preview-fallback">
          <Spinner size="md" />
          <span>Loading preview…</span>
        </div>
      );
    else if (state.url) media = <video className="preview-video" src={state.url} controls autoPlay playsInline onError={playbackFailed} />;
    else if (state.error) media = fallback(<Film size={32} />, state.error);
    else media = fallback(<Film size={32} />, "Preparing preview…");
  } else if (kind === "audio") {
    if (state.loading) media = <Spinner size="md" />;
    else if (state.url)
      media = (
        <div className="preview-audio-wrap">
          <Music size={32} />
          <audio className="preview-audio" src={state.url} controls autoPlay onError={playbackFailed} />
          {state.playbackError && <span>{state.playbackError}</span>}
        </div>
      );
    else media = fallback(<Music size={32} />, state.error ?? "Loading…");
  } else {
    const src = (kind === "image" ? state.url : null) ?? allowedMediaUrl(file.thumbnailUrl, connectedServerOrigin());
    if (src && !state.imageFailed)
      media = (
        <img
          className="preview-image"
          src={src}
          alt={name}
          draggable={false}
          onError={() => setState((s) => ({ ...s, imageFailed: true }))}
        />
      );
    else if (kind === "image") media = fallback(<ImageIcon size={32} />, "No preview available");
    else media = <div className="preview-fallback">No preview available</div>;
  }

  return (
    <div className="preview-backdrop" role="dialog" aria-modal="true" aria-labelledby="preview-title" onClick={onClose}>
      <div className="preview-modal" ref={panelRef} tabIndex={-1} onClick={(e) => e.stopPropagation()}>
        <button type="button" className="preview-close btn-icon btn-ghost btn" aria-label="Close preview" onClick={onClose}>
          <X size={18} />
        </button>
        <div className="preview-media">{media}</div>
        <div className="preview-meta">
          <h2 className="preview-name" id="preview-title" title={name}>
            {name}
          </h2>
          <div className="preview-meta-row">
            <span>{size}</span>
            {age !== "--" && (
              <>
                <span>·</span>
                <span>{age}</span>
              </>
            )}
            {kind !== "other" && (
              <>
                <span>·</span>
                <span className="preview-kind">{kind}</span>
              </>
            )}
          </div>
          {path && <p className="preview-path">/{path}</p>}
        </div>
        {canDownload && (
          <div className="preview-actions">
            <Button
              variant="primary"
              onClick={() => {
                onDownload(file);
                onClose();
              }}
            >
              <Download size={14} />
              Download
            </Button>
          </div>
        )}
      </div>
    </div>
  );
}
