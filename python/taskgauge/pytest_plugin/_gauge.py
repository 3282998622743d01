"""How a test is measured: the kernel's accounts of the pytest process's
tree at a test's two ends, and one engine watcher for the whole session
whose samples fill in what those accounts cannot know."""
from __future__ import annotations

import bisect
import os
import resource
import time
from dataclasses import dataclass
from typing import Any


# A cut folds the samples into the tests they cover and starts a new
# watcher, so the timeline held in memory stays short in a long session.
ROTATE_SECONDS = 60.0

# The kernel's accounts.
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


class Window:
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


class Gauge:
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
        self._pending: list[Window] = []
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

    def begin(self) -> Window:
        members = _descendants(self.pid)
        rss = self._rss()
        held = self._held_bytes(members, rss)
        if self._clear is not None:
            # From here VmHWM is the highest resident size since the test began.
            os.write(self._clear, b"5")
        start = _Reading(time.monotonic(), resource.getrusage(resource.RUSAGE_SELF),
                         resource.getrusage(resource.RUSAGE_CHILDREN), members)
        return Window(start, rss + sum(m[2] for m in members.values()), held, rss,
                       self._watcher.held_read_seconds())

    def end(self, window: Window) -> dict[str, Any]:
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


def _fold(window: Window, times: list[float], rss: list[int], held_peak: int,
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
