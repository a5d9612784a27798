#!/usr/bin/python3
"""Start-up of the real window with 10,000 interrupted transfers.

Seeds the program's state database with 10,000 transfers an earlier run left
running or paused (and 1,000 finished ones) through `bench_startup_recovery
--seed`, starts the program under Xvfb through WebKitWebDriver (the
end-to-end journey driver), and prints how long after the program was
launched its page showed the sign-in screen and answered a command: the
moment a user can work with the window. Runs `--repeat` times, each in a
fresh folder, and prints every figure and the median. With `--cases
interrupted,empty` each round starts once with the seeded queue and once
with an empty one (the baseline), so both see the same load. Every start
also prints a line for scripts/run-benchmarks:

    BENCH startup tool=tessellane case=<interrupted|empty> seconds=<s> load=<1-min load average>

    bench/startup/startup_window.py --app build/desktop/tessellane-link \\
        --seed-tool build/bench/bench_startup_recovery --source .

Standard library only; exits 77 when a tool is missing.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "desktop", "tests", "e2e"))
import journey as jr  # noqa: E402


def one_start(args, empty):
    j = jr.Journey(args.app, args.source, prefix="tl-bench-startup-", keep=args.keep)
    try:
        state_dir = os.path.join(j.data, "link")
        os.makedirs(state_dir, mode=0o700, exist_ok=True)
        if not empty:
            subprocess.run([args.seed_tool, "--seed", os.path.join(state_dir, "state.db")], check=True)
        j.start_backend()
        j.start()
        launched = os.stat(os.path.join(j.tmp, "app.pid")).st_mtime
        j.find(".login-screen", timeout=120)
        answered = j.invoke("get_backend_settings", timeout=60)
        if "ok" not in answered:
            raise jr.Failure(f"get_backend_settings failed: {answered}")
        interactive = time.time() - launched
        marked = [line for line in j.log_lines() if "marked interrupted transfers" in line]
        j.ok = True
        return interactive, marked[-1] if marked else ""
    finally:
        j.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--seed-tool", required=True)
    ap.add_argument("--source", default=os.path.join(HERE, "..", ".."))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--keep", action="store_true", help="keep the folders (logs) of each start")
    ap.add_argument("--empty", action="store_true", help="start with an empty queue instead (the baseline)")
    ap.add_argument("--cases", help="comma-separated: interrupted (10,000 seeded), empty; each once per round")
    args = ap.parse_args()
    cases = [c.strip() for c in args.cases.split(",")] if args.cases else ["empty" if args.empty else "interrupted"]
    if any(c not in ("interrupted", "empty") for c in cases):
        ap.error(f"unknown case in --cases {args.cases!r}")
    missing = jr.missing_tools()
    if missing:
        print(f"SKIPPED: needs {', '.join(missing)}")
        return 77
    figures = {c: [] for c in cases}
    for n in range(args.repeat):
        for case in cases:
            seconds, line = one_start(args, case == "empty")
            figures[case].append(seconds)
            load = os.getloadavg()[0]
            print(f"start {n + 1} ({case}): interactive {seconds:.2f} s after launch  ({line.strip()[-80:]})",
                  flush=True)
            print(f"BENCH startup tool=tessellane case={case} seconds={seconds:.3f} load={load:.1f}", flush=True)
    for case in cases:
        what = "an empty queue" if case == "empty" else "10,000 interrupted transfers"
        print(f"start-up with {what}: median {statistics.median(figures[case]):.2f} s "
              f"(goal 2 s), load average {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
