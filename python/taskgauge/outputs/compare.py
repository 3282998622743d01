"""Saved results side by side: `taskgauge compare A.json B.json [...]`.

Reads what `taskgauge run --json` (one run, a --repeat series, or several
commands side by side), `Measurement.to_json()` and pytest's
`--taskgauge-json` write, matches their entries (a command by its command
line, a test by its id; a file of one command matches a file of one command
whatever its command line, as a before and after do) and gives each figure's
ratio to the first file's, the largest changes first.
"""
from __future__ import annotations

import shlex
from dataclasses import dataclass, field
from typing import Any, Mapping, Sequence

from ..measurement._files import BadData, kind_of, number, read_json
from ..measurement._summary import mib, printable, seconds

# The figures of a command or function result, in the order shown when two
# change alike; a pytest row adds any other figure it holds (a number whose
# name ends in _seconds, _bytes or _mb).
FIGURES = ("wall_seconds", "cpu_seconds", "cpu_user_seconds", "cpu_system_seconds",
           "peak_rss_bytes", "peak_uss_bytes", "peak_process_rss_bytes", "peak_pss_bytes",
           "peak_cgroup_memory_bytes", "io_read_bytes", "io_write_bytes")
PYTEST_FIGURES = ("wall_seconds", "cpu_seconds", "cpu_user_seconds", "cpu_system_seconds",
                  "added_rss_bytes", "peak_rss_bytes", "peak_uss_bytes", "peak_gpu_memory_bytes",
                  "peak_rss_mb", "added_rss_mb", "peak_gpu_memory_mb")
UNITS = ("_seconds", "_bytes", "_mb")


def _field_types() -> dict[str, str]:
    from ..measurement import Measurement
    return {f.name: f.type for f in Measurement.FIELDS}


_FIELD_TYPES = _field_types()


class CompareError(Exception):
    """A file that cannot be read or compared; the message says which and why."""


@dataclass
class Saved:
    """One file's entries: id -> figure -> value (None where unknown)."""

    path: str
    kind: str                   # "command" or "pytest"
    what: str                   # how the file is described to the reader
    entries: dict[str, dict[str, float | None]] = field(default_factory=dict)


PYTEST_FORMAT = "taskgauge-pytest"
# The figures every row of --taskgauge-json holds as a number (others may be
# null: unknown, or not read per test).
PYTEST_ALWAYS = ("wall_seconds", "cpu_seconds", "cpu_user_seconds", "cpu_system_seconds",
                 "peak_rss_bytes", "added_rss_bytes")


def _figure(data: Mapping[str, Any], name: str, required: bool) -> float | None:
    """A saved figure: a finite number of a figure's range, or None where it
    is unknown (null) and may be. An added figure is a difference of two
    readings and may be negative."""
    value = number(data[name], name, signed="added" in name, optional=not required)
    return None if value is None else float(value)


def _required(name: str) -> bool:
    """Whether a Measurement always knows the figure, as its fields table says."""
    return not _FIELD_TYPES.get(name, "None").endswith("None")


def _command_line(value: Any) -> str:
    """A command as one line, quoted as a shell would take it."""
    if isinstance(value, list) and all(isinstance(v, str) for v in value):
        value = shlex.join(value)
    return printable(str(value))


def _one_result(data: Mapping[str, Any]) -> dict[str, float | None]:
    return {name: _figure(data, name, _required(name)) for name in FIGURES if name in data}


def _series(data: Mapping[str, Any]) -> dict[str, float | None]:
    """A --repeat series: each figure's mean over the runs (the median for
    a file written before the mean was kept)."""
    summary = data["summary"]
    if not isinstance(summary, Mapping):
        raise BadData(f"summary is {kind_of(summary)}, not an object")
    out: dict[str, float | None] = {}
    for name, spread in summary.items():
        if name not in FIGURES:
            continue
        if not isinstance(spread, Mapping):
            raise BadData(f"summary.{name} is {kind_of(spread)}, not an object")
        key = "mean" if "mean" in spread else "median"
        if key not in spread:
            raise BadData(f"summary.{name} has neither a mean nor a median")
        out[name] = float(number(spread[key], f"summary.{name}.{key}", optional=False))
    return out


def session_rows(data: Any) -> dict[str, dict[str, Any]]:
    """The rows of a --taskgauge-json document by test id, each figure
    checked (a number of a figure's range, or null where the plugin may
    write null); BadData for anything else, another tool's report too."""
    if not isinstance(data, Mapping) or data.get("format") != PYTEST_FORMAT:
        raise BadData("not a document written by --taskgauge-json "
                      f"(its \"format\" is not \"{PYTEST_FORMAT}\")")
    version = data.get("version")
    if isinstance(version, bool) or not isinstance(version, int) or version < 1:
        raise BadData(f"version is {version!r}, not a layout version (1 or more)")
    tests = data.get("tests")
    if not isinstance(tests, list):
        raise BadData(f"tests is {kind_of(tests)}, not a list")
    rows: dict[str, dict[str, Any]] = {}
    for i, row in enumerate(tests):
        if not isinstance(row, Mapping):
            raise BadData(f"tests[{i}] is {kind_of(row)}, not an object")
        nodeid = row.get("nodeid")
        if not isinstance(nodeid, str):
            raise BadData(f"tests[{i}].nodeid is {kind_of(nodeid)}, not a test id")
        try:
            for name in row:
                if name.endswith(UNITS) and not name.endswith("_at_seconds"):
                    _figure(row, name, name in PYTEST_ALWAYS)
            if "peak_rss_exact" in row and not isinstance(row["peak_rss_exact"], bool):
                raise BadData(f"peak_rss_exact is {kind_of(row['peak_rss_exact'])}, "
                              "not true or false")
        except BadData as error:
            raise BadData(f"test {printable(nodeid)}: {error}") from None
        rows[nodeid] = dict(row)
    return rows


def _pytest_row(row: Mapping[str, Any]) -> dict[str, float | None]:
    names = [n for n in PYTEST_FIGURES if n in row]
    names += [n for n in row if n not in PYTEST_FIGURES and n.endswith(UNITS)
              and not n.endswith("_at_seconds") and row[n] is not None]
    return {name: _figure(row, name, False) for name in names}


def read(path: str) -> Saved:
    """One saved result; CompareError says why a file cannot be used."""
    try:
        data = read_json(path)
    except BadData as error:
        raise CompareError(str(error)) from None
    if not isinstance(data, dict):
        raise CompareError(f"{path}: not a taskgauge result (a JSON object was expected)")
    entry = ""
    try:
        if isinstance(data.get("tests"), list):
            rows = session_rows(data)
            saved = Saved(path, "pytest", f"pytest session of {len(data['tests'])} tests")
            for nodeid, row in rows.items():
                saved.entries[printable(nodeid)] = _pytest_row(row)
            return saved
        if isinstance(data.get("commands"), list):
            saved = Saved(path, "command", f"{len(data['commands'])} commands side by side")
            for i, item in enumerate(data["commands"]):
                entry = f"commands[{i}]: "
                if not isinstance(item, Mapping):
                    raise BadData(f"is {kind_of(item)}, not an object")
                saved.entries[_command_line(item["command"])] = _series(item)
            return saved
        if isinstance(data.get("summary"), dict) and "command" in data:
            return Saved(path, "command", f"--repeat series of {data.get('measured_runs')} runs",
                         {_command_line(data["command"]): _series(data)})
        if "error" in data and "command" in data and "wall_seconds" not in data:
            raise CompareError(f"{path}: holds no figures: {printable(str(data['error']))}")
        if "wall_seconds" in data and ("command" in data or "subject" in data):
            name = (_command_line(data["command"]) if "command" in data
                    else printable(str(data["subject"])))
            return Saved(path, "command", "one run", {name: _one_result(data)})
    except BadData as error:
        raise CompareError(f"{path}: {entry}{error}") from None
    except KeyError as error:
        raise CompareError(f"{path}: a taskgauge result with a damaged entry: "
                           f"{entry}{printable(str(error.args[0]))} is missing") from None
    raise CompareError(f"{path}: not a taskgauge result (neither `taskgauge run --json`, "
                       "Measurement.to_json() nor pytest's --taskgauge-json)")


@dataclass
class Row:
    entry: str
    figure: str
    values: list[float | None]

    def ratios(self) -> list[float | None]:
        first = self.values[0]
        return [None if first is None or v is None or first <= 0 else v / first
                for v in self.values]

    def change(self) -> float:
        """The largest relative change against the first file, either way."""
        return max((abs(r - 1) for r in self.ratios()[1:] if r is not None), default=-1.0)


def _matched_ids(results: Sequence[Saved]) -> list[list[str | None]]:
    """Per entry, its id in each file (None where the file lacks it)."""
    if all(len(r.entries) == 1 for r in results):
        return [[next(iter(r.entries)) for r in results]]
    ids: dict[str, None] = {}
    for r in results:
        for entry in r.entries:
            ids.setdefault(entry, None)
    if not any(all(entry in r.entries for r in results) for entry in ids):
        kind = "test" if results[0].kind == "pytest" else "command"
        raise CompareError(f"{', '.join(r.path for r in results)}: no {kind} is in every file; "
                           f"entries are matched by {'test id' if kind == 'test' else 'command line'}")
    return [[entry if entry in r.entries else None for r in results] for entry in ids]


def compare(results: Sequence[Saved], figures: Sequence[str] = ()) -> list[Row]:
    """Every matched entry's figures side by side, the largest change first."""
    if len(results) < 2:
        raise CompareError("compare needs two or more files")
    kinds = {r.kind for r in results}
    if len(kinds) > 1:
        first, other = results[0], next(r for r in results if r.kind != results[0].kind)
        raise CompareError(f"cannot compare {first.path} ({first.what}) with {other.path} "
                           f"({other.what}): a pytest session is compared with a pytest "
                           "session, a command's result with a command's result")
    rows = []
    for ids in _matched_ids(results):
        label = next(i for i in ids if i is not None)
        if len({i for i in ids if i is not None}) > 1:
            label = " | ".join(str(i) for i in ids)
        names: dict[str, None] = {}
        for r, entry in zip(results, ids):
            if entry is not None:
                for name in r.entries[entry]:
                    names.setdefault(name, None)
        for name in names:
            if figures and name not in figures:
                continue
            values = [None if entry is None else r.entries[entry].get(name)
                      for r, entry in zip(results, ids)]
            if any(v is not None for v in values):
                rows.append(Row(label, name, values))
    if figures and not rows:
        raise CompareError(f"none of the figures {', '.join(figures)} is in these files")
    # Sorted by change, largest first; a stable sort keeps the figures'
    # order among equal changes.
    rows.sort(key=lambda row: -row.change())
    return rows


def grown(rows: Sequence[Row], percent: float) -> list[tuple[Row, int, float]]:
    """(row, file index, ratio) for every figure that grew by more than ``percent``."""
    out = []
    for row in rows:
        for index, ratio in enumerate(row.ratios()):
            if index and ratio is not None and (ratio - 1) * 100 > percent:
                out.append((row, index, ratio))
    return out


def show(figure: str, value: float | None) -> str:
    if value is None:
        return "-"
    if figure.endswith("_bytes"):
        return mib(value)
    if figure.endswith("_mb"):
        return f"{value:.1f} MiB"
    if figure.endswith("_seconds"):
        return seconds(value)
    return f"{value:g}"


def _ratio(value: float | None) -> str:
    return "    -" if value is None else f"x{value:.2f}"


def format_table(results: Sequence[Saved], rows: Sequence[Row]) -> str:
    """The comparison as text: which file is which, then one line per figure."""
    # One entry in every file (a before and an after): it is named once, by
    # file, rather than on every line.
    single = all(len(r.entries) == 1 for r in results)
    lines = [printable(f"[{i + 1}] {r.path}: {r.what}"
                       + (f" of {next(iter(r.entries))}" if single else ""))
             for i, r in enumerate(results)]
    named = 0 if single else 1
    header = ["test" if results[0].kind == "pytest" else "command"][:named]
    header += ["figure", "[1]"] + [f"[{i + 1}]  ratio" for i in range(1, len(results))]
    table = [header]
    for row in rows:
        cells = [row.entry][:named] + [row.figure, show(row.figure, row.values[0])]
        for value, ratio in zip(row.values[1:], row.ratios()[1:]):
            cells.append(f"{show(row.figure, value)}  {_ratio(ratio)}")
        table.append(cells)
    widths = [max(len(line[i]) for line in table) for i in range(len(header))]
    lines.append("")
    for line in table:
        lines.append("  ".join(cell.ljust(w) if i <= named else cell.rjust(w)
                               for i, (cell, w) in enumerate(zip(line, widths))).rstrip())
    lines.append("")
    lines.append("ratio: the figure over the first file's; the largest changes first")
    return "\n".join(lines) + "\n"


def to_json(results: Sequence[Saved], rows: Sequence[Row]) -> dict[str, Any]:
    return {
        "files": [{"path": r.path, "kind": r.kind, "what": r.what} for r in results],
        "rows": [{"entry": row.entry, "figure": row.figure, "values": row.values,
                  "ratios": row.ratios()} for row in rows],
    }
