#!/usr/bin/python3
"""The real window while thousands of transfers change: queue_status timed
inside the page, the page's stalls while 10,000 small uploads drain, and the
memory of the program and of its web process.

Starts the program under Xvfb through WebKitWebDriver (the end-to-end
journey driver) against the development backend, signs in, opens the room
"Aurora Campaign" at "Footage/Day 1" and drops folders of 1 KiB files on the
file browser through the shell's test drop hook, as a user's drop reaches
the page. Four kinds of round, each with a fresh program:

  status   uploads held by a bandwidth limit that lets a few rows change
           between polls; with 1,000 and then 10,000 queued, `queue_status`
           is timed inside the page (performance.now() around the page's own
           `window.__TESSELLANE_IPC__.invoke`, the bridge the transfer
           controller calls), in both forms: the changes since the caller's
           revision in slices (`since`, `limit`, `more`, what the page sends)
           and the whole answer (no arguments). The program's RSS before the
           first drop and 3 s after the 10,000th file is admitted.
  drain    10,000 uploads dropped with no limit, the drawer open: wall time
           from the drop to every upload completed (read from the state
           database), the largest gap between the ticks of a 50 ms
           setInterval timer in the page and between animation frames, the
           RSS of the program and of its WebKitWebProcess before the drop, at
           the peak, and 10 s after "Clear finished" was clicked.
  nopoll   the same drain with the page's queue polling switched off (the
           test-only global __TESSELLANE_BENCH_NO_QUEUE_POLL__, set before
           sign-in; progress events still move the rows).
  folded   the same drain, the page polling, with the drawer folded (its
           header alone shown, as a user who folds it away sees it).

`--busy N` keeps N other cores busy during each drain (`yes` into
/dev/null; 6 on 8 cores leave the program and its web process two), as on
a computer doing other work. Each drain round also reads the
CPU seconds the program and its WebKitWebProcess spent from the drop to
the last upload completed. When
"drain" and "folded" both ran, a last line puts what the open drawer costs
side by side: the drain's wall time open against folded, the web process's
CPU seconds open against folded, and the longest frame gap of either.

    bench/queue/queue_window.py --app build/desktop/tessellane-link --source .

Every window of a run shares one Mesa shader cache, and the drain rounds
follow a window of their own that uploads 2,000 files first: on a computer
without a GPU, Mesa compiles each new kind of drawing the first time it
shows, once for the computer, and a drain should meet what a user who has
run the program before meets. `--cold-cache` gives every window an empty
cache and no warm-up: a first start on the computer.

`--rounds status1000,status10000,drain,nopoll,folded` (the default) picks rounds, `--files` the drain's size; `--trace`
has the page record its own work (its bench trace) and prints, for a drain,
what of it ran in the longest stalls. Give another
build's program as --app to compare two builds on one machine (a build whose
queue_status ignores `since` answers the changes form whole; the rows per
answer say so). Prints `BENCH queue_window ...` lines for
scripts/run-benchmarks. Standard library only; exits 77 when a tool is
missing.
"""

import argparse
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "desktop", "tests", "e2e"))
import journey as jr  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "idle"))
from idle_window import family  # noqa: E402

ROOM = "Aurora Campaign"
FOLDER = "Footage/Day 1"
SLICE = 1000  # rows per reply, as the page asks
DROP_AT = (640, 430)
NO_POLL = "__TESSELLANE_BENCH_NO_QUEUE_POLL__"
WARM_FILES = 2000
TRACE = "__TESSELLANE_BENCH_TRACE__"

# Times `samples` reads of the queue in each form, `pause_ms` apart (the
# forms take turns, so both see the same queue), inside the page: "changes"
# asks for what changed since the revision it holds and fetches every slice
# (first a read of everything, not counted, as the page's first poll);
# "whole" is queue_status with no arguments. A 5 ms timer keeps the longest
# gap between its ticks while each read is in flight: how long the page's
# main thread was held at a stretch by the read's reply.
_TIME_STATUS = """
const [samples, pauseMs, slice] = arguments;
const done = arguments[arguments.length - 1];
const ipc = window.__TESSELLANE_IPC__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let lastTick = performance.now(), gapMax = 0;
const ticker = setInterval(() => {
  const t = performance.now();
  gapMax = Math.max(gapMax, t - lastTick);
  lastTick = t;
}, 5);
// The replies' texts are made again afterwards (outside the timing): their
// size, and what the page's own JSON.parse of that much text costs.
let replies = [];
async function read(args) {
  let r = await ipc.invoke('queue_status', args);
  replies.push(r);
  let rows = (r.transfers || []).length + (r.jobs || []).length;
  let calls = 1;
  while (r.more !== undefined && r.more !== null) {
    const s = await ipc.invoke('queue_status', {more: r.more, limit: slice});
    replies.push(s);
    rows += (s.transfers || []).length + (s.jobs || []).length;
    calls += 1;
    r = {...r, more: s.more};
  }
  return {r, rows, calls};
}
function textCost() {
  let bytes = 0, parseMs = 0;
  for (const x of replies) {
    const t = JSON.stringify({ok: true, value: x});
    bytes += t.length;
    const p0 = performance.now(); JSON.parse(t); parseMs += performance.now() - p0;
  }
  replies = [];
  return {bytes, parseMs};
}
(async () => {
  const out = {changes: [], whole: [], trivial: []};
  let revision = (await read({limit: slice})).r.revision;
  replies = [];
  for (let i = 0; i < 2 * samples; i++) {
    const form = i % 2 === 0 ? 'changes' : 'whole';
    await sleep(pauseMs / 2);
    // A command that answers at once: what the bridge and a busy page cost alone.
    const c0 = performance.now();
    await ipc.invoke('get_global_bandwidth_limit', {});
    out.trivial.push(performance.now() - c0);
    const args = form === 'changes' ? {since: revision, limit: slice} : {};
    gapMax = 0;
    lastTick = performance.now();
    const t0 = performance.now();
    let got;
    replies = [];
    try { got = await read(args); } catch (e) { out[form].push({error: String(e)}); continue; }
    const ms = performance.now() - t0;
    await sleep(20);  // the tick after the read closes the gap it ends in
    const heldMs = gapMax;
    const cost = textCost();
    if (form === 'changes' && got.r.revision !== undefined) revision = got.r.revision;
    out[form].push({ms, rows: got.rows, calls: got.calls, unchanged: got.r.unchanged === true,
                    whole: got.r.whole === true || got.r.changes !== true, bytes: cost.bytes, parseMs: cost.parseMs, heldMs});
  }
  clearInterval(ticker);
  return out;
})().then(done, (e) => done({error: String(e)}));
"""


# A 50 ms timer and an animation-frame loop that keep the largest gaps seen.
_MONITOR = """
if (window.__benchMonitor) { clearInterval(window.__benchMonitor.interval); window.__benchMonitor.on = false; }
const m = {on: true, timer: [], at: [], start: performance.now(), lastTick: performance.now(), lastFrame: null, frame: [],
           stalls: []};
m.interval = setInterval(() => {
  const t = performance.now(); m.timer.push(t - m.lastTick); m.at.push(m.lastTick - m.start);
  if (t - m.lastTick > 50) m.stalls.push(['timer', m.lastTick, t]);
  m.lastTick = t;
}, 50);
const frame = (t) => {
  if (!m.on) return;
  if (m.lastFrame !== null) m.frame.push(t - m.lastFrame);
  if (m.lastFrame !== null && t - m.lastFrame > 50) m.stalls.push(['frame', m.lastFrame, t]);
  m.lastFrame = t;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
window.__benchMonitor = m;
return true;
"""

_MONITOR_READ = """
const m = window.__benchMonitor;
clearInterval(m.interval); m.on = false;
const q = (xs, p) => { if (!xs.length) return null; const s = [...xs].sort((a, b) => a - b);
                       return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const worst = m.timer.map((g, i) => [Math.round(g), Math.round(m.at[i])]).sort((a, b) => b[0] - a[0]).slice(0, 6);
return {worst, timerMax: Math.max(0, ...m.timer), timerP95: q(m.timer, 0.95), timerTicks: m.timer.length,
        timerOver100: m.timer.filter((g) => g > 100).length,
        frameMax: Math.max(0, ...m.frame), frameP95: q(m.frame, 0.95), frames: m.frame.length,
        frameOver100: m.frame.filter((g) => g > 100).length};
"""


# What the page recorded running in each stall of the monitor (the page's
# bench trace, __TESSELLANE_BENCH_TRACE__): for the longest stalls, the time
# of each named piece of the page's work inside it; and over every stall of
# more than 100 ms, the sums, with what none of the pieces covers ("not
# ours": the engine's garbage collector, style and painting outside a
# commit, the shell's event scripts, waiting for a core).
_ATTRIBUTE = """
const [top] = arguments;
const m = window.__benchMonitor;
const L = window.__TESSELLANE_BENCH_TRACE_LOG__;
if (!L) return {error: 'no trace recorded (a build without the bench trace?)'};
const bm = L.bucketMs;
const names = Object.keys(L.buckets);
function inside(t0, t1) {
  const out = {};
  for (const n of names) {
    const b = L.buckets[n];
    let ms = 0, calls = 0;
    for (let i = Math.floor(t0 / bm); i <= Math.floor(t1 / bm); i++) { const c = b[i]; if (c) { ms += c[0]; calls += c[1]; } }
    if (calls > 0) out[n] = [Math.round(ms * 10) / 10, calls];
  }
  return out;
}
const stalls = m.stalls.map(([kind, t0, t1]) => ({kind, t0: Math.round(t0 - m.start), ms: Math.round(t1 - t0), work: inside(t0, t1),
  long: L.long.filter(([n, s, d]) => s + d >= t0 && s <= t1).map(([n, s, d]) => [n, Math.round(s - t0), Math.round(d)])}));
const longest = [...stalls].sort((a, b) => b.ms - a.ms).slice(0, top);
// The stalls of the first seconds after the drop, when the batch is admitted and its rows made.
const early = stalls.filter((s) => s.t0 < 8000 && s.ms > 100).slice(0, top);
const over = {}; let overMs = 0, overCount = 0;
for (const s of stalls) {
  if (s.kind !== 'timer' || s.ms <= 100) continue;
  overMs += s.ms; overCount += 1;
  for (const [n, [ms, calls]] of Object.entries(s.work)) { over[n] = over[n] || [0, 0]; over[n][0] += ms; over[n][1] += calls; }
}
const total = inside(m.start, performance.now());
return {longest, early, over, overMs, overCount, total, seconds: (performance.now() - m.start) / 1000};
"""


def print_attribution(j, top=8):
    a = j.run(_ATTRIBUTE, top)
    if "error" in a:
        print(f"  trace: {a['error']}", flush=True)
        return
    fmt = lambda work: ", ".join(f"{n} {ms:.0f} ms/{calls}" for n, (ms, calls) in
                                 sorted(work.items(), key=lambda kv: -kv[1][0]) if ms >= 1) or "nothing of ours"
    print(f"  page work over the run ({a['seconds']:.0f} s): {fmt(a['total'])}", flush=True)
    print(f"  in the {a['overCount']} timer stalls over 100 ms ({a['overMs']:.0f} ms in all): {fmt(a['over'])}", flush=True)
    def show(s):
        longs = "; ".join(f"{n} +{at} ms for {d} ms" for n, at, d in s["long"][:6])
        print(f"    {s['kind']} stall {s['ms']} ms at {s['t0']} ms: {fmt(s['work'])}" + (f" [long: {longs}]" if longs else ""),
              flush=True)

    for s in a["longest"]:
        show(s)
    print("  stalls over 100 ms in the first 8 s after the drop:" + ("" if a["early"] else " none"), flush=True)
    for s in a["early"]:
        show(s)


def make_files(folder, count, size=1024):
    os.makedirs(folder)
    block = os.urandom(size)
    for i in range(count):
        with open(os.path.join(folder, f"f{i:05d}.bin"), "wb") as f:
            f.write(block[:size - 8] + i.to_bytes(8, "little"))


def memory(j):
    """(program RSS MiB, web process RSS MiB): the program and its WebKitWebProcess children."""
    procs = family(j.app_pid)
    program = procs.get(j.app_pid, (0, 0.0, ""))[1]
    web = sum(rss for pid, (_, rss, name) in procs.items() if name.startswith("WebKitWebProc"))
    return program, web


def cpu(j):
    """(program CPU s, web process CPU s) so far: the program and its WebKitWebProcess children."""
    procs = family(j.app_pid)
    program = procs.get(j.app_pid, (0.0, 0, ""))[0]
    web = sum(s for pid, (s, _, name) in procs.items() if name.startswith("WebKitWebProc"))
    return program, web


class BusyCores:
    """`count` processes that each keep a core busy (`yes` into /dev/null) while a drain runs."""

    def __init__(self, count):
        self.procs = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(count)]

    def stop(self):
        for p in self.procs:
            p.kill()
            p.wait()
        self.procs = []


class States:
    """Counts of the transfers by state, read from the program's state database."""

    def __init__(self, j):
        self.path = os.path.join(j.data, "link", "state.db")

    def counts(self):
        try:
            db = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True, timeout=5)
            try:
                return dict(db.execute("SELECT state, count(*) FROM transfers GROUP BY state").fetchall())
            finally:
                db.close()
        except sqlite3.Error:
            return {}


def open_window(args, no_poll=False):
    j = jr.Journey(args.app, args.source, prefix="tl-bench-queue-", keep=args.keep)
    # Every window of a run shares one Mesa shader cache, as the windows of
    # one user's computer do (each journey has its own XDG_CACHE_HOME).
    j.start(extra_env={"MESA_SHADER_CACHE_DIR": args.shader_cache} if args.shader_cache else None)
    if no_poll:
        j.run(f"window.{NO_POLL} = true; return true")
    if args.trace:
        j.run(f"window.{TRACE} = true; return true")
    j.sign_in()
    j.open_room(ROOM)
    j.open_folder(FOLDER)
    return j


def drop(j, folder, expect_total, timeout):
    """Drops `folder` on the file browser; returns once the store holds `expect_total` transfers."""
    j.hook_drop([folder], *DROP_AT)
    states = States(j)
    jr.wait_for(lambda: sum(states.counts().values()) >= expect_total or None, timeout,
                f"{expect_total} transfers admitted", interval=0.25)


def open_drawer(j):
    jr.wait_for(lambda: j.run("return document.querySelector('.transfer-drawer-toggle') !== null") or None, 30,
                "the transfer drawer's toggle")
    j.run("const t = document.querySelector('.transfer-drawer-toggle');"
          " if (t.getAttribute('aria-expanded') !== 'true') t.click(); return true")
    jr.wait_for(lambda: j.run("return document.querySelector('.transfer-drawer-body') !== null") or None, 10,
                "the transfer drawer open")


def fold_drawer(j):
    """Folds the drawer if it is open (it opens by itself when a job comes); True when it was open."""
    return j.run("const t = document.querySelector('.transfer-drawer-toggle');"
                 " if (t && t.getAttribute('aria-expanded') === 'true') { t.click(); return true; } return false")


def time_status(j, n, args):
    got = j.wd.run_async(_TIME_STATUS, args.samples, args.pause_ms, SLICE, timeout=120 + args.samples * 60)
    if "error" in got:
        raise jr.Failure(f"queue_status timing failed: {got}")
    states = States(j).counts()
    for form in ("changes", "whole"):
        ok = [s for s in got[form] if "ms" in s]
        errors = [s["error"] for s in got[form] if "error" in s]
        if not ok:
            raise jr.Failure(f"every queue_status read ({form}) failed: {errors}")
        ms = [s["ms"] for s in ok]
        rows = statistics.median(s["rows"] for s in ok)
        calls = statistics.median(s["calls"] for s in ok)
        whole = sum(1 for s in ok if s["whole"] and not s["unchanged"])
        unchanged = sum(1 for s in ok if s["unchanged"])
        size = statistics.median(s.get("bytes", 0) for s in ok)
        parse = statistics.median(s.get("parseMs", 0) for s in ok)
        held = max(s.get("heldMs", 0) for s in ok)
        held_each = ", ".join(f"{s.get('heldMs', 0):.0f}" for s in ok)
        load = os.getloadavg()[0]
        print(f"  queue_status, {n:,} queued, {form}: median {statistics.median(ms):.1f} ms, "
              f"longest {max(ms):.1f} ms over {len(ms)} reads ({', '.join(f'{x:.0f}' for x in ms)}); "
              f"rows per read {rows:.0f} (median) in {calls:.0f} call(s), {whole} whole, {unchanged} unchanged; "
              f"load {load:.1f}" + (f"; {len(errors)} failed: {errors[0]}" if errors else ""), flush=True)
        print(f"    answer text {size / 1000:.1f} kB per read (median), the page's JSON.parse of that much text "
              f"{parse:.1f} ms; the page's main thread held at most {held:.0f} ms at a stretch during a read "
              f"(its 5 ms timer's longest gap; per read {held_each})",
              flush=True)
        print(f"BENCH queue_window tool=tessellane case=status_{form}_{n} items={n} status_ms={statistics.median(ms):.1f} "
              f"longest_ms={max(ms):.1f} rows={rows:.0f} calls={calls:.0f} whole_reads={whole} answer_kb={size / 1000:.1f} "
              f"parse_ms={parse:.1f} held_ms={held:.0f} load={load:.1f}",
              flush=True)
    trivial = got["trivial"]
    print(f"  a trivial command (get_global_bandwidth_limit) meanwhile: median {statistics.median(trivial):.1f} ms, "
          f"longest {max(trivial):.1f} ms", flush=True)
    print(f"BENCH queue_window tool=tessellane case=trivial_{n} items={n} status_ms={statistics.median(trivial):.1f} "
          f"longest_ms={max(trivial):.1f}", flush=True)
    print(f"  transfers by state after the reads: {states}", flush=True)


def round_status(args, n):
    j = open_window(args)
    try:
        # Held by a bandwidth limit while the files are admitted and the
        # program's memory is read; then they upload, and rows change
        # between reads as they complete (they stay in the queue).
        held = j.invoke("set_global_bandwidth_limit", {"limitBps": 1})
        jr.check(held == {"ok": None}, f"the bandwidth limit ({held})")
        folder = os.path.join(j.tmp, "src", f"{n} files")
        make_files(folder, n)
        time.sleep(3)
        program0, web0 = memory(j)
        drop(j, folder, n, 300)
        time.sleep(3)
        program1, web1 = memory(j)
        print(f"status round, {n:,} queued:", flush=True)
        print(f"  program RSS {program0:.1f} → {program1:.1f} MiB ({program1 - program0:+.1f}) 3 s after the "
              f"{n:,}th file was admitted; web process {web0:.1f} → {web1:.1f} MiB", flush=True)
        print(f"BENCH queue_window tool=tessellane case=admitted_{n} items={n} rss_before_mib={program0:.1f} "
              f"rss_after_mib={program1:.1f} rss_growth_mib={program1 - program0:.1f}", flush=True)
        open_drawer(j)
        lifted = j.invoke("set_global_bandwidth_limit", {"limitBps": None})
        jr.check(lifted == {"ok": None}, f"the bandwidth limit lifted ({lifted})")
        time.sleep(2)
        time_status(j, n, args)
        j.ok = True
    finally:
        j.stop()


def round_warm(args, files=WARM_FILES):
    """A short upload through a window that is thrown away, in the steps of a
    drain: what a computer that has run the program before has in its
    shader cache."""
    j = open_window(args)
    try:
        folder = os.path.join(j.tmp, "src", "warm-up")
        make_files(folder, files)
        states = States(j)
        time.sleep(3)
        j.run(_MONITOR)
        j.hook_drop([folder], *DROP_AT)
        jr.wait_for(lambda: sum(states.counts().values()) > 0 or None, 60, "the first warm-up upload admitted",
                    interval=0.1)
        open_drawer(j)
        jr.wait_for(lambda: states.counts().get("completed", 0) >= files or None, 120, "the warm-up uploads")
        j.click_named("Clear finished", timeout=60)
        # Mesa writes its cache from a thread of its own: time to finish.
        time.sleep(3)
        j.ok = True
    finally:
        j.stop()


def round_drain(args, case):
    """One drain: `case` "drain" (drawer open), "nopoll" (open, no polling) or "folded" (polling, drawer folded)."""
    no_poll = case == "nopoll"
    folded = case == "folded"
    j = open_window(args, no_poll=no_poll)
    busy = None
    try:
        folder = os.path.join(j.tmp, "src", "small files")
        make_files(folder, args.files)
        states = States(j)
        time.sleep(3)
        program0, web0 = memory(j)
        busy = BusyCores(args.busy)
        # The same gaps with nothing happening: what the machine's load alone costs.
        j.run(_MONITOR)
        time.sleep(args.idle_seconds)
        idle = j.run(_MONITOR_READ)
        j.run(_MONITOR)
        cpu_program0, cpu_web0 = cpu(j)
        start = time.monotonic()
        j.hook_drop([folder], *DROP_AT)
        peak_program, peak_web = program0, web0
        drawer_open = False
        deadline = start + args.drain_timeout
        while True:
            counts = states.counts()
            program, web = memory(j)
            peak_program, peak_web = max(peak_program, program), max(peak_web, web)
            if folded:
                # The drawer opens by itself as the job comes; the user folds it.
                fold_drawer(j)
            elif not drawer_open and sum(counts.values()) > 0:
                open_drawer(j)
                drawer_open = True
            if counts.get("completed", 0) >= args.files:
                break
            failed = counts.get("failed", 0) + counts.get("cancelled", 0)
            if failed:
                raise jr.Failure(f"uploads failed or were cancelled: {counts}")
            if time.monotonic() > deadline:
                raise jr.Failure(f"the uploads did not all complete within {args.drain_timeout} s: {counts}")
            time.sleep(0.5)
        wall = time.monotonic() - start
        cpu_program1, cpu_web1 = cpu(j)
        gaps = j.run(_MONITOR_READ)
        load = os.getloadavg()[0]
        busy_loops = len(busy.procs)
        busy.stop()
        if args.trace:
            print_attribution(j)
        # The drawer catches up (a polling page shows every row completed).
        time.sleep(3)
        program_peak_done, web_done = memory(j)
        peak_program, peak_web = max(peak_program, program_peak_done), max(peak_web, web_done)
        if folded:
            open_drawer(j)  # its bulk actions show only when it is open
        j.click_named("Clear finished", timeout=60)
        jr.wait_for(lambda: sum(states.counts().values()) == 0 or None, 60, "the store emptied by Clear finished")
        if not no_poll:
            # A page that does not poll never learns that its rows completed
            # and keeps them; this one drops them.
            jr.wait_for(lambda: j.run("return document.querySelector('.transfer-job-name') === null") or None, 60,
                        "the drawer's rows to go after Clear finished")
        time.sleep(10)
        program2, web2 = memory(j)
        label = {"drain": "drawer open, the page polling", "nopoll": "drawer open, polling off",
                 "folded": "drawer folded, the page polling"}[case]
        cpu_program, cpu_web = cpu_program1 - cpu_program0, cpu_web1 - cpu_web0
        print(f"drain round, {args.files:,} × 1 KiB uploads, {label}: drop → all completed "
              f"{wall:.1f} s ({args.files / wall:.0f} files/s); load {load:.1f} with {busy_loops} busy loops beside it",
              flush=True)
        print(f"  CPU from the drop to the last completed: program {cpu_program:.1f} s, web process {cpu_web:.1f} s",
              flush=True)
        print(f"  page timer (50 ms) gaps: longest {gaps['timerMax']:.0f} ms, p95 {gaps['timerP95'] or 0:.0f} ms, "
              f"{gaps['timerOver100']} over 100 ms of {gaps['timerTicks']}; frame gaps: longest {gaps['frameMax']:.0f} ms, "
              f"p95 {gaps['frameP95'] or 0:.0f} ms, {gaps['frameOver100']} over 100 ms of {gaps['frames']}", flush=True)
        print("  longest timer gaps (ms, and when they began, ms after the drop): "
              + ", ".join(f"{g} at {t}" for g, t in gaps["worst"]), flush=True)
        print(f"  idle page before the drop ({args.idle_seconds:.0f} s): timer gaps longest {idle['timerMax']:.0f} ms, "
              f"p95 {idle['timerP95'] or 0:.0f} ms; frame gaps longest {idle['frameMax']:.0f} ms, "
              f"p95 {idle['frameP95'] or 0:.0f} ms", flush=True)
        print(f"  program RSS {program0:.1f} / peak {peak_program:.1f} / after Clear finished {program2:.1f} MiB; "
              f"web process {web0:.1f} / peak {peak_web:.1f} / after {web2:.1f} MiB", flush=True)
        print(f"BENCH queue_window tool=tessellane case={case} files={args.files} seconds={wall:.1f} "
              f"timer_gap_ms={gaps['timerMax']:.0f} timer_p95_ms={gaps['timerP95'] or 0:.0f} "
              f"frame_gap_ms={gaps['frameMax']:.0f} frame_p95_ms={gaps['frameP95'] or 0:.0f} "
              f"rss_before_mib={program0:.1f} rss_peak_mib={peak_program:.1f} rss_after_mib={program2:.1f} "
              f"web_before_mib={web0:.1f} web_peak_mib={peak_web:.1f} web_after_mib={web2:.1f} "
              f"idle_timer_gap_ms={idle['timerMax']:.0f} idle_frame_gap_ms={idle['frameMax']:.0f} "
              f"cpu_program_s={cpu_program:.1f} cpu_web_s={cpu_web:.1f} busy_loops={busy_loops} load={load:.1f}",
              flush=True)
        j.ok = True
        return {"wall": wall, "cpu_web": cpu_web, "cpu_program": cpu_program, "frame_gap": gaps["frameMax"],
                "timer_gap": gaps["timerMax"], "load": load}
    finally:
        if busy is not None:
            busy.stop()
        j.stop()


def print_drawer_cost(open_run, folded_run):
    """What the open drawer costs: the drain open against folded, side by side."""
    wall_ratio = open_run["wall"] / folded_run["wall"]
    cpu_ratio = open_run["cpu_web"] / folded_run["cpu_web"] if folded_run["cpu_web"] > 0 else float("inf")
    gap = max(open_run["frame_gap"], folded_run["frame_gap"])
    print(f"drawer open vs folded: drain {open_run['wall']:.1f} / {folded_run['wall']:.1f} s = {wall_ratio:.2f}×; "
          f"web process CPU {open_run['cpu_web']:.1f} / {folded_run['cpu_web']:.1f} s = {cpu_ratio:.2f}×; "
          f"longest frame gap {open_run['frame_gap']:.0f} / {folded_run['frame_gap']:.0f} ms "
          f"(load {open_run['load']:.1f} / {folded_run['load']:.1f})", flush=True)
    print(f"BENCH queue_window tool=tessellane case=open_vs_folded wall_ratio={wall_ratio:.2f} "
          f"open_s={open_run['wall']:.1f} folded_s={folded_run['wall']:.1f} cpu_web_open_s={open_run['cpu_web']:.1f} "
          f"cpu_web_folded_s={folded_run['cpu_web']:.1f} cpu_web_ratio={cpu_ratio:.2f} frame_gap_ms={gap:.0f}",
          flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--source", default=os.path.join(HERE, "..", ".."))
    ap.add_argument("--rounds", default="status1000,status10000,drain,nopoll,folded")
    ap.add_argument("--files", type=int, default=10000, help="uploads of the drain rounds")
    ap.add_argument("--samples", type=int, default=7, help="queue_status reads per form and size")
    ap.add_argument("--pause-ms", type=int, default=1200, help="between two reads (rows change meanwhile)")
    ap.add_argument("--drain-timeout", type=float, default=900)
    ap.add_argument("--idle-seconds", type=float, default=10, help="the idle page's gaps measured before a drain")
    ap.add_argument("--trace", action="store_true",
                    help="record the page's own work (its bench trace) and say what ran in each stall of a drain")
    ap.add_argument("--busy", type=int, default=0,
                    help="processes that each keep a core busy during a drain, from its idle measure to its end "
                         "(on 8 cores, 6 leave the program and its web process two)")
    ap.add_argument("--keep", action="store_true", help="keep the runs' folders (logs)")
    ap.add_argument("--cold-cache", action="store_true",
                    help="every window with an empty Mesa shader cache and no warm-up window: a first start on the "
                         "computer")
    args = ap.parse_args()
    rounds = [r.strip() for r in args.rounds.split(",") if r.strip()]
    if any(r not in ("status1000", "status10000", "drain", "nopoll", "folded") for r in rounds):
        ap.error(f"unknown round in --rounds {args.rounds!r}")
    missing = jr.missing_tools()
    if missing:
        print(f"SKIPPED: needs {', '.join(missing)}")
        return 77
    args.shader_cache = None
    cache_dir = None
    if not args.cold_cache:
        cache_dir = tempfile.TemporaryDirectory(prefix="tl-bench-shader-cache-")
        args.shader_cache = cache_dir.name
        if any(not r.startswith("status") for r in rounds):
            round_warm(args)
            print(f"shader cache warmed by a {WARM_FILES}-file upload in a window of its own (--cold-cache: none)",
                  flush=True)
    drains = {}
    for r in rounds:
        if r.startswith("status"):
            round_status(args, int(r[len("status"):]))
        else:
            drains[r] = round_drain(args, r)
    if "drain" in drains and "folded" in drains:
        print_drawer_cost(drains["drain"], drains["folded"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
