// A folder of thousands of files in each layout: the page draws the items in
// view and a few more, each drawn item sits where it would with all of them
// drawn, the end of the scroll range shows the last file, and what works on
// the listing (counts, select all) still covers every file.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { MockBridgeOptions } from "./browser";
import { finish, usePages } from "./pages";

const pages = usePages({ reducedMotion: true });

const FILES = 5000;
const FOLDERS = ["Alpha", "Beta", "Gamma"];
const name = (n: number) => `clip-${String(n).padStart(5, "0")}.mov`;

const bridge: MockBridgeOptions = {
  answers: {
    get_backend_settings: { serverUrl: "https://files.example.test", defaultServerUrl: "https://app.tessellane.io", isDefault: false },
    restore_session: { restored: true, sessionType: "account", email: "demo@tessellane.test", resumedTransfers: 0 },
    list_rooms: {
      rooms: [{ id: "rs-big", roomId: "room-big", name: "Big Room", slug: "big", storageBackend: "r2", viewerCanUpload: true, viewerCanDownload: true }],
    },
    list_manifest: {
      files: Array.from({ length: FILES }, (_, n) => ({
        id: `f${n}`,
        originalName: name(n),
        folderPath: "",
        fileSize: "1024",
        updatedAt: new Date().toISOString(),
      })),
      folders: FOLDERS.map((path) => ({ path })),
      hasMore: false,
    },
  },
};

// The scrolled box and the element holding the items, per layout.
const LAYOUTS: Array<[string, string, string]> = [
  ["Column view", ".column-pane-current", ".column-pane-current .column-pane-body"],
  ["List view", ".list-view", ".list-body"],
  ["Grid view", ".grid-view", ".grid-view"],
];

interface Drawn {
  count: number;
  /** Items whose place differs from the one they would have with every item drawn. */
  misplaced: string[];
  firstDrawn: string;
  lastDrawn: string;
  /** Whether the last item lies inside the box. */
  lastInView: boolean;
}

/**
 * What the layout draws: each item's place is checked against its index in
 * the listing (folders, then the files by name), the row pitch and column
 * count taken from the drawn items themselves.
 */
const drawn = (page: Page, boxSel: string, listSel: string) =>
  page.evaluate(
    ([boxSel, listSel, folders]) => {
      const box = document.querySelector<HTMLElement>(boxSel)!;
      const list = document.querySelector<HTMLElement>(listSel)!;
      const items = [...list.querySelectorAll<HTMLElement>("[data-file-id], [data-folder-path]")];
      const indexOf = (el: HTMLElement) =>
        el.dataset.folderPath !== undefined ? (folders as string[]).indexOf(el.dataset.folderPath) : (folders as string[]).length + Number(el.dataset.fileId!.slice(1));
      const top = (el: HTMLElement) => el.getBoundingClientRect().top;
      const columns = Math.max(1, items.filter((el) => Math.abs(top(el) - top(items[0])) < 1).length);
      const nextRow = items.find((el) => top(el) - top(items[0]) >= 1);
      const style = getComputedStyle(list);
      const contentTop =
        list === box
          ? box.getBoundingClientRect().top + box.clientTop + parseFloat(style.paddingTop) - box.scrollTop
          : list.getBoundingClientRect().top + parseFloat(style.paddingTop);
      const pitch = nextRow ? top(nextRow) - top(items[0]) : 0;
      const misplaced = items
        .filter((el) => {
          const at = indexOf(el);
          return Math.abs(top(el) - contentTop - Math.floor(at / columns) * pitch) > 1.5 || pitch <= 0;
        })
        .map((el) => el.dataset.fileId ?? el.dataset.folderPath!)
        .slice(0, 5);
      const last = items[items.length - 1];
      const b = box.getBoundingClientRect();
      const l = last.getBoundingClientRect();
      return {
        count: items.length,
        misplaced,
        firstDrawn: items[0].dataset.fileId ?? items[0].dataset.folderPath!,
        lastDrawn: last.dataset.fileId ?? last.dataset.folderPath!,
        lastInView: l.top >= b.top - 1 && l.bottom <= b.bottom + 1,
      };
    },
    [boxSel, listSel, FOLDERS] as const,
  ) as Promise<Drawn>;

const scrollTo = (page: Page, boxSel: string, where: "middle" | "end") =>
  page.evaluate(
    ([sel, where]) => {
      const box = document.querySelector<HTMLElement>(sel)!;
      box.scrollTop = where === "end" ? box.scrollHeight : (box.scrollHeight - box.clientHeight) / 2;
    },
    [boxSel, where] as const,
  );

describe("a folder of 5,000 files", () => {
  it.each(LAYOUTS)("in the %s draws what is in view, each item in its place, and the end shows the last file", async (layout, boxSel, listSel) => {
    const o = await pages.open(bridge);
    const { page } = o;
    await page.getByRole("button", { name: "Big Room" }).click();
    await page.locator(".file-browser").waitFor();
    await page.getByRole("button", { name: layout }).click();
    await page.locator(`${listSel} [data-file-id]`).first().waitFor();

    const top = await drawn(page, boxSel, listSel);
    expect(top.firstDrawn).toBe(FOLDERS[0]);
    expect(top.misplaced).toEqual([]);
    expect(top.count).toBeGreaterThan(10);
    expect(top.count).toBeLessThan(400);
    expect(await page.locator(".file-status-left").textContent()).toBe(`3 folders · ${FILES} files`);

    // After a scroll the window settles in a render or two (on a loaded
    // machine, a read may land between them): each check waits for the
    // settled window, and fails if it never comes.
    const settled = async (done: (d: Drawn) => boolean) => {
      let last: Drawn | null = null;
      try {
        await expect
          .poll(async () => {
            last = await drawn(page, boxSel, listSel);
            return done(last) && last.misplaced.length === 0;
          })
          .toBe(true);
      } catch (error) {
        // What was drawn last, misplaced items first.
        expect(last).toMatchObject({ misplaced: [] });
        throw error;
      }
      return last!;
    };

    await scrollTo(page, boxSel, "middle");
    const middle = await settled((d) => d.firstDrawn !== FOLDERS[0]);
    expect(middle.count).toBeLessThan(400);

    await scrollTo(page, boxSel, "end");
    const end = await settled((d) => d.lastDrawn === `f${FILES - 1}`);
    expect(end.lastInView).toBe(true);

    // Selecting everything takes the whole listing, drawn or not.
    await page.locator(".file-status-left").click();
    await page.keyboard.press("Control+a");
    await expect.poll(() => page.locator(".file-download-button").textContent()).toBe(`Download (${FILES + FOLDERS.length})`);
    await finish(o);
  });
});
