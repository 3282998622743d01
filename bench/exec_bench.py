"""What measuring a command or a spawned call costs, beside the plain way and
GNU time, from a small caller and from one holding 1 GiB; and the figures
beside GNU time's for the same command.

    .venv/bin/python bench/exec_bench.py [--repeats 15]

Each caller is a fresh interpreter that first holds (and has touched) the
given memory. In it, back to back and alternating so that a change in the
host's load falls on every row:
- ``subprocess.run(["/bin/true"])`` (the plain way), the same under GNU time
  (``/usr/bin/time -o /dev/null /bin/true``), ``taskgauge.run_command`` of it,
  and the engine in the tree tier (no cgroup group; ``cgroup_parent`` a
  plain folder);
- a bare interpreter that unpickles the same call (``python -c`` that loads
  the cloudpickled call from its standard input and makes it), and
  ``taskgauge.run(f, start="spawn")`` of it.
Medians of the repeats. Then, from the same caller: a command that writes
100 MiB measured by taskgauge and by GNU time (peak and minor faults), and
the largest CPU share of 20 runs of ``true`` beside cores x 100.
"""
from __future__ import annotations

import argparse
import json
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"
ALLOCATE = "b = bytearray(100 << 20); b[::4096] = b'x' * len(range(0, len(b), 4096))"
BARE_SPAWN = ("import sys, cloudpickle; fn, a, k = cloudpickle.loads(sys.stdin.buffer.read()); "
              "fn(*a, **k)")


def small_sum(n: int) -> int:
    return sum(range(n))


def caller(hold_mib: int, repeats: int) -> dict[str, object]:
    import cloudpickle  # type: ignore[import-untyped]

    import taskgauge
    from taskgauge import _engine
    held = bytearray(hold_mib << 20)
    for i in range(0, len(held), 4096):
        held[i] = 1
    call = cloudpickle.dumps((small_sum, (1000,), {}), protocol=pickle.HIGHEST_PROTOCOL)
    plain_folder = tempfile.mkdtemp()

    actions = {
        "subprocess.run": lambda: subprocess.run(["/bin/true"], check=True),
        "GNU time": lambda: subprocess.run([GNU_TIME, "-o", "/dev/null", "/bin/true"], check=True),
        "run_command": lambda: taskgauge.run_command(["/bin/true"]),
        "engine, tree tier": lambda: _engine.measure_exec(["/bin/true"], cgroup_parent=plain_folder),
        "bare interpreter": lambda: subprocess.run([sys.executable, "-c", BARE_SPAWN], input=call,
                                                   check=True),
        "run spawn": lambda: taskgauge.run(small_sum, 1000, start="spawn"),
    }
    rows: dict[str, list[float]] = {name: [] for name in actions}
    for action in actions.values():  # warm-up: imports, the caches, the GPU library probe
        action()
    for _ in range(repeats):
        for name, action in actions.items():
            start = time.perf_counter()
            action()
            rows[name].append(time.perf_counter() - start)

    command = [sys.executable, "-c", ALLOCATE]
    m = taskgauge.run_command(command, interval=0.01)
    gnu = subprocess.run([GNU_TIME, "-f", "%M %R", *command], capture_output=True, text=True,
                         check=True).stderr.split()
    shares = []
    for _ in range(20):
        r = _engine.measure_exec(["true"], interval=0.001)
        shares.append(max([r["cpu_percent_mean"], r["cpu_percent_max"], *r["timeline"]["cpu_percent"]]))
    os.rmdir(plain_folder)
    with open("/proc/self/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) * 1024
    return {"medians_ms": {k: statistics.median(v) * 1e3 for k, v in rows.items()},
            "caller_rss_bytes": rss,
            "peak_process_rss_bytes": m.peak_process_rss_bytes,
            "gnu_time_peak_bytes": int(gnu[-2]) * 1024,
            "page_faults_minor": m.to_dict().get("page_faults_minor"),
            "gnu_time_minor_faults": int(gnu[-1]),
            "accounting": m.to_dict().get("accounting"),
            "largest_cpu_share_of_20_true": max(shares), "cores": os.cpu_count()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--hold-mib", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.hold_mib is not None:
        print(json.dumps(caller(args.hold_mib, args.repeats)))
        return
    print(f"load average before: {os.getloadavg()[0]:.2f}; {args.repeats} repeats, medians")
    print("| caller | subprocess.run | GNU time | run_command | target: max(3 x plain, 3 ms) "
          "| engine, tree tier | bare interpreter + unpickle | run(start=\"spawn\") "
          "| target: 1.2 x bare |")
    print("|---|---|---|---|---|---|---|---|---|")
    figures = []
    for label, hold in (("about 20 MB", 0), ("holding 1 GiB", 1024)):
        done = subprocess.run([sys.executable, __file__, "--repeats", str(args.repeats),
                               "--hold-mib", str(hold)], capture_output=True, text=True, check=True)
        r = json.loads(done.stdout)
        figures.append((label, r))
        ms = r["medians_ms"]
        print(f"| {label} (RSS {r['caller_rss_bytes'] / 2**20:,.0f} MiB) "
              f"| {ms['subprocess.run']:.2f} ms | {ms['GNU time']:.2f} ms | {ms['run_command']:.2f} ms "
              f"| {max(3 * ms['subprocess.run'], 3.0):.2f} ms | {ms['engine, tree tier']:.2f} ms "
              f"| {ms['bare interpreter']:.1f} ms | {ms['run spawn']:.1f} ms "
              f"| {1.2 * ms['bare interpreter']:.1f} ms |")
    print()
    print("| caller | command writing 100 MiB: peak_process_rss | GNU time's peak | difference "
          "| minor faults | GNU time's | largest CPU share, 20 runs of true |")
    print("|---|---|---|---|---|---|---|")
    for label, r in figures:
        ours, gnu = r["peak_process_rss_bytes"], r["gnu_time_peak_bytes"]
        print(f"| {label} ({r['accounting']}) | {ours / 2**20:,.1f} MiB | {gnu / 2**20:,.1f} MiB "
              f"| {100 * (ours - gnu) / gnu:+.1f} % | {r['page_faults_minor']:,} "
              f"| {r['gnu_time_minor_faults']:,} | {r['largest_cpu_share_of_20_true']:.0f} % "
              f"(cores x 100 = {100 * r['cores']}) |")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
