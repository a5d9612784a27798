#!/usr/bin/python3
"""Idle cost of the real window with 10,000 finished transfers in the queue.

Seeds the program's state database with finished transfers through
`bench_queue_page --seed`, starts the program under Xvfb through
WebKitWebDriver (the end-to-end journey driver), signs in, lets the first
poll settle and then leaves the window alone: the page polls the queue every
1.2 s as it does for a user. Prints the CPU seconds per minute of the program
and of the web engine's processes it started, and their memory growth.

    bench/idle/idle_window.py --app build/desktop/tessellane-link \\
        --seed-tool build/bench/bench_queue_page --source .

`--items 0` gives the baseline with an empty queue. Give another build's
program as --app to compare two builds on one machine. Standard library
only; exits 77 when a tool is missing.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "desktop", "tests", "e2e"))
import journey as jr  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def read_stat(pid):
    """(parent pid, CPU seconds, resident MiB, command name) of a live process, else None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            raw = f.read()
    except OSError:
        return None
    name = raw[raw.index("(") + 1:raw.rindex(")")]
    fields = raw[raw.rindex(")") + 2:].split()
    # Fields after the name start at "state" (field 3 of proc(5)).
    ppid, utime, stime, rss = int(fields[1]), int(fields[11]), int(fields[12]), int(fields[21])
    return ppid, (utime + stime) / TICKS, rss * PAGE / (1 << 20), name


def family(root):
    """The program and every process below it: {pid: (cpu s, rss MiB, name)}."""
    stats = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            s = read_stat(int(entry))
            if s:
                stats[int(entry)] = s
    out, todo = {}, [root]
    while todo:
        pid = todo.pop()
        if pid in stats and pid not in out:
            out[pid] = stats[pid][1:]
            todo.extend(p for p, s in stats.items() if s[0] == pid)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--seed-tool", required=True, help="bench_queue_page, which seeds with --seed")
    ap.add_argument("--source", default=os.path.join(HERE, "..", ".."))
    ap.add_argument("--items", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--keep", action="store_true", help="keep the run's folder (logs)")
    args = ap.parse_args()
    missing = jr.missing_tools()
    if missing:
        print(f"SKIPPED: needs {', '.join(missing)}")
        return 77
    j = jr.Journey(args.app, args.source, prefix="tl-bench-idle-", keep=args.keep)
    try:
        state_dir = os.path.join(j.data, "link")
        os.makedirs(state_dir, mode=0o700, exist_ok=True)
        if args.items:
            subprocess.run([args.seed_tool, "--seed", state_dir, str(args.items)], check=True)
        j.start_backend()
        j.start()
        j.sign_in()
        # The queue answers (the page's first poll has brought it whole by then).
        jr.wait_for(lambda: (j.invoke("queue_status").get("ok") or {}).get("transfers") is not None, 60,
                    "the queue")
        time.sleep(5)
        before = family(j.app_pid)
        start = time.monotonic()
        time.sleep(args.seconds)
        after = family(j.app_pid)
        wall = time.monotonic() - start
        total = 0.0
        print(f"idle window, {args.items:,} finished transfers, {wall:.0f} s "
              f"(load average {os.getloadavg()[0]:.1f}):")
        for pid, (cpu, rss, name) in sorted(after.items()):
            cpu0, rss0, _ = before.get(pid, (0.0, 0.0, name))
            per_minute = (cpu - cpu0) * 60 / wall
            total += per_minute
            print(f"  {name:<24} pid {pid:>7}: {per_minute:6.2f} CPU-s per minute, RSS {rss:7.1f} MiB "
                  f"({rss - rss0:+.1f})")
        print(f"  all of them: {total:.2f} CPU-s per minute (goal 2)")
        print(f"BENCH idle_window tool=tessellane case=idle_{args.items} items={args.items} "
              f"cpu_s_per_min={total:.2f} seconds={wall:.1f}")
        j.ok = True
        return 0
    finally:
        j.stop()


if __name__ == "__main__":
    sys.exit(main())
