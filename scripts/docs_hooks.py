"""mkdocs hook: the reference pages, made from the installed package at build time.

Each page is read from the definition users meet: the Measurement's one field
table, the public names' docstrings and signatures, the command line's own
argparse parser, the pytest plugin's own addoption calls, budgets and
tolerances, and the benchmark's results file. None of them is committed, so
none can drift from the code.
"""
from __future__ import annotations

import argparse
import inspect
import re
from pathlib import Path
from typing import Any, Callable

from mkdocs.structure.files import File, Files

ROOT = Path(__file__).resolve().parents[1]


def _command_line_parser() -> argparse.ArgumentParser:
    # The one place that names where the parser lives.
    from taskgauge.cli.parser import build_parser
    return build_parser("taskgauge")


def _cell(text: object) -> str:
    return " ".join(str(text).split()).replace("|", "\\|")


# ----------------------------------------------------------------- fields

def fields_page() -> str:
    from taskgauge.measurement import fields_markdown
    return (
        "# Measurement fields\n\n"
        "Every figure a `Measurement` holds, made from the package's own field table "
        "(`Measurement.FIELDS`): the same table drives the properties, `to_dict()` and "
        "`from_dict()`, and the type stub. Bytes are bytes and seconds are seconds; "
        "what a person reads (summaries, messages, plots) is in MiB, labelled MiB.\n\n"
        + fields_markdown()
        + "\nThe timeline's columns and the exports are in "
          "[Saving, reloading and plotting](../guides/results.md); where each figure "
          "comes from, and which are exact, in [How it works](../how-it-works.md).\n")


# -------------------------------------------------------------------- API

def _signature(name: str, obj: Callable[..., Any]) -> str:
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return name
    # The modules postpone their annotations, so most are the text written in
    # the source: shown as written, not as a quoted string.
    parameters = [p.replace(annotation=_Written(p.annotation))
                  if p.annotation is not p.empty else p
                  for p in signature.parameters.values()]
    returned = signature.return_annotation
    if returned is not signature.empty:
        returned = _Written(returned)
    return f"{name}{signature.replace(parameters=parameters, return_annotation=returned)}"


class _Written:
    def __init__(self, annotation: Any) -> None:
        self.text = (annotation if isinstance(annotation, str)
                     else inspect.formatannotation(annotation))

    def __repr__(self) -> str:
        return self.text


def _doc(obj: Any) -> str:
    text = inspect.getdoc(obj) or ""
    # Docstrings use reStructuredText's ``code``, which Markdown also reads;
    # a literal block introduced by "::" is shown as code.
    return text.replace("::\n", ":\n").strip() + "\n"


def _entry(title: str, obj: Any, level: str = "##") -> str:
    signature = _signature(title, obj) if callable(obj) else title
    heading = title if level == "##" else title.rsplit(".", 1)[-1]
    return f"{level} `{heading}`\n\n```text\n{signature}\n```\n\n{_doc(obj)}\n"


def _public_members(cls: type) -> list[tuple[str, Any]]:
    members = []
    for name, value in vars(cls).items():
        if name.startswith("_") or name == "FIELDS":
            continue
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        if inspect.isfunction(value) and value.__doc__:
            members.append((name, value))
    return members


def api_page() -> str:
    import taskgauge
    import taskgauge.outputs.report
    parts = [
        "# Python API\n\n",
        "Made from the package's own signatures and docstrings. The figures a "
        "Measurement holds are in [Measurement fields](fields.md).\n\n",
        "## The package `taskgauge`\n\n", _doc(taskgauge), "\n",
    ]
    # The entry points first, then what they give back; a public name added
    # later is listed after these, never left out.
    first = ["run", "run_command", "watch", "Measurement", "Timeline", "TopProcess",
             "HostInfo", "GpuStats", "TaskError", "TaskFailed", "TimedOut",
             "MeasurementDataError", "load_ipython_extension"]
    for name in [*first, *(n for n in taskgauge.__all__ if n not in first)]:
        obj = getattr(taskgauge, name)
        if inspect.isclass(obj):
            parts.append(f"## `taskgauge.{name}`\n\n{_doc(obj)}\n")
            for member, function in _public_members(obj):
                parts.append(_entry(f"{name}.{member}", function, "###"))
        else:
            parts.append(_entry(f"taskgauge.{name}", obj))
    parts.append(_entry("taskgauge.outputs.report.pytest_html",
                        taskgauge.outputs.report.pytest_html))
    try:
        import taskgauge.dask as tgd
    except ImportError as error:  # the dask extra is not installed
        raise SystemExit(f"the API reference needs taskgauge[dask]: {error}")
    parts += ["## The module `taskgauge.dask`\n\n", _doc(tgd), "\n"]
    for name in ("map", "table", "summary", "to_html", "collect", "TaskGauge",
                 "TaskRecord", "DaskMeasurement"):
        obj = getattr(tgd, name)
        parts.append(_entry(f"taskgauge.dask.{name}", obj, "###"))
    return "".join(parts)


# ----------------------------------------------------------- command line

def _expanded(text: str, parser: argparse.ArgumentParser, action: Any = None) -> str:
    """argparse's own %-formatting of help and epilog texts, as --help prints them."""
    names = {"prog": parser.prog}
    if action is not None:
        names.update(vars(action))
    return text % names


def _option_rows(parser: argparse.ArgumentParser) -> list[str]:
    rows = ["| option | what it does | default |", "|---|---|---|"]
    for action in parser._actions:
        if isinstance(action, (argparse._HelpAction, argparse._SubParsersAction)):
            continue
        if action.option_strings:
            metavar = ""
            if action.nargs != 0:
                metavar = " " + (action.metavar or (
                    "{" + ",".join(action.choices) + "}" if action.choices else action.dest.upper()))
            names = ", ".join(f"`{o}{metavar}`" for o in action.option_strings)
        else:
            names = f"`{action.metavar or action.dest}`"
        shown = (action.option_strings and action.nargs != 0
                 and action.default is not None and action.default != [])
        default = f"`{action.default}`" if shown else ""
        help_text = _expanded(action.help or "", parser, action)
        rows.append(f"| {names} | {_cell(help_text)} | {default} |")
    return rows


def cli_page() -> str:
    parser = _command_line_parser()
    subparsers = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    parts = [
        "# Command line\n\n",
        "Made from the command line's own parser. The package installs the "
        "`taskgauge` script; `python3 -m taskgauge` is the same. The guides: "
        "[a command from the shell](../guides/commands.md) and "
        "[comparing runs and commands](../guides/compare.md).\n\n",
        f"```text\n{parser.format_usage().strip()}\n```\n\n",
        f"{parser.description}\n\n",
    ]
    for name, sub in subparsers.choices.items():
        parts += [f"## `taskgauge {name}`\n\n",
                  f"```text\n{sub.format_usage().strip()}\n```\n\n",
                  f"{sub.description}\n\n", "\n".join(_option_rows(sub)), "\n\n"]
        if sub.epilog:
            parts.append(f"```text\n{_expanded(sub.epilog, sub).strip()}\n```\n\n")
    return "".join(parts)


# ----------------------------------------------------------------- pytest

class _Recorder:
    """Stands in for pytest's parser and option group: keeps what the
    plugin's pytest_addoption declares, in order."""

    def __init__(self) -> None:
        self.options: list[tuple[tuple[str, ...], dict[str, Any]]] = []
        self.ini: list[tuple[str, str, Any]] = []

    def getgroup(self, name: str, description: str = "") -> "_Recorder":
        return self

    def addoption(self, *names: str, **attrs: Any) -> None:
        self.options.append((names, attrs))

    def addini(self, name: str, help: str, type: Any = None, default: Any = None) -> None:
        self.ini.append((name, help, default))


def pytest_page() -> str:
    from taskgauge import pytest_plugin as plugin
    from taskgauge.pytest_plugin import _budgets
    recorder = _Recorder()
    plugin.pytest_addoption(recorder)  # type: ignore[arg-type]
    options = ["| option | what it does |", "|---|---|"]
    for names, attrs in recorder.options:
        metavar = f" `{attrs['metavar']}`" if attrs.get("metavar") else ""
        help_text = attrs.get("help", "").replace("%%", "%")
        options.append(f"| {', '.join(f'`{n}`' for n in names)}{metavar} | {_cell(help_text)} |")
    ini = ["| ini key | what it sets |", "|---|---|"]
    ini += [f"| `{name}` | {_cell(help)} |" for name, help, _ in recorder.ini]
    marker = ["| argument | what it holds | unit |", "|---|---|---|"]
    marker += [f"| `{b.name}` | budget: {_cell(b.help)} | {b.unit} |"
               for b in _budgets.BUDGETS.values()]
    for name, (figure, label, unit, default) in _budgets.TOLERANCES.items():
        marker.append(f"| `{name}` | how far the test's {label} (`{figure}`) may grow past "
                      f"the baseline: `PCT%`, `PCT%+N{unit}` or `N{unit}` "
                      f"(default `{default}`) | {unit} |")
    return (
        "# pytest options and marker\n\n"
        "Made from the plugin's own option, ini and budget definitions. The guide: "
        "[budgets in pytest and a baseline in CI](../guides/pytest.md).\n\n"
        "## Command-line options\n\n" + "\n".join(options) + "\n\n"
        "## ini keys\n\nThe command line wins over the ini file; a marker wins over both.\n\n"
        + "\n".join(ini) + "\n\n"
        f"## The marker `@pytest.mark.{_budgets.MARKER}`\n\n"
        "Keyword arguments only; `None` lifts a budget set for the whole run. "
        "An unknown name, a value that is not a number, or a negative one stops the run "
        "as a usage error before any test runs.\n\n" + "\n".join(marker) + "\n")


# ------------------------------------------------------------- benchmarks

def benchmarks_page() -> str:
    results = (ROOT / "bench" / "results.md").read_text()
    return (
        "# Benchmark tables\n\n"
        "The last full run of the benchmark (`bash bench/run.sh`), as it wrote "
        "`bench/results.md`; the method of each section, and the runs of the other "
        "benchmarks, are in [Benchmark method](benchmark-method.md). "
        "The figures in [Performance and reliability](../performance.md) come from "
        "these runs.\n\n" + results)


def benchmark_method_page() -> str:
    # bench/README.md, whole: its own title, one level below the site's.
    method = (ROOT / "bench" / "README.md").read_text()
    return ("# Benchmark method\n\n"
            "The benchmark's own notes (`bench/README.md`): what each section measures, "
            "how, and the figures of the runs it describes.\n\n"
            + _headings_down(method))


def _headings_down(text: str) -> str:
    """Each Markdown heading one level lower; a fenced block's lines as they are."""
    lines, fenced = [], False
    for line in text.splitlines(keepends=True):
        if line.startswith("```"):
            fenced = not fenced
        lines.append("#" + line if not fenced and re.match(r"#+ ", line) else line)
    return "".join(lines)


PAGES: dict[str, Callable[[], str]] = {
    "reference/fields.md": fields_page,
    "reference/api.md": api_page,
    "reference/cli.md": cli_page,
    "reference/pytest.md": pytest_page,
    "reference/benchmarks.md": benchmarks_page,
    "reference/benchmark-method.md": benchmark_method_page,
}


def on_files(files: Files, config: Any) -> Files:
    for path, make in PAGES.items():
        files.append(File.generated(config, path, content=make()))
    return files
