import { useEffect, type RefObject } from "react";

const FOCUSABLE = [
  "a[href]",
  "button:not(:disabled)",
  "input:not(:disabled)",
  "select:not(:disabled)",
  "textarea:not(:disabled)",
  "[tabindex]:not([tabindex='-1'])",
].join(", ");

function focusables(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.hidden && el.getAttribute("aria-hidden") !== "true",
  );
}

const focus = (el: HTMLElement) => el.focus({ preventScroll: true });

/**
 * While `active`, keeps keyboard focus inside `containerRef`. On activation
 * focuses `initialFocusRef` (else the first focusable element, else the
 * container); on deactivation gives focus back to whatever had it before.
 */
export function useFocusTrap(
  active: boolean,
  containerRef: RefObject<HTMLElement | null>,
  initialFocusRef?: RefObject<HTMLElement | null>,
): void {
  useEffect(() => {
    if (!active) return;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;

    const frame = requestAnimationFrame(() => {
      const container = containerRef.current;
      if (!container) return;
      const target = initialFocusRef?.current ?? focusables(container)[0] ?? container;
      focus(target);
    });

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Tab") return;
      const container = containerRef.current;
      if (!container) return;
      const items = focusables(container);
      if (items.length === 0) {
        event.preventDefault();
        focus(container);
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const current = document.activeElement;
      if (current instanceof Node && container.contains(current)) {
        if (event.shiftKey && (current === first || current === container)) {
          event.preventDefault();
          focus(last);
        } else if (!event.shiftKey && current === last) {
          event.preventDefault();
          focus(first);
        }
        return;
      }
      event.preventDefault();
      focus(event.shiftKey ? last : first);
    };

    document.addEventListener("keydown", onKeyDown);
    return () => {
      cancelAnimationFrame(frame);
      document.removeEventListener("keydown", onKeyDown);
      if (previous && previous.isConnected) focus(previous);
    };
  }, [active, containerRef, initialFocusRef]);
}
