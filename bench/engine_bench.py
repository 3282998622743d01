"""The engine's exact totals against the kernel's own account of the same work.

For each tier (a cgroup v2 group of the subject's own, and the process tree
when no group can be made) it runs:
- short-lived children: 20 interpreters of about 0.1 s each, one after the
  other, far shorter than the 0.5 s interval;
- two busy processes: two forked children that each keep a core busy;
and compares CPU user+system seconds with what the measured child's own
rusage says it and its reaped children used. Then a 20 ms spike of 300 MB
between two samples 0.5 s apart, 20 times: how often the per-process peak
catches it. Run it with the project's interpreter: .venv/bin/python bench/engine_bench.py
"""
from __future__ import annotations

import argparse
import os
import pickle
import resource
import statistics
import subprocess
import sys
import tempfile
import time

from taskgauge import _engine


def own_rusage_seconds() -> float:
    me = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def short_children(count: int):
    def work():
        for _ in range(count):
            subprocess.run([sys.executable, "-c", "sum(range(3 * 10**6))"], check=True)
        return pickle.dumps(own_rusage_seconds()), 0
    return work


def two_busy(seconds: float):
    def work():
        pids = []
        for _ in range(2):
            pid = os.fork()
            if pid == 0:
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    pass
                os._exit(0)
            pids.append(pid)
        for pid in pids:
            os.waitpid(pid, 0)
        return pickle.dumps(own_rusage_seconds()), 0
    return work


def spike():
    block = bytearray(300 * 1024 * 1024)
    time.sleep(0.02)
    del block
    time.sleep(0.3)
    return b"", 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--spikes", type=int, default=20)
    args = ap.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as not_a_group:
        for tier, parent in (("cgroup", None), ("tree", not_a_group)):
            for name, work in (("short-lived children (20)", short_children(20)),
                               ("two busy processes (2 s)", two_busy(2.0))):
                ratios, seen_tier, source = [], "", ""
                for _ in range(args.repeats):
                    r = _engine.measure_fork(work, interval=0.5, cgroup_parent=parent)
                    truth = pickle.loads(r["result_bytes"])
                    ratios.append((r["cpu_user_seconds"] + r["cpu_system_seconds"]) / truth)
                    seen_tier, source = r["accounting"], r["cpu_source"]
                rows.append((f"{name}, {tier} requested", f"{seen_tier} / {source}",
                             f"{statistics.median(ratios):.4f} [{min(ratios):.4f}-{max(ratios):.4f}]",
                             "within 2%" , all(abs(x - 1) <= 0.02 for x in ratios)))
        caught = 0
        for _ in range(args.spikes):
            r = _engine.measure_fork(spike, interval=0.5)
            caught += r["peak_process_rss_bytes"] >= 300 * 1024 * 1024
        rows.append(("20 ms spike of 300 MB at 0.5 s", r["accounting"] + " / per-process peak",
                     f"{caught} of {args.spikes}", "all", caught == args.spikes))
    print("| workload | tier / source | measured / truth | target | met |")
    print("|---|---|---|---|---|")
    for row in rows:
        print(f"| {row[0]} | {row[1]} | {row[2]} | {row[3]} | {'yes' if row[4] else 'NO'} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
