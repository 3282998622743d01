"""Puts taskgauge beside a psutil sampling loop and the /proc floor in one run.

Run it through bench/run.sh, which installs everything and builds the floor
reader. Prints one markdown table (each figure the median [min-max] over the
repeats, each ratio taken per repeat between runs made back to back) and
writes it, with the machine it ran on, to the file given by --out.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import multiprocessing
import os
import platform
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator

import combined_taskgauge
import taskgauge_pid
from taskgauge import _engine

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import tree  # noqa: E402

EXTRA_IDLE = 600


@dataclass
class Plan:
    repeats: int = 5
    cost_hold: float = 1.0        # seconds taskgauge and the floor sample a tree in section 1
    peer_hold: float = 0.6        # seconds the psutil loop does (it is slower to run, not to measure)
    cost_interval: float = 0.01
    rate_repeats: int = 3
    rate_holds: dict[float, float] = field(default_factory=lambda: {0.001: 1.0, 0.01: 1.0, 0.1: 2.0})
    accuracy_repeats: int = 3
    busy_seconds: float = 2.0
    short_children: int = 20
    ram_mb: int = 300
    long_run: float = 30.0
    long_interval: float = 0.001
    runner_repeats: int = 15
    big_repeats: int = 5
    big_tree_hold: float = 3.0


QUICK = Plan(repeats=1, cost_hold=0.3, peer_hold=0.3, rate_repeats=1, rate_holds={0.001: 0.3, 0.01: 0.3, 0.1: 0.5},
             accuracy_repeats=1, busy_seconds=0.6, short_children=5, ram_mb=100, long_run=2.0, runner_repeats=3, big_repeats=1,
             big_tree_hold=1.0)


# ---------------------------------------------------------------- helpers

def cpu_seconds() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def process_count() -> int:
    return sum(1 for e in os.listdir("/proc") if e.isdigit())


def fmt(values: list[float], digits: int = 0, scale: float = 1.0, suffix: str = "") -> str:
    if not values:
        return "-"
    v = [x * scale for x in values]
    med = statistics.median(v)
    if len(v) == 1:
        return f"{med:,.{digits}f}{suffix}"
    return f"{med:,.{digits}f}{suffix} [{min(v):,.{digits}f}-{max(v):,.{digits}f}]"


@dataclass
class Row:
    measure: str
    case: str
    ours: str
    peer: str = "-"
    reference: str = "-"
    open_floor: str = "-"
    vs_peer: str = "-"
    vs_reference: str = "-"
    target: str = ""
    holds: str = ""


def verdict(ok: bool) -> str:
    return "yes" if ok else "**no**"


class Helper:
    """A tree of the given shape in its own session, rooted in a helper process."""

    def __init__(self, shape: str) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "tree.py"), shape],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.close()
            raise RuntimeError(f"tree helper for {shape} did not start")
        self.pid = self.proc.pid

    def close(self) -> None:
        if self.proc.stdin:
            with contextlib.suppress(OSError):
                self.proc.stdin.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


@contextlib.contextmanager
def helper_tree(shape: str) -> Iterator[Helper]:
    h = Helper(shape)
    try:
        yield h
    finally:
        h.close()


def run_json(cmd: list[str]) -> dict:
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def monitor(target: Callable[[], None], timeout: float, interval: float) -> tuple[dict, float]:
    """One monitored run; also the calling process's CPU seconds during it."""
    c0 = cpu_seconds()
    result = combined_taskgauge.combined_resource_monitor(target, timeout, interval)
    return result, cpu_seconds() - c0


def tree_target(shape: str, hold: float) -> Callable[[], None]:
    def target() -> None:
        children = tree.grow(tree.SHAPES[shape])
        try:
            time.sleep(hold)
        finally:
            tree.teardown(children)
    return target


def nothing() -> None:
    return None


# ---------------------------------------------------------------- section 1

def engine_tree_target(shape: str, hold: float) -> Callable[[], tuple[bytes, int]]:
    inner = tree_target(shape, hold)

    def target() -> tuple[bytes, int]:
        inner()
        return b"", 0
    return target


def cost_per_sample(plan: Plan, floor: str, rows: list[Row], host: str) -> None:
    interval = plan.cost_interval
    extra = host.startswith("+")
    for shape in ("1", "32", "32chain", "128"):
        members = tree.members(tree.SHAPES[shape])
        (ours, peer, ref, orc, r_peer, r_ref, loads, peer_loads, ref_loads, peer_rates,
         engine, r_engine) = ([] for _ in range(12))
        with helper_tree(shape) as helper:
            for _ in range(plan.repeats):
                result, cpu = monitor(tree_target(shape, plan.cost_hold), plan.cost_hold + 30, interval)
                if result["max_process_count"] != members or result["sample_count"] == 0:
                    raise RuntimeError(f"taskgauge saw {result['max_process_count']} members of {members}")
                tg = cpu * 1e6 / result["sample_count"]
                c0 = cpu_seconds()
                er = _engine.measure_fork(engine_tree_target(shape, plan.cost_hold), interval=interval)
                eng = (cpu_seconds() - c0) * 1e6 / len(er["timeline"]["t"])
                fk = run_json([floor, str(helper.pid), str(plan.cost_hold), str(interval), "kept"])
                fl = run_json([floor, str(helper.pid), str(plan.cost_hold), str(interval)])
                ps = run_json([sys.executable, str(HERE / "psutil_loop.py"), str(helper.pid),
                               str(plan.peer_hold), str(interval)])
                for r in (fk, fl, ps):
                    if r["members"] != members:
                        raise RuntimeError(f"a peer saw {r['members']} members of {members}")
                ours.append(tg)
                engine.append(eng)
                ref.append(fk["cpu_us_per_sample"])
                orc.append(fl["cpu_us_per_sample"])
                peer.append(ps["cpu_us_per_sample"])
                r_peer.append(tg / ps["cpu_us_per_sample"])
                r_ref.append(tg / fk["cpu_us_per_sample"])
                r_engine.append(eng / fk["cpu_us_per_sample"])
                loads.append(cpu / result["execution_time_seconds"])
                peer_loads.append(ps["cpu_per_wall"])
                ref_loads.append(fk["cpu_per_wall"])
                peer_rates.append(ps["samples"] / ps["due"])
        label = {"1": "1", "32": "32 fan-out", "32chain": "32 chain of 8", "128": "128"}[shape]
        limit = 1.5 if shape == "1" else 1.3
        target, ok = f"<= {limit} x kept floor", statistics.median(r_ref) <= limit
        if shape == "32":
            share = 40 if extra else 15
            target += f", <= 1/{share} psutil"
            ok = ok and statistics.median(r_peer) <= 1 / share
        rows.append(Row("1 cost per sample, CPU us", f"tree {label}, {host}",
                        fmt(ours, 0), fmt(peer, 0), fmt(ref, 0), fmt(orc, 0), fmt(r_peer, 3), fmt(r_ref, 2),
                        target, verdict(ok)))
        rows.append(Row("1 engine (measure_fork) cost per sample, CPU us", f"tree {label}, {host}",
                        fmt(engine, 0), reference=fmt(ref, 0), open_floor=fmt(orc, 0),
                        vs_reference=fmt(r_engine, 2)))
        if shape == "32":
            rows.append(Row("1 own load, CPU s per wall s at 10 ms", f"tree 32 fan-out, {host}",
                            fmt(loads, 3), fmt(peer_loads, 3), fmt(ref_loads, 3), "-",
                            fmt([a / b for a, b in zip(loads, peer_loads)], 3),
                            fmt([a / b for a, b in zip(loads, ref_loads)], 2),
                            "<= 0.07 core", verdict(statistics.median(loads) <= 0.07)))
            rows.append(Row("1 psutil loop's rate at 10 ms (samples / due)", f"tree 32 fan-out, {host}",
                            "-", fmt(peer_rates, 0, 100, "%")))


def bare_fork() -> None:
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)


def fixed_cost(plan: Plan, rows: list[Row]) -> None:
    """The per-call part of the parent's CPU (fork, inventories, result), for
    reading section 1, beside a bare os.fork and waitpid of the same process
    at the same moment: what no call that forks can go below."""
    costs, samples, engine, forks = [], [], [], []
    for _ in range(max(plan.repeats, 3) * 4):
        result, cpu = monitor(nothing, 10.0, plan.cost_interval)
        costs.append(cpu * 1e6)
        samples.append(result["sample_count"])
        c0 = cpu_seconds()
        _engine.measure_fork(lambda: (b"", 0), interval=plan.cost_interval)
        engine.append((cpu_seconds() - c0) * 1e6)
        c0 = cpu_seconds()
        bare_fork()
        forks.append((cpu_seconds() - c0) * 1e6)
    for case, figures in ((f"combined_resource_monitor, samples taken: {fmt(samples, 0)}", costs),
                          ("taskgauge._engine.measure_fork", engine)):
        rows.append(Row("1 fixed CPU per call, us (callable that returns at once; truth: bare os.fork + waitpid)",
                        case, fmt(figures, 0), reference=fmt(forks, 0),
                        vs_reference=fmt([a / b for a, b in zip(figures, forks)], 2),
                        target="< 600", holds=verdict(statistics.median(figures) < 600)))


# ---------------------------------------------------------------- section 2

def keeping_rate(plan: Plan, rows: list[Row]) -> None:
    for interval, hold in plan.rate_holds.items():
        for shape in ("1", "32"):
            rates = []
            for _ in range(plan.rate_repeats):
                result, _ = monitor(tree_target(shape, hold), hold + 30, interval)
                due = result["execution_time_seconds"] / interval
                rates.append(result["sample_count"] / due)
            target, ok = "", None
            if interval == 0.01 and shape == "32":
                target, ok = ">= 95%", statistics.median(rates) >= 0.95
            if interval == 0.001 and shape == "1":
                target, ok = "100%", statistics.median(rates) >= 0.995
            rows.append(Row("2 rate, samples / cycles due", f"{interval * 1000:g} ms, tree {shape}",
                            fmt(rates, 1, 100, "%"), target=target,
                            holds="" if ok is None else verdict(ok)))
    # A tree far larger than the descriptor budget (a quarter of the soft
    # RLIMIT_NOFILE, at most 4096, against three descriptors per member).
    big = 2000
    hold = plan.big_tree_hold
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    rates = []
    for _ in range(plan.rate_repeats):
        def target() -> None:
            children = tree.grow(tree.fan_out(big))
            try:
                time.sleep(hold)
            finally:
                tree.teardown(children)
        result, _ = monitor(target, hold + 60, 0.1)
        if result["max_process_count"] != big:
            raise RuntimeError(f"taskgauge saw {result['max_process_count']} members of {big}")
        rates.append(result["sample_count"] / (result["execution_time_seconds"] / 0.1))
    rows.append(Row("2 rate, samples / cycles due", f"100 ms, tree {big} idle, descriptor limit {soft}",
                    fmt(rates, 1, 100, "%"), target="100%",
                    holds=verdict(statistics.median(rates) >= 0.995)))


# ---------------------------------------------------------------- section 3

def busy_target(path: str, processes: int, seconds: float) -> Callable[[], None]:
    def spin(until: float) -> None:
        while time.monotonic() < until:
            pass

    def target() -> None:
        t0 = time.monotonic()
        until = t0 + seconds
        kids = []
        for _ in range(processes - 1):
            pid = os.fork()
            if pid == 0:
                try:
                    spin(until)
                finally:
                    os._exit(0)
            kids.append(pid)
        spin(until)
        for pid in kids:
            os.waitpid(pid, 0)
        wall = time.monotonic() - t0
        own = resource.getrusage(resource.RUSAGE_SELF)
        kids_ru = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = own.ru_utime + own.ru_stime + kids_ru.ru_utime + kids_ru.ru_stime
        Path(path).write_text(json.dumps({"cpu_pct": 100.0 * cpu / wall}))
    return target


def ram_target(path: str, mb: int, hold: float) -> Callable[[], None]:
    def target() -> None:
        block = b"\x01" * (mb << 20)  # written through, so every page is resident
        time.sleep(hold)
        with open("/proc/self/status") as f:
            hwm_kb = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        Path(path).write_text(json.dumps({"vmhwm_mb": hwm_kb / 1024.0}))
        del block
    return target


def short_children_target(path: str, children: int) -> Callable[[], None]:
    """Children shorter than the interval, one after the other: their time
    reaches the tree only through the parent that waited for them."""
    def target() -> None:
        for _ in range(children):
            subprocess.run([sys.executable, "-c", "sum(range(3*10**6))"], check=True)
        own = resource.getrusage(resource.RUSAGE_SELF)
        kids_ru = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = own.ru_utime + own.ru_stime + kids_ru.ru_utime + kids_ru.ru_stime
        Path(path).write_text(json.dumps({"cpu_seconds": cpu}))
    return target


def cpu_seconds_seen(result: dict) -> float:
    return result["cpu_avg"] / 100.0 * result["execution_time_seconds"]


def accuracy(plan: Plan, rows: list[Row]) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        truth_file = os.path.join(tmp, "truth.json")
        def against_truth(make_target, result_key, truth_key, interval=0.1):
            """Runs the target plan.accuracy_repeats times; our figure, the
            kernel's and their ratio per repeat. result_key may be a function
            of the result."""
            ours, truth, ratio = [], [], []
            for _ in range(plan.accuracy_repeats):
                result, _ = monitor(make_target(), 30.0, interval)
                t = json.loads(Path(truth_file).read_text())[truth_key]
                figure = result_key(result) if callable(result_key) else result[result_key]
                ours.append(figure)
                truth.append(t)
                ratio.append(figure / t)
            return ours, truth, ratio

        for processes in (1, 2):
            ours, truth, ratio = against_truth(
                lambda: busy_target(truth_file, processes, plan.busy_seconds), "cpu_avg", "cpu_pct")
            err = abs(statistics.median(ratio) - 1)
            rows.append(Row("3 accuracy: cpu_avg % vs the tree's rusage", f"{processes} busy process(es), 100 ms",
                            fmt(ours, 1), reference=fmt(truth, 1), vs_reference=fmt(ratio, 3),
                            target="within 5%", holds=verdict(err <= 0.05)))
        # Intervals of a few clock ticks, where the /proc/stat total barely moves.
        for interval in (0.001, 0.002, 0.005, 0.01):
            ours, truth, ratio = against_truth(
                lambda: busy_target(truth_file, 1, plan.busy_seconds), "cpu_avg", "cpu_pct", interval)
            err = abs(statistics.median(ratio) - 1)
            rows.append(Row("3 accuracy: cpu_avg % vs the tree's rusage",
                            f"1 busy process, {interval * 1000:g} ms",
                            fmt(ours, 1), reference=fmt(truth, 1), vs_reference=fmt(ratio, 3),
                            target="within 5%", holds=verdict(err <= 0.05)))
        ours, truth, ratio = against_truth(
            lambda: short_children_target(truth_file, plan.short_children), cpu_seconds_seen,
            "cpu_seconds")
        err = abs(statistics.median(ratio) - 1)
        rows.append(Row("3 accuracy: cpu_avg × time, CPU-s vs the callable's rusage",
                        f"{plan.short_children} short children in turn, 100 ms",
                        fmt(ours, 2), reference=fmt(truth, 2), vs_reference=fmt(ratio, 3),
                        target="within 5%", holds=verdict(err <= 0.05)))
        ours, truth, ratio = against_truth(
            lambda: ram_target(truth_file, plan.ram_mb, 1.0), "ram_max", "vmhwm_mb")
        err = abs(statistics.median(ratio) - 1)
        rows.append(Row("3 accuracy: ram_max MB vs the child's VmHWM", f"{plan.ram_mb} MB held 1 s, 100 ms",
                        fmt(ours, 1), reference=fmt(truth, 1), vs_reference=fmt(ratio, 4),
                        target="within 2%", holds=verdict(err <= 0.02)))


# ---------------------------------------------------------------- section 4

def status_kb(key: str) -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


def long_run_child(seconds: float, interval: float) -> None:
    """Runs in a fresh interpreter so the peak RSS is this run's alone."""
    def sleeper() -> None:
        time.sleep(seconds)

    def short() -> None:
        time.sleep(0.2)

    combined_taskgauge.combined_resource_monitor(short, 10.0, interval)  # first-call allocations
    hwm0, rss0 = status_kb("VmHWM"), status_kb("VmRSS")
    result = combined_taskgauge.combined_resource_monitor(sleeper, seconds + 30, interval)
    hwm1, rss1 = status_kb("VmHWM"), status_kb("VmRSS")
    print(json.dumps({"hwm_growth_kb": hwm1 - hwm0, "rss_growth_kb": rss1 - rss0,
                      "samples": result["sample_count"], "due": result["execution_time_seconds"] / interval}))


def long_run(plan: Plan, rows: list[Row]) -> None:
    r = run_json([sys.executable, __file__, "--long-run-child", str(plan.long_run), str(plan.long_interval)])
    rows.append(Row("4 caller's peak RSS growth, kB", f"{plan.long_run:g} s at {plan.long_interval * 1000:g} ms",
                    f"{r['hwm_growth_kb']} (RSS {r['rss_growth_kb']:+d})", target="< 1024 kB",
                    holds=verdict(r["hwm_growth_kb"] < 1024)))
    rows.append(Row("4 rate in that run, samples / cycles due", f"{plan.long_run:g} s at "
                    f"{plan.long_interval * 1000:g} ms, tree 1",
                    f"{100 * r['samples'] / r['due']:.1f}% ({r['samples']} samples)"))


# ---------------------------------------------------------------- section 5

def _peer_child(conn, fn: Callable[[], object]) -> None:
    try:
        conn.send(("success", fn()))
    except Exception as e:  # the same outcome shape as the runner's
        conn.send(("error", repr(e)))
    conn.close()


def multiprocessing_peer(fn: Callable[[], object]) -> object:
    ctx = multiprocessing.get_context("fork")
    receiver, sender = ctx.Pipe(duplex=False)
    p = ctx.Process(target=_peer_child, args=(sender, fn))
    p.start()
    sender.close()
    status, value = receiver.recv()
    p.join()
    receiver.close()
    if status != "success":
        raise RuntimeError(value)
    return value


def ten_mib() -> bytes:
    return b"\x02" * (10 << 20)


def runner(plan: Plan, rows: list[Row]) -> None:
    for name, fn, repeats, check in (
            ("latency, trivial callable, ms", nothing, plan.runner_repeats, lambda v: v is None),
            ("10 MiB result, ms", ten_mib, plan.big_repeats, lambda v: isinstance(v, bytes) and len(v) == 10 << 20)):
        ours, peer, ratio = [], [], []
        multiprocessing_peer(fn)
        taskgauge_pid.run_and_monitor_gpu_on_function(fn)
        for _ in range(repeats):
            t0 = time.perf_counter()
            r = taskgauge_pid.run_and_monitor_gpu_on_function(fn)
            t1 = time.perf_counter()
            value = multiprocessing_peer(fn)
            t2 = time.perf_counter()
            if not r["function_success"] or not check(r["function_result"]):
                raise RuntimeError(f"runner failed: {r['function_error']!r}")
            if not check(value):
                raise RuntimeError("multiprocessing peer returned a wrong result")
            ours.append((t1 - t0) * 1e3)
            peer.append((t2 - t1) * 1e3)
            ratio.append((t1 - t0) / (t2 - t1))
        rows.append(Row(f"5 runner {name}", "default interval 10 ms, no GPU library",
                        fmt(ours, 2), fmt(peer, 2), vs_peer=fmt(ratio, 2),
                        target="<= multiprocessing", holds=verdict(statistics.median(ratio) <= 1.0)))


# ---------------------------------------------------------------- driver

class Extras:
    """About 600 idle processes, in a session of their own, for a busier host."""

    def __init__(self) -> None:
        self.helper: Helper | None = None

    def __enter__(self) -> "Extras":
        self.helper = Helper(str(EXTRA_IDLE + 1))
        return self

    def __exit__(self, *exc: object) -> None:
        if self.helper:
            self.helper.close()


def machine() -> str:
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    import psutil
    return (f"{os.cpu_count()} cores, {model}; Linux {platform.release()}; "
            f"Python {platform.python_version()}; psutil {psutil.__version__}")


def table(rows: list[Row]) -> str:
    head = ("| measure | case | taskgauge | psutil loop / peer | kept floor / truth | open-read-close floor "
            "| taskgauge / peer | taskgauge / (kept floor or truth) | target | holds |")
    lines = [head, "|" + "---|" * 10]
    for r in rows:
        lines.append(f"| {r.measure} | {r.case} | {r.ours} | {r.peer} | {r.reference} | {r.open_floor} "
                     f"| {r.vs_peer} | {r.vs_reference} | {r.target} | {r.holds} |")
    return "\n".join(lines)


SECTIONS = ("cost", "rate", "accuracy", "memory", "runner")


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "--long-run-child":
        long_run_child(float(sys.argv[2]), float(sys.argv[3]))
        return 0
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--floor", required=True, help="the built floor reader")
    ap.add_argument("--out", help="markdown file for the table")
    ap.add_argument("--quick", action="store_true", help="one short repeat of everything, to try the harness")
    ap.add_argument("--sections", default=",".join(SECTIONS), help="comma-separated subset of " + ",".join(SECTIONS))
    args = ap.parse_args()
    plan = QUICK if args.quick else Plan()
    sections = args.sections.split(",")

    # A SIGTERM or SIGHUP unwinds like Ctrl-C, so every helper tree is ended.
    def stop(signum: int, _frame: object) -> None:
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    started = time.monotonic()
    load_before = os.getloadavg()
    host_procs = process_count()
    rows: list[Row] = []
    busy_procs = host_procs
    try:
        if {"cost", "rate", "accuracy"} & set(sections):
            monitor(nothing, 10.0, 0.01)  # first-call costs out of the figures
        if "cost" in sections:
            print("== 1 cost per sample", file=sys.stderr, flush=True)
            fixed_cost(plan, rows)
            cost_per_sample(plan, args.floor, rows, f"host {host_procs} procs")
            with Extras():
                busy_procs = process_count()
                cost_per_sample(plan, args.floor, rows, f"+{EXTRA_IDLE} idle ({busy_procs} procs)")
        if "rate" in sections:
            print("== 2 keeping the rate", file=sys.stderr, flush=True)
            keeping_rate(plan, rows)
        if "accuracy" in sections:
            print("== 3 accuracy", file=sys.stderr, flush=True)
            accuracy(plan, rows)
        if "memory" in sections:
            print("== 4 memory of a long run", file=sys.stderr, flush=True)
            long_run(plan, rows)
        if "runner" in sections:
            print("== 5 function runner", file=sys.stderr, flush=True)
            runner(plan, rows)
    finally:
        left = tree.survivors()
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        if left:
            print(f"error: {len(left)} benchmark processes outlived their trees and were killed",
                  file=sys.stderr)
    load_after = os.getloadavg()
    header = (f"Machine: {machine()}.\n"
              f"Host: {host_procs} processes as is, {busy_procs} with the extra idle ones. "
              f"Load average (1 min) {load_before[0]:.2f} before, {load_after[0]:.2f} after; "
              f"run took {time.monotonic() - started:.0f} s{' (quick)' if args.quick else ''}.\n")
    text = header + "\n" + table(rows) + "\n"
    print(text)
    if args.out:
        Path(args.out).write_text(text)
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main())
