// The listing of the folder on screen read again (the reload after uploads
// into it finish, and "Refresh files") and a listing that fails: a reload
// keeps what the user is doing there, a change of folder or room starts
// afresh, and a failure is told in the pane with a way to try again.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { release, type MockBridgeOptions } from "./browser";
import { callsOf, finish, toastTexts, usePages, type Opened } from "./pages";
import { shoot } from "./shots";
import { twoRoomBridge } from "./twoRooms";

const pages = usePages({ reducedMotion: true });

const at = new Date().toISOString();
const media = (id: string, name: string, folderPath = "") => ({ id, originalName: name, folderPath, fileSize: "1024", updatedAt: at });
const clips = (n: number) => Array.from({ length: n }, (_, i) => media(`m${i + 1}`, `A001_C00${i + 1}.mov`));
const listing = (files: unknown[], folders = ["Stills"]) => ({ files, folders: folders.map((path) => ({ path })), hasMore: false });
// The root before and after an upload of A001_C007.mov finished.
const BEFORE = listing([...clips(6), media("s1", "still.jpg", "Stills")]);
const AFTER = listing([...clips(7), media("s1", "still.jpg", "Stills")]);

/** Opens the screen with each listing answering only when the test releases it; the first is released. */
async function openHeld(extra: MockBridgeOptions, storage: Record<string, string> = {}): Promise<Opened> {
  const o = await pages.open({ ...twoRoomBridge(extra), hold: ["list_manifest"] }, storage);
  await release(o.page, "list_manifest");
  await o.page.locator(".file-browser [data-file-id]").first().waitFor();
  return o;
}

const listings = async (o: Opened) => (await callsOf(o, "list_manifest")).length;

/** An upload into the room finishes: the page reloads the folder on screen once the burst is over. */
const uploadFinishes = (page: Page) =>
  page.evaluate(() => {
    const w = window as unknown as { __setShellAnswer: (c: string, v: unknown) => void };
    const now = new Date().toISOString();
    w.__setShellAnswer("queue_status", {
      transfers: [{ id: "u7", jobId: "ju", kind: "upload", fileName: "A001_C007.mov", state: "completed", transferredBytes: 10, totalBytes: 10, attempts: 0 }],
      jobs: [{ id: "ju", kind: "upload", roomId: "room-aurora", label: "A001_C007.mov", createdAt: now, updatedAt: now }],
    });
  });

/**
 * Lets a reload come (`trigger`) and checks, while its listing is on its
 * way, that the rows on screen stay; then lets it answer and waits until the
 * page draws it (`drawn`).
 */
async function reload(o: Opened, trigger: () => Promise<unknown>, drawn: () => Promise<boolean>) {
  const { page } = o;
  const before = await listings(o);
  await trigger();
  await expect.poll(() => listings(o)).toBe(before + 1);
  expect(await page.locator(".file-browser .loading-skeleton").count()).toBe(0);
  expect(await page.locator(".file-browser [data-file-id]").count()).toBeGreaterThan(0);
  await release(page, "list_manifest");
  await expect.poll(drawn).toBe(true);
}

const drawnFile = (page: Page, id: string) => async () => (await page.locator(`.file-browser [data-file-id="${id}"]`).count()) === 1;
const status = (page: Page) => page.locator(".file-status-left").textContent();
const selectedIds = (page: Page) =>
  page.locator('.file-browser [data-file-id][aria-pressed="true"]').evaluateAll((els) => els.map((el) => (el as HTMLElement).dataset.fileId));

describe("a reload of the folder on screen", () => {
  it("keeps the selection of what is still listed, and the keys go on from it; Refresh files too", async () => {
    const o = await openHeld({ sequence: { list_manifest: [{ ok: BEFORE }, { ok: AFTER }, { ok: listing(clips(3)) }] } }, { "file-view-mode": "list" });
    const { page } = o;
    await page.locator('[data-file-id="m2"]').click();
    await page.locator('[data-file-id="m4"]').click({ modifiers: ["Control"] });
    await expect.poll(() => status(page)).toBe("2 files selected");
    await reload(o, () => uploadFinishes(page), drawnFile(page, "m7"));
    expect(await status(page)).toBe("2 files selected");
    expect(await page.locator(".file-download-button").textContent()).toBe("Download (2)");
    expect(await selectedIds(page)).toEqual(["m2", "m4"]);
    // Down goes on from the last file selected, not from the first item.
    await page.locator(".file-status-left").click();
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => selectedIds(page)).toEqual(["m5"]);
    await page.locator('[data-file-id="m2"]').click({ modifiers: ["Control"] });
    // Refresh files is a reload too; of what it selected, only the file still listed stays.
    await reload(o, () => page.getByRole("button", { name: "Refresh files" }).click(), async () => !(await drawnFile(page, "m5")()));
    expect(await selectedIds(page)).toEqual(["m2"]);
    expect(await status(page)).toBe("1 file selected");
    await finish(o);
  });

  it("keeps the search text, with the focus in the field", async () => {
    const o = await openHeld({ sequence: { list_manifest: [{ ok: BEFORE }, { ok: AFTER }] } });
    const { page } = o;
    const search = page.getByLabel("Search files");
    await search.fill("A001_C00");
    await reload(o, () => uploadFinishes(page), drawnFile(page, "m7"));
    expect(await search.inputValue()).toBe("A001_C00");
    expect(await search.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await page.locator(".file-browser [data-file-id]").count()).toBe(7);
    await finish(o);
  });

  it("keeps an open rename field with the name typed in it, and sends that name", async () => {
    const o = await openHeld({ sequence: { list_manifest: [{ ok: BEFORE }, { ok: AFTER }] }, answers: { rename_file: { displayName: "take2.mov" } } });
    const { page } = o;
    await page.locator('[data-file-id="m2"]').click();
    await page.keyboard.press("F2");
    const field = page.getByLabel("New name");
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    // The rename field selects the name without its extension; typing replaces it.
    await page.keyboard.type("take2");
    await expect.poll(() => field.inputValue()).toBe("take2.mov");
    await reload(o, () => uploadFinishes(page), drawnFile(page, "m7"));
    expect(await field.inputValue()).toBe("take2.mov");
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("Enter");
    await expect.poll(() => callsOf(o, "rename_file")).toEqual([{ roomId: "room-aurora", mediaId: "m2", newName: "take2.mov" }]);
    await finish(o);
  });

  const FILES = 5000;
  const big = (n: number) =>
    listing(Array.from({ length: n }, (_, i) => media(`f${i}`, `clip-${String(i).padStart(5, "0")}.mov`)), ["Alpha", "Beta", "Gamma"]);
  it.each([
    ["column", ".column-pane-current"],
    ["list", ".list-view"],
    ["grid", ".grid-view"],
  ])("keeps a 5,000-file %s layout scrolled where it was", async (mode, boxSel) => {
    const o = await openHeld({ sequence: { list_manifest: [{ ok: big(FILES) }, { ok: big(FILES + 1) }] } }, { "file-view-mode": mode });
    const { page } = o;
    const box = page.locator(boxSel);
    await box.evaluate((el) => {
      el.scrollTop = 40_000;
    });
    await expect.poll(() => box.evaluate((el) => el.scrollTop)).toBe(40_000);
    // The rows drawn there, far from the top.
    const drawnNear = () => page.locator(`${boxSel} [data-file-id]`).evaluateAll((els) => Number((els[0] as HTMLElement).dataset.fileId!.slice(1)));
    await expect.poll(drawnNear).toBeGreaterThan(100);
    await reload(o, () => uploadFinishes(page), async () => (await status(page)) === `3 folders · ${FILES + 1} files`);
    expect(await box.evaluate((el) => el.scrollTop)).toBe(40_000);
    expect(await drawnNear()).toBeGreaterThan(100);
    await finish(o);
  });

  it("a change of folder or room starts afresh", async () => {
    const o = await openHeld({ answers: { list_manifest: BEFORE } }, { "file-view-mode": "list" });
    const { page } = o;
    const search = page.getByLabel("Search files");
    const choose = async () => {
      await page.locator('[data-file-id="m2"]').click();
      await page.locator('[data-file-id="m3"]').click({ modifiers: ["Control"] });
      await search.fill("A001");
      await expect.poll(() => status(page)).toBe("2 files selected");
    };
    await choose();
    await page.getByRole("button", { name: "Open folder Stills" }).dblclick();
    await release(page, "list_manifest");
    await expect.poll(() => page.locator(".breadcrumb-active").textContent()).toBe("Stills");
    expect(await search.inputValue()).toBe("");
    await expect.poll(() => status(page)).toBe("0 folders · 1 file");

    // The root comes back from what was listed before.
    await page.getByRole("button", { name: "Room root" }).click();
    await page.locator('[data-file-id="m2"]').waitFor();
    await choose();
    await page.getByRole("button", { name: "Harbor Documentary" }).click();
    await expect.poll(async () => (await callsOf(o, "list_manifest")).at(-1)).toEqual({ roomId: "room-harbor" });
    await release(page, "list_manifest");
    await expect.poll(() => status(page)).toBe("1 folder · 6 files");
    expect(await search.inputValue()).toBe("");
    await finish(o);
  });

  it("draws an answer newer than the one drawn, even with a newer reload on its way, and never an older one", async () => {
    const root = (n: number) => ({ ok: listing(clips(n)) });
    const o = await openHeld({ sequence: { list_manifest: [root(6), root(7), root(8), root(9)] }, readAtCall: ["list_manifest"] });
    const { page } = o;
    const refresh = async (n: number) => {
      await page.getByRole("button", { name: "Refresh files" }).click();
      await expect.poll(() => listings(o)).toBe(n);
    };
    const framesLater = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // Two reloads on their way; the first answers (7 files) while the second is still out.
    await refresh(2);
    await refresh(3);
    await release(page, "list_manifest");
    await expect.poll(() => status(page)).toBe("1 folder · 7 files");
    // A third, answering before the second: 9 files; the second's 8 come after it and are older.
    await refresh(4);
    await release(page, "list_manifest", "newest");
    await expect.poll(() => status(page)).toBe("1 folder · 9 files");
    await release(page, "list_manifest");
    await framesLater();
    expect(await status(page)).toBe("1 folder · 9 files");
    await finish(o);
  });

  it("draws a reload that answers after the folder was opened again from what was listed before", async () => {
    const o = await openHeld({ sequence: { list_manifest: [{ ok: BEFORE }, { ok: AFTER }] } });
    const { page } = o;
    await expect.poll(() => status(page)).toBe("1 folder · 6 files");
    await page.getByRole("button", { name: "Refresh files" }).click();
    await expect.poll(() => listings(o)).toBe(2);
    // The root again while its reload is on its way: drawn from the last listing, asking nothing.
    await page.getByRole("button", { name: "Room root" }).click();
    await page.locator('.file-browser [data-file-id="m1"]').waitFor();
    expect(await listings(o)).toBe(2);
    await release(page, "list_manifest");
    await expect.poll(drawnFile(page, "m7")).toBe(true);
    expect(await status(page)).toBe("1 folder · 7 files");
    await finish(o);
  });

  it("while a folder is being opened reads that folder, never the one left", async () => {
    const o = await pages.open({ ...twoRoomBridge({ answers: { list_manifest: BEFORE } }), hold: ["list_manifest|Stills"] }, { "file-view-mode": "list" });
    const { page } = o;
    await page.getByRole("button", { name: "Open folder Stills" }).dblclick();
    await expect.poll(() => listings(o)).toBe(2);
    // Refresh files, and a reload after an upload, while Stills is on its way.
    await page.getByRole("button", { name: "Refresh files" }).click();
    await expect.poll(() => listings(o)).toBe(3);
    await uploadFinishes(page);
    await expect.poll(() => listings(o)).toBe(4);
    expect((await callsOf(o, "list_manifest")).map((a) => a.folder ?? "")).toEqual(["", "Stills", "Stills", "Stills"]);
    for (let i = 0; i < 3; i++) await release(page, "list_manifest|Stills");
    await page.locator('[data-file-id="s1"]').waitFor();
    expect(await page.locator(".breadcrumb-active").textContent()).toBe("Stills");
    await finish(o);
  });
});

const LOOPING = "invalid input: the folder listing did not end after 1000 pages; open a narrower folder";
const LOOPING_SHOWN = "The folder listing did not end after 1000 pages; open a narrower folder.";
const LONG_CURSOR =
  "invalid input: the backend sent a listing cursor of 5000 bytes, more than the 4096 taken; the folder listing was stopped";
const LONG_CURSOR_SHOWN = "The backend sent a listing cursor of 5000 bytes, more than the 4096 taken; the folder listing was stopped.";

const failedPane = (page: Page) => page.locator(".file-browser [role=alert].listing-failed");

describe("a listing that fails", () => {
  it.each([
    ["column", LOOPING, LOOPING_SHOWN],
    ["list", LONG_CURSOR, LONG_CURSOR_SHOWN],
    ["grid", "server error 500: internal server error", "The server could not complete the request. Try again in a moment."],
  ])("in the %s layout says the folder could not be listed, why, and Retry lists it", async (mode, error, shown) => {
    const o = await pages.open(twoRoomBridge({ sequence: { list_manifest: [{ fail: error }, { ok: BEFORE }] } }), { "file-view-mode": mode });
    const { page } = o;
    const pane = failedPane(page);
    await pane.waitFor();
    expect(await pane.locator(".empty-state-title").textContent()).toBe("This folder could not be listed");
    expect(await pane.locator(".empty-state-description").textContent()).toBe(shown);
    expect(await page.locator(".file-browser").textContent()).not.toMatch(/Empty|Upload files to get started|invalid input/);
    expect(await status(page)).toBe("Folder not listed");
    expect(await toastTexts(page)).toEqual([shown]);
    await shoot(page, `listing-failed-${mode}`);
    // Nothing of the folder to select or download.
    await page.locator(".file-status-left").click();
    await page.keyboard.press("Control+a");
    expect(await page.locator(".file-download-button").isDisabled()).toBe(true);

    await pane.getByRole("button", { name: "Retry" }).click();
    await page.locator('.file-browser [data-file-id="m1"]').waitFor();
    expect(await pane.count()).toBe(0);
    expect(await status(page)).toBe("1 folder · 6 files");
    await finish(o);
  });

  it("an empty folder still reads Empty", async () => {
    const o = await pages.open(twoRoomBridge({ answers: { list_manifest: listing([], []) } }));
    const { page } = o;
    await expect.poll(() => page.locator(".column-pane-current .empty-state-title").textContent()).toBe("Empty");
    expect(await page.locator(".column-pane-current .empty-state-description").textContent()).toBe("Upload files to get started.");
    expect(await failedPane(page).count()).toBe(0);
    expect(await status(page)).toBe("0 folders · 0 files");
    await finish(o);
  });

  it("of a folder opened shows that folder as not listed, with the room's folders still around it", async () => {
    const stills = listing([media("s1", "still.jpg", "Stills")], []);
    const o = await pages.open(twoRoomBridge({ sequence: { list_manifest: [{ ok: BEFORE }, { fail: "server error 502: Bad Gateway" }, { ok: stills }] } }));
    const { page } = o;
    await page.getByRole("button", { name: "Open folder Stills" }).click();
    const current = page.locator(".column-pane-current");
    await current.locator("[role=alert].listing-failed").waitFor();
    expect(await page.locator(".breadcrumb-active").textContent()).toBe("Stills");
    expect(await current.locator(".empty-state-description").textContent()).toBe("Server error 502: Bad Gateway.");
    expect(await current.locator("[data-file-id], [data-folder-path]").count()).toBe(0);
    expect(await page.getByRole("region", { name: "Root folder contents" }).locator("[data-folder-path]").evaluateAll((els) => els.map((el) => (el as HTMLElement).dataset.folderPath))).toEqual(["Stills"]);
    await current.getByRole("button", { name: "Retry" }).click();
    await current.locator('[data-file-id="s1"]').waitFor();
    expect(await current.locator("[role=alert]").count()).toBe(0);
    await finish(o);
  });

  it("on a reload keeps the rows and what the user chose, says the folder could not be reloaded, and Retry reloads it", async () => {
    const o = await openHeld({ sequence: { list_manifest: [{ ok: BEFORE }, { fail: LOOPING }, { ok: AFTER }] } }, { "file-view-mode": "list" });
    const { page } = o;
    await page.locator('[data-file-id="m2"]').click();
    const notice = page.locator(".file-reload-failed");
    await reload(o, () => uploadFinishes(page), async () => (await notice.count()) === 1);
    expect(await notice.locator("span").textContent()).toBe(`Could not reload this folder. ${LOOPING_SHOWN}`);
    await shoot(page, "listing-reload-failed");
    expect(await page.locator(".file-browser [data-file-id]").count()).toBe(6);
    expect(await selectedIds(page)).toEqual(["m2"]);
    await reload(o, () => notice.getByRole("button", { name: "Retry" }).click(), drawnFile(page, "m7"));
    expect(await notice.count()).toBe(0);
    expect(await selectedIds(page)).toEqual(["m2"]);
    await finish(o);
  });
});
