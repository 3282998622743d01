"""What starting a measured function costs, beside the plain way, from a
small caller and from one holding 1 GiB.

    PYTHONPATH=python .venv/bin/python bench/launch_bench.py [--repeats 15]

Each caller is a fresh interpreter that first holds (and has touched) the
given memory. In it, back to back and alternating so that a change in the
host's load falls on every row: ``os.fork()`` + ``waitpid`` of a child that
ends at once (the plain way), ``taskgauge.run(noop, start="fork")``, and a
fork-server call of the same function once the server runs. Medians of the
repeats; the figures of one forked call from the caller are shown beside.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time


def noop() -> None:
    return None


def caller(hold_mib: int, repeats: int) -> dict[str, object]:
    import taskgauge
    from taskgauge import _forkserver
    held = bytearray(hold_mib << 20)
    for i in range(0, len(held), 4096):
        held[i] = 1
    _forkserver.start_server()

    def plain() -> None:
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)

    rows: dict[str, list[float]] = {"fork+waitpid": [], "fork": [], "forkserver": []}
    actions = {"fork+waitpid": plain,
               "fork": lambda: taskgauge.run(noop, start="fork"),
               "forkserver": lambda: taskgauge.run(noop, start="forkserver")}
    for action in actions.values():  # warm-up: imports, the first fork, the GPU library probe
        action()
    for _ in range(repeats):
        for name, action in actions.items():
            start = time.perf_counter()
            action()
            rows[name].append(time.perf_counter() - start)
    m = taskgauge.run(noop, start="fork")
    with open("/proc/self/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) * 1024
    return {"medians_ms": {k: statistics.median(v) * 1e3 for k, v in rows.items()},
            "caller_rss_bytes": rss,
            "forked_peak_process_rss_bytes": m.peak_process_rss_bytes,
            "forked_peak_uss_bytes": m.to_dict().get("peak_uss_bytes"),
            "forked_cpu_seconds": m.cpu_seconds, "forked_wall_seconds": m.wall_seconds}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--hold-mib", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.hold_mib is not None:
        print(json.dumps(caller(args.hold_mib, args.repeats)))
        return
    print(f"load average before: {os.getloadavg()[0]:.2f}; {args.repeats} repeats, medians")
    print("| caller | os.fork() + waitpid | run (fork) | target: 1.3 x plain + 1 ms "
          "| fork-server call | peak_process_rss of the forked call |")
    print("|---|---|---|---|---|---|")
    for label, hold in (("about 20 MB", 0), ("holding 1 GiB", 1024)):
        done = subprocess.run([sys.executable, __file__, "--repeats", str(args.repeats),
                               "--hold-mib", str(hold)], capture_output=True, text=True, check=True)
        r = json.loads(done.stdout)
        ms = r["medians_ms"]
        print(f"| {label} (RSS {r['caller_rss_bytes'] / 2**20:,.0f} MiB) | {ms['fork+waitpid']:.2f} ms "
              f"| {ms['fork']:.2f} ms | {1.3 * ms['fork+waitpid'] + 1:.2f} ms | {ms['forkserver']:.2f} ms "
              f"| {r['forked_peak_process_rss_bytes'] / 2**20:,.0f} MiB |")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
