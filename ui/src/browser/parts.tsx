import {
  ChevronRight,
  File,
  FileArchive,
  FileCode,
  FileHeadphone,
  FileImage,
  FilePlay,
  FileSpreadsheet,
  FileText,
  FolderX,
  House,
  RefreshCw,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { Button } from "../components";
import type { Breadcrumb } from "../files/fileModel";
import { fileIconGroup, renameSelectionEnd, type FileIconGroup } from "./browserView";

const ICONS: Record<FileIconGroup, [LucideIcon, string]> = {
  video: [FilePlay, "var(--accent-2)"],
  image: [FileImage, "var(--accent-3)"],
  audio: [FileHeadphone, "var(--warning)"],
  document: [FileText, "var(--text-tertiary)"],
  spreadsheet: [FileSpreadsheet, "var(--text-tertiary)"],
  archive: [FileArchive, "var(--text-secondary)"],
  code: [FileCode, "var(--text-tertiary)"],
  other: [File, "var(--text-tertiary)"],
};

export function FileIcon({ name, size = 16 }: { name: string; size?: number }) {
  const group = fileIconGroup(name);
  const [Icon, color] = ICONS[group];
  return <Icon size={size} color={color} data-icon-group={group} aria-hidden="true" />;
}

export interface InlineRenameInputProps {
  initialValue: string;
  onCommit: (name: string) => void;
  onCancel: () => void;
  className?: string;
}

export function InlineRenameInput({ initialValue, onCommit, onCancel, className = "inline-rename-input" }: InlineRenameInputProps) {
  const [value, setValue] = useState(initialValue);
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);

  useEffect(() => {
    done.current = false;
    setValue(initialValue);
    const frame = requestAnimationFrame(() => {
      const input = ref.current;
      if (!input) return;
      input.focus();
      input.setSelectionRange(0, renameSelectionEnd(initialValue));
    });
    return () => cancelAnimationFrame(frame);
  }, [initialValue]);

  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    const trimmed = value.trim();
    if (!commit || !trimmed || trimmed === initialValue) onCancel();
    else onCommit(trimmed);
  };

  return (
    <input
      ref={ref}
      className={className}
      value={value}
      aria-label="New name"
      onChange={(e) => setValue(e.target.value)}
      onBlur={() => finish(true)}
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") {
          e.preventDefault();
          finish(true);
        } else if (e.key === "Escape") {
          e.preventDefault();
          finish(false);
        }
      }}
    />
  );
}

/** In place of a folder's items while its listing is on its way: what is being opened, over grey rows. */
export function LoadingFolder({ label, rows = 6 }: { label: string; rows?: number }) {
  const widths = useMemo(() => Array.from({ length: rows }, () => 60 + Math.random() * 30), [rows]);
  return (
    <div className="loading-skeleton" role="status" aria-busy="true">
      <p className="loading-skeleton-text">Loading {label}…</p>
      {widths.map((w, i) => (
        <div key={i} className="loading-skeleton-row" aria-hidden="true">
          <div className="skeleton" style={{ width: 20, height: 20 }} />
          <div className="skeleton" style={{ width: `${w}%`, height: 16 }} />
          <div className="skeleton" style={{ width: 60, height: 12 }} />
        </div>
      ))}
    </div>
  );
}

/** In place of a folder's items: its listing failed, why, and a way to ask again. */
export function ListingFailed({ reason, onRetry }: { reason: string; onRetry: () => void }) {
  return (
    <div className="empty-state listing-failed" role="alert">
      <div className="empty-state-icon" aria-hidden="true">
        <FolderX size={28} />
      </div>
      <h3 className="empty-state-title">This folder could not be listed</h3>
      <p className="empty-state-description">{reason}</p>
      <Button variant="secondary" size="sm" onClick={onRetry}>
        <RefreshCw size={14} />
        Retry
      </Button>
    </div>
  );
}

export function EmptyState({ icon, title, description }: { icon: ReactNode; title: string; description: string }) {
  return (
    <div className="empty-state">
      <div className="empty-state-icon" aria-hidden="true">
        {icon}
      </div>
      <h3 className="empty-state-title">{title}</h3>
      <p className="empty-state-description">{description}</p>
    </div>
  );
}

export function BreadcrumbBar({
  breadcrumbs,
  currentFolder,
  onNavigate,
}: {
  breadcrumbs: Breadcrumb[];
  currentFolder: string;
  onNavigate: (path: string) => void;
}) {
  const active = (path: string) => (path === currentFolder ? { "aria-current": "page" as const } : {});
  const cls = (path: string) => (path === currentFolder ? "breadcrumb-item breadcrumb-active" : "breadcrumb-item");
  return (
    <nav className="breadcrumbs" aria-label="Folder path">
      <button type="button" className={cls("")} aria-label="Room root" onClick={() => onNavigate("")} {...active("")}>
        <House size={14} />
      </button>
      {breadcrumbs.map((b) => (
        <span key={b.path} className="breadcrumb-step">
          <ChevronRight size={12} className="breadcrumb-separator" aria-hidden="true" />
          <button type="button" className={cls(b.path)} onClick={() => onNavigate(b.path)} {...active(b.path)}>
            {b.name}
          </button>
        </span>
      ))}
    </nav>
  );
}

export interface MarqueeBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

const NO_MARQUEE_INSIDE = "[data-file-id], [data-folder-path], .folder-row, button, a, input, textarea";

/** Rubber-band selection over a layout's container. */
export function useMarqueeSelection(
  containerRef: RefObject<HTMLElement | null>,
  onSelect: (ids: string[], mode: "replace" | "add") => void,
): MarqueeBox | null {
  const [box, setBox] = useState<MarqueeBox | null>(null);
  const onSelectRef = useRef(onSelect);
  onSelectRef.current = onSelect;
  const attached = useRef<{ el: HTMLElement; off: () => void } | null>(null);

  // The container may appear or change between renders (a layout that shows
  // its empty state first), so the listener follows whatever element is there.
  useEffect(() => {
    const el = containerRef.current;
    if (attached.current?.el === el) return;
    attached.current?.off();
    attached.current = null;
    if (!el) return;
    const onDown = (e: globalThis.MouseEvent) => {
      if (e.button !== 0) return;
      const target = e.target;
      if (!(target instanceof HTMLElement)) return;
      if (target.closest(NO_MARQUEE_INSIDE)) return;
      e.preventDefault();
      const mode = e.shiftKey || e.metaKey || e.ctrlKey ? "add" : "replace";
      const start = { x: e.clientX, y: e.clientY };
      let rect: MarqueeBox = { left: start.x, top: start.y, width: 0, height: 0 };
      const onMove = (m: globalThis.MouseEvent) => {
        rect = {
          left: Math.min(start.x, m.clientX),
          top: Math.min(start.y, m.clientY),
          width: Math.abs(m.clientX - start.x),
          height: Math.abs(m.clientY - start.y),
        };
        setBox(rect);
      };
      const onUp = () => {
        window.removeEventListener("mousemove", onMove);
        window.removeEventListener("mouseup", onUp);
        setBox(null);
        window.getSelection()?.removeAllRanges();
        if (rect.width < 3 && rect.height < 3) {
          if (mode === "replace") onSelectRef.current([], "replace");
          return;
        }
        const right = rect.left + rect.width;
        const bottom = rect.top + rect.height;
        const ids: string[] = [];
        for (const item of el.querySelectorAll<HTMLElement>("[data-file-id], [data-folder-path]")) {
          const r = item.getBoundingClientRect();
          if (r.left < right && r.right > rect.left && r.top < bottom && r.bottom > rect.top) {
            const folder = item.dataset.folderPath;
            ids.push(folder !== undefined ? `folder:${folder}` : item.dataset.fileId!);
          }
        }
        onSelectRef.current(ids, mode);
      };
      window.addEventListener("mousemove", onMove);
      window.addEventListener("mouseup", onUp);
    };
    el.addEventListener("mousedown", onDown);
    attached.current = { el, off: () => el.removeEventListener("mousedown", onDown) };
  });
  useEffect(
    () => () => {
      attached.current?.off();
      attached.current = null;
    },
    [],
  );

  return box;
}

export function MarqueeRect({ box }: { box: MarqueeBox | null }) {
  if (!box) return null;
  return createPortal(
    <div className="marquee-rect" style={{ left: box.left, top: box.top, width: box.width, height: box.height }} />,
    document.body,
  );
}

/** Props every row or card shares: focus, selection state, keys, menus and drags. */
export function itemHandlers(opts: {
  selected: boolean;
  renaming?: boolean;
  onClick: (e: MouseEvent) => void;
  onOpen: () => void;
  onContextMenu: (e: MouseEvent) => void;
  onDragStart: (e: React.DragEvent) => void;
  draggable: boolean;
}) {
  const { renaming = false } = opts;
  return {
    role: "button",
    tabIndex: renaming ? -1 : 0,
    "aria-pressed": opts.selected,
    draggable: opts.draggable,
    onClick: (e: MouseEvent) => {
      if (!renaming) opts.onClick(e);
    },
    onDoubleClick: () => {
      if (!renaming) opts.onOpen();
    },
    onContextMenu: (e: MouseEvent) => {
      e.preventDefault();
      e.stopPropagation();
      opts.onContextMenu(e);
    },
    onDragStart: opts.onDragStart,
    onKeyDown: (e: KeyboardEvent) => {
      if (renaming || e.target !== e.currentTarget) return;
      if (e.key === "Enter") {
        e.preventDefault();
        e.stopPropagation();
        opts.onOpen();
      } else if (e.key === " ") {
        e.preventDefault();
        opts.onClick({ ...e, metaKey: false, ctrlKey: false, shiftKey: false, button: 0 } as unknown as MouseEvent);
      }
    },
  };
}
