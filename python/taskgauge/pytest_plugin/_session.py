"""One pytest run as the plugin keeps it: its settings, its watcher, and the
rows of the tests it measured; each hook of the plugin is one call here."""
from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Callable

import pytest

from . import _storage, _table
from ._budgets import (BUDGETS, MARKER, TOLERANCES, Tolerance, compare_with_baseline,
                       effective_budgets, exceeded, marker_settings, number, parse_tolerance)
from ._gauge import Gauge, Window
from ._options import setting

budgets_key = pytest.StashKey[dict[str, float]]()
tolerances_key = pytest.StashKey[dict[str, Tolerance]]()


@dataclass
class Session:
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
    gauge: Gauge | None = None
    tests: list[dict[str, Any]] = field(default_factory=list)
    workers: dict[str, dict[str, Any]] = field(default_factory=dict)
    session: dict[str, Any] | None = None
    unwritten: list[str] = field(default_factory=list)   # reports that could not be written

    @classmethod
    def from_config(cls, config: pytest.Config) -> Session:
        """The run's settings, each checked: a usage error before any test runs."""
        budgets = {}
        for name in BUDGETS:
            found = setting(config, name)
            if found is not None:
                budgets[name] = number(found[0], found[1])
        tolerances = {}
        for name, (_, _, unit, default) in TOLERANCES.items():
            value, where = setting(config, name) or (default, "default")
            tolerances[name] = parse_tolerance(value, unit, where)
        interval_setting = (config.getoption("taskgauge_interval"), "--taskgauge-interval")
        if interval_setting[0] is None:
            interval_setting = (config.getini("taskgauge_interval"), "ini key taskgauge_interval")
        interval = (0.05 if interval_setting[0] in (None, "")
                    else number(interval_setting[0], interval_setting[1], positive=True))
        top = config.getoption("taskgauge_top")
        if top is not None and top < 0:
            raise pytest.UsageError(f"--taskgauge-top: expected 0 or more, got {top}")
        json_path = config.getoption("taskgauge_json")
        html_path = config.getoption("taskgauge_html")
        baseline_path = config.getoption("taskgauge_baseline")
        workerinput = getattr(config, "workerinput", None)
        if workerinput is None:  # the controller writes the reports
            _storage.check_output("--taskgauge-json", json_path)
            _storage.check_output("--taskgauge-html", html_path)
        return cls(
            budgets=budgets, tolerances=tolerances, interval=interval,
            measure_all=bool(config.getoption("taskgauge") or json_path or html_path
                             or baseline_path or budgets),
            top=5 if top is None else top, json_path=json_path, html_path=html_path,
            baseline_path=baseline_path,
            baseline=None if baseline_path is None else _storage.load_baseline(baseline_path),
            worker=None if workerinput is None else str(workerinput["workerid"]))

    def started_gauge(self) -> Gauge:
        if self.gauge is None:
            self.gauge = Gauge(self.interval)
        return self.gauge

    def collect(self, items: list[pytest.Item]) -> None:
        """Each test's budgets and tolerances, from its markers and the run's settings.

        Checked at collection, so a mistyped budget stops the run as a usage
        error before any test runs, instead of failing (or passing) one test.
        """
        for item in items:
            marks = list(item.iter_markers(name=MARKER))
            marked, tolerances = marker_settings(marks, item.nodeid)
            if marks or self.measure_all:
                item.stash[budgets_key] = effective_budgets(self.budgets, marked)
                item.stash[tolerances_key] = {**self.tolerances, **tolerances}

    def finish_test(self, item: pytest.Item, gauge: Gauge, window: Window,
                    budgets: dict[str, float], outcome: str) -> dict[str, Any]:
        """The test's row, with the budgets it went over and its baseline's verdict."""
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
        row = {"nodeid": item.nodeid, "worker": self.worker, "outcome": outcome, **figures,
               "budgets": budgets, "exceeded": over, "baseline": None}
        window.row = row  # later cuts fill the samples' figures into this very dict
        if self.baseline is not None:
            row["baseline"] = compare_with_baseline(
                row, self.baseline.get(item.nodeid), item.stash[tolerances_key],
                str(self.baseline_path))
        item.user_properties.append(("taskgauge", row))
        item.add_report_section("call", "taskgauge", _table.report_text(row))
        self.tests.append(row)
        return row

    def finish(self, session: pytest.Session) -> None:
        """The session's figures; the reports written (an xdist worker hands
        its rows to the controller instead)."""
        if self.gauge is None:
            return
        config = session.config
        self.gauge.cut(restart=False)
        own_peaks = [t["peak_rss_bytes"] for t in self.tests if t["worker"] == self.worker]
        self.session = {**self.gauge.session_figures(len(self.tests), max(own_peaks, default=0)),
                        "workers": self.workers}
        if self.worker is not None:
            # An xdist worker hands its rows and figures to the controller,
            # which reports and writes them; see add_worker.
            config.workeroutput["taskgauge"] = {  # type: ignore[attr-defined]
                "tests": self.tests, "session": self.session}
            return
        if self.json_path is not None:
            self._write(config, "--taskgauge-json", self.json_path,
                        lambda: json.dumps(self.document(), indent=2) + "\n")
        if self.html_path is not None:
            from taskgauge.outputs import report
            self._write(config, "--taskgauge-html", self.html_path,
                        lambda: report.pytest_html(self.document()))
        if self.unwritten and session.exitstatus == pytest.ExitCode.OK:
            session.exitstatus = pytest.ExitCode.TESTS_FAILED

    def _write(self, config: pytest.Config, option: str, path: str,
               text: Callable[[], str]) -> None:
        failed = _storage.write_report(config, option, path, text)
        if failed is not None:
            self.unwritten.append(failed)

    def document(self) -> dict[str, Any]:
        """The --taskgauge-json document (its layout: _storage's docstring)."""
        baseline = None
        if self.baseline_path is not None:
            baseline = {"path": self.baseline_path,
                        "memory_tolerance": str(self.tolerances["baseline_memory"]),
                        "cpu_tolerance": str(self.tolerances["baseline_cpu"])}
        return {"format": _storage.FORMAT, "version": _storage.VERSION,
                "interval": self.interval, "baseline": baseline, "session": self.session,
                "tests": self.tests}

    def add_worker(self, node: Any) -> None:
        """xdist's controller: a worker's rows and session figures, as it ends."""
        output = getattr(node, "workeroutput", None) or {}
        if "taskgauge" not in output:
            return
        worker = str(node.workerinput["workerid"])
        self.tests.extend(output["taskgauge"]["tests"])
        figures = dict(output["taskgauge"]["session"])
        figures.pop("workers", None)
        self.workers[worker] = figures

    def close(self) -> None:
        if self.gauge is not None:
            self.gauge.close()
            self.gauge = None


state_key = pytest.StashKey[Session]()
