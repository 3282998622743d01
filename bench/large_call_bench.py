"""What a call carrying a 1 GiB numpy array costs through the fork server,
beside start="fork" and a bare pickle.dumps of the same argument.

    .venv/bin/python bench/large_call_bench.py [--repeats 3] [--mib 1024]

Each way runs in a fresh caller interpreter that first holds the array (every
page touched), so its peak resident size (VmHWM, the kernel's own) grows by
what the way itself adds. The fork server is started and has imported numpy
(a first call with a small array) before the figures. Medians of the
repeats: the seconds from the call's start to its return, the Measurement's
launch_seconds (from the call to the function's first line), and the growth
of the caller's and the fork server's peaks over the repeats.

Target: through the fork server within 1 s, the caller's peak growing by at
most the payload once, the server's not at all.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import warnings
from typing import Any


def touch_first_and_last(array: Any) -> float:
    """The function measured: it reads the array, as a real one would."""
    return float(array[0] + array[-1])


def hwm_bytes(pid: int | str = "self") -> int:
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024


def caller(way: str, mib: int, repeats: int) -> dict[str, Any]:
    import pickle

    import numpy as np

    import taskgauge
    from taskgauge.launch import _forkserver
    array = np.ones(mib << 17)
    server = None
    if way == "forkserver":
        warnings.simplefilter("ignore", RuntimeWarning)
        taskgauge.run(touch_first_and_last, array[:10], start="forkserver")
        server = _forkserver._pool.idle[0].process.pid
    caller_before = hwm_bytes()
    server_before = hwm_bytes(server) if server else 0
    seconds, launch = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        if way == "pickle.dumps":
            data = pickle.dumps(array, protocol=pickle.HIGHEST_PROTOCOL)
            del data
        else:
            m = taskgauge.run(touch_first_and_last, array, start=way, timeout=120)
            assert m.result == 2.0, m.summary()
            launch.append(m.launch_seconds)
        seconds.append(time.perf_counter() - start)
    return {"seconds": statistics.median(seconds),
            "launch_seconds": statistics.median(launch) if launch else None,
            "caller_growth": hwm_bytes() - caller_before,
            "server_growth": hwm_bytes(server) - server_before if server else None,
            "payload": array.nbytes}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--way", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.way is not None:
        print(json.dumps(caller(args.way, args.mib, args.repeats)))
        return
    print(f"load average before: {os.getloadavg()[0]:.2f}; a {args.mib} MiB numpy argument, "
          f"{args.repeats} repeats, medians")
    print("| way | seconds | launch_seconds | caller's peak grew | fork server's peak grew |")
    print("|---|---|---|---|---|")
    for way in ("forkserver", "fork", "pickle.dumps"):
        done = subprocess.run([sys.executable, __file__, "--way", way, "--mib", str(args.mib),
                               "--repeats", str(args.repeats)],
                              capture_output=True, text=True, check=True)
        r = json.loads(done.stdout)
        launch = "" if r["launch_seconds"] is None else f"{r['launch_seconds']:.3f} s"
        server = "" if r["server_growth"] is None else f"{r['server_growth'] / 2**20:,.0f} MiB"
        print(f"| {way} | {r['seconds']:.3f} s | {launch} | "
              f"{r['caller_growth'] / 2**20:,.0f} MiB | {server} |")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
