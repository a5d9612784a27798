import { describe, expect, it } from "vitest";
import { clampMenuPosition, droppedPaths, fileIconGroup, renameSelectionEnd } from "../../src/browser/browserView";

describe("file icon groups", () => {
  it.each([
    ["clip.ts", "video"],
    ["notes", "other"],
    ["archive.TAR", "archive"],
    ["frame.PSD", "image"],
    ["mix.alac", "audio"],
    ["budget.numbers", "spreadsheet"],
    ["main.rs", "code"],
    ["pdf", "document"],
    ["a.b.unknown", "other"],
  ])("%s shows the %s icon", (name, group) => expect(fileIconGroup(name)).toBe(group));
});

describe("rename preselection", () => {
  it.each([
    ["cut.final.mov", "cut.final".length],
    [".env", 4],
    ["noext", 5],
  ])("%s selects %d characters", (name, end) => expect(renameSelectionEnd(name)).toBe(end));
});

describe("context menu placement", () => {
  it("stays 8 px inside both edges and never goes above or left of the margin", () => {
    expect(clampMenuPosition(1270, 850, 200, 120, 1280, 860)).toEqual({ x: 1072, y: 732 });
    expect(clampMenuPosition(100, 100, 200, 120, 1280, 860)).toEqual({ x: 100, y: 100 });
    expect(clampMenuPosition(-5, 3, 200, 120, 1280, 860)).toEqual({ x: 8, y: 8 });
    // A menu larger than the window sits at the margin.
    expect(clampMenuPosition(50, 50, 2000, 2000, 1280, 860)).toEqual({ x: 8, y: 8 });
  });
});

describe("dropped paths", () => {
  it("keeps non-empty texts in order and tolerates odd payloads", () => {
    expect(droppedPaths({ paths: ["/a", "", 3, "/b c"], position: { x: 1, y: 2 } })).toEqual(["/a", "/b c"]);
    expect(droppedPaths(null)).toEqual([]);
    expect(droppedPaths({ paths: "nope" })).toEqual([]);
  });
});
