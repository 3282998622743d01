"""The launch benchmarks' driver: each figure is taken inside a fresh caller
interpreter that first holds (and has touched) some memory, because what a
launch costs depends on the size of the process it starts from.

A bench script gives `main` its caller function; run without --hold-mib, the
script starts itself once per caller size with --hold-mib and prints one table
row of what each caller's run reports as JSON on its standard output.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from typing import Any, Callable, Sequence

# (label, MiB the caller holds): a small caller, and one a notebook or a
# training script holding a data set would be.
CALLERS = (("about 20 MB", 0), ("holding 1 GiB", 1024))

Result = dict[str, Any]


def hold(mib: int) -> bytearray:
    """`mib` MiB with every page touched, so they are resident and a fork copies their tables."""
    held = bytearray(mib << 20)
    for i in range(0, len(held), 4096):
        held[i] = 1
    return held


def medians_ms(actions: dict[str, Callable[[], object]], repeats: int) -> dict[str, float]:
    """Each action's median time in ms over `repeats` rounds.

    One warm-up call each first (imports, caches, the first fork, the GPU
    library probe); then the actions run back to back and alternating, so a
    change in the host's load falls on every one of them.
    """
    rows: dict[str, list[float]] = {name: [] for name in actions}
    for action in actions.values():
        action()
    for _ in range(repeats):
        for name, action in actions.items():
            start = time.perf_counter()
            action()
            rows[name].append(time.perf_counter() - start)
    return {name: statistics.median(times) * 1e3 for name, times in rows.items()}


def caller_rss_bytes() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) * 1024


def main(script: str, doc: str, caller: Callable[[int, int], Result], header: str,
         row: Callable[[str, Result], str],
         after: Callable[[Sequence[tuple[str, Result]]], None] | None = None) -> None:
    """The bench's command line: `header`, then `row` of each caller's result,
    then `after` with them all, between the host's load averages."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--hold-mib", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.hold_mib is not None:
        print(json.dumps(caller(args.hold_mib, args.repeats)))
        return
    print(f"load average before: {os.getloadavg()[0]:.2f}; {args.repeats} repeats, medians")
    print(header)
    results = []
    for label, mib in CALLERS:
        done = subprocess.run([sys.executable, script, "--repeats", str(args.repeats),
                               "--hold-mib", str(mib)], capture_output=True, text=True, check=True)
        result = json.loads(done.stdout)
        results.append((label, result))
        print(row(label, result))
    if after is not None:
        after(results)
    print(f"load average after: {os.getloadavg()[0]:.2f}")
