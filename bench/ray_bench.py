"""What taskgauge.ray costs on a local Ray instance: map against plain remote calls.

    .venv/bin/python bench/ray_bench.py [--rounds N] [--cpus N] [--tasks N] [--worker-niceness N]

Ray's workers import taskgauge as installed (its compiled engine included),
so the package is run from .venv, not from the source folder.

200 trivial tasks (--tasks) through ``taskgauge.ray.map`` against plain
``.remote()`` calls of the same function on the same instance; then where
the difference goes: ``taskgauge.run`` of the same function timed inside a
worker, the child's own lifetime (the Measurement's wall_seconds), and the
pickled size of a Measurement.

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

import ray

import taskgauge
import taskgauge.ray as tgr


def noop(x: int) -> int:
    return x


def niceness_here() -> int:
    return os.nice(0)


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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", type=int, default=2)
    parser.add_argument("--tasks", type=int, default=200)
    parser.add_argument("--worker-niceness", type=int, default=None,
                        help="Ray's workers' nice value (Ray's own default: 15)")
    args = parser.parse_args()

    # Ray runs its workers at nice 15, below the raylet and the driver: on a
    # host whose cores other work keeps busy, a worker, its fork server and
    # the calls' children then get the cores last.
    system = {} if args.worker_niceness is None else {"worker_niceness": args.worker_niceness}
    ray.init(num_cpus=args.cpus, include_dashboard=False, log_to_driver=False,
             _system_config=system)
    try:
        niceness = ray.get(ray.remote(niceness_here).remote())
        print(f"Ray {ray.__version__}: {args.cpus} CPUs, {os.cpu_count()} cores, "
              f"workers at nice {niceness}; load average before: {os.getloadavg()[0]:.2f}")
        plain_task = ray.remote(noop)
        n = args.tasks
        # Warm-up: the workers' imports and the first fork server on each.
        ray.get([plain_task.remote(i) for i in range(50)])
        ray.get(tgr.map(noop, range(20)))

        plain, measured = [], []
        for _ in range(args.rounds):
            plain.append(timed(lambda: ray.get([plain_task.remote(i) for i in range(n)])))
            measured.append(timed(lambda: ray.get(tgr.map(noop, range(n)))))
        p, m = statistics.median(plain), statistics.median(measured)
        print(f"\n## {n} trivial tasks")
        print(f"plain .remote() calls  : {p:.3f} s  ({p / n * 1e3:.2f} ms per task)  "
              f"rounds: {', '.join(f'{x:.3f}' for x in plain)}")
        print(f"taskgauge.ray.map      : {m:.3f} s  ({m / n * 1e3:.2f} ms per task)  "
              f"rounds: {', '.join(f'{x:.3f}' for x in measured)}")
        print(f"ratio                  : {m / p:.2f}x plain Ray")
        inside = ray.get([ray.remote(run_inside_worker).remote(100) for _ in range(args.cpus)])
        call = statistics.median(v["call"] for v in inside)
        child = statistics.median(v["child"] for v in inside)
        size = statistics.median(v["pickled"] for v in inside)
        print(f"extra per task, per CPU            : {(m - p) * args.cpus / n * 1e3:.2f} ms")
        print(f"taskgauge.run(noop) inside a worker: {call * 1e3:.2f} ms per call "
              f"(the child's own life {child * 1e3:.2f} ms)")
        print(f"a Measurement pickled              : {size / 1024:.1f} KiB")
        print(f"\nload average after: {os.getloadavg()[0]:.2f}")
    finally:
        ray.shutdown()


if __name__ == "__main__":
    main()
