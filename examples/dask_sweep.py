"""A parameter sweep on a LocalCluster, every point measured in a process of its own.

    PYTHONPATH=python .venv/bin/python examples/dask_sweep.py

Each (size, copies) point builds `copies` sorted lists of `size` random
numbers. taskgauge.dask.map runs every point under taskgauge.run on a worker,
so each gets its own CPU seconds and exact peak, and the one point that
would take too long is stopped at its time-out without harming its worker.
Then the same sweep runs as plain Dask tasks with the TaskGauge plugin
watching the workers.
"""
from __future__ import annotations

import itertools
import random

import pandas as pd  # type: ignore[import-untyped]
from distributed import Client, LocalCluster

import taskgauge.dask as tgd


def sort_copies(size: int, copies: int) -> int:
    rng = random.Random(size * 31 + copies)
    lists = [sorted(rng.random() for _ in range(size)) for _ in range(copies)]
    return sum(len(x) for x in lists)


def main() -> None:
    sizes, copies = [10_000, 100_000, 300_000], [1, 4]
    points = list(itertools.product(sizes, copies)) + [(5_000_000, 8)]  # the one too slow
    size_column, copies_column = zip(*points)

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        futures = tgd.map(client, sort_copies, size_column, copies_column,
                          timeout=5, interval=0.05)
        frame = tgd.table(client.gather(futures))
        frame.insert(1, "size", size_column)
        frame.insert(2, "copies", copies_column)
        columns = ["size", "copies", "ok", "timed_out", "wall_seconds", "cpu_seconds",
                   "peak_rss_bytes", "peak_rss_exact", "max_processes", "worker"]
        with pd.option_context("display.width", 200, "display.max_columns", 20):
            print("Each point in its own process:")
            print(frame[columns].to_string(index=False))
            print("\nPercentiles over the points that finished:")
            print(tgd.summary(frame[frame["ok"]], ["wall_seconds", "cpu_seconds",
                                                  "peak_rss_bytes"]).to_string())

            client.register_plugin(tgd.TaskGauge(interval=0.05))
            done = points[:-1]
            client.gather(client.map(sort_copies, *zip(*done), pure=False))
            records = tgd.collect(client)
            print("\nThe same points as plain Dask tasks, seen by the TaskGauge plugin:")
            print(records[["key", "wall_seconds", "thread_cpu_seconds", "rss_rise_bytes",
                           "worker"]].to_string(index=False))
            print(tgd.summary(records, ["wall_seconds", "thread_cpu_seconds",
                                        "rss_rise_bytes"]).to_string())


if __name__ == "__main__":
    main()
