"""Budgets, baseline tolerances and the verdicts a test's figures get."""
from __future__ import annotations

import math
import re
from dataclasses import dataclass
from typing import Any, Iterable

import pytest

from taskgauge.measurement._summary import mib

MIB = 1024 * 1024
MARKER = "taskgauge"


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


def number(text: object, where: str, *, positive: bool = False) -> float:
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
            budgets[key] = None if value is None else number(
                value, f"{where}: @pytest.mark.{MARKER}({key}=...)")
    return budgets, tolerances


def effective_budgets(session_budgets: dict[str, float],
                      marked: dict[str, float | None]) -> dict[str, float]:
    merged: dict[str, float | None] = {**session_budgets, **marked}
    return {key: value for key, value in merged.items() if value is not None}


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
