// The transfer drawer with 10,000 queued transfers, in the built page under
// Chromium: polls answer the whole queue (parsed from JSON each time, as the
// shell's bridge does) and progress events arrive for the running transfers
// at the relay's pace. Prints the longest main-thread tasks and frame gaps
// while the drawer opens, unfolds a card, shows up to 1,300 rows and then
// keeps running. Figures only: nothing here passes or fails on time.
//
// Memory: the page's JS heap after a full collection (CDP Performance
// metrics), and the resident size of Chromium's renderer processes summed
// (read from /proc), each before the queue arrives and after the run.
//
//   cd ui && npm run bench:drawer
//   DRAWER_BENCH_UI_ROOT=/path/to/other/ui npm run bench:drawer   (another build)
//   DRAWER_BENCH_PROFILE=1 npm run bench:drawer   (unminified build; prints the
//     functions that took the most CPU time in each step, from the CPU profiler)
import { readFile } from "node:fs/promises";
import { loadavg } from "node:os";
import { fileURLToPath } from "node:url";
import type { CDPSession, Page } from "playwright-core";
import { afterAll, beforeAll, it } from "vitest";
import { preparePage, type Browser, type StaticServer } from "../tests/screen/browser";
import { profiled as profiledStep, startBuiltPage, takeWatched, watch } from "./pageWatch";

const QUEUED = Number(process.env.DRAWER_BENCH_QUEUED ?? 10_000);
const RUNNING = 8;
const STEADY_MS = 10_000;
const PROFILE = process.env.DRAWER_BENCH_PROFILE === "1";

const uiRoot = process.env.DRAWER_BENCH_UI_ROOT ?? fileURLToPath(new URL("..", import.meta.url));
let server: StaticServer;
let browser: Browser;
let close = async () => {};

beforeAll(async () => {
  ({ server, browser, close } = await startBuiltPage(uiRoot, !PROFILE));
}, 120_000);

afterAll(() => close());

/**
 * Installs, inside the page, a queue_status answer of n queued transfers in
 * one job (the first `running` of them running), parsed afresh from its JSON
 * text at every poll as the shell's bridge does. Built in the page so that
 * handing the 5 MB text over does not count against the page.
 */
async function installQueue(page: Page, n: number, running: number) {
  await page.evaluate(
    ({ n, running }) => {
      const now = Date.now();
      const pad = (i: number) => String(i).padStart(5, "0");
      const transfers = Array.from({ length: n }, (_, i) => ({
        id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
        kind: "download",
        jobId: "job-big",
        remoteId: null,
        mediaId: `med-${i}`,
        transferStrategy: "single",
        storageBackend: "r2",
        roomId: "room-a",
        fileName: `clip_${pad(i)}.mov`,
        localPath: `/home/u/Downloads/shoot/clip_${pad(i)}.mov`,
        folderPath: "Footage",
        totalBytes: 52_428_800,
        transferredBytes: i < running ? 1_000_000 : 0,
        sourceModifiedNs: null,
        state: i < running ? "running" : "queued",
        error: null,
        attempts: i < running ? 1 : 0,
        lastRetryAt: null,
        updatedAt: new Date(now - i).toISOString(),
      }));
      const stamp = new Date(now).toISOString();
      const jobs = [
        { id: "job-big", kind: "download", roomId: "room-a", label: `Shoot (${n} files)`, destinationPath: "/home/u/Downloads/shoot", folderPath: null, createdAt: stamp, updatedAt: stamp },
      ];
      const json = JSON.stringify({ jobs, transfers });
      const w = window as unknown as { __setShellAnswer: (c: string, v: unknown) => void };
      w.__setShellAnswer("queue_status", { then: (resolve: (v: unknown) => void) => resolve(JSON.parse(json)) });
    },
    { n, running },
  );
}

/**
 * Waits until the drawer shows at least `n` file rows. Counted with the
 * page's own selector once a frame: Playwright's locators run their selector
 * engine on the page's thread, which over a thousand rows shows up among the
 * page's own long tasks.
 */
async function rowsShown(page: Page, n: number) {
  await page.waitForFunction((n) => document.querySelectorAll(".transfer-file-row").length >= n, n, { polling: "raf" });
}

/**
 * Clicks the first element that matches, from inside the page, as a user's
 * click reaches the page. (Playwright's own click first works out the
 * element's accessible name, place and hit target on the page's thread.)
 */
async function click(page: Page, selector: string) {
  await page.waitForFunction((s) => document.querySelector(s) !== null, selector, { polling: "raf" });
  await page.evaluate((s) => (document.querySelector(s) as HTMLElement).click(), selector);
}

/** The longest task and frame gap of the whole run, and how many tasks took over 100 ms. */
const worst = { task: 0, gap: 0, over100: 0 };

/** The long tasks and frame gaps recorded since the last call, then forgotten. */
async function take(page: Page, counted = true) {
  const got = await takeWatched(page, PROFILE);
  if (counted) {
    worst.task = Math.max(worst.task, got.longestTask);
    worst.gap = Math.max(worst.gap, got.longestGap);
    worst.over100 += got.tasksOver100;
  }
  return got;
}

/** Runs `step` under the CPU profiler when profiling; prints where its time went. */
const profiled = <T>(cdp: CDPSession, name: string, step: () => Promise<T>) => profiledStep(cdp, name, step, PROFILE);

/** The page's JS heap in bytes after a full collection. */
async function jsHeap(cdp: CDPSession): Promise<number> {
  await cdp.send("HeapProfiler.collectGarbage");
  const { metrics } = await cdp.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "JSHeapUsedSize")?.value ?? 0;
}

/** Resident bytes of Chromium's renderer processes, summed. */
async function rendererRss(): Promise<number> {
  const session = await browser.context.browser()!.newBrowserCDPSession();
  const { processInfo } = (await session.send("SystemInfo.getProcessInfo")) as { processInfo: Array<{ type: string; id: number }> };
  await session.detach();
  let total = 0;
  for (const p of processInfo) {
    if (p.type !== "renderer") continue;
    const status = await readFile(`/proc/${p.id}/status`, "utf8").catch(() => "");
    const kib = /^VmRSS:\s+(\d+)/m.exec(status)?.[1];
    if (kib) total += Number(kib) * 1024;
  }
  return total;
}

const ms = (v: number) => `${v.toFixed(0)} ms`;
const mib = (v: number) => `${(v / 1048576).toFixed(0)} MiB`;

it(
  `drawer with ${QUEUED} queued`,
  async () => {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(Number(process.env.DRAWER_BENCH_WAIT_MS ?? 120_000));
    await preparePage(page, {
      answers: {
        get_backend_settings: { serverUrl: "https://files.example.test", defaultServerUrl: "https://app.tessellane.io", isDefault: false },
        restore_session: { restored: true, sessionType: "account", email: "bench@tessellane.test", resumedTransfers: 0 },
        list_rooms: { rooms: [] },
        queue_status: { jobs: [], transfers: [] },
        check_for_updates: { available: false },
      },
    });
    await page.goto(server.origin);
    await page.locator(".download-shell").waitFor();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    if (PROFILE) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    }
    const heapIdle = await jsHeap(cdp);
    const rssIdle = await rendererRss();
    await watch(page);
    const rows: Array<[string, string, string, string, string]> = [];
    const record = async (step: string, took: number) => {
      const t = await take(page);
      rows.push([step, ms(took), ms(t.longestTask), String(t.tasksOver100), ms(t.longestGap)]);
    };

    // The queue arrives with the next poll; polls answer freshly parsed JSON.
    await installQueue(page, QUEUED, RUNNING);
    await take(page, false); // the benchmark's own set-up of the answers
    let started = performance.now();
    await profiled(cdp, "queue shown", () => page.locator(".transfer-job-card").waitFor());
    await record("queue shown (drawer opens)", performance.now() - started);

    // Progress events for the running transfers, as the relay sends them.
    await page.evaluate((running) => {
      const w = window as unknown as { __emitShellEvent: (e: string, p: unknown) => void };
      let bytes = 1_000_000;
      setInterval(() => {
        bytes += 250_000;
        for (let i = 0; i < running; i++) {
          w.__emitShellEvent("transfer-progress", {
            transfer_id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
            state: "Running",
            bytes_transferred: bytes,
            total_bytes: 52_428_800,
            speed_bps: 2_500_000,
            eta_seconds: 20,
            chunks_completed: 0,
            chunks_total: 0,
          });
        }
      }, 100);
    }, RUNNING);

    started = performance.now();
    await profiled(cdp, "card unfolded", async () => {
      await click(page, ".transfer-file-toggle");
      await rowsShown(page, 100);
    });
    await record("card unfolded (100 rows)", performance.now() - started);

    await profiled(cdp, "show 100 more, 12 times", async () => {
      for (let shown = 100; shown < 1300; shown += 100) {
        started = performance.now();
        await click(page, ".transfer-file-more");
        await rowsShown(page, shown + 100);
        if (shown === 100 || shown + 100 === 1300) await record(`show 100 more (${shown + 100} rows)`, performance.now() - started);
        else await take(page);
      }
    });

    started = performance.now();
    await profiled(cdp, "steady", () => page.waitForTimeout(STEADY_MS));
    const steady = await take(page);
    rows.push([`${STEADY_MS / 1000} s running (polls + ${RUNNING * 10} events/s)`, "", ms(steady.longestTask), String(steady.tasksOver100), ms(steady.longestGap)]);
    const heap = await jsHeap(cdp);
    const rss = await rendererRss();

    const head: [string, string, string, string, string] = ["step", "took", "longest task", "tasks > 100 ms", "longest frame gap"];
    const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
    const line = (r: string[]) => r.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join("  ");
    console.log(
      [
        `drawer benchmark: ${QUEUED} queued, ${RUNNING} running, build from ${uiRoot}; load average ${loadavg().map((l) => l.toFixed(1)).join(" ")}`,
        line(head),
        ...rows.map(line),
        `steady p95 frame gap ${ms(steady.p95Gap)}`,
        `memory: JS heap ${mib(heapIdle)} idle, ${mib(heap)} after (${mib(heap - heapIdle)} more); renderer processes' RSS ${mib(rssIdle)} idle, ${mib(rss)} after (${mib(rss - rssIdle)} more)`,
      ].join("\n"),
    );
    // One line for the benchmark table (scripts/run-benchmarks).
    console.log(
      `BENCH drawer tool=tessellane case=queued_${QUEUED} items=${QUEUED} longest_task_ms=${worst.task.toFixed(0)} ` +
        `tasks_over_100=${worst.over100} longest_gap_ms=${worst.gap.toFixed(0)} ` +
        `web_rss_growth_mib=${((rss - rssIdle) / 1048576).toFixed(1)} load=${loadavg()[0].toFixed(1)}`,
    );
    await page.close();
  },
  600_000,
);
