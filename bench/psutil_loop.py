"""The peer: the sampling loop that psutil-based recorders run.

Usage: python psutil_loop.py ROOT_PID SECONDS INTERVAL_SECONDS

Each sample finds the tree with children(recursive=True) and asks every
member for cpu_times() and memory_info(), on an absolute schedule, for
SECONDS. Prints one JSON line in the floor reader's format.
"""

from __future__ import annotations

import json
import resource
import sys
import time

import psutil


def sample(root: psutil.Process) -> tuple[float, int, int]:
    cpu = 0.0
    rss = 0
    members = [root] + root.children(recursive=True)
    for member in members:
        try:
            times = member.cpu_times()
            cpu += times.user + times.system
            rss += member.memory_info().rss
        except (psutil.NoSuchProcess, psutil.AccessDenied):
            pass
    return cpu, rss, len(members)


def cpu_seconds() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def main() -> None:
    root = psutil.Process(int(sys.argv[1]))
    duration = float(sys.argv[2])
    interval = float(sys.argv[3])
    sample(root)  # first-call costs (imports, caches) stay out of the figure
    samples = 0
    count = 0
    start = time.monotonic()
    cpu_start = cpu_seconds()
    deadline = start
    while True:
        _, _, count = sample(root)
        samples += 1
        deadline += interval
        # A loop that falls behind its schedule still stops on time.
        if deadline - start > duration or time.monotonic() - start > duration:
            break
        pause = deadline - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    cpu = cpu_seconds() - cpu_start
    wall = time.monotonic() - start
    print(json.dumps({
        "samples": samples,
        "due": wall / interval,
        "cpu_us_per_sample": cpu * 1e6 / samples,
        "cpu_per_wall": cpu / wall,
        "wall_s": wall,
        "members": count,
    }))


if __name__ == "__main__":
    main()
