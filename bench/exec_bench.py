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

import os
import pickle
import subprocess
import sys
import tempfile
from typing import Sequence

import _callers

GNU_TIME = "/usr/bin/time"
ALLOCATE = "b = bytearray(100 << 20); b[::4096] = b'x' * len(range(0, len(b), 4096))"
BARE_SPAWN = ("import sys, cloudpickle; fn, a, k = cloudpickle.loads(sys.stdin.buffer.read()); "
              "fn(*a, **k)")


def small_sum(n: int) -> int:
    return sum(range(n))


def caller(hold_mib: int, repeats: int) -> _callers.Result:
    import cloudpickle  # type: ignore[import-untyped]

    import taskgauge
    from taskgauge import _engine
    held = _callers.hold(hold_mib)
    call = cloudpickle.dumps((small_sum, (1000,), {}), protocol=pickle.HIGHEST_PROTOCOL)
    plain_folder = tempfile.mkdtemp()

    medians = _callers.medians_ms({
        "subprocess.run": lambda: subprocess.run(["/bin/true"], check=True),
        "GNU time": lambda: subprocess.run([GNU_TIME, "-o", "/dev/null", "/bin/true"], check=True),
        "run_command": lambda: taskgauge.run_command(["/bin/true"]),
        "engine, tree tier": lambda: _engine.measure_exec(["/bin/true"], cgroup_parent=plain_folder),
        "bare interpreter": lambda: subprocess.run([sys.executable, "-c", BARE_SPAWN], input=call,
                                                   check=True),
        "run spawn": lambda: taskgauge.run(small_sum, 1000, start="spawn"),
    }, repeats)

    command = [sys.executable, "-c", ALLOCATE]
    m = taskgauge.run_command(command, interval=0.01)
    gnu = subprocess.run([GNU_TIME, "-f", "%M %R", *command], capture_output=True, text=True,
                         check=True).stderr.split()
    shares = []
    for _ in range(20):
        r = _engine.measure_exec(["true"], interval=0.001)
        shares.append(max([r["cpu_percent_mean"], r["cpu_percent_max"], *r["timeline"]["cpu_percent"]]))
    os.rmdir(plain_folder)
    rss = _callers.caller_rss_bytes()
    del held  # held through every figure above: they are the figures of a caller this size
    return {"medians_ms": medians,
            "caller_rss_bytes": rss,
            "peak_process_rss_bytes": m.peak_process_rss_bytes,
            "gnu_time_peak_bytes": int(gnu[-2]) * 1024,
            "page_faults_minor": m.to_dict().get("page_faults_minor"),
            "gnu_time_minor_faults": int(gnu[-1]),
            "accounting": m.to_dict().get("accounting"),
            "largest_cpu_share_of_20_true": max(shares), "cores": os.cpu_count()}


def row(label: str, r: _callers.Result) -> str:
    ms = r["medians_ms"]
    return (f"| {label} (RSS {r['caller_rss_bytes'] / 2**20:,.0f} MiB) "
            f"| {ms['subprocess.run']:.2f} ms | {ms['GNU time']:.2f} ms | {ms['run_command']:.2f} ms "
            f"| {max(3 * ms['subprocess.run'], 3.0):.2f} ms | {ms['engine, tree tier']:.2f} ms "
            f"| {ms['bare interpreter']:.1f} ms | {ms['run spawn']:.1f} ms "
            f"| {1.2 * ms['bare interpreter']:.1f} ms |")


def memory_table(figures: Sequence[tuple[str, _callers.Result]]) -> None:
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


if __name__ == "__main__":
    _callers.main(
        __file__, __doc__, caller,
        "| caller | subprocess.run | GNU time | run_command | target: max(3 x plain, 3 ms) "
        "| engine, tree tier | bare interpreter + unpickle | run(start=\"spawn\") "
        "| target: 1.2 x bare |\n"
        "|---|---|---|---|---|---|---|---|---|",
        row, memory_table)
