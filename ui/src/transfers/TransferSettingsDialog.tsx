// The transfer settings dialog: how many downloads and uploads run at once
// and the speed limit of each direction, edited on a working copy that is
// saved only with "Save".
import { ArrowDownToLine, ArrowUpFromLine, RotateCcw, Save, Server, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import { Button, useEscapeToClose, useFocusTrap } from "../components";
import {
  defaultTransferSettings,
  formatLimitMegabytes,
  normalizeTransferSettings,
  parseLimitMegabytes,
  type TransferSettings,
} from "./transferSettings";

export interface TransferSettingsDialogProps {
  open: boolean;
  settings: TransferSettings;
  saving: boolean;
  onClose: () => void;
  onSave: (settings: TransferSettings) => Promise<void>;
  onOpenConnectionSettings?: () => void;
}

/** A number field's value: a finite number, else 0. */
export function parseNumberField(text: string): number {
  const n = Number(text);
  return text.trim() !== "" && Number.isFinite(n) ? n : 0;
}

const MAX_UPLOADS = 3;

export function TransferSettingsDialog({ open, settings, saving, onClose, onSave, onOpenConnectionSettings }: TransferSettingsDialogProps) {
  const [draft, setDraft] = useState(() => normalizeTransferSettings(settings));
  const [downText, setDownText] = useState("0");
  const [upText, setUpText] = useState("0");
  const modalRef = useRef<HTMLDivElement>(null);
  const firstRef = useRef<HTMLInputElement>(null);
  useFocusTrap(open, modalRef, firstRef);
  useEscapeToClose(open, onClose, () => saving);

  useEffect(() => {
    if (!open) return;
    const copy = normalizeTransferSettings(settings);
    setDraft(copy);
    setDownText(formatLimitMegabytes(copy.downloadBandwidthLimitBps));
    setUpText(formatLimitMegabytes(copy.uploadBandwidthLimitBps));
  }, [open, settings]);

  if (!open) return null;

  const setCount = (key: "maxConcurrentDownloads" | "maxConcurrentUploads", text: string) =>
    setDraft((d) => normalizeTransferSettings({ ...d, [key]: parseNumberField(text) }));

  const reset = () => {
    setDraft({ ...defaultTransferSettings });
    setDownText("0");
    setUpText("0");
  };

  const save = () =>
    void onSave(
      normalizeTransferSettings({
        ...draft,
        downloadBandwidthLimitBps: parseLimitMegabytes(downText),
        uploadBandwidthLimitBps: parseLimitMegabytes(upText),
      }),
    );

  return (
    <div className="transfer-settings-backdrop" role="dialog" aria-modal="true" aria-labelledby="transfer-settings-title" onClick={onClose}>
      <div className="transfer-settings-modal" ref={modalRef} tabIndex={-1} onClick={(e) => e.stopPropagation()}>
        <div className="transfer-settings-header">
          <div>
            <div className="download-eyebrow">Settings</div>
            <h2 id="transfer-settings-title">Transfer settings</h2>
          </div>
          <Button variant="ghost" size="sm" icon title="Close" aria-label="Close" onClick={onClose}>
            <X size={16} aria-hidden />
          </Button>
        </div>
        <div className="transfer-settings-grid">
          <section className="transfer-settings-section">
            <h3 className="transfer-settings-section-title">
              <ArrowDownToLine size={16} aria-hidden /> Downloads
            </h3>
            <label className="transfer-settings-field">
              <span>Downloads at once</span>
              <input
                ref={firstRef}
                className="input"
                type="number"
                min={1}
                max={64}
                step={1}
                value={draft.maxConcurrentDownloads}
                onChange={(e) => setCount("maxConcurrentDownloads", e.target.value)}
              />
            </label>
            <label className="transfer-settings-field">
              <span>Download speed limit (MB/s)</span>
              <input
                className="input"
                type="number"
                min={0}
                max={10000}
                step={0.5}
                placeholder="0 for unlimited"
                value={downText}
                onChange={(e) => setDownText(e.target.value)}
              />
              <span className="transfer-settings-help">0 means unlimited.</span>
            </label>
          </section>
          <section className="transfer-settings-section">
            <h3 className="transfer-settings-section-title">
              <ArrowUpFromLine size={16} aria-hidden /> Direct uploads
            </h3>
            <label className="transfer-settings-field">
              <span>Uploads at once</span>
              <input
                className="input"
                type="number"
                min={1}
                max={MAX_UPLOADS}
                step={1}
                value={draft.maxConcurrentUploads}
                onChange={(e) => setCount("maxConcurrentUploads", e.target.value)}
              />
              <span className="transfer-settings-help">Direct uploads run up to {MAX_UPLOADS} at once to stay reliable.</span>
            </label>
            <label className="transfer-settings-field">
              <span>Upload speed limit (MB/s)</span>
              <input
                className="input"
                type="number"
                min={0}
                max={10000}
                step={0.5}
                placeholder="0 for unlimited"
                value={upText}
                onChange={(e) => setUpText(e.target.value)}
              />
              <span className="transfer-settings-help">0 means unlimited.</span>
            </label>
          </section>
        </div>
        <div className="transfer-settings-footer">
          <div className="transfer-settings-actions">
            <Button variant="ghost" disabled={saving} onClick={reset}>
              <RotateCcw size={14} aria-hidden /> Reset
            </Button>
            {onOpenConnectionSettings && (
              <Button variant="ghost" disabled={saving} onClick={onOpenConnectionSettings}>
                <Server size={14} aria-hidden /> Connection
              </Button>
            )}
          </div>
          <div className="transfer-settings-actions">
            <Button variant="ghost" disabled={saving} onClick={onClose}>
              Cancel
            </Button>
            <Button variant="primary" disabled={saving} onClick={save}>
              <Save size={14} aria-hidden /> {saving ? "Saving…" : "Save"}
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}
