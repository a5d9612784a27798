import type { LucideIcon } from "lucide-react";
import { Fragment, useEffect, useLayoutEffect, useRef, useState } from "react";
import { clampMenuPosition } from "./browserView";

export interface ContextMenuRequest {
  x: number;
  y: number;
  kind: "folder" | "file" | "empty";
  folderPath?: string;
  fileId?: string;
}

export interface MenuItem {
  label: string;
  icon: LucideIcon;
  onSelect: () => void;
  disabled?: boolean;
  title?: string;
  /** A separator goes before this item. */
  separated?: boolean;
}

/** The file browser's own context menu: placed inside the window, keyboard-driven, closed by outside clicks. */
export function FileContextMenu({ request, items, onClose }: { request: ContextMenuRequest; items: MenuItem[]; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ x: request.x, y: request.y });
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const place = () => {
      // Layout size, not the box on screen: the opening animation scales the menu.
      setPos(clampMenuPosition(request.x, request.y, el.offsetWidth, el.offsetHeight, window.innerWidth, window.innerHeight));
    };
    place();
    window.addEventListener("resize", place);
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
    observer?.observe(el);
    return () => {
      window.removeEventListener("resize", place);
      observer?.disconnect();
    };
  }, [request.x, request.y]);

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const frame = requestAnimationFrame(() => {
      ref.current?.querySelector<HTMLElement>("[role=menuitem]:not(:disabled)")?.focus({ preventScroll: true });
    });
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onCloseRef.current();
    };
    const onBlur = () => onCloseRef.current();
    window.addEventListener("mousedown", onDown);
    window.addEventListener("blur", onBlur);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("mousedown", onDown);
      window.removeEventListener("blur", onBlur);
      if (previous && previous.isConnected) previous.focus({ preventScroll: true });
    };
  }, []);

  const onKeyDown = (e: React.KeyboardEvent) => {
    const enabled = Array.from(ref.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not(:disabled)") ?? []);
    const at = enabled.indexOf(document.activeElement as HTMLElement);
    let target: HTMLElement | undefined;
    switch (e.key) {
      case "Escape":
      case "Tab":
        e.preventDefault();
        e.stopPropagation();
        onClose();
        return;
      case "ArrowDown":
        target = enabled[at < 0 || at === enabled.length - 1 ? 0 : at + 1];
        break;
      case "ArrowUp":
        target = enabled[at <= 0 ? enabled.length - 1 : at - 1];
        break;
      case "Home":
        target = enabled[0];
        break;
      case "End":
        target = enabled[enabled.length - 1];
        break;
      default:
        return;
    }
    e.preventDefault();
    e.stopPropagation();
    target?.focus({ preventScroll: true });
  };

  return (
    <div
      ref={ref}
      className="context-menu"
      role="menu"
      aria-label="File actions"
      style={{ left: pos.x, top: pos.y }}
      onMouseDown={(e) => e.stopPropagation()}
      onClick={(e) => e.stopPropagation()}
      onContextMenu={(e) => e.preventDefault()}
      onKeyDown={onKeyDown}
    >
      {items.map((item) => (
        <Fragment key={item.label}>
          {item.separated && <div role="separator" className="context-menu-separator" />}
          <button
            type="button"
            role="menuitem"
            tabIndex={-1}
            className="context-menu-item"
            disabled={item.disabled}
            title={item.title}
            onClick={() => {
              onClose();
              item.onSelect();
            }}
          >
            <item.icon size={14} aria-hidden="true" />
            <span>{item.label}</span>
          </button>
        </Fragment>
      ))}
    </div>
  );
}
