"""The plugin's command-line options and ini keys, and where a setting came from."""
from __future__ import annotations

import pytest

from ._budgets import BUDGETS, TOLERANCES


def _option(name: str) -> str:
    return "--taskgauge-" + name.replace("_", "-")


def _ini(name: str) -> str:
    return "taskgauge_" + name


def add_options(parser: pytest.Parser) -> None:
    group = parser.getgroup("taskgauge", "CPU, memory, wall-time and GPU budgets of tests")
    group.addoption("--taskgauge", action="store_true", default=False,
                    help="measure every test and list the ones with the highest CPU "
                         "seconds and peak RSS at the end, with the session's own figures")
    group.addoption("--taskgauge-top", type=int, default=None, metavar="N",
                    help="how many tests --taskgauge lists (default 5; 0 for all)")
    group.addoption("--taskgauge-json", default=None, metavar="FILE",
                    help="measure every test and write their figures to FILE as JSON")
    group.addoption("--taskgauge-html", default=None, metavar="FILE",
                    help="measure every test and write a report of them to FILE as one "
                         "self-contained HTML page (a sortable table of the tests)")
    group.addoption("--taskgauge-interval", default=None, metavar="S",
                    help="seconds between two samples while tests run (default 0.05)")
    parser.addini("taskgauge_interval", "seconds between two samples (default 0.05)",
                  default=None)
    for budget in BUDGETS.values():
        group.addoption(_option(budget.name), default=None, metavar="N",
                        dest=_ini(budget.name),
                        help=f"budget for every test: {budget.help}; a marker overrides it")
        parser.addini(_ini(budget.name), f"budget for every test: {budget.help}",
                      default=None)
    group.addoption("--taskgauge-baseline", default=None, metavar="FILE",
                    help="measure every test and fail one whose added memory or CPU "
                         "seconds grew past a tolerance since the --taskgauge-json FILE")
    for name, (_, label, unit, default) in TOLERANCES.items():
        help = (f"how far a test's {label} may grow past the baseline: PCT%%, "
                f"PCT%%+N{unit} or N{unit} (default {default}); a marker overrides it")
        group.addoption(_option(name), default=None, metavar="TOL", dest=_ini(name), help=help)
        parser.addini(_ini(name), help.replace("%%", "%"), default=None)


def setting(config: pytest.Config, name: str) -> tuple[object, str] | None:
    """The command line's value, else the ini file's, with where it came from."""
    value = config.getoption(_ini(name))
    if value is not None:
        return value, _option(name)
    ini = config.getini(_ini(name))
    if ini not in (None, "", []):
        return ini, f"ini key {_ini(name)}"
    return None
