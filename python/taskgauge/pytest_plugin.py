"""pytest plugin: CPU, memory, wall-time and GPU budgets for tests, and baselines.

A test marked ``@pytest.mark.taskgauge(max_rss_mb=...)``, or any test when a
budget is set for the whole run (``--taskgauge-max-rss-mb``, the ini key
``taskgauge_max_rss_mb``, ...), is measured while its body runs; a budget
exceeded fails it. ``--taskgauge`` lists the costliest tests at the end,
``--taskgauge-json FILE`` writes every measured test's figures (and
``--taskgauge-html FILE`` the same as a page), and ``--taskgauge-baseline
FILE`` fails a test whose added memory or CPU time grew past a tolerance
since the run that wrote FILE.

How a test is measured: one engine watcher samples the pytest process's
tree for the whole session, and each test is a window of its samples. The
budgets are held against the kernel's own accounts, read as the body starts
and ends: CPU from getrusage (this process and the children it reaped) plus
/proc/<pid>/stat of descendants still running; the process's peak from
VmHWM, reset at the body's start by writing "5" to /proc/self/clear_refs.
Where the test had child processes, the tree's peak is the highest of the
kernel's figures and the window's samples (``peak_rss_exact`` is then false);
children that ran through the whole test (a session's helper process, a
pool) count at their peak with what they held at both ends, so a test shorter
than one interval still has its own peak and added memory on top of theirs.

The JSON document (layout version 1; keys are only ever added)::

    {
      "format": "taskgauge-pytest", "version": 1,
      "interval": 0.05,                  # seconds between two samples
      "baseline": null | {"path": ..., "memory_tolerance": "20%+4MiB",
                          "cpu_tolerance": "50%+0.1s"},
      "session": {                       # the whole run, this process's tree
        "wall_seconds", "cpu_seconds", "cpu_user_seconds", "cpu_system_seconds",
        "peak_rss_bytes",                # highest sampled resident size of the
                                         # tree, with xdist the controller and
                                         # every worker at once
        "tests": int,                    # measured tests
        "workers": {"gw0": {the same figures for that worker's own tree}, ...}
                                         # {} without xdist
      },
      "tests": [                         # one row per measured test, run order
        {"nodeid", "worker" (xdist worker id or null), "outcome",
         "wall_seconds", "cpu_seconds", "cpu_user_seconds", "cpu_system_seconds",
         "cpu_percent_max",              # highest sample in the test, or null
         "rss_start_bytes",              # the tree's resident size at the start
         "peak_rss_bytes",
         "added_rss_bytes",              # what the test added: the peak less
                                         # the start of the pytest process's
                                         # resident size plus each child's
                                         # unique set size, so a forked
                                         # child's copy of pytest is not in it
         "own_added_rss_bytes",          # the pytest process alone: its peak
                                         # less its own start (the kernel's)
         "held_start_bytes", "held_peak_bytes",
                                         # the two figures added_rss_bytes is
                                         # the difference of: the pytest
                                         # process's resident size plus each
                                         # child's unique set size
         "peak_rss_exact", "peak_rss_at_seconds",
         "peak_uss_bytes",               # null: not read per test (its cost
                                         # grows with the pytest process)
         "peak_gpu_memory_bytes", "peak_gpu_memory_at_seconds",
         "max_processes",
         "page_faults_minor", "page_faults_major",
         "context_switches_voluntary", "context_switches_involuntary",
         "io_read_bytes", "io_write_bytes",
                                         # these six as GNU time counts them:
                                         # the pytest process and the children
                                         # it reaped during the test
         "budgets": {"max_rss_mb": 500.0, ...},
         "exceeded": ["taskgauge budget ... exceeded: ...", ...],
         "baseline": null (no baseline given) | {
             "status": "compared" | "missing",
             "figures": {"added_rss_bytes" (or "own_added_rss_bytes" where
                         either run's peak holds sampled children) | "cpu_seconds":
                         {"old", "new", "change", "allowed", "grew_past"}},
             "exceeded": [message, ...]}}
      ]
    }

Bytes are bytes and seconds are seconds; figures a person reads (messages,
the terminal summary) are in MiB, labelled MiB.
"""
from __future__ import annotations

import bisect
import json
import math
import os
import re
import resource
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Generator, Iterable

import pytest

from taskgauge.measurement._files import BadData, cannot_write, read_json, write_text
from taskgauge.measurement._summary import mib, printable, seconds
from taskgauge.outputs.compare import session_rows

MIB = 1024 * 1024
MARKER = "taskgauge"
FORMAT = "taskgauge-pytest"
VERSION = 1
# A cut folds the samples into the tests they cover and starts a new
# watcher, so the timeline held in memory stays short in a long session.
ROTATE_SECONDS = 60.0


@dataclass(frozen=True)
class Budget:
    name: str           # the marker's keyword and the ini key without its prefix
    figure: str         # what is measured, as the failure message names it
    unit: str
    help: str


BUDGETS: dict[str, Budget] = {b.name: b for b in (
    Budget("max_rss_mb", "peak RSS", "MiB",
           "resident memory of the test's process tree at its peak, in MiB"),
    Budget("max_added_rss_mb", "added RSS", "MiB",
           "what the test added: its process tree's peak resident memory above "
           "the resident size at the test's start, in MiB"),
    Budget("max_cpu_seconds", "CPU time", "s",
           "CPU seconds (user + system) of the test's process tree"),
    Budget("max_wall_seconds", "wall time", "s", "seconds the test body took"),
    Budget("max_gpu_memory_mb", "peak GPU memory", "MiB",
           "GPU memory of the test's processes at its peak on any one GPU, in MiB"),
)}


@dataclass(frozen=True)
class Tolerance:
    """How far a figure may grow past its baseline: old * (1 + percent/100) + floor."""
    percent: float
    floor: float        # in the figure's unit: MiB for memory, seconds for CPU
    unit: str

    def allowed(self, old: float) -> float:
        return old * (1 + self.percent / 100) + self.floor

    def __str__(self) -> str:
        return f"{self.percent:g}%+{self.floor:g}{self.unit}"


# The floors keep an unchanged rerun green: a test that allocates or computes
# almost nothing varies by large ratios of tiny figures.
TOLERANCES = {
    "baseline_memory": ("added_rss_bytes", "added memory", "MiB", "20%+4MiB"),
    "baseline_cpu": ("cpu_seconds", "CPU time", "s", "50%+0.1s"),
}
_TOLERANCE_TEXT = re.compile(
    r"^\s*(?:(?P<percent>\d+(?:\.\d*)?|\.\d+)\s*%)?\s*(?:(?(percent)\+)\s*"
    r"(?P<floor>\d+(?:\.\d*)?|\.\d+)\s*(?P<unit>[A-Za-z]*))?\s*$")


def parse_tolerance(text: object, unit: str, where: str) -> Tolerance:
    """'20%', '20%+4MiB' or '4MiB' (the unit may be left out), else a usage error."""
    match = _TOLERANCE_TEXT.match(text) if isinstance(text, str) else None
    if (match is None or (match["percent"] is None and match["floor"] is None)
            or (match["unit"] or "") not in ("", unit)):
        raise pytest.UsageError(
            f"{where}: expected a tolerance such as '20%', '20%+4{unit}' or '4{unit}', "
            f"got {text!r}")
    return Tolerance(float(match["percent"] or 0), float(match["floor"] or 0), unit)


budgets_key = pytest.StashKey[dict[str, float]]()
tolerances_key = pytest.StashKey[dict[str, Tolerance]]()


def _option(name: str) -> str:
    return "--taskgauge-" + name.replace("_", "-")


def _ini(name: str) -> str:
    return "taskgauge_" + name


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("taskgauge", "CPU, memory, wall-time and GPU budgets of tests")
    group.addoption("--taskgauge", action="store_true", default=False,
                    help="measure every test and list the ones with the highest CPU "
                         "seconds and peak RSS at the end, with the session's own figures")
    group.addoption("--taskgauge-top", type=int, default=None, metavar="N",
                    help="how many tests --taskgauge lists (default 5; 0 for all)")
    group.addoption("--taskgauge-json", default=None, metavar="FILE",
                    help="measure every test and write their figures to FILE as JSON")
    group.addoption("--taskgauge-html", default=None, metavar="FILE",
                    help="measure every test and write a report of them to FILE as one "
                         "self-contained HTML page (a sortable table of the tests)")
    group.addoption("--taskgauge-interval", default=None, metavar="S",
                    help="seconds between two samples while tests run (default 0.05)")
    parser.addini("taskgauge_interval", "seconds between two samples (default 0.05)",
                  default=None)
    for budget in BUDGETS.values():
        group.addoption(_option(budget.name), default=None, metavar="N",
                        dest=_ini(budget.name),
                        help=f"budget for every test: {budget.help}; a marker overrides it")
        parser.addini(_ini(budget.name), f"budget for every test: {budget.help}",
                      default=None)
    group.addoption("--taskgauge-baseline", default=None, metavar="FILE",
                    help="measure every test and fail one whose added memory or CPU "
                         "seconds grew past a tolerance since the --taskgauge-json FILE")
    for name, (_, label, unit, default) in TOLERANCES.items():
        help = (f"how far a test's {label} may grow past the baseline: PCT%%, "
                f"PCT%%+N{unit} or N{unit} (default {default}); a marker overrides it")
        group.addoption(_option(name), default=None, metavar="TOL", dest=_ini(name), help=help)
        parser.addini(_ini(name), help.replace("%%", "%"), default=None)


def _number(text: object, where: str, *, positive: bool = False) -> float:
    """A budget value: a real, finite, non-negative number, else a usage error."""
    if isinstance(text, bool):
        raise pytest.UsageError(f"{where}: expected a number, got {text!r}")
    if isinstance(text, (int, float)):
        value = float(text)
    elif isinstance(text, str):
        try:
            value = float(text.strip())
        except ValueError:
            raise pytest.UsageError(f"{where}: expected a number, got {text!r}") from None
    else:
        raise pytest.UsageError(
            f"{where}: expected a number, got {type(text).__name__} {text!r}")
    if not math.isfinite(value) or value < 0 or (positive and value == 0):
        need = "a positive" if positive else "a non-negative"
        raise pytest.UsageError(f"{where}: expected {need} finite number, got {text!r}")
    return value


def _setting(config: pytest.Config, name: str) -> tuple[object, str] | None:
    """The command line's value, else the ini file's, with where it came from."""
    value = config.getoption(_ini(name))
    if value is not None:
        return value, _option(name)
    ini = config.getini(_ini(name))
    if ini not in (None, "", []):
        return ini, f"ini key {_ini(name)}"
    return None


def load_baseline(path: str) -> dict[str, dict[str, Any]]:
    """The rows of a --taskgauge-json document by test id, every figure
    checked; a usage error, before any test runs, for anything else (a fifo,
    a file of another tool, a figure that is a string, NaN or out of range)."""
    try:
        return session_rows(read_json(path))
    except BadData as error:
        message = str(error)
        if not message.startswith(path):
            message = f"{path}: {message}"
        raise pytest.UsageError(f"--taskgauge-baseline: {printable(message)}") from None


def _check_output(option: str, path: str | None) -> None:
    """A report's path can be written, checked before the first test rather
    than found after the last."""
    if path is None:
        return
    reason = cannot_write(path) if path else "an empty path"
    if reason is not None:
        raise pytest.UsageError(printable(f"{option} {path}: {reason}"))


# ------------------------------------------------------------ the kernel's accounts

_TICK = os.sysconf("SC_CLK_TCK")
_PAGE = os.sysconf("SC_PAGE_SIZE")


def _read(path: str) -> bytes | None:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        return os.read(fd, 65536)
    except OSError:
        return None
    finally:
        os.close(fd)


# Linux's __WALL: children whatever signal they report their end with.
_WALL = 0x40000000


def _has_children() -> bool:
    """Whether this process has a child, running or ended and not yet reaped.

    One system call, where walking the children files costs one read per
    thread; WNOWAIT leaves whatever it finds to be reaped by its owner.
    """
    try:
        os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT | _WALL)
    except ChildProcessError:
        return False
    return True


def _descendants(pid: int) -> dict[int, tuple[float, float, int]]:
    """Every running descendant of pid (this process): (user s, system s,
    resident bytes).

    The times include what each reaped of its own children (cutime, cstime),
    so a grandchild's CPU is counted once, live or reaped. A process that
    ends while it is read is left out.
    """
    found: dict[int, tuple[float, float, int]] = {}
    if not _has_children():
        return found
    stack = [pid]
    while stack:
        parent = stack.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for tid in tasks:
            for child in (_read(f"/proc/{parent}/task/{tid}/children") or b"").split():
                member = int(child)
                if member in found:
                    continue
                stat = _read(f"/proc/{member}/stat")
                if stat is None:
                    continue
                # Fields from the one after the command name's last ')': state is 3.
                fields = stat[stat.rindex(b")") + 2:].split()
                found[member] = ((int(fields[11]) + int(fields[13])) / _TICK,
                                 (int(fields[12]) + int(fields[14])) / _TICK,
                                 int(fields[21]) * _PAGE)
                stack.append(member)
    return found


@dataclass
class _Reading:
    """The kernel's accounts of this process's tree at one moment."""
    mono: float
    self_usage: Any           # resource.struct_rusage
    children_usage: Any
    members: dict[int, tuple[float, float, int]]

    @classmethod
    def now(cls, pid: int) -> _Reading:
        return cls(time.monotonic(), resource.getrusage(resource.RUSAGE_SELF),
                   resource.getrusage(resource.RUSAGE_CHILDREN), _descendants(pid))

    def cpu(self) -> tuple[float, float]:
        user = self.self_usage.ru_utime + self.children_usage.ru_utime
        system = self.self_usage.ru_stime + self.children_usage.ru_stime
        for member_user, member_system, _ in self.members.values():
            user += member_user
            system += member_system
        return user, system


# struct_rusage's positions of ru_minflt, ru_majflt, ru_nvcsw, ru_nivcsw,
# ru_inblock and ru_oublock: indexing is a fair part of a test's cost here.
_RUSAGE_COUNTS = (6, 7, 14, 15, 9, 10)


def _children_changed(before: Any, after: Any) -> bool:
    """Whether a child was reaped in between: every process that ran faults pages."""
    return (after.ru_minflt, after.ru_utime, after.ru_stime) != (
        before.ru_minflt, before.ru_utime, before.ru_stime)


class _Window:
    """One test's span: the kernel's accounts at its ends, its row, its samples."""
    __slots__ = ("start", "rss_start", "held_start", "own_rss_start", "sampler_cpu", "end",
                 "row", "tree", "cpu_samples")

    def __init__(self, start: _Reading, rss_start: int, held_start: int,
                 own_rss_start: int, sampler_cpu: tuple[float, float]) -> None:
        self.start = start
        self.sampler_cpu = sampler_cpu
        self.rss_start = rss_start
        self.held_start = held_start
        self.own_rss_start = own_rss_start
        self.end: _Reading | None = None
        self.row: dict[str, Any] = {}
        self.tree = bool(start.members)
        self.cpu_samples: tuple[list[float], list[float]] | None = None


class _Gauge:
    """One engine watcher for the whole session; each test a window of its samples."""

    def __init__(self, interval: float, gpu: bool = True) -> None:
        self.interval = interval
        self.gpu = gpu
        self.pid = os.getpid()
        self._statm = os.open("/proc/self/statm", os.O_RDONLY | os.O_CLOEXEC)
        self._status = os.open("/proc/self/status", os.O_RDONLY | os.O_CLOEXEC)
        try:
            self._clear: int | None = os.open("/proc/self/clear_refs", os.O_WRONLY | os.O_CLOEXEC)
        except OSError:
            self._clear = None  # the peak then comes from the samples alone
        self._watcher: Any = None
        self._held: Any = None
        self._origin = 0.0
        self._pending: list[_Window] = []
        self.peak_tree_bytes = 0
        self.session_start = _Reading.now(self.pid)
        self._start_watcher()

    def _start_watcher(self) -> None:
        from taskgauge import _engine
        self._origin = time.monotonic()
        # The pytest process's own smaps_rollup is never read: its cost grows
        # with the process. Its children's are, for what they added.
        self._watcher = _engine.Watcher(self.pid, self.interval, self.gpu, rollups=False)

    def close(self) -> None:
        self.cut(restart=False)
        self._held = None
        for fd in (self._statm, self._status, self._clear):
            if fd is not None:
                os.close(fd)
        self._clear = None

    def _rss(self) -> int:
        return int(os.pread(self._statm, 256, 0).split()[1]) * _PAGE

    def _hwm(self) -> int | None:
        status = os.pread(self._status, 8192, 0)
        at = status.find(b"VmHWM:")
        return None if at < 0 else int(status[at + 6:status.index(b"kB", at)]) * 1024

    def _held_bytes(self, members: dict[int, tuple[float, float, int]], rss: int) -> int:
        """The tree's memory with the pages children share with their parents
        counted once: this process's resident size plus each descendant's
        unique set size (the samples' held_bytes, read now)."""
        if not members:
            return rss
        if self._held is None:
            from taskgauge import _engine
            self._held = _engine.HeldMemory(self.pid)
        return int(self._held.read())

    def begin(self) -> _Window:
        members = _descendants(self.pid)
        rss = self._rss()
        held = self._held_bytes(members, rss)
        if self._clear is not None:
            # From here VmHWM is the highest resident size since the test began.
            os.write(self._clear, b"5")
        start = _Reading(time.monotonic(), resource.getrusage(resource.RUSAGE_SELF),
                         resource.getrusage(resource.RUSAGE_CHILDREN), members)
        return _Window(start, rss + sum(m[2] for m in members.values()), held, rss,
                       self._watcher.held_read_seconds())

    def end(self, window: _Window) -> dict[str, Any]:
        """The window's row from the kernel's accounts; samples folded where they matter."""
        end = _Reading.now(self.pid)
        sampler_cpu = self._watcher.held_read_seconds()
        hwm = self._hwm() if self._clear is not None else None
        window.end = end
        start = window.start
        window.tree = (window.tree or bool(end.members) or hwm is None
                       or _children_changed(start.children_usage, end.children_usage))
        user0, system0 = start.cpu()
        user1, system1 = end.cpu()
        # The watcher's reads of children's rollups run in this process and
        # grow with the children's size: the measuring's cost, not the test's.
        user1 -= sampler_cpu[0] - window.sampler_cpu[0]
        system1 -= sampler_cpu[1] - window.sampler_cpu[1]
        own_rss_end = self._rss()
        rss_end = own_rss_end + sum(m[2] for m in end.members.values())
        held_end = self._held_bytes(end.members, own_rss_end)
        # A reaped child's ru_maxrss is no help here: a child started with
        # vfork and exec inherits this process's high-water mark. Children's
        # memory comes from the samples, and from the test's two ends: what
        # the children that ran through the whole test held at both ends
        # (a helper of the session's, a pool) they held when this process
        # was at its peak, so the tree's peak is at least the two together,
        # however short the test (a sample may never fall in it).
        own_peak = max(hwm or 0, own_rss_end, window.own_rss_start)
        throughout = [pid for pid in end.members if pid in start.members]
        kept_rss = sum(min(start.members[pid][2], end.members[pid][2]) for pid in throughout)
        # Their unique pages, for what the test added: no more than they
        # held at either end, nor than their resident size.
        kept_held = min(window.held_start - window.own_rss_start, held_end - own_rss_end,
                        kept_rss) if throughout else 0
        peak = max(own_peak + kept_rss, rss_end, window.rss_start)
        # What the test added: a forked child's copy of this process is not
        # (its resident size counts every page it shares with it).
        held_peak = max(own_peak + max(kept_held, 0), held_end, window.held_start)

        s0, s1 = start.self_usage, end.self_usage
        c0, c1 = start.children_usage, end.children_usage
        minor, major, voluntary, involuntary, blocks_in, blocks_out = (
            s1[i] - s0[i] + c1[i] - c0[i] for i in _RUSAGE_COUNTS)

        window.row = {
            "wall_seconds": end.mono - start.mono,
            "cpu_seconds": max(0.0, user1 - user0) + max(0.0, system1 - system0),
            "cpu_user_seconds": max(0.0, user1 - user0),
            "cpu_system_seconds": max(0.0, system1 - system0),
            "cpu_percent_max": None,
            "rss_start_bytes": window.rss_start,
            "peak_rss_bytes": peak,
            "added_rss_bytes": held_peak - window.held_start,
            "own_added_rss_bytes": None if hwm is None else hwm - window.own_rss_start,
            "held_start_bytes": window.held_start,
            "held_peak_bytes": held_peak,
            "peak_rss_exact": not window.tree,
            "peak_rss_at_seconds": None,
            "peak_uss_bytes": None,
            "peak_gpu_memory_bytes": None,
            "peak_gpu_memory_at_seconds": None,
            "max_processes": 1 + max(len(start.members), len(end.members)),
            "page_faults_minor": minor,
            "page_faults_major": major,
            "context_switches_voluntary": voluntary,
            "context_switches_involuntary": involuntary,
            # The kernel's storage I/O accounts in 512-byte blocks (read_bytes
            # and write_bytes of /proc/<pid>/io).
            "io_read_bytes": blocks_in * 512,
            "io_write_bytes": blocks_out * 512,
        }
        self._pending.append(window)
        return window.row

    def cut(self, restart: bool = True) -> None:
        """Stops the watcher, folds its samples into the windows it covered, starts a new one."""
        watcher, origin = self._watcher, self._origin
        self._watcher = None
        if watcher is None:
            return
        timeline = watcher.stop()["timeline"]
        if restart:
            self._start_watcher()
        stamps = [origin + t for t in timeline["t"]]
        rss = list(timeline["rss_bytes"])
        held = timeline["held_bytes"]
        self.peak_tree_bytes = max(self.peak_tree_bytes, max(rss, default=0))
        for window in self._pending:
            assert window.end is not None
            lo = bisect.bisect_left(stamps, window.start.mono)
            hi = bisect.bisect_right(stamps, window.end.mono)
            if lo < hi:
                _fold(window, [s - window.start.mono for s in stamps[lo:hi]], rss[lo:hi],
                      max(held[lo:hi]),
                      list(timeline["cpu_percent"][lo:hi]), list(timeline["processes"][lo:hi]),
                      [list(gpu[lo:hi]) for gpu in timeline["gpu_memory_bytes"]])
        self._pending = []

    def due(self) -> bool:
        return time.monotonic() - self._origin >= ROTATE_SECONDS

    def session_figures(self, tests: int, peak_bytes: int) -> dict[str, Any]:
        """The session's own figures (peak_bytes: the highest of this process's
        tests); cut first, so every sample is in."""
        end = _Reading.now(self.pid)
        user0, system0 = self.session_start.cpu()
        user1, system1 = end.cpu()
        return {
            "wall_seconds": end.mono - self.session_start.mono,
            "cpu_seconds": max(0.0, user1 - user0) + max(0.0, system1 - system0),
            "cpu_user_seconds": max(0.0, user1 - user0),
            "cpu_system_seconds": max(0.0, system1 - system0),
            "peak_rss_bytes": max(self.peak_tree_bytes, peak_bytes) or None,
            "tests": tests,
        }


def _fold(window: _Window, times: list[float], rss: list[int], held_peak: int,
          cpu: list[float], processes: list[int], gpus: list[list[float]]) -> None:
    """Adds what the samples inside a test's window say to its row (held_peak:
    the highest of their held memory)."""
    row = window.row
    top = max(range(len(rss)), key=rss.__getitem__)
    if window.tree and rss[top] > row["peak_rss_bytes"]:
        row["peak_rss_bytes"] = rss[top]
    if window.tree and held_peak - window.held_start > row["added_rss_bytes"]:
        row["added_rss_bytes"] = held_peak - window.held_start
        row["held_peak_bytes"] = held_peak
    if rss[top] >= row["peak_rss_bytes"] or not window.tree:
        # Without children the kernel's peak is exact and the highest sample
        # says when it (about) was.
        row["peak_rss_at_seconds"] = times[top]
    shares = [c for c in cpu if c == c]  # NaN is not a sample
    row["cpu_percent_max"] = max(shares, default=None)
    row["max_processes"] = max(row["max_processes"], max(processes))
    for gpu in gpus:
        readings = [(value, times[i]) for i, value in enumerate(gpu) if value == value]
        if readings:
            value, at = max(readings)
            if row["peak_gpu_memory_bytes"] is None or value > row["peak_gpu_memory_bytes"]:
                row["peak_gpu_memory_bytes"] = int(value)
                row["peak_gpu_memory_at_seconds"] = at
    window.cpu_samples = (times, cpu)


# ---------------------------------------------------------------- the session

@dataclass
class _State:
    budgets: dict[str, float]
    tolerances: dict[str, Tolerance]
    interval: float
    measure_all: bool
    top: int
    json_path: str | None
    html_path: str | None
    baseline_path: str | None
    baseline: dict[str, dict[str, Any]] | None
    worker: str | None
    gauge: _Gauge | None = None
    tests: list[dict[str, Any]] = field(default_factory=list)
    workers: dict[str, dict[str, Any]] = field(default_factory=dict)
    session: dict[str, Any] | None = None
    unwritten: list[str] = field(default_factory=list)   # reports that could not be written

    def started_gauge(self) -> _Gauge:
        if self.gauge is None:
            self.gauge = _Gauge(self.interval)
        return self.gauge


state_key = pytest.StashKey[_State]()


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        f"{MARKER}(max_rss_mb=None, max_added_rss_mb=None, max_cpu_seconds=None, "
        "max_wall_seconds=None, max_gpu_memory_mb=None, baseline_memory=None, "
        "baseline_cpu=None): fail the test when its process tree exceeds a budget, or "
        "its figures grew past a tolerance over --taskgauge-baseline "
        "(None lifts a budget set for the whole run)")
    budgets = {}
    for name in BUDGETS:
        setting = _setting(config, name)
        if setting is not None:
            budgets[name] = _number(setting[0], setting[1])
    tolerances = {}
    for name, (_, _, unit, default) in TOLERANCES.items():
        value, where = _setting(config, name) or (default, "default")
        tolerances[name] = parse_tolerance(value, unit, where)
    interval_setting = (config.getoption("taskgauge_interval"), "--taskgauge-interval")
    if interval_setting[0] is None:
        interval_setting = (config.getini("taskgauge_interval"), "ini key taskgauge_interval")
    interval = (0.05 if interval_setting[0] in (None, "")
                else _number(interval_setting[0], interval_setting[1], positive=True))
    top = config.getoption("taskgauge_top")
    if top is not None and top < 0:
        raise pytest.UsageError(f"--taskgauge-top: expected 0 or more, got {top}")
    json_path = config.getoption("taskgauge_json")
    html_path = config.getoption("taskgauge_html")
    baseline_path = config.getoption("taskgauge_baseline")
    workerinput = getattr(config, "workerinput", None)
    if workerinput is None:  # the controller writes the reports
        _check_output("--taskgauge-json", json_path)
        _check_output("--taskgauge-html", html_path)
    config.stash[state_key] = _State(
        budgets=budgets, tolerances=tolerances, interval=interval,
        measure_all=bool(config.getoption("taskgauge") or json_path or html_path
                         or baseline_path or budgets),
        top=5 if top is None else top, json_path=json_path, html_path=html_path,
        baseline_path=baseline_path,
        baseline=None if baseline_path is None else load_baseline(baseline_path),
        worker=None if workerinput is None else str(workerinput["workerid"]))


def marker_settings(markers: Iterable[pytest.Mark], where: str
                    ) -> tuple[dict[str, float | None], dict[str, Tolerance]]:
    """The budgets and baseline tolerances the markers set, the nearest marker
    winning; None lifts a budget.

    Raises pytest.UsageError for positional arguments, unknown names and
    values that are not non-negative numbers (budgets) or tolerances.
    """
    budgets: dict[str, float | None] = {}
    tolerances: dict[str, Tolerance] = {}
    known = [*BUDGETS, *TOLERANCES]
    for mark in markers:  # nearest first, as Node.iter_markers yields them
        if mark.args:
            raise pytest.UsageError(
                f"{where}: @pytest.mark.{MARKER} takes keyword arguments only "
                f"({', '.join(known)}), got {mark.args!r}")
        for key, value in mark.kwargs.items():
            if key not in known:
                raise pytest.UsageError(
                    f"{where}: @pytest.mark.{MARKER} has no budget {key!r}; "
                    f"known: {', '.join(known)}")
            if key in budgets or key in tolerances:
                continue
            if key in TOLERANCES:
                if value is not None:
                    tolerances[key] = parse_tolerance(
                        value, TOLERANCES[key][2], f"{where}: @pytest.mark.{MARKER}({key}=...)")
                continue
            budgets[key] = None if value is None else _number(
                value, f"{where}: @pytest.mark.{MARKER}({key}=...)")
    return budgets, tolerances


def effective_budgets(session_budgets: dict[str, float],
                      marked: dict[str, float | None]) -> dict[str, float]:
    merged: dict[str, float | None] = {**session_budgets, **marked}
    return {key: value for key, value in merged.items() if value is not None}


def pytest_collection_modifyitems(session: pytest.Session, config: pytest.Config,
                                  items: list[pytest.Item]) -> None:
    # Checked at collection, so a mistyped budget stops the run as a usage
    # error before any test runs, instead of failing (or passing) one test.
    state = config.stash[state_key]
    for item in items:
        marks = list(item.iter_markers(name=MARKER))
        marked, tolerances = marker_settings(marks, item.nodeid)
        if marks or state.measure_all:
            item.stash[budgets_key] = effective_budgets(state.budgets, marked)
            item.stash[tolerances_key] = {**state.tolerances, **tolerances}


def pytest_sessionstart(session: pytest.Session) -> None:
    state = session.config.stash[state_key]
    if state.measure_all:
        # Started before any test, so the session's figures cover the whole
        # run (with xdist, on the controller: every worker it starts).
        state.started_gauge()


# ------------------------------------------------------------- the figures

def _cpu_crossing(times: list[float], cpu_percent: list[float],
                  limit_seconds: float) -> float | None:
    """When the sampled CPU time first went past limit_seconds (an estimate:
    CPU share integrated over the samples)."""
    spent, previous = 0.0, 0.0
    for at, share in zip(times, cpu_percent):
        if share == share:
            spent += share / 100 * (at - previous)
        previous = at
        if spent > limit_seconds:
            return at
    return None


def _at(seconds: float | None, prefix: str) -> str:
    return "" if seconds is None else f" {prefix} {seconds:.2f} s into the test"


def exceeded(budgets: dict[str, float], row: dict[str, Any],
             cpu_samples: tuple[list[float], list[float]] | None = None) -> list[str]:
    """One message per budget the test went over; cpu_samples (seconds into the
    test, CPU %) say when a CPU budget was passed."""
    over = []
    for name, limit in budgets.items():
        budget = BUDGETS[name]
        if name == "max_rss_mb":
            value, at = row["peak_rss_bytes"] / MIB, _at(row["peak_rss_at_seconds"], "peak at")
        elif name == "max_added_rss_mb":
            value = row["added_rss_bytes"] / MIB
            # What the test added is the held memory's peak less its start:
            # a child's pages shared with pytest (a forked copy's) or with
            # other processes are in the tree's resident size, not in it.
            # The message gives the two figures it is the difference of.
            peak = row.get("held_peak_bytes", row["peak_rss_bytes"])
            start = row.get("held_start_bytes", row["rss_start_bytes"])
            held = (peak, start) != (row["peak_rss_bytes"], row["rss_start_bytes"])
            at = (f" (peak {mib(peak)} less {mib(start)} at the start"
                  f"{', pages its child processes share counted once' if held else ''})"
                  f"{_at(row['peak_rss_at_seconds'], 'peak at')}")
        elif name == "max_cpu_seconds":
            value = row["cpu_seconds"]
            at = "" if cpu_samples is None else _at(
                _cpu_crossing(*cpu_samples, limit), "went past it at about")
        elif name == "max_wall_seconds":
            value, at = row["wall_seconds"], ""
        else:
            if row["peak_gpu_memory_bytes"] is None:
                continue  # no GPU memory known: nothing measured to hold against it
            value = row["peak_gpu_memory_bytes"] / MIB
            at = _at(row["peak_gpu_memory_at_seconds"], "peak at")
        if value > limit:
            over.append(f"taskgauge budget {name}={limit:g} exceeded: "
                        f"{budget.figure} {value:.3f} {budget.unit}{at}")
    return over


def compare_with_baseline(row: dict[str, Any], old: dict[str, Any] | None,
                          tolerances: dict[str, Tolerance], source: str) -> dict[str, Any]:
    """The row's figures beside its baseline row; a message per figure grown past its tolerance."""
    if old is None:
        return {"status": "missing", "figures": {}, "exceeded": []}
    figures, messages = {}, []
    for name, (key, label, unit, _) in TOLERANCES.items():
        if key == "added_rss_bytes" and not (old.get("peak_rss_exact", True)
                                             and row["peak_rss_exact"]):
            # Children's memory is sampled: a short child is caught at its
            # peak in one run and missed in the next (unchanged reruns of
            # this project's own tests moved such peaks by 0-950 MiB, forked
            # copies of pytest then counted). The pytest process's own part
            # is the kernel's, and is compared.
            key, label = "own_added_rss_bytes", "added memory of the pytest process itself"
        before, now = old.get(key), row.get(key)
        if not isinstance(before, (int, float)) or now is None:
            continue  # an older document without the figure: nothing to compare
        scale = MIB if unit == "MiB" else 1
        tolerance = tolerances[name]
        allowed = tolerance.allowed(max(0.0, before / scale)) * scale
        change = now - before
        figures[key] = {"old": before, "new": now, "change": change, "allowed": allowed,
                        "grew_past": now > allowed}
        if now > allowed:
            digits = 1 if unit == "MiB" else 3
            relative = f", {change / before:+.0%}" if before > 0 else ""
            messages.append(
                f"taskgauge baseline: {label} grew from {before / scale:.{digits}f} {unit} to "
                f"{now / scale:.{digits}f} {unit} ({change / scale:+.{digits}f} {unit}{relative}),"
                f" more than the tolerance {tolerance} allows "
                f"({allowed / scale:.{digits}f} {unit}; baseline {source})")
    return {"status": "compared", "figures": figures, "exceeded": messages}


def _report_text(row: dict[str, Any]) -> str:
    gpu = ("" if row["peak_gpu_memory_bytes"] is None
           else f", peak GPU memory {mib(row['peak_gpu_memory_bytes'])}")
    return (f"wall {seconds(row['wall_seconds'])}, CPU {seconds(row['cpu_seconds'])} "
            f"(user {seconds(row['cpu_user_seconds'])}, system "
            f"{seconds(row['cpu_system_seconds'])}), peak RSS {mib(row['peak_rss_bytes'])}"
            f"{'' if row['peak_rss_exact'] else ' (with sampled children)'}, added "
            f"{mib(row['added_rss_bytes'])}{gpu}, up to {row['max_processes']} process"
            f"{'es' if row['max_processes'] != 1 else ''}\n")


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item: pytest.Item) -> Generator[None, object, object]:
    budgets = item.stash.get(budgets_key, None)
    if budgets is None:
        return (yield)
    state = item.config.stash[state_key]
    gauge = state.started_gauge()
    window = gauge.begin()
    try:
        outcome = yield
    except BaseException as error:
        # The test's own outcome stands; the figures are still recorded.
        _finish(item, state, gauge, window, budgets,
                "skipped" if isinstance(error, pytest.skip.Exception) else "failed")
        raise
    row = _finish(item, state, gauge, window, budgets, "passed")
    failures = row["exceeded"] + (row["baseline"] or {}).get("exceeded", [])
    if failures:
        row["outcome"] = "failed"
        pytest.fail("\n".join(map(printable, failures)), pytrace=False)
    return outcome


def _finish(item: pytest.Item, state: _State, gauge: _Gauge, window: _Window,
            budgets: dict[str, float], outcome: str) -> dict[str, Any]:
    figures = gauge.end(window)
    # The samples matter where the kernel's accounts are not the whole tree's,
    # and for GPU memory; otherwise they are folded in at the next cut.
    if window.tree or "max_gpu_memory_mb" in budgets or gauge.due():
        gauge.cut()
    over = exceeded(budgets, figures, window.cpu_samples)
    if over and window.cpu_samples is None:
        gauge.cut()  # to say when the figure went over
        over = exceeded(budgets, figures, window.cpu_samples)
    window.cpu_samples = None
    row = {"nodeid": item.nodeid, "worker": state.worker, "outcome": outcome, **figures,
           "budgets": budgets, "exceeded": over, "baseline": None}
    window.row = row  # later cuts fill the samples' figures into this very dict
    if state.baseline is not None:
        row["baseline"] = compare_with_baseline(
            row, state.baseline.get(item.nodeid), item.stash[tolerances_key],
            str(state.baseline_path))
    item.user_properties.append(("taskgauge", row))
    item.add_report_section("call", "taskgauge", _report_text(row))
    state.tests.append(row)
    return row


# ----------------------------------------------------- the session's end

def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    config = session.config
    state = config.stash.get(state_key, None)
    if state is None or state.gauge is None:
        return
    state.gauge.cut(restart=False)
    own_peaks = [t["peak_rss_bytes"] for t in state.tests if t["worker"] == state.worker]
    state.session = {**state.gauge.session_figures(len(state.tests), max(own_peaks, default=0)),
                     "workers": state.workers}
    if state.worker is not None:
        # An xdist worker hands its rows and figures to the controller, which
        # reports and writes them; see pytest_testnodedown.
        config.workeroutput["taskgauge"] = {  # type: ignore[attr-defined]
            "tests": state.tests, "session": state.session}
        return
    if state.json_path is not None:
        _write_report(config, state, "--taskgauge-json", state.json_path,
                      lambda: json.dumps(document(state), indent=2) + "\n")
    if state.html_path is not None:
        from taskgauge.outputs import report
        _write_report(config, state, "--taskgauge-html", state.html_path,
                      lambda: report.pytest_html(document(state)))
    if state.unwritten and session.exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def _write_report(config: pytest.Config, state: _State, option: str, path: str,
                  text: Callable[[], str]) -> None:
    """Writes a report whole or not at all; a path that cannot be written
    (a full disk) fails the run, and is said in one line at the end of the
    terminal summary (at once on standard error without one)."""
    try:
        write_text(path, text())
    except OSError as error:
        line = printable(f"taskgauge: {option} {path}: {error.strerror or error}")
        state.unwritten.append(line)
        if config.pluginmanager.get_plugin("terminalreporter") is None:
            print(line, file=sys.stderr)


def pytest_unconfigure(config: pytest.Config) -> None:
    state = config.stash.get(state_key, None)
    if state is not None and state.gauge is not None:
        state.gauge.close()
        state.gauge = None


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node: Any, error: object) -> None:
    """xdist's controller: a worker's rows and session figures arrive as it ends."""
    state = node.config.stash.get(state_key, None)
    output = getattr(node, "workeroutput", None) or {}
    if state is None or "taskgauge" not in output:
        return
    worker = str(node.workerinput["workerid"])
    state.tests.extend(output["taskgauge"]["tests"])
    figures = dict(output["taskgauge"]["session"])
    figures.pop("workers", None)
    state.workers[worker] = figures


def document(state: _State) -> dict[str, Any]:
    """The --taskgauge-json document (its layout is in this module's docstring)."""
    baseline = None
    if state.baseline_path is not None:
        baseline = {"path": state.baseline_path,
                    "memory_tolerance": str(state.tolerances["baseline_memory"]),
                    "cpu_tolerance": str(state.tolerances["baseline_cpu"])}
    return {"format": FORMAT, "version": VERSION, "interval": state.interval,
            "baseline": baseline, "session": state.session, "tests": state.tests}


def _ranked(tests: list[dict[str, Any]], key: str, top: int) -> list[dict[str, Any]]:
    ranked = sorted(tests, key=lambda t: t[key], reverse=True)
    return ranked if top == 0 else ranked[:top]


def _line(test: dict[str, Any], first: str) -> str:
    cpu = f"{test['cpu_seconds']:8.3f} s CPU"
    rss = f"{test['peak_rss_bytes'] / MIB:9.1f} MiB RSS"
    rest = (f"{test['added_rss_bytes'] / MIB:+9.1f} MiB added  {test['wall_seconds']:8.3f} s wall  "
            f"{'' if test['worker'] is None else test['worker'] + ' '}{test['nodeid']}")
    return printable(f"{cpu}  {rss}  {rest}" if first == "cpu" else f"{rss}  {cpu}  {rest}")


def pytest_terminal_summary(terminalreporter: Any, exitstatus: int,
                            config: pytest.Config) -> None:
    state = config.stash.get(state_key, None)
    if state is None:
        return
    for line in state.unwritten:
        terminalreporter.write_line(line, red=True)
    if not config.getoption("taskgauge"):
        return
    write: Callable[..., None] = terminalreporter.write_line
    shown = "all" if state.top == 0 else f"top {state.top}"
    terminalreporter.write_sep("=", f"taskgauge: highest CPU seconds ({shown})")
    if not state.tests:
        write("no test was measured")
    else:
        for test in _ranked(state.tests, "cpu_seconds", state.top):
            write(_line(test, "cpu"))
        terminalreporter.write_sep("=", f"taskgauge: highest peak RSS ({shown})")
        for test in _ranked(state.tests, "peak_rss_bytes", state.top):
            write(_line(test, "rss"))
    if state.session is not None:
        terminalreporter.write_sep("=", "taskgauge: the session")
        write(_session_text(state.session, state.interval))
    if state.baseline is not None:
        terminalreporter.write_sep(
            "=", printable(f"taskgauge: against the baseline {state.baseline_path}"))
        for line in _baseline_lines(state.tests):
            write(printable(line))


def _session_text(session: dict[str, Any], interval: float) -> str:
    workers = session["workers"]
    who = (f"the controller and {len(workers)} workers at once" if workers
           else "the pytest process and its children")
    peak = ("not sampled" if session["peak_rss_bytes"] is None
            else mib(session['peak_rss_bytes']))
    text = (f"wall {seconds(session['wall_seconds'])}, CPU {seconds(session['cpu_seconds'])}, "
            f"peak RSS {peak} ({who}, sampled every {interval:g} s), "
            f"{session['tests']} tests measured")
    for name in sorted(workers):
        figures = workers[name]
        text += (f"\n  {name}: CPU {seconds(figures['cpu_seconds'])}, peak RSS "
                 f"{mib(figures['peak_rss_bytes'] or 0)}, "
                 f"{figures['tests']} tests")
    return text


def _baseline_lines(tests: list[dict[str, Any]]) -> list[str]:
    compared = [t for t in tests if t["baseline"] and t["baseline"]["status"] == "compared"]
    missing = [t for t in tests if t["baseline"] and t["baseline"]["status"] == "missing"]
    grown = [t for t in compared if t["baseline"]["exceeded"]]
    lines = [f"{len(compared)} tests compared, {len(grown)} grew past their tolerance, "
             f"{len(missing)} not in the baseline (measured, not compared)"]
    for test in grown:
        lines += [f"{test['nodeid']}: {message}" for message in test["baseline"]["exceeded"]]
    lines += [f"{test['nodeid']}: not in the baseline" for test in missing]
    return lines
