import { useEffect, useRef } from "react";

/**
 * While `active`, the Escape key anywhere in the window calls `onClose`,
 * unless `blocked` answers true at that moment (a dialog that is saving or
 * starting something keeps itself open). The latest callbacks are used, so
 * callers may pass fresh closures on every render.
 */
export function useEscapeToClose(active: boolean, onClose: () => void, blocked: () => boolean = () => false): void {
  const latest = useRef({ onClose, blocked });
  latest.current = { onClose, blocked };
  useEffect(() => {
    if (!active) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || latest.current.blocked()) return;
      event.preventDefault();
      latest.current.onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active]);
}
