import {
  Download,
  Eye,
  FolderOpen,
  FolderPlus,
  FolderUp,
  Info,
  LayoutGrid,
  LayoutList,
  List,
  Pencil,
  RefreshCw,
  Upload,
} from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type DragEvent, type MouseEvent } from "react";
import { Button, useFocusTrap } from "../components";
import {
  baseName,
  describeSelection,
  expandSelectionToFileIds,
  fileSizeOf,
  folderSelectionId,
  isFolderSelectionId,
  listedFile,
  normalizePath,
  parentPath,
  moveTarget,
  MOVE_KEYS,
  type MoveKey,
  type SortDirection,
  type SortField,
} from "../files/fileModel";
import { formatBytes } from "../files/format";
import type { FileBrowserState } from "../files/useFileBrowser";
import { useRenderSpan } from "../lib/benchTrace";
import { invokeCommand } from "../lib/commands";
import { describeError } from "../lib/errors";
import { readStored, writeStored } from "../lib/storage";
import type { RemoteFile } from "../lib/types";
import { useToast } from "../toast/ToastProvider";
import { DOWNLOAD_DRAG_TYPE } from "./browserView";
import { subscribeFileDrops } from "./dropEvents";
import { FileContextMenu, type ContextMenuRequest, type MenuItem } from "./FileContextMenu";
import { InspectorPane, PreviewDialog } from "./Inspector";
import type { RevealRequest } from "./itemFocus";
import { ColumnView, GridView, ListView, type LayoutProps } from "./layouts";
import { BreadcrumbBar } from "./parts";

export const VIEW_MODE_KEY = "file-view-mode";
export const INSPECTOR_OPEN_KEY = "inspector-open";

export interface FileBrowserProps {
  roomId: string;
  /** The room's name, as the pane names the room while its root is being opened. */
  roomName: string;
  fileState: FileBrowserState;
  canUpload: boolean;
  canDownload: boolean;
  onDownload: (mediaIds: string[], label: string) => void;
  onUpload: (paths: string[]) => void;
}

const SORT_OPTIONS: Array<[string, string]> = [
  ["name:asc", "Name (A–Z)"],
  ["name:desc", "Name (Z–A)"],
  ["size:asc", "Size (smallest)"],
  ["size:desc", "Size (largest)"],
  ["updated:desc", "Newest first"],
  ["updated:asc", "Oldest first"],
];

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

function isTextTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable;
}

/**
 * Home, End and the page keys move through the files only from the browser
 * itself or from nowhere (the page's body); elsewhere (the transfer drawer, a
 * drop-down) they keep their own meaning.
 */
function movesFiles(key: string, target: EventTarget | null, browser: HTMLElement | null): boolean {
  if (key === "ArrowDown" || key === "ArrowUp") return true;
  if (target instanceof HTMLSelectElement) return false;
  return target === document.body || target === document || (target instanceof Node && browser !== null && browser.contains(target));
}

/** Keys pressed inside a modal dialog belong to it, never to the browser's shortcuts. */
function isInsideModal(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('[aria-modal="true"]') !== null;
}

function NewFolderPrompt({ onCreate, onClose }: { onCreate: (name: string) => boolean; onClose: () => void }) {
  const { addToast } = useToast();
  const [text, setText] = useState("");
  const panelRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  useFocusTrap(true, panelRef, inputRef);
  const create = () => {
    const trimmed = text.trim();
    if (!trimmed) {
      addToast("Enter a folder name", "warning");
      return;
    }
    if (onCreate(trimmed)) onClose();
  };
  return (
    <div className="folder-prompt-overlay" role="dialog" aria-modal="true" aria-labelledby="folder-prompt-title" onClick={onClose}>
      <div
        className="folder-prompt-modal"
        ref={panelRef}
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            onClose();
          }
        }}
      >
        <h2 className="folder-prompt-title" id="folder-prompt-title">
          New folder
        </h2>
        <p className="folder-prompt-hint">Empty folders are temporary until you upload a file into them.</p>
        <input
          ref={inputRef}
          className="input folder-prompt-input"
          placeholder="Folder name"
          aria-label="Folder name"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              create();
            }
          }}
        />
        <div className="folder-prompt-actions">
          <Button variant="ghost" size="sm" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="primary" size="sm" onClick={create}>
            Create
          </Button>
        </div>
      </div>
    </div>
  );
}

/** The file area of one room: toolbar, layout, inspector, status line, menus, shortcuts and drops. */
export function FileBrowser({ roomId, roomName, fileState: fs, canUpload, canDownload, onDownload, onUpload }: FileBrowserProps) {
  const { addToast } = useToast();
  useRenderSpan("FileBrowser");
  const [mode, setMode] = useState(() => readStored(VIEW_MODE_KEY) || "column");
  const [inspectorOpen, setInspectorOpen] = useState(() => readStored(INSPECTOR_OPEN_KEY) === "1");
  const [menu, setMenu] = useState<ContextMenuRequest | null>(null);
  const [overlay, setOverlay] = useState(false);
  const [promptOpen, setPromptOpen] = useState(false);
  const [preview, setPreview] = useState<RemoteFile | null>(null);
  const [renamingId, setRenamingId] = useState<string | null>(null);
  // The item the keyboard last moved to (or started renaming): the layout
  // scrolls it into view and focuses it, once per request.
  const [reveal, setReveal] = useState<RevealRequest | null>(null);
  const pagingRef = useRef<(() => number) | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);

  useEffect(() => writeStored(VIEW_MODE_KEY, mode), [mode]);
  useEffect(() => writeStored(INSPECTOR_OPEN_KEY, inspectorOpen ? "1" : "0"), [inspectorOpen]);

  const { loadFiles } = fs;
  // Before the room's first frame is painted: the last room's rows are never
  // shown, or clicked, under this room's name.
  useLayoutEffect(() => {
    if (roomId) void loadFiles(roomId, "");
  }, [roomId, loadFiles]);
  const loadingLabel = fs.currentFolder ? baseName(fs.currentFolder) : roomName;

  const selection = fs.selectedIds;
  const selectionHasFolder = useMemo(() => [...selection].some(isFolderSelectionId), [selection]);

  const openFolder = useCallback(
    (path: string, options: { selectOpenedFolder?: boolean } = {}) => {
      if (!roomId) return;
      const p = normalizePath(path);
      void loadFiles(roomId, p, options.selectOpenedFolder ? { selectAfterLoad: [folderSelectionId(p)] } : {});
    },
    [roomId, loadFiles],
  );

  const downloadSelection = () => {
    if (fs.truncated && selectionHasFolder) {
      addToast("Open a narrower folder before downloading it", "warning");
      return;
    }
    const ids = expandSelectionToFileIds(selection, fs.files);
    if (ids.length > 0) onDownload(ids, describeSelection(selection));
  };

  const pick = async (command: "pick_upload_files" | "pick_upload_folders", fallback: string) => {
    try {
      const paths = await invokeCommand<string[]>(command);
      if (Array.isArray(paths) && paths.length > 0) onUpload(paths);
    } catch (err) {
      addToast(describeError(err).message || fallback, "error");
    }
  };
  const pickFiles = () => void pick("pick_upload_files", "Failed to open file picker");
  const pickFolders = () => void pick("pick_upload_folders", "Failed to open folder picker");
  const refresh = () => {
    if (roomId) void loadFiles(roomId, fs.currentFolder, { refresh: true });
  };

  // Drops from the computer come from the shell, which alone can see local paths.
  const dropRef = useRef({ canUpload, onUpload, addToast });
  dropRef.current = { canUpload, onUpload, addToast };
  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    void subscribeFileDrops({
      onEnter: () => dropRef.current.canUpload && setOverlay(true),
      onOver: () => dropRef.current.canUpload && setOverlay(true),
      onLeave: () => setOverlay(false),
      onDrop: (paths) => {
        setOverlay(false);
        if (paths.length === 0) return;
        if (!dropRef.current.canUpload) dropRef.current.addToast("Uploads are disabled in this room.", "warning");
        else dropRef.current.onUpload(paths);
      },
    }).then((u) => {
      if (live) stop = u;
      else u();
    });
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  const onPageDragOver = (e: DragEvent) => {
    if (e.dataTransfer.types.includes(DOWNLOAD_DRAG_TYPE)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
    setOverlay(true);
  };

  const startDrag = (e: DragEvent, ids: string[], label: string) => {
    e.dataTransfer.effectAllowed = "copy";
    e.dataTransfer.setData(DOWNLOAD_DRAG_TYPE, JSON.stringify({ ids, label }));
  };
  const onFileDragStart = (file: RemoteFile, e: DragEvent) => {
    const selected = selection.has(file.id);
    if (fs.truncated && selected && selectionHasFolder) {
      e.preventDefault();
      addToast("Open a narrower folder before downloading it", "warning");
      return;
    }
    if (selected && selection.size > 1) startDrag(e, expandSelectionToFileIds(selection, fs.files), describeSelection(selection));
    else startDrag(e, [file.id], file.originalName);
  };
  const onFolderDragStart = (path: string, e: DragEvent) => {
    if (fs.truncated) {
      e.preventDefault();
      addToast("Open the folder before downloading it", "warning");
      return;
    }
    if (selection.has(folderSelectionId(path)) && selection.size > 1) {
      startDrag(e, expandSelectionToFileIds(selection, fs.files), describeSelection(selection));
    } else startDrag(e, fs.collectFolderFileIds(path), baseName(path));
  };

  const openMenu = (req: ContextMenuRequest) => {
    const id = req.kind === "folder" ? folderSelectionId(req.folderPath ?? "") : req.kind === "file" ? req.fileId! : null;
    if (id !== null && !selection.has(id)) fs.selectRange([id], "replace");
    setMenu(req);
  };

  // Window-wide shortcuts; the latest values are read through a ref.
  const keyRef = useRef<(e: KeyboardEvent) => void>(() => {});
  keyRef.current = (e: KeyboardEvent) => {
    if (isTextTarget(e.target) || isInsideModal(e.target) || promptOpen) return;
    if (menu) {
      if (e.key === "Escape") {
        e.preventDefault();
        setMenu(null);
      }
      return;
    }
    const handled = (() => {
      if (MOVE_KEYS.has(e.key) && fs.visibleSelectionIds.length > 0 && movesFiles(e.key, e.target, rootRef.current)) {
        const move = moveTarget(selection, fs.visibleSelectionIds, e.key as MoveKey, pagingRef.current?.() ?? 1);
        if (move) {
          fs.selectRange(e.shiftKey ? move.passed : [move.target], e.shiftKey ? "add" : "replace");
          setReveal({ id: move.target });
        }
        return true;
      }
      if ((e.metaKey || e.ctrlKey) && (e.key === "a" || e.key === "A")) {
        fs.selectAll();
        return true;
      }
      if (e.key === "Escape" && selection.size > 0) {
        fs.clearSelection();
        return true;
      }
      if (e.key === "Backspace" && fs.currentFolder !== "") {
        openFolder(parentPath(fs.currentFolder));
        return true;
      }
      if (e.key === "Enter" && canDownload && selection.size > 0) {
        downloadSelection();
        return true;
      }
      if ((e.key === "F2" || (e.key === "Enter" && !canDownload)) && selection.size === 1 && canUpload) {
        const [only] = selection;
        if (only !== undefined && !isFolderSelectionId(only)) {
          setRenamingId(only);
          setReveal({ id: only });
        }
        return true;
      }
      return false;
    })();
    if (handled) e.preventDefault();
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => keyRef.current(e);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const menuItems = (req: ContextMenuRequest): MenuItem[] => {
    if (req.kind === "folder") {
      const path = req.folderPath ?? "";
      const items: MenuItem[] = [{ label: "Open folder", icon: FolderOpen, onSelect: () => openFolder(path) }];
      if (canDownload) {
        items.push({
          label: "Download folder",
          icon: Download,
          separated: true,
          disabled: fs.truncated,
          title: fs.truncated ? "Open the folder to load a narrower result" : undefined,
          onSelect: () => onDownload(fs.collectFolderFileIds(path), baseName(path)),
        });
      }
      return items;
    }
    if (req.kind === "file") {
      const file = listedFile(fs.files, req.fileId ?? "");
      const items: MenuItem[] = [{ label: "Quick Look", icon: Eye, onSelect: () => file && setPreview(file) }];
      if (canDownload) {
        items.push({
          label: "Download file",
          icon: Download,
          separated: true,
          onSelect: () => file && onDownload([file.id], file.originalName),
        });
      }
      if (canUpload) items.push({ label: "Rename", icon: Pencil, separated: true, onSelect: () => setRenamingId(req.fileId ?? null) });
      return items;
    }
    return [
      { label: "New folder", icon: FolderPlus, onSelect: () => setPromptOpen(true) },
      { label: "Upload files…", icon: Upload, separated: true, onSelect: pickFiles },
    ];
  };

  const layoutProps: LayoutProps = {
    columnPanes: fs.columnPanes,
    childFolders: fs.childFolders,
    visibleFiles: fs.visibleFiles,
    searchQuery: fs.searchQuery,
    selectedFileIds: selection,
    loading: fs.loading,
    loadingLabel,
    unlistedReason: fs.listingFailure && !fs.listingFailure.kept ? fs.listingFailure.reason : null,
    onRetry: refresh,
    collectFolderFileIds: fs.collectFolderFileIds,
    folderFileCount: fs.folderFileCount,
    onFolderOpen: openFolder,
    onFolderClick: (path, e: MouseEvent) => fs.selectFolder(path, { cmd: e.metaKey || e.ctrlKey, shift: e.shiftKey }),
    onFileClick: (id, e: MouseEvent) => fs.selectFile(id, { cmd: e.metaKey || e.ctrlKey, shift: e.shiftKey }),
    onFileDoubleClick: setPreview,
    onContextMenu: openMenu,
    onFolderDragStart,
    onFileDragStart,
    onMarqueeSelect: fs.selectRange,
    renamingId,
    onRenameCommit: (id, name) => {
      setRenamingId(null);
      void fs.renameFile(roomId, id, name);
    },
    onRenameCancel: () => setRenamingId(null),
    reveal,
    pagingRef,
  };

  const selectedFiles = [...selection].map((id) => listedFile(fs.files, id)).filter((f): f is RemoteFile => f !== undefined);
  const sized = selectedFiles.length > 0 ? selectedFiles : fs.visibleFiles;
  const statusRight = sized.length > 0 ? formatBytes(sized.reduce((sum, f) => sum + fileSizeOf(f), 0)) : "";
  const statusLeft = fs.loading
    ? `Loading ${loadingLabel}…`
    : selection.size > 0
      ? describeSelection(selection)
      : fs.listingFailure && !fs.listingFailure.kept
        ? "Folder not listed"
        : `${plural(fs.childFolders.length, "folder")} · ${plural(fs.visibleFiles.length, "file")}${fs.truncated ? " · partial result" : ""}`;
  const [onlyId] = selection;
  const inspectorFile =
    selection.size === 1 && onlyId !== undefined && !isFolderSelectionId(onlyId) ? (listedFile(fs.files, onlyId) ?? null) : null;

  const viewButton = (value: string, label: string, Icon: typeof List) => (
    <button
      type="button"
      className={mode === value ? "view-toggle-btn view-toggle-active" : "view-toggle-btn"}
      aria-pressed={mode === value}
      title={label}
      aria-label={label}
      onClick={() => setMode(value)}
    >
      <Icon size={16} />
    </button>
  );

  return (
    <div
      ref={rootRef}
      className="file-browser"
      onDragOver={onPageDragOver}
      onDragLeave={() => setOverlay(false)}
      onDrop={(e) => {
        e.preventDefault();
        setOverlay(false);
      }}
    >
      <div className="file-toolbar">
        <div className="file-toolbar-left">
          <BreadcrumbBar breadcrumbs={fs.folderBreadcrumbs} currentFolder={fs.currentFolder} onNavigate={(p) => openFolder(p)} />
        </div>
        <div className="file-toolbar-right">
          <input
            type="search"
            className="input file-search"
            placeholder="Search files"
            aria-label="Search files"
            value={fs.searchQuery}
            onChange={(e) => fs.setSearchQuery(e.target.value)}
          />
          <div className="view-toggle" role="group" aria-label="File view">
            {viewButton("column", "Column view", LayoutList)}
            {viewButton("list", "List view", List)}
            {viewButton("grid", "Grid view", LayoutGrid)}
          </div>
          <Button
            variant={inspectorOpen ? "secondary" : "ghost"}
            icon
            title={inspectorOpen ? "Hide inspector" : "Show inspector"}
            aria-label={inspectorOpen ? "Hide inspector" : "Show inspector"}
            aria-pressed={inspectorOpen}
            onClick={() => setInspectorOpen((o) => !o)}
          >
            <Info size={16} />
          </Button>
          <select
            className="file-sort-select"
            title="Sort files"
            aria-label="Sort files"
            value={`${fs.sortField}:${fs.sortDirection}`}
            onChange={(e) => {
              const [field, dir] = e.target.value.split(":") as [SortField, SortDirection];
              fs.setSortField(field);
              fs.setSortDirection(dir);
            }}
          >
            {SORT_OPTIONS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
          <Button variant="ghost" icon title="Refresh files" aria-label="Refresh files" onClick={refresh}>
            <RefreshCw size={16} />
          </Button>
          {canUpload && (
            <>
              <Button variant="ghost" size="sm" title="New folder" onClick={() => setPromptOpen(true)}>
                <FolderPlus size={14} />
                New folder
              </Button>
              <Button variant="ghost" size="sm" onClick={pickFolders}>
                <FolderUp size={14} />
                Upload folder
              </Button>
              <Button variant="secondary" size="sm" className="file-upload-button" onClick={pickFiles}>
                <Upload size={14} />
                Upload
              </Button>
            </>
          )}
          {canDownload && (
            <Button
              variant="secondary"
              size="sm"
              className="file-download-button"
              disabled={selection.size === 0 || (fs.truncated && selectionHasFolder)}
              onClick={downloadSelection}
            >
              <Download size={14} />
              {selection.size > 0 ? `Download (${selection.size})` : "Download"}
            </Button>
          )}
        </div>
      </div>
      {/* Above the rows it is about, clear of the toasts in the corner. */}
      {fs.listingFailure?.kept && (
        <div className="file-limit-notice file-reload-failed" role="alert">
          <span>Could not reload this folder. {fs.listingFailure.reason}</span>
          <Button variant="ghost" size="sm" onClick={refresh}>
            Retry
          </Button>
        </div>
      )}
      <div className="file-browser-layout">
        <div
          className="file-browser-content"
          onContextMenu={(e) => {
            e.preventDefault();
            if (canUpload) setMenu({ x: e.clientX, y: e.clientY, kind: "empty" });
          }}
        >
          {mode === "column" ? (
            <ColumnView {...layoutProps} />
          ) : mode === "list" ? (
            <ListView
              {...layoutProps}
              sortField={fs.sortField}
              sortDirection={fs.sortDirection}
              setSortField={fs.setSortField}
              setSortDirection={fs.setSortDirection}
            />
          ) : (
            <GridView {...layoutProps} />
          )}
        </div>
        {inspectorOpen && <InspectorPane file={inspectorFile} selectedCount={selection.size} onClose={() => setInspectorOpen(false)} />}
      </div>
      <div className="file-status-bar">
        <span className="file-status-left">{statusLeft}</span>
        <span className="file-status-right">{statusRight}</span>
      </div>
      {fs.truncated && (
        <p className="file-limit-notice" role="status">
          Partial result: {fs.files.length.toLocaleString()} files loaded. Open a narrower folder to see or download the rest.
        </p>
      )}
      <PreviewDialog
        file={preview}
        roomId={roomId}
        canDownload={canDownload}
        onClose={() => setPreview(null)}
        onDownload={(file) => onDownload([file.id], file.originalName)}
      />
      {overlay && (
        <div className="upload-overlay">
          <Upload size={40} aria-hidden="true" />
          <p>Drop files or folders to upload</p>
          <p className="upload-overlay-target">{fs.currentFolder ? `to /${fs.currentFolder}` : "to root folder"}</p>
        </div>
      )}
      {promptOpen && (
        <NewFolderPrompt onCreate={(name) => fs.createVirtualFolder(name) !== undefined && (addToast("Folder ready for uploads", "info"), true)} onClose={() => setPromptOpen(false)} />
      )}
      {menu && <FileContextMenu request={menu} items={menuItems(menu)} onClose={() => setMenu(null)} />}
    </div>
  );
}
