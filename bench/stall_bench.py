"""What the stall figures cost each sample, beside what a sample costs without them.

Two figures, each the median of a few rounds:
- the group reads of one sample (cgroup.procs, each member's stat and
  statm, cpu.stat) without and with the three pressure files, from
  stall_reads.cpp (built by bench/run.sh into build/bench/stall_reads);
- the engine's whole cost per sample (taskgauge._engine.measure_exec of a
  sleeping tree of 4 processes at a 5 ms interval: the caller's CPU over the
  call divided by the timeline's rows), which the pressure reads are part of.
The target: the reads add at most 5 % to the whole per-sample cost.

    .venv/bin/python bench/stall_bench.py build/bench/stall_reads
"""
from __future__ import annotations

import json
import resource
import statistics
import subprocess
import sys

from taskgauge import _engine

TARGET_PERCENT = 5.0


def own_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def whole_sample_usec() -> float:
    before = own_cpu()
    result = _engine.measure_exec(["sh", "-c", "sleep 2 & sleep 2 & sleep 2; wait"],
                                  interval=0.005, gpu=False)
    if result["accounting"] != "cgroup":
        sys.exit("stall_bench: the command got no cgroup of its own here; no stall is read")
    return (own_cpu() - before) / len(result["timeline"]["t"]) * 1e6


def main() -> None:
    reader = sys.argv[1] if len(sys.argv) > 1 else "build/bench/stall_reads"
    reads = [json.loads(subprocess.run([reader, "4", "20000"], check=True, capture_output=True,
                                       text=True).stdout) for _ in range(3)]
    without = statistics.median(r["usec_per_sample_without"] for r in reads)
    added = statistics.median(r["usec_per_sample_with"] - r["usec_per_sample_without"]
                              for r in reads)
    whole = statistics.median(whole_sample_usec() for _ in range(3))
    share = added / whole * 100
    print("| measure | figure |")
    print("|---|---|")
    print(f"| group reads of one sample, 4 members, us | {without:.1f} |")
    print(f"| added by cpu/memory/io.pressure, us | {added:.1f} ({added / without * 100:.0f} % "
          "of the group reads) |")
    print(f"| engine's whole cost per sample (measure_exec, 4 members, 5 ms), us | {whole:.1f} |")
    print(f"| added share of the whole per-sample cost | {share:.1f} % (target <= "
          f"{TARGET_PERCENT:g} %: {'yes' if share <= TARGET_PERCENT else 'no'}) |")


if __name__ == "__main__":
    main()
