// A benchmark's recorder of where the page's main thread goes, never on in
// the product: with the global `__TESSELLANE_BENCH_TRACE__` true (set by a
// benchmark before it signs in), `traced` and `spanSince` note how long each
// named piece of the page's work ran, and the benchmark reads the record
// from `window.__TESSELLANE_BENCH_TRACE_LOG__` to say what ran in each of
// the page's stalls. Off, each call costs one property read.
//
// Short pieces (one progress event) are summed per 10 ms bucket, so a long
// run costs a few numbers per bucket and no object per call; pieces of 5 ms
// and more are also kept one by one.

import { useLayoutEffect } from "react";

export const BENCH_TRACE_SWITCH = "__TESSELLANE_BENCH_TRACE__";
export const BENCH_TRACE_LOG = "__TESSELLANE_BENCH_TRACE_LOG__";

const BUCKET_MS = 10;
const LONG_MS = 5;
const MAX_LONG = 20_000;

interface TraceLog {
  bucketMs: number;
  /** name -> bucket index -> [total ms, calls] */
  buckets: Record<string, Record<number, [number, number]>>;
  /** Pieces of LONG_MS and more: [name, start, ms]. */
  long: [string, number, number][];
}

function log(): TraceLog | null {
  const g = globalThis as Record<string, unknown>;
  if (g[BENCH_TRACE_SWITCH] !== true) return null;
  let l = g[BENCH_TRACE_LOG] as TraceLog | undefined;
  if (!l) {
    l = { bucketMs: BUCKET_MS, buckets: {}, long: [] };
    g[BENCH_TRACE_LOG] = l;
  }
  return l;
}

/** Whether a benchmark is recording. */
export function tracing(): boolean {
  return (globalThis as Record<string, unknown>)[BENCH_TRACE_SWITCH] === true;
}

/** Notes a piece named `name` that ran from `start` (performance.now()) until now. */
export function spanSince(name: string, start: number): void {
  const l = log();
  if (l === null) return;
  const end = performance.now();
  const ms = end - start;
  const b = Math.floor(start / BUCKET_MS);
  const byBucket = (l.buckets[name] ??= {});
  const cell = (byBucket[b] ??= [0, 0]);
  cell[0] += ms;
  cell[1] += 1;
  if (ms >= LONG_MS && l.long.length < MAX_LONG) l.long.push([name, start, ms]);
}

/** Runs `fn`, noting its time under `name` while a benchmark records. */
export function traced<T>(name: string, fn: () => T): T {
  if (!tracing()) return fn();
  const start = performance.now();
  try {
    return fn();
  } finally {
    spanSince(name, start);
  }
}

/** performance.now() while a benchmark records, else 0 (for a later spanSince). */
export function traceStart(): number {
  return tracing() ? performance.now() : 0;
}

/**
 * Notes, while a benchmark records, the time from this component's render
 * to its commit (its layout effect: its children's have run by then), and
 * with `layout` also the style and layout the commit leaves for the frame,
 * forced at once so that it is timed.
 */
export function useRenderSpan(name: string, layout = false): void {
  const start = traceStart();
  useLayoutEffect(() => {
    if (start === 0) return;
    spanSince(`react:${name}`, start);
    if (layout) traced("layout", () => document.body.offsetHeight);
  });
}
