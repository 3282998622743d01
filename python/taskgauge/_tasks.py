"""Tables of measured tasks, whichever cluster ran them: one row per task,
statistics over the rows, and a page of both.

``taskgauge.dask`` and ``taskgauge.ray`` each say where a task ran (its
placement: a key and a worker on Dask; a task id, a name, a node and a
worker on Ray) and how to turn their futures into Measurements; the rows'
figures, the statistics and the page are the same for both, and live here.
"""
from __future__ import annotations

import datetime
import os
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Callable, TypeVar

from .measurement import Measurement

if TYPE_CHECKING:  # pragma: no cover
    import pandas  # type: ignore[import-untyped]

PERCENTILES: tuple[tuple[str, float], ...] = (("p50", 0.50), ("p90", 0.90), ("p99", 0.99))
STATISTICS = tuple(name for name, _ in PERCENTILES) + ("max", "mean", "sum")

# A task's figures, after the columns that say where it ran.
FIGURE_COLUMNS = ("ok", "exit_code", "signal", "timed_out", "error",
                  "wall_seconds", "cpu_seconds", "cpu_user_seconds", "cpu_system_seconds",
                  "peak_rss_bytes", "peak_rss_exact", "peak_process_rss_bytes", "peak_pss_bytes",
                  "max_processes", "cpu_stall_seconds", "memory_stall_seconds",
                  "io_stall_seconds")

# Numbers that name something rather than measure it.
_NOT_FIGURES = frozenset({"exit_code", "signal", "thread", "start_time"})
_CODES = ("exit_code", "signal")
_PAGE_LEFT_OUT = ("thread",)

Placement = Callable[[Measurement], dict[str, Any]]
_Placed = TypeVar("_Placed", bound="PlacedMeasurement")


class PlacedMeasurement(Measurement):
    """A Measurement that also says where on a cluster its call ran: the
    names in ``PLACE`` (strings), which ``to_dict()`` adds and
    ``from_dict()`` reads back. In all else it is a Measurement."""

    PLACE: tuple[str, ...] = ()

    @classmethod
    def _placed(cls: type[_Placed], measurement: Measurement, **place: str) -> _Placed:
        # Measurement keeps its whole state in its instance dict (that is also
        # how it pickles), so taking that dict over gives the same figures.
        placed = cls.__new__(cls)
        placed.__dict__.update(measurement.__dict__)
        for name in cls.PLACE:
            setattr(placed, name, place[name])
        return placed

    def to_dict(self, *, include_result: bool = False) -> dict[str, Any]:
        out = super().to_dict(include_result=include_result)
        for name in self.PLACE:
            out[name] = getattr(self, name)
        return out

    @classmethod
    def from_dict(cls: type[_Placed], data: Mapping[str, Any], *,
                  unpickle_result: bool = False) -> _Placed:
        return cls._placed(Measurement.from_dict(data, unpickle_result=unpickle_result),
                           **{name: str(data.get(name, "")) for name in cls.PLACE})


def run_options(timeout: object, interval: object, start: object,
                gpu: object) -> dict[str, Any]:
    """``taskgauge.run``'s options for every call of a map, checked once on the caller's side."""
    from .launch import api
    return {
        "timeout": api._check_timeout(timeout),
        "interval": api._check_interval(interval),
        "start": api._check_choice("start", start, api.START_METHODS),
        "gpu": api._check_bool("gpu", gpu),
        "wait": "child",
    }


def task_name(fn: Callable[..., Any]) -> str:
    """fn's name as one word, for a task's name or a key's first word."""
    name = getattr(fn, "__name__", None) or type(fn).__name__
    # Dask's dashboard groups tasks by the key's first word, which may hold
    # letters, digits and underscores.
    return "".join(c if c.isalnum() or c == "_" else "_" for c in str(name)) or "call"


def _pandas() -> Any:
    try:
        import pandas
    except ImportError as error:
        raise ImportError("tables of tasks need pandas: pip install 'taskgauge[dask]' "
                          "or 'taskgauge[ray]', which bring it") from error
    return pandas


def _figures(m: Measurement) -> dict[str, Any]:
    error = m.error
    row: dict[str, Any] = {
        "ok": m.ok,
        "exit_code": m.exit_code,
        "signal": m.signal,
        "timed_out": m.timed_out,
        "error": None if error is None else error.type_name,
        "wall_seconds": m.wall_seconds,
        "cpu_seconds": m.cpu_seconds,
        "cpu_user_seconds": m.cpu_user_seconds,
        "cpu_system_seconds": m.cpu_system_seconds,
        "peak_rss_bytes": m.peak_rss_bytes,
        "peak_rss_exact": m.peak_rss_exact,
        "peak_process_rss_bytes": m.peak_process_rss_bytes,
        "peak_pss_bytes": m.peak_pss_bytes,
        "max_processes": m.max_processes,
        # None where the task's call ran without a group of its own.
        "cpu_stall_seconds": m.cpu_stall_seconds,
        "memory_stall_seconds": m.memory_stall_seconds,
        "io_stall_seconds": m.io_stall_seconds,
    }
    for g in m.gpus:
        row[f"gpu{g.index}_util_mean"] = g.util_mean
        row[f"gpu{g.index}_util_max"] = g.util_max
        row[f"gpu{g.index}_peak_memory_bytes"] = g.peak_memory_bytes
    return row


def table(measurements: Sequence[Measurement], place: Placement,
          placement_columns: Sequence[str]) -> pandas.DataFrame:
    """One row per Measurement: ``place(m)``'s columns (``placement_columns``,
    in that order), then the figures."""
    pd = _pandas()
    rows = [{**place(m), **_figures(m)} for m in measurements]
    frame = pd.DataFrame(rows)
    if frame.empty:
        frame = pd.DataFrame(columns=[*placement_columns, *FIGURE_COLUMNS])
    # Codes are integers, blank where there is none (not 0.0 and NaN).
    return frame.astype({column: "Int64" for column in _CODES})


def _adds_up(column: str) -> bool:
    """Whether a figure's sum over tasks means something: seconds of time
    do (the tasks' CPU seconds add up to the work's), peaks, sizes at a
    moment, counts of processes and shares of a GPU do not."""
    return column.endswith("_seconds")


def _statistics(numbers: pandas.DataFrame) -> pandas.DataFrame:
    pd = _pandas()
    stats = {name: numbers.quantile(q) for name, q in PERCENTILES}
    stats["max"] = numbers.max()
    stats["mean"] = numbers.mean()
    stats["sum"] = numbers.sum(min_count=1).where(
        [_adds_up(str(column)) for column in numbers.columns])
    return pd.DataFrame(stats, columns=list(STATISTICS)).T.reindex(columns=numbers.columns)


def summary(frame: pandas.DataFrame, columns: Sequence[str] | None = None,
            by: str | None = None) -> pandas.DataFrame:
    """p50, p90, p99, max, mean and sum of each figure of a table of tasks
    (see ``taskgauge.dask.summary``, which says what each statistic is)."""
    pd = _pandas()
    if by is not None and by not in frame.columns:
        raise ValueError(f"by must name a column of the table, got {by!r}")
    if columns is None:
        columns = [c for c in frame.columns
                   if c not in _NOT_FIGURES and c != by
                   and pd.api.types.is_numeric_dtype(frame[c])
                   and not pd.api.types.is_bool_dtype(frame[c])]
    numbers = frame[list(columns)].apply(pd.to_numeric, errors="coerce").astype("float64")
    if by is None:
        return _statistics(numbers)
    groups = {name: _statistics(part) for name, part in numbers.groupby(frame[by], sort=True)}
    if not groups:
        index = pd.MultiIndex.from_arrays([[], []], names=[by, "statistic"])
        return pd.DataFrame(index=index, columns=list(columns), dtype="float64")
    return pd.concat(groups, names=[by, "statistic"])


def _time_of_day(value: Any) -> str | None:
    """A start as local ISO time to the millisecond, from seconds since the
    epoch or a pandas Timestamp."""
    pd = _pandas()
    if value is None or pd.isna(value):
        return None
    if isinstance(value, pd.Timestamp):
        value = value.timestamp()
    moment = datetime.datetime.fromtimestamp(float(value)).astimezone()
    return moment.isoformat(sep=" ", timespec="milliseconds")


def to_html(frame: pandas.DataFrame, path: str | os.PathLike[str] | None,
            title: str) -> str | None:
    """The page of a table of tasks: its statistics, then one sortable row
    per task; written to ``path``, or returned as text without one."""
    from .outputs.report import records_html, write

    statistics: list[dict[str, Any]] = []
    if not frame.empty:
        stats = summary(frame)
        statistics = [{"statistic": name, **row} for name, row in
                      stats.to_dict("index").items()]
    # A thread's ident tells a reader nothing; the start is a time of day.
    shown = frame.drop(columns=[c for c in _PAGE_LEFT_OUT if c in frame.columns])
    if "start_time" in shown.columns:
        shown["start_time"] = [_time_of_day(v) for v in shown["start_time"]]
    # Missing values of any kind (NaN, pandas' NA, NaT) are blank cells.
    shown = shown.astype(object).where(shown.notna(), None)
    text = records_html(shown.to_dict("records"), title, statistics)
    if path is None:
        return text
    write(path, text)
    return None


def as_frame(data: pandas.DataFrame | Iterable[Any],
             table_of: Callable[[Iterable[Any]], pandas.DataFrame]) -> pandas.DataFrame:
    """A table given as one, or made by ``table_of`` from Measurements or their futures."""
    pd = _pandas()
    return data if isinstance(data, pd.DataFrame) else table_of(data)
