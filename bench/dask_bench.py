"""What taskgauge.dask costs on a LocalCluster: map against plain client.map, and the plugin.

    PYTHONPATH=python .venv/bin/python bench/dask_bench.py [--rounds N] [--workers N]

1. 300 trivial tasks (--tasks) through ``taskgauge.dask.map`` against plain
   ``client.map`` of the same function on the same cluster; then where the
   difference goes: ``taskgauge.run`` of the same function timed inside a
   worker, the child's own lifetime (the Measurement's wall_seconds), and
   the pickled size of a Measurement.
2. 2,000 tiny tasks through plain ``client.map``, without and with the
   TaskGauge plugin registered; then the plugin's own work per task, timed
   by calling its hook directly on a worker.

Rounds alternate between the two sides so that a change in the machine's
load falls on both; each figure is the median over the rounds.
"""
from __future__ import annotations

import argparse
import os
import pickle
import statistics
import time
from typing import Any, Callable

from distributed import Client, LocalCluster

import taskgauge
import taskgauge.dask as tgd


def noop(x: int) -> int:
    return x


def timed(action: Callable[[], Any]) -> float:
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def run_inside_worker(calls: int) -> dict[str, float]:
    """taskgauge.run(noop) as a map task does it, timed in a worker's own process."""
    walls, lives = [], []
    for i in range(calls):
        start = time.perf_counter()
        m = taskgauge.run(noop, i)
        walls.append(time.perf_counter() - start)
        lives.append(m.wall_seconds)
    return {"call": statistics.median(walls), "child": statistics.median(lives),
            "pickled": float(len(pickle.dumps(m)))}


def hook_cost(tasks: int, dask_worker: Any = None) -> float:
    """Seconds per task of the plugin's own start and end work, called directly."""
    plugin = tgd.TaskGauge(interval=0.1)
    plugin.setup(dask_worker)
    try:
        start = time.perf_counter()
        for i in range(tasks):
            key = f"bench-hook-{i}"
            plugin.transition(key, "ready", "executing")
            plugin.transition(key, "executing", "memory")
        spent = time.perf_counter() - start
        plugin.records()
    finally:
        plugin.teardown(dask_worker)
    return spent / tasks


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--tasks", type=int, default=300)
    parser.add_argument("--map-only", action="store_true",
                        help="the map's figures alone, without the plugin's")
    args = parser.parse_args()

    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.wait_for_workers(args.workers)
        print(f"cluster: {args.workers} worker processes of 1 thread, {os.cpu_count()} cores; "
              f"load average before: {os.getloadavg()[0]:.2f}")

        # Warm-up: imports, connections and the first fork on each worker.
        client.gather(client.map(noop, range(50), pure=False))
        client.gather(tgd.map(client, noop, range(20)))

        plain, measured = [], []
        n = args.tasks
        for _ in range(args.rounds):
            plain.append(timed(lambda: client.gather(client.map(noop, range(n), pure=False))))
            measured.append(timed(lambda: client.gather(tgd.map(client, noop, range(n)))))
        p, m = statistics.median(plain), statistics.median(measured)
        print(f"\n## {n} trivial tasks")
        print(f"plain client.map       : {p:.3f} s  ({p / n * 1e3:.2f} ms per task)  "
              f"rounds: {', '.join(f'{x:.3f}' for x in plain)}")
        print(f"taskgauge.dask.map     : {m:.3f} s  ({m / n * 1e3:.2f} ms per task)  "
              f"rounds: {', '.join(f'{x:.3f}' for x in measured)}")
        print(f"ratio                  : {m / p:.2f}x plain Dask")
        inside = client.run(run_inside_worker, 100)
        call = statistics.median(v["call"] for v in inside.values())
        child = statistics.median(v["child"] for v in inside.values())
        size = statistics.median(v["pickled"] for v in inside.values())
        extra = (m - p) * args.workers / n
        print(f"extra per task, per worker thread : {extra * 1e3:.2f} ms")
        print(f"taskgauge.run(noop) inside a worker: {call * 1e3:.2f} ms per call "
              f"(the child's own life {child * 1e3:.2f} ms)")
        print(f"a Measurement pickled              : {size / 1024:.1f} KiB")
        if args.map_only:
            print(f"\nload average after: {os.getloadavg()[0]:.2f}")
            return

        plain, plugged = [], []
        for _ in range(args.rounds):
            plain.append(timed(lambda: client.gather(client.map(noop, range(2000), pure=False))))
            client.register_plugin(tgd.TaskGauge())
            plugged.append(timed(lambda: client.gather(client.map(noop, range(2000), pure=False))))
            records = len(tgd.collect(client, clear=True))
            client.unregister_worker_plugin(tgd.PLUGIN_NAME)
            assert records == 2000, f"the plugin kept {records} records of 2000 tasks"
        p, g = statistics.median(plain), statistics.median(plugged)
        print("\n## 2,000 tiny tasks, plain client.map")
        print(f"without the plugin     : {p:.3f} s  (rounds: {', '.join(f'{x:.3f}' for x in plain)})")
        print(f"with TaskGauge         : {g:.3f} s  (rounds: {', '.join(f'{x:.3f}' for x in plugged)})")
        print(f"added                  : {(g / p - 1) * 100:+.1f}%")
        hooks = client.run(hook_cost, tasks=20000)
        print(f"plugin's own work      : {statistics.median(hooks.values()) * 1e6:.1f} us per task "
              f"(start and end hooks, called directly)")
        print(f"\nload average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
