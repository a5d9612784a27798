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
  EMPTY_LISTING,
  EMPTY_SELECTION,
  folderFileCount,
  folderFileIds,
  folderListingFrom,
  isVirtualOnlyFolder,
  keptSelection,
  listingFailureReason,
  folderSelectionId,
  mergeFolderLists,
  normalizePath,
  parseVirtualFolders,
  rangeSelection,
  readSortDirection,
  readSortField,
  unlistedModel,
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

/**
 * The listing of the folder on screen failed: `reason` in the page's words.
 * `kept`: a reload failed, and the rows of the folder's earlier listing are
 * still shown; otherwise the folder has nothing shown.
 */
export interface ListingFailure {
  reason: string;
  kept: boolean;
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
  /** A listing is being fetched in place of what is on screen (a reload of the folder shown fetches behind its rows). */
  loading: boolean;
  /** The folder on screen could not be listed, or reloaded; null when its listing is shown. */
  listingFailure: ListingFailure | null;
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
  const [listingFailure, setListingFailure] = useState<ListingFailure | null>(null);
  const [sortField, setSortField] = useState<SortField>(() => readSortField(readStored(SORT_FIELD_KEY)));
  const [sortDirection, setSortDirection] = useState<SortDirection>(() => readSortDirection(readStored(SORT_DIR_KEY)));

  const requestRef = useRef(0);
  const cacheRef = useRef(new Map<string, FolderListing>());
  const roomRef = useRef<string | null>(null);
  // The folder on screen, and whether its rows are a listing of it (not
  // nothing, after a failed listing); set with the state that draws them.
  const shownRef = useRef({ folder: "", listed: false });
  // The room and folder of the newest fetch while it runs.
  const pendingRef = useRef<{ roomId: string; folder: string } | null>(null);
  // What loadFiles reads to tell a folder that only this browser knows.
  const knownRef = useRef({ files, knownFolders, virtualFolders });
  knownRef.current = { files, knownFolders, virtualFolders };
  const uploadedIntoRef = useRef(new Set<string>());

  useEffect(() => writeStored(SORT_FIELD_KEY, sortField), [sortField]);
  useEffect(() => writeStored(SORT_DIR_KEY, sortDirection), [sortDirection]);

  // A reload (`inPlace`) brings the folder on screen again: what the user
  // does there stays (the selection of what is still listed, the search
  // text, and with the rows an open rename field and the scroll). Any other
  // listing applied is a change of folder or room, which starts afresh.
  const apply = useCallback((roomId: string, folder: string, listing: FolderListing, options: LoadOptions, inPlace = false) => {
    shownRef.current = { folder, listed: true };
    setListingFailure(null);
    if (inPlace) {
      setKnownFolders((known) => mergeFolderLists(known, listing.folders));
      setFiles(listing.files);
      setTruncated(listing.truncated);
      setSelection((s) => keptSelection(s, listing.files, folder));
      return;
    }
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

  // A failed reload leaves the rows shown; any other failure shows the
  // folder as not listed: nothing in it, the reason, and a way to retry.
  const fail = useCallback(
    (roomId: string, folder: string, reason: string, inPlace: boolean) => {
      if (!inPlace) {
        apply(roomId, folder, EMPTY_LISTING, {});
        shownRef.current = { folder, listed: false };
      }
      setListingFailure({ reason, kept: inPlace });
    },
    [apply],
  );

  const loadFiles = useCallback<FileBrowserState["loadFiles"]>(
    async (roomId, folderArg, options = {}) => {
      const folder = normalizePath(folderArg);
      const key = cacheKey(roomId, folder);
      const pending = pendingRef.current;
      if (options.refresh && pending !== null && (pending.roomId !== roomId || pending.folder !== folder)) {
        // A reload of a folder the user is leaving: the listing on its way
        // is the one to show. The next look at this folder asks afresh.
        cacheRef.current.delete(key);
        return;
      }
      const shown = shownRef.current;
      const inPlace =
        options.refresh === true &&
        options.selectAfterLoad === undefined &&
        roomRef.current === roomId &&
        shown.folder === folder &&
        shown.listed;
      const request = ++requestRef.current;
      const cached = cacheRef.current.get(key);
      if (!options.refresh && roomRef.current === roomId && cached) {
        pendingRef.current = null;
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
        pendingRef.current = null;
        setLoading(false);
        apply(roomId, folder, EMPTY_LISTING, options, inPlace);
        return;
      }
      pendingRef.current = { roomId, folder };
      // A reload keeps the rows on screen until its listing is drawn.
      setLoading(!inPlace);
      try {
        const args: Record<string, unknown> = { roomId };
        if (folder) args.folder = folder;
        const answer = await invokeCommand<RoomManifestResponse>("list_manifest", args);
        if (request !== requestRef.current) return;
        const listing = folderListingFrom(answer);
        cacheRef.current.set(key, listing);
        apply(roomId, folder, listing, options, inPlace);
      } catch (err) {
        if (request !== requestRef.current) return;
        const described = describeError(err);
        // A new folder whose upload has not reached the backend yet is still
        // just an empty folder here.
        const virtual = roomRef.current === roomId && knownRef.current.virtualFolders.includes(folder);
        if (virtual && /not found/i.test(`${described.rawMessage} ${described.message}`)) {
          apply(roomId, folder, EMPTY_LISTING, options, inPlace);
          return;
        }
        const reason = listingFailureReason(err);
        addToast(reason, "error");
        fail(roomId, folder, reason, inPlace);
      } finally {
        if (request === requestRef.current) {
          pendingRef.current = null;
          setLoading(false);
        }
      }
    },
    [addToast, apply, fail],
  );

  const listedModel = useMemo(
    () => buildBrowserModel({ files, currentFolder, knownFolders, virtualFolders, searchQuery, sortField, sortDirection }),
    [files, currentFolder, knownFolders, virtualFolders, searchQuery, sortField, sortDirection],
  );
  const unlisted = listingFailure !== null && !listingFailure.kept;
  const model = useMemo(() => (unlisted ? unlistedModel(listedModel) : listedModel), [unlisted, listedModel]);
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
    listingFailure,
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
