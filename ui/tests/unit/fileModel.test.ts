import { describe, expect, it } from "vitest";
import {
  arrowTarget,
  baseName,
  buildBrowserModel,
  childFoldersOf,
  cleanFolderName,
  clickSelection,
  collectFolderPaths,
  describeSelection,
  EMPTY_SELECTION,
  expandSelectionToFileIds,
  fileDisplayName,
  filterRooms,
  folderFileCount,
  folderFileIds,
  folderListingFrom,
  isVirtualOnlyFolder,
  folderSelectionId,
  keptSelection,
  listedFile,
  listingFailureReason,
  mediaKindOf,
  moveTarget,
  normalizePath,
  parentPath,
  parseVirtualFolders,
  readSortDirection,
  readSortField,
  type RoomEntry,
} from "../../src/files/fileModel";
import { formatBytes, formatEta, formatRelativeTime, formatSpeed } from "../../src/files/format";
import { commandError } from "../../src/lib/errors";
import type { RemoteFile } from "../../src/lib/types";

const file = (id: string, folder: string | null, name: string, extra: Partial<RemoteFile> = {}): RemoteFile => ({
  id,
  originalName: name,
  folderPath: folder,
  fileSize: "0",
  ...extra,
});

describe("paths", () => {
  it.each([
    [" \\a//b/ ", "a/b"],
    [undefined, ""],
    ["", ""],
    ["/A/", "A"],
    ["my folder//x", "my folder/x"],
    ["Footage / Day 1", "Footage/Day 1"],
    [" / ", ""],
  ])("normalizePath(%j) is %j", (input, out) => expect(normalizePath(input)).toBe(out));

  it("parent and base names", () => {
    expect(baseName("")).toBe("/");
    expect(baseName("a/b")).toBe("b");
    expect(parentPath("a")).toBe("");
    expect(parentPath("a/b/c")).toBe("a/b");
  });

  it("a file's folder prefers the display folder, even when empty", () => {
    expect(normalizePath(file("1", "raw", "x").folderPath)).toBe("raw");
    const f = file("1", "raw/x", "n", { displayFolderPath: "" });
    expect(folderFileIds([f], "raw")).toEqual([]);
    expect(folderFileIds([f], "")).toEqual(["1"]);
  });

  it("folderFileIds takes a folder and everything below, not look-alike siblings", () => {
    const files = [file("a", "A", "1"), file("ab", "A/B", "2"), file("x", "AB", "3"), file("r", null, "4")];
    expect(folderFileIds(files, "A")).toEqual(["a", "ab"]);
    expect(folderFileIds(files, "")).toEqual(["a", "ab", "x", "r"]);
  });
});

describe("selection helpers", () => {
  const files = [file("f1", "A", "1"), file("f2", "A/B", "2"), file("f3", "", "3")];

  it("expands folders in order of first appearance, each id once", () => {
    const sel = new Set(["f3", "ghost", folderSelectionId("A"), "f2"]);
    expect(expandSelectionToFileIds(sel, files)).toEqual(["f3", "ghost", "f2", "f1"]);
    expect(expandSelectionToFileIds(new Set([folderSelectionId("")]), files)).toEqual(["f1", "f2", "f3"]);
  });

  it.each([
    [[], "No selection"],
    [["a"], "1 file selected"],
    [["a", "b", "folder:x"], "2 files, 1 folder selected"],
    [["folder:x", "folder:y"], "2 folders selected"],
  ])("describeSelection(%j)", (ids, out) => expect(describeSelection(new Set(ids))).toBe(out));

  it("clicks: plain, toggle, shift ranges that only add, and shift without a usable anchor", () => {
    const visible = ["folder:A", "f1", "f2", "f3"];
    let s = clickSelection(EMPTY_SELECTION, "f1", {}, visible);
    expect([...s.ids]).toEqual(["f1"]);
    s = clickSelection(s, "f3", { shift: true }, visible);
    expect([...s.ids]).toEqual(["f1", "f2", "f3"]);
    s = clickSelection(s, "f2", { cmd: true }, visible);
    expect([...s.ids]).toEqual(["f1", "f3"]);
    // Anchor f2 is visible; a shift-click back to folder:A adds, never removes.
    s = clickSelection(s, "folder:A", { shift: true }, visible);
    expect([...s.ids].sort()).toEqual(["f1", "f2", "f3", "folder:A"]);
    // No anchor: shift behaves like a plain click; an anchor no longer visible likewise.
    expect([...clickSelection(EMPTY_SELECTION, "f2", { shift: true }, visible).ids]).toEqual(["f2"]);
    const stale = { ids: new Set(["gone"]), anchor: "gone" };
    expect([...clickSelection(stale, "f2", { shift: true, cmd: true }, visible).ids]).toEqual(["gone", "f2"]);
  });

  it("arrow keys move from the most recently inserted id and stop at the ends", () => {
    const visible = ["a", "b", "c"];
    expect(arrowTarget(new Set(), visible, true)).toBe("a");
    expect(arrowTarget(new Set(), visible, false)).toBe("c");
    expect(arrowTarget(new Set(["c", "a"]), visible, true)).toBe("b");
    expect(arrowTarget(new Set(["c"]), visible, true)).toBe("c");
    expect(arrowTarget(new Set(["a"]), visible, false)).toBe("a");
    expect(arrowTarget(new Set(["zz"]), visible, true)).toBe("a");
    expect(arrowTarget(new Set(), [], true)).toBeNull();
  });

  const ten = Array.from({ length: 10 }, (_, i) => `i${i}`);
  it.each([
    // From i4 (the most recently inserted of i7, i4), a page being 3 items.
    ["Page Down", "PageDown", ["i7", "i4"], "i7", ["i5", "i6", "i7"]],
    ["Page Up", "PageUp", ["i7", "i4"], "i1", ["i3", "i2", "i1"]],
    ["Page Down stops at the last", "PageDown", ["i8"], "i9", ["i9"]],
    ["Page Up stops at the first", "PageUp", ["i1"], "i0", ["i0"]],
    ["End", "End", ["i7", "i4"], "i9", ["i5", "i6", "i7", "i8", "i9"]],
    ["Home", "Home", ["i2"], "i0", ["i1", "i0"]],
    ["Home at the first", "Home", ["i0"], "i0", ["i0"]],
    ["Page Down from no place", "PageDown", [], "i0", ["i0"]],
    ["Page Up from a hidden id", "PageUp", ["gone"], "i0", ["i0"]],
    ["End from no place", "End", [], "i9", ["i9"]],
    ["an arrow", "ArrowDown", ["i4"], "i5", ["i5"]],
  ] as const)("%s goes to the target and passes the items Shift adds", (_, key, selected, target, passed) => {
    expect(moveTarget(new Set(selected), ten, key, 3)).toEqual({ target, passed });
  });

  it("moves nowhere in an empty folder, and a page is at least one item", () => {
    expect(moveTarget(new Set(), [], "End", 3)).toBeNull();
    expect(moveTarget(new Set(["i4"]), ten, "PageDown", 0)).toEqual({ target: "i5", passed: ["i5"] });
  });
});

describe("a reload of the folder on screen", () => {
  const day1 = [file("a", "Footage/Day 1", "a.mov"), file("b", "Footage / Day 1", "b.mov"), file("c", "Footage/Day 1", "c.mov")];
  const state = (ids: string[], anchor: string | null) => ({ ids: new Set(ids), anchor });
  it.each<[string, string[], string | null, RemoteFile[], string[], string | null]>([
    ["keeps what is still listed there", ["a", "c"], "c", day1, ["a", "c"], "c"],
    ["drops a file gone from the listing, and an anchor with it", ["a", "c"], "c", day1.slice(0, 2), ["a"], null],
    ["drops a file now listed in another folder", ["a", "b"], "a", [file("a", "Footage/Day 1/x", "a.mov"), day1[1]!], ["b"], null],
    ["keeps selected folders, in the selection's order", ["folder:Footage/Day 1/x", "b"], "b", day1, ["folder:Footage/Day 1/x", "b"], "b"],
    ["keeps nothing of an emptied folder but its folders", ["b", "folder:Footage/Day 1/x"], "b", [], ["folder:Footage/Day 1/x"], null],
  ])("%s", (_, ids, anchor, files, keptIds, keptAnchor) => {
    const kept = keptSelection(state(ids, anchor), files, "Footage/Day 1");
    expect({ ids: [...kept.ids], anchor: kept.anchor }).toEqual({ ids: keptIds, anchor: keptAnchor });
  });

  it("hands back the selection itself when all of it stays", () => {
    const s = state(["a", "b"], "b");
    expect(keptSelection(s, [...day1], "Footage/Day 1")).toBe(s);
    expect(keptSelection(EMPTY_SELECTION, [], "")).toBe(EMPTY_SELECTION);
  });
});

describe("why a listing failed", () => {
  it.each([
    // The program's own texts: its sentence, without the kind it is filed under.
    [
      "invalid input: the folder listing did not end after 1000 pages; open a narrower folder",
      "The folder listing did not end after 1000 pages; open a narrower folder.",
    ],
    [
      "invalid input: the backend sent a listing cursor of 5000 bytes, more than the 4096 taken; the folder listing was stopped",
      "The backend sent a listing cursor of 5000 bytes, more than the 4096 taken; the folder listing was stopped.",
    ],
    ["state error: The session store is locked.", "The session store is locked."],
    // A failure the page words itself keeps the page's sentence.
    ["server error 500: internal server error", "The server could not complete the request. Try again in a moment."],
    ["forbidden", "Access denied for this room or link scope."],
    // A text that merely mentions a kind is not cut.
    ["server error 502: invalid input: bad gateway", "Server error 502: invalid input: bad gateway."],
    ["", "Request failed."],
  ])("%j reads %j", (raw, shown) => {
    expect(listingFailureReason(commandError("list_manifest", raw))).toBe(shown);
  });

  it("words a failure that is not a command's", () => {
    expect(listingFailureReason(new Error("invalid input: x"))).toBe("X.");
    expect(listingFailureReason(new Error(""))).toBe("The folder listing failed.");
    expect(listingFailureReason({})).toBe("Request failed.");
  });
});

describe("names and kinds", () => {
  it.each([
    [{ mediaKind: "video", originalName: "x.pdf" }, "video"],
    [{ mediaKind: null, originalName: "clip.MOV" }, "video"],
    [{ mediaKind: "document", originalName: "a.heic" }, "image"],
    [{ originalName: "song.opus" }, "audio"],
    [{ originalName: "notes" }, "other"],
    [{ originalName: "x.psd" }, "other"],
  ])("mediaKindOf(%j) is %s", (f, kind) => expect(mediaKindOf(f as RemoteFile)).toBe(kind));

  it("display name falls back to the original name when blank", () => {
    expect(fileDisplayName({ displayName: "  Nice  ", originalName: "raw" })).toBe("Nice");
    expect(fileDisplayName({ displayName: "   ", originalName: "raw" })).toBe("raw");
    expect(fileDisplayName({ displayName: null, originalName: "raw" })).toBe("raw");
  });
});

describe("folder tree from the manifest", () => {
  it("cleans listed folders and derives parents from files", () => {
    const listing = folderListingFrom({ folders: [{ path: "/A/" }, { path: "A" }, { path: "" }], files: [], hasMore: "yes" as never });
    expect(listing).toEqual({ files: [], folders: ["A"], truncated: false });
    const all = collectFolderPaths([file("1", "A/B", "x")], []);
    expect(childFoldersOf(all, "")).toEqual(["A"]);
    expect(childFoldersOf(all, "A")).toEqual(["A/B"]);
    expect(folderListingFrom(null)).toEqual({ files: [], folders: [], truncated: false });
    expect(folderListingFrom({ hasMore: true }).truncated).toBe(true);
  });

  it("builds breadcrumbs, panes, visible files and selection order", () => {
    const files = [
      file("1", "Footage", "b.mov", { fileSize: "30", updatedAt: "2026-01-02T00:00:00Z" }),
      file("2", "Footage", "A.mov", { fileSize: "10", updatedAt: "2026-01-03T00:00:00Z" }),
      file("3", "Footage", "c.mov", { fileSize: "20", updatedAt: "bad" }),
      file("4", "Footage/Day 2", "d.mov"),
      file("5", "", "root.txt"),
    ];
    const base = {
      files,
      currentFolder: "Footage",
      knownFolders: ["Footage/Day 1", "Docs"],
      virtualFolders: ["Footage/New"],
      searchQuery: "",
      sortField: "name" as const,
      sortDirection: "asc" as const,
    };
    const m = buildBrowserModel(base);
    expect(m.folderBreadcrumbs).toEqual([{ path: "Footage", name: "Footage" }]);
    expect(m.childFolders).toEqual(["Footage/Day 1", "Footage/Day 2", "Footage/New"]);
    expect(m.visibleFiles.map((f) => f.id)).toEqual(["2", "1", "3"]);
    expect(m.columnPanes.map((p) => [p.path, p.label, p.isCurrent, p.files.length])).toEqual([
      ["", "Root", false, 0],
      ["Footage", "Footage", true, 3],
    ]);
    expect(m.columnPanes[0]!.folders).toEqual(["Docs", "Footage"]);
    expect(m.visibleSelectionIds).toEqual(["folder:Footage/Day 1", "folder:Footage/Day 2", "folder:Footage/New", "2", "1", "3"]);

    const order = (over: Partial<typeof base>) => buildBrowserModel({ ...base, ...over }).visibleFiles.map((f) => f.id);
    expect(order({ sortField: "size" as never })).toEqual(["2", "3", "1"]);
    expect(order({ sortField: "size" as never, sortDirection: "desc" as never })).toEqual(["1", "3", "2"]);
    expect(order({ sortField: "updated" as never, sortDirection: "desc" as never })).toEqual(["2", "1", "3"]);
    // Search filters files only, never folders.
    const searched = buildBrowserModel({ ...base, searchQuery: "  B.M " });
    expect(searched.visibleFiles.map((f) => f.id)).toEqual(["1"]);
    expect(searched.childFolders).toHaveLength(3);
  });
});

describe("stored values", () => {
  it.each([
    [null, "name"],
    ["size", "size"],
    ["updated", "updated"],
    ["SIZE", "name"],
  ])("sort field %j reads as %s", (raw, v) => expect(readSortField(raw)).toBe(v));
  it.each([
    ["desc", "desc"],
    ["DESC", "asc"],
    [null, "asc"],
  ])("sort direction %j reads as %s", (raw, v) => expect(readSortDirection(raw)).toBe(v));

  it("virtual folders ignore malformed storage", () => {
    expect(parseVirtualFolders("not json")).toEqual([]);
    expect(parseVirtualFolders('{"a":1}')).toEqual([]);
    expect(parseVirtualFolders('["b", 3, "/a/", "", "a"]')).toEqual(["a", "b"]);
  });

  it.each([
    ["a/b", "a-b"],
    ["x..y", "x.y"],
    ["  new  ", "new"],
    ["a\\b", "a-b"],
    ["", null],
    [".", null],
    ["..", null],
    ["....", null],
  ])("folder name %j becomes %j", (name, out) => expect(cleanFolderName(name)).toBe(out));
});

describe("rooms", () => {
  const r = (id: string, extra: Partial<RoomEntry> = {}) =>
    ({ id, roomId: id, name: id, slug: id, viewerCanUpload: true, viewerCanDownload: true, ...extra }) as RoomEntry;
  it("drops missing ids, inactive, deleted and repeated rooms, keeping the first", () => {
    const rooms = [r("a", { name: "first" }), null, r(""), r("b", { isActive: false }), r("c", { deletedAt: "2026" }), r("a", { name: "second" }), r("d", { deletedAt: null })];
    expect(filterRooms(rooms).map((x) => [x.id, x.name])).toEqual([
      ["a", "first"],
      ["d", "d"],
    ]);
    expect(filterRooms(undefined)).toEqual([]);
  });
});

describe("formatters", () => {
  it.each([
    [0, "0 B"],
    [-1, "0 B"],
    [Number.NaN, "0 B"],
    [5, "5.00 B"],
    [10, "10.0 B"],
    [1024, "1.00 KB"],
    [1536, "1.50 KB"],
    [102_400, "100 KB"],
    [1024 * 1024 ** 4, "1024 TB"],
  ])("formatBytes(%d) is %s", (n, out) => expect(formatBytes(n)).toBe(out));

  it("speeds and remaining times", () => {
    expect(formatSpeed(0)).toBe("--");
    expect(formatSpeed(2048)).toBe("2.00 KB/s");
    expect([null, 0, Infinity, 0.2, 59, 60, 61, 119.5, 3600, 3661].map(formatEta)).toEqual([
      "--",
      "--",
      "--",
      "~1s",
      "~59s",
      "~1m 00s",
      "~1m 01s",
      "~2m 00s",
      "~1h 0m",
      "~1h 2m",
    ]);
  });

  it("relative times", () => {
    const now = Date.parse("2026-03-10T12:00:00Z");
    const ago = (s: number) => new Date(now - s * 1000).toISOString();
    expect(formatRelativeTime(ago(90), now)).toBe("1m ago");
    expect(formatRelativeTime(ago(-500), now)).toBe("just now");
    expect(formatRelativeTime(ago(7200), now)).toBe("2h ago");
    expect(formatRelativeTime(ago(3 * 86_400), now)).toBe("3d ago");
    expect(formatRelativeTime(ago(30 * 86_400), now)).toMatch(/Feb/);
    expect(formatRelativeTime("nope", now)).toBe("--");
    expect(formatRelativeTime(null, now)).toBe("--");
  });
});

describe("folder counts and folders only this browser knows", () => {
  // The listing of "Footage": its own files and those below it.
  const listed = [file("a", "Footage", "a.mov"), file("b", "Footage/Day 1", "b.mov"), file("c", "Footage/Day 1", "c.mov")];
  it.each([
    ["Footage", 3],
    ["Footage/Day 1", 2],
    ["Footage/Day 2", 0],
    // Outside the listed subtree the listing says nothing: no count.
    ["Stills", null],
    ["", null],
    ["Foot", null],
  ])("count of %j is %j", (folder, expected) => {
    expect(folderFileCount(listed, "Footage", false, folder)).toBe(expected);
  });

  it("knows no count from a truncated listing, and every count from a whole root listing", () => {
    expect(folderFileCount(listed, "Footage", true, "Footage/Day 1")).toBeNull();
    expect(folderFileCount(listed, "", false, "Stills")).toBe(0);
    // The root of a root listing holds every file: its own and those below it.
    const root = [file("r1", "", "notes.txt"), file("r2", null, "call sheet.pdf"), ...listed];
    expect(["", "Footage", "Footage/Day 1"].map((f) => folderFileCount(root, "", false, f))).toEqual([5, 3, 2]);
    expect(folderFileCount(listed, "", false, "")).toBe(3);
  });

  it("tells a new folder that only this browser knows", () => {
    const none = new Set<string>();
    expect(isVirtualOnlyFolder("Footage/New", ["Footage/New"], listed, ["Footage"], none)).toBe(true);
    // Seen in a listing (as a file's folder or a listed folder), or uploaded into: the backend knows it.
    expect(isVirtualOnlyFolder("Footage/Day 1", ["Footage/Day 1"], listed, [], none)).toBe(false);
    expect(isVirtualOnlyFolder("Footage/New", ["Footage/New"], listed, ["Footage/New"], none)).toBe(false);
    expect(isVirtualOnlyFolder("Footage/New", ["Footage/New"], listed, [], new Set(["Footage/New"]))).toBe(false);
    expect(isVirtualOnlyFolder("Footage/Other", ["Footage/New"], listed, [], none)).toBe(false);
    expect(isVirtualOnlyFolder("", [""], [], [], none)).toBe(false);
  });
});

describe("a large listing is read once", () => {
  // A reload of "Footage/Day 1" during a long upload: a few files of its own
  // and thousands below it, their folders written with blanks as display
  // paths come. Each file counts how often its folder is read.
  const OWN = 3;
  const BELOW = 2000;
  function countedListing() {
    let reads = 0;
    const counted = (id: string, folder: string, display: string | null): RemoteFile => {
      const f = file(id, null, `${id}.bin`);
      Object.defineProperty(f, "folderPath", { enumerable: true, get: () => (reads++, folder) });
      Object.defineProperty(f, "displayFolderPath", { enumerable: true, get: () => (reads++, display) });
      return f;
    };
    const files = [
      ...Array.from({ length: OWN }, (_, i) => counted(`own${i}`, "Footage/Day 1", "Footage / Day 1")),
      ...Array.from({ length: BELOW }, (_, i) => counted(`s${i}`, "Footage/Day 1/small files", "Footage / Day 1 / small files")),
      counted("deep", "Footage/Day 1/small files/x", null),
      counted("alike", "Footage/Day 1/small files 2", "Footage / Day 1 / small files 2"),
    ];
    return { files, reads: () => reads };
  }
  const modelOf = (files: readonly RemoteFile[], searchQuery = "") =>
    buildBrowserModel({
      files,
      currentFolder: "Footage/Day 1",
      knownFolders: ["Footage", "Footage/Day 1", "Stills"],
      virtualFolders: [],
      searchQuery,
      sortField: "name",
      sortDirection: "asc",
    });

  it("derives the model and every folder count of the panes from one pass over the files", () => {
    const { files, reads } = countedListing();
    // Two renders of one listing (the second after a search), each drawing
    // the count of every folder row of every pane.
    const counts = new Map<string, number | null>();
    for (const query of ["", "own"]) {
      const model = modelOf(files, query);
      for (const pane of model.columnPanes) for (const f of pane.folders) counts.set(f, folderFileCount(files, "Footage/Day 1", false, f));
      expect(model.visibleFiles.map((f) => f.id)).toEqual(["own0", "own1", "own2"]);
    }
    expect(Object.fromEntries(counts)).toEqual({
      Footage: null,
      Stills: null,
      "Footage/Day 1": OWN + BELOW + 2,
      "Footage/Day 1/small files": BELOW + 1,
      "Footage/Day 1/small files 2": 1,
    });
    expect(folderFileIds(files, "Footage/Day 1/small files")).toHaveLength(BELOW + 1);
    expect(collectFolderPaths(files, []).has("Footage/Day 1/small files/x")).toBe(true);
    // Each file's folder fields are read once for the listing, not once per count or render.
    expect(reads()).toBeLessThanOrEqual(2 * files.length);
  });

  it("a new listing is read afresh", () => {
    const { files } = countedListing();
    expect(folderFileCount(files, "Footage/Day 1", false, "Footage/Day 1/small files")).toBe(BELOW + 1);
    const reloaded = [...files.slice(0, OWN), file("new", "Footage/Day 1/small files", "n.bin"), ...files.slice(OWN)];
    expect(folderFileCount(reloaded, "Footage/Day 1", false, "Footage/Day 1/small files")).toBe(BELOW + 2);
    expect(modelOf(reloaded).childFolders).toEqual(["Footage/Day 1/small files", "Footage/Day 1/small files 2"]);
    // A rename makes a new listing with a new object for the file.
    expect(listedFile(files, "s7")).toBe(files[OWN + 7]);
    const renamed = files.map((f) => (f.id === "s7" ? { ...f, displayName: "renamed" } : f));
    expect(listedFile(renamed, "s7")?.displayName).toBe("renamed");
    expect(listedFile(renamed, "new")).toBeUndefined();
  });
});
