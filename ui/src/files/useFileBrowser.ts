import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { cancelListing, invokeCommand } from "../lib/commands";
import { describeError } from "../lib/errors";
import { nextRequestId } from "../lib/requestIds";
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
  /**
   * The folder on screen is being opened: its listing is on its way and
   * nothing of it is shown or can be acted on (a reload of a folder shown
   * fetches behind its rows instead).
   */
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

/** What a listing's wait gives once the page no longer needs its answer. */
const DROPPED = Symbol("dropped");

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
  // The folder whose listing `files` is (it holds that folder's whole
  // subtree); null when they are no listing (a room just opened).
  const [listedFolder, setListedFolder] = useState<string | null>(null);
  const [listingFailure, setListingFailure] = useState<ListingFailure | null>(null);
  const [sortField, setSortField] = useState<SortField>(() => readSortField(readStored(SORT_FIELD_KEY)));
  const [sortDirection, setSortDirection] = useState<SortDirection>(() => readSortDirection(readStored(SORT_DIR_KEY)));

  // Each listing asked for gets the next number: an answer is drawn only
  // when it is newer than the one drawn for the folder it lists.
  const seqRef = useRef(0);
  // The last listing of each folder, with the number it was asked under.
  const cacheRef = useRef(new Map<string, { listing: FolderListing; seq: number }>());
  const roomRef = useRef<string | null>(null);
  // The folder on screen, and whether its rows are a listing of it (not
  // nothing, after a failed listing or while it is being opened); set with
  // the state that draws them.
  const shownRef = useRef({ folder: "", listed: false });
  // The room and folder the user is in (shown, or being opened), and the
  // number of the listing of it drawn (0: none yet).
  const targetRef = useRef<{ key: string; drawn: number } | null>(null);
  // The listings on their way, by request id: the key they list and how to
  // stop waiting for one the page no longer needs.
  const inFlightRef = useRef(new Map<string, { key: string; drop: () => void }>());
  // What loadFiles reads to tell a folder that only this browser knows.
  const knownRef = useRef({ files, knownFolders, virtualFolders });
  knownRef.current = { files, knownFolders, virtualFolders };
  const uploadedIntoRef = useRef(new Set<string>());

  useEffect(() => writeStored(SORT_FIELD_KEY, sortField), [sortField]);
  useEffect(() => writeStored(SORT_DIR_KEY, sortDirection), [sortDirection]);

  /** Stops waiting for the listings of any other key than `keep` (all without one), and asks the program to drop them. */
  const cancelListings = useCallback((keep: string | null) => {
    for (const [requestId, listing] of inFlightRef.current) {
      if (listing.key === keep) continue;
      inFlightRef.current.delete(requestId);
      listing.drop();
      cancelListing(requestId).catch(() => undefined);
    }
  }, []);
  useEffect(() => () => cancelListings(null), [cancelListings]);

  // Another room: nothing of the last one stays to be seen or acted on.
  const switchRoom = useCallback((roomId: string) => {
    roomRef.current = roomId;
    uploadedIntoRef.current = new Set();
    setRoom(roomId);
    setVirtualFolders(parseVirtualFolders(readStored(VIRTUAL_FOLDERS_KEY_PREFIX + roomId)));
    setKnownFolders([]);
    setFiles([]);
    setListedFolder(null);
    setTruncated(false);
  }, []);

  // A change of folder or room starts afresh: the folder, its selection and
  // an empty search.
  const open = useCallback((folder: string, selectIds: readonly string[]) => {
    setCurrentFolder(folder);
    setSelection(rangeSelection(EMPTY_SELECTION, selectIds, "replace"));
    setSearchQuery("");
  }, []);

  // Draws `listing` as the rows of `folder`. A reload (`inPlace`) brings the
  // folder on screen again: what the user does there stays (the selection
  // of what is still listed, the search text, and with the rows an open
  // rename field and the scroll).
  const show = useCallback((folder: string, listing: FolderListing, inPlace: boolean, selectIds: readonly string[]) => {
    shownRef.current = { folder, listed: true };
    setListingFailure(null);
    setLoading(false);
    setKnownFolders((known) => mergeFolderLists(known, listing.folders));
    setFiles(listing.files);
    setListedFolder(folder);
    setTruncated(listing.truncated);
    if (inPlace) setSelection((s) => keptSelection(s, listing.files, folder));
    else setSelection(rangeSelection(EMPTY_SELECTION, selectIds, "replace"));
  }, []);

  // A failed reload leaves the rows shown; any other failure shows the
  // folder as not listed: nothing in it, the reason, and a way to retry.
  // The rows of the last listing stay underneath, so the folders around it
  // keep the counts they had.
  const fail = useCallback((folder: string, reason: string, inPlace: boolean) => {
    if (!inPlace) {
      shownRef.current = { folder, listed: false };
      setSelection(EMPTY_SELECTION);
    }
    setLoading(false);
    setListingFailure({ reason, kept: inPlace });
  }, []);

  const loadFiles = useCallback<FileBrowserState["loadFiles"]>(
    async (roomId, folderArg, options = {}) => {
      const folder = normalizePath(folderArg);
      const key = cacheKey(roomId, folder);
      const target = targetRef.current;
      if (options.refresh && target !== null && target.key !== key) {
        // A reload of a folder the user has left: the folder on screen, or
        // the listing on its way, is the one to show. The next look at this
        // folder asks afresh.
        cacheRef.current.delete(key);
        return;
      }
      if (!options.refresh && target?.key === key && !shownRef.current.listed && [...inFlightRef.current.values()].some((l) => l.key === key)) {
        // Opened again (a double click) while its listing is on its way: that listing is the one to show.
        return;
      }
      const seq = ++seqRef.current;
      const sameRoom = roomRef.current === roomId;
      const cached = cacheRef.current.get(key);
      if (target === null || target.key !== key || !options.refresh) {
        // The user goes to this folder: listings of any other are not needed.
        if (target === null || target.key !== key) targetRef.current = { key, drawn: 0 };
        cancelListings(key);
        if (!sameRoom) switchRoom(roomId);
      }
      const selectIds = options.selectAfterLoad ?? [];
      if (!options.refresh && sameRoom && cached) {
        // A listing of it asked for after the cached one may still come.
        targetRef.current = { key, drawn: cached.seq };
        open(folder, selectIds);
        show(folder, cached.listing, false, selectIds);
        return;
      }
      const known = knownRef.current;
      const localOnly =
        sameRoom && isVirtualOnlyFolder(folder, known.virtualFolders, known.files, known.knownFolders, uploadedIntoRef.current);
      // Whether what comes now is drawn as a reload of the rows on screen.
      const reloadsRows = () => {
        const shown = shownRef.current;
        return options.selectAfterLoad === undefined && roomRef.current === roomId && shown.folder === folder && shown.listed;
      };
      if (localOnly) {
        // A new folder is empty until something is uploaded into it; the
        // backend would only answer that it does not exist. Not cached, so
        // the first look after an upload asks the backend.
        targetRef.current = { key, drawn: seq };
        const inPlace = options.refresh === true && reloadsRows();
        if (!inPlace) open(folder, selectIds);
        show(folder, EMPTY_LISTING, inPlace, selectIds);
        return;
      }
      if (!options.refresh) {
        // Until its listing comes the folder is shown as being opened: the
        // folders around it stay, nothing of it can be acted on.
        shownRef.current = { folder, listed: false };
        open(folder, []);
        setListingFailure(null);
        setLoading(true);
      } else if (!reloadsRows()) {
        // A Retry of a folder that could not be listed, or a reload of one
        // still being opened: nothing of it is shown meanwhile.
        setListingFailure(null);
        setLoading(true);
      }
      // A reload keeps the rows on screen until its listing is drawn.
      // The request id lets the program drop a listing the page leaves.
      const requestId = nextRequestId("listing");
      let drop!: () => void;
      const dropped = new Promise<typeof DROPPED>((resolve) => {
        drop = () => resolve(DROPPED);
      });
      inFlightRef.current.set(requestId, { key, drop });
      // Whether this answer is the one to draw: the user is still in its
      // folder, and nothing newer of it is drawn.
      const drawable = () => {
        const now = targetRef.current;
        return now !== null && now.key === key && seq > now.drawn;
      };
      try {
        const args: Record<string, unknown> = { roomId, requestId };
        if (folder) args.folder = folder;
        const answer = await Promise.race([invokeCommand<RoomManifestResponse>("list_manifest", args), dropped]);
        if (answer === DROPPED || !drawable()) return;
        const listing = folderListingFrom(answer);
        cacheRef.current.set(key, { listing, seq });
        targetRef.current = { key, drawn: seq };
        show(folder, listing, reloadsRows(), selectIds);
      } catch (err) {
        if (!drawable()) return;
        targetRef.current = { key, drawn: seq };
        const inPlace = reloadsRows();
        const described = describeError(err);
        // A new folder whose upload has not reached the backend yet is still
        // just an empty folder here.
        const virtual = knownRef.current.virtualFolders.includes(folder);
        if (virtual && /not found/i.test(`${described.rawMessage} ${described.message}`)) {
          show(folder, EMPTY_LISTING, inPlace, selectIds);
          return;
        }
        const reason = listingFailureReason(err);
        addToast(reason, "error");
        fail(folder, reason, inPlace);
      } finally {
        inFlightRef.current.delete(requestId);
      }
    },
    [addToast, cancelListings, switchRoom, open, show, fail],
  );

  const listedModel = useMemo(
    () => buildBrowserModel({ files, currentFolder, knownFolders, virtualFolders, searchQuery, sortField, sortDirection }),
    [files, currentFolder, knownFolders, virtualFolders, searchQuery, sortField, sortDirection],
  );
  // A folder being opened, or one that could not be listed, has nothing of
  // its own to show or act on yet.
  const unlisted = loading || (listingFailure !== null && !listingFailure.kept);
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
        for (const [key, entry] of cacheRef.current) {
          if (key.startsWith(prefix)) cacheRef.current.set(key, { ...entry, listing: { ...entry.listing, files: patch(entry.listing.files) } });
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
    (path: string) => (listedFolder === null ? null : folderFileCount(files, listedFolder, truncated, path)),
    [files, listedFolder, truncated],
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
