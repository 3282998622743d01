"""What the pytest plugin adds to each test it measures.

    .venv/bin/python bench/pytest_bench.py [--rounds N] [--tests N]

1. A file of 2,000 empty tests run by pytest without the plugin's options
   and with ``--taskgauge``, from a small pytest process and from one whose
   conftest holds 1 GiB; the difference per test, in wall time and in the
   CPU time of the pytest process (its rusage, as its parent sees it).
2. Where it goes, timed in this process: the plugin's own work per test
   (the begin and end of a test's window, and the end of a session's
   watcher divided over its tests) against what measuring each test with
   its own ``taskgauge.watch()`` costs (a sampler thread started and
   stopped, host facts and the PSS read of the process at each stop), both
   from a small process and from one holding 1 GiB.
3. Tests that fork a pool of two (each worker a copy of the pytest
   process), from a small pytest process and from one holding 1 GiB:
   the CPU per test with ``--taskgauge`` beside without (the plugin reads
   the workers' rollups for what they added), and the added memory the
   plugin reports beyond the workers' resident size.

Rounds alternate between the sides so that a change in the machine's load
falls on both; each figure is the median over the rounds.
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Callable

import taskgauge
from taskgauge.pytest_plugin._gauge import Gauge

HOLD_1_GIB = "HELD = b'\\1' * (1 << 30)\n"


def pytest_run(folder: str, args: list[str]) -> tuple[float, float]:
    """Wall seconds and CPU seconds (user + system) of one pytest run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                    "-p", "no:randomly", *args], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def per_test_added(folder: str, tests: int, rounds: int) -> dict[str, float]:
    plain_wall, plain_cpu, gauged_wall, gauged_cpu = [], [], [], []
    for _ in range(rounds):
        wall, cpu = pytest_run(folder, [])
        plain_wall.append(wall)
        plain_cpu.append(cpu)
        wall, cpu = pytest_run(folder, ["--taskgauge"])
        gauged_wall.append(wall)
        gauged_cpu.append(cpu)
    med = statistics.median
    return {"plain_wall": med(plain_wall), "gauged_wall": med(gauged_wall),
            "plain_cpu": med(plain_cpu), "gauged_cpu": med(gauged_cpu),
            "wall_ms": (med(gauged_wall) - med(plain_wall)) / tests * 1e3,
            "cpu_ms": (med(gauged_cpu) - med(plain_cpu)) / tests * 1e3,
            # The fastest round of each side: on a loaded host the least
            # disturbed, so the steadier estimate of a cost.
            "wall_min_ms": (min(gauged_wall) - min(plain_wall)) / tests * 1e3,
            "cpu_min_ms": (min(gauged_cpu) - min(plain_cpu)) / tests * 1e3}


POOL_TESTS = """
import multiprocessing
import time

def square(x):
    time.sleep(0.02)
    return x * x

""" + "".join(f"""
def test_pool_{i}():
    with multiprocessing.get_context("fork").Pool(2) as pool:
        assert sum(pool.map(square, range(8))) == 140
""" for i in range(10))


def forked_pools(folder: str, rounds: int) -> dict[str, float]:
    """Per test of POOL_TESTS: CPU ms without and with --taskgauge (medians),
    and the median over tests of the added and resident figures (MiB)."""
    out = os.path.join(folder, "pools.json")
    plain, gauged = [], []
    for _ in range(rounds):
        plain.append(pytest_run(folder, ["test_pools.py"])[1])
        gauged.append(pytest_run(folder, ["test_pools.py", "--taskgauge-json", out])[1])
    with open(out) as source:
        tests = json.load(source)["tests"]
    med = statistics.median
    return {"plain_ms": med(plain) / len(tests) * 1e3, "gauged_ms": med(gauged) / len(tests) * 1e3,
            "added_mib": med(t["added_rss_bytes"] for t in tests) / (1 << 20),
            "rss_added_mib": med(t["peak_rss_bytes"] - t["rss_start_bytes"] for t in tests)
            / (1 << 20)}


def per_call(action: Callable[[], Any], calls: int) -> tuple[float, float]:
    """Wall and CPU milliseconds per call of action."""
    action()
    cpu0, wall0 = time.process_time(), time.perf_counter()
    for _ in range(calls):
        action()
    return ((time.perf_counter() - wall0) / calls * 1e3,
            (time.process_time() - cpu0) / calls * 1e3)


def in_process(calls: int) -> dict[str, tuple[float, float]]:
    gauge = Gauge(0.05)

    def window() -> None:
        gauge.end(gauge.begin())

    def own_watch() -> None:
        with taskgauge.watch(interval=0.05):
            pass

    figures = {"window": per_call(window, calls)}
    start = time.perf_counter()
    cpu0 = time.process_time()
    gauge.cut(restart=False)  # folding every window's samples in
    figures["cut"] = ((time.perf_counter() - start) / (calls + 1) * 1e3,
                      (time.process_time() - cpu0) / (calls + 1) * 1e3)
    gauge.close()
    figures["watch"] = per_call(own_watch, max(1, calls // 10))
    return figures


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--tests", type=int, default=2000)
    args = ap.parse_args()
    load = os.getloadavg()[0]
    print(f"1-minute load average at the start: {load:.2f}")
    rows = []
    with tempfile.TemporaryDirectory(prefix="tgbench-pytest-") as root:
        for label, conftest in (("small pytest process", ""), ("pytest process holding 1 GiB",
                                                                HOLD_1_GIB)):
            folder = os.path.join(root, label.split()[0] + str(len(conftest)))
            os.mkdir(folder)
            with open(os.path.join(folder, "test_empty.py"), "w") as out:
                out.write("".join(f"def test_{i}():\n    pass\n\n" for i in range(args.tests)))
            with open(os.path.join(folder, "conftest.py"), "w") as out:
                out.write(conftest)
            with open(os.path.join(folder, "test_pools.py"), "w") as out:
                out.write(POOL_TESTS)
            rows.append((label, per_test_added(folder, args.tests, args.rounds),
                         forked_pools(folder, max(3, args.rounds // 3))))

    print(f"\n### {args.tests} empty tests, median of {args.rounds} rounds\n")
    print("| pytest process | without (s wall / s CPU) | --taskgauge (s wall / s CPU) "
          "| added per test, wall (medians / fastest rounds) "
          "| added per test, CPU (medians / fastest rounds) |")
    print("|---|---|---|---|---|")
    for label, r, _ in rows:
        print(f"| {label} | {r['plain_wall']:.2f} / {r['plain_cpu']:.2f} | "
              f"{r['gauged_wall']:.2f} / {r['gauged_cpu']:.2f} | "
              f"{r['wall_ms']:.3f} / {r['wall_min_ms']:.3f} ms | "
              f"{r['cpu_ms']:.3f} / {r['cpu_min_ms']:.3f} ms |")

    print("\n### Tests that fork a pool of two, CPU ms per test (medians)\n")
    print("| pytest process | without | --taskgauge | added (MiB, median test) "
          "| peak RSS less start (MiB) |")
    print("|---|---|---|---|---|")
    for label, _, p in rows:
        print(f"| {label} | {p['plain_ms']:.1f} | {p['gauged_ms']:.1f} | {p['added_mib']:.1f} "
              f"| {p['rss_added_mib']:.1f} |")

    print("\n### Where it goes, per test, in this process (wall ms / CPU ms)\n")
    print("| process | the plugin's window | its share of the watcher's end "
          "| a watch() per test |")
    print("|---|---|---|---|")
    held = None
    for label in ("small", "holding 1 GiB"):
        if label != "small":
            held = b"\1" * (1 << 30)
        f = in_process(2000)
        print(f"| {label} | {f['window'][0]:.3f} / {f['window'][1]:.3f} | "
              f"{f['cut'][0]:.4f} / {f['cut'][1]:.4f} | "
              f"{f['watch'][0]:.3f} / {f['watch'][1]:.3f} |")
    del held
    print(f"\n1-minute load average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
