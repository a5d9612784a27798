import { CircleCheckBig, CircleX, Info, TriangleAlert, X, type LucideIcon } from "lucide-react";
import { useToast, useToasts } from "./ToastProvider";
import type { ToastVariant } from "./toastStore";

const ICONS: Record<ToastVariant, { Icon: LucideIcon; color: string }> = {
  success: { Icon: CircleCheckBig, color: "var(--success)" },
  error: { Icon: CircleX, color: "var(--error)" },
  warning: { Icon: TriangleAlert, color: "var(--warning)" },
  info: { Icon: Info, color: "var(--info)" },
};

/** The current toasts, newest last; renders nothing while there are none. */
export function ToastViewport() {
  const toasts = useToasts();
  const { dismissToast } = useToast();
  if (toasts.length === 0) return null;
  return (
    <div className="toast-container" aria-live="polite" aria-relevant="additions removals">
      {toasts.map((toast) => {
        const { Icon, color } = ICONS[toast.variant] ?? ICONS.info;
        return (
          <div
            key={toast.id}
            className={`toast toast-${toast.variant}`}
            role={toast.variant === "error" ? "alert" : "status"}
          >
            <span className="toast-icon">
              <Icon size={18} color={color} aria-hidden="true" />
            </span>
            <div className="toast-body">
              <div className="toast-message">{toast.message}</div>
              {toast.action && (
                <button type="button" className="toast-action" onClick={toast.action.onClick}>
                  {toast.action.label}
                </button>
              )}
            </div>
            <button
              type="button"
              className="toast-dismiss"
              aria-label="Dismiss notification"
              onClick={() => dismissToast(toast.id)}
            >
              <X size={14} aria-hidden="true" />
            </button>
          </div>
        );
      })}
    </div>
  );
}
