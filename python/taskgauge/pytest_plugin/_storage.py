"""The plugin's files: the baseline it reads and the reports it writes
(Session.document() makes the JSON document).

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

import sys
from typing import Any, Callable

import pytest

from taskgauge.measurement._files import BadData, cannot_write, read_json, write_text
from taskgauge.measurement._summary import printable
from taskgauge.outputs.compare import session_rows

FORMAT = "taskgauge-pytest"
VERSION = 1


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


def check_output(option: str, path: str | None) -> None:
    """A report's path can be written, checked before the first test rather
    than found after the last."""
    if path is None:
        return
    reason = cannot_write(path) if path else "an empty path"
    if reason is not None:
        raise pytest.UsageError(printable(f"{option} {path}: {reason}"))


def write_report(config: pytest.Config, option: str, path: str,
                 text: Callable[[], str]) -> str | None:
    """Writes a report whole or not at all. A path that cannot be written (a
    full disk) gives the one line that says so, for the end of the terminal
    summary (said at once on standard error where there is none)."""
    try:
        write_text(path, text())
    except OSError as error:
        line = printable(f"taskgauge: {option} {path}: {error.strerror or error}")
        if config.pluginmanager.get_plugin("terminalreporter") is None:
            print(line, file=sys.stderr)
        return line
    return None
