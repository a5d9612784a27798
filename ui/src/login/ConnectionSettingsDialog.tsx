import { RotateCcw, Save, Server, X } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Button, TextField, useEscapeToClose, useFocusTrap } from "../components";
import { getBackendSettings, setBackendSettings } from "../lib/commands";
import { describeError } from "../lib/errors";
import { DEFAULT_SERVER_URL } from "../lib/serverUrl";
import type { BackendSettingsResponse } from "../lib/types";
import { useToast } from "../toast/ToastProvider";

export interface ConnectionSettingsDialogProps {
  open: boolean;
  onClose: () => void;
  /**
   * Called after a save; `originChanged` is false only when the saved origin
   * is the one that was in force when the dialog opened, so a session bound
   * to that origin may stay.
   */
  onApplied?: (settings: BackendSettingsResponse, originChanged: boolean) => void;
}

const SERVICE_DOMAIN = new URL(DEFAULT_SERVER_URL).hostname;

// Kept outside the component so closing and reopening the dialog keeps them.
interface DialogMemory {
  settings: BackendSettingsResponse | null;
  field: string;
}

/** The modal where the user changes the backend address. */
export function ConnectionSettingsDialog({ open, onClose, onApplied }: ConnectionSettingsDialogProps) {
  const { addToast } = useToast();
  const [memory, setMemory] = useState<DialogMemory>({ settings: null, field: DEFAULT_SERVER_URL });
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const formRef = useRef<HTMLFormElement>(null);
  const fieldRef = useRef<HTMLInputElement>(null);
  const openRef = useRef(open);
  openRef.current = open;
  const savingRef = useRef(false);

  useFocusTrap(open, formRef, fieldRef);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setLoading(true);
    setError("");
    getBackendSettings()
      .then((settings) => {
        if (!live) return;
        setMemory({ settings, field: settings.serverUrl });
      })
      .catch((err: unknown) => {
        if (!live) return;
        setError(describeError(err).message || "Failed to load connection settings.");
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [open]);

  useEscapeToClose(open, onClose, () => savingRef.current);

  if (!open) return null;

  const defaultOrigin = memory.settings?.defaultServerUrl || DEFAULT_SERVER_URL;
  const busy = loading || saving;

  const apply = async (address: string, closeAfter: boolean) => {
    savingRef.current = true;
    setSaving(true);
    setError("");
    const before = memory.settings?.serverUrl;
    try {
      const settings = await setBackendSettings(address);
      const originChanged = before === undefined || !sameAddress(before, settings.serverUrl);
      setMemory({ settings, field: settings.serverUrl });
      addToast(settings.isDefault ? `Connection reset to ${SERVICE_DOMAIN}` : "Connection settings saved", "success");
      onApplied?.(settings, originChanged);
      if (closeAfter && openRef.current) onClose();
    } catch (err) {
      setError(describeError(err).message || "Failed to save connection settings.");
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    void apply(memory.field, true);
  };

  return (
    <div
      className="transfer-settings-backdrop"
      role="dialog"
      aria-modal="true"
      aria-labelledby="backend-settings-title"
      onClick={onClose}
    >
      <form
        ref={formRef}
        className="transfer-settings-modal backend-settings-modal"
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
        onSubmit={onSubmit}
      >
        <div className="transfer-settings-header">
          <div>
            <span className="download-eyebrow">Advanced</span>
            <h2 id="backend-settings-title">Connection</h2>
          </div>
          <Button variant="ghost" size="sm" icon title="Close" aria-label="Close" onClick={onClose}>
            <X size={16} />
          </Button>
        </div>
        <div className="backend-settings-body">
          <span className="backend-settings-icon" aria-hidden="true">
            <Server size={18} />
          </span>
          <div className="backend-settings-fields">
            <TextField
              ref={fieldRef}
              label="Server URL"
              value={memory.field}
              placeholder={defaultOrigin}
              disabled={busy}
              autoCapitalize="off"
              autoCorrect="off"
              spellCheck={false}
              onChange={(e) => {
                const field = e.target.value;
                setMemory((m) => ({ ...m, field }));
              }}
            />
            <p className="backend-settings-help">Use HTTPS for remote servers. Localhost can use HTTP for development.</p>
            {error && (
              <p className="backend-settings-error" role="alert">
                {error}
              </p>
            )}
          </div>
        </div>
        <div className="transfer-settings-footer">
          <Button variant="ghost" disabled={busy} onClick={() => void apply(defaultOrigin, false)}>
            <RotateCcw size={14} />
            Reset
          </Button>
          <div className="transfer-settings-actions">
            <Button variant="ghost" disabled={busy} onClick={onClose}>
              Cancel
            </Button>
            <Button variant="primary" type="submit" disabled={busy}>
              <Save size={14} />
              {saving ? "Saving…" : "Save"}
            </Button>
          </div>
        </div>
      </form>
    </div>
  );
}

function sameAddress(a: string, b: string): boolean {
  const trim = (x: string) => x.trim().replace(/\/+$/, "");
  return trim(a) === trim(b);
}
