// Rooms, folder paths, selections and the derived view of a room folder. Pure
// functions only: the hooks in useRooms.ts and useFileBrowser.ts hold state.
import { describeError } from "../lib/errors";
import type { RemoteFile, RoomManifestResponse } from "../lib/types";

/** One room as the sidebar and the file browser use it. */
export interface RoomEntry {
  id: string;
  roomId: string;
  name: string;
  slug: string;
  accessLevel?: string | null;
  updatedAt?: string | null;
  reviewRoomId?: string | null;
  storageBackend?: string | null;
  viewerCanUpload: boolean;
  viewerCanDownload: boolean;
  subroomId?: string | null;
  subroomSlug?: string | null;
  subroomName?: string | null;
  thumbnailUrl?: string | null;
  fileCount?: number | null;
  storageBytes?: number | null;
  isActive?: boolean;
  deletedAt?: string | null;
}

/** What the file browser asks its host to download. */
export interface DownloadSelection {
  mediaIds: string[];
  label: string;
}

export type SortField = "name" | "size" | "updated";
export type SortDirection = "asc" | "desc";

/** The cached answer for one room folder. */
export interface FolderListing {
  files: RemoteFile[];
  folders: string[];
  truncated: boolean;
}

export interface ColumnPane {
  path: string;
  label: string;
  folders: string[];
  files: RemoteFile[];
  isCurrent: boolean;
}

export interface Breadcrumb {
  path: string;
  name: string;
}

const FOLDER_PREFIX = "folder:";

/**
 * A folder path as the browser compares them: slashes only, no empty
 * segments, no blanks around a segment. Display folder paths come written
 * "Footage / Day 1"; keeping the blanks would file those files under
 * phantom folders "Footage " and " Day 1" beside the real ones.
 */
export function normalizePath(path: string | null | undefined): string {
  if (!path) return "";
  return path
    .replace(/\\/g, "/")
    .split("/")
    .map((segment) => segment.trim())
    .filter((segment) => segment !== "")
    .join("/");
}

export function parentPath(path: string): string {
  const p = normalizePath(path);
  const cut = p.lastIndexOf("/");
  return cut < 0 ? "" : p.slice(0, cut);
}

export function baseName(path: string): string {
  const p = normalizePath(path);
  if (!p) return "/";
  return p.slice(p.lastIndexOf("/") + 1);
}

export function folderSelectionId(path: string): string {
  return FOLDER_PREFIX + normalizePath(path);
}

export function isFolderSelectionId(id: string): boolean {
  return id.startsWith(FOLDER_PREFIX);
}

export function splitSelection(selection: Iterable<string>): { fileIds: string[]; folderPaths: string[] } {
  const fileIds: string[] = [];
  const folderPaths: string[] = [];
  for (const id of selection) {
    if (isFolderSelectionId(id)) folderPaths.push(normalizePath(id.slice(FOLDER_PREFIX.length)));
    else fileIds.push(id);
  }
  return { fileIds, folderPaths };
}

export function fileFolderPath(file: RemoteFile): string {
  const display = file.displayFolderPath;
  return normalizePath(display != null ? display : file.folderPath);
}

export function pathPrefixes(path: string): string[] {
  const p = normalizePath(path);
  if (!p) return [];
  const parts = p.split("/");
  return parts.map((_, i) => parts.slice(0, i + 1).join("/"));
}

const inFolder = (fileFolder: string, folder: string) =>
  folder === "" || fileFolder === folder || fileFolder.startsWith(`${folder}/`);

/**
 * What the browser reads from a listing's files, worked out once per
 * listing: a listing of a folder holds its whole subtree (thousands of
 * files during a long upload), and the model, every folder row's count and
 * the folder tree would otherwise each walk and normalise all of them on
 * every render.
 */
interface ListingIndex {
  /** Each file's folder, normalised, in the listing's order. */
  folderOf: string[];
  /** Every folder holding a file, with all its parents. */
  folderPaths: ReadonlySet<string>;
  /** How many files each folder holds, those of the folders below it included. */
  counts: ReadonlyMap<string, number>;
  /** The files by id, made at the first lookup: most listings are never looked up. */
  byId: Map<string, RemoteFile> | null;
}

// The browser never changes a listing's array in place (a reload or a
// rename makes a new one), so an index lives as long as its listing.
const listingIndexes = new WeakMap<readonly RemoteFile[], ListingIndex>();

function listingIndex(files: readonly RemoteFile[]): ListingIndex {
  const known = listingIndexes.get(files);
  if (known) return known;
  // The files of one folder share its written path: each is normalised once.
  const normalised = new Map<string, string>();
  const folderOf: string[] = [];
  const filesIn = new Map<string, number>();
  for (const file of files) {
    const display = file.displayFolderPath;
    const raw = (display != null ? display : file.folderPath) ?? "";
    let folder = normalised.get(raw);
    if (folder === undefined) {
      folder = normalizePath(raw);
      normalised.set(raw, folder);
    }
    folderOf.push(folder);
    filesIn.set(folder, (filesIn.get(folder) ?? 0) + 1);
  }
  const folderPaths = new Set<string>();
  const counts = new Map<string, number>();
  for (const [folder, n] of filesIn) {
    for (const p of pathPrefixes(folder)) {
      folderPaths.add(p);
      counts.set(p, (counts.get(p) ?? 0) + n);
    }
  }
  counts.set("", files.length);
  const index: ListingIndex = { folderOf, folderPaths, counts, byId: null };
  listingIndexes.set(files, index);
  return index;
}

/** The file of a listing with the id `id`. */
export function listedFile(files: readonly RemoteFile[], id: string): RemoteFile | undefined {
  const index = listingIndex(files);
  index.byId ??= new Map(files.map((f) => [f.id, f]));
  return index.byId.get(id);
}

export function folderFileIds(files: readonly RemoteFile[], folder: string): string[] {
  const f = normalizePath(folder);
  const { folderOf } = listingIndex(files);
  return files.filter((_, i) => inFolder(folderOf[i]!, f)).map((file) => file.id);
}

/**
 * How many files a folder holds, when the loaded listing tells: the listing
 * of `listed` holds the files of that folder and of every folder below it,
 * so only folders inside it are counted, and only when the listing is whole.
 * Elsewhere (a sibling in an outer column, a truncated listing) the count is
 * not known: null, never a made-up 0.
 */
export function folderFileCount(
  files: readonly RemoteFile[],
  listed: string,
  truncated: boolean,
  folder: string,
): number | null {
  if (truncated) return null;
  const l = normalizePath(listed);
  const f = normalizePath(folder);
  if (!inFolder(f, l)) return null;
  return listingIndex(files).counts.get(f) ?? 0;
}

/**
 * A folder that exists only in this browser: made with "New folder", not
 * seen in any listing of the backend, and nothing uploaded into it yet. The
 * backend knows no such folder, so there is nothing to ask it.
 */
export function isVirtualOnlyFolder(
  folder: string,
  virtualFolders: readonly string[],
  files: readonly RemoteFile[],
  knownFolders: readonly string[],
  uploadedInto: ReadonlySet<string>,
): boolean {
  const f = normalizePath(folder);
  if (!f || !virtualFolders.includes(f) || uploadedInto.has(f)) return false;
  return !collectFolderPaths(files, knownFolders).has(f);
}

export function expandSelectionToFileIds(selection: Iterable<string>, files: readonly RemoteFile[]): string[] {
  const { fileIds, folderPaths } = splitSelection(selection);
  const out = new Set<string>(fileIds);
  for (const folder of folderPaths) for (const id of folderFileIds(files, folder)) out.add(id);
  return [...out];
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function describeSelection(selection: Iterable<string>): string {
  const { fileIds, folderPaths } = splitSelection(selection);
  const parts: string[] = [];
  if (fileIds.length > 0) parts.push(plural(fileIds.length, "file"));
  if (folderPaths.length > 0) parts.push(plural(folderPaths.length, "folder"));
  return parts.length === 0 ? "No selection" : `${parts.join(", ")} selected`;
}

export function fileDisplayName(file: Pick<RemoteFile, "displayName" | "originalName">): string {
  const display = file.displayName?.trim();
  return display ? display : file.originalName;
}

export type MediaKind = "video" | "image" | "audio" | "other";

const VIDEO = new Set(["mp4", "mov", "mkv", "avi", "webm", "m4v", "mpg", "mpeg", "wmv", "flv", "ts", "mts", "m2ts"]);
const IMAGE = new Set(["jpg", "jpeg", "png", "gif", "webp", "bmp", "tiff", "tif", "heic", "heif", "avif"]);
const AUDIO = new Set(["mp3", "wav", "aac", "flac", "ogg", "m4a", "aif", "aiff", "wma", "opus"]);

export function mediaKindOf(file: Pick<RemoteFile, "mediaKind" | "originalName">): MediaKind {
  if (file.mediaKind === "video" || file.mediaKind === "image" || file.mediaKind === "audio") return file.mediaKind;
  const name = file.originalName ?? "";
  const dot = name.lastIndexOf(".");
  if (dot < 0) return "other";
  const ext = name.slice(dot + 1).toLowerCase();
  if (VIDEO.has(ext)) return "video";
  if (IMAGE.has(ext)) return "image";
  if (AUDIO.has(ext)) return "audio";
  return "other";
}

export const KIND_LABELS: Record<MediaKind, string> = { video: "Video", image: "Image", audio: "Audio", other: "File" };

/** The numeric size of a file; an absent or unreadable size counts as 0. */
export function fileSizeOf(file: Pick<RemoteFile, "fileSize">): number {
  const n = Number(file.fileSize ?? 0);
  return Number.isFinite(n) ? n : 0;
}

export function collectFolderPaths(files: readonly RemoteFile[], folders: Iterable<string>): Set<string> {
  const out = new Set(listingIndex(files).folderPaths);
  for (const folder of folders) for (const p of pathPrefixes(folder)) out.add(p);
  return out;
}

const collator = new Intl.Collator(undefined);
const compareText = (a: string, b: string) => collator.compare(a, b);

export function compareFolders(a: string, b: string): number {
  return compareText(baseName(a), baseName(b)) || compareText(a, b);
}

export function childFoldersOf(paths: Iterable<string>, parent: string): string[] {
  const p = normalizePath(parent);
  const out: string[] = [];
  for (const path of paths) if (path !== p && parentPath(path) === p) out.push(path);
  return out.sort(compareFolders);
}

const byCodeUnit = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** Normalised, non-empty, unique, sorted by code units. */
export function cleanFolderList(paths: Iterable<unknown>): string[] {
  const out = new Set<string>();
  for (const p of paths) {
    if (typeof p !== "string") continue;
    const n = normalizePath(p);
    if (n) out.add(n);
  }
  return [...out].sort(byCodeUnit);
}

export function mergeFolderLists(a: readonly string[], b: readonly string[]): string[] {
  return cleanFolderList([...a, ...b]);
}

export const EMPTY_LISTING: FolderListing = { files: [], folders: [], truncated: false };

// The kind the program names before its own sentence ("invalid input: the
// folder listing did not end after 1000 pages; ..."): a class for its log,
// not words for the user.
const KIND_LABEL = /^(?:invalid input|state error|io error|unknown error):\s*/i;

/**
 * Why a folder could not be listed, as the pane says it: the page's sentence
 * for a failure it knows, else the program's own text as a sentence, without
 * the kind it is filed under.
 */
export function listingFailureReason(error: unknown): string {
  const text = describeError(error).message.replace(KIND_LABEL, "").trim();
  if (!text) return "The folder listing failed.";
  const sentence = text.charAt(0).toUpperCase() + text.slice(1);
  return /[.!?]$/.test(sentence) ? sentence : `${sentence}.`;
}

/**
 * The view of a folder whose listing failed, or is on its way: nothing in it
 * to show, select or act on (the folders known from other listings stay in
 * the outer panes).
 */
export function unlistedModel(model: BrowserModel): BrowserModel {
  return {
    ...model,
    childFolders: [],
    visibleFiles: [],
    visibleSelectionIds: [],
    columnPanes: model.columnPanes.map((pane) => (pane.isCurrent ? { ...pane, folders: [], files: [] } : pane)),
  };
}

export function folderListingFrom(answer: RoomManifestResponse | null | undefined): FolderListing {
  const files = Array.isArray(answer?.files) ? answer.files : [];
  const folders = cleanFolderList(Array.isArray(answer?.folders) ? answer.folders.map((f) => f?.path) : []);
  return { files, folders, truncated: answer?.hasMore === true };
}

const updatedTime = (file: RemoteFile) => {
  const t = file.updatedAt ? Date.parse(file.updatedAt) : NaN;
  return Number.isNaN(t) ? 0 : t;
};

export function sortFiles(files: readonly RemoteFile[], field: SortField, direction: SortDirection): RemoteFile[] {
  const sign = direction === "desc" ? -1 : 1;
  const cmp: (a: RemoteFile, b: RemoteFile) => number =
    field === "size"
      ? (a, b) => fileSizeOf(a) - fileSizeOf(b)
      : field === "updated"
        ? (a, b) => updatedTime(a) - updatedTime(b)
        : (a, b) => compareText(fileDisplayName(a), fileDisplayName(b));
  // Array.prototype.sort is stable, so equal items keep the listing's order.
  return [...files].sort((a, b) => sign * cmp(a, b));
}

export interface BrowserModelInput {
  files: readonly RemoteFile[];
  currentFolder: string;
  knownFolders: readonly string[];
  virtualFolders: readonly string[];
  searchQuery: string;
  sortField: SortField;
  sortDirection: SortDirection;
}

export interface BrowserModel {
  folderBreadcrumbs: Breadcrumb[];
  childFolders: string[];
  visibleFiles: RemoteFile[];
  columnPanes: ColumnPane[];
  visibleSelectionIds: string[];
}

export function buildBrowserModel(input: BrowserModelInput): BrowserModel {
  const current = normalizePath(input.currentFolder);
  const allFolders = collectFolderPaths(input.files, [...input.knownFolders, ...input.virtualFolders]);
  const folderBreadcrumbs = pathPrefixes(current).map((path) => ({ path, name: baseName(path) }));
  const childFolders = childFoldersOf(allFolders, current);
  const query = input.searchQuery.trim().toLowerCase();
  const { folderOf } = listingIndex(input.files);
  const here = input.files.filter(
    (file, i) => folderOf[i] === current && (!query || fileDisplayName(file).toLowerCase().includes(query)),
  );
  const visibleFiles = sortFiles(here, input.sortField, input.sortDirection);
  const levels = ["", ...folderBreadcrumbs.map((b) => b.path)];
  const columnPanes = levels.map((path) => {
    const isCurrent = path === current;
    return {
      path,
      label: path === "" ? "Root" : baseName(path),
      folders: isCurrent ? childFolders : childFoldersOf(allFolders, path),
      files: isCurrent ? visibleFiles : [],
      isCurrent,
    };
  });
  const visibleSelectionIds = [...childFolders.map(folderSelectionId), ...visibleFiles.map((f) => f.id)];
  return { folderBreadcrumbs, childFolders, visibleFiles, columnPanes, visibleSelectionIds };
}

/** The room list as `list_rooms` answered it, cleaned: no missing ids, inactive, deleted or repeated rooms. */
export function filterRooms(rooms: readonly (RoomEntry | null | undefined)[] | null | undefined): RoomEntry[] {
  const seen = new Set<string>();
  const out: RoomEntry[] = [];
  for (const room of rooms ?? []) {
    if (!room || !room.id) continue;
    if (room.isActive === false) continue;
    if (room.deletedAt != null && room.deletedAt !== "") continue;
    if (seen.has(room.id)) continue;
    seen.add(room.id);
    out.push(room);
  }
  return out;
}

// ---- Selection -------------------------------------------------------------

export interface SelectionState {
  /** Insertion-ordered: re-inserting an id does not move it. */
  ids: ReadonlySet<string>;
  anchor: string | null;
}

export const EMPTY_SELECTION: SelectionState = { ids: new Set(), anchor: null };

/** A pointer click on an item, with Command/Control (`cmd`) and Shift. */
export function clickSelection(
  state: SelectionState,
  id: string,
  mods: { cmd?: boolean; shift?: boolean },
  visible: readonly string[],
): SelectionState {
  if (mods.shift && state.anchor !== null) {
    const from = visible.indexOf(state.anchor);
    const to = visible.indexOf(id);
    if (from >= 0 && to >= 0) {
      const ids = new Set(state.ids);
      const [lo, hi] = from < to ? [from, to] : [to, from];
      for (let i = lo; i <= hi; i++) ids.add(visible[i]!);
      return { ids, anchor: id };
    }
  }
  if (mods.cmd) {
    const ids = new Set(state.ids);
    if (ids.has(id)) ids.delete(id);
    else ids.add(id);
    return { ids, anchor: id };
  }
  return { ids: new Set([id]), anchor: id };
}

/**
 * The selection after a reload of the folder on screen (`folder`) brought
 * `files`: the selected files that the new listing still holds in that
 * folder, and every selected folder (the known folders of a room only grow),
 * in their order. The anchor stays when its item does. Nothing is read when
 * nothing is selected, and otherwise only the listing's id index, which the
 * browser builds for a selection anyway.
 */
export function keptSelection(state: SelectionState, files: readonly RemoteFile[], folder: string): SelectionState {
  if (state.ids.size === 0) return state;
  const here = normalizePath(folder);
  const ids = new Set<string>();
  for (const id of state.ids) {
    if (isFolderSelectionId(id)) ids.add(id);
    else {
      const file = listedFile(files, id);
      if (file !== undefined && fileFolderPath(file) === here) ids.add(id);
    }
  }
  if (ids.size === state.ids.size) return state;
  return { ids, anchor: state.anchor !== null && ids.has(state.anchor) ? state.anchor : null };
}

export function rangeSelection(state: SelectionState, ids: readonly string[], mode: "replace" | "add"): SelectionState {
  const next = mode === "replace" ? new Set(ids) : new Set([...state.ids, ...ids]);
  return { ids: next, anchor: ids.length > 0 ? ids[ids.length - 1]! : state.anchor };
}

/** Arrow Up / Down: the id to move to, judged from the most recently inserted selected id. */
export function arrowTarget(selection: ReadonlySet<string>, visible: readonly string[], down: boolean): string | null {
  if (visible.length === 0) return null;
  const last = [...selection].pop();
  const pos = last === undefined ? -1 : visible.indexOf(last);
  if (pos < 0) return down ? visible[0]! : visible[visible.length - 1]!;
  return down ? visible[Math.min(pos + 1, visible.length - 1)]! : visible[Math.max(pos - 1, 0)]!;
}

/** The keys that move the keyboard's place through the visible items. */
export type MoveKey = "ArrowDown" | "ArrowUp" | "PageDown" | "PageUp" | "Home" | "End";

export const MOVE_KEYS: ReadonlySet<string> = new Set<MoveKey>(["ArrowDown", "ArrowUp", "PageDown", "PageUp", "Home", "End"]);

/**
 * Where a move key goes from the selection's most recently inserted id:
 * the arrows as `arrowTarget`; Home and End to the first and last item;
 * Page Down and Page Up `pageItems` items on, stopping at the ends (from no
 * position, both to the first item). `passed` holds the items after the
 * starting one up to the target, in the order the move passes them (the
 * target last): what Shift adds to the selection.
 */
export function moveTarget(
  selection: ReadonlySet<string>,
  visible: readonly string[],
  key: MoveKey,
  pageItems: number,
): { target: string; passed: string[] } | null {
  const n = visible.length;
  if (n === 0) return null;
  if (key === "ArrowDown" || key === "ArrowUp") {
    const target = arrowTarget(selection, visible, key === "ArrowDown");
    return target === null ? null : { target, passed: [target] };
  }
  const last = [...selection].pop();
  const pos = last === undefined ? -1 : visible.indexOf(last);
  const page = Math.max(1, Math.floor(pageItems));
  const to =
    key === "Home" ? 0 : key === "End" ? n - 1 : pos < 0 ? 0 : key === "PageDown" ? Math.min(n - 1, pos + page) : Math.max(0, pos - page);
  const passed: string[] = [];
  if (pos < 0 || pos === to) passed.push(visible[to]!);
  else for (let i = pos; i !== to; ) passed.push(visible[(i += to > pos ? 1 : -1)]!);
  return { target: visible[to]!, passed };
}

// ---- Virtual folders -------------------------------------------------------

export const VIRTUAL_FOLDERS_KEY_PREFIX = "file-browser-virtual-folders:";

/**
 * A new folder name made safe as one path segment: slashes become "-" and
 * runs of dots one dot. A name that is then only "." is refused (null), as is
 * an empty one: it would add a "." segment to every path below it.
 */
export function cleanFolderName(name: string): string | null {
  const cleaned = name
    .trim()
    .replace(/[/\\]/g, "-")
    .replace(/\.{2,}/g, ".");
  if (cleaned === "" || cleaned === ".") return null;
  return cleaned;
}

/** The stored virtual folders of a room; anything malformed is ignored. */
export function parseVirtualFolders(raw: string | null): string[] {
  if (!raw) return [];
  try {
    const value: unknown = JSON.parse(raw);
    return Array.isArray(value) ? cleanFolderList(value) : [];
  } catch {
    return [];
  }
}

export function readSortField(raw: string | null): SortField {
  return raw === "size" || raw === "updated" ? raw : "name";
}

export function readSortDirection(raw: string | null): SortDirection {
  return raw === "desc" ? "desc" : "asc";
}
