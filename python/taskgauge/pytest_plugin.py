"""pytest plugin: CPU, memory, wall-time and GPU budgets for tests.

A test marked ``@pytest.mark.taskgauge(max_rss_mb=...)``, or any test when a
budget is set for the whole run (``--taskgauge-max-rss-mb``, the ini key
``taskgauge_max_rss_mb``, ...), runs its body under ``taskgauge.watch()``; a
budget exceeded fails it. ``--taskgauge`` lists the costliest tests at the end
and ``--taskgauge-json FILE`` writes every measured test's figures.
"""
from __future__ import annotations

import json
import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Generator, Iterable

import pytest

if TYPE_CHECKING:
    from taskgauge.measurement import Measurement

MIB = 1024 * 1024
MARKER = "taskgauge"


@dataclass(frozen=True)
class Budget:
    name: str           # the marker's keyword and the ini key without its prefix
    figure: str         # what is measured, as the failure message names it
    unit: str
    help: str


BUDGETS: dict[str, Budget] = {b.name: b for b in (
    Budget("max_rss_mb", "peak RSS", "MB",
           "resident memory of the test's process tree at its peak, in MB (MiB)"),
    Budget("max_cpu_seconds", "CPU time", "s",
           "CPU seconds (user + system) of the test's process tree"),
    Budget("max_wall_seconds", "wall time", "s", "seconds the test body took"),
    Budget("max_gpu_memory_mb", "peak GPU memory", "MB",
           "GPU memory of the test's processes at its peak on any one GPU, in MB (MiB)"),
)}

figures_key = pytest.StashKey[dict[str, Any]]()
budgets_key = pytest.StashKey[dict[str, float]]()


def _option(name: str) -> str:
    return "--taskgauge-" + name.replace("_", "-")


def _ini(name: str) -> str:
    return "taskgauge_" + name


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("taskgauge", "CPU, memory, wall-time and GPU budgets of tests")
    group.addoption("--taskgauge", action="store_true", default=False,
                    help="measure every test and list the ones with the highest CPU "
                         "seconds and peak RSS at the end")
    group.addoption("--taskgauge-top", type=int, default=None, metavar="N",
                    help="how many tests --taskgauge lists (default 5; 0 for all)")
    group.addoption("--taskgauge-json", default=None, metavar="FILE",
                    help="measure every test and write their figures to FILE as JSON")
    group.addoption("--taskgauge-interval", default=None, metavar="S",
                    help="seconds between two samples while a test runs (default 0.05)")
    parser.addini("taskgauge_interval", "seconds between two samples (default 0.05)",
                  default=None)
    for budget in BUDGETS.values():
        group.addoption(_option(budget.name), default=None, metavar="N",
                        dest=_ini(budget.name),
                        help=f"budget for every test: {budget.help}; a marker overrides it")
        parser.addini(_ini(budget.name), f"budget for every test: {budget.help}",
                      default=None)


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


@dataclass
class _State:
    budgets: dict[str, float]
    interval: float
    measure_all: bool
    top: int
    json_path: str | None
    tests: list[dict[str, Any]] = field(default_factory=list)


state_key = pytest.StashKey[_State]()


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        f"{MARKER}(max_rss_mb=None, max_cpu_seconds=None, max_wall_seconds=None, "
        "max_gpu_memory_mb=None): fail the test when its process tree exceeds a budget "
        "(None lifts a budget set for the whole run)")
    budgets = {}
    for name in BUDGETS:
        setting = _setting(config, name)
        if setting is not None:
            budgets[name] = _number(setting[0], setting[1])
    interval_setting = (config.getoption("taskgauge_interval"), "--taskgauge-interval")
    if interval_setting[0] is None:
        interval_setting = (config.getini("taskgauge_interval"), "ini key taskgauge_interval")
    interval = (0.05 if interval_setting[0] in (None, "")
                else _number(interval_setting[0], interval_setting[1], positive=True))
    top = config.getoption("taskgauge_top")
    if top is not None and top < 0:
        raise pytest.UsageError(f"--taskgauge-top: expected 0 or more, got {top}")
    json_path = config.getoption("taskgauge_json")
    config.stash[state_key] = _State(
        budgets=budgets, interval=interval,
        measure_all=bool(config.getoption("taskgauge") or json_path or budgets),
        top=5 if top is None else top, json_path=json_path)


def marker_budgets(markers: Iterable[pytest.Mark], where: str) -> dict[str, float | None]:
    """The budgets the markers set, the nearest marker winning; None lifts one.

    Raises pytest.UsageError for positional arguments, unknown names and
    values that are not non-negative numbers.
    """
    found: dict[str, float | None] = {}
    for mark in markers:  # nearest first, as Node.iter_markers yields them
        if mark.args:
            raise pytest.UsageError(
                f"{where}: @pytest.mark.{MARKER} takes keyword arguments only "
                f"({', '.join(BUDGETS)}), got {mark.args!r}")
        for key, value in mark.kwargs.items():
            if key not in BUDGETS:
                raise pytest.UsageError(
                    f"{where}: @pytest.mark.{MARKER} has no budget {key!r}; "
                    f"known: {', '.join(BUDGETS)}")
            if key in found:
                continue
            found[key] = None if value is None else _number(
                value, f"{where}: @pytest.mark.{MARKER}({key}=...)")
    return found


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
        marked = marker_budgets(marks, item.nodeid)
        if marks or state.measure_all:
            item.stash[budgets_key] = effective_budgets(state.budgets, marked)


# ------------------------------------------------------------- the figures

def _peak_time(times: Any, values: Any) -> float | None:
    best_index, best = None, -math.inf
    for index, value in enumerate(values):
        if value == value and value > best:  # NaN is skipped: value != value
            best_index, best = index, value
    return None if best_index is None else float(times[best_index])


def _gpu_memory_peak(measurement: Measurement) -> tuple[int | None, int | None]:
    """The largest GPU memory peak over the GPUs and the index of its GPU."""
    best: tuple[int | None, int | None] = (None, None)
    for position, gpu in enumerate(measurement.gpus):
        peak = gpu["peak_memory_bytes"] if isinstance(gpu, dict) else gpu.peak_memory_bytes
        if peak is not None and (best[0] is None or peak > best[0]):
            best = (peak, position)
    return best


def _cpu_crossing(times: Any, cpu_percent: Any, limit_seconds: float) -> float | None:
    """When the sampled CPU time first went past limit_seconds (an estimate:
    CPU share integrated over the samples)."""
    spent = 0.0
    for index in range(1, len(times)):
        share = cpu_percent[index]
        if share == share:
            spent += share / 100 * (times[index] - times[index - 1])
        if spent > limit_seconds:
            return float(times[index])
    return None


def figures(measurement: Measurement) -> dict[str, Any]:
    """What the plugin reports of one test, with units in the names."""
    timeline = measurement.timeline
    gpu_peak, gpu_position = _gpu_memory_peak(measurement)
    gpu_peak_at = None
    if gpu_position is not None and gpu_position < len(timeline.gpu_memory_bytes):
        gpu_peak_at = _peak_time(timeline.t, timeline.gpu_memory_bytes[gpu_position])
    return {
        "wall_seconds": measurement.wall_seconds,
        "cpu_seconds": measurement.cpu_seconds,
        "cpu_user_seconds": measurement.cpu_user_seconds,
        "cpu_system_seconds": measurement.cpu_system_seconds,
        "cpu_percent_max": measurement.cpu_percent_max,
        "peak_rss_mb": measurement.peak_rss_bytes / MIB,
        "peak_rss_exact": measurement.peak_rss_exact,
        "peak_rss_at_seconds": _peak_time(timeline.t, timeline.rss_bytes),
        "peak_gpu_memory_mb": None if gpu_peak is None else gpu_peak / MIB,
        "peak_gpu_memory_at_seconds": gpu_peak_at,
        "max_processes": measurement.max_processes,
        "accounting": measurement.accounting,
    }


def _at(seconds: float | None, prefix: str) -> str:
    return "" if seconds is None else f" {prefix} {seconds:.2f} s into the test"


def exceeded(budgets: dict[str, float], measurement: Measurement,
             measured: dict[str, Any]) -> list[str]:
    """One message per budget the test went over."""
    timeline = measurement.timeline
    over = []
    for name, limit in budgets.items():
        budget = BUDGETS[name]
        if name == "max_rss_mb":
            value, at = measured["peak_rss_mb"], _at(measured["peak_rss_at_seconds"], "peak at")
        elif name == "max_cpu_seconds":
            value = measured["cpu_seconds"]
            at = _at(_cpu_crossing(timeline.t, timeline.cpu_percent, limit), "went past it at about")
        elif name == "max_wall_seconds":
            value, at = measured["wall_seconds"], ""
        else:
            value = measured["peak_gpu_memory_mb"]
            at = _at(measured["peak_gpu_memory_at_seconds"], "peak at")
            if value is None:
                continue  # no GPU memory known: nothing measured to hold against it
        if value > limit:
            over.append(f"taskgauge budget {name}={limit:g} exceeded: "
                        f"{budget.figure} {value:.3f} {budget.unit}{at}")
    return over


def _report_text(measured: dict[str, Any]) -> str:
    gpu = ("" if measured["peak_gpu_memory_mb"] is None
           else f", peak GPU memory {measured['peak_gpu_memory_mb']:.1f} MB")
    return (f"wall {measured['wall_seconds']:.3f} s, CPU {measured['cpu_seconds']:.3f} s "
            f"(user {measured['cpu_user_seconds']:.3f} s, system "
            f"{measured['cpu_system_seconds']:.3f} s), peak RSS {measured['peak_rss_mb']:.1f} MB"
            f"{'' if measured['peak_rss_exact'] else ' (sampled)'}{gpu}, "
            f"up to {measured['max_processes']} process"
            f"{'es' if measured['max_processes'] != 1 else ''} ({measured['accounting']})\n")


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item: pytest.Item) -> Generator[None, object, object]:
    budgets = item.stash.get(budgets_key, None)
    if budgets is None:
        return (yield)
    from taskgauge import watch

    state = item.config.stash[state_key]
    watcher = watch(interval=state.interval)
    measurement = watcher.__enter__()
    try:
        outcome = yield
    except BaseException as error:
        # The test's own failure stands; the figures are still recorded.
        watcher.__exit__(type(error), error, error.__traceback__)
        _record(item, measurement, budgets, "failed")
        raise
    watcher.__exit__(None, None, None)
    measured = _record(item, measurement, budgets, "passed")
    if measured["exceeded"]:
        measured["outcome"] = "failed"
        pytest.fail("\n".join(measured["exceeded"]), pytrace=False)
    return outcome


def _record(item: pytest.Item, measurement: Measurement, budgets: dict[str, float],
            outcome: str) -> dict[str, Any]:
    measured = {"nodeid": item.nodeid, "outcome": outcome, **figures(measurement),
                "budgets": budgets}
    measured["exceeded"] = exceeded(budgets, measurement, measured)
    item.stash[figures_key] = measured
    item.user_properties.append(("taskgauge", measured))
    item.add_report_section("call", "taskgauge", _report_text(measured))
    item.config.stash[state_key].tests.append(measured)
    return measured


def _ranked(tests: list[dict[str, Any]], key: str, top: int) -> list[dict[str, Any]]:
    ranked = sorted(tests, key=lambda t: t[key], reverse=True)
    return ranked if top == 0 else ranked[:top]


def pytest_terminal_summary(terminalreporter: Any, exitstatus: int,
                            config: pytest.Config) -> None:
    state = config.stash.get(state_key, None)
    if state is None or not config.getoption("taskgauge"):
        return
    write: Callable[..., None] = terminalreporter.write_line
    shown = "all" if state.top == 0 else f"top {state.top}"
    terminalreporter.write_sep("=", f"taskgauge: highest CPU seconds ({shown})")
    if not state.tests:
        write("no test was measured")
        return
    for test in _ranked(state.tests, "cpu_seconds", state.top):
        write(f"{test['cpu_seconds']:8.3f} s CPU  {test['peak_rss_mb']:9.1f} MB RSS  "
              f"{test['wall_seconds']:8.3f} s wall  {test['nodeid']}")
    terminalreporter.write_sep("=", f"taskgauge: highest peak RSS ({shown})")
    for test in _ranked(state.tests, "peak_rss_mb", state.top):
        write(f"{test['peak_rss_mb']:9.1f} MB RSS  {test['cpu_seconds']:8.3f} s CPU  "
              f"{test['wall_seconds']:8.3f} s wall  {test['nodeid']}")


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    state = session.config.stash.get(state_key, None)
    if state is None or state.json_path is None:
        return
    with open(state.json_path, "w", encoding="utf-8") as out:
        json.dump({"tests": state.tests}, out, indent=2)
        out.write("\n")
