import { describe, expect, it } from "vitest";
import { rowWindow, WINDOW_STEP } from "../../src/browser/rowWindow";

const list = { pitch: 30, columns: 1, gap: 0, height: 600 };

describe("the rows a scrolled box draws", () => {
  it.each([
    // At the top: the 20 rows in view, rounded up to a step, and one step more.
    ["at the top", 10_000, { ...list, top: 0 }, { start: 0, end: 3 * WINDOW_STEP, offset: 0, total: 300_000 }],
    // Half-way (rows 5,000 to 5,020 in view): from a step before the step
    // holding the first to a step after the step holding the last.
    ["half-way", 10_000, { ...list, top: 150_000 }, { start: 4_976, end: 5_040, offset: 149_280, total: 300_000 }],
    // Scrolled past the end of a listing that just got shorter: its last rows.
    ["past the end", 40, { ...list, top: 150_000 }, { start: 24, end: 40, offset: 720, total: 1_200 }],
    // A grid of 5 columns whose 150 px rows have 8 px between them: rows, not items, are windowed.
    ["a grid", 1_003, { pitch: 158, columns: 5, gap: 8, height: 700, top: 15_800 }, { start: 400, end: 640, offset: 12_640, total: 31_750 }],
    ["an empty listing", 0, { ...list, top: 0 }, { start: 0, end: 0, offset: 0, total: 0 }],
  ])("%s", (_, count, geometry, expected) => expect(rowWindow(count, geometry)).toEqual(expected));

  it.each([
    // The focused item far above the rows drawn half-way: its row alone, at its own offset.
    ["above", 10_000, { ...list, top: 150_000 }, 12, { start: 12, end: 13, offset: 360 }],
    ["below", 10_000, { ...list, top: 0 }, 9_999, { start: 9_999, end: 10_000, offset: 299_970 }],
    // In a grid the kept item's whole row is drawn, so the cards keep their columns.
    ["in a grid", 1_003, { pitch: 158, columns: 5, gap: 8, height: 700, top: 15_800 }, 1_002, { start: 1_000, end: 1_003, offset: 31_600 }],
    ["among the drawn rows", 10_000, { ...list, top: 0 }, 20, undefined],
    ["gone from a shorter listing", 40, { ...list, top: 0 }, 40, undefined],
  ])("keeps the item %s drawn", (_, count, geometry, keep, kept) => {
    const w = rowWindow(count, geometry, keep);
    expect(w.kept).toEqual(kept);
    expect({ ...w, kept: undefined }).toEqual({ ...rowWindow(count, geometry), kept: undefined });
  });
});
