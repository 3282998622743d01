"""The HTML reports as a reader gets them: opened in headless Chromium."""
import html
import json
import math
import os
import shlex
import subprocess
import sys
from array import array

import pytest

import taskgauge
from browser import dom, measured, pixels_near, remote_references, screenshot
from engine_results import engine_result
from taskgauge.outputs.report import envelope, pytest_html, timeline_svg

pytest_plugins = ["pytester"]

MiB = 2**20
GREEN, BLUE, RED = (0x2C, 0xA0, 0x2C), (0x1F, 0x77, 0xB4), (0xC0, 0x39, 0x2B)
OLIVE = (0x8C, 0x8C, 0x1A)
BUSY = ("import time\nx = bytearray(60 * 2**20)\nfor i in range(0, len(x), 4096): x[i] = 1\n"
        "end = time.process_time() + 0.3\nwhile time.process_time() < end: pass\n")


def test_run_report_holds_the_summary_and_draws_the_timeline_with_its_peaks(tmp_path):
    page, out = tmp_path / "run.html", tmp_path / "run.json"
    command = [sys.executable, "-c", BUSY]
    result = subprocess.run([sys.executable, "-m", "taskgauge", "run", "--html", str(page),
                             "--json", "-o", str(out), "--interval", "0.01", "--", *command],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    data = json.loads(out.read_text())
    text = page.read_text()
    assert remote_references(text) == []

    shown = html.unescape(dom(page, tmp_path))
    assert shlex.join(command).replace("\n", "\\n") in shown  # one line, as the summary has it
    assert f"{data['cpu_seconds']:.3f} s" in shown
    sampled_peak = max(data["timeline"]["rss_bytes"]) / MiB
    assert f"highest sample {sampled_peak:.1f} MiB" in shown
    assert f"max {max(data['timeline']['cpu_percent']):.0f}%" in shown

    pixels = screenshot(page, tmp_path)
    white = (pixels[..., :3] > 0.97).all(axis=-1).mean()
    assert white < 0.97, "the page drew next to nothing"
    # The CPU and memory lines and the peak markers are on the screen.
    assert pixels_near(pixels, BLUE) > 100
    assert pixels_near(pixels, GREEN) > 100
    assert pixels_near(pixels, RED) > 10


def test_watch_report_of_a_running_process(tmp_path):
    page = tmp_path / "watch.html"
    # Busy with 60 MiB until its standard input closes.
    busy = subprocess.Popen([sys.executable, "-c", BUSY.replace(
        "end = time.process_time() + 0.3\nwhile time.process_time() < end: pass\n",
        "import sys\nsys.stdin.read()\n")], stdin=subprocess.PIPE)
    try:
        result = subprocess.run([sys.executable, "-m", "taskgauge", "watch", "--duration", "0.5",
                                 "--interval", "0.02", "--html", str(page), str(busy.pid)],
                                capture_output=True, text=True, timeout=60)
    finally:
        busy.stdin.close()
        busy.wait()
    assert result.returncode == 0, result.stderr
    assert remote_references(page.read_text()) == []
    shown = html.unescape(dom(page, tmp_path))
    assert f"taskgauge: pid {busy.pid}" in shown
    assert "still running when measuring stopped" in shown  # the summary
    assert "highest sample" in shown and "Top processes" in shown


def _long_run(samples: int, spike_at: int) -> taskgauge.Measurement:
    """A real measurement given a long timeline: a slow wave of memory with
    a spike of one sample."""
    data = taskgauge.run_command(["true"], interval=0.01).to_dict()
    data["timeline"] = {
        "t": [i * 0.01 for i in range(samples)],
        "cpu_percent": [50 + 45 * math.sin(i / 500) for i in range(samples)],
        "rss_bytes": [int((100 + 50 * math.sin(i / 2000)) * MiB) + (400 * MiB if i == spike_at else 0)
                      for i in range(samples)],
        "pss_bytes": [None if i % 50 else 90 * MiB for i in range(samples)],
        "processes": [2] * samples, "gpu_util": [], "gpu_memory_bytes": []}
    data["wall_seconds"] = samples * 0.01
    data["peak_rss_bytes"] = max(data["timeline"]["rss_bytes"])
    data["top_processes"] = [
        {"name": "cc1", "processes": 40, "cpu_seconds": 251.5, "peak_rss_bytes": 180 * MiB},
        {"name": "make", "processes": 1, "cpu_seconds": 0.25, "peak_rss_bytes": 5 * MiB}]
    return taskgauge.Measurement.from_dict(data)


def test_a_report_of_30000_samples_is_small_and_keeps_a_one_sample_spike(tmp_path):
    m = _long_run(30_000, spike_at=12_345)
    page = tmp_path / "long.html"
    assert m.to_html(page) is None
    assert page.read_text() == m.to_html()
    size = page.stat().st_size
    assert size < 100_000, f"{size} bytes"  # the HTML reports guide states this bound
    spike = max(m.timeline.rss_bytes) / MiB
    shown = html.unescape(dom(page, tmp_path))
    assert f"highest sample {spike:.1f} MiB at 123.45 s" in shown
    assert "30000 samples" in shown
    assert ('<td class="text" data-v="cc1">cc1</td><td class="" data-v="40">40</td>'
            '<td class="" data-v="251.5">251.500</td><td class="" data-v="188743680">180.0</td>'
            ) in shown


def test_envelope_keeps_each_columns_lowest_and_highest_sample_in_time_order():
    t = [i / 1000 for i in range(1000)]
    values = [float(i % 7) for i in range(1000)]
    values[500] = 99.0
    values[501] = math.nan
    points = envelope(t, values, 0.0, 1.0, 10)
    assert len(points) == 20  # two per column
    assert (0.5, 99.0) in points
    assert all(not math.isnan(v) for _, v in points)
    assert [x for x, _ in points] == sorted(x for x, _ in points)
    # A column of one sample draws that sample once.
    assert envelope([0.0, 1.0], [3.0, 4.0], 0.0, 1.0, 10) == [(0.0, 3.0), (1.0, 4.0)]


SESSION = """
import pytest

def test_small():
    x = bytearray(10 * 2**20)

@pytest.mark.taskgauge(max_rss_mb=1)
def test_over_budget():
    x = bytearray(30 * 2**20)

def test_busy():
    sum(range(3 * 10**6))
"""

# Clicks the "CPU (s)" header twice (descending, then ascending) before the
# DOM is taken: the sort script of the page itself orders the rows.
CLICK_CPU_TWICE = """<script>
var th = Array.prototype.find.call(document.querySelectorAll("th"),
                                   function (h) { return h.textContent === "CPU (s)"; });
th.click(); th.click();
</script>"""


def test_pytest_session_report_is_a_sortable_table_of_the_tests(pytester, tmp_path):
    pytester.makepyfile(test_session=SESSION)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "--taskgauge-json",
                                           "session.json", timeout=120)
    result.assert_outcomes(passed=2, failed=1)
    document = json.loads((pytester.path / "session.json").read_text())
    page = tmp_path / "session.html"
    page.write_text(pytest_html(document))
    assert remote_references(page.read_text()) == []

    shown = dom(page, tmp_path)
    for test in document["tests"]:
        assert html.escape(test["nodeid"]) in shown
        # Bytes in the document's own layout, MiB in documents written before it.
        peak = test["peak_rss_bytes"] / MiB if "peak_rss_bytes" in test else test["peak_rss_mb"]
        assert f">{peak:.1f}<" in shown
    assert shown.count('<tr class="failed">') == 1
    assert "taskgauge budget max_rss_mb=1 exceeded" in shown

    clicked = tmp_path / "clicked.html"
    clicked.write_text(page.read_text().replace("</body>", CLICK_CPU_TWICE + "</body>"))
    order = [line.split('data-v="', 1)[1].split('"', 1)[0]
             for line in dom(clicked, tmp_path).split("<tr")
             if 'data-v="test_session.py::' in line]
    by_cpu = sorted(document["tests"], key=lambda t: t["cpu_seconds"])
    assert [float(t["cpu_seconds"]) for t in by_cpu] == sorted(t["cpu_seconds"] for t in by_cpu)
    assert [document["tests"][[t["nodeid"] for t in document["tests"]].index(n)]["cpu_seconds"]
            for n in order] == [t["cpu_seconds"] for t in by_cpu]


def test_pytest_report_shows_the_baseline_changes_and_the_session():
    grew = {"old": 10 * MiB, "new": 13 * MiB, "change": 3 * MiB, "allowed": 12 * MiB,
            "grew_past": True}
    steady = {"old": 1.0, "new": 1.1, "change": 0.1, "allowed": 1.6, "grew_past": False}
    document = {
        "baseline": {"path": "base.json", "memory_tolerance": "20%+4MiB"},
        "session": {"wall_seconds": 3.5, "peak_rss_bytes": 300 * MiB,
                    "workers": {"gw0": {"wall_seconds": 3.0, "peak_rss_bytes": 120 * MiB}}},
        "tests": [
            {"nodeid": "t.py::test_grew", "outcome": "passed", "added_rss_bytes": 13 * MiB,
             "baseline": {"status": "compared", "figures": {"added_rss_bytes": grew},
                          "exceeded": ["taskgauge baseline: added memory grew"]}},
            {"nodeid": "t.py::test_steady", "outcome": "passed", "added_rss_bytes": MiB,
             "baseline": {"status": "compared", "figures": {"cpu_seconds": steady},
                          "exceeded": []}},
            {"nodeid": "t.py::test_new", "outcome": "passed", "added_rss_bytes": MiB,
             "baseline": {"status": "missing", "figures": {}, "exceeded": []}}]}
    text = pytest_html(document)
    rows = {row.split('data-v="', 1)[1].split('"', 1)[0]: row for row in text.split("<tr")
            if 'data-v="t.py::' in row}
    assert html.escape("added rss 10.0 MiB → 13.0 MiB (+30%), past its tolerance") in \
        rows["t.py::test_grew"]
    assert html.escape("cpu 1.000 s → 1.100 s (+10%)") in rows["t.py::test_steady"]
    assert "not in the baseline" in rows["t.py::test_new"]
    # Only the test past its tolerance is marked, though all passed.
    assert [n for n, row in rows.items() if row.startswith(' class="failed"')] == [
        "t.py::test_grew"]
    assert "Compared with the baseline base.json (memory tolerance 20%+4MiB)" in text
    assert ">300.0 MiB<" in text and ">gw0<" in text and ">120.0<" in text


@pytest.mark.parametrize("readings, panels", [
    ([], []),                                      # no GPU library: no GPU panel at all
    ([math.nan] * 5, []),                          # a GPU without one reading: none either
    ([10.0, 80.0, 95.0, 40.0, 0.0], ["GPU 0 utilisation", "GPU 0 memory"]),
])
def test_gpu_panels_only_where_the_gpu_was_read(readings, panels):
    data = taskgauge.run_command(["true"], interval=0.01).to_dict()
    n = 5
    data["timeline"] = {"t": [i * 0.1 for i in range(n)], "cpu_percent": [50.0] * n,
                        "rss_bytes": [MiB] * n, "pss_bytes": [None] * n, "processes": [1] * n,
                        "gpu_util": [readings] if readings else [],
                        "gpu_memory_bytes": [[v * MiB for v in readings]] if readings else []}
    text = taskgauge.Measurement.from_dict(data).to_html()
    assert [title for title in ("GPU 0 utilisation", "GPU 0 memory")
            if f'aria-label="{title}"' in text] == panels
    if panels:
        assert "peak 95.0 MiB" in text


def test_a_held_up_panel_and_line_where_the_work_waited_and_its_stalls_were_read():
    # Three loops held to one CPU, so that they outnumber the CPUs they may
    # use on a host of any size.
    loop = f"timeout 0.4 taskset -c {min(os.sched_getaffinity(0))} sh -c 'while :; do :; done'"
    loops = " & ".join([loop] * 3)
    crowded = taskgauge.run_command(["sh", "-c", f"{loops} & wait"], interval=0.05)
    text = html.unescape(crowded.to_html())
    assert 'aria-label="Held up"' in text
    # More loops than CPUs: the summary in the page says why it was slow.
    assert "waited for a CPU" in text and "other work was running" in text
    # A watch has no group of its own: no stall was read, so no panel of nothing.
    with taskgauge.watch(interval=0.02) as watched:
        sum(range(10_000))
    assert 'aria-label="Held up"' not in watched.to_html()


# ----------------------------------------------------------------- the layout a reader sees

# Every mark's label against every line of its chart, in SVG units: a label
# box (less a pixel each side, for the font's blank edges) that a series or
# a peak line crosses sits on that line.
LABELS_ON_LINES = """
var found = [];
document.querySelectorAll("svg").forEach(function (svg) {
  var lines = [];
  svg.querySelectorAll("polyline").forEach(function (p) {
    lines.push(p.getAttribute("points").trim().split(/\\s+/).map(function (xy) {
      return xy.split(",").map(Number); }));
  });
  svg.querySelectorAll("line[stroke-dasharray='2 3']").forEach(function (l) {
    lines.push([[+l.getAttribute("x1"), +l.getAttribute("y1")],
                [+l.getAttribute("x2"), +l.getAttribute("y2")]]);
  });
  svg.querySelectorAll("text").forEach(function (text) {
    if (!/^(highest sample|max |peak )/.test(text.textContent)) { return; }
    var b = text.getBBox(), x0 = b.x + 1, x1 = b.x + b.width - 1, y0 = b.y + 1,
        y1 = b.y + b.height - 1, hits = 0;
    lines.forEach(function (points) {
      for (var i = 0; i + 1 < points.length; i++) {
        var a = points[i], c = points[i + 1];
        var n = Math.ceil(Math.hypot(c[0] - a[0], c[1] - a[1]) / 0.25) + 1;
        for (var k = 0; k <= n; k++) {
          var x = a[0] + (c[0] - a[0]) * k / n, y = a[1] + (c[1] - a[1]) * k / n;
          if (x > x0 && x < x1 && y > y0 && y < y1) { hits++; break; }
        }
      }
    });
    found.push({label: text.textContent, top: b.y, hits: hits});
  });
});
return found;
"""


def _timeline(rss_mib, cpu, pss_mib=None, peak_mib=None):
    """A Measurement of hand-made samples 10 ms apart."""
    n = len(rss_mib)
    data = engine_result(samples=n, gpus=0)
    data["timeline"].update(
        t=array("d", (i * 0.01 for i in range(n))), cpu_percent=array("d", cpu),
        rss_bytes=array("q", (int(v * MiB) for v in rss_mib)),
        pss_bytes=array("d", (math.nan if v is None else v * MiB
                              for v in (pss_mib or [None] * n))))
    data["wall_seconds"] = n * 0.01
    data["peak_rss_bytes"] = int((peak_mib or max(rss_mib)) * MiB)
    data["peak_rss_source"] = "sampled"
    return taskgauge.Measurement(data, subject="labels")


# A plateau at 1/1.1 of a round scale top (100): the scale leaves no room
# above it; the same plateau at the run's end, where labels anchor on the
# right; and a kernel's peak just above the highest sample, whose line
# would run through that sample's label.
PLATEAU = [10.0 + i for i in range(81)] + [90.9] * 119


@pytest.mark.parametrize("rss, peak", [
    (PLATEAU, None),
    (list(reversed(PLATEAU)), None),
    ([10.0] * 100 + [86.0] * 100, 90.0),
], ids=["plateau", "plateau-at-the-end", "peak-line-just-above"])
def test_no_label_of_a_chart_sits_on_a_line(tmp_path, rss, peak):
    page = tmp_path / "labels.html"
    _timeline(rss, [min(v, 90.9) for v in rss], peak_mib=peak).to_html(page)
    labels = measured(page, tmp_path, LABELS_ON_LINES)
    shown = {label["label"].split(" ")[0] for label in labels}
    assert shown == ({"max", "highest", "peak"} if peak else {"max", "highest"}), labels
    assert [label for label in labels if label["hits"] or label["top"] < 26] == []


def test_a_pss_series_of_one_reading_is_drawn(tmp_path):
    page = tmp_path / "pss.html"
    n = 50
    _timeline([40.0] * n, [50.0] * n, pss_mib=[None] * 20 + [30.0] + [None] * 29).to_html(page)
    # The memory chart's plot area, below its legend, in the screenshot's pixels.
    box = measured(page, tmp_path, """
        var r = document.querySelector("svg[aria-label='Memory']").getBoundingClientRect();
        return [r.left, r.top, r.width / 900];""")
    left, top, scale = box
    pixels = screenshot(page, tmp_path)
    area = pixels[int(top + 26 * scale):int(top + 142 * scale), int(left):int(left + 900 * scale)]
    assert pixels_near(area, OLIVE, tolerance=0.1) > 10


# Every figure a session's document holds, as --taskgauge-json writes them.
FIGURES = {"worker": "gw0", "wall_seconds": 0.5, "cpu_seconds": 0.4, "cpu_user_seconds": 0.3,
           "cpu_system_seconds": 0.1, "cpu_percent_max": 99.0, "added_rss_bytes": 30 * MiB,
           "peak_rss_bytes": 80 * MiB, "rss_start_bytes": 50 * MiB, "peak_uss_bytes": 70 * MiB,
           "max_processes": 2, "page_faults_minor": 7000, "page_faults_major": 0,
           "context_switches_voluntary": 12, "context_switches_involuntary": 3,
           "io_read_bytes": MiB, "io_write_bytes": 2 * MiB, "peak_rss_at_seconds": 0.2,
           "budgets": {"max_rss_mb": 60}}


def test_why_a_test_failed_is_in_the_first_columns_on_the_screen(tmp_path):
    failed = {"nodeid": "t.py::test_big", "outcome": "failed", **FIGURES,
              "exceeded": ["taskgauge budget max_rss_mb=60 exceeded: peak RSS 80.0 MiB"],
              "baseline": {"status": "compared", "exceeded": [], "figures": {
                  "cpu_seconds": {"old": 0.2, "new": 0.4, "grew_past": True}}}}
    page = tmp_path / "session.html"
    page.write_text(pytest_html({"tests": [failed, {"nodeid": "t.py::test_ok", "outcome":
                                                    "passed", **FIGURES}]}))
    headers = measured(page, tmp_path, """
        return Array.prototype.map.call(document.querySelectorAll("th"), function (th) {
          var r = th.getBoundingClientRect(); return [th.textContent, r.left, r.right]; });""")
    assert [h[0] for h in headers[:4]] == ["test", "outcome", "exceeded", "against the baseline"]
    assert all(right <= 1000 for _, _, right in headers[:4]), headers[:4]


# Clicks a header by its text twice (descending, then ascending) and reads
# a column's cells after each click.
CLICKS = """
function column(name) {
  var ths = Array.prototype.slice.call(document.querySelectorAll("table.sortable th"));
  return ths.findIndex(function (th) { return th.textContent === name; });
}
function cells(name) {
  var i = column(name);
  return Array.prototype.map.call(document.querySelectorAll("table.sortable tbody tr"),
                                  function (row) { return row.cells[i].textContent; });
}
var out = {workers: Array.prototype.map.call(
  document.querySelectorAll("h3 + table tbody tr"), function (r) { return r.cells[0].textContent; })};
["worker", "peak GPU memory (MiB)"].forEach(function (name) {
  var th = document.querySelectorAll("table.sortable th")[column(name)];
  th.click(); out[name + " down"] = cells(name);
  th.click(); out[name + " up"] = cells(name);
});
return out;
"""


def test_sorting_puts_blanks_last_both_ways_and_numbers_in_names_by_value(tmp_path):
    names = ["gw1", "gw10", "gw0", "gw2"]
    tests = [{"nodeid": f"t.py::test_{i}", "outcome": "passed", "worker": name,
              "peak_gpu_memory_bytes": None if i % 2 else (i + 1) * MiB}
             for i, name in enumerate(names)]
    tests.append({"nodeid": "t.py::test_main", "outcome": "passed", "worker": None,
                  "peak_gpu_memory_bytes": 9 * MiB})
    page = tmp_path / "sorted.html"
    page.write_text(pytest_html({"tests": tests, "session": {
        "wall_seconds": 1.0, "workers": {name: {"wall_seconds": 1.0} for name in names}}}))
    out = measured(page, tmp_path, CLICKS)
    assert out["workers"] == ["gw0", "gw1", "gw2", "gw10"]
    assert out["worker down"] == ["gw10", "gw2", "gw1", "gw0", ""]
    assert out["worker up"] == ["gw0", "gw1", "gw2", "gw10", ""]
    assert out["peak GPU memory (MiB) down"] == ["9.0", "3.0", "1.0", "", ""]
    assert out["peak GPU memory (MiB) up"] == ["1.0", "3.0", "9.0", "", ""]


@pytest.mark.parametrize("rows, field, summary_words, chart_words", [
    # A run shorter than its first sample: the one row's share is not the
    # run's; the whole run's share is the maximum, and said to be.
    ([0.0], 84.0, "max 0.84 cores (84.0%) over the whole run", "max 84% over the whole run"),
    ([20.0, 150.0, 90.0], 150.0, "max 1.50 cores (150.0%), avg", "max 150% at 0.05 s"),
])
def test_the_cpu_maximum_is_one_figure_in_the_summary_and_the_chart(rows, field, summary_words,
                                                                      chart_words):
    data = engine_result(samples=len(rows), cpu_percent_max=field,
                         cpu_percent_mean=min(field, 84.0))
    data["timeline"]["cpu_percent"] = array("d", rows)
    m = taskgauge.Measurement(data)
    assert summary_words in m.summary()
    chart = html.unescape(timeline_svg(m))
    assert chart_words in chart
    if field > max(rows):
        assert f"highest sample {max(rows):.0f}%" in chart and "max 0%" not in chart
