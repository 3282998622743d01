"""The plugin's words on the terminal: a test's report section and the
session's summary (the costliest tests, the session, the baseline)."""
from __future__ import annotations

from typing import Any, Callable

from taskgauge.measurement._summary import mib, printable, seconds

from ._budgets import MIB

def report_text(row: dict[str, Any]) -> str:
    gpu = ("" if row["peak_gpu_memory_bytes"] is None
           else f", peak GPU memory {mib(row['peak_gpu_memory_bytes'])}")
    return (f"wall {seconds(row['wall_seconds'])}, CPU {seconds(row['cpu_seconds'])} "
            f"(user {seconds(row['cpu_user_seconds'])}, system "
            f"{seconds(row['cpu_system_seconds'])}), peak RSS {mib(row['peak_rss_bytes'])}"
            f"{'' if row['peak_rss_exact'] else ' (with sampled children)'}, added "
            f"{mib(row['added_rss_bytes'])}{gpu}, up to {row['max_processes']} process"
            f"{'es' if row['max_processes'] != 1 else ''}\n")


def _ranked(tests: list[dict[str, Any]], key: str, top: int) -> list[dict[str, Any]]:
    ranked = sorted(tests, key=lambda t: t[key], reverse=True)
    return ranked if top == 0 else ranked[:top]


def _line(test: dict[str, Any], first: str) -> str:
    cpu = f"{test['cpu_seconds']:8.3f} s CPU"
    rss = f"{test['peak_rss_bytes'] / MIB:9.1f} MiB RSS"
    rest = (f"{test['added_rss_bytes'] / MIB:+9.1f} MiB added  {test['wall_seconds']:8.3f} s wall  "
            f"{'' if test['worker'] is None else test['worker'] + ' '}{test['nodeid']}")
    return printable(f"{cpu}  {rss}  {rest}" if first == "cpu" else f"{rss}  {cpu}  {rest}")


def write_summary(terminalreporter: Any, document: dict[str, Any], unwritten: list[str],
                  top: int, listed: bool) -> None:
    """The end of the terminal summary: reports that could not be written,
    then (listed: --taskgauge) the costliest tests, the session and the
    baseline's verdicts, all from the run's JSON document (top: how many
    tests to list, 0 for all)."""
    for line in unwritten:
        terminalreporter.write_line(line, red=True)
    if not listed:
        return
    write: Callable[..., None] = terminalreporter.write_line
    tests = document["tests"]
    shown = "all" if top == 0 else f"top {top}"
    terminalreporter.write_sep("=", f"taskgauge: highest CPU seconds ({shown})")
    if not tests:
        write("no test was measured")
    else:
        for test in _ranked(tests, "cpu_seconds", top):
            write(_line(test, "cpu"))
        terminalreporter.write_sep("=", f"taskgauge: highest peak RSS ({shown})")
        for test in _ranked(tests, "peak_rss_bytes", top):
            write(_line(test, "rss"))
    if document["session"] is not None:
        terminalreporter.write_sep("=", "taskgauge: the session")
        write(_session_text(document["session"], document["interval"]))
    if document["baseline"] is not None:
        terminalreporter.write_sep(
            "=", printable(f"taskgauge: against the baseline {document['baseline']['path']}"))
        for line in _baseline_lines(tests):
            write(printable(line))


def _session_text(session: dict[str, Any], interval: float) -> str:
    workers = session["workers"]
    who = (f"the controller and {len(workers)} workers at once" if workers
           else "the pytest process and its children")
    peak = ("not sampled" if session["peak_rss_bytes"] is None
            else mib(session['peak_rss_bytes']))
    text = (f"wall {seconds(session['wall_seconds'])}, CPU {seconds(session['cpu_seconds'])}, "
            f"peak RSS {peak} ({who}, sampled every {interval:g} s), "
            f"{session['tests']} tests measured")
    for name in sorted(workers):
        figures = workers[name]
        text += (f"\n  {name}: CPU {seconds(figures['cpu_seconds'])}, peak RSS "
                 f"{mib(figures['peak_rss_bytes'] or 0)}, "
                 f"{figures['tests']} tests")
    return text


def _baseline_lines(tests: list[dict[str, Any]]) -> list[str]:
    compared = [t for t in tests if t["baseline"] and t["baseline"]["status"] == "compared"]
    missing = [t for t in tests if t["baseline"] and t["baseline"]["status"] == "missing"]
    grown = [t for t in compared if t["baseline"]["exceeded"]]
    lines = [f"{len(compared)} tests compared, {len(grown)} grew past their tolerance, "
             f"{len(missing)} not in the baseline (measured, not compared)"]
    for test in grown:
        lines += [f"{test['nodeid']}: {message}" for message in test["baseline"]["exceeded"]]
    lines += [f"{test['nodeid']}: not in the baseline" for test in missing]
    return lines
