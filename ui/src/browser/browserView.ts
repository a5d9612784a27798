// Pure helpers of the file-browser views: icon groups, the rename field's
// preselection, the context menu's placement and the drop events of the shell.

export type FileIconGroup = "video" | "image" | "audio" | "document" | "spreadsheet" | "archive" | "code" | "other";

const GROUPS: ReadonlyArray<[FileIconGroup, ReadonlySet<string>]> = [
  ["video", new Set("mp4 mov avi mkv wmv flv webm mxf prores m4v mpg mpeg ts mts m2ts 3gp ogv r3d braw ari".split(" "))],
  ["image", new Set("jpg jpeg png gif bmp webp svg tiff tif ico heic heif avif psd ai eps raw cr2 nef dng exr hdr".split(" "))],
  ["audio", new Set("mp3 wav aac flac ogg wma m4a aiff aif opus alac".split(" "))],
  ["document", new Set("pdf doc docx rtf txt odt pages".split(" "))],
  ["spreadsheet", new Set("xls xlsx csv ods numbers".split(" "))],
  ["archive", new Set("zip rar 7z tar gz bz2 xz tgz dmg iso".split(" "))],
  ["code", new Set("js ts jsx tsx json xml html css py rb go rs java c cpp h hpp sh yaml yml toml".split(" "))],
];

export function fileIconGroup(name: string): FileIconGroup {
  const lower = name.toLowerCase();
  const dot = lower.lastIndexOf(".");
  const ext = dot < 0 ? lower : lower.slice(dot + 1);
  for (const [group, exts] of GROUPS) if (exts.has(ext)) return group;
  return "other";
}

/** What the rename field selects first: the name without its extension, else everything. */
export function renameSelectionEnd(name: string): number {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? dot : name.length;
}

export const MENU_MARGIN = 8;

export function clampMenuPosition(
  x: number,
  y: number,
  width: number,
  height: number,
  windowWidth: number,
  windowHeight: number,
  margin = MENU_MARGIN,
): { x: number; y: number } {
  return {
    x: Math.max(margin, Math.min(x, Math.max(margin, windowWidth - width - margin))),
    y: Math.max(margin, Math.min(y, Math.max(margin, windowHeight - height - margin))),
  };
}

/** The dropped paths of a "drag-drop" payload, empty entries removed. */
export function droppedPaths(payload: unknown): string[] {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  if (!Array.isArray(paths)) return [];
  return paths.filter((p): p is string => typeof p === "string" && p !== "");
}

export const DOWNLOAD_DRAG_TYPE = "application/x-tessellane-download";
