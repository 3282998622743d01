"""The figures a new user meets first, from a small caller and from one
holding 1 GiB: what a measurement says of a command, a spawned call and a
forked call that adds 100 MiB, beside GNU time where it has a figure.

    .venv/bin/python bench/first_use_bench.py [--repeats 15]

Each caller is a fresh interpreter that first holds (and has touched) the
given memory; each figure is the median of the repeats. The costs of the
same calls are in exec_bench.py and launch_bench.py.
"""
from __future__ import annotations

import statistics
import subprocess
from typing import Callable

import _callers

GNU_TIME = "/usr/bin/time"
MiB = 1 << 20


def small_sum(n: int) -> int:
    return sum(range(n))


def add_100_mib() -> int:
    block = bytearray(100 * MiB)
    block[::4096] = b"x" * len(range(0, len(block), 4096))
    import time
    time.sleep(0.3)  # past one interval, so the rollups are read
    return len(block)


def caller(hold_mib: int, repeats: int) -> _callers.Result:
    import taskgauge
    held = _callers.hold(hold_mib)

    def median(figure: Callable[[], float]) -> float:
        return statistics.median(figure() for _ in range(repeats))

    def gnu_time_peak() -> float:
        done = subprocess.run([GNU_TIME, "-f", "%M", "/bin/true"], capture_output=True, text=True,
                              check=True)
        return int(done.stderr.split()[-1]) * 1024

    command = [taskgauge.run_command(["/bin/true"]) for _ in range(repeats)]
    spawned = [taskgauge.run(small_sum, 1000, start="spawn") for _ in range(repeats)]
    forked = [taskgauge.run(add_100_mib, start="fork") for _ in range(max(repeats // 3, 1))]
    rss = _callers.caller_rss_bytes()
    del held  # held through every figure above: they are the figures of a caller this size
    return {
        "caller_rss_bytes": rss,
        "command_peak_process_rss": statistics.median(m.peak_process_rss_bytes for m in command),
        "command_peak_rss": statistics.median(m.peak_rss_bytes for m in command),
        "gnu_time_peak": median(gnu_time_peak),
        "spawn_peak_rss": statistics.median(m.peak_rss_bytes for m in spawned),
        "fork_peak_uss": statistics.median(m.peak_uss_bytes or 0 for m in forked),
        "fork_peak_rss": statistics.median(m.peak_rss_bytes for m in forked),
        "fork_start_methods": sorted({m.start_method for m in forked}),
    }


def row(label: str, r: _callers.Result) -> str:
    def mib(key: str) -> str:
        return f"{r[key] / MiB:,.1f} MiB"
    return (f"| {label} (RSS {r['caller_rss_bytes'] / MiB:,.0f} MiB) "
            f"| {mib('command_peak_process_rss')} | {mib('command_peak_rss')} "
            f"| {mib('gnu_time_peak')} | {mib('spawn_peak_rss')} "
            f"| {mib('fork_peak_uss')} | {mib('fork_peak_rss')} |")


if __name__ == "__main__":
    _callers.main(
        __file__, __doc__, caller,
        "| caller | `run_command([\"/bin/true\"])` `peak_process_rss_bytes` | its `peak_rss_bytes` "
        "| GNU time's peak of `/bin/true` | `run(f, start=\"spawn\")` `peak_rss_bytes` "
        "| `run(f)` (fork), f adds 100 MiB: `peak_uss_bytes` | its `peak_rss_bytes` |\n"
        "|---|---|---|---|---|---|---|",
        row)
