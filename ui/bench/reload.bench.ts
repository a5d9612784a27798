// Reloads of a room folder whose listing holds a large subtree, in the built
// page under Chromium: "Footage/Day 1" open in the column view, with a few
// files of its own and 10,000 in "Day 1/small files" below it, as a long
// upload into that folder leaves it. Each reload is the "Refresh files"
// button's, the path the page's own reloads after finished uploads take;
// list_manifest answers the subtree parsed afresh from its JSON text, as the
// shell's bridge does. Prints the longest task and frame gap around each
// reload. Figures only: nothing here passes or fails on time.
//
//   cd ui && npx vitest run --config vitest.bench.config.ts bench/reload.bench.ts
//   RELOAD_BENCH_PROFILE=1 ...   (unminified build; prints the functions that
//     took the most CPU time over the reloads, and the long frames)
//   RELOAD_BENCH_FILES=50000 ...   (another subtree size)
import { loadavg } from "node:os";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, it } from "vitest";
import { preparePage, type Browser, type StaticServer } from "../tests/screen/browser";
import { profiled, startBuiltPage, takeWatched, watch } from "./pageWatch";

const SUBTREE = Number(process.env.RELOAD_BENCH_FILES ?? 10_000);
const RELOADS = 8;
const PROFILE = process.env.RELOAD_BENCH_PROFILE === "1";
const uiRoot = fileURLToPath(new URL("..", import.meta.url));

let server: StaticServer;
let browser: Browser;
let close = async () => {};

beforeAll(async () => {
  ({ server, browser, close } = await startBuiltPage(uiRoot, !PROFILE));
}, 120_000);

afterAll(() => close());

/**
 * Has list_manifest answer, from inside the page, the subtree listing freshly
 * parsed at every call; the first file's shown name carries the answer's
 * number ("A001_C001 #4.mov"), so a wait can tell that answer drawn.
 */
async function installListing(page: Page, n: number) {
  await page.evaluate((n) => {
    const stamp = new Date(Date.UTC(2024, 0, 2)).toISOString();
    const file = (id: string, name: string, folder: string, size: number) => ({
      id,
      originalName: name,
      displayName: null,
      folderPath: folder,
      displayFolderPath: folder.replace(/\//g, " / "),
      fileSize: String(size),
      mediaKind: null,
      updatedAt: stamp,
    });
    const files = [
      ...["A001_C001.mov", "A001_C002.mov", "A001_C003.mov"].map((name, i) => file(`med-own-${i}`, name, "Footage/Day 1", 3_145_728)),
      ...Array.from({ length: n }, (_, i) => file(`med-small-${i}`, `file-${String(i).padStart(5, "0")}.bin`, "Footage/Day 1/small files", 1024)),
    ];
    const folders = ["Docs", "Footage", "Footage/Day 1", "Footage/Day 1/small files", "Footage/Day 2", "Stills"].map((path) => ({ path }));
    const json = JSON.stringify({ files, folders, hasMore: false });
    const w = window as unknown as { __setShellAnswer: (c: string, v: unknown) => void };
    let answered = 0;
    w.__setShellAnswer("list_manifest", {
      then: (resolve: (v: unknown) => void) => {
        const listing = JSON.parse(json) as { files: Array<{ displayName: string | null }> };
        listing.files[0]!.displayName = `A001_C001 #${++answered}.mov`;
        resolve(listing);
      },
    });
  }, n);
}

/** Clicks the first element that matches, from inside the page. */
async function click(page: Page, selector: string) {
  await page.waitForFunction((s) => document.querySelector(s) !== null, selector, { polling: "raf" });
  await page.evaluate((s) => (document.querySelector(s) as HTMLElement).click(), selector);
}

/** How many list_manifest calls the page made. */
const listings = (page: Page) =>
  page.evaluate(() => (window as unknown as { __ipcCalls: Array<[string]> }).__ipcCalls.filter(([c]) => c === "list_manifest").length);

/**
 * Waits until the current pane draws the `n`th listing (a reload of the
 * folder on screen keeps the earlier rows until then, so they alone do not tell).
 */
async function reloaded(page: Page, n: number) {
  await page.waitForFunction(
    (n) => document.querySelector('.column-pane-current [data-file-id="med-own-0"]')?.textContent?.includes(`A001_C001 #${n}.mov`) === true,
    n,
    { polling: "raf" },
  );
}

it(`reloads of a folder with ${SUBTREE.toLocaleString("en")} files below it`, async () => {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(120_000);
  await preparePage(page, {
    answers: {
      get_backend_settings: { serverUrl: "https://files.example.test", defaultServerUrl: "https://app.tessellane.io", isDefault: false },
      restore_session: { restored: true, sessionType: "account", email: "bench@tessellane.test", resumedTransfers: 0 },
      list_rooms: {
        rooms: [{ id: "room-aurora", roomId: "room-aurora", name: "Aurora Campaign", slug: "aurora", storageBackend: "r2", viewerCanUpload: true, viewerCanDownload: true }],
      },
      queue_status: { jobs: [], transfers: [] },
      check_for_updates: { available: false },
    },
  });
  await page.goto(server.origin);
  await installListing(page, SUBTREE);
  await page.getByRole("button", { name: "Aurora Campaign" }).click();
  await click(page, '[data-folder-path="Footage"]');
  await click(page, '[data-folder-path="Footage/Day 1"]');
  await page.locator('.column-pane-current [data-file-id="med-own-0"]').waitFor();
  const cdp = await page.context().newCDPSession(page);
  if (PROFILE) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  }
  await watch(page);
  const tasks: number[] = [];
  const gaps: number[] = [];
  await profiled(
    cdp,
    `${RELOADS} reloads`,
    async () => {
      for (let i = 0; i < RELOADS; i++) {
        const before = await listings(page);
        await click(page, 'button[aria-label="Refresh files"]');
        await reloaded(page, before + 1);
        // The frame after the reload's render.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const t = await takeWatched(page, PROFILE);
        tasks.push(t.longestTask);
        gaps.push(t.longestGap);
      }
    },
    PROFILE,
  );
  const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)]!;
  const load = loadavg()[0]!.toFixed(1);
  console.log(
    `${RELOADS} reloads of "Footage/Day 1" with ${SUBTREE} files below it: longest task median ${median(tasks).toFixed(0)} ms, ` +
      `longest ${Math.max(...tasks).toFixed(0)} ms; frame gap median ${median(gaps).toFixed(0)} ms, longest ${Math.max(...gaps).toFixed(0)} ms; load ${load}`,
  );
  console.log(
    `BENCH listing_reload_page files=${SUBTREE} task_median_ms=${median(tasks).toFixed(0)} task_max_ms=${Math.max(...tasks).toFixed(0)} ` +
      `gap_median_ms=${median(gaps).toFixed(0)} gap_max_ms=${Math.max(...gaps).toFixed(0)} load=${load}`,
  );
  await page.close();
});
