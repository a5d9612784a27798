// A room or folder being opened on a slow backend: what is on its way is
// named, what is already drawn stays usable, nothing of the last room or
// folder can be acted on under the new one's name, a listing the page leaves
// is cancelled, and reloads during an upload land however slow the backend.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { release } from "./browser";
import { callsOf, finish, toastTexts, usePages, type Opened } from "./pages";
import { twoRoomBridge } from "./twoRooms";

const pages = usePages({ reducedMotion: true });

const at = new Date().toISOString();
const media = (id: string, name: string, folderPath = "", fileSize = "1024") => ({ id, originalName: name, folderPath, fileSize, updatedAt: at });
const listing = (files: unknown[], folders: string[] = []) => ({ files, folders: folders.map((path) => ({ path })), hasMore: false });

// Aurora's root: Docs (1 file), Footage (2), Stills (2).
const AURORA = listing(
  [
    media("d1", "brief.pdf", "Docs"),
    media("f1", "A001.mov", "Footage"),
    media("f2", "A002.mov", "Footage"),
    media("s1", "still-1.jpg", "Stills", "41700"),
    media("s2", "still-2.jpg", "Stills", "41700"),
  ],
  ["Docs", "Footage", "Stills"],
);
const DOCS = listing([media("d1", "brief.pdf", "Docs")]);
const HARBOR = listing([media("h1", "harbor.mov")], ["Interviews"]);

// Each listing answers by the folder it asks for; Harbor's root by its room.
const byFolder = (folder: string) => `list_manifest|"folder":"${folder}"`;

const status = (page: Page) => page.locator(".file-status-left").textContent();
const downloadButton = (page: Page) => page.locator(".file-download-button");
const loadingText = (page: Page) => page.locator(".file-browser .loading-skeleton-text").allTextContents();
const breadcrumb = (page: Page) => page.locator(".breadcrumb-active").textContent();
const paneFolders = (page: Page, label: string) =>
  page
    .getByRole("region", { name: `${label} folder contents` })
    .locator("[data-folder-path]")
    .evaluateAll((els) => els.map((el) => (el as HTMLElement).dataset.folderPath));
const folderCount = (page: Page, label: string, folder: string) =>
  page.getByRole("region", { name: `${label} folder contents` }).locator(`[data-folder-path="${folder}"] .folder-row-count`).textContent();

/** The request ids of the listings asked for so far, with the folder each lists. */
const listingRequests = async (o: Opened) =>
  (await o.calls()).filter(([c]) => c === "list_manifest").map(([, a]) => ({ folder: (a.folder as string | undefined) ?? "", requestId: a.requestId }));
const cancelled = async (o: Opened) => (await o.calls()).filter(([c]) => c === "cancel_listing").map(([, a]) => a.requestId);

describe("a room being opened", () => {
  it("shows nothing of the last room, names the room it opens, and leaves nothing to act on", async () => {
    const o = await pages.open({ ...twoRoomBridge({ answers: { list_manifest: AURORA } }), hold: ["list_manifest|room-harbor", byFolder("Stills")] });
    const { page } = o;
    // In Aurora's Stills with both files selected, and a reload of Stills on its way when the room changes.
    await page.getByRole("button", { name: "Open folder Stills" }).click();
    await release(page, byFolder("Stills"));
    await page.locator('.column-pane-current [data-file-id="s1"]').waitFor();
    await page.locator('[data-file-id="s1"]').click();
    await page.locator('[data-file-id="s2"]').click({ modifiers: ["Control"] });
    await expect.poll(() => status(page)).toBe("2 files selected");
    expect(await downloadButton(page).textContent()).toBe("Download (2)");
    await page.getByRole("button", { name: "Refresh files" }).click();
    await expect.poll(async () => (await listingRequests(o)).filter((r) => r.folder === "Stills").length).toBe(2);

    await page.getByRole("button", { name: "Harbor Documentary" }).click();
    await expect.poll(() => downloadButton(page).textContent()).toBe("Download");
    expect(await loadingText(page)).toEqual(["Loading Harbor Documentary…"]);
    expect(await page.locator(".column-pane").count()).toBe(1);
    expect(await page.locator(".file-browser [data-file-id], .file-browser [data-folder-path]").count()).toBe(0);
    expect(await page.locator(".breadcrumb-step").count()).toBe(0);
    expect(await breadcrumb(page)).toBe("");
    expect(await status(page)).toBe("Loading Harbor Documentary…");
    expect(await page.locator(".file-status-right").textContent()).toBe("");
    expect(await downloadButton(page).textContent()).toBe("Download");
    expect(await downloadButton(page).isDisabled()).toBe(true);
    // Nothing to select or download by the keys either.
    await page.locator(".file-status-left").click();
    await page.keyboard.press("Control+a");
    await page.keyboard.press("Enter");
    expect(await downloadButton(page).isDisabled()).toBe(true);
    expect(await page.locator(".download-destination-modal, [aria-modal=true]").count()).toBe(0);
    // Aurora's reload is not needed any more.
    const reload = (await listingRequests(o)).filter((r) => r.folder === "Stills")[1]!;
    expect(typeof reload.requestId).toBe("string");
    await expect.poll(() => cancelled(o)).toEqual([reload.requestId]);

    await page.evaluate((answer) => (window as unknown as { __setShellAnswer: (c: string, v: unknown) => void }).__setShellAnswer("list_manifest", answer), HARBOR);
    await release(page, "list_manifest|room-harbor");
    await page.locator('[data-file-id="h1"]').waitFor();
    expect(await status(page)).toBe("1 folder · 1 file");
    expect(await callsOf(o, "list_manifest")).toContainEqual({ roomId: "room-harbor" });
    expect(await toastTexts(page)).toEqual([]);
    await finish(o);
  });
});

describe("a folder being opened", () => {
  it("keeps the columns drawn and clickable, names the folder, and a click elsewhere goes there at once", async () => {
    const o = await pages.open({
      ...twoRoomBridge({ sequence: { list_manifest: [{ ok: AURORA }, { ok: DOCS }] } }),
      hold: [byFolder("Footage")],
    });
    const { page } = o;
    await page.locator('[data-folder-path="Stills"]').waitFor();
    await page.getByRole("button", { name: "Open folder Stills" }).click({ modifiers: ["Control"] });
    await expect.poll(() => status(page)).toBe("1 folder selected");
    await page.getByRole("button", { name: "Open folder Footage" }).click();
    await expect.poll(() => breadcrumb(page)).toBe("Footage");
    expect(await paneFolders(page, "Root")).toEqual(["Docs", "Footage", "Stills"]);
    expect(await loadingText(page)).toEqual(["Loading Footage…"]);
    expect(await page.getByRole("region", { name: "Root folder contents" }).locator(".loading-skeleton").count()).toBe(0);
    expect(await page.locator(".column-pane-current header").textContent()).toMatch(/^Footage/);
    expect(await status(page)).toBe("Loading Footage…");
    expect(await downloadButton(page).isDisabled()).toBe(true);
    expect(await page.locator(".column-pane-current [data-file-id], .column-pane-current [data-folder-path]").count()).toBe(0);

    // Docs, while Footage is still on its way.
    await page.getByRole("button", { name: "Open folder Docs" }).click();
    await expect.poll(() => breadcrumb(page)).toBe("Docs");
    await page.locator('.column-pane-current [data-file-id="d1"]').waitFor();
    expect(await status(page)).toBe("1 folder selected");
    const footage = (await listingRequests(o)).find((r) => r.folder === "Footage")!;
    await expect.poll(() => cancelled(o)).toEqual([footage.requestId]);
    expect(await toastTexts(page)).toEqual([]);
    expect(await page.locator("[role=alert]").count()).toBe(0);
    await finish(o);
  });

  it.each(["column", "list", "grid"])("in the %s layout is told as loading, as a status a screen reader announces, never as an empty folder", async (mode) => {
    const o = await pages.open({ ...twoRoomBridge({ sequence: { list_manifest: [{ ok: AURORA }, { ok: DOCS }] } }), hold: [byFolder("Docs")] }, { "file-view-mode": mode });
    const { page } = o;
    const docs = page.getByRole("button", { name: "Open folder Docs" });
    await docs.waitFor();
    if (mode === "column") await docs.click();
    else await docs.dblclick();
    await expect.poll(() => breadcrumb(page)).toBe("Docs");
    const busy = page.locator(".file-browser").getByRole("status");
    expect(await busy.allTextContents()).toEqual(["Loading Docs…"]);
    expect(await busy.getAttribute("aria-busy")).toBe("true");
    expect(await page.locator(".file-browser .empty-state-title").count()).toBe(0);
    await release(page, byFolder("Docs"));
    await page.locator('.file-browser [data-file-id="d1"]').waitFor();
    expect(await busy.count()).toBe(0);
    await finish(o);
  });
});

describe("a folder that could not be listed", () => {
  it("keeps its last known count in its parent column, and a Retry that fails again still says it could not be listed", async () => {
    const o = await pages.open(
      twoRoomBridge({
        sequence: {
          list_manifest: [{ ok: AURORA }, { fail: "server error 502: Bad Gateway" }, { fail: "server error 503: Service Unavailable" }, { ok: DOCS }],
        },
      }),
    );
    const { page } = o;
    await page.locator('[data-folder-path="Docs"]').waitFor();
    expect(await folderCount(page, "Root", "Stills")).toBe("2");
    await page.getByRole("button", { name: "Open folder Docs" }).click();
    const current = page.locator(".column-pane-current");
    const failed = current.locator("[role=alert].listing-failed");
    await failed.waitFor();
    expect(await folderCount(page, "Root", "Docs")).toBe("1");
    expect(await folderCount(page, "Root", "Stills")).toBe("2");

    await failed.getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => toastTexts(page)).toContain("Server error 503: Service Unavailable.");
    expect(await page.locator(".file-reload-failed").count()).toBe(0);
    expect(await failed.locator(".empty-state-title").textContent()).toBe("This folder could not be listed");
    expect(await failed.locator(".empty-state-description").textContent()).toBe("Server error 503: Service Unavailable.");
    expect(await current.locator("[data-file-id], [data-folder-path]").count()).toBe(0);
    expect(await status(page)).toBe("Folder not listed");
    expect(await folderCount(page, "Root", "Docs")).toBe("1");

    await failed.getByRole("button", { name: "Retry" }).click();
    await current.locator('[data-file-id="d1"]').waitFor();
    expect(await failed.count()).toBe(0);
    expect(await folderCount(page, "Root", "Docs")).toBe("1");
    await finish(o);
  });
});

describe("reloads during an upload on a backend slower than their interval", () => {
  // An upload into the root: `done` files have finished, one is still sending.
  const uploading = (page: Page, done: number) =>
    page.evaluate((n) => {
      const w = window as unknown as { __setShellAnswer: (c: string, v: unknown) => void };
      const now = new Date().toISOString();
      const row = (i: number, state: string) => ({ id: `u${i}`, jobId: "ju", kind: "upload", fileName: `clip-${i}.mov`, state, transferredBytes: 10, totalBytes: 10, attempts: 0 });
      w.__setShellAnswer("queue_status", {
        transfers: [...Array.from({ length: n }, (_, i) => row(i + 1, "completed")), row(n + 1, "running")],
        jobs: [{ id: "ju", kind: "upload", roomId: "room-aurora", label: "clips", createdAt: now, updatedAt: now }],
      });
    }, done);
  const root = (n: number) => listing(Array.from({ length: n }, (_, i) => media(`c${i + 1}`, `clip-${i + 1}.mov`)));
  const queueReads = async (o: Opened) => (await callsOf(o, "queue_status")).length;
  /** Lets the page read the queue twice more: what it answered last has been taken in. */
  const queueTakenIn = async (o: Opened) => {
    const before = await queueReads(o);
    await expect.poll(() => queueReads(o)).toBeGreaterThanOrEqual(before + 2);
  };
  const listings = async (o: Opened) => (await callsOf(o, "list_manifest")).length;

  it("sends no reload while one is on its way, and the folder fills as each lands", async () => {
    const o = await pages.open(
      { ...twoRoomBridge({ sequence: { list_manifest: [{ ok: root(0) }, { ok: root(4) }, { ok: root(9) }, { ok: root(14) }] } }), hold: ["list_manifest"] },
      {},
      (page) => page.clock.install(),
    );
    const { page } = o;
    await release(page, "list_manifest");
    await expect.poll(() => status(page)).toBe("0 folders · 0 files");
    for (const [nth, done] of [[1, 4], [2, 9], [3, 14]] as const) {
      await uploading(page, done);
      await queueTakenIn(o);
      // The reload comes at the latest 10 s after the first file not shown.
      await expect.poll(async () => {
        await page.clock.fastForward(1_000);
        return listings(o);
      }).toBe(nth + 1);
      // Held past two more intervals while files go on finishing: nothing more is asked for.
      for (let i = 0; i < 2; i++) {
        await uploading(page, done + 1);
        await queueTakenIn(o);
        await page.clock.fastForward(11_000);
        await queueTakenIn(o);
      }
      expect(await listings(o)).toBe(nth + 1);
      await release(page, "list_manifest");
      await expect.poll(() => status(page)).toBe(`0 folders · ${done} files`);
    }
    await finish(o);
  });
});
