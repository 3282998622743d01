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
import io
import json
import math
import os
from dataclasses import asdict, dataclass
from typing import (TYPE_CHECKING, Any, Callable, Generic, Iterator, Literal, Mapping, TextIO,
                    TypeVar, overload)

from ..launch import _outcome
from ..launch._outcome import ErrorInfo
from . import _files
from ._files import BadData, kind_of, number, text
from ._summary import printable, signal_name

if TYPE_CHECKING:  # pragma: no cover
    import pandas  # type: ignore[import-untyped]
    from matplotlib.figure import Figure

__all__ = [
    "Field", "GpuStats", "HostInfo", "Measurement", "MeasurementDataError", "TaskError",
    "TaskFailed", "Timeline", "TimedOut", "TopProcess",
]

Kind = Literal["function", "command", "watch"]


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


class MeasurementDataError(ValueError):
    """Measurement.from_dict() was given data that is not a Measurement's:
    the message names the field and what it holds instead (a string where a
    number belongs, NaN, a negative or out-of-range figure, a missing key)."""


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


def _nan_to_none(values: Any) -> list[Any]:
    return [None if isinstance(v, float) and math.isnan(v) else v for v in values]


def _column(typecode: str, values: Any) -> array.array[Any]:
    if isinstance(values, array.array) and values.typecode == typecode:
        return values
    if typecode == "d":
        return array.array("d", (math.nan if v is None else float(v) for v in values))
    return array.array(typecode, (int(v) for v in values))


# ----------------------------------------------------------------- timeline

# The timeline's stall shares, in percent of each sample's span.
STALL_COLUMNS = ("cpu_stall_percent", "memory_stall_percent", "io_stall_percent")


class Timeline:
    """The samples taken while the work ran, one entry per sampling cycle.

    Columns (``array.array``, all of the same length):

    - ``t`` ('d'): seconds since the start of the measurement
    - ``cpu_percent`` ('d'): CPU use of the measured processes, 100 = one busy core
    - ``rss_bytes`` ('q'): sum of the measured processes' resident sizes
    - ``pss_bytes`` ('d'): proportional set size (shared pages split among
      their users); NaN where it was not read
    - ``processes`` ('q'): measured processes alive at the sample
    - ``cpu_stall_percent``, ``memory_stall_percent``, ``io_stall_percent`` ('d'):
      the share of the time since the previous sample in which some process
      of the work waited for a CPU, was held up by memory, waited for I/O;
      NaN where not read (no control group of the work's own, no pressure
      accounting)
    - ``gpu_util[i]`` ('d'): GPU i's SM utilisation in percent, NaN without a reading
    - ``gpu_memory_bytes[i]`` ('d'): the measured processes' memory on GPU i, NaN where unknown
    """

    __slots__ = ("t", "cpu_percent", "rss_bytes", "pss_bytes", "processes",
                 "gpu_util", "gpu_memory_bytes") + STALL_COLUMNS

    def __init__(self, t: Any, cpu_percent: Any, rss_bytes: Any, pss_bytes: Any,
                 processes: Any, gpu_util: Any = (), gpu_memory_bytes: Any = (),
                 cpu_stall_percent: Any = None, memory_stall_percent: Any = None,
                 io_stall_percent: Any = None) -> None:
        self.t = _column("d", t)
        self.cpu_percent = _column("d", cpu_percent)
        self.rss_bytes = _column("q", rss_bytes)
        self.pss_bytes = _column("d", pss_bytes)
        self.processes = _column("q", processes)
        # Not read (a combined measurement, a result saved before they
        # existed): NaN, never a share of nothing.
        unread = [math.nan] * len(self.t)
        self.cpu_stall_percent = _column("d", unread if cpu_stall_percent is None
                                         else cpu_stall_percent)
        self.memory_stall_percent = _column("d", unread if memory_stall_percent is None
                                            else memory_stall_percent)
        self.io_stall_percent = _column("d", unread if io_stall_percent is None
                                        else io_stall_percent)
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
                   columns.get("gpu_util", ()), columns.get("gpu_memory_bytes", ()),
                   *(columns.get(name) for name in STALL_COLUMNS))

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
        for name in STALL_COLUMNS:
            yield name, getattr(self, name)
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
            **{name: _nan_to_none(getattr(self, name)) for name in STALL_COLUMNS},
            "gpu_util": [_nan_to_none(c) for c in self.gpu_util],
            "gpu_memory_bytes": [_nan_to_none(c) for c in self.gpu_memory_bytes],
        }

    def to_csv(self, path_or_file: str | os.PathLike[str] | TextIO) -> None:
        """Writes one row per sample with a header row; a missing reading is an empty field.

        A path is written whole or not at all (through a temporary file beside
        it); one that cannot be written raises its OSError (which names the
        path) and leaves what was there.
        """
        if isinstance(path_or_file, (str, os.PathLike)):
            buffer = io.StringIO(newline="")
            self._write_csv(buffer)
            _files.write_text(path_or_file, buffer.getvalue())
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

T = TypeVar("T")


@dataclass(frozen=True)
class Field:
    """One row of the Measurement's fields table: what the field reference, to_dict()
    and from_dict() are made from."""

    name: str
    type: str
    unit: str
    meaning: str
    engine: bool      # read from the engine's result dict under the same key
    exported: bool    # a key of to_dict()


def _type_text(function: Callable[..., Any]) -> str:
    """The return annotation of a field's reader, as the field reference writes it."""
    text = str(function.__annotations__.get("return", "Any"))
    for old, new in (("tuple[GpuStats, ...]", "tuple of GpuStats"),
                     ("tuple[TopProcess, ...]", "tuple of TopProcess"),
                     (" | None", " or None"), ("Any", "any")):
        text = text.replace(old, new)
    return text


class _Field(Generic[T]):
    """A read-only Measurement attribute that is also a row of the fields table."""

    def __init__(self, read: Callable[[Any], T], unit: str, meaning: str, *,
                 engine: bool, exported: bool = True) -> None:
        self._read = read
        self.unit = unit
        self.meaning = meaning
        self.engine = engine
        self.exported = exported
        self.name = ""
        self.__doc__ = meaning if unit == "—" else f"{meaning} ({unit})"

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    @property
    def row(self) -> Field:
        return Field(self.name, _type_text(self._read), self.unit, self.meaning, self.engine,
                     self.exported)

    def checked(self, data: Mapping[str, Any]) -> Any:
        """This engine figure's value in data (from_dict()'s input), held to
        the type its reader gives and, for a number, to the range of a figure;
        BadData naming the field otherwise."""
        required, check = _CHECKS[self._read]
        if self.name not in data:
            if required:
                raise BadData(f"{self.name} is missing")
            return None
        return check(data[self.name], self.name)

    @overload
    def __get__(self, obj: None, owner: type | None = None) -> _Field[T]: ...

    @overload
    def __get__(self, obj: object, owner: type | None = None) -> T: ...

    def __get__(self, obj: Any, owner: type | None = None) -> Any:
        if obj is None:
            return self
        if self.engine:
            return self._read(obj._d[self.name])
        return self._read(obj)

    def __set__(self, obj: Any, value: Any) -> None:
        raise AttributeError(f"{self.name} is a figure of the measurement and cannot be set")


def _figure(read: Callable[[Any], T], unit: str, meaning: str) -> _Field[T]:
    """A figure the engine hands over under the field's own name."""
    return _Field(read, unit, meaning, engine=True)


def _computed(read: Callable[[Any], T], unit: str, meaning: str,
              exported: bool = True) -> _Field[T]:
    """A field the Measurement works out from its figures or its arguments."""
    return _Field(read, unit, meaning, engine=False, exported=exported)


# Readers of engine values. Older dicts (a JSON file written before a figure
# existed) lack keys: those read as None, never as an invented 0.
def _int(value: Any) -> int:
    return int(value)


def _float(value: Any) -> float:
    return float(value)


def _str(value: Any) -> str:
    return str(value)


def _bool(value: Any) -> bool:
    return bool(value)


def _count(value: Any) -> int:
    return int(value or 0)


def _text(value: Any) -> str:
    return "" if value is None else str(value)


def _int_or_none(value: Any) -> int | None:
    return None if value is None else int(value)


def _float_or_none(value: Any) -> float | None:
    return None if value is None else float(value)


def _str_or_none(value: Any) -> str | None:
    return None if value is None else str(value)


@dataclass(frozen=True)
class TopProcess:
    """The measured processes of one command name: how many were seen, their CPU
    seconds and the largest peak resident size among them (from the samples)."""

    name: str
    processes: int
    cpu_seconds: float
    peak_rss_bytes: int


def _top_processes(value: Any) -> tuple[TopProcess, ...] | None:
    if value is None:
        return None
    return tuple(p if isinstance(p, TopProcess) else TopProcess(
        str(p["name"]), int(p["processes"]), float(p["cpu_seconds"]), int(p["peak_rss_bytes"]))
        for p in value)


def _flag(value: Any, what: str) -> bool:
    if not isinstance(value, bool):
        raise BadData(f"{what} is {kind_of(value)}, not true or false")
    return value


def _checked_record(value: Any, what: str, checks: Mapping[str, Callable[[Any, str], Any]],
                    defaults: Mapping[str, Any] = {}) -> dict[str, Any]:
    """A dict of the named keys, each held to its check (a missing key takes
    its default where it has one)."""
    if not isinstance(value, Mapping):
        raise BadData(f"{what} is {kind_of(value)}, not an object")
    out = {}
    for key, check in checks.items():
        if key not in value and key in defaults:
            out[key] = defaults[key]
        elif key not in value:
            raise BadData(f"{what}.{key} is missing")
        else:
            out[key] = check(value[key], f"{what}.{key}")
    return out


def _items(value: Any, what: str) -> list[Any]:
    if not isinstance(value, (list, tuple)):
        raise BadData(f"{what} is {kind_of(value)}, not a list")
    return list(value)


def _whole(value: Any, what: str) -> Any:
    return number(value, what, integer=True, optional=False)


def _real(value: Any, what: str) -> Any:
    return number(value, what, optional=False)


def _whole_or_none(value: Any, what: str) -> Any:
    return number(value, what, integer=True)


def _real_or_none(value: Any, what: str) -> Any:
    return number(value, what)


def _string(value: Any, what: str) -> Any:
    return text(value, what, optional=False)


_TOP_PROCESS = {"name": _string, "processes": _whole, "cpu_seconds": _real,
                "peak_rss_bytes": _whole}
_HOST = {"cores": _whole, "cpu_type": _string, "architecture": _string,
         "total_ram_bytes": _whole}
_GPU = {"index": _whole, "name": _string, "total_memory_bytes": _whole,
        "util_mean": _real_or_none, "util_max": _real_or_none,
        "peak_memory_bytes": _whole_or_none, "samples": _whole}
_ERROR = {"type": _string, "message": _string, "traceback": _string,
          "exit_code": _whole_or_none}


def _checked_top(value: Any, what: str) -> list[dict[str, Any]] | None:
    if value is None:
        return None
    return [_checked_record(p, f"{what}[{i}]", _TOP_PROCESS)
            for i, p in enumerate(_items(value, what))]


# Per reader of an engine figure: whether older data always held it, and the
# check of its value. One table with the readers, so a figure is checked as
# it is read.
_CHECKS: dict[Callable[[Any], Any], tuple[bool, Callable[[Any, str], Any]]] = {
    _int: (True, _whole),
    _float: (True, _real),
    _str: (True, _string),
    _bool: (True, _flag),
    _count: (False, _whole_or_none),
    _text: (False, lambda value, what: text(value, what)),
    _int_or_none: (False, _whole_or_none),
    _float_or_none: (False, _real_or_none),
    _str_or_none: (False, lambda value, what: text(value, what)),
    _top_processes: (False, _checked_top),
}


def _checked_column(values: Any, what: str, *, integer: bool, nullable: bool) -> list[Any]:
    """A timeline column: numbers of a figure's range (None, or NaN as the
    Timeline itself holds it, for a missing reading where ``nullable``)."""
    values = _items(values, what)
    for i, value in enumerate(values):
        kind = type(value)
        # The common case in one comparison; NaN fails it and is checked below.
        if (kind is int or (kind is float and not integer)) and 0 <= value <= _files.LARGEST_FIGURE:
            continue
        if nullable and kind is float and math.isnan(value):
            continue
        number(value, f"{what}[{i}]", integer=integer, optional=nullable)
    return values


def _checked_timeline(value: Any, what: str) -> dict[str, Any]:
    columns = {
        "t": lambda v, w: _checked_column(v, w, integer=False, nullable=False),
        "cpu_percent": lambda v, w: _checked_column(v, w, integer=False, nullable=True),
        "rss_bytes": lambda v, w: _checked_column(v, w, integer=True, nullable=False),
        "pss_bytes": lambda v, w: _checked_column(v, w, integer=False, nullable=True),
        "processes": lambda v, w: _checked_column(v, w, integer=True, nullable=False),
        "gpu_util": lambda v, w: [_checked_column(c, f"{w}[{i}]", integer=False, nullable=True)
                                  for i, c in enumerate(_items(v, w))],
        "gpu_memory_bytes": lambda v, w: [
            _checked_column(c, f"{w}[{i}]", integer=False, nullable=True)
            for i, c in enumerate(_items(v, w))],
        **{name: lambda v, w: _checked_column(v, w, integer=False, nullable=True)
           for name in STALL_COLUMNS},
    }
    # A file saved before the stall shares were read has none: unread.
    out = _checked_record(value, what, columns, {"gpu_util": [], "gpu_memory_bytes": [],
                                                 **dict.fromkeys(STALL_COLUMNS)})
    lengths = {len(out[name]) for name in ("t", "cpu_percent", "rss_bytes", "pss_bytes",
                                           "processes") + STALL_COLUMNS
               if out[name] is not None}
    lengths |= {len(c) for name in ("gpu_util", "gpu_memory_bytes") for c in out[name]}
    if len(lengths) > 1:
        raise BadData(f"{what}'s columns differ in length: {sorted(lengths)}")
    if len(out["gpu_util"]) != len(out["gpu_memory_bytes"]):
        raise BadData(f"{what} has {len(out['gpu_util'])} gpu_util columns and "
                      f"{len(out['gpu_memory_bytes'])} gpu_memory_bytes columns")
    return out


def _checked_result_bytes(value: Any, what: str) -> bytes | None:
    if value is None or isinstance(value, bytes):
        return value
    if not isinstance(value, str):
        raise BadData(f"{what} is {kind_of(value)}, not a base64 string")
    try:
        return base64.b64decode(value, validate=True)
    except ValueError:
        raise BadData(f"{what} is not base64") from None


_NO_VALUE: Any = object()


class Measurement:
    """What one piece of work cost, and what it handed back.

    Units: seconds, bytes, percent (100 = one busy core for CPU; SM
    utilisation for a GPU). Peaks cover the whole measured tree at once
    unless the name says "process". The fields are listed, with their types,
    units and meanings, in ``Measurement.FIELDS``.
    """

    FIELDS: tuple[Field, ...]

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
        # Set by from_dict() unless its caller asked to unpickle: the pickled
        # value came from outside (a file), and unpickling runs code.
        self._result_sealed = False
        # What a watched block or call handed back, kept as the object itself
        # (it never left this process).
        self._value: Any = _NO_VALUE
        self._data: dict[str, Any] | None = None
        self._timeline: Timeline | None = None
        self._host: HostInfo | None = None
        self._gpus: tuple[GpuStats, ...] = ()
        if data is not None:
            self._fill(data, error)

    def _fill(self, data: Mapping[str, Any], error: ErrorInfo | None = None,
              sealed: bool = False) -> None:
        """Takes the engine's figures; keeps only what the Measurement serves
        (``sealed``: the pickled outcome is never read, see from_dict())."""
        self._data = {key: data.get(key) for key in _ENGINE_KEYS}
        self._data["result_bytes"] = data.get("result_bytes")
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
        self._result_sealed = sealed
        if error is not None:
            self._error = error
        elif not sealed and _outcome.is_error(self._data["result_bytes"]):
            self._error = _outcome.read_error(self._data["result_bytes"])

    def _set_value(self, value: Any) -> None:
        """What the watched block handed back (the magic's statement, a decorated call)."""
        self._value = value

    @property
    def _d(self) -> dict[str, Any]:
        if self._data is None:
            raise RuntimeError(_PENDING)
        return self._data

    # ------------------------------------------------------------ the fields
    # One line each, in the order the field reference and to_dict() list them.

    def _result(self) -> Any:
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
            if not e.traceback:
                # Not raised by the work: what ended it from outside.
                raise TaskFailed(f"{self._describe()} failed: {e.message}",
                                 type_name=e.type_name, error_message=e.message,
                                 exit_code=data["exit_code"], signal=data["signal"])
            raise TaskFailed(f"{self._describe()} raised {e.type_name}: {e.message}\n\n"
                             f"The traceback where it ran:\n{e.traceback.rstrip()}",
                             type_name=e.type_name, error_message=e.message,
                             traceback=e.traceback,
                             exit_code=e.exit_code if e.exit_code is not None else data["exit_code"],
                             signal=data["signal"], exception=e.exception)
        if data["signal"] is not None:
            raise TaskFailed(f"{self._describe()} was ended by {signal_name(data['signal'])}"
                             f" ({data['signal']}) without a result",
                             exit_code=data["exit_code"], signal=data["signal"])
        if self._kind == "function":
            if _outcome.is_value(data["result_bytes"]):
                return self._read_value()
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
        if self._value is not _NO_VALUE:
            return self._value
        if _outcome.is_value(data["result_bytes"]):
            return self._read_value()
        return None

    def _read_value(self) -> Any:
        if self._result_sealed:
            raise LookupError(
                f"{self._describe()} returned a value, held pickled in the data this "
                "Measurement was rebuilt from; unpickling runs code that data names, so it "
                "is read only on request: Measurement.from_dict(data, unpickle_result=True), "
                "for data you trust")
        return _outcome.read_value(self._d["result_bytes"])

    def _ok(self) -> bool:
        data = self._d
        if data["timed_out"] or data["interrupted"] or self._error is not None:
            return False
        if data["signal"] is not None:
            return False
        if self._kind == "function":
            return self._result_left_out or _outcome.is_value(data["result_bytes"])
        return bool(data["exit_code"] in (0, None))

    def _error_info(self) -> ErrorInfo | None:
        self._d
        return self._error

    def _kind_of(self) -> str:
        return self._kind

    def _subject_of(self) -> str:
        return self._subject

    def _timeout_of(self) -> float | None:
        return self._timeout

    def _interval_of(self) -> float | None:
        return self._interval

    def _cpu_seconds(self) -> float:
        return self.cpu_user_seconds + self.cpu_system_seconds

    def _peak_rss_exact(self) -> bool:
        return bool(self._d["peak_rss_source"] == "cgroup")

    def _host_of(self) -> HostInfo:
        self._d
        assert self._host is not None
        return self._host

    def _gpus_of(self) -> tuple[GpuStats, ...]:
        self._d
        return self._gpus

    def _timeline_of(self) -> Timeline:
        self._d
        assert self._timeline is not None
        return self._timeline

    def _complete(self) -> bool:
        return self._data is not None

    # the outcome
    result = _computed(_result, "—", "the return value (None for a command or a block that "
                       "succeeded; a watched statement's or call's value); raises TaskFailed or "
                       "TimedOut as below", exported=False)
    ok = _computed(_ok, "—", "`result` would return rather than raise")
    error = _computed(_error_info, "—", "the exception that ended the work: `type_name`, "
                      "`message`, `traceback`")
    exit_code = _figure(_int_or_none, "—", "the process's exit status; None when a signal "
                        "ended it, and for `watch`")
    signal = _figure(_int_or_none, "signal number", "the signal that ended the process")
    timed_out = _figure(_bool, "—", "the time-out stopped the work (its whole tree)")
    completed = _figure(_bool, "—", "the work ended by itself (not by its time-out or an "
                        "interruption)")
    interrupted = _figure(_bool, "—", "a KeyboardInterrupt cut the measurement short")
    complete = _computed(_complete, "—", "False only for a `watch` measurement whose block "
                         "has not ended yet", exported=False)
    kind = _computed(_kind_of, "—", '"function" (run), "command" (run_command) or "watch"')
    subject = _computed(_subject_of, "—", "what was measured: the function's name, the "
                        "command line or the watched pid")
    start_method = _figure(_str_or_none, "—", 'how the work was started: "fork", "spawn" or '
                           '"forkserver" for a function, "exec" for a command, None for `watch`')
    timeout = _computed(_timeout_of, "seconds", "the time-out the work was given (None: no "
                        "limit)")
    interval = _computed(_interval_of, "seconds", "seconds between two samples")
    # time and CPU
    start_time = _figure(_float, "seconds since the epoch", "when measuring began")
    wall_seconds = _figure(_float, "seconds", "elapsed time from start to end (monotonic clock)")
    launch_seconds = _figure(_float_or_none, "seconds", "for `run`, what starting cost: from "
                             "the call to the function's first line (pickling the call, "
                             "handing it over, the child's start and unpickling); None for "
                             "a command, `watch`, and a call whose function never began")
    cpu_seconds = _computed(_cpu_seconds, "seconds", "user plus system CPU time of the "
                            "measured processes")
    cpu_user_seconds = _figure(_float, "seconds", "CPU time the measured processes spent in "
                               "user mode")
    cpu_system_seconds = _figure(_float, "seconds", "CPU time the measured processes spent in "
                                 "the kernel")
    cpu_source = _figure(_str, "—", 'where the CPU seconds came from: "cgroup" or "rusage" '
                         '(the kernel\'s own totals) or "sampled"')
    cpu_percent_mean = _figure(_float, "% of one core", "CPU seconds over wall seconds of the "
                               "same span (100 = one busy core), at most cores x 100")
    cpu_percent_max = _figure(_float, "% of one core", "highest CPU use over one sample's span "
                              "(at most what the measured threads and the cores could use), or "
                              "over the whole run where that is higher (a run of few samples)")
    # memory
    peak_rss_bytes = _figure(_int, "bytes", "peak resident memory of the whole measured tree "
                             "at once")
    peak_rss_exact = _computed(_peak_rss_exact, "—", "True when the peak is the kernel's own "
                               "figure for the tree, False when it is the highest sample or the "
                               "largest process's peak (the kernel's exact figures are "
                               "peak_process_rss_bytes and peak_cgroup_memory_bytes)")
    peak_rss_source = _figure(_str, "—", '"cgroup" (exact), "process" (the largest process\'s '
                              'own peak, above every sample: the tree held at least this) or '
                              '"sampled" (the highest sample)')
    peak_uss_bytes = _figure(_int_or_none, "bytes", "peak unique set size of the tree (each "
                             "member's private pages): for a forked function, what it added on "
                             "top of what it shares with the caller")
    peak_pss_bytes = _figure(_int_or_none, "bytes", "peak proportional set size of the tree: "
                             "shared pages split among their users, so counted once")
    peak_process_rss_bytes = _figure(_int, "bytes", "peak resident memory of the largest single "
                                     "process (its high-water mark)")
    peak_process_rss_exact = _figure(_bool, "—", "True when peak_process_rss_bytes is the "
                                     "kernel's high-water mark of every process measured; "
                                     "False when some of it is sampled (a `watch` of processes "
                                     "that ran before it, whose own high-water marks are left "
                                     "as they are) or not known to be exact (a result saved "
                                     "before this figure)")
    rss_mean_bytes = _figure(_float, "bytes", "mean resident memory of the tree over the "
                             "samples")
    rss_start_bytes = _figure(_int_or_none, "bytes", "resident memory of the tree when "
                              "measuring began; for `watch`, the block's starting point")
    added_rss_bytes = _figure(_int_or_none, "bytes", "for `watch`, what the block added: the "
                              "peak of the watched process's resident size plus each "
                              "descendant's unique set size, less the same at the start, so a "
                              "forked copy of the process adds only what it stored itself; "
                              "None for run and run_command (a forked function's is "
                              "peak_uss_bytes)")
    peak_cgroup_memory_bytes = _figure(_int_or_none, "bytes", "the memory a container limit "
                                       "needs: the peak memory charge of the work's own memory "
                                       "cgroup, page cache and kernel memory included")
    # GNU time's totals, from the reaper's own accounts
    page_faults_minor = _figure(_int_or_none, "faults", "page faults served without reading "
                                "from storage")
    page_faults_major = _figure(_int_or_none, "faults", "page faults that read from storage")
    context_switches_voluntary = _figure(_int_or_none, "switches", "times a process gave up the "
                                         "CPU to wait (I/O, a lock, a sleep)")
    context_switches_involuntary = _figure(_int_or_none, "switches", "times the scheduler took "
                                           "the CPU away from a process")
    io_read_bytes = _figure(_int_or_none, "bytes", "bytes read from storage (the kernel's "
                            "read_bytes)")
    io_write_bytes = _figure(_int_or_none, "bytes", "bytes written to storage (the kernel's "
                             "write_bytes)")
    # stalls: the kernel's pressure accounting of the work's own control group
    cpu_stall_seconds = _figure(_float_or_none, "seconds", "time some process of the work was "
                                "ready to run but waited for a CPU (other work held the "
                                "cores); None without a control group of the work's own "
                                "(accounting \"tree\") or where the kernel keeps no pressure "
                                "accounting")
    cpu_full_stall_seconds = _figure(_float_or_none, "seconds", "time every process of the "
                                     "work waited for a CPU at once; None as for "
                                     "cpu_stall_seconds, and where the kernel gives no such "
                                     "figure (before Linux 5.13)")
    memory_stall_seconds = _figure(_float_or_none, "seconds", "time some process of the work "
                                   "was held up by memory: reclaiming pages under a limit, "
                                   "swapping in, waiting for evicted file pages; None as for "
                                   "cpu_stall_seconds")
    memory_full_stall_seconds = _figure(_float_or_none, "seconds", "time every process of the "
                                        "work was held up by memory at once; None as for "
                                        "cpu_stall_seconds")
    io_stall_seconds = _figure(_float_or_none, "seconds", "time some process of the work "
                               "waited for storage I/O; None as for cpu_stall_seconds")
    io_full_stall_seconds = _figure(_float_or_none, "seconds", "time every process of the work "
                                    "waited for storage I/O at once; None as for "
                                    "cpu_stall_seconds")
    # processes, host, GPUs
    max_processes = _figure(_int, "processes", "most measured processes alive at one sample; at "
                            "least 1 where the work's own process ran, whether or not a sample "
                            "found it")
    leftover_processes = _figure(_count, "processes", "processes still running when the work's "
                                 "own process ended (then stopped; `wait=\"tree\"` keeps them)")
    top_processes = _figure(_top_processes, "—", "the processes grouped by command name, most "
                            "CPU first: `name`, `processes` seen, `cpu_seconds`, largest "
                            "`peak_rss_bytes` (from the samples)")
    accounting = _figure(_str, "—", '"cgroup" (a control group held the tree) or "tree" '
                         "(followed through child lists)")
    host = _computed(_host_of, "—", "the machine: `cores`, `cpu_type`, `architecture`, "
                     "`total_ram_bytes`")
    gpus = _computed(_gpus_of, "—", "per GPU: `index`, `name`, `total_memory_bytes`, "
                     "`util_mean`, `util_max` (% SM utilisation), `peak_memory_bytes` (the "
                     "measured processes' GPU memory), `samples`; None where unknown")
    gpu_error = _figure(_text, "—", 'why there are no GPU figures ("" when the GPUs were read)')
    timeline = _computed(_timeline_of, "—", "the samples over time (below)")

    def _describe(self) -> str:
        if self._kind == "command":
            return f"the command {self._subject!r}" if self._subject else "the command"
        if self._kind == "watch":
            return "the watched block"
        return f"the function {printable(self._subject)}" if self._subject else "the function"

    # --- exports

    def _result_bytes(self) -> bytes | None:
        """The pickled return value; a watched value that does not pickle is left out."""
        raw = self._d["result_bytes"]
        if self._value is not _NO_VALUE and self._value is not None:
            try:
                import cloudpickle  # type: ignore[import-untyped]
                raw = _outcome.VALUE_TAG + cloudpickle.dumps(self._value)
            except Exception:
                raw = None
        return raw  # type: ignore[no-any-return]

    def to_dict(self, *, include_result: bool = False) -> dict[str, Any]:
        """Every figure as plain data that json can write (NaN as None).

        With ``include_result`` the pickled return value rides along,
        base64-encoded, so from_dict() can give it back.
        """
        self._d
        out = {f.name: _plain(getattr(self, f.name)) for f in self.FIELDS if f.exported}
        if include_result:
            raw = self._result_bytes()
            out["result_bytes"] = None if raw is None else base64.b64encode(raw).decode("ascii")
        return out

    def to_json(self, *, indent: int | None = None, include_result: bool = False) -> str:
        """to_dict() as strict JSON text."""
        return json.dumps(self.to_dict(include_result=include_result), indent=indent,
                          allow_nan=False)

    @classmethod
    def from_dict(cls, data: Mapping[str, Any], *,
                  unpickle_result: bool = False) -> Measurement:
        """Rebuilds a Measurement from to_dict() (or its JSON read back).

        Every field is held to its type and range in ``Measurement.FIELDS``
        (numbers finite and 0 or more, bytes and counts whole); anything
        else raises MeasurementDataError naming the field. A dict written
        before a figure existed gives None for it.

        Rebuilding never runs code from the data. A function's return
        value, when the dict holds it (``to_dict(include_result=True)``), is
        a pickle, and unpickling runs whatever code the pickle names: it is
        read only with ``unpickle_result=True``, which a caller passes for
        data it trusts as it would trust code. Without it ``.result`` raises
        LookupError saying so (``.ok`` and the figures are there), and an
        error's texts come from the dict's ``error`` entry. Without
        ``result_bytes`` in the dict (to_dict()'s default) a function's return
        value is not there to give back: ``.ok`` keeps what the dict says,
        and ``.result`` of a run that returned raises LookupError saying so.
        """
        try:
            return cls._from_checked(data, unpickle_result is True)
        except BadData as error:
            raise MeasurementDataError(f"Measurement.from_dict: {error}") from None

    @classmethod
    def _from_checked(cls, data: Any, unpickle: bool) -> Measurement:
        if not isinstance(data, Mapping):
            raise BadData(f"the data is {kind_of(data)}, not a dict")
        engine = {field.name: field.checked(data) for field in _ENGINE_FIELDS}
        engine["result_bytes"] = _checked_result_bytes(data.get("result_bytes"), "result_bytes")
        engine["host"] = _checked_record(data.get("host"), "host", _HOST)
        engine["gpus"] = [_checked_record(g, f"gpus[{i}]", _GPU, {"samples": 0})
                          for i, g in enumerate(_items(data.get("gpus", []), "gpus"))]
        engine["timeline"] = _checked_timeline(data.get("timeline"), "timeline")
        kind = data.get("kind", "function")
        if kind not in ("function", "command", "watch"):
            raise BadData(f"kind is {kind!r}, not \"function\", \"command\" or \"watch\"")
        error = data.get("error")
        info = None
        if error is not None:
            error = _checked_record(error, "error", _ERROR, {"exit_code": None})
            info = ErrorInfo(error["type"], error["message"], error["traceback"],
                             error["exit_code"])
        ok = data.get("ok")
        if ok is not None:
            _flag(ok, "ok")
        m = cls(kind=kind, subject=text(data.get("subject", ""), "subject", optional=False),
                interval=number(data.get("interval"), "interval"),
                timeout=number(data.get("timeout"), "timeout"))
        m._fill(engine, info, sealed=not unpickle)
        if "result_bytes" not in data and m._kind == "function" and ok:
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
        # Measurement travels; its texts always do. A watched value travels
        # pickled, or not at all when it cannot be.
        state = dict(self.__dict__)
        if self._error is not None and self._error.exception is not None:
            state["_error"] = ErrorInfo(self._error.type_name, self._error.message,
                                        self._error.traceback, self._error.exit_code)
        if self._value is not _NO_VALUE and self._data is not None:
            state["_data"] = dict(self._data, result_bytes=self._result_bytes())
        state.pop("_value", None)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._value = _NO_VALUE

    def plot(self, path: str | os.PathLike[str] | None = None) -> Figure:
        """A matplotlib Figure with CPU, memory (and, where read, GPU) panels against
        time, the Measurement's peak_rss_bytes marked.

        Saved to ``path`` when one is given (the format follows its suffix).
        Raises ImportError naming the extra to install when matplotlib is missing.
        """
        from ..outputs.plot import plot_measurement
        return plot_measurement(self, path)

    def to_html(self, path: str | os.PathLike[str] | None = None) -> str | None:
        """A self-contained HTML report: the summary, the timeline with its
        peaks marked, and the top processes, in one file that fetches nothing.

        Written to ``path`` when one is given, whole or not at all (a path
        that cannot be written raises its OSError and keeps what it held);
        without one the HTML text is returned.
        """
        from ..outputs.report import measurement_html, write
        text = measurement_html(self)
        if path is None:
            return text
        write(path, text)
        return None

    # --- text: one formatter for summary(), repr, the notebook and the command line

    def summary(self) -> str:
        """Several lines a person reads: outcome, time, CPU, memory, processes, GPUs."""
        if not self.complete:
            return _PENDING
        from ._summary import summary_text
        return summary_text(self)

    def __repr__(self) -> str:
        if not self.complete:
            return f"<Measurement {self._kind} {self._subject!r}: running>"
        from ._summary import one_line
        return one_line(self)

    def _repr_html_(self) -> str:
        from ._summary import summary_html
        return summary_html(self)


Measurement.FIELDS = tuple(value.row for value in vars(Measurement).values()
                           if isinstance(value, _Field))
_ENGINE_KEYS = tuple(f.name for f in Measurement.FIELDS if f.engine)
_ENGINE_FIELDS = tuple(value for value in vars(Measurement).values()
                       if isinstance(value, _Field) and value.engine)


def _plain(value: Any) -> Any:
    """A field's value as json writes it: records become dicts, tuples lists."""
    if isinstance(value, ErrorInfo):
        return {"type": value.type_name, "message": value.message,
                "traceback": value.traceback, "exit_code": value.exit_code}
    if isinstance(value, Timeline):
        return value.to_dict()
    if isinstance(value, (HostInfo, GpuStats, TopProcess)):
        return asdict(value)
    if isinstance(value, tuple):
        return [_plain(v) for v in value]
    return value


def fields_markdown() -> str:
    """The documentation's table of the Measurement's fields, made from Measurement.FIELDS."""
    lines = ["| Field | Type | Meaning | Unit |", "|---|---|---|---|"]
    lines += [f"| `{f.name}` | {f.type} | {f.meaning} | {f.unit} |" for f in Measurement.FIELDS]
    return "\n".join(lines) + "\n"
