// The page benchmarks' tools: the page built and served to Debian's Chromium,
// its long tasks and the gaps between its frames, and where a step's CPU
// time went (from the CPU profiler).
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import type { CDPSession, Page } from "playwright-core";
import { build } from "vite";
import { launchChromium, serveDist, type Browser, type StaticServer } from "../tests/screen/browser";

/** Builds the page of `uiRoot` for production (unminified to profile it), serves it and starts Chromium; `close` ends all three. */
export async function startBuiltPage(uiRoot: string, minify: boolean): Promise<{ server: StaticServer; browser: Browser; close: () => Promise<void> }> {
  process.env.NODE_ENV = "production";
  const out = await mkdtemp(path.join(tmpdir(), "tl-ui-bench-"));
  await build({
    root: uiRoot,
    configFile: path.join(uiRoot, "vite.config.ts"),
    mode: "production",
    logLevel: "warn",
    build: { outDir: out, emptyOutDir: true, minify },
  });
  const [server, browser] = await Promise.all([serveDist(out), launchChromium()]);
  return {
    server,
    browser,
    close: async () => {
      await browser.close();
      await server.close();
      await rm(out, { recursive: true, force: true });
    },
  };
}

/** Starts recording long tasks and the gaps between frames in the page. */
export async function watch(page: Page) {
  await page.evaluate(() => {
    const w = window as unknown as { __bench: { tasks: number[]; gaps: number[]; frames: string[] } };
    w.__bench = { tasks: [], gaps: [], frames: [] };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.__bench.tasks.push(e.duration);
    }).observe({ type: "longtask" });
    // Frames that took over 100 ms, with what ran in them (Chromium's
    // long-animation-frame entries): printed when profiling.
    type Script = { invoker: string; sourceFunctionName: string; duration: number; forcedStyleAndLayoutDuration: number };
    type Frame = PerformanceEntry & { blockingDuration: number; renderStart: number; styleAndLayoutStart: number; scripts: Script[] };
    try {
      new PerformanceObserver((list) => {
        for (const e of list.getEntries() as Frame[]) {
          if (e.duration < 100) continue;
          const scripts = e.scripts
            .map((s) => `${s.invoker}${s.sourceFunctionName ? ` (${s.sourceFunctionName})` : ""} ${s.duration.toFixed(0)} ms${s.forcedStyleAndLayoutDuration ? `, forced layout ${s.forcedStyleAndLayoutDuration.toFixed(0)} ms` : ""}`)
            .join("; ");
          const render = e.renderStart ? `rendering ${(e.startTime + e.duration - e.renderStart).toFixed(0)} ms (style and layout ${(e.startTime + e.duration - e.styleAndLayoutStart).toFixed(0)} ms)` : "no rendering";
          w.__bench.frames.push(`${e.duration.toFixed(0)} ms frame: ${scripts || "no script"}; ${render}`);
        }
      }).observe({ type: "long-animation-frame" });
    } catch {
      // Not this browser's.
    }
    let last = performance.now();
    const frame = (t: number) => {
      w.__bench.gaps.push(t - last);
      last = t;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

/** The long tasks and frame gaps recorded since `watch` or the last call, then forgotten; long frames printed with `printFrames`. */
export async function takeWatched(page: Page, printFrames: boolean) {
  const { tasks, gaps, frames } = await page.evaluate(() => {
    const w = window as unknown as { __bench: { tasks: number[]; gaps: number[]; frames: string[] } };
    const got = { tasks: w.__bench.tasks, gaps: w.__bench.gaps, frames: w.__bench.frames };
    w.__bench.tasks = [];
    w.__bench.gaps = [];
    w.__bench.frames = [];
    return got;
  });
  if (printFrames && frames.length > 0) console.log(["long frames:", ...frames.map((f) => `  ${f}`)].join("\n"));
  const sorted = [...gaps].sort((a, b) => a - b);
  const p95 = sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))] : 0;
  return {
    longestTask: tasks.length ? Math.max(...tasks) : 0,
    tasksOver100: tasks.filter((t) => t > 100).length,
    longestGap: sorted.length ? sorted[sorted.length - 1]! : 0,
    p95Gap: p95!,
  };
}

interface ProfileNode {
  id: number;
  callFrame: { functionName: string; url: string; lineNumber: number };
  children?: number[];
}

/**
 * The functions with the most CPU time of their own in a CPU profile, over
 * the whole profile and over its longest busy stretch (samples with no idle
 * one between them: about the longest task), as lines of text.
 */
export function topFunctions(profile: { nodes: ProfileNode[]; samples: number[]; timeDeltas: number[] }, count = 10): string[] {
  const byId = new Map(profile.nodes.map((n) => [n.id, n] as const));
  const nameOf = (i: number) => {
    const f = byId.get(profile.samples[i])?.callFrame;
    if (!f || f.functionName === "(idle)") return null;
    const where = f.url ? `${path.basename(f.url)}:${f.lineNumber + 1}` : "";
    return `${f.functionName || "(anonymous)"} ${where}`.trim();
  };
  const sum = (from: number, to: number) => {
    const self = new Map<string, number>();
    for (let i = from; i < to; i++) {
      const key = nameOf(i);
      if (key === null || key === "(program)") continue;
      self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i + 1] ?? 0) / 1000);
    }
    return [...self.entries()]
      .sort((a, b) => b[1] - a[1])
      .slice(0, count)
      .map(([k, v]) => `    ${v.toFixed(1).padStart(7)} ms  ${k}`);
  };
  let best = { from: 0, to: 0, ms: 0 };
  for (let i = 0; i < profile.samples.length; ) {
    if (nameOf(i) === null) {
      i++;
      continue;
    }
    let j = i;
    let ms = 0;
    while (j < profile.samples.length && nameOf(j) !== null) ms += (profile.timeDeltas[++j] ?? 0) / 1000;
    if (ms > best.ms) best = { from: i, to: j, ms };
    i = j;
  }
  return [...sum(0, profile.samples.length), `  longest busy stretch ${best.ms.toFixed(0)} ms:`, ...sum(best.from, best.to)];
}

/** Runs `step` under the CPU profiler when `on`; prints where its time went. */
export async function profiled<T>(cdp: CDPSession, name: string, step: () => Promise<T>, on: boolean): Promise<T> {
  if (!on) return step();
  await cdp.send("Profiler.start");
  const result = await step();
  const { profile } = await cdp.send("Profiler.stop");
  console.log([`profile: ${name}`, ...topFunctions(profile as never)].join("\n"));
  return result;
}
