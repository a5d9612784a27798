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

describe("a layout shown while its folder loads", () => {
  // The stored layout is on screen from the start, showing its loading state
  // before the listing arrives: the box it scrolls appears only then.
  it.each([
    ["list", ".list-view", ".list-body"],
    ["grid", ".grid-view", ".grid-view"],
  ])("the %s layout follows the scroll of the box that appears with the listing", async (mode, boxSel, listSel) => {
    const o = await pages.open(bridge, { "file-view-mode": mode });
    const { page } = o;
    await page.getByRole("button", { name: "Big Room" }).click();
    await page.locator(`${listSel} [data-file-id]`).first().waitFor();
    await scrollTo(page, boxSel, "end");
    await expect.poll(() => page.locator(`${listSel} [data-file-id="f${FILES - 1}"]`).count()).toBe(1);
    expect((await drawn(page, boxSel, listSel)).misplaced).toEqual([]);
    await finish(o);
  });
});

interface KeyPlace {
  /** The items drawn as selected. */
  selected: string[];
  /** The item holding the focus, or the tag of whatever else holds it. */
  focused: string;
  /** Whether the selected item lies wholly inside the box, below its sticky header. */
  inView: boolean;
}

const keyPlace = (page: Page, boxSel: string) =>
  page.evaluate((boxSel) => {
    const box = document.querySelector<HTMLElement>(boxSel)!;
    const ITEM = "[data-file-id], [data-folder-path]";
    const idOf = (el: Element) => (el as HTMLElement).dataset.fileId ?? (el as HTMLElement).dataset.folderPath!;
    const selected = [...box.querySelectorAll(`[aria-pressed="true"]`)].filter((el) => el.matches(ITEM));
    const active = document.activeElement;
    const focused = active && active.matches(ITEM) ? idOf(active) : `<${active?.tagName.toLowerCase()}>`;
    const b = box.getBoundingClientRect();
    const header = box.querySelector(".column-pane-header, .list-header");
    const top = header ? header.getBoundingClientRect().bottom : b.top + box.clientTop;
    const bottom = b.top + box.clientTop + box.clientHeight;
    const r = selected[0]?.getBoundingClientRect();
    return { selected: selected.map(idOf), focused, inView: r !== undefined && r.top >= top - 1 && r.bottom <= bottom + 1 };
  }, boxSel) as Promise<KeyPlace>;

/** The item at `index` of the listing: the folders, then the files by name. */
const itemAt = (index: number) => (index < FOLDERS.length ? FOLDERS[index]! : `f${index - FOLDERS.length}`);

describe("the keyboard in a folder of 5,000 files", () => {
  it.each(LAYOUTS)("in the %s keeps the selected item in view and focused", async (layout, boxSel, listSel) => {
    const o = await pages.open(bridge);
    const { page } = o;
    await page.getByRole("button", { name: "Big Room" }).click();
    await page.locator(".file-browser").waitFor();
    await page.getByRole("button", { name: layout }).click();
    await page.locator(`${listSel} [data-file-id="f0"]`).click();

    const shown = (id: string) => ({ selected: [id], focused: id, inView: true });
    // Each press is checked as soon as the page shows it; a wrong place fails
    // after the poll's deadline with what was last seen.
    const expectPlace = (want: KeyPlace) => expect.poll(() => keyPlace(page, boxSel)).toEqual(want);
    await expectPlace(shown("f0"));
    for (let n = 1; n <= 60; n++) {
      await page.keyboard.press("ArrowDown");
      await expectPlace(shown(`f${n}`));
    }
    await page.keyboard.press("End");
    await expectPlace(shown(`f${FILES - 1}`));
    await page.keyboard.press("Home");
    await expectPlace(shown(FOLDERS[0]!));
    await page.keyboard.press("PageUp");
    await expectPlace(shown(FOLDERS[0]!));

    // Page Down moves by what the box holds: past the first screen, still in view.
    await page.keyboard.press("PageDown");
    await expect.poll(async () => (await keyPlace(page, boxSel)).selected[0] ?? FOLDERS[0]).not.toBe(FOLDERS[0]);
    const paged = await keyPlace(page, boxSel);
    expect(paged).toEqual(shown(paged.selected[0]!));
    const pagedIndex = FOLDERS.length + Number(paged.selected[0]!.slice(1));
    expect(pagedIndex).toBeGreaterThan(5);
    await page.keyboard.press("PageDown");
    await expectPlace(shown(itemAt(2 * pagedIndex)));

    // Scrolled far away by the wheel or the scroll bar, the focused row stays
    // drawn and focused, and the keys go on from it.
    const scrollAway = async () => {
      await scrollTo(page, boxSel, "end");
      await expect.poll(() => page.locator(`${listSel} [data-file-id="f${FILES - 1}"]`).count()).toBe(1);
    };
    await scrollAway();
    expect(await keyPlace(page, boxSel)).toEqual({ ...shown(itemAt(2 * pagedIndex)), inView: false });
    await page.keyboard.press("ArrowDown");
    await expectPlace(shown(itemAt(2 * pagedIndex + 1)));
    await scrollAway();
    await page.keyboard.press("Home");
    await expectPlace(shown(FOLDERS[0]!));

    // F2 on a selected file out of view brings its rename field into view.
    await page.keyboard.press("End");
    await expectPlace(shown(`f${FILES - 1}`));
    await scrollTo(page, boxSel, "middle");
    await expect.poll(() => page.locator(`${listSel} [data-file-id="f2500"]`).count()).toBe(1);
    await page.keyboard.press("F2");
    const field = page.locator(".inline-rename-input");
    await expect.poll(() => field.evaluate((el) => el === document.activeElement && (el as HTMLInputElement).value)).toBe(name(FILES - 1));
    expect(await keyPlace(page, boxSel)).toMatchObject({ selected: [`f${FILES - 1}`], inView: true });
    await page.keyboard.press("Escape");
    await finish(o);
  });
});

describe("renaming in a folder of 5,000 files", () => {
  it("keeps the rename field focused while the listing is drawn again, and sends the typed name", async () => {
    const o = await pages.open({ ...bridge, answers: { ...bridge.answers, queue_status: { transfers: [], jobs: [] } } });
    const { page } = o;
    await page.getByRole("button", { name: "Big Room" }).click();
    await page.locator(".file-browser").waitFor();
    await page.getByRole("button", { name: "List view" }).click();
    await page.locator('.list-body [data-file-id="f3"]').click();
    await page.keyboard.press("F2");
    const field = page.locator(".inline-rename-input");
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    // An upload into the room finishes: the listing is read and drawn again.
    const listings = async () => (await o.calls()).filter(([c]) => c === "list_manifest").length;
    const before = await listings();
    await page.evaluate(() => {
      const w = window as unknown as { __setShellAnswer: (c: string, v: unknown) => void };
      const at = new Date().toISOString();
      w.__setShellAnswer("queue_status", {
        transfers: [{ id: "u1", jobId: "ju", kind: "upload", fileName: "new.mov", state: "completed", transferredBytes: 10, totalBytes: 10, attempts: 0 }],
        jobs: [{ id: "ju", kind: "upload", roomId: "room-big", label: "new.mov", createdAt: at, updatedAt: at }],
      });
    });
    await expect.poll(listings).toBeGreaterThan(before);
    // The answer is drawn within a frame or two of the call.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await page.keyboard.type("take2");
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await o.calls()).filter(([c]) => c === "rename_file").map(([, a]) => a)).toEqual([
      { roomId: "room-big", mediaId: "f3", newName: "take2.mov" },
    ]);
    await finish(o);
  });
});
