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

import os

import _callers


def noop() -> None:
    return None


def caller(hold_mib: int, repeats: int) -> _callers.Result:
    import taskgauge
    from taskgauge.launch import _forkserver
    held = _callers.hold(hold_mib)
    _forkserver.start_server()

    def plain() -> None:
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)

    medians = _callers.medians_ms({
        "fork+waitpid": plain,
        "fork": lambda: taskgauge.run(noop, start="fork"),
        "forkserver": lambda: taskgauge.run(noop, start="forkserver")}, repeats)
    m = taskgauge.run(noop, start="fork")
    rss = _callers.caller_rss_bytes()
    del held  # held through every figure above: they are the figures of a caller this size
    return {"medians_ms": medians,
            "caller_rss_bytes": rss,
            "forked_peak_process_rss_bytes": m.peak_process_rss_bytes,
            "forked_peak_uss_bytes": m.to_dict().get("peak_uss_bytes"),
            "forked_cpu_seconds": m.cpu_seconds, "forked_wall_seconds": m.wall_seconds}


def row(label: str, r: _callers.Result) -> str:
    ms = r["medians_ms"]
    return (f"| {label} (RSS {r['caller_rss_bytes'] / 2**20:,.0f} MiB) | {ms['fork+waitpid']:.2f} ms "
            f"| {ms['fork']:.2f} ms | {1.3 * ms['fork+waitpid'] + 1:.2f} ms | {ms['forkserver']:.2f} ms "
            f"| {r['forked_peak_process_rss_bytes'] / 2**20:,.0f} MiB |")


if __name__ == "__main__":
    _callers.main(
        __file__, __doc__, caller,
        "| caller | os.fork() + waitpid | run (fork) | target: 1.3 x plain + 1 ms "
        "| fork-server call | peak_process_rss of the forked call |\n"
        "|---|---|---|---|---|---|",
        row)
