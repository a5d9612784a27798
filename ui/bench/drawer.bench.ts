// The transfer drawer with 10,000 queued transfers, in the built page under
// Chromium: polls answer the whole queue (parsed from JSON each time, as the
// shell's bridge does) and progress events arrive for the running transfers
// at the relay's pace. Prints the longest main-thread tasks and frame gaps
// while the drawer opens, unfolds a card, shows up to 1,300 rows and then
// keeps running. Figures only: nothing here passes or fails on time.
//
//   cd ui && npm run bench:drawer
//   DRAWER_BENCH_UI_ROOT=/path/to/other/ui npm run bench:drawer   (another build)
import { mkdtemp, rm } from "node:fs/promises";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, it } from "vitest";
import { launchChromium, preparePage, serveDist, type Browser, type StaticServer } from "../tests/screen/browser";

const QUEUED = Number(process.env.DRAWER_BENCH_QUEUED ?? 10_000);
const RUNNING = 8;
const STEADY_MS = 10_000;

const uiRoot = process.env.DRAWER_BENCH_UI_ROOT ?? fileURLToPath(new URL("..", import.meta.url));
let out = "";
let server: StaticServer;
let browser: Browser;

beforeAll(async () => {
  process.env.NODE_ENV = "production";
  out = await mkdtemp(path.join(tmpdir(), "tl-ui-bench-"));
  await build({
    root: uiRoot,
    configFile: path.join(uiRoot, "vite.config.ts"),
    mode: "production",
    logLevel: "warn",
    build: { outDir: out, emptyOutDir: true },
  });
  [server, browser] = await Promise.all([serveDist(out), launchChromium()]);
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await server?.close();
  if (out) await rm(out, { recursive: true, force: true });
});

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

/** Starts recording long tasks and the gaps between frames in the page. */
async function watch(page: Page) {
  await page.evaluate(() => {
    const w = window as unknown as { __bench: { tasks: number[]; gaps: number[] } };
    w.__bench = { tasks: [], gaps: [] };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.__bench.tasks.push(e.duration);
    }).observe({ type: "longtask" });
    let last = performance.now();
    const frame = (t: number) => {
      w.__bench.gaps.push(t - last);
      last = t;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

/** The long tasks and frame gaps recorded since the last call, then forgotten. */
async function take(page: Page) {
  const { tasks, gaps } = await page.evaluate(() => {
    const w = window as unknown as { __bench: { tasks: number[]; gaps: number[] } };
    const got = { tasks: w.__bench.tasks, gaps: w.__bench.gaps };
    w.__bench.tasks = [];
    w.__bench.gaps = [];
    return got;
  });
  const sorted = [...gaps].sort((a, b) => a - b);
  const p95 = sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))] : 0;
  return {
    longestTask: tasks.length ? Math.max(...tasks) : 0,
    tasksOver100: tasks.filter((t) => t > 100).length,
    longestGap: sorted.length ? sorted[sorted.length - 1] : 0,
    p95Gap: p95,
  };
}

const ms = (v: number) => `${v.toFixed(0)} ms`;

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
    await watch(page);
    const rows: Array<[string, string, string, string, string]> = [];
    const record = async (step: string, took: number) => {
      const t = await take(page);
      rows.push([step, ms(took), ms(t.longestTask), String(t.tasksOver100), ms(t.longestGap)]);
    };

    // The queue arrives with the next poll; polls answer freshly parsed JSON.
    await installQueue(page, QUEUED, RUNNING);
    await take(page);
    let started = performance.now();
    await page.locator(".transfer-job-card").waitFor();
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
    await page.getByRole("button", { name: "Show file progress" }).click();
    await page.locator(".transfer-file-row").nth(99).waitFor();
    await record("card unfolded (100 rows)", performance.now() - started);

    for (let shown = 100; shown < 1300; shown += 100) {
      started = performance.now();
      await page.locator(".transfer-file-more").click();
      await page.locator(".transfer-file-row").nth(shown + 99).waitFor();
      if (shown === 100 || shown + 100 === 1300) await record(`show 100 more (${shown + 100} rows)`, performance.now() - started);
      else await take(page);
    }

    started = performance.now();
    await page.waitForTimeout(STEADY_MS);
    const steady = await take(page);
    rows.push([`${STEADY_MS / 1000} s running (polls + ${RUNNING * 10} events/s)`, "", ms(steady.longestTask), String(steady.tasksOver100), ms(steady.longestGap)]);
    const heap = await page.evaluate(() => (performance as unknown as { memory?: { usedJSHeapSize: number } }).memory?.usedJSHeapSize ?? 0);

    const head: [string, string, string, string, string] = ["step", "took", "longest task", "tasks > 100 ms", "longest frame gap"];
    const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
    const line = (r: string[]) => r.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join("  ");
    console.log(
      [
        `drawer benchmark: ${QUEUED} queued, ${RUNNING} running, build from ${uiRoot}; load average ${loadavg().map((l) => l.toFixed(1)).join(" ")}`,
        line(head),
        ...rows.map(line),
        `steady p95 frame gap ${ms(steady.p95Gap)}; JS heap ${(heap / 1048576).toFixed(0)} MiB`,
      ].join("\n"),
    );
    await page.close();
  },
  600_000,
);
