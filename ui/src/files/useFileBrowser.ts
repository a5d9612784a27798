import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invokeCommand } from "../lib/commands";
import { describeError } from "../lib/errors";
import { readStored, writeStored } from "../lib/storage";
import type { RemoteFile, RoomManifestResponse } from "../lib/types";
import { useToast } from "../toast/ToastProvider";
import {
  buildBrowserModel,
  clickSelection,
  cleanFolderList,
  cleanFolderName,
  EMPTY_SELECTION,
  folderFileCount,
  folderFileIds,
  folderListingFrom,
  isVirtualOnlyFolder,
  folderSelectionId,
  mergeFolderLists,
  normalizePath,
  parseVirtualFolders,
  rangeSelection,
  readSortDirection,
  readSortField,
  baseName,
  VIRTUAL_FOLDERS_KEY_PREFIX,
  type Breadcrumb,
  type ColumnPane,
  type FolderListing,
  type SelectionState,
  type SortDirection,
  type SortField,
} from "./fileModel";

export const SORT_FIELD_KEY = "file-browser-sort-field";
export const SORT_DIR_KEY = "file-browser-sort-dir";

export interface LoadOptions {
  refresh?: boolean;
  selectAfterLoad?: string[];
}

export interface Modifiers {
  cmd?: boolean;
  shift?: boolean;
}

export interface FileBrowserState {
  files: RemoteFile[];
  currentFolder: string;
  selectedIds: ReadonlySet<string>;
  selectedFileIds: ReadonlySet<string>;
  visibleSelectionIds: string[];
  searchQuery: string;
  setSearchQuery: (q: string) => void;
  loading: boolean;
  truncated: boolean;
  loadFiles: (roomId: string, folder: string, options?: LoadOptions) => Promise<void>;
  childFolders: string[];
  visibleFiles: RemoteFile[];
  folderBreadcrumbs: Breadcrumb[];
  columnPanes: ColumnPane[];
  virtualFolders: string[];
  selectFile: (id: string, mods?: Modifiers) => void;
  selectFolder: (path: string, mods?: Modifiers) => void;
  selectAll: () => void;
  selectRange: (ids: string[], mode: "replace" | "add") => void;
  clearSelection: () => void;
  renameFile: (roomId: string, mediaId: string, newName: string) => Promise<void>;
  collectFolderFileIds: (path: string) => string[];
  /** The folder's file count when the loaded listing tells it, else null. */
  folderFileCount: (path: string) => number | null;
  /** Notes an upload queued into a folder of the room shown: the backend will know it. */
  noteUploadInto: (folder: string) => void;
  sortField: SortField;
  sortDirection: SortDirection;
  setSortField: (f: SortField) => void;
  setSortDirection: (d: SortDirection) => void;
  createVirtualFolder: (name: string) => string | undefined;
}

const cacheKey = (roomId: string, folder: string) => `${roomId}\u0000${folder}`;

/** The state behind the file browser of one room at a time. */
export function useFileBrowser(): FileBrowserState {
  const { addToast } = useToast();
  const [files, setFiles] = useState<RemoteFile[]>([]);
  const [currentFolder, setCurrentFolder] = useState("");
  const [room, setRoom] = useState<string | null>(null);
  const [knownFolders, setKnownFolders] = useState<string[]>([]);
  const [virtualFolders, setVirtualFolders] = useState<string[]>([]);
  const [truncated, setTruncated] = useState(false);
  const [selection, setSelection] = useState<SelectionState>(EMPTY_SELECTION);
  const [searchQuery, setSearchQuery] = useState("");
  const [loading, setLoading] = useState(false);
  const [sortField, setSortField] = useState<SortField>(() => readSortField(readStored(SORT_FIELD_KEY)));
  const [sortDirection, setSortDirection] = useState<SortDirection>(() => readSortDirection(readStored(SORT_DIR_KEY)));

  const requestRef = useRef(0);
  const cacheRef = useRef(new Map<string, FolderListing>());
  const roomRef = useRef<string | null>(null);
  // What loadFiles reads to tell a folder that only this browser knows.
  const knownRef = useRef({ files, knownFolders, virtualFolders });
  knownRef.current = { files, knownFolders, virtualFolders };
  const uploadedIntoRef = useRef(new Set<string>());

  useEffect(() => writeStored(SORT_FIELD_KEY, sortField), [sortField]);
  useEffect(() => writeStored(SORT_DIR_KEY, sortDirection), [sortDirection]);

  const apply = useCallback((roomId: string, folder: string, listing: FolderListing, options: LoadOptions) => {
    const newRoom = roomRef.current !== roomId;
    if (newRoom) {
      roomRef.current = roomId;
      uploadedIntoRef.current = new Set();
      setRoom(roomId);
      setVirtualFolders(parseVirtualFolders(readStored(VIRTUAL_FOLDERS_KEY_PREFIX + roomId)));
      setKnownFolders(listing.folders);
    } else {
      setKnownFolders((known) => mergeFolderLists(known, listing.folders));
    }
    setFiles(listing.files);
    setTruncated(listing.truncated);
    setCurrentFolder(folder);
    const ids = options.selectAfterLoad ?? [];
    setSelection({ ids: new Set(ids), anchor: ids.length > 0 ? ids[ids.length - 1]! : null });
    setSearchQuery("");
  }, []);

  const loadFiles = useCallback<FileBrowserState["loadFiles"]>(
    async (roomId, folderArg, options = {}) => {
      const folder = normalizePath(folderArg);
      const request = ++requestRef.current;
      const key = cacheKey(roomId, folder);
      const cached = cacheRef.current.get(key);
      if (!options.refresh && roomRef.current === roomId && cached) {
        setLoading(false);
        apply(roomId, folder, cached, options);
        return;
      }
      const known = knownRef.current;
      const localOnly =
        roomRef.current === roomId &&
        isVirtualOnlyFolder(folder, known.virtualFolders, known.files, known.knownFolders, uploadedIntoRef.current);
      if (localOnly) {
        // A new folder is empty until something is uploaded into it; the
        // backend would only answer that it does not exist. Not cached, so
        // the first look after an upload asks the backend.
        setLoading(false);
        apply(roomId, folder, { files: [], folders: [], truncated: false }, options);
        return;
      }
      setLoading(true);
      try {
        const args: Record<string, unknown> = { roomId };
        if (folder) args.folder = folder;
        const answer = await invokeCommand<RoomManifestResponse>("list_manifest", args);
        if (request !== requestRef.current) return;
        const listing = folderListingFrom(answer);
        cacheRef.current.set(key, listing);
        apply(roomId, folder, listing, options);
      } catch (err) {
        if (request !== requestRef.current) return;
        const shown = describeError(err);
        // A new folder whose upload has not reached the backend yet is still
        // just an empty folder here.
        const virtual = roomRef.current === roomId && knownRef.current.virtualFolders.includes(folder);
        if (virtual && /not found/i.test(`${shown.rawMessage} ${shown.message}`)) {
          apply(roomId, folder, { files: [], folders: [], truncated: false }, options);
          return;
        }
        addToast(shown.message || "Failed to load files", "error");
      } finally {
        if (request === requestRef.current) setLoading(false);
      }
    },
    [addToast, apply],
  );

  const model = useMemo(
    () => buildBrowserModel({ files, currentFolder, knownFolders, virtualFolders, searchQuery, sortField, sortDirection }),
    [files, currentFolder, knownFolders, virtualFolders, searchQuery, sortField, sortDirection],
  );
  const visibleRef = useRef(model.visibleSelectionIds);
  visibleRef.current = model.visibleSelectionIds;

  const selectFile = useCallback((id: string, mods: Modifiers = {}) => {
    setSelection((s) => clickSelection(s, id, mods, visibleRef.current));
  }, []);
  const selectFolder = useCallback((path: string, mods: Modifiers = {}) => {
    setSelection((s) => clickSelection(s, folderSelectionId(path), mods, visibleRef.current));
  }, []);
  const selectRange = useCallback((ids: string[], mode: "replace" | "add") => {
    setSelection((s) => rangeSelection(s, ids, mode));
  }, []);
  const selectAll = useCallback(() => {
    setSelection((s) => ({ ids: new Set(visibleRef.current), anchor: s.anchor }));
  }, []);
  const clearSelection = useCallback(() => setSelection(EMPTY_SELECTION), []);

  const renameFile = useCallback<FileBrowserState["renameFile"]>(
    async (roomId, mediaId, newName) => {
      const trimmed = newName.trim();
      if (trimmed === "." || trimmed === "..") {
        addToast(`"${trimmed}" cannot be used as a name`, "warning");
        return;
      }
      try {
        const answer = await invokeCommand<{ displayName?: string | null; originalName?: string }>("rename_file", {
          roomId,
          mediaId,
          newName,
        });
        const patch = (list: RemoteFile[]) =>
          list.map((f) =>
            f.id === mediaId
              ? { ...f, displayName: answer?.displayName ?? f.displayName, originalName: answer?.originalName ?? f.originalName }
              : f,
          );
        setFiles(patch);
        const prefix = `${roomId}\u0000`;
        for (const [key, listing] of cacheRef.current) {
          if (key.startsWith(prefix)) cacheRef.current.set(key, { ...listing, files: patch(listing.files) });
        }
        addToast("Renamed", "success");
      } catch (err) {
        addToast(describeError(err).message || "Rename failed", "error");
      }
    },
    [addToast],
  );

  const collectFolderFileIds = useCallback((path: string) => folderFileIds(files, path), [files]);
  const countFolderFiles = useCallback(
    (path: string) => folderFileCount(files, currentFolder, truncated, path),
    [files, currentFolder, truncated],
  );
  const noteUploadInto = useCallback((folder: string) => {
    const f = normalizePath(folder);
    if (f) uploadedIntoRef.current.add(f);
  }, []);

  const childFoldersRef = useRef(model.childFolders);
  childFoldersRef.current = model.childFolders;
  const currentRef = useRef(currentFolder);
  currentRef.current = currentFolder;

  const createVirtualFolder = useCallback(
    (name: string) => {
      const cleaned = cleanFolderName(name);
      if (cleaned === null) {
        // "." and ".." would become path segments that name no folder.
        addToast(name.trim() && cleaned === null && /^\.+$/.test(name.trim()) ? `"${name.trim()}" cannot be used as a folder name` : "Folder name required", "warning");
        return undefined;
      }
      const parent = normalizePath(currentRef.current);
      const path = parent ? `${parent}/${cleaned}` : cleaned;
      const lower = cleaned.toLowerCase();
      if (childFoldersRef.current.some((c) => baseName(c).toLowerCase() === lower)) {
        addToast(`A folder named "${cleaned}" already exists here`, "warning");
        return undefined;
      }
      const roomId = roomRef.current;
      setVirtualFolders((list) => {
        const next = cleanFolderList([...list, path]);
        if (roomId !== null) writeStored(VIRTUAL_FOLDERS_KEY_PREFIX + roomId, JSON.stringify(next));
        return next;
      });
      return path;
    },
    [addToast],
  );

  return {
    files,
    currentFolder,
    selectedIds: selection.ids,
    selectedFileIds: selection.ids,
    visibleSelectionIds: model.visibleSelectionIds,
    searchQuery,
    setSearchQuery,
    loading,
    truncated,
    loadFiles,
    childFolders: model.childFolders,
    visibleFiles: model.visibleFiles,
    folderBreadcrumbs: model.folderBreadcrumbs,
    columnPanes: model.columnPanes,
    virtualFolders: room === null ? [] : virtualFolders,
    selectFile,
    selectFolder,
    selectAll,
    selectRange,
    clearSelection,
    renameFile,
    collectFolderFileIds,
    folderFileCount: countFolderFiles,
    noteUploadInto,
    sortField,
    sortDirection,
    setSortField,
    setSortDirection,
    createVirtualFolder,
  };
}
