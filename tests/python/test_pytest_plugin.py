"""The pytest plugin: budgets from markers, the command line and the ini file,
failures that name the budget, and the figures in reports, summary and JSON."""
import importlib.metadata
import json
import xml.etree.ElementTree as ElementTree
from types import SimpleNamespace

import pytest

from taskgauge import pytest_plugin
from taskgauge.measurement import Measurement

pytest_plugins = ["pytester"]

# An installed copy registers the plugin through its entry point; loading it
# a second time under its module name would be refused.
PLUGIN = ([] if any(ep.name == "taskgauge" for ep in
                    importlib.metadata.entry_points(group="pytest11"))
          else ["-p", "taskgauge.pytest_plugin"])

TESTS = """
import time
import pytest

def allocate(mb):
    block = bytearray(mb << 20)
    for offset in range(0, len(block), 4096):  # touched, so it is resident
        block[offset] = 1
    time.sleep(0.1)  # long enough for several samples at the peak
    return block

def busy(seconds):
    end = time.process_time() + seconds
    while time.process_time() < end:
        pass

@pytest.mark.taskgauge(max_rss_mb=4000, max_cpu_seconds=20, max_wall_seconds=20)
def test_within_budgets():
    allocate(50)
    busy(0.1)

@pytest.mark.taskgauge(max_rss_mb=150)
def test_memory_over():
    allocate(300)

@pytest.mark.taskgauge(max_cpu_seconds=0.1)
def test_cpu_over():
    busy(0.6)

@pytest.mark.taskgauge(max_wall_seconds=0.05)
def test_wall_over():
    time.sleep(0.3)
"""


def run_subprocess(pytester: pytest.Pytester, *args: str) -> pytest.RunResult:
    return pytester.runpytest_subprocess(*PLUGIN, "--strict-markers", "-p", "no:cacheprovider",
                                         *args, timeout=120)


def test_budgets_pass_and_fail_with_a_message_naming_budget_figure_and_time(pytester):
    pytester.makepyfile(test_budgets=TESTS)
    result = run_subprocess(pytester)
    result.assert_outcomes(passed=1, failed=3)
    result.stdout.fnmatch_lines([
        "*taskgauge budget max_rss_mb=150 exceeded: peak RSS *MB peak at *s into the test*",
        "*taskgauge budget max_cpu_seconds=0.1 exceeded: CPU time 0.*s went past it at about"
        " *s into the test*",
        "*taskgauge budget max_wall_seconds=0.05 exceeded: wall time 0.*s*",
    ])
    # The failing tests' reports carry the measured figures as a section.
    result.stdout.fnmatch_lines(["*Captured taskgauge call*", "wall * s, CPU * s (user*"])


UNMARKED = """
import pytest

def test_big():
    block = bytearray(300 << 20)
    for offset in range(0, len(block), 4096):
        block[offset] = 1
    import time; time.sleep(0.1)

@pytest.mark.taskgauge(max_rss_mb=None)
def test_big_but_lifted():
    test_big()

@pytest.mark.taskgauge(max_rss_mb=4000)
def test_big_but_raised():
    test_big()
"""


@pytest.mark.parametrize("where", ["command line", "ini file"])
def test_a_run_wide_budget_applies_to_every_test_and_a_marker_overrides_it(pytester, where):
    pytester.makepyfile(test_unmarked=UNMARKED)
    if where == "ini file":
        pytester.makeini("[pytest]\ntaskgauge_max_rss_mb = 150\n")
        result = run_subprocess(pytester)
    else:
        result = run_subprocess(pytester, "--taskgauge-max-rss-mb=150")
    result.assert_outcomes(passed=2, failed=1)
    result.stdout.fnmatch_lines(["*test_big - Failed: taskgauge budget max_rss_mb=150*"])


def test_the_command_line_wins_over_the_ini_file(pytester):
    pytester.makepyfile(test_unmarked=UNMARKED)
    pytester.makeini("[pytest]\ntaskgauge_max_rss_mb = 150\n")
    run_subprocess(pytester, "--taskgauge-max-rss-mb=4000").assert_outcomes(passed=3)


@pytest.mark.parametrize("marker, message", [
    ("max_rss_mb='lots'", "expected a number, got 'lots'"),
    ("max_rss_mb=-1", "expected a non-negative finite number, got -1"),
    ("max_rss_mb=float('nan')", "expected a non-negative finite number"),
    ("max_rss_mb=True", "expected a number, got True"),
    ("max_ram_mb=5", "has no budget 'max_ram_mb'"),
    ("100", "takes keyword arguments only"),
])
def test_a_bad_marker_argument_is_a_usage_error(pytester, marker, message):
    pytester.makepyfile(test_bad=f"""
import pytest

@pytest.mark.taskgauge({marker})
def test_marked():
    pass
""")
    result = run_subprocess(pytester)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([f"*test_bad.py::test_marked*{message}*"])
    assert "1 passed" not in result.stdout.str()


@pytest.mark.parametrize("args, ini, message", [
    (["--taskgauge-max-cpu-seconds=soon"], "", "--taskgauge-max-cpu-seconds: expected a number"),
    ([], "taskgauge_max_wall_seconds = -3", "ini key taskgauge_max_wall_seconds: expected a"),
    (["--taskgauge-interval=0"], "", "--taskgauge-interval: expected a positive"),
])
def test_a_bad_run_wide_setting_is_a_usage_error(pytester, args, ini, message):
    pytester.makepyfile(test_fine="def test_fine():\n    pass\n")
    if ini:
        pytester.makeini(f"[pytest]\n{ini}\n")
    result = run_subprocess(pytester, *args)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([f"*{message}*"])


def test_the_marker_is_registered_for_strict_markers(pytester):
    pytester.makepyfile(test_marked="""
import pytest

@pytest.mark.taskgauge(max_wall_seconds=30)
def test_marked():
    pass
""")
    run_subprocess(pytester).assert_outcomes(passed=1)
    listing = run_subprocess(pytester, "--markers")
    listing.stdout.fnmatch_lines(["@pytest.mark.taskgauge(max_rss_mb=None, max_cpu_seconds=*"])


COSTS = """
import time

def test_idle():
    time.sleep(0.05)

def test_busy():
    end = time.process_time() + 1.0
    while time.process_time() < end:
        pass

def test_large():
    # Filled by one memset, so its CPU is little more than the page faults
    # (a tenth of test_busy's even under the sanitizer or on a loaded host).
    block = b"\1" * (200 << 20)
    time.sleep(0.1)
    assert block[-1] == 1
"""


def test_session_summary_and_json_list_every_tests_figures(pytester):
    pytester.makepyfile(test_costs=COSTS)
    out = pytester.path / "figures.json"
    result = run_subprocess(pytester, "--taskgauge", "--taskgauge-json", str(out),
                            "--junitxml", "report.xml")
    result.assert_outcomes(passed=3)
    lines = result.stdout.lines
    cpu_head = next(i for i, line in enumerate(lines) if "taskgauge: highest CPU seconds" in line)
    rss_head = next(i for i, line in enumerate(lines) if "taskgauge: highest peak RSS" in line)
    # The costliest test heads each list.
    assert lines[cpu_head + 1].endswith("test_costs.py::test_busy"), lines[cpu_head:]
    assert lines[rss_head + 1].endswith("test_costs.py::test_large"), lines[rss_head:]

    tests = {t["nodeid"].split("::")[1]: t for t in json.loads(out.read_text())["tests"]}
    assert set(tests) == {"test_idle", "test_busy", "test_large"}
    assert tests["test_busy"]["cpu_seconds"] >= 0.9
    assert tests["test_idle"]["cpu_seconds"] < tests["test_busy"]["cpu_seconds"]
    assert tests["test_large"]["peak_rss_mb"] > tests["test_idle"]["peak_rss_mb"] + 150
    assert all(t["outcome"] == "passed" and t["exceeded"] == [] for t in tests.values())

    # The figures ride on the reports as user properties (junitxml writes them).
    xml = ElementTree.parse(pytester.path / "report.xml")
    properties = [p for p in xml.iter("property") if p.get("name") == "taskgauge"]
    assert len(properties) == 3 and all("cpu_seconds" in p.get("value") for p in properties)


def test_unmeasured_without_budget_or_option(pytester):
    pytester.makepyfile(test_costs=COSTS)
    result = run_subprocess(pytester, "-rA")  # -rA shows passed tests' report sections
    result.assert_outcomes(passed=3)
    assert "Captured taskgauge" not in result.stdout.str()
    assert "highest CPU seconds" not in result.stdout.str()


def test_figures_are_attached_to_the_report_in_process(pytester):
    pytester.makepyfile(test_one="""
import pytest

@pytest.mark.taskgauge(max_wall_seconds=30)
def test_one():
    pass
""")
    recorder = pytester.inline_run(*PLUGIN, "-p", "no:cacheprovider")
    [report] = [r for r in recorder.getreports("pytest_runtest_logreport") if r.when == "call"]
    assert report.passed
    [(name, figures)] = report.user_properties
    assert name == "taskgauge" and figures["budgets"] == {"max_wall_seconds": 30.0}
    assert figures["wall_seconds"] < 30 and figures["peak_rss_mb"] > 1
    assert [title for title, _ in report.sections] == ["Captured taskgauge call"]


# ----------------------------------------------------- budgets against figures

def measurement(rss_mb: float, cpu_seconds: float, wall: float,
                gpu_peak_mb: float | None = None) -> Measurement:
    """A real Measurement from engine-shaped figures: a memory peak at 0.2 s and
    a steady 100% CPU share."""
    times = [0.0, 0.1, 0.2, 0.3]
    rss = [10 << 20, 20 << 20, int(rss_mb * 2**20), 20 << 20]
    gpu = [] if gpu_peak_mb is None else [{
        "index": 0, "name": "Fake", "total_memory_bytes": 8 << 30, "util_mean": 10.0,
        "util_max": 20.0, "peak_memory_bytes": int(gpu_peak_mb * 2**20), "samples": 4}]
    return Measurement({
        "accounting": "tree", "completed": True, "exit_code": None, "signal": None,
        "timed_out": False, "interrupted": False, "start_time": 0.0, "wall_seconds": wall,
        "cpu_user_seconds": cpu_seconds, "cpu_system_seconds": 0.0, "cpu_source": "rusage",
        "cpu_percent_mean": 100.0, "cpu_percent_max": 100.0, "peak_rss_bytes": max(rss),
        "peak_rss_source": "sampled", "peak_process_rss_bytes": max(rss),
        "peak_pss_bytes": None, "rss_mean_bytes": sum(rss) / 4, "max_processes": 1,
        "leftover_processes": 0, "result_bytes": None, "gpu_error": "",
        "host": {"cores": 2, "cpu_type": "x", "architecture": "x86_64", "total_ram_bytes": 1},
        "gpus": gpu,
        "timeline": {"t": times, "cpu_percent": [0.0, 100.0, 100.0, 100.0], "rss_bytes": rss,
                     "pss_bytes": [None] * 4, "processes": [1] * 4,
                     "gpu_util": [[1.0] * 4] if gpu else [],
                     "gpu_memory_bytes": [[0.0, float(gpu_peak_mb * 2**20), 0.0, 0.0]]
                     if gpu else []},
    }, kind="watch")


@pytest.mark.parametrize("budgets, expected", [
    ({"max_rss_mb": 100}, []),
    ({"max_rss_mb": 99}, ["taskgauge budget max_rss_mb=99 exceeded: peak RSS 100.000 MB"
                          " peak at 0.20 s into the test"]),
    ({"max_cpu_seconds": 0.15}, ["taskgauge budget max_cpu_seconds=0.15 exceeded: CPU time"
                                 " 0.300 s went past it at about 0.20 s into the test"]),
    ({"max_wall_seconds": 0.3}, ["taskgauge budget max_wall_seconds=0.3 exceeded: wall time"
                                 " 0.400 s"]),
    ({"max_gpu_memory_mb": 64}, ["taskgauge budget max_gpu_memory_mb=64 exceeded: peak GPU"
                                 " memory 512.000 MB peak at 0.10 s into the test"]),
    ({"max_rss_mb": 0, "max_wall_seconds": 10}, ["taskgauge budget max_rss_mb=0 exceeded: peak"
                                                 " RSS 100.000 MB peak at 0.20 s into the test"]),
])
def test_exceeded_names_the_budget_the_figure_and_when(budgets, expected):
    m = measurement(rss_mb=100, cpu_seconds=0.3, wall=0.4, gpu_peak_mb=512)
    assert pytest_plugin.exceeded(budgets, m, pytest_plugin.figures(m)) == expected


def test_a_gpu_budget_without_gpu_figures_is_not_held_against_the_test():
    m = measurement(rss_mb=100, cpu_seconds=0.3, wall=0.4)
    assert pytest_plugin.exceeded({"max_gpu_memory_mb": 0}, m, pytest_plugin.figures(m)) == []


def test_the_nearest_marker_wins_and_none_lifts_a_run_wide_budget():
    # Marks as Node.iter_markers yields them, nearest first; built by hand
    # because this session does not register the marker.
    near = SimpleNamespace(args=(), kwargs={"max_rss_mb": None, "max_wall_seconds": 2})
    far = SimpleNamespace(args=(), kwargs={"max_rss_mb": 10, "max_cpu_seconds": 3})
    marked = pytest_plugin.marker_budgets([near, far], "t")
    assert marked == {"max_rss_mb": None, "max_wall_seconds": 2.0, "max_cpu_seconds": 3.0}
    assert pytest_plugin.effective_budgets({"max_rss_mb": 50, "max_gpu_memory_mb": 1}, marked) \
        == {"max_wall_seconds": 2.0, "max_cpu_seconds": 3.0, "max_gpu_memory_mb": 1}
