import { CircleCheckBig, CircleX, Info, TriangleAlert, X, type LucideIcon } from "lucide-react";
import { useLayoutEffect, useRef, type RefObject } from "react";
import { useToast, useToasts } from "./ToastProvider";
import { shownToastText, type ToastVariant } from "./toastStore";

const ICONS: Record<ToastVariant, { Icon: LucideIcon; color: string }> = {
  success: { Icon: CircleCheckBig, color: "var(--success)" },
  error: { Icon: CircleX, color: "var(--error)" },
  warning: { Icon: TriangleAlert, color: "var(--warning)" },
  info: { Icon: Info, color: "var(--info)" },
};

/** What the toasts stand above: the transfer drawer along the bottom of the signed-in screen. */
export const TOASTS_CLEAR_OF = ".transfer-drawer";
/** The gap between the toasts and the window's bottom edge, or the top of what they stand above. */
export const TOAST_MARGIN_PX = 16;

/**
 * The lowest place for the toasts' bottom edge (pixels above the window's
 * bottom) at which they leave the element `selector` names uncovered: above
 * its top edge while it is on screen, else the margin.
 */
export function toastBottom(selector: string, toastsHeight: number, margin = TOAST_MARGIN_PX): number {
  const el = document.querySelector(selector);
  if (!el) return margin;
  const r = el.getBoundingClientRect();
  const height = window.innerHeight;
  if (r.height <= 0 || r.width <= 0 || r.top >= height || r.bottom <= 0) return margin;
  const above = Math.ceil(height - r.top) + margin / 2;
  // A window so short that the drawer fills it: the toasts stay on screen.
  return Math.max(margin, Math.min(above, height - toastsHeight - margin / 2));
}

/**
 * Keeps the container `ref` above the drawer while toasts are shown: placed
 * before the toasts are painted, and again whenever the drawer changes size
 * (unfolded, a job added), moves (a narrow window scrolls the whole screen),
 * the window is resized, the toasts change, or the drawer itself comes or
 * goes (signing in or out under a toast).
 */
function useClearOfDrawer(ref: RefObject<HTMLDivElement | null>, shown: boolean) {
  useLayoutEffect(() => {
    const container = ref.current;
    if (!shown || !container) return;
    let watched: Element | null = null;
    const sized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => place());
    const place = () => {
      const el = document.querySelector(TOASTS_CLEAR_OF);
      if (el !== watched) {
        if (watched) sized?.unobserve(watched);
        if (el) sized?.observe(el);
        watched = el;
      }
      container.style.bottom = `${toastBottom(TOASTS_CLEAR_OF, container.offsetHeight)}px`;
    };
    // The toasts' own height counts where the window is short.
    sized?.observe(container);
    place();
    // Only the drawer's coming or going matters here; checking who holds
    // its place is a lookup, not a layout.
    const root = document.getElementById("root") ?? document.body;
    const mounted = new MutationObserver(() => {
      if (document.querySelector(TOASTS_CLEAR_OF) !== watched) place();
    });
    mounted.observe(root, { childList: true, subtree: true });
    // Scrolls come many a frame: one placing per frame.
    let frame = 0;
    const scrolled = () => {
      if (frame === 0) frame = requestAnimationFrame(() => ((frame = 0), place()));
    };
    window.addEventListener("resize", place);
    window.addEventListener("scroll", scrolled, { capture: true, passive: true });
    return () => {
      sized?.disconnect();
      mounted.disconnect();
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", scrolled, { capture: true });
    };
  }, [ref, shown]);
}

/** The current toasts, newest last; renders nothing while there are none. */
export function ToastViewport() {
  const toasts = useToasts();
  const { dismissToast } = useToast();
  const ref = useRef<HTMLDivElement>(null);
  useClearOfDrawer(ref, toasts.length > 0);
  if (toasts.length === 0) return null;
  return (
    <div ref={ref} className="toast-container" aria-live="polite" aria-relevant="additions removals">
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
              <div className="toast-message">{shownToastText(toast.message)}</div>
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
