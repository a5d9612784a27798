import { ArrowDown, ArrowUp, ChevronRight, FileText, Folder, FolderOpen } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type DragEvent, type MouseEvent, type ReactNode, type RefObject } from "react";
import {
  baseName,
  fileDisplayName,
  fileSizeOf,
  folderSelectionId,
  KIND_LABELS,
  mediaKindOf,
  type ColumnPane,
  type SortDirection,
  type SortField,
} from "../files/fileModel";
import { formatBytes, formatRelativeTime } from "../files/format";
import { connectedServerOrigin } from "../lib/connection";
import type { RemoteFile } from "../lib/types";
import type { ContextMenuRequest } from "./FileContextMenu";
import { allowedMediaUrl } from "./mediaAddress";
import { EmptyState, FileIcon, InlineRenameInput, itemHandlers, ListingFailed, LoadingFolder, MarqueeRect, useMarqueeSelection } from "./parts";
import { useItemFocus, useRevealRequest, type RevealRequest } from "./itemFocus";
import { RowFrame, useRowWindow, type RowSpan, type RowWindowView } from "./rowWindow";

export interface LayoutProps {
  columnPanes: ColumnPane[];
  childFolders: string[];
  visibleFiles: RemoteFile[];
  searchQuery: string;
  selectedFileIds: ReadonlySet<string>;
  /** The current folder is being opened: nothing of it is shown yet. */
  loading: boolean;
  /** What is being opened, as the loading pane names it ("Footage", or the room's name at its root). */
  loadingLabel: string;
  /** Why the current folder could not be listed, when nothing of it is shown; else null. */
  unlistedReason: string | null;
  /** Asks for the current folder's listing again. */
  onRetry: () => void;
  collectFolderFileIds: (path: string) => string[];
  /** The folder's file count, or null where the loaded listing does not tell it. */
  folderFileCount: (path: string) => number | null;
  onFolderOpen: (path: string, options?: { selectOpenedFolder?: boolean }) => void;
  onFolderClick: (path: string, e: MouseEvent) => void;
  onFileClick: (id: string, e: MouseEvent) => void;
  onFileDoubleClick: (file: RemoteFile) => void;
  onContextMenu: (req: ContextMenuRequest) => void;
  onFolderDragStart: (path: string, e: DragEvent) => void;
  onFileDragStart: (file: RemoteFile, e: DragEvent) => void;
  onMarqueeSelect: (ids: string[], mode: "replace" | "add") => void;
  renamingId: string | null;
  onRenameCommit: (id: string, name: string) => void;
  onRenameCancel: () => void;
  /** The item the keyboard moved to, to scroll into view and focus (in the current folder). */
  reveal?: RevealRequest | null;
  /** Set by the layout: how many items a page of the current folder's box holds. */
  pagingRef?: RefObject<(() => number) | null>;
}

export interface ListLayoutProps extends LayoutProps {
  sortField: SortField;
  sortDirection: SortDirection;
  setSortField: (f: SortField) => void;
  setSortDirection: (d: SortDirection) => void;
}

/** "{n} file(s)", or nothing when the count is not known. */
const countText = (n: number | null) => (n === null ? "" : `${n} file${n === 1 ? "" : "s"}`);

function fileLabels(file: RemoteFile) {
  const name = fileDisplayName(file);
  const size = formatBytes(fileSizeOf(file));
  const age = formatRelativeTime(file.updatedAt);
  return { name, size, age, aria: `${name}, ${size}`, title: `${name}\n${size}${age !== "--" ? ` · ${age}` : ""}` };
}

/** The thumbnail, falling back to the file-type icon once it fails. */
function Thumb({ file, className, size }: { file: RemoteFile; className: string; size: number }) {
  const [failed, setFailed] = useState(false);
  const thumb = allowedMediaUrl(file.thumbnailUrl, connectedServerOrigin());
  if (thumb && !failed) {
    return <img className={className} src={thumb} alt="" loading="lazy" draggable={false} onError={() => setFailed(true)} />;
  }
  return <FileIcon name={fileDisplayName(file)} size={size} />;
}

function fileItemProps(props: LayoutProps, file: RemoteFile) {
  const renaming = props.renamingId === file.id;
  const labels = fileLabels(file);
  return {
    "data-file-id": file.id,
    "aria-label": labels.aria,
    title: labels.title,
    ...itemHandlers({
      selected: props.selectedFileIds.has(file.id),
      renaming,
      draggable: !renaming,
      onClick: (e) => props.onFileClick(file.id, e),
      onOpen: () => props.onFileDoubleClick(file),
      onContextMenu: (e) => props.onContextMenu({ x: e.clientX, y: e.clientY, kind: "file", fileId: file.id }),
      onDragStart: (e) => props.onFileDragStart(file, e),
    }),
  };
}

function folderItemProps(props: LayoutProps, path: string, selected: boolean, onClick: (e: MouseEvent) => void, onOpen: () => void) {
  return {
    "data-folder-path": path,
    "aria-label": `Open folder ${baseName(path)}`,
    ...itemHandlers({
      selected,
      draggable: true,
      onClick,
      onOpen,
      onContextMenu: (e) => props.onContextMenu({ x: e.clientX, y: e.clientY, kind: "folder", folderPath: path }),
      onDragStart: (e) => props.onFolderDragStart(path, e),
    }),
  };
}

function FileName({ props, file, className }: { props: LayoutProps; file: RemoteFile; className: string }) {
  if (props.renamingId === file.id) {
    return (
      <InlineRenameInput
        initialValue={fileDisplayName(file)}
        onCommit={(name) => props.onRenameCommit(file.id, name)}
        onCancel={props.onRenameCancel}
      />
    );
  }
  return <span className={className}>{fileDisplayName(file)}</span>;
}

const plainClick = (e: MouseEvent) => e.button === 0 && !e.shiftKey && !e.metaKey && !e.ctrlKey;

/** The folders and files of a span over the list of folders followed by files. */
function windowed(folders: string[], files: RemoteFile[], w: RowSpan) {
  const n = folders.length;
  return {
    folders: folders.slice(Math.min(w.start, n), Math.min(w.end, n)),
    files: files.slice(Math.max(0, w.start - n), Math.max(0, w.end - n)),
  };
}

/**
 * The row window of a box listing `folders` then `files`, keeping the
 * focused item drawn, answering the keyboard's reveal requests and, for the
 * current folder, telling the browser its page size.
 */
function useItemWindow(
  boxRef: RefObject<HTMLElement | null>,
  frameRef: RefObject<HTMLElement | null>,
  headerRef: RefObject<HTMLElement | null> | undefined,
  folders: string[],
  files: RemoteFile[],
  estimatedPitch: number,
  keyboard: { reveal?: RevealRequest | null; pagingRef?: RefObject<(() => number) | null> } | null,
): RowWindowView {
  const ids = useMemo(() => [...folders.map(folderSelectionId), ...files.map((f) => f.id)], [folders, files]);
  const focus = useItemFocus(boxRef);
  const keep = focus.id === null ? -1 : ids.indexOf(focus.id);
  const w = useRowWindow(boxRef, frameRef, ids.length, estimatedPitch, { keep, headerRef });
  useRevealRequest(keyboard?.reveal, ids, w, focus);
  const pagingRef = keyboard?.pagingRef;
  const { pageItems } = w;
  useEffect(() => {
    if (!pagingRef) return;
    pagingRef.current = pageItems;
    return () => {
      if (pagingRef.current === pageItems) pagingRef.current = null;
    };
  }, [pagingRef, pageItems]);
  return w;
}

/** The drawn rows of `w` (and its kept row) in a frame, each item drawn by `folder` or `file`. */
function ItemFrame({
  frameRef,
  w,
  folders,
  files,
  className,
  folder,
  file,
}: {
  frameRef: RefObject<HTMLDivElement | null>;
  w: RowWindowView;
  folders: string[];
  files: RemoteFile[];
  className?: string;
  folder: (path: string) => ReactNode;
  file: (file: RemoteFile) => ReactNode;
}) {
  const items = (span: RowSpan) => {
    const shown = windowed(folders, files, span);
    return [...shown.folders.map(folder), ...shown.files.map(file)];
  };
  return (
    <RowFrame frameRef={frameRef} window={w} className={className} kept={w.kept ? items(w.kept) : undefined}>
      {items(w)}
    </RowFrame>
  );
}

// Row heights until one is drawn and measured (the layouts' CSS gives them).
const COLUMN_ROW_PX = 34;
const LIST_ROW_PX = 37;
const GRID_ROW_PX = 150;

function ColumnPaneView({ pane, props, openLevels }: { pane: ColumnPane; props: LayoutProps; openLevels: ReadonlySet<string> }) {
  const boxRef = useRef<HTMLElement>(null);
  const frameRef = useRef<HTMLDivElement>(null);
  const headerRef = useRef<HTMLElement>(null);
  const w = useItemWindow(boxRef, frameRef, headerRef, pane.folders, pane.files, COLUMN_ROW_PX, pane.isCurrent ? props : null);
  return (
    <section
      ref={boxRef}
      className={pane.isCurrent ? "column-pane column-pane-current" : "column-pane"}
      style={{ "--column-width": "270px" } as React.CSSProperties}
      aria-label={`${pane.label} folder contents`}
    >
      <header className="column-pane-header" ref={headerRef}>
        <span>{pane.label}</span>
        {pane.isCurrent && <span className="column-pane-current-pill">Current</span>}
      </header>
      <div className="column-pane-body">
        {pane.isCurrent && props.loading ? (
          <LoadingFolder label={props.loadingLabel} rows={8} />
        ) : pane.isCurrent && props.unlistedReason !== null ? (
          <div className="column-empty">
            <ListingFailed reason={props.unlistedReason} onRetry={props.onRetry} />
          </div>
        ) : pane.folders.length === 0 && pane.files.length === 0 ? (
          <div className="column-empty">
            {pane.isCurrent && props.searchQuery.trim() ? (
              <EmptyState icon={<FileText size={28} />} title="Empty" description="No matching files." />
            ) : (
              <EmptyState
                icon={<FolderOpen size={28} />}
                title="Empty"
                description={pane.isCurrent ? "Upload files to get started." : "No files here."}
              />
            )}
          </div>
        ) : (
          <ItemFrame
            frameRef={frameRef}
            w={w}
            folders={pane.folders}
            files={pane.files}
            folder={(path) => {
              const selected = props.selectedFileIds.has(folderSelectionId(path)) || openLevels.has(path);
              return (
                <div
                  key={path}
                  className={selected ? "folder-row folder-row-selected" : "folder-row"}
                  {...folderItemProps(
                    props,
                    path,
                    selected,
                    (e) => {
                      props.onFolderClick(path, e);
                      if (plainClick(e)) props.onFolderOpen(path, { selectOpenedFolder: true });
                    },
                    () => props.onFolderOpen(path, { selectOpenedFolder: true }),
                  )}
                >
                  <span className="folder-row-main">
                    <Folder size={16} color="var(--accent)" aria-hidden="true" />
                    <span className="folder-row-name">{baseName(path)}</span>
                  </span>
                  <span className="folder-row-count">{props.folderFileCount(path) ?? ""}</span>
                  <ChevronRight size={14} className="folder-row-chevron" aria-hidden="true" />
                </div>
              );
            }}
            file={(file) => {
              const labels = fileLabels(file);
              return (
                <div
                  key={file.id}
                  className={props.selectedFileIds.has(file.id) ? "file-row file-row-selected" : "file-row"}
                  {...fileItemProps(props, file)}
                >
                  <span className="file-row-icon">
                    <Thumb file={file} className="file-row-thumb" size={16} />
                  </span>
                  <FileName props={props} file={file} className="file-row-name" />
                  <span className="file-row-size">{labels.size}</span>
                  <span className="file-row-date">{labels.age}</span>
                </div>
              );
            }}
          />
        )}
      </div>
    </section>
  );
}

export function ColumnView(props: LayoutProps) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const [flags, setFlags] = useState({ left: false, right: false });
  const box = useMarqueeSelection(scrollRef, props.onMarqueeSelect);
  const openLevels = new Set(props.columnPanes.slice(1).map((p) => p.path));
  const current = props.columnPanes.find((p) => p.isCurrent)?.path ?? "";

  const recompute = () => {
    const el = scrollRef.current;
    if (!el) return;
    const left = el.scrollLeft > 2;
    const right = el.scrollWidth - el.clientWidth - el.scrollLeft > 2;
    setFlags((f) => (f.left === left && f.right === right ? f : { left, right }));
  };

  useLayoutEffect(recompute, [props.columnPanes]);
  useEffect(() => {
    window.addEventListener("resize", recompute);
    return () => window.removeEventListener("resize", recompute);
  }, []);
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      const el = scrollRef.current;
      if (el) el.scrollTo({ left: el.scrollWidth, behavior: "smooth" });
    });
    return () => cancelAnimationFrame(frame);
  }, [current, props.columnPanes.length]);
  useEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const sideways = e.shiftKey && e.deltaY !== 0 ? e.deltaY : Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : 0;
      if (!sideways) return;
      const max = el.scrollWidth - el.clientWidth;
      const next = Math.max(0, Math.min(max, el.scrollLeft + sideways));
      if (next !== el.scrollLeft) {
        el.scrollLeft = next;
        e.preventDefault();
      }
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  const cls = ["column-view", flags.left && "column-view-can-scroll-left", flags.right && "column-view-can-scroll-right"]
    .filter(Boolean)
    .join(" ");
  return (
    <div className={cls}>
      <div ref={scrollRef} className="column-scroll" tabIndex={0} aria-label="Column file browser" onScroll={recompute}>
        {props.columnPanes.map((pane) => (
          <ColumnPaneView key={pane.path || "/"} pane={pane} props={props} openLevels={openLevels} />
        ))}
        <MarqueeRect box={box} />
      </div>
    </div>
  );
}

function SortHeaderCell({
  label,
  field,
  props,
  align = "start",
}: {
  label: string;
  field: SortField;
  props: ListLayoutProps;
  align?: "start" | "end";
}) {
  const active = props.sortField === field;
  return (
    <button
      type="button"
      className={["list-header-cell", active && "list-header-active", `list-header-${align}`].filter(Boolean).join(" ")}
      onClick={() => {
        if (active) props.setSortDirection(props.sortDirection === "asc" ? "desc" : "asc");
        else {
          props.setSortField(field);
          props.setSortDirection(field === "updated" ? "desc" : "asc");
        }
      }}
    >
      {label}
      {active && (props.sortDirection === "asc" ? <ArrowUp size={12} aria-label="ascending" /> : <ArrowDown size={12} aria-label="descending" />)}
    </button>
  );
}

function NothingHere({ props }: { props: LayoutProps }) {
  if (props.loading) return <LoadingFolder label={props.loadingLabel} rows={8} />;
  if (props.unlistedReason !== null) return <ListingFailed reason={props.unlistedReason} onRetry={props.onRetry} />;
  return <EmptyState icon={<FolderOpen size={40} />} title="Empty folder" description="Upload files or navigate to another folder." />;
}

export function ListView(props: ListLayoutProps) {
  const ref = useRef<HTMLDivElement>(null);
  const frameRef = useRef<HTMLDivElement>(null);
  const headerRef = useRef<HTMLDivElement>(null);
  const box = useMarqueeSelection(ref, props.onMarqueeSelect);
  const w = useItemWindow(ref, frameRef, headerRef, props.childFolders, props.visibleFiles, LIST_ROW_PX, props);
  if (props.loading || (props.childFolders.length === 0 && props.visibleFiles.length === 0)) return <NothingHere props={props} />;
  return (
    <div className="list-view" ref={ref}>
      <div className="list-scroll">
        <div className="list-header" ref={headerRef}>
          <span className="list-header-cell list-header-icon" />
          <SortHeaderCell label="Name" field="name" props={props} />
          <SortHeaderCell label="Size" field="size" props={props} align="end" />
          <SortHeaderCell label="Modified" field="updated" props={props} align="end" />
          <span className="list-header-cell list-header-kind">Kind</span>
        </div>
        <div className="list-body">
          <ItemFrame
            frameRef={frameRef}
            w={w}
            folders={props.childFolders}
            files={props.visibleFiles}
            folder={(path) => {
              const selected = props.selectedFileIds.has(folderSelectionId(path));
              return (
                <div
                  key={path}
                  className={selected ? "list-row list-row-folder list-row-selected" : "list-row list-row-folder"}
                  {...folderItemProps(props, path, selected, (e) => props.onFolderClick(path, e), () => props.onFolderOpen(path))}
                >
                  <span className="list-cell-icon">
                    <Folder size={18} color="var(--accent)" aria-hidden="true" />
                  </span>
                  <span className="list-cell-name">{baseName(path)}</span>
                  <span className="list-cell-size">{countText(props.folderFileCount(path))}</span>
                  <span className="list-cell-date">—</span>
                  <span className="list-cell-kind">Folder</span>
                </div>
              );
            }}
            file={(file) => {
              const labels = fileLabels(file);
              return (
                <div
                  key={file.id}
                  className={props.selectedFileIds.has(file.id) ? "list-row list-row-selected" : "list-row"}
                  {...fileItemProps(props, file)}
                >
                  <span className="list-cell-icon">
                    <Thumb file={file} className="list-thumb" size={18} />
                  </span>
                  <FileName props={props} file={file} className="list-cell-name" />
                  <span className="list-cell-size">{labels.size}</span>
                  <span className="list-cell-date">{labels.age}</span>
                  <span className="list-cell-kind">{KIND_LABELS[mediaKindOf(file)]}</span>
                </div>
              );
            }}
          />
        </div>
      </div>
      <MarqueeRect box={box} />
    </div>
  );
}

export function GridView(props: LayoutProps) {
  const ref = useRef<HTMLDivElement>(null);
  const box = useMarqueeSelection(ref, props.onMarqueeSelect);
  const frameRef = useRef<HTMLDivElement>(null);
  const w = useItemWindow(ref, frameRef, undefined, props.childFolders, props.visibleFiles, GRID_ROW_PX, props);
  if (props.loading || (props.childFolders.length === 0 && props.visibleFiles.length === 0)) return <NothingHere props={props} />;
  return (
    <div className="grid-view" ref={ref}>
      <ItemFrame
        frameRef={frameRef}
        w={w}
        folders={props.childFolders}
        files={props.visibleFiles}
        className="grid-rows"
        folder={(path) => {
          const selected = props.selectedFileIds.has(folderSelectionId(path));
          return (
            <div
              key={path}
              className={selected ? "file-card file-card-selected" : "file-card"}
              {...folderItemProps(props, path, selected, (e) => props.onFolderClick(path, e), () => props.onFolderOpen(path))}
            >
              <span className="file-card-icon">
                <Folder size={32} color="var(--accent)" aria-hidden="true" />
              </span>
              <span className="file-card-name">{baseName(path)}</span>
              {/* A no-break space where the count is not known keeps every card one height. */}
              <span className="file-card-meta">{countText(props.folderFileCount(path)) || "\u00a0"}</span>
            </div>
          );
        }}
        file={(file) => {
          const labels = fileLabels(file);
          const kind = mediaKindOf(file);
          return (
            <div
              key={file.id}
              className={props.selectedFileIds.has(file.id) ? "file-card file-card-selected" : "file-card"}
              {...fileItemProps(props, file)}
            >
              <span className="file-card-icon">
                <Thumb file={file} className="file-card-thumb" size={32} />
                {kind !== "other" && <span className="file-card-badge">{KIND_LABELS[kind]}</span>}
              </span>
              <FileName props={props} file={file} className="file-card-name" />
              <span className="file-card-meta">
                {labels.size}
                {labels.age !== "--" && (
                  <>
                    <span className="file-card-meta-sep"> · </span>
                    {labels.age}
                  </>
                )}
              </span>
            </div>
          );
        }}
      />
      <MarqueeRect box={box} />
    </div>
  );
}
