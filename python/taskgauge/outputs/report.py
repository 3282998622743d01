"""Self-contained HTML reports: a Measurement, a pytest session, a table of tasks.

Each report is one file that opens anywhere (a CI artifact, an e-mail): the
charts are inline SVG drawn here, the styles are inline, and nothing is
fetched. Everything is readable without JavaScript; the only script, a few
lines of our own, lets a click on a table's header sort its rows.

A timeline is drawn at a fixed width: its samples are grouped by pixel column
and each column keeps its lowest and highest value, so a report of 30,000
samples stays small and a one-sample spike still reaches its height.
"""
from __future__ import annotations

import bisect
import html
import math
import numbers
import os
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Iterable, Mapping, Sequence

from ..measurement._files import write_text
from ..measurement._summary import (STALL_NOTICED_PERCENT, mib_number, peak_rss_source_text,
                                    seconds_number)
from .compare import show

if TYPE_CHECKING:  # pragma: no cover
    from ..measurement import Measurement

__all__ = ["measurement_html", "pytest_html", "table_html", "envelope", "write"]

MiB = 1024 * 1024

# The drawing's size in SVG user units (CSS pixels at 100 %).
WIDTH = 900
PANEL_HEIGHT = 170
LEFT, RIGHT, TOP, BOTTOM = 64, 16, 26, 28

STYLE = """
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em auto;max-width:960px;color:#222;padding:0 1em}
body.wide{max-width:none}
h1{font-size:1.35em;margin:0 0 .3em}h2{font-size:1.1em;margin:1.4em 0 .4em}
pre{background:#f6f6f6;padding:.7em;white-space:pre-wrap;font-size:13px}
table{border-collapse:collapse;font-size:13px}
th,td{border-bottom:1px solid #ddd;padding:.25em .6em;text-align:right;vertical-align:top;
white-space:nowrap}
th{background:#f0f0f0;position:sticky;top:0}
td.text,th.text{text-align:left}
td.long{min-width:22em;white-space:normal}
table.sortable th{cursor:pointer}
tr.failed td{background:#fde8e8}
.note{color:#666;font-size:12px}
svg{display:block;max-width:100%;height:auto}
svg text{font:11px system-ui,sans-serif;fill:#333}
"""

# Sorting by a header's click; the table is complete and in its first order
# without it. Each cell carries its sort key in data-v (numbers as numbers).
SORT_SCRIPT = """
var byText = new Intl.Collator(undefined, {numeric: true});
document.querySelectorAll("table.sortable").forEach(function (table) {
  table.querySelectorAll("th").forEach(function (th, column) {
    th.addEventListener("click", function () {
      var body = table.tBodies[0], rows = Array.prototype.slice.call(body.rows);
      var down = th.getAttribute("data-order") !== "down";
      table.querySelectorAll("th").forEach(function (h) { h.removeAttribute("data-order"); });
      th.setAttribute("data-order", down ? "down" : "up");
      function key(row) {
        var v = row.cells[column].getAttribute("data-v"), n = parseFloat(v);
        if (v === "") { return null; }
        return !isNaN(n) && isFinite(v) ? n : v;
      }
      rows.sort(function (a, b) {
        var x = key(a), y = key(b), c;
        // A blank cell has no value to order: last, whichever way.
        if (x === null || y === null) { return x === y ? 0 : x === null ? 1 : -1; }
        if (typeof x === typeof y) {
          // Text in natural order: gw2 before gw10.
          c = typeof x === "number" ? (x < y ? -1 : x > y ? 1 : 0) : byText.compare(x, y);
        } else { c = typeof x === "number" ? -1 : 1; }
        return down ? -c : c;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
});
"""


def _e(value: object) -> str:
    return html.escape(str(value), quote=True)


def page(title: str, body: str, *, sortable: bool = False) -> str:
    """A whole HTML document around ``body`` (already HTML); a page with a
    sortable table takes the window's whole width."""
    script = f"<script>{SORT_SCRIPT}</script>" if sortable else ""
    wide = " class=\"wide\"" if sortable else ""
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
            f"<title>{_e(title)}</title><style>{STYLE}</style></head>\n<body{wide}>\n{body}\n"
            f"<p class=\"note\">Written by taskgauge.</p>{script}"
            "</body></html>\n")


def write(path: str | os.PathLike[str], text: str) -> None:
    """Writes a report whole or not at all; a path that cannot be written
    raises its OSError and keeps what it held. A lone surrogate in a name
    is written as its escape (\\udc80), never an error."""
    write_text(path, text)


# ----------------------------------------------------------------- tables

@dataclass(frozen=True)
class Column:
    key: str
    header: str
    show: Callable[[Any], str]
    text: bool = False      # left-aligned, sorted as text
    long: bool = False      # a sentence or more: kept wide enough to read
    order: Callable[[Any], Any] | None = None   # the sort value, where not the value itself


def _missing(value: Any) -> bool:
    return value is None or (isinstance(value, float) and math.isnan(value))


def _sort_key(value: Any) -> str:
    if _missing(value):
        return ""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (int, float)):
        return repr(value)
    return str(value)


def table_html(columns: Sequence[Column], rows: Iterable[Mapping[str, Any]], *,
               sortable: bool = True, row_class: Callable[[Mapping[str, Any]], str] | None = None
               ) -> str:
    """A table of rows: each cell shown by its column's formatter and sorted
    by its raw value; a missing value is an empty cell."""
    def classes(c: Column) -> str:
        return " ".join(name for name, on in (("text", c.text), ("long", c.long)) if on)

    head = "".join(f"<th class=\"{classes(c)}\">{_e(c.header)}</th>" for c in columns)
    body = []
    for row in rows:
        cls = row_class(row) if row_class else ""
        cells = []
        for c in columns:
            value = row.get(c.key)
            shown = "" if _missing(value) else c.show(value)
            key = _sort_key(value if c.order is None or _missing(value) else c.order(value))
            cells.append(f"<td class=\"{classes(c)}\" data-v=\"{_e(key)}\">{_e(shown)}</td>")
        body.append(f"<tr class=\"{cls}\">{''.join(cells)}</tr>")
    return (f"<table class=\"{'sortable' if sortable else ''}\"><thead><tr>{head}</tr></thead>"
            f"<tbody>{''.join(body)}</tbody></table>")


def natural(text: object) -> tuple[Any, ...]:
    """A sort key that orders the numbers inside a name by value: gw2 before gw10."""
    return tuple((0, int(part), "") if part.isdigit() else (1, 0, part)
                 for part in re.split(r"(\d+)", str(text)) if part)


def _mib(value: Any) -> str:
    return f"{float(value):.1f}"


def _plain(value: Any) -> str:
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        return f"{value:.4g}"
    if isinstance(value, Mapping):
        return ", ".join(f"{k}={_plain(v)}" for k, v in value.items() if not _missing(v))
    if isinstance(value, (list, tuple)):
        return "; ".join(_plain(v) for v in value)
    return str(value)


def column_for(key: str) -> Column:
    """A column named for its unit: bytes are shown in MiB, seconds with three decimals."""
    if key.endswith("_bytes"):
        return Column(key, f"{key[:-len('_bytes')]} (MiB)", mib_number)
    if key.endswith("_mb"):
        return Column(key, f"{key[:-len('_mb')]} (MiB)", _mib)
    if key.endswith("_seconds"):
        return Column(key, f"{key[:-len('_seconds')]} (s)", seconds_number)
    return Column(key, key, _plain)


# ------------------------------------------------------------- the timeline

def envelope(t: Sequence[float], values: Sequence[float], t0: float, t1: float,
             columns: int) -> list[tuple[float, float]]:
    """The (t, value) points to draw for ``columns`` pixel columns over [t0, t1].

    Each column keeps its lowest and highest sample, in time order, so the
    line's outline, and each peak, is the one all samples draw. NaN values
    (no reading) are left out.
    """
    span = (t1 - t0) or 1.0
    out: list[tuple[float, float]] = []
    current = -1
    low: tuple[float, float] | None = None
    high: tuple[float, float] | None = None

    def flush() -> None:
        if low is None or high is None:
            return
        if low is high:
            out.append(low)
        elif low[0] <= high[0]:
            out.extend((low, high))
        else:
            out.extend((high, low))

    for x, v in zip(t, values):
        if v != v:  # NaN: no reading
            continue
        column = min(columns - 1, max(0, int((x - t0) / span * columns)))
        if column != current:
            flush()
            current = column
            low = high = (x, v)
            continue
        assert low is not None and high is not None
        if v < low[1]:
            low = (x, v)
        if v > high[1]:
            high = (x, v)
    flush()
    return out


def _nice_step(top: float, ticks: int = 4) -> float:
    raw = top / ticks
    magnitude = 10.0 ** math.floor(math.log10(raw))
    for factor in (1, 2, 2.5, 5, 10):
        if raw <= factor * magnitude:
            return float(factor * magnitude)
    return 10.0 * magnitude


@dataclass
class Series:
    label: str
    colour: str
    points: list[tuple[float, float]]
    dashed: bool = False
    steps: bool = False     # each reading holds until the next


@dataclass
class Mark:
    """A marked point with its label, or a horizontal line where ``t`` is None."""
    t: float | None
    value: float
    label: str
    colour: str = "#c0392b"


DASHED = " stroke-dasharray=\"5 3\""


# A label's box about its baseline, for 11 px text: the ascent and the
# descent, and a conservative width per character.
TEXT_ASCENT, TEXT_DESCENT, CHAR_WIDTH = 10.0, 3.5, 6.6


def _label_width(text: str) -> float:
    return len(text) * CHAR_WIDTH


def _highest_between(series: Sequence[Series], x0: float, x1: float,
                     x: Callable[[float], float]) -> float | None:
    """The highest value any series draws between pixel columns x0 and x1
    (a line between two points lies between their values, so the points on
    either side of the span count too)."""
    top: float | None = None
    for s in series:
        xs = [x(t) for t, _ in s.points]
        first = max(0, bisect.bisect_left(xs, x0) - 1)
        last = bisect.bisect_right(xs, x1) + 1
        for _, v in s.points[first:last]:
            top = v if top is None else max(top, v)
    return top


def _place_labels(series: Sequence[Series], marks: Sequence[Mark],
                  x: Callable[[float], float], y: Callable[[float], float]
                  ) -> list[tuple[float, float, str]]:
    """(x, baseline, anchor) of each mark's label: a line's label above its
    right end; a point's above the point and above everything drawn across
    the label's width (the lines, the line marks and their labels), so no
    label sits on a line."""
    height = TEXT_ASCENT + TEXT_DESCENT
    line_labels: list[tuple[float, float, float, float]] = []   # left, top, right, bottom
    placed: dict[int, tuple[float, float, str]] = {}
    for i, m in enumerate(marks):
        if m.t is None:
            end = float(WIDTH - RIGHT - 4)
            base = y(m.value) - 4
            line_labels.append((end - _label_width(m.label), base - TEXT_ASCENT, end,
                                base + TEXT_DESCENT))
            placed[i] = (end, base, "end")
    for i, m in enumerate(marks):
        if m.t is None:
            continue
        anchor = "end" if x(m.t) > LEFT + (WIDTH - LEFT - RIGHT) * 0.7 else "start"
        at = x(m.t) + (-8 if anchor == "end" else 8)
        left, right = ((at - _label_width(m.label), at) if anchor == "end"
                       else (at, at + _label_width(m.label)))
        # The bottom of the label's box, in pixels (smaller is higher).
        bottom = y(m.value) - 6
        highest = _highest_between(series, left, right, x)
        if highest is not None:
            bottom = min(bottom, y(highest) - 3)
        moved = True
        while moved:
            moved = False
            for line in (y(o.value) for o in marks if o.t is None):
                if bottom - height - 2 < line < bottom + 2:
                    bottom, moved = line - 3, True
            for b_left, b_top, b_right, b_bottom in line_labels:
                if b_left < right and left < b_right and b_top < bottom + 2 and \
                        bottom - height - 2 < b_bottom:
                    bottom, moved = b_top - 2, True
        placed[i] = (at, bottom - TEXT_DESCENT, anchor)
    return [placed[i] for i in range(len(marks))]


def panel_svg(title: str, unit: str, series: Sequence[Series], marks: Sequence[Mark],
              t_end: float) -> str:
    """One chart: value against seconds since the start, the series' lines,
    the marks, axes with a few round ticks and a legend."""
    plot_w = WIDTH - LEFT - RIGHT
    plot_h = PANEL_HEIGHT - TOP - BOTTOM
    values = [v for s in series for _, v in s.points] + [m.value for m in marks]
    top = max(values, default=0.0)
    step = _nice_step(top * 1.1 if top > 0 else 1.0)
    y_max = step * math.ceil((top * 1.1 if top > 0 else 1.0) / step)
    x_max = t_end if t_end > 0 else 1.0

    def x(t: float) -> float:
        return LEFT + t / x_max * plot_w

    def y(v: float) -> float:
        return TOP + plot_h - v / y_max * plot_h

    # The labels go above what they mark: the scale rises a step at a time
    # until every label fits inside the frame.
    labels = _place_labels(series, marks, x, y)
    for _ in range(8):
        if all(base - TEXT_ASCENT >= TOP + 1 for _, base, _ in labels):
            break
        y_max += step
        labels = _place_labels(series, marks, x, y)

    parts = [f"<svg viewBox=\"0 0 {WIDTH} {PANEL_HEIGHT}\" width=\"{WIDTH}\" "
             f"height=\"{PANEL_HEIGHT}\" role=\"img\" aria-label=\"{_e(title)}\">",
             f"<text x=\"{LEFT}\" y=\"15\" style=\"font-weight:bold\">{_e(title)} ({_e(unit)})"
             "</text>"]
    tick = 0.0
    while tick <= y_max + step / 2:
        parts.append(f"<line x1=\"{LEFT}\" x2=\"{WIDTH - RIGHT}\" y1=\"{y(tick):.1f}\" "
                     f"y2=\"{y(tick):.1f}\" stroke=\"#e4e4e4\"/>"
                     f"<text x=\"{LEFT - 6}\" y=\"{y(tick) + 4:.1f}\" text-anchor=\"end\">"
                     f"{tick:g}</text>")
        tick += step
    x_step = _nice_step(x_max, 6)
    tick = 0.0
    while tick <= x_max + x_step / 100:
        parts.append(f"<line x1=\"{x(tick):.1f}\" x2=\"{x(tick):.1f}\" y1=\"{TOP + plot_h}\" "
                     f"y2=\"{TOP + plot_h + 4}\" stroke=\"#888\"/>"
                     f"<text x=\"{x(tick):.1f}\" y=\"{TOP + plot_h + 16}\" "
                     f"text-anchor=\"middle\">{tick:g} s</text>")
        tick += x_step
    parts.append(f"<rect x=\"{LEFT}\" y=\"{TOP}\" width=\"{plot_w}\" height=\"{plot_h}\" "
                 "fill=\"none\" stroke=\"#888\"/>")
    for s in series:
        if not s.points:
            continue
        points = s.points
        if s.steps:
            points = [p for (t0, v0), (t1, _) in zip(points, points[1:])
                      for p in ((t0, v0), (t1, v0))] + points[-1:]
        coords = " ".join(f"{x(t):.1f},{y(v):.1f}" for t, v in points)
        dash = DASHED if s.dashed else ""
        parts.append(f"<polyline points=\"{coords}\" fill=\"none\" stroke=\"{s.colour}\" "
                     f"stroke-width=\"1.5\"{dash}/>")
        if len(s.points) == 1:
            # A line of one point draws nothing: a single reading is a dot.
            t, v = s.points[0]
            parts.append(f"<circle cx=\"{x(t):.1f}\" cy=\"{y(v):.1f}\" r=\"3\" "
                         f"fill=\"{s.colour}\"/>")
    for m, (label_x, base, anchor) in zip(marks, labels):
        if m.t is None:
            parts.append(f"<line x1=\"{LEFT}\" x2=\"{WIDTH - RIGHT}\" y1=\"{y(m.value):.1f}\" "
                         f"y2=\"{y(m.value):.1f}\" stroke=\"{m.colour}\" "
                         "stroke-dasharray=\"2 3\"/>")
        else:
            parts.append(f"<circle cx=\"{x(m.t):.1f}\" cy=\"{y(m.value):.1f}\" r=\"4.5\" "
                         f"fill=\"none\" stroke=\"{m.colour}\" stroke-width=\"2\"/>")
        parts.append(f"<text x=\"{label_x:.1f}\" y=\"{base:.1f}\" text-anchor=\"{anchor}\" "
                     f"style=\"fill:{m.colour}\">{_e(m.label)}</text>")
    legend_x = LEFT + 260
    for s in series:
        if not s.points:
            continue
        parts.append(f"<line x1=\"{legend_x}\" x2=\"{legend_x + 18}\" y1=\"11\" y2=\"11\" "
                     f"stroke=\"{s.colour}\" stroke-width=\"2\""
                     f"{DASHED if s.dashed else ''}/>"
                     f"<text x=\"{legend_x + 22}\" y=\"15\">{_e(s.label)}</text>")
        legend_x += 30 + 7 * len(s.label)
    parts.append("</svg>")
    return "".join(parts)


def _peak(points: Sequence[tuple[float, float]]) -> tuple[float, float] | None:
    return max(points, key=lambda p: p[1], default=None)


def _stall_panel(m: Measurement, t: list[float], t_end: float, columns: int) -> list[str]:
    """How much of each sample's span the work was held up, where that was
    read (a group of the work's own); the highest CPU wait marked."""
    tl = m.timeline
    series = []
    for name, label, colour in (("cpu_stall_percent", "waited for a CPU", "#d62728"),
                                ("memory_stall_percent", "held up by memory", "#8c564b"),
                                ("io_stall_percent", "waited for I/O", "#7f7f7f")):
        points = envelope(t, getattr(tl, name), 0.0, t_end, columns)
        if points:
            series.append(Series(label, colour, points))
    if not series:
        return []
    marks = []
    top = _peak(series[0].points) if series[0].label == "waited for a CPU" else None
    if top is not None and top[1] >= STALL_NOTICED_PERCENT:
        marks.append(Mark(top[0], top[1], f"waited for a CPU {top[1]:.0f}% at {top[0]:.2f} s"))
    return [panel_svg("Held up", "% of the time", series, marks, t_end)]


def timeline_svg(m: Measurement) -> str:
    """CPU and memory panels (and one per GPU with readings), peaks marked."""
    tl = m.timeline
    t = list(tl.t)
    if not t:
        return "<p>No samples were taken (the work ended before the first one).</p>"
    t_end = max(t[-1], m.wall_seconds)
    columns = WIDTH - LEFT - RIGHT

    cpu = envelope(t, tl.cpu_percent, 0.0, t_end, columns)
    cpu_marks = []
    peak = _peak(cpu)
    # The Measurement's maximum is the summary's; where the whole run was
    # busier than any row (a run of few samples), it is drawn as a line.
    above = peak is None or m.cpu_percent_max > peak[1] + 0.05
    if peak is not None:
        cpu_marks.append(Mark(peak[0], peak[1], ("highest sample" if above else "max")
                              + f" {peak[1]:.0f}% at {peak[0]:.2f} s"))
    if above:
        cpu_marks.append(Mark(None, m.cpu_percent_max,
                              f"max {m.cpu_percent_max:.0f}% over the whole run"))
    panels = [panel_svg("CPU", "% of one core", [Series("CPU", "#1f77b4", cpu)], cpu_marks,
                        t_end)]

    rss = envelope(t, [v / MiB for v in tl.rss_bytes], 0.0, t_end, columns)
    pss = envelope(t, [v / MiB for v in tl.pss_bytes], 0.0, t_end, columns)
    memory = [Series("RSS, whole tree", "#2ca02c", rss)]
    if pss:
        # PSS is read less often than RSS (it walks every mapping).
        memory.append(Series("PSS", "#8c8c1a", pss, dashed=True, steps=True))
    mem_marks = []
    sampled = _peak(rss)
    if sampled is not None:
        mem_marks.append(Mark(sampled[0], sampled[1],
                              f"highest sample {sampled[1]:.1f} MiB at {sampled[0]:.2f} s"))
    exact = m.peak_rss_bytes / MiB
    # The tree's peak comes from the kernel where it can; a peak between two
    # samples is drawn as a line at its height.
    if sampled is None or exact > sampled[1] * 1.005 + 0.05:
        mem_marks.append(Mark(None, exact, f"peak RSS {exact:.1f} MiB ({peak_rss_source_text(m)})"))
    panels.append(panel_svg("Memory", "MiB", memory, mem_marks, t_end))
    panels += _stall_panel(m, t, t_end, columns)

    for i, (util, gpu_memory) in enumerate(zip(tl.gpu_util, tl.gpu_memory_bytes)):
        util_points = envelope(t, util, 0.0, t_end, columns)
        memory_points = envelope(t, [v / MiB for v in gpu_memory], 0.0, t_end, columns)
        if util_points:
            panels.append(panel_svg(f"GPU {i} utilisation", "%",
                                    [Series("SM", "#9467bd", util_points)], [], t_end))
        if memory_points:
            top = _peak(memory_points)
            marks = [] if top is None else [Mark(top[0], top[1], f"peak {top[1]:.1f} MiB")]
            panels.append(panel_svg(f"GPU {i} memory", "MiB",
                                    [Series("memory", "#ff7f0e", memory_points)], marks, t_end))
    return "\n".join(panels)


# ------------------------------------------------------------ a measurement

def _field(record: Any, name: str) -> Any:
    return record.get(name) if isinstance(record, Mapping) else getattr(record, name, None)


TOP_PROCESS_COLUMNS = (
    Column("name", "command name", str, text=True),
    Column("processes", "processes seen", str),
    Column("cpu_seconds", "CPU (s)", seconds_number),
    Column("peak_rss_bytes", "largest peak RSS (MiB)", mib_number),
)


def top_processes_html(records: Iterable[Any] | None) -> str:
    rows = [{c.key: _field(r, c.key) for c in TOP_PROCESS_COLUMNS} for r in records or ()]
    if not rows:
        return "<p>No per-process figures were recorded for this run.</p>"
    return ("<p class=\"note\">The measured processes grouped by command name; figures from "
            "the samples.</p>" + table_html(TOP_PROCESS_COLUMNS, rows, sortable=False))


def measurement_section(m: Measurement, heading: str | None = None) -> str:
    """One measurement's timeline and top processes, under ``heading``."""
    parts = [f"<h2>{_e(heading)}</h2>" if heading else "<h2>Timeline</h2>", timeline_svg(m)]
    parts.append(f"<p class=\"note\">{len(m.timeline)} samples"
                 + (f", one every {m.interval:g} s" if m.interval else "")
                 + "; each pixel column draws the lowest and highest sample it covers.</p>")
    parts.append("<h2>Top processes</h2>" if not heading else "<h3>Top processes</h3>")
    parts.append(top_processes_html(getattr(m, "top_processes", None)))
    return "\n".join(parts)


def measurement_html(m: Measurement, *, summary: str | None = None,
                     title: str | None = None) -> str:
    """A whole report of one measurement: the summary (``summary`` replaces
    the Measurement's own, e.g. a series' figures), the timeline with its
    peaks marked, and the top processes."""
    name = title or f"taskgauge: {m.subject or m.kind}"
    text = m.summary() if summary is None else summary
    body = (f"<h1>{_e(name)}</h1>\n<h2>Summary</h2>\n<pre class=\"summary\">{_e(text)}</pre>\n"
            + measurement_section(m))
    return page(name, body)


def series_html(summary: str, runs: Sequence[tuple[str, Measurement]], title: str) -> str:
    """A series of runs (--repeat, commands side by side): its summary and
    the last run of each command."""
    body = [f"<h1>{_e(title)}</h1>\n<h2>Summary</h2>\n<pre class=\"summary\">{_e(summary)}</pre>"]
    for heading, m in runs:
        body.append(measurement_section(m, heading))
    return page(title, "\n".join(body))


# ------------------------------------------------------------ pytest session

# The columns of a pytest session's tests, in the order shown: the test,
# its outcome and why it failed (the budgets exceeded, the baseline's
# changes) first, where a reader looks, then the figures; any other number
# a row holds follows them, and the budgets close the row. Memory is in
# bytes (the document's own layout) or, in documents written before it, in
# MiB (*_mb).
PYTEST_FIRST = ("nodeid", "outcome", "exceeded", "baseline", "worker", "wall_seconds",
                "cpu_seconds",
                "cpu_user_seconds", "cpu_system_seconds", "cpu_percent_max",
                "added_rss_bytes", "peak_rss_bytes", "rss_start_bytes", "peak_uss_bytes",
                "peak_gpu_memory_bytes", "peak_rss_mb", "added_rss_mb", "peak_gpu_memory_mb",
                "max_processes")
PYTEST_LAST = ("budgets",)
PYTEST_REASONS = ("exceeded", "baseline")
PYTEST_SKIPPED = frozenset({"peak_rss_at_seconds", "peak_gpu_memory_at_seconds",
                            "peak_rss_exact", "accounting", "held_start_bytes",
                            "held_peak_bytes"})
PYTEST_HEADERS = {"nodeid": "test", "wall_seconds": "wall (s)", "cpu_seconds": "CPU (s)",
                  "cpu_user_seconds": "user (s)", "cpu_system_seconds": "system (s)",
                  "cpu_percent_max": "CPU max (%)", "added_rss_bytes": "added RSS (MiB)",
                  "peak_rss_bytes": "peak RSS (MiB)", "rss_start_bytes": "RSS at start (MiB)",
                  "peak_uss_bytes": "peak USS (MiB)",
                  "peak_gpu_memory_bytes": "peak GPU memory (MiB)",
                  "peak_rss_mb": "peak RSS (MiB)", "added_rss_mb": "added RSS (MiB)",
                  "peak_gpu_memory_mb": "peak GPU memory (MiB)", "max_processes": "processes",
                  "page_faults_minor": "minor faults", "page_faults_major": "major faults",
                  "context_switches_voluntary": "voluntary switches",
                  "context_switches_involuntary": "involuntary switches",
                  "io_read_bytes": "read (MiB)", "io_write_bytes": "written (MiB)",
                  "baseline": "against the baseline"}


def _amount(figure: str, value: Any) -> str:
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return str(value)
    return show(figure, value)


def _baseline_changes(value: Any) -> list[tuple[str, float | None, bool]]:
    """(text, relative change, grew past its tolerance) per compared figure."""
    if not isinstance(value, Mapping):
        return []
    out = []
    for figure, change in (value.get("figures") or {}).items():
        if not isinstance(change, Mapping):
            continue
        old, new = change.get("old"), change.get("new")
        relative = (new - old) / old if isinstance(old, (int, float)) and old and \
            isinstance(new, (int, float)) else None
        name = figure.removesuffix("_bytes").removesuffix("_seconds").replace("_", " ")
        text = (f"{name} {_amount(figure, old)} → {_amount(figure, new)}"
                + ("" if relative is None else f" ({relative:+.0%})")
                + (", past its tolerance" if change.get("grew_past") else ""))
        out.append((text, relative, bool(change.get("grew_past"))))
    return out


def _baseline_text(value: Any) -> str:
    if isinstance(value, Mapping) and value.get("status") == "missing":
        return "not in the baseline"
    changes = _baseline_changes(value)
    if changes:
        return "; ".join(text for text, _, _ in changes)
    return "no figure to compare" if isinstance(value, Mapping) else _plain(value)


def _baseline_order(value: Any) -> Any:
    """The largest relative change sorts a row; a test missing from the baseline sorts last."""
    changes = [r for _, r, _ in _baseline_changes(value) if r is not None]
    return max(changes) if changes else None


def _pytest_columns(tests: Sequence[Mapping[str, Any]]) -> list[Column]:
    present: dict[str, None] = {}
    for row in tests:
        for key, value in row.items():
            if not _missing(value) and value not in ({}, [], ""):
                present.setdefault(key, None)
    order = [k for k in PYTEST_FIRST if k in present]
    order += [k for k in present if k not in PYTEST_FIRST and k not in PYTEST_LAST
              and k not in PYTEST_SKIPPED
              and all(_missing(r.get(k)) or (isinstance(r.get(k), (int, float, str))
                                             and not isinstance(r.get(k), bool))
                      for r in tests)]
    order += [k for k in PYTEST_LAST if k in present]
    columns = []
    for key in order:
        header = PYTEST_HEADERS.get(key)
        if key == "baseline":
            columns.append(Column(key, header or key, _baseline_text, text=True, long=True,
                                  order=_baseline_order))
        elif key in PYTEST_LAST or key in PYTEST_REASONS:
            columns.append(Column(key, header or key, _plain, text=True,
                                  long=key == "exceeded"))
        elif key in ("nodeid", "outcome", "worker"):
            columns.append(Column(key, header or key, _plain, text=True))
        elif key == "cpu_percent_max":
            columns.append(Column(key, header or key, lambda v: f"{float(v):.0f}"))
        else:
            column = column_for(key)
            columns.append(Column(key, header or column.header, column.show))
    return columns


def _session_html(session: Mapping[str, Any]) -> str:
    """The whole run's figures, and each xdist worker's beside them."""
    whole = {k: v for k, v in session.items() if not isinstance(v, Mapping)}
    rows = [{"figure": k, "value": _amount(k, v)} for k, v in whole.items()]
    parts = ["<h2>Session</h2>", table_html(
        (Column("figure", "figure", str, text=True), Column("value", "value", str)),
        rows, sortable=False)]
    workers = session.get("workers")
    if isinstance(workers, Mapping) and workers:
        worker_rows = [{"worker": name, **figures}
                       for name, figures in sorted(workers.items(), key=lambda w: natural(w[0]))
                       if isinstance(figures, Mapping)]
        keys: dict[str, None] = {}
        for row in worker_rows:
            keys.update(dict.fromkeys(row))
        parts.append("<h3>Workers</h3>" + table_html(
            [Column(k, k, str, text=True) if k == "worker" else column_for(k) for k in keys],
            worker_rows, sortable=False))
    return "\n".join(parts)


def _failed(row: Mapping[str, Any]) -> bool:
    baseline = row.get("baseline")
    return row.get("outcome") == "failed" or bool(
        isinstance(baseline, Mapping) and baseline.get("exceeded"))


def pytest_html(document: Mapping[str, Any]) -> str:
    """The report of a pytest session from the JSON ``--taskgauge-json`` writes.

    One row per measured test (sortable by any column: click its header),
    failed tests, and tests past their baseline tolerance, highlighted; the
    budgets, the budgets exceeded and the changes against the baseline as
    the document gives them. The session's own figures (the whole run, and
    each xdist worker) are shown above the table.
    """
    tests = [t for t in document.get("tests", ()) if isinstance(t, Mapping)]
    body = ["<h1>taskgauge: pytest session</h1>"]
    session = document.get("session")
    if isinstance(session, Mapping) and session:
        body.append(_session_html(session))
    failed = sum(1 for t in tests if _failed(t))
    baseline = document.get("baseline")
    against = ""
    if isinstance(baseline, Mapping) and baseline.get("path"):
        tolerances = ", ".join(f"{k.replace('_', ' ')} {v}" for k, v in baseline.items()
                               if k != "path")
        against = (f" Compared with the baseline {baseline['path']}"
                   + (f" ({tolerances})" if tolerances else "") + ".")
    body.append(f"<h2>Tests</h2><p>{len(tests)} measured test{'s' if len(tests) != 1 else ''}"
                f", {failed} failed. Memory in MiB, time in seconds.{_e(against)}</p>")
    if tests:
        body.append(table_html(_pytest_columns(tests), tests,
                               row_class=lambda r: "failed" if _failed(r) else ""))
    return page("taskgauge: pytest session", "\n".join(body), sortable=bool(tests))


def records_html(rows: Sequence[Mapping[str, Any]], title: str,
                 statistics: Sequence[Mapping[str, Any]] = (), text_keys: Iterable[str] = ()
                 ) -> str:
    """A sortable table of records (one per task), and a table of statistics
    over them (each a mapping with a "statistic" entry), in one page."""
    keys: dict[str, None] = {}
    for row in rows:
        for key in row:
            keys.setdefault(key, None)
    text = set(text_keys)

    def numeric(key: str) -> bool:
        # Numbers are right-aligned and sorted by value; anything else (a
        # name, a yes or no, a time of day) reads as text, from the left.
        return key not in text and all(
            _missing(row.get(key)) or (isinstance(row.get(key), numbers.Real)
                                       and not isinstance(row.get(key), bool))
            for row in rows)

    columns = [column_for(k) if numeric(k) else Column(k, k, _plain, text=True) for k in keys]
    body = [f"<h1>{_e(title)}</h1>",
            f"<p>{len(rows)} task{'s' if len(rows) != 1 else ''}. Memory in MiB, time in "
            "seconds; click a header to sort.</p>"]
    if statistics:
        stat_keys: dict[str, None] = {}
        for row in statistics:
            for key in row:
                stat_keys.setdefault(key, None)
        stat_columns = [Column(k, k, str, text=True) if k == "statistic" else column_for(k)
                        for k in stat_keys]
        body.append("<h2>Statistics</h2>" + table_html(stat_columns, statistics, sortable=False))
    body.append("<h2>Tasks</h2>" + table_html(columns, rows))
    return page(title, "\n".join(body), sortable=True)
