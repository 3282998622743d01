"""pytest plugin: CPU, memory, wall-time and GPU budgets for tests, and baselines.

A test marked ``@pytest.mark.taskgauge(max_rss_mb=...)``, or any test when a
budget is set for the whole run (``--taskgauge-max-rss-mb``, the ini key
``taskgauge_max_rss_mb``, ...), is measured while its body runs; a budget
exceeded fails it. ``--taskgauge`` lists the costliest tests at the end,
``--taskgauge-json FILE`` writes every measured test's figures (and
``--taskgauge-html FILE`` the same as a page), and ``--taskgauge-baseline
FILE`` fails a test whose added memory or CPU time grew past a tolerance
since the run that wrote FILE.

How a test is measured: one engine watcher samples the pytest process's
tree for the whole session, and each test is a window of its samples. The
budgets are held against the kernel's own accounts, read as the body starts
and ends: CPU from getrusage (this process and the children it reaped) plus
/proc/<pid>/stat of descendants still running; the process's peak from
VmHWM, reset at the body's start by writing "5" to /proc/self/clear_refs.
Where the test had child processes, the tree's peak is the highest of the
kernel's figures and the window's samples (``peak_rss_exact`` is then false);
children that ran through the whole test (a session's helper process, a
pool) count at their peak with what they held at both ends, so a test shorter
than one interval still has its own peak and added memory on top of theirs.

The parts: `_options` (the command line and ini keys), `_budgets` (budgets,
tolerances and the verdicts), `_gauge` (the kernel's accounts and the
session's watcher), `_session` (one run's state and each test's row),
`_storage` (the baseline read, the JSON and HTML reports written, the
document's layout) and `_table` (the terminal's text); this module holds
the hooks alone.
"""
from __future__ import annotations

from typing import Any, Generator

import pytest

from taskgauge.measurement._summary import printable

from . import _options, _table
from ._budgets import MARKER
from ._session import Session, budgets_key, state_key


def pytest_addoption(parser: pytest.Parser) -> None:
    _options.add_options(parser)


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        f"{MARKER}(max_rss_mb=None, max_added_rss_mb=None, max_cpu_seconds=None, "
        "max_wall_seconds=None, max_gpu_memory_mb=None, baseline_memory=None, "
        "baseline_cpu=None): fail the test when its process tree exceeds a budget, or "
        "its figures grew past a tolerance over --taskgauge-baseline "
        "(None lifts a budget set for the whole run)")
    config.stash[state_key] = Session.from_config(config)


def pytest_collection_modifyitems(session: pytest.Session, config: pytest.Config,
                                  items: list[pytest.Item]) -> None:
    config.stash[state_key].collect(items)


def pytest_sessionstart(session: pytest.Session) -> None:
    state = session.config.stash[state_key]
    if state.measure_all:
        # Started before any test, so the session's figures cover the whole
        # run (with xdist, on the controller: every worker it starts).
        state.started_gauge()


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item: pytest.Item) -> Generator[None, object, object]:
    budgets = item.stash.get(budgets_key, None)
    if budgets is None:
        return (yield)
    state = item.config.stash[state_key]
    gauge = state.started_gauge()
    window = gauge.begin()
    try:
        outcome = yield
    except BaseException as error:
        # The test's own outcome stands; the figures are still recorded.
        state.finish_test(item, gauge, window, budgets,
                          "skipped" if isinstance(error, pytest.skip.Exception) else "failed")
        raise
    row = state.finish_test(item, gauge, window, budgets, "passed")
    failures = row["exceeded"] + (row["baseline"] or {}).get("exceeded", [])
    if failures:
        row["outcome"] = "failed"
        pytest.fail("\n".join(map(printable, failures)), pytrace=False)
    return outcome


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    state = session.config.stash.get(state_key, None)
    if state is not None:
        state.finish(session)


def pytest_unconfigure(config: pytest.Config) -> None:
    state = config.stash.get(state_key, None)
    if state is not None:
        state.close()


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node: Any, error: object) -> None:
    """xdist's controller: a worker's rows and session figures arrive as it ends."""
    state = node.config.stash.get(state_key, None)
    if state is not None:
        state.add_worker(node)


def pytest_terminal_summary(terminalreporter: Any, exitstatus: int,
                            config: pytest.Config) -> None:
    state = config.stash.get(state_key, None)
    if state is not None:
        _table.write_summary(terminalreporter, state.document(), state.unwritten, state.top,
                             listed=config.getoption("taskgauge"))
