"""What `run` writes: one run's JSON, and a --repeat series or several
commands side by side as a summary and as JSON."""
from __future__ import annotations

import shlex
import statistics
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Sequence

from taskgauge.measurement._summary import (STALL_NOTICED_PERCENT, mib, outcome, percent,
                                           printable, seconds, stall_percent)

from .gpus import gpu_inventory

if TYPE_CHECKING:
    from taskgauge.measurement import Measurement

MIB = 1024 * 1024


def gpu_field(gpu: Any, name: str) -> Any:
    return getattr(gpu, name)


def _architectures(count: int) -> list[str]:
    """GPU architectures by index, as the inventory of a combined run names them."""
    if count == 0:
        return []
    stats, _ = gpu_inventory()
    return [gpu["architecture"] for gpu in stats]


LEGACY_NO_GPUS = "No GPUs found"
LEGACY_NO_LIBRARY = "No GPU support available or NVML initialization failed"


def _legacy_gpu_error(measurement: Measurement) -> str:
    """The engine's reason in the three texts "gpu_error_msg" always had; the
    engine's own, more precise text is "gpu_error"."""
    if measurement.gpus:
        return ""
    if measurement.gpu_error == LEGACY_NO_GPUS:
        return LEGACY_NO_GPUS
    return LEGACY_NO_LIBRARY


def result_json(cmd: Sequence[str], measurement: Measurement, status: int) -> dict[str, Any]:
    """One run as JSON: the keys of the first `run --json` first, in their order
    and meaning, then everything the package's measurement holds."""
    raw = measurement.to_dict()
    host = measurement.host
    gpus = list(measurement.gpus)
    architectures = _architectures(len(gpus))
    legacy_code = (-measurement.signal if measurement.signal and not measurement.timed_out
                   else 0 if measurement.timed_out
                   else measurement.exit_code if measurement.exit_code is not None else 1)
    gpu_stats = []
    for index, gpu in enumerate(gpus):
        peak = gpu_field(gpu, "peak_memory_bytes")
        util_max = gpu_field(gpu, "util_max")
        util_mean = gpu_field(gpu, "util_mean")
        gpu_stats.append({
            "name": gpu_field(gpu, "name"),
            "architecture": architectures[index] if index < len(architectures) else "Unknown",
            "total_vram_mb": gpu_field(gpu, "total_memory_bytes") / MIB,
            "gpu_util_mean": util_mean if util_mean is not None else 0.0,
            "gpu_util_max": int(util_max) if util_max is not None else 0,
            # A reading of 0 % says only that the query worked, not that a
            # member was on the GPU.
            "process_found": bool(peak) or bool(util_max),
            "process_has_memory": bool(peak),
            "memory_used_mb": (peak or 0) / MIB,
        })
    legacy: dict[str, Any] = {
        "cpu_max": measurement.cpu_percent_max,
        "cpu_avg": measurement.cpu_percent_mean,
        "ram_max": measurement.peak_rss_bytes / MIB,
        "ram_avg": measurement.rss_mean_bytes / MIB,
        "sample_count": len(measurement.timeline.t),
        "process_completed": not measurement.timed_out and measurement.completed,
        "exit_code": legacy_code,
        "max_process_count": measurement.max_processes,
        "num_cores": host.cores,
        "cpu_type": host.cpu_type,
        "cpu_architecture": host.architecture,
        "total_ram_mb": host.total_ram_bytes / MIB,
        "gpu_stats": gpu_stats,
        "execution_time_seconds": measurement.wall_seconds,
        "execution_start_time": time.ctime(measurement.start_time),
        "gpu_error_msg": _legacy_gpu_error(measurement),
    }
    added = {"command": list(cmd), "exit_status": status}
    for key, value in raw.items():
        if key not in legacy and key not in added:
            added[key] = value
    return {**legacy, **added}


def one_line_command(cmd: Sequence[str]) -> str:
    # Quoted as a shell would take it, on one line and printable whatever the
    # arguments hold.
    return printable(shlex.join(cmd))


@dataclass(frozen=True)
class Spread:
    """A figure over the runs of a series: mean, sample standard deviation
    (None for a single run), median, min and max."""

    mean: float
    sd: float | None
    median: float
    min: float
    max: float

    @classmethod
    def of(cls, values: Sequence[float]) -> Spread:
        return cls(statistics.fmean(values),
                   statistics.stdev(values) if len(values) > 1 else None,
                   statistics.median(values), min(values), max(values))

    def to_dict(self) -> dict[str, float | None]:
        return {"mean": self.mean, "sd": self.sd, "median": self.median,
                "min": self.min, "max": self.max}

    def mean_sd(self, show: Callable[[float], str]) -> str:
        return show(self.mean) + ("" if self.sd is None else f" ± {show(self.sd)}")

    def text(self, show: Callable[[float], str]) -> str:
        """mean ± sd, median [min-max], as benchmark runners print times."""
        return (f"{self.mean_sd(show)}, median {show(self.median)} "
                f"[{show(self.min)}-{show(self.max)}]")


# Each series figure: its JSON name, the summary's label, how it is read and shown.
SERIES_FIGURES: tuple[tuple[str, str, Callable[[Measurement], float | None],
                            Callable[[float], str]], ...] = (
    ("wall_seconds", "wall", lambda m: m.wall_seconds, seconds),
    ("cpu_seconds", "CPU time", lambda m: m.cpu_seconds, seconds),
    ("cpu_user_seconds", "  user", lambda m: m.cpu_user_seconds, seconds),
    ("cpu_system_seconds", "  system", lambda m: m.cpu_system_seconds, seconds),
    ("cpu_percent_max", "CPU max", lambda m: m.cpu_percent_max, percent),
    ("peak_rss_bytes", "peak RSS", lambda m: m.peak_rss_bytes, mib),
    ("peak_process_rss_bytes", "  process", lambda m: m.peak_process_rss_bytes, mib),
    ("peak_uss_bytes", "peak USS", lambda m: getattr(m, "peak_uss_bytes", None), mib),
    ("max_processes", "processes", lambda m: m.max_processes, lambda v: f"{v:.3g}"),
    ("cpu_stall_percent", "CPU stall", lambda m: stall_percent(m, "cpu_stall_seconds"), percent),
)


def disturbed_runs(runs: Sequence[Measurement]) -> list[tuple[int, float]]:
    """The runs (1-based, with their share) whose CPU stall share stands out
    of the series: a noticeable share of their wall time that far above the
    series' median, so other work on the host, not the command, set their
    figures. A series where every run waited alike marks none."""
    shares = [stall_percent(m, "cpu_stall_seconds") for m in runs]
    known = [s for s in shares if s is not None]
    if len(known) < 2:
        return []
    median = statistics.median(known)
    return [(i + 1, share) for i, share in enumerate(shares)
            if share is not None and share >= STALL_NOTICED_PERCENT
            and share >= median + STALL_NOTICED_PERCENT]


def _disturbed_line(runs: Sequence[Measurement]) -> list[str]:
    marked = disturbed_runs(runs)
    if not marked:
        return []
    median = statistics.median(s for s in (stall_percent(m, "cpu_stall_seconds") for m in runs)
                               if s is not None)
    listed = ", ".join(f"run {i} (waited for a CPU {percent(share)} of its wall time)"
                       for i, share in marked)
    return [f"disturbed  : {listed}; the series' median is {percent(median)}: other work "
            "was running, so distrust these runs' times"]


# The figures of commands side by side, with their ratio to the first command.
SIDE_BY_SIDE = (("wall_seconds", "wall"), ("cpu_seconds", "CPU time"),
                ("peak_rss_bytes", "peak RSS"))


def series_spreads(runs: Sequence[Measurement]) -> dict[str, Spread]:
    """Each figure's spread over the runs; a figure some run lacks is left out."""
    out = {}
    for name, _, read, _ in SERIES_FIGURES:
        values = [read(m) for m in runs]
        if runs and all(v is not None for v in values):
            out[name] = Spread.of([float(v) for v in values if v is not None])
    return out


def format_repeat_summary(cmd: Sequence[str], runs: Sequence[Measurement],
                          statuses: Sequence[int], warmup: int, asked: int) -> str:
    ended = ", ".join(sorted({outcome(m) for m in runs}))
    spreads = series_spreads(runs)
    lines = [
        f"command    : {one_line_command(cmd)}",
        f"runs       : {len(runs)} of {asked} measured, after {warmup} warm-up "
        f"run{'s' if warmup != 1 else ''}; {ended}",
        "figures    : mean ± sd, median [min-max] over the runs",
    ]
    for name, label, _, show in SERIES_FIGURES:
        if name in spreads:
            lines.append(f"{label:<10} : {spreads[name].text(show)}")
    lines += _disturbed_line(runs)
    lines.append(f"accounting : {', '.join(sorted({m.accounting for m in runs}))}")
    gpu_peaks: dict[int, list[float]] = {}
    for m in runs:
        for gpu in m.gpus:
            peak = gpu_field(gpu, "peak_memory_bytes")
            if peak is not None:
                gpu_peaks.setdefault(gpu_field(gpu, "index"), []).append(peak)
    for index, peaks in sorted(gpu_peaks.items()):
        lines.append(f"GPU {index:<7}: {Spread.of(peaks).text(mib)} peak memory")
    return "\n".join(lines) + "\n"


def repeat_json(cmd: Sequence[str], runs: Sequence[Measurement], statuses: Sequence[int],
                warmup: int, asked: int, prepare: str | None = None) -> dict[str, Any]:
    return {
        "command": list(cmd),
        "repeat": asked,
        "warmup": warmup,
        "prepare": prepare,
        "measured_runs": len(runs),
        "summary": {name: spread.to_dict() for name, spread in series_spreads(runs).items()},
        "disturbed_runs": [{"run": i, "cpu_stall_percent": share}
                           for i, share in disturbed_runs(runs)],
        "runs": [result_json(cmd, m, s) for m, s in zip(runs, statuses)],
    }


@dataclass
class Series:
    """One command's runs in a series."""

    cmd: list[str]
    runs: list[Measurement] = field(default_factory=list)
    statuses: list[int] = field(default_factory=list)


def _ratios(series: Sequence[Series]) -> list[dict[str, float | None]]:
    """Each command's mean over the first command's, per side-by-side figure."""
    means = [series_spreads(s.runs) for s in series]
    out = []
    for spreads in means:
        ratios: dict[str, float | None] = {}
        for name, _ in SIDE_BY_SIDE:
            first = means[0].get(name)
            mine = spreads.get(name)
            ratios[name] = (mine.mean / first.mean
                            if first is not None and mine is not None and first.mean > 0
                            else None)
        out.append(ratios)
    return out


def format_side_by_side(series: Sequence[Series], warmup: int, asked: int) -> str:
    """Each command's own series summary, then one table of them all: mean ±
    sd and the ratio to the first command."""
    blocks = [f"== #{i + 1}\n" + format_repeat_summary(s.cmd, s.runs, s.statuses, warmup, asked)
              for i, s in enumerate(series)]
    shows = {name: show for name, _, _, show in SERIES_FIGURES}
    table = [[""]]
    for _, label in SIDE_BY_SIDE:
        table[0] += [label, "ratio"]
    for i, (s, ratios) in enumerate(zip(series, _ratios(series))):
        spreads = series_spreads(s.runs)
        row = [f"#{i + 1}"]
        for name, _ in SIDE_BY_SIDE:
            ratio = ratios[name]
            row.append(spreads[name].mean_sd(shows[name]) if name in spreads else "-")
            row.append("-" if ratio is None else f"x{ratio:.2f}")
        table.append(row)
    widths = [max(len(r[c]) for r in table) for c in range(len(table[0]))]
    lines = [f"side by side: {len(series)} commands run interleaved, {asked} run"
             f"{'s' if asked != 1 else ''} each; mean ± sd and the ratio to #1"]
    lines += ["  ".join(cell.rjust(w) if c else cell.ljust(w)
                        for c, (cell, w) in enumerate(zip(row, widths))).rstrip()
              for row in table]
    return "\n".join(blocks) + "\n" + "\n".join(lines) + "\n"


def side_by_side_json(series: Sequence[Series], warmup: int, asked: int,
                      prepare: str | None) -> dict[str, Any]:
    return {
        "repeat": asked,
        "warmup": warmup,
        "prepare": prepare,
        "interleaved": True,
        "commands": [{**repeat_json(s.cmd, s.runs, s.statuses, warmup, asked, prepare),
                      "ratio_to_first": ratios}
                     for s, ratios in zip(series, _ratios(series))],
    }
