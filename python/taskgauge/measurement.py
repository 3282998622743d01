"""What a measurement found: Measurement, its Timeline, and the task errors.

A Measurement is built once from the engine's result dict and never changes
afterwards (watch() hands out an empty one that is filled when its block
ends). Its timeline stays in compact ``array.array`` columns, so a
Measurement pickles to little more than its samples' raw bytes.
"""
from __future__ import annotations

import array
import base64
import csv
import html
import json
import math
import os
import signal as _signal
from dataclasses import asdict, dataclass
from typing import TYPE_CHECKING, Any, Iterator, Literal, Mapping, TextIO

from . import _outcome
from ._outcome import ErrorInfo

if TYPE_CHECKING:  # pragma: no cover
    import pandas  # type: ignore[import-untyped]
    from matplotlib.figure import Figure

__all__ = [
    "GpuStats", "HostInfo", "Measurement", "TaskError", "TaskFailed", "Timeline", "TimedOut",
]

Kind = Literal["function", "command", "watch"]
MiB = 1024 * 1024


# ----------------------------------------------------------------- errors

class TaskError(Exception):
    """The measured work did not hand back a result. Base of TaskFailed and TimedOut."""

    def __init__(self, message: str, *, exit_code: int | None = None,
                 signal: int | None = None) -> None:
        super().__init__(message)
        self.exit_code = exit_code
        self.signal = signal


class TaskFailed(TaskError):
    """The measured work raised, or its process ended without a result.

    ``type_name``, ``message`` and ``traceback`` describe the exception as the
    child saw it (``traceback`` is the whole text Python prints, chained
    causes, contexts and exception groups included); all three are None when
    the process ended without reporting one (``os._exit``, a signal, the
    kernel's out-of-memory killer). ``exception`` is the child's exception
    object when it could be pickled there and rebuilt here, else None.
    """

    def __init__(self, message: str, *, type_name: str | None = None,
                 error_message: str | None = None, traceback: str | None = None,
                 exit_code: int | None = None, signal: int | None = None,
                 exception: BaseException | None = None) -> None:
        super().__init__(message, exit_code=exit_code, signal=signal)
        self.type_name = type_name
        self.message = error_message
        self.traceback = traceback
        self.exception = exception

    def __reduce__(self) -> Any:
        return (_rebuild_task_failed, (self.args[0], self.type_name, self.message,
                                       self.traceback, self.exit_code, self.signal))


def _rebuild_task_failed(message: str, type_name: str | None, error_message: str | None,
                         traceback: str | None, exit_code: int | None,
                         signal: int | None) -> TaskFailed:
    return TaskFailed(message, type_name=type_name, error_message=error_message,
                      traceback=traceback, exit_code=exit_code, signal=signal)


class TimedOut(TaskError):
    """The measured work was stopped because its time-out passed."""

    def __init__(self, message: str, *, timeout: float | None = None,
                 wall_seconds: float | None = None, exit_code: int | None = None,
                 signal: int | None = None) -> None:
        super().__init__(message, exit_code=exit_code, signal=signal)
        self.timeout = timeout
        self.wall_seconds = wall_seconds

    def __reduce__(self) -> Any:
        return (_rebuild_timed_out, (self.args[0], self.timeout, self.wall_seconds,
                                     self.exit_code, self.signal))


def _rebuild_timed_out(message: str, timeout: float | None, wall_seconds: float | None,
                       exit_code: int | None, signal: int | None) -> TimedOut:
    return TimedOut(message, timeout=timeout, wall_seconds=wall_seconds,
                    exit_code=exit_code, signal=signal)


# ----------------------------------------------------------------- records

@dataclass(frozen=True)
class HostInfo:
    """The machine the work ran on."""

    cores: int
    cpu_type: str
    architecture: str
    total_ram_bytes: int


@dataclass(frozen=True)
class GpuStats:
    """One GPU's figures for the measured processes; None where unknown."""

    index: int
    name: str
    total_memory_bytes: int
    util_mean: float | None         # percent SM utilisation, over samples with a reading
    util_max: float | None          # percent
    peak_memory_bytes: int | None   # the measured processes' GPU memory at its peak
    samples: int                    # samples that had a utilisation reading


def _signal_name(number: int) -> str:
    try:
        return _signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _nan_to_none(values: Any) -> list[Any]:
    return [None if isinstance(v, float) and math.isnan(v) else v for v in values]


def _column(typecode: str, values: Any) -> array.array[Any]:
    if isinstance(values, array.array) and values.typecode == typecode:
        return values
    if typecode == "d":
        return array.array("d", (math.nan if v is None else float(v) for v in values))
    return array.array(typecode, (int(v) for v in values))


# ----------------------------------------------------------------- timeline

class Timeline:
    """The samples taken while the work ran, one entry per sampling cycle.

    Columns (``array.array``, all of the same length):

    - ``t`` ('d'): seconds since the start of the measurement
    - ``cpu_percent`` ('d'): CPU use of the measured processes, 100 = one busy core
    - ``rss_bytes`` ('q'): sum of the measured processes' resident sizes
    - ``pss_bytes`` ('d'): proportional set size (shared pages split among
      their users); NaN where it was not read
    - ``processes`` ('q'): measured processes alive at the sample
    - ``gpu_util[i]`` ('d'): GPU i's SM utilisation in percent, NaN without a reading
    - ``gpu_memory_bytes[i]`` ('d'): the measured processes' memory on GPU i, NaN where unknown
    """

    __slots__ = ("t", "cpu_percent", "rss_bytes", "pss_bytes", "processes",
                 "gpu_util", "gpu_memory_bytes")

    def __init__(self, t: Any, cpu_percent: Any, rss_bytes: Any, pss_bytes: Any,
                 processes: Any, gpu_util: Any = (), gpu_memory_bytes: Any = ()) -> None:
        self.t = _column("d", t)
        self.cpu_percent = _column("d", cpu_percent)
        self.rss_bytes = _column("q", rss_bytes)
        self.pss_bytes = _column("d", pss_bytes)
        self.processes = _column("q", processes)
        self.gpu_util = [_column("d", c) for c in gpu_util]
        self.gpu_memory_bytes = [_column("d", c) for c in gpu_memory_bytes]
        lengths = {len(c) for _, c in self.columns()}
        if len(lengths) > 1:
            raise ValueError(f"timeline columns differ in length: {sorted(lengths)}")

    @classmethod
    def from_mapping(cls, columns: Mapping[str, Any]) -> Timeline:
        """From the engine's columns or from to_dict()'s lists (None read as NaN)."""
        return cls(columns["t"], columns["cpu_percent"], columns["rss_bytes"],
                   columns["pss_bytes"], columns["processes"],
                   columns.get("gpu_util", ()), columns.get("gpu_memory_bytes", ()))

    def __len__(self) -> int:
        return len(self.t)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Timeline):
            return NotImplemented
        return self.to_dict() == other.to_dict()

    def __getstate__(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name in self.__slots__:
            setattr(self, name, state[name])

    def __repr__(self) -> str:
        duration = self.t[-1] if len(self.t) else 0.0
        return (f"<Timeline {len(self)} samples over {duration:.3f} s, "
                f"{len(self.gpu_util)} GPU column(s)>")

    @property
    def gpu_count(self) -> int:
        return len(self.gpu_util)

    def columns(self) -> Iterator[tuple[str, array.array[Any]]]:
        """(name, column) pairs in CSV order; GPU i's columns are named gpuI_util_percent and gpuI_memory_bytes."""
        yield "t", self.t
        yield "cpu_percent", self.cpu_percent
        yield "rss_bytes", self.rss_bytes
        yield "pss_bytes", self.pss_bytes
        yield "processes", self.processes
        for i, (util, memory) in enumerate(zip(self.gpu_util, self.gpu_memory_bytes)):
            yield f"gpu{i}_util_percent", util
            yield f"gpu{i}_memory_bytes", memory

    def to_dict(self) -> dict[str, Any]:
        """Plain lists, NaN written as None, so json can write it."""
        return {
            "t": list(self.t),
            "cpu_percent": _nan_to_none(self.cpu_percent),
            "rss_bytes": list(self.rss_bytes),
            "pss_bytes": _nan_to_none(self.pss_bytes),
            "processes": list(self.processes),
            "gpu_util": [_nan_to_none(c) for c in self.gpu_util],
            "gpu_memory_bytes": [_nan_to_none(c) for c in self.gpu_memory_bytes],
        }

    def to_csv(self, path_or_file: str | os.PathLike[str] | TextIO) -> None:
        """Writes one row per sample with a header row; a missing reading is an empty field.

        A path that cannot be written raises its OSError (which names the path).
        """
        if isinstance(path_or_file, (str, os.PathLike)):
            with open(path_or_file, "w", newline="", encoding="utf-8") as handle:
                self._write_csv(handle)
        else:
            self._write_csv(path_or_file)

    def _write_csv(self, handle: TextIO) -> None:
        names, columns = zip(*self.columns())
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(names)
        for row in zip(*columns):
            writer.writerow(["" if isinstance(v, float) and math.isnan(v) else repr(v)
                             for v in row])

    def to_pandas(self) -> pandas.DataFrame:
        """A DataFrame with the CSV's columns (NaN where a reading is missing).

        Raises ImportError naming the extra to install when pandas is missing.
        """
        try:
            import pandas
        except ImportError as error:
            raise ImportError("Timeline.to_pandas() needs pandas: "
                              "pip install 'taskgauge[pandas]'") from error
        return pandas.DataFrame({name: column for name, column in self.columns()})


# ----------------------------------------------------------------- measurement

_PENDING = "this measurement is still running: its figures exist once the watched block has ended"


class Measurement:
    """What one piece of work cost, and what it handed back.

    Units: seconds, bytes, percent (100 = one busy core for CPU; SM
    utilisation for a GPU). Peaks cover the whole measured tree at once
    unless the name says "process".
    """

    def __init__(self, data: Mapping[str, Any] | None = None, *, kind: Kind = "function",
                 subject: str = "", interval: float | None = None,
                 timeout: float | None = None, error: ErrorInfo | None = None) -> None:
        """Built from the engine's Result dict; ``data`` None makes a pending one (watch())."""
        self._kind: Kind = kind
        self._subject = subject
        self._interval = interval
        self._timeout = timeout
        self._error = error
        # Set by from_dict() when the dict held the figures of a run that
        # returned, but not its pickled value.
        self._result_left_out = False
        self._data: dict[str, Any] | None = None
        self._timeline: Timeline | None = None
        self._host: HostInfo | None = None
        self._gpus: tuple[GpuStats, ...] = ()
        if data is not None:
            self._fill(data, error)

    def _fill(self, data: Mapping[str, Any], error: ErrorInfo | None = None) -> None:
        """Takes the engine's figures; keeps only what the Measurement serves."""
        keep = ("accounting", "completed", "exit_code", "signal", "timed_out", "interrupted",
                "start_time", "wall_seconds", "cpu_user_seconds", "cpu_system_seconds",
                "cpu_source", "cpu_percent_mean", "cpu_percent_max", "peak_rss_bytes",
                "peak_rss_source", "peak_process_rss_bytes", "peak_pss_bytes",
                "rss_mean_bytes", "max_processes", "leftover_processes", "result_bytes",
                "gpu_error")
        self._data = {key: data.get(key) for key in keep}
        if self._data["gpu_error"] is None:
            self._data["gpu_error"] = ""
        for flag in ("completed", "timed_out", "interrupted"):
            self._data[flag] = bool(self._data[flag])
        host = data["host"]
        self._host = host if isinstance(host, HostInfo) else HostInfo(
            int(host["cores"]), str(host["cpu_type"]), str(host["architecture"]),
            int(host["total_ram_bytes"]))
        self._gpus = tuple(g if isinstance(g, GpuStats) else GpuStats(
            int(g["index"]), str(g["name"]), int(g["total_memory_bytes"]), g.get("util_mean"),
            g.get("util_max"), g.get("peak_memory_bytes"), int(g.get("samples", 0)))
            for g in data.get("gpus", ()))
        timeline = data["timeline"]
        self._timeline = timeline if isinstance(timeline, Timeline) else Timeline.from_mapping(timeline)
        if error is not None:
            self._error = error
        elif _outcome.is_error(self._data["result_bytes"]):
            self._error = _outcome.read_error(self._data["result_bytes"])

    @property
    def _d(self) -> dict[str, Any]:
        if self._data is None:
            raise RuntimeError(_PENDING)
        return self._data

    # --- the outcome

    @property
    def kind(self) -> Kind:
        """"function" (run), "command" (run_command) or "watch"."""
        return self._kind

    @property
    def subject(self) -> str:
        """What was measured: the function's name, the command line, or the watched pid."""
        return self._subject

    @property
    def complete(self) -> bool:
        """False only for a watch() measurement whose block has not ended yet."""
        return self._data is not None

    @property
    def error(self) -> ErrorInfo | None:
        """The exception that ended the work (type name, message, full traceback text), if any."""
        self._d
        return self._error

    @property
    def result(self) -> Any:
        """The function's return value (None for a command or a watched block that succeeded).

        Raises TimedOut when the time-out stopped the work, and TaskFailed
        when the work raised (with the exception's type name, message and the
        full traceback text) or when its process ended without a result (a
        signal, ``os._exit``, a non-zero exit status of a command).
        """
        data = self._d
        if data["timed_out"]:
            raise TimedOut(
                f"{self._describe()} was stopped after its time-out of {self._timeout} s"
                if self._timeout is not None else f"{self._describe()} was stopped at its time-out",
                timeout=self._timeout, wall_seconds=data["wall_seconds"],
                exit_code=data["exit_code"], signal=data["signal"])
        if self._error is not None:
            e = self._error
            raise TaskFailed(f"{self._describe()} raised {e.type_name}: {e.message}\n\n"
                             f"The traceback where it ran:\n{e.traceback.rstrip()}",
                             type_name=e.type_name, error_message=e.message,
                             traceback=e.traceback,
                             exit_code=e.exit_code if e.exit_code is not None else data["exit_code"],
                             signal=data["signal"], exception=e.exception)
        if data["signal"] is not None:
            raise TaskFailed(f"{self._describe()} was ended by {_signal_name(data['signal'])}"
                             f" ({data['signal']}) without a result",
                             exit_code=data["exit_code"], signal=data["signal"])
        if self._kind == "function":
            if _outcome.is_value(data["result_bytes"]):
                return _outcome.read_value(data["result_bytes"])
            if self._result_left_out:
                raise LookupError(f"{self._describe()} returned, but this Measurement was rebuilt "
                                  "from a dict without its result; write it with "
                                  "to_dict(include_result=True) to keep it")
            raise TaskFailed(f"{self._describe()} ended with exit status {data['exit_code']} "
                             "without handing back a result (os._exit, or the process "
                             "died before it could report)",
                             exit_code=data["exit_code"], signal=data["signal"])
        if self._kind == "command" and data["exit_code"] not in (0, None):
            raise TaskFailed(f"{self._describe()} ended with exit status {data['exit_code']}",
                             exit_code=data["exit_code"])
        if data["interrupted"]:
            raise TaskFailed(f"{self._describe()} was interrupted")
        return None

    def _describe(self) -> str:
        if self._kind == "command":
            return f"the command {self._subject!r}" if self._subject else "the command"
        if self._kind == "watch":
            return "the watched block"
        return f"the function {self._subject}" if self._subject else "the function"

    @property
    def ok(self) -> bool:
        """True when ``.result`` would return instead of raising."""
        data = self._d
        if data["timed_out"] or data["interrupted"] or self._error is not None:
            return False
        if data["signal"] is not None:
            return False
        if self._kind == "function":
            return self._result_left_out or _outcome.is_value(data["result_bytes"])
        return bool(data["exit_code"] in (0, None))

    @property
    def completed(self) -> bool:
        """The work ended by itself (not by its time-out or an interruption)."""
        return bool(self._d["completed"])

    @property
    def exit_code(self) -> int | None:
        """The process's exit status; None when a signal ended it, and for watch()."""
        value = self._d["exit_code"]
        return None if value is None else int(value)

    @property
    def signal(self) -> int | None:
        """The number of the signal that ended the process, or None."""
        value = self._d["signal"]
        return None if value is None else int(value)

    @property
    def timed_out(self) -> bool:
        """The time-out stopped the work (its whole tree)."""
        return bool(self._d["timed_out"])

    @property
    def interrupted(self) -> bool:
        """A KeyboardInterrupt (or other raising signal handler) cut the measurement short."""
        return bool(self._d["interrupted"])

    @property
    def timeout(self) -> float | None:
        """The time-out the work was given, in seconds (None: no limit)."""
        return self._timeout

    @property
    def interval(self) -> float | None:
        """Seconds between two samples."""
        return self._interval

    # --- time and CPU

    @property
    def start_time(self) -> float:
        """When measuring began, seconds since the epoch."""
        return float(self._d["start_time"])

    @property
    def wall_seconds(self) -> float:
        """Elapsed time from start to end, seconds (monotonic clock)."""
        return float(self._d["wall_seconds"])

    @property
    def cpu_user_seconds(self) -> float:
        """CPU time the measured processes spent in user mode, seconds."""
        return float(self._d["cpu_user_seconds"])

    @property
    def cpu_system_seconds(self) -> float:
        """CPU time the measured processes spent in the kernel, seconds."""
        return float(self._d["cpu_system_seconds"])

    @property
    def cpu_seconds(self) -> float:
        """User plus system CPU time, seconds."""
        return self.cpu_user_seconds + self.cpu_system_seconds

    @property
    def cpu_source(self) -> str:
        """Where the CPU seconds came from: "cgroup", "rusage" (exact) or "sampled"."""
        return str(self._d["cpu_source"])

    @property
    def cpu_percent_mean(self) -> float:
        """Mean CPU use over the samples, percent (100 = one busy core)."""
        return float(self._d["cpu_percent_mean"])

    @property
    def cpu_percent_max(self) -> float:
        """Highest CPU use of one sample, percent (100 = one busy core)."""
        return float(self._d["cpu_percent_max"])

    # --- memory

    @property
    def peak_rss_bytes(self) -> int:
        """Peak resident memory of the whole measured tree at once, bytes."""
        return int(self._d["peak_rss_bytes"])

    @property
    def peak_rss_exact(self) -> bool:
        """True when the peak is the kernel's own (cgroup) figure, not the highest sample."""
        return bool(self._d["peak_rss_source"] == "cgroup")

    @property
    def peak_rss_source(self) -> str:
        """"cgroup" (exact) or "sampled"."""
        return str(self._d["peak_rss_source"])

    @property
    def peak_pss_bytes(self) -> int | None:
        """Peak proportional set size of the tree (shared pages counted once), bytes; None if not read."""
        value = self._d["peak_pss_bytes"]
        return None if value is None else int(value)

    @property
    def peak_process_rss_bytes(self) -> int:
        """Peak resident memory of the largest single process, bytes (its high-water mark)."""
        return int(self._d["peak_process_rss_bytes"])

    @property
    def rss_mean_bytes(self) -> float:
        """Mean resident memory of the tree over the samples, bytes."""
        return float(self._d["rss_mean_bytes"])

    # --- processes, host, GPUs

    @property
    def max_processes(self) -> int:
        """Most measured processes alive at one sample."""
        return int(self._d["max_processes"])

    @property
    def leftover_processes(self) -> int:
        """Measured processes still running when the main one ended (then stopped)."""
        return int(self._d["leftover_processes"] or 0)

    @property
    def accounting(self) -> str:
        """How membership was tracked: "cgroup" (a control group held the tree) or "tree" (child lists)."""
        return str(self._d["accounting"])

    @property
    def host(self) -> HostInfo:
        """The machine: cores, CPU model, architecture, total RAM in bytes."""
        self._d
        assert self._host is not None
        return self._host

    @property
    def gpus(self) -> tuple[GpuStats, ...]:
        """One entry per GPU, in index order; empty without a GPU library or GPU."""
        self._d
        return self._gpus

    @property
    def gpu_error(self) -> str:
        """Why there are no GPU figures ("" when the GPUs were read)."""
        return str(self._d["gpu_error"])

    @property
    def timeline(self) -> Timeline:
        """The samples over time (see Timeline)."""
        self._d
        assert self._timeline is not None
        return self._timeline

    # --- exports

    def to_dict(self, *, include_result: bool = False) -> dict[str, Any]:
        """Every figure as plain data that json can write (NaN as None).

        With ``include_result`` the pickled return value rides along,
        base64-encoded, so from_dict() can give it back.
        """
        data = self._d
        error = self._error
        out: dict[str, Any] = {
            "kind": self._kind,
            "subject": self._subject,
            "ok": self.ok,
            "completed": data["completed"],
            "exit_code": data["exit_code"],
            "signal": data["signal"],
            "timed_out": data["timed_out"],
            "interrupted": data["interrupted"],
            "timeout": self._timeout,
            "interval": self._interval,
            "start_time": data["start_time"],
            "wall_seconds": data["wall_seconds"],
            "cpu_seconds": self.cpu_seconds,
            "cpu_user_seconds": data["cpu_user_seconds"],
            "cpu_system_seconds": data["cpu_system_seconds"],
            "cpu_source": data["cpu_source"],
            "cpu_percent_mean": data["cpu_percent_mean"],
            "cpu_percent_max": data["cpu_percent_max"],
            "peak_rss_bytes": data["peak_rss_bytes"],
            "peak_rss_exact": self.peak_rss_exact,
            "peak_rss_source": data["peak_rss_source"],
            "peak_pss_bytes": data["peak_pss_bytes"],
            "peak_process_rss_bytes": data["peak_process_rss_bytes"],
            "rss_mean_bytes": data["rss_mean_bytes"],
            "max_processes": data["max_processes"],
            "leftover_processes": data["leftover_processes"],
            "accounting": data["accounting"],
            "host": asdict(self.host),
            "gpus": [asdict(g) for g in self._gpus],
            "gpu_error": data["gpu_error"],
            "error": None if error is None else {
                "type": error.type_name, "message": error.message,
                "traceback": error.traceback, "exit_code": error.exit_code},
            "timeline": self.timeline.to_dict(),
        }
        if include_result:
            raw = data["result_bytes"]
            out["result_bytes"] = None if raw is None else base64.b64encode(raw).decode("ascii")
        return out

    def to_json(self, *, indent: int | None = None, include_result: bool = False) -> str:
        """to_dict() as strict JSON text."""
        return json.dumps(self.to_dict(include_result=include_result), indent=indent,
                          allow_nan=False)

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> Measurement:
        """Rebuilds a Measurement from to_dict() (or its JSON read back).

        Without ``result_bytes`` in the dict (to_dict()'s default) a
        function's return value is not there to give back: ``.ok`` keeps what
        the dict says, and ``.result`` of a run that returned raises
        LookupError saying so.
        """
        raw = data.get("result_bytes")
        engine = dict(data)
        engine["result_bytes"] = base64.b64decode(raw) if isinstance(raw, str) else raw
        error = data.get("error")
        info = None if error is None else ErrorInfo(
            error["type"], error["message"], error["traceback"], error.get("exit_code"))
        m = cls(engine, kind=data.get("kind", "function"), subject=data.get("subject", ""),
                interval=data.get("interval"), timeout=data.get("timeout"), error=info)
        if "result_bytes" not in data and m._kind == "function" and data.get("ok"):
            m._result_left_out = True
        return m

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Measurement):
            return NotImplemented
        if not (self.complete and other.complete):
            return self is other
        return self.to_dict(include_result=True) == other.to_dict(include_result=True)

    __hash__ = None  # type: ignore[assignment]

    def __getstate__(self) -> dict[str, Any]:
        # The exception object may not pickle (or rebuild) where the
        # Measurement travels; its texts always do.
        state = dict(self.__dict__)
        if self._error is not None and self._error.exception is not None:
            state["_error"] = ErrorInfo(self._error.type_name, self._error.message,
                                        self._error.traceback, self._error.exit_code)
        return state

    def plot(self, path: str | os.PathLike[str] | None = None) -> Figure:
        """A matplotlib Figure with CPU, memory and GPU panels against time, the peak marked.

        Saved to ``path`` when one is given (the format follows its suffix).
        Raises ImportError naming the extra to install when matplotlib is missing.
        """
        from .plot import plot_measurement
        return plot_measurement(self, path)

    # --- text

    def summary(self) -> str:
        """Several lines a person reads: outcome, time, CPU, memory, processes, GPUs."""
        if not self.complete:
            return _PENDING
        lines = [f"{'subject':<10} : {self._subject or self._kind}",
                 f"{'outcome':<10} : {self._outcome_text()}",
                 f"{'wall':<10} : {self.wall_seconds:.3f} s",
                 f"{'CPU':<10} : {self.cpu_seconds:.3f} s (user {self.cpu_user_seconds:.3f} s,"
                 f" system {self.cpu_system_seconds:.3f} s, {self.cpu_source}); "
                 f"mean {self.cpu_percent_mean:.1f}%, max {self.cpu_percent_max:.1f}% of one core",
                 f"{'memory':<10} : peak {_mib(self.peak_rss_bytes)} "
                 f"({'exact, cgroup' if self.peak_rss_exact else 'sampled'}), "
                 f"mean {_mib(self.rss_mean_bytes)}, largest process {_mib(self.peak_process_rss_bytes)}"
                 + (f", peak PSS {_mib(self.peak_pss_bytes)}" if self.peak_pss_bytes is not None else ""),
                 f"{'processes':<10} : up to {self.max_processes} ({self.accounting} accounting)",
                 f"{'samples':<10} : {len(self.timeline)}"
                 + (f" every {self._interval:g} s" if self._interval else ""),
                 f"{'host':<10} : {self.host.cores} cores, {self.host.cpu_type} "
                 f"({self.host.architecture}), {_mib(self.host.total_ram_bytes)} RAM"]
        if self._gpus:
            for g in self._gpus:
                lines.append(f"{'GPU ' + str(g.index):<10} : {g.name}: util "
                             f"{_pct(g.util_mean)} mean, {_pct(g.util_max)} max; "
                             f"peak memory {_mib(g.peak_memory_bytes)}")
        else:
            lines.append(f"{'GPU':<10} : {self.gpu_error or 'none'}")
        return "\n".join(lines)

    def _outcome_text(self) -> str:
        if self.timed_out:
            return f"stopped at its time-out ({self._timeout} s)" if self._timeout else "timed out"
        if self._error is not None:
            return f"raised {self._error.type_name}: {self._error.message}"
        if self.signal is not None:
            return f"ended by {_signal_name(self.signal)}"
        if self.interrupted:
            return "interrupted"
        if self._kind == "function":
            return "returned" if self.ok else f"no result (exit status {self.exit_code})"
        if self.exit_code is None:
            return "ok"
        return f"exit status {self.exit_code}"

    def __repr__(self) -> str:
        if not self.complete:
            return f"<Measurement {self._kind} {self._subject!r}: running>"
        pss = "" if self.peak_pss_bytes is None else f", PSS {_mib(self.peak_pss_bytes)}"
        gpu = ""
        if self._gpus:
            gpu = ", GPU " + ", ".join(f"{g.index}: {_pct(g.util_max)} max {_mib(g.peak_memory_bytes)}"
                                       for g in self._gpus)
        return (f"<Measurement {self._kind} {self._subject!r}: {self._outcome_text()}; "
                f"wall {self.wall_seconds:.3f} s, CPU {self.cpu_seconds:.3f} s "
                f"(max {self.cpu_percent_max:.0f}%), peak RSS {_mib(self.peak_rss_bytes)}"
                f"{' exact' if self.peak_rss_exact else ''}{pss}, "
                f"{self.max_processes} process{'es' if self.max_processes != 1 else ''}{gpu}>")

    def _repr_html_(self) -> str:
        if not self.complete:
            return f"<p>{html.escape(repr(self))}</p>"
        rows = [("outcome", self._outcome_text()),
                ("wall", f"{self.wall_seconds:.3f} s"),
                ("CPU", f"{self.cpu_seconds:.3f} s (user {self.cpu_user_seconds:.3f} s, "
                        f"system {self.cpu_system_seconds:.3f} s)"),
                ("CPU use", f"mean {self.cpu_percent_mean:.1f}%, max {self.cpu_percent_max:.1f}% "
                            "of one core"),
                ("peak memory", f"{_mib(self.peak_rss_bytes)} "
                                f"({'exact, cgroup' if self.peak_rss_exact else 'sampled'})"),
                ("peak PSS", _mib(self.peak_pss_bytes)),
                ("largest process", _mib(self.peak_process_rss_bytes)),
                ("mean memory", _mib(self.rss_mean_bytes)),
                ("processes", f"up to {self.max_processes} ({self.accounting})"),
                ("samples", str(len(self.timeline))),
                ("host", f"{self.host.cores} cores, {self.host.cpu_type} ({self.host.architecture}), "
                         f"{_mib(self.host.total_ram_bytes)} RAM")]
        for g in self._gpus:
            rows.append((f"GPU {g.index}", f"{g.name}: util {_pct(g.util_mean)} mean, "
                                           f"{_pct(g.util_max)} max; peak {_mib(g.peak_memory_bytes)}"))
        if not self._gpus:
            rows.append(("GPU", self.gpu_error or "none"))
        body = "".join(f"<tr><th style='text-align:left'>{html.escape(k)}</th>"
                       f"<td style='text-align:left'>{html.escape(v)}</td></tr>" for k, v in rows)
        title = html.escape(f"taskgauge: {self._subject or self._kind}")
        return f"<table><caption>{title}</caption>{body}</table>"


def _mib(value: float | None) -> str:
    return "unknown" if value is None else f"{value / MiB:.1f} MiB"


def _pct(value: float | None) -> str:
    return "unknown" if value is None else f"{value:.0f}%"

