"""taskgauge on Dask distributed: measured tasks across a cluster, and a worker plugin.

Two ways in, for two needs:

- ``map(client, fn, *iterables)`` runs every call under ``taskgauge.run`` on
  a worker: each call gets its own process (and tree), its own time-out and
  exact totals, and the future's result is a Measurement (a
  ``DaskMeasurement``, which also knows its task key and its worker). A call
  that raises, times out, is killed or runs out of memory yields a
  Measurement that says so; the worker itself is never at risk.
- ``TaskGauge``, a worker plugin, measures every task the workers run, in
  place and unchanged: the CPU seconds of the thread that ran it, its wall
  time, and the worker's resident memory at its start, end and peak (the
  kernel's high-water mark of the worker process, reset as the task starts).
  ``collect(client)`` gathers its records from every worker.

``table`` and ``summary`` turn either into pandas DataFrames; both carry
each task's prefix (Dask's ``key_split`` of its key: ``chunk_sum``,
``random_sample``), and ``summary(..., by="prefix")`` gives the statistics
per operation.
"""
from __future__ import annotations

import bisect
import itertools
import math
import os
import resource
import threading
import time
import uuid
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import asdict, dataclass
from functools import partial
from typing import TYPE_CHECKING, Any, Callable, Literal

try:
    import distributed
    from dask.utils import key_split
    from distributed.diagnostics.plugin import WorkerPlugin
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError("taskgauge.dask needs Dask distributed and pandas: "
                      "pip install 'taskgauge[dask]'") from error

from . import _tasks
from ._tasks import _pandas
from .launch import api
from .measurement import Measurement

if TYPE_CHECKING:  # pragma: no cover
    import pandas  # type: ignore[import-untyped]

__all__ = ["DaskMeasurement", "TaskGauge", "TaskRecord", "collect", "map", "summary", "table",
           "to_html"]

PLUGIN_NAME = "taskgauge"


# ----------------------------------------------------------------- map

class DaskMeasurement(_tasks.PlacedMeasurement):
    """A Measurement made on a Dask worker: also carries the task's key and the worker's address.

    In all else it is a Measurement (``isinstance`` holds, the
    figures and ``.result`` are the same); ``to_dict()`` adds ``key`` and
    ``worker``, and ``from_dict()`` reads them back.
    """

    PLACE = ("key", "worker")
    key: str
    worker: str

    def __repr__(self) -> str:
        return f"{super().__repr__()[:-1]}; key {self.key!r} on {self.worker}>"


def _run_on_worker(fn: Callable[..., Any], options: Mapping[str, Any], /, *args: Any,
                   **kwargs: Any) -> DaskMeasurement:
    """The task Dask runs: the call under taskgauge.run, stamped with where it ran."""
    worker = distributed.get_worker()
    key = worker.get_current_task()
    measurement = api.run(fn, *args, **options, **kwargs)
    return DaskMeasurement._placed(measurement, key=str(key), worker=str(worker.address))


def map(client: distributed.Client, fn: Callable[..., Any], *iterables: Iterable[Any],
        timeout: float | None = None, interval: float = 0.1,
        start: Literal["auto", "fork", "forkserver", "spawn"] = "auto", gpu: bool = True,
        **submit_kwargs: Any) -> list[distributed.Future]:
    """Maps fn over the iterables on the cluster, each call measured by ``taskgauge.run``.

    Every call runs in a process of its own on a worker (as ``taskgauge.run``
    starts it: ``start="auto"`` uses the worker's fork server, since a
    worker runs several threads; ``"fork"`` forks the worker itself,
    ``"spawn"`` starts a fresh interpreter), with
    ``timeout`` seconds at most (None: no limit) and samples every
    ``interval`` seconds; ``gpu=False`` skips the GPU library. Each future's
    result is a ``DaskMeasurement``: ``.result`` is fn's return value or
    raises TaskFailed / TimedOut, so a call that fails never fails the Dask
    task nor harms its worker.

    ``submit_kwargs`` go to ``client.map`` (``workers``, ``resources``,
    ``retries``, ``priority``, ...); as there, other keywords are passed to
    fn. Each call gets a key of its own, ``<fn name>-<index>-<token>``,
    unless ``key`` is given: Dask's prefix of it (``key_split``, what the
    dashboard and ``table()`` group by) is fn's name, as for ``client.map``.
    """
    if not callable(fn):
        raise TypeError(f"fn must be callable, not {type(fn).__name__}")
    options = _tasks.run_options(timeout, interval, start, gpu)
    columns = [list(iterable) for iterable in iterables]
    if not columns:
        raise TypeError("map needs at least one iterable of arguments")
    count = min(len(column) for column in columns)
    if "key" not in submit_kwargs:
        token = uuid.uuid4().hex[:12]
        # key_split keeps the first word whole and stops at the first word
        # that is not all letters: here the index, so the prefix is fn's name.
        submit_kwargs["key"] = [f"{_tasks.task_name(fn)}-{i}-{token}" for i in range(count)]
    elif isinstance(submit_kwargs["key"], str):
        # A prefix alone would give equal calls one key, and so one run.
        submit_kwargs.setdefault("pure", False)
    task = partial(_run_on_worker, fn, options)
    futures: list[distributed.Future] = client.map(task, *columns, **submit_kwargs)
    return futures


# ----------------------------------------------------------------- tables

def _as_measurements(items: Iterable[Any]) -> list[Measurement]:
    out: list[Measurement] = []
    for item in items:
        if isinstance(item, distributed.Future):
            item = item.result()
        if not isinstance(item, Measurement):
            raise TypeError(f"table() takes Measurements (or their futures), "
                            f"not {type(item).__name__}")
        out.append(item)
    return out


_PLACEMENT_COLUMNS = ("key", "prefix", "worker")


def _place(m: Measurement) -> dict[str, Any]:
    key = getattr(m, "key", None) or m.subject
    return {"key": key, "prefix": key_split(key), "worker": getattr(m, "worker", None)}


def table(measurements: Iterable[Measurement | distributed.Future]) -> pandas.DataFrame:
    """One row per task: key, prefix, worker, outcome, wall and CPU seconds, exact peaks, processes, stalls, GPUs.

    Takes Measurements (those from ``map`` carry their key and worker; a
    plain one gets its subject as the key and no worker) or their futures.
    ``prefix`` is Dask's name for the key's operation (``key_split``).
    ``cpu_stall_seconds``, ``memory_stall_seconds`` and ``io_stall_seconds``
    say how long the task waited for a CPU, for memory, for I/O (None where
    its call had no control group of its own).
    Units: seconds and bytes; GPU i's columns (``gpuI_util_mean``,
    ``gpuI_util_max`` in percent, ``gpuI_peak_memory_bytes``) appear when a
    GPU was read.
    """
    return _tasks.table(_as_measurements(measurements), _place, _PLACEMENT_COLUMNS)


def summary(data: pandas.DataFrame | Iterable[Measurement | distributed.Future],
            columns: Sequence[str] | None = None, by: str | None = None) -> pandas.DataFrame:
    """p50, p90, p99, max, mean and sum of each figure, one row per statistic.

    The sum is of the figures that add up over tasks, the seconds (wall,
    CPU); for peaks, sizes, process counts and GPU shares it is NaN: the
    sum of peaks reached at different moments is no figure of the work.

    ``data`` is a DataFrame from ``table`` or ``collect``, or Measurements
    (then ``table`` is applied first). ``columns`` defaults to every numeric
    column that measures something (exit codes, signals and thread ids are
    left out; so are the True/False columns). Missing figures are skipped.

    ``by`` names a column to group the tasks by, usually ``"prefix"`` (the
    operation): the rows are then (group, statistic) pairs, so
    ``summary(frame, by="prefix").xs("sum", level="statistic")`` gives the
    seconds each operation took in all.
    """
    return _tasks.summary(_tasks.as_frame(data, table), columns, by)


def to_html(data: pandas.DataFrame | Iterable[Measurement | distributed.Future],
            path: str | os.PathLike[str] | None = None, *,
            title: str = "taskgauge: Dask tasks") -> str | None:
    """A self-contained HTML report of a table of tasks: ``summary``'s
    statistics, then one sortable row per task (memory in MiB).

    ``data`` is a DataFrame from ``table`` or ``collect``, or Measurements
    (or their futures). Written to ``path`` when one is given; without one
    the HTML text is returned.
    """
    return _tasks.to_html(_tasks.as_frame(data, table), path, title)


# ----------------------------------------------------------------- worker plugin

@dataclass
class TaskRecord:
    """What the plugin saw of one task on one worker.

    ``prefix`` is Dask's name for the task's operation (``key_split`` of the
    key: ``chunk_sum``, ``random_sample``). ``thread_cpu_seconds`` is the
    CPU time of the thread that ran the task (NaN when Dask did not say
    which thread it was). The RSS figures are the worker process's, in
    bytes: at the task's start and end, and its peak in between: the worker
    process's own high-water mark, which the plugin resets as the task
    starts (the kernel's figure, so a block held for an instant before the
    task returns is caught), or the start plus the largest rise of the
    watcher's samples of the worker and the processes it started over the
    tree as read at the task's start (what processes the task starts add),
    whichever is higher. ``rss_peak_exact`` is True only when the peak is
    the kernel's alone: False where the task started processes (their
    memory is sampled, so one shorter than the interval can be missed) or
    where the mark could not be reset.
    ``rss_rise_bytes`` is the peak less the start. ``rss_shared`` is True when another task ran
    on the worker at some moment during this one (a worker of several
    threads, or a task that seceded): then each one's memory is in the
    other's figures.
    """

    key: str
    prefix: str
    worker: str
    state: str              # where the task went: "memory", "error", ...
    thread: int | None
    start_time: float       # seconds since the epoch
    wall_seconds: float
    thread_cpu_seconds: float
    rss_start_bytes: int
    rss_end_bytes: int
    rss_peak_bytes: int
    rss_rise_bytes: int
    rss_peak_exact: bool    # the peak is the kernel's (reset at the start); False where
                            # the task started processes, whose memory is sampled
    rss_shared: bool        # another task ran on the worker meanwhile


_RUNNING = frozenset({"executing", "long-running", "cancelled", "resumed"})


@dataclass
class _Open:
    """A task between its start and the cut of the watcher samples that cover its end."""

    key: str
    prefix: str
    start_mono: float
    start_epoch: float
    cpu_at_start: dict[int, float]
    rss_start: int
    peak: int
    exact: bool
    shared: bool = False
    tree_base: int = 0  # the tree's resident size read at the start
    children_at_start: Any = None  # RUSAGE_CHILDREN at the start
    end_mono: float = math.nan
    state: str = ""
    thread: int | None = None
    thread_cpu: float = math.nan
    rss_end: int = 0


# Processes beside the worker (a pool it keeps) whose resident size moved by
# less than this between a task's ends were not the task's: a process the
# task started holds at least an interpreter's or a shell's pages.
_CHILD_MARGIN = 1 << 20


def _children_ran(before: Any, after: Any) -> bool:
    """Whether a child was reaped in between (RUSAGE_CHILDREN's figures moved):
    every process that ran faults pages."""
    return (after.ru_minflt, after.ru_utime, after.ru_stime) != (
        before.ru_minflt, before.ru_utime, before.ru_stime)


def _thread_cpu(ident: int) -> float | None:
    """That thread's own CPU clock, seconds; None once the thread has ended."""
    try:
        return time.clock_gettime(time.pthread_getcpuclockid(ident))
    except (OSError, ValueError, OverflowError):
        return None


class TaskGauge(WorkerPlugin):
    """A worker plugin that measures every task its workers run, without changing the tasks.

    Register it with ``client.register_plugin(TaskGauge())``; read what it
    found with ``collect(client)``. Per task it records the CPU seconds of
    the worker thread that ran it (from that thread's own CPU clock), its
    wall time, and the worker's RSS at start, end and peak.

    How the executing thread is found: Dask calls ``transition`` on the
    worker's event loop, where a task enters "executing" before a pool
    thread has picked it up. So at that moment the plugin reads the CPU
    clock (``time.pthread_getcpuclockid`` + ``time.clock_gettime``) of every
    thread of the worker's executors; when the task leaves "executing",
    Dask has already stored the ident of the thread that ran it in
    ``worker.threads[key]``, and that thread's clock is read again. The
    difference is exact when the thread was idle at the start (always so
    with one thread per worker); a thread that was still finishing another
    task when this one was handed over adds that task's last moments.

    Memory: as a task starts, the plugin resets the worker process's
    high-water mark (writing 5 to ``/proc/self/clear_refs``, as the kernel
    documents) and reads ``VmHWM`` as the task ends, so the worker
    process's peak during the task is the kernel's, however briefly it was
    held. Tasks still running at a reset get the mark reached so far first,
    so none loses its peak; where tasks overlap (a worker of several
    threads) each one's peak includes the others' use, and the records say
    so (``rss_shared``). Besides, one engine watcher per worker samples the
    worker's tree (the processes tasks start included) every ``interval``
    seconds for the plugin's whole life; each task's window is cut out of
    those samples, and ``/proc/self/statm`` and the tree's resident size are
    read at the task's start and end. A task that started processes has
    their memory from the samples only, and its record says so
    (``rss_peak_exact`` False). The samples are cut when records are asked for, and every
    ``rotate_seconds`` so memory stays bounded.
    """

    name = PLUGIN_NAME

    def __init__(self, interval: float = 0.1, rotate_seconds: float = 30.0) -> None:
        self.interval = api._check_interval(interval)
        if isinstance(rotate_seconds, bool) or not isinstance(rotate_seconds, (int, float)):
            raise TypeError(f"rotate_seconds must be a number of seconds, "
                            f"not {type(rotate_seconds).__name__}")
        if not math.isfinite(rotate_seconds) or rotate_seconds <= 0:
            raise ValueError(f"rotate_seconds must be a positive number of seconds, "
                             f"got {rotate_seconds!r}")
        self.rotate_seconds = float(rotate_seconds)
        self._worker: Any = None

    def __getstate__(self) -> dict[str, Any]:
        return {"interval": self.interval, "rotate_seconds": self.rotate_seconds}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(state["interval"], state["rotate_seconds"])  # type: ignore[misc]

    # --- life

    def setup(self, worker: distributed.Worker) -> None:
        self._worker = worker
        self._address = str(worker.address)
        self._lock = threading.Lock()
        self._open: dict[str, _Open] = {}
        self._ended: list[_Open] = []
        self._records: list[TaskRecord] = []
        self._page = os.sysconf("SC_PAGE_SIZE")
        self._statm = os.open("/proc/self/statm", os.O_RDONLY | os.O_CLOEXEC)
        self._status = os.open("/proc/self/status", os.O_RDONLY | os.O_CLOEXEC)
        self._clear_refs: int | None = None
        try:
            self._clear_refs = os.open("/proc/self/clear_refs", os.O_WRONLY | os.O_CLOEXEC)
        except OSError:
            pass  # a /proc mounted read-only: the peaks are the samples'
        self._watcher: Any = None
        self._watch_start = 0.0
        from . import _engine
        # The tree's resident size at a task's start, summed as the
        # watcher's samples sum it: the samples' rise is counted from it.
        self._tree = _engine.HeldMemory(os.getpid())
        self._start_watcher()

    def teardown(self, worker: distributed.Worker) -> None:
        if self._worker is None:
            return
        with self._lock:
            self._cut(restart=False)
        os.close(self._statm)
        os.close(self._status)
        self._stop_resetting()
        self._worker = None

    def _start_watcher(self) -> None:
        from . import _engine
        self._watch_start = time.monotonic()
        self._watcher = _engine.Watcher(os.getpid(), self.interval, False)

    def _rss(self) -> int:
        # statm's second field: resident pages of this process.
        return int(os.pread(self._statm, 128, 0).split()[1]) * self._page

    # --- the worker process's high-water mark

    def _high_water(self) -> int | None:
        """VmHWM of the worker process in bytes; None where it cannot be read."""
        try:
            text = os.pread(self._status, 16384, 0)
        except OSError:
            return None
        start = text.find(b"\nVmHWM:")
        if start < 0:
            return None
        return int(text[start + 7:text.index(b"\n", start + 1)].split()[0]) * 1024

    def _fold_high_water(self) -> None:
        """Gives every running task the mark reached so far, ahead of a reset."""
        if self._clear_refs is None or not self._open:
            return
        mark = self._high_water()
        if mark is not None:
            for task in self._open.values():
                task.peak = max(task.peak, mark)

    def _reset_high_water(self) -> bool:
        """Sets the mark back to the present resident size; False where the kernel refuses."""
        self._fold_high_water()
        if self._clear_refs is None:
            return False
        try:
            os.write(self._clear_refs, b"5")
            return True
        except OSError:
            self._stop_resetting()
            return False

    def _stop_resetting(self) -> None:
        if self._clear_refs is not None:
            os.close(self._clear_refs)
            self._clear_refs = None

    # --- the hook

    def transition(self, key: Any, start: str, finish: str, **kwargs: Any) -> None:
        if finish == "executing" and start not in _RUNNING:
            self._begin(key)
        elif start in _RUNNING and finish not in _RUNNING:
            self._end(key, finish)

    def _begin(self, key: Any) -> None:
        clocks: dict[int, float] = {}
        for executor in self._worker.executors.values():
            for thread in tuple(getattr(executor, "_threads", ())):
                ident = thread.ident
                if ident is not None:
                    value = _thread_cpu(ident)
                    if value is not None:
                        clocks[ident] = value
        with self._lock:
            exact = self._reset_high_water()
            rss = self._rss()
            task = _Open(str(key), key_split(key), time.monotonic(), time.time(), clocks, rss,
                         rss, exact)
            task.tree_base = self._tree.resident()
            task.children_at_start = resource.getrusage(resource.RUSAGE_CHILDREN)
            if self._open:
                task.shared = True
                for other in self._open.values():
                    other.shared = True
            self._open[task.key] = task

    def _end(self, key: Any, finish: str) -> None:
        now = time.monotonic()
        with self._lock:
            task = self._open.pop(str(key), None)
            if task is None:
                return
            # Since the last reset, which came at or after this task's start.
            mark = self._high_water() if task.exact else None
        task.end_mono = now
        task.state = finish
        task.rss_end = self._rss()
        if mark is not None:
            task.peak = max(task.peak, mark)
        else:
            task.exact = False
        # A process the task started (reaped by now, or still running) has
        # its memory from the samples alone: the kernel's peak is the worker
        # process's, so the record cannot call the task's peak exact.
        if task.children_at_start is not None and (
                _children_ran(task.children_at_start,
                              resource.getrusage(resource.RUSAGE_CHILDREN))
                or abs((self._tree.resident() - task.rss_end)
                       - (task.tree_base - task.rss_start)) > _CHILD_MARGIN):
            task.exact = False
        ident = self._worker.threads.get(key)
        if ident is not None:
            task.thread = int(ident)
            end = _thread_cpu(ident)
            if end is not None:
                # A thread made after the start began at zero CPU.
                task.thread_cpu = end - task.cpu_at_start.get(ident, 0.0)
        task.cpu_at_start = {}
        with self._lock:
            self._ended.append(task)
            if now - self._watch_start >= self.rotate_seconds:
                self._cut(restart=True)

    # --- cutting the samples

    def _cut(self, restart: bool) -> None:
        """Stops the watcher, folds its samples into every task it covered, starts a new one."""
        watcher, origin = self._watcher, self._watch_start
        self._watcher = None
        if restart:
            self._start_watcher()
        if watcher is None:
            return
        timeline = watcher.stop()["timeline"]
        stamps = [origin + t for t in timeline["t"]]
        rss = timeline["rss_bytes"]

        def rise_between(task: _Open, end: float) -> int:
            # The samples are of the worker's tree (a fork server or a pool
            # it keeps included), the start and the kernel's mark of the
            # worker process alone: so the samples give a rise, over the
            # tree as it was read at the task's start. (Never over a sample:
            # the first one in a task may already hold a child it started.)
            lo = bisect.bisect_left(stamps, task.start_mono)
            hi = bisect.bisect_right(stamps, end)
            top = max(itertools.islice(rss, lo, hi), default=None)
            if top is None:
                return 0
            return max(0, top - task.tree_base)

        for task in self._open.values():
            task.peak = max(task.peak, task.rss_start + rise_between(task, math.inf))
        for task in self._ended:
            peak = max(task.peak, task.rss_end,
                       task.rss_start + rise_between(task, task.end_mono))
            self._records.append(TaskRecord(
                key=task.key, prefix=task.prefix, worker=self._address, state=task.state,
                thread=task.thread, start_time=task.start_epoch,
                wall_seconds=task.end_mono - task.start_mono,
                thread_cpu_seconds=task.thread_cpu, rss_start_bytes=task.rss_start,
                rss_end_bytes=task.rss_end, rss_peak_bytes=peak,
                rss_rise_bytes=peak - task.rss_start, rss_peak_exact=task.exact,
                rss_shared=task.shared))
        self._ended = []

    def records(self, clear: bool = False) -> list[TaskRecord]:
        """Every finished task's record on this worker, the latest samples cut first."""
        with self._lock:
            if self._worker is not None:
                self._cut(restart=True)
            out = list(self._records)
            if clear:
                self._records = []
        return out


def _worker_records(clear: bool, dask_worker: distributed.Worker) -> list[dict[str, Any]]:
    plugin = dask_worker.plugins.get(PLUGIN_NAME)
    if not isinstance(plugin, TaskGauge):
        return []
    return [asdict(r) for r in plugin.records(clear)]


def collect(client: distributed.Client, clear: bool = False) -> pandas.DataFrame:
    """The TaskGauge plugin's records from every worker, one row per task (see TaskRecord).

    ``clear=True`` forgets the records handed over, so the next call gives
    only newer tasks. Workers without the plugin give no rows. ``start_time``
    is a pandas Timestamp in UTC (the record's seconds since the epoch).
    """
    pd = _pandas()
    per_worker = client.run(_worker_records, clear=clear)
    rows = [row for address in sorted(per_worker) for row in per_worker[address]]
    columns = list(TaskRecord.__dataclass_fields__)
    frame = pd.DataFrame(rows, columns=columns)
    # A moment, shown as one (seconds since the epoch read as 1.797e+09).
    frame["start_time"] = pd.to_datetime(frame["start_time"], unit="s", utc=True)
    return frame
