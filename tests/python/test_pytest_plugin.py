"""The pytest plugin: budgets from markers, the command line and the ini file,
failures that name the budget, and the figures in reports, summary and JSON."""
import importlib.metadata
import json
import re
import xml.etree.ElementTree as ElementTree
from types import SimpleNamespace

import pytest

from forking_work import HOLDS_300_MIB, POOL_FUNCTIONS
from taskgauge.pytest_plugin import _budgets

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
        "*taskgauge budget max_rss_mb=150 exceeded: peak RSS *MiB peak at *s into the test*",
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

@pytest.mark.taskgauge({budget}=None)
def test_big_but_lifted():
    test_big()

@pytest.mark.taskgauge({budget}=4000)
def test_big_but_raised():
    test_big()
"""


@pytest.mark.parametrize("budget", ["max_rss_mb", "max_added_rss_mb"])
@pytest.mark.parametrize("where", ["command line", "ini file"])
def test_a_run_wide_budget_applies_to_every_test_and_a_marker_overrides_it(pytester, where,
                                                                           budget):
    pytester.makepyfile(test_unmarked=UNMARKED.format(budget=budget))
    if where == "ini file":
        pytester.makeini(f"[pytest]\ntaskgauge_{budget} = 150\n")
        result = run_subprocess(pytester)
    else:
        result = run_subprocess(pytester, f"--taskgauge-{budget.replace('_', '-')}=150")
    result.assert_outcomes(passed=2, failed=1)
    result.stdout.fnmatch_lines(["*_ test_big _*", f"taskgauge budget {budget}=150 exceeded: *"])


def test_the_command_line_wins_over_the_ini_file(pytester):
    pytester.makepyfile(test_unmarked=UNMARKED.format(budget="max_rss_mb"))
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
    listing.stdout.fnmatch_lines(["@pytest.mark.taskgauge(max_rss_mb=None, max_added_rss_mb=None, *"])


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
                            "--junitxml", "report.xml", "--taskgauge-html", "report.html")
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
    assert tests["test_large"]["peak_rss_bytes"] > tests["test_idle"]["peak_rss_bytes"] + (150 << 20)
    assert tests["test_large"]["added_rss_bytes"] > 150 << 20
    assert all(t["outcome"] == "passed" and t["exceeded"] == [] for t in tests.values())

    # The figures ride on the reports as user properties (junitxml writes them).
    xml = ElementTree.parse(pytester.path / "report.xml")
    properties = [p for p in xml.iter("property") if p.get("name") == "taskgauge"]
    assert len(properties) == 3 and all("cpu_seconds" in p.get("value") for p in properties)

    # The HTML report is drawn from the same document.
    page = (pytester.path / "report.html").read_text()
    assert page.startswith("<!DOCTYPE html>")
    assert all(f"test_costs.py::{name}" in page for name in tests)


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
    assert figures["wall_seconds"] < 30 and figures["peak_rss_bytes"] > 1 << 20
    assert [title for title, _ in report.sections] == ["Captured taskgauge call"]


# ------------------------------------------------------------- added memory

ADDED = """
import subprocess
import sys
import time

import pytest

CACHE = []

def test_caches_300_mib():
    CACHE.append(b"\\1" * (300 << 20))

@pytest.mark.taskgauge(max_added_rss_mb=100)
def test_adds_50_mib():
    block = b"\\1" * (50 << 20)
    time.sleep(0.1)
    assert block[-1] == 1

@pytest.mark.taskgauge(max_rss_mb=200)
def test_whole_tree_after_the_cache():
    test_adds_50_mib()

@pytest.mark.taskgauge(max_added_rss_mb=100)
def test_child_adds_200_mib():
    subprocess.run([sys.executable, "-c",
                    "import time; b = b'\\\\1' * (200 << 20); time.sleep(0.5)"], check=True)
"""


@pytest.mark.memory_figures
def test_an_added_memory_budget_passes_after_a_test_that_caches_300_mib(pytester):
    pytester.makepyfile(test_added=ADDED)
    run_subprocess(pytester, "-k", "adds_50_mib").assert_outcomes(passed=1)
    out = pytester.path / "figures.json"
    result = run_subprocess(pytester, "--taskgauge-json", str(out))
    # The same test still passes after the cache; a budget on the whole
    # tree does not, and what a child adds counts.
    result.assert_outcomes(passed=2, failed=2)
    result.stdout.fnmatch_lines([
        "*_ test_whole_tree_after_the_cache _*",
        "taskgauge budget max_rss_mb=200 exceeded: peak RSS 3* MiB*",
        "*_ test_child_adds_200_mib _*",
        "taskgauge budget max_added_rss_mb=100 exceeded: added RSS 2* MiB (peak * MiB less"
        " 3* MiB at the start*)*",
    ])
    rows = {row["nodeid"].split("::")[1]: row for row in json.loads(out.read_text())["tests"]}
    alone = rows["test_adds_50_mib"]
    assert alone["peak_rss_exact"] and 45 << 20 < alone["added_rss_bytes"] < 80 << 20
    assert alone["rss_start_bytes"] > 300 << 20
    child = rows["test_child_adds_200_mib"]
    assert not child["peak_rss_exact"] and child["max_processes"] >= 2
    assert child["page_faults_minor"] > 200 << 20 >> 12  # the child's, once reaped


# A session that holds 300 MiB, and tests whose forked children are copies
# of it: each copy's resident size counts the 300 MiB again, though only
# what a child writes is new.
FORKS = """
import multiprocessing

import pytest
""" + POOL_FUNCTIONS + """
@pytest.mark.taskgauge(max_added_rss_mb=100)
def test_pool_of_two():
    with multiprocessing.get_context("fork").Pool(2) as pool:
        assert sum(pool.map(square, range(20))) == 2470

@pytest.mark.taskgauge(max_added_rss_mb=100)
def test_forked_child_allocates_200_mib():
    with multiprocessing.get_context("fork").Pool(2) as pool:
        assert pool.apply(allocate, (200,)) == 200 << 20
"""


@pytest.mark.memory_figures
def test_a_forked_childs_copy_of_the_session_is_not_added_memory(pytester):
    pytester.makeconftest(HOLDS_300_MIB)
    pytester.makepyfile(test_forks=FORKS)
    out = pytester.path / "figures.json"
    result = run_subprocess(pytester, "--taskgauge-json", str(out))
    # What a child writes itself still counts.
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines([
        "*_ test_forked_child_allocates_200_mib _*",
        "taskgauge budget max_added_rss_mb=100 exceeded: added RSS 2* MiB (peak * MiB less"
        " 3* MiB at the start, pages its child processes share counted once)*",
    ])
    rows = {row["nodeid"].split("::")[1]: row for row in json.loads(out.read_text())["tests"]}
    pool, child = rows["test_pool_of_two"], rows["test_forked_child_allocates_200_mib"]
    for row in pool, child:
        # The copies were seen: the tree's resident size holds them.
        assert row["max_processes"] >= 3
        assert row["peak_rss_bytes"] - row["rss_start_bytes"] > 500 << 20
    assert pool["added_rss_bytes"] < 64 << 20
    assert 190 << 20 < child["added_rss_bytes"] < 280 << 20


SESSION_POOL = """
import multiprocessing
import time

import pytest

@pytest.fixture(scope="session")
def pool():
    with multiprocessing.get_context("fork").Pool(2) as workers:
        yield workers

def square(x):
    time.sleep(0.05)
    return x * x

def test_uses_the_pool(pool):
    assert sum(pool.map(square, range(10))) == 285

def test_adds_100_mib_beside_the_pool(pool):
    block = bytearray(100 << 20)
    block[::4096] = b"\\1" * len(range(0, 100 << 20, 4096))
    assert sum(pool.map(square, range(10))) == 285
"""


@pytest.mark.memory_figures
def test_copies_running_at_a_tests_start_and_end_count_as_at_its_samples(pytester):
    # The pool's workers outlive each test: the start and the end are read
    # with them, and must count them as the samples do, or the figure would
    # gain or lose their copies of the session.
    pytester.makeconftest(HOLDS_300_MIB)
    pytester.makepyfile(test_session_pool=SESSION_POOL)
    out = pytester.path / "figures.json"
    run_subprocess(pytester, "--taskgauge-json", str(out)).assert_outcomes(passed=2)
    rows = {row["nodeid"].split("::")[1]: row for row in json.loads(out.read_text())["tests"]}
    uses, adds = rows["test_uses_the_pool"], rows["test_adds_100_mib_beside_the_pool"]
    assert adds["rss_start_bytes"] > 900 << 20  # the session and its two copies
    assert 0 <= uses["added_rss_bytes"] < 32 << 20
    assert 95 << 20 < adds["added_rss_bytes"] < 140 << 20


# A process that outlives every test of the file (a module-scoped helper,
# multiprocessing's resource tracker) holds {mib} MiB beside a test that
# allocates 40 MiB and lets it go before any sample comes round.
HELPER_BESIDE = """
import subprocess
import sys

import pytest

@pytest.fixture(scope="module", autouse=True)
def helper():
    code = "import time; b = b'\\\\1' * ({mib} << 20); print(flush=True); time.sleep(60)"
    with subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE) as process:
        process.stdout.readline()  # it holds its block
        yield
        process.kill()

@pytest.mark.taskgauge(max_added_rss_mb=36)
def test_adds_40_mib():
    block = bytearray(40 << 20)
    block[::4096] = b"\\1" * len(range(0, 40 << 20, 4096))
"""


@pytest.mark.memory_figures
@pytest.mark.parametrize("mib", [20, 100], ids=["helper_smaller", "helper_larger"])
def test_a_short_tests_memory_counts_beside_a_process_that_outlives_it(pytester, mib):
    pytester.makepyfile(test_beside=HELPER_BESIDE.format(mib=mib))
    out = pytester.path / "figures.json"
    # No sample falls in the test: its figures are the kernel's accounts.
    result = run_subprocess(pytester, "--taskgauge-interval", "5", "--taskgauge-json", str(out))
    result.assert_outcomes(failed=1)
    (row,) = json.loads(out.read_text())["tests"]
    assert row["own_added_rss_bytes"] >= 39 << 20
    assert row["added_rss_bytes"] >= 39 << 20
    assert row["peak_rss_bytes"] - row["rss_start_bytes"] >= 39 << 20
    assert not row["peak_rss_exact"]  # the helper's part is read, not the kernel's peak
    # The message's figures add up: the added memory is its peak less its start.
    # The failure's own line; pytest's short summary repeats it, cut to the terminal's width.
    (line,) = [line for line in result.stdout.lines if line.startswith("taskgauge budget max_added_rss_mb")]
    added, peak, start = (float(x) for x in re.findall(
        r"added RSS ([0-9.]+) MiB \(peak ([0-9.]+) MiB less ([0-9.]+) MiB at the start", line)[0])
    assert abs(peak - start - added) < 0.15, line


# ------------------------------------------------------------------ xdist

SPREAD = """
import time
import pytest

@pytest.mark.parametrize("n", range(6))
def test_sleepy(n):
    time.sleep(0.05)

@pytest.mark.taskgauge(max_wall_seconds=0.01)
def test_too_slow():
    time.sleep(0.2)
"""


def test_xdist_workers_rows_reach_the_report_and_the_json_once_each(pytester):
    pytester.makepyfile(test_spread=SPREAD)
    out = pytester.path / "figures.json"
    result = run_subprocess(pytester, "-n", "2", "--taskgauge", "--taskgauge-top", "0",
                            "--taskgauge-json", str(out))
    result.assert_outcomes(passed=6, failed=1)
    result.stdout.fnmatch_lines([
        "*_ test_too_slow _*", "taskgauge budget max_wall_seconds=0.01 exceeded: wall time 0.*",
        "*taskgauge: highest CPU seconds (all)*", "* s CPU * gw? test_spread.py::test_*",
        "*taskgauge: the session*", "*(the controller and 2 workers at once, sampled*",
    ])
    document = json.loads(out.read_text())
    ids = [row["nodeid"] for row in document["tests"]]
    assert len(ids) == 7 and len(set(ids)) == 7
    assert {row["worker"] for row in document["tests"]} == {"gw0", "gw1"}
    session = document["session"]
    workers = session["workers"]
    assert set(workers) == {"gw0", "gw1"} and sum(w["tests"] for w in workers.values()) == 7
    # The controller's tree holds both workers at once, and its CPU covers
    # theirs (and their start-up).
    assert session["peak_rss_bytes"] > max(w["peak_rss_bytes"] for w in workers.values())
    assert session["cpu_seconds"] > sum(w["cpu_seconds"] for w in workers.values())


# --------------------------------------------------------------- the baseline

BASELINE = """
import time
import pytest

def test_steady():
    block = b"\\1" * (20 << 20)
    assert block[-1] == 1

{marker}
def test_grows():
    block = b"\\1" * ({size} << 20)
    time.sleep(0.05)
    assert block[-1] == 1
"""


@pytest.mark.memory_figures
def test_a_baseline_fails_only_the_test_that_grew(pytester):
    # The CPU time of faulting in 100 MiB more varies ten-fold with the load
    # beside the suite (0.008 s to 0.14 s of system time): this test is about
    # memory, so its CPU tolerance is wider than any load makes that.
    cpu = ("--taskgauge-baseline-cpu", "1000%+5s")
    pytester.makepyfile(test_base=BASELINE.format(size=20, marker=""))
    run_subprocess(pytester, "--taskgauge-json", "base.json").assert_outcomes(passed=2)
    unchanged = run_subprocess(pytester, "--taskgauge", "--taskgauge-baseline", "base.json", *cpu)
    unchanged.assert_outcomes(passed=2)
    unchanged.stdout.fnmatch_lines(
        ["*2 tests compared, 0 grew past their tolerance, 0 not in the baseline*"])

    pytester.makepyfile(test_base=BASELINE.format(size=120, marker="")
                        + "\ndef test_new():\n    pass\n")
    grown = run_subprocess(pytester, "--taskgauge-baseline", "base.json", *cpu,
                           "--taskgauge-json", "new.json")
    grown.assert_outcomes(passed=2, failed=1)
    grown.stdout.fnmatch_lines([
        "*_ test_grows _*",
        "taskgauge baseline: added memory grew from *.? MiB to *.? MiB (+*.? MiB, +*%),"
        " more than the tolerance 20%+4MiB allows (*.? MiB; baseline base.json)"])
    document = json.loads((pytester.path / "new.json").read_text())
    rows = {row["nodeid"].split("::")[1]: row for row in document["tests"]}
    assert rows["test_new"]["outcome"] == "passed"
    assert rows["test_new"]["baseline"] == {"status": "missing", "figures": {}, "exceeded": []}
    change = rows["test_grows"]["baseline"]["figures"]["added_rss_bytes"]
    assert change["grew_past"] and 90 << 20 < change["change"] < 110 << 20
    assert not rows["test_steady"]["baseline"]["exceeded"]
    assert document["baseline"] == {"path": "base.json", "memory_tolerance": "20%+4MiB",
                                    "cpu_tolerance": "1000%+5s"}

    # A wider tolerance from the ini file, or from the test's marker.
    pytester.makeini("[pytest]\ntaskgauge_baseline_memory = 1000%\n")
    run_subprocess(pytester, "--taskgauge-baseline", "base.json", *cpu).assert_outcomes(passed=3)
    pytester.makeini("[pytest]\n")
    pytester.makepyfile(test_base=BASELINE.format(
        size=120, marker="@pytest.mark.taskgauge(baseline_memory='10%+150MiB')"))
    run_subprocess(pytester, "--taskgauge-baseline", "base.json", *cpu).assert_outcomes(passed=2)


# Baseline files that cannot be used: test_bad_input.py.
@pytest.mark.parametrize("args, message", [
    (["--taskgauge-baseline-cpu", "lots"], "--taskgauge-baseline-cpu: expected a tolerance"),
])
def test_a_bad_baseline_setting_is_a_usage_error(pytester, args, message):
    pytester.makepyfile(test_fine="def test_fine():\n    pass\n")
    result = run_subprocess(pytester, *args)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([f"*{message}*"])


# ---------------------------------------------------- the figures in pure form

@pytest.mark.parametrize("text, unit, expected", [
    ("20%", "MiB", (20.0, 0.0)),
    ("20%+4MiB", "MiB", (20.0, 4.0)),
    (" 12.5 % + 4 ", "MiB", (12.5, 4.0)),
    ("0.1s", "s", (0.0, 0.1)),
    (".5%+.1", "s", (0.5, 0.1)),
    ("4s", "MiB", None),
    ("20%4", "MiB", None),
    ("-5%", "MiB", None),
    ("", "s", None),
    (5, "s", None),
])
def test_tolerance_text(text, unit, expected):
    if expected is None:
        with pytest.raises(pytest.UsageError, match="expected a tolerance such as '20%'"):
            _budgets.parse_tolerance(text, unit, "here")
    else:
        tolerance = _budgets.parse_tolerance(text, unit, "here")
        assert (tolerance.percent, tolerance.floor) == expected


def row(**figures):
    """A plugin row: a 100 MiB peak 0.2 s in, 60 MiB of it added, 0.3 s of CPU."""
    return {"wall_seconds": 0.4, "cpu_seconds": 0.3, "rss_start_bytes": 40 << 20,
            "peak_rss_exact": True,
            "peak_rss_bytes": 100 << 20, "added_rss_bytes": 60 << 20,
            "peak_rss_at_seconds": 0.2, "peak_gpu_memory_bytes": 512 << 20,
            "peak_gpu_memory_at_seconds": 0.1, **figures}


CPU_SAMPLES = ([0.1, 0.2, 0.3, 0.4], [100.0, 100.0, 100.0, 100.0])


@pytest.mark.parametrize("budgets, expected", [
    ({"max_rss_mb": 100, "max_added_rss_mb": 60}, []),
    ({"max_rss_mb": 99}, ["taskgauge budget max_rss_mb=99 exceeded: peak RSS 100.000 MiB"
                          " peak at 0.20 s into the test"]),
    ({"max_added_rss_mb": 50}, ["taskgauge budget max_added_rss_mb=50 exceeded: added RSS"
                                " 60.000 MiB (peak 100.0 MiB less 40.0 MiB at the start)"
                                " peak at 0.20 s into the test"]),
    ({"max_cpu_seconds": 0.15}, ["taskgauge budget max_cpu_seconds=0.15 exceeded: CPU time"
                                 " 0.300 s went past it at about 0.20 s into the test"]),
    ({"max_wall_seconds": 0.3}, ["taskgauge budget max_wall_seconds=0.3 exceeded: wall time"
                                 " 0.400 s"]),
    ({"max_gpu_memory_mb": 64}, ["taskgauge budget max_gpu_memory_mb=64 exceeded: peak GPU"
                                 " memory 512.000 MiB peak at 0.10 s into the test"]),
    ({"max_rss_mb": 0, "max_wall_seconds": 10}, ["taskgauge budget max_rss_mb=0 exceeded: peak"
                                                 " RSS 100.000 MiB peak at 0.20 s into the test"]),
])
def test_exceeded_names_the_budget_the_figure_and_when(budgets, expected):
    assert _budgets.exceeded(budgets, row(), CPU_SAMPLES) == expected


def test_without_samples_or_gpu_figures_a_budget_says_less_or_nothing():
    figures = row(peak_rss_at_seconds=None, peak_gpu_memory_bytes=None)
    assert _budgets.exceeded({"max_gpu_memory_mb": 0, "max_cpu_seconds": 0.1,
                                   "max_rss_mb": 1}, figures) == [
        "taskgauge budget max_cpu_seconds=0.1 exceeded: CPU time 0.300 s",
        "taskgauge budget max_rss_mb=1 exceeded: peak RSS 100.000 MiB"]


@pytest.mark.parametrize("old, expected", [
    (None, "missing"),
    ({"added_rss_bytes": 60 << 20, "cpu_seconds": 0.3}, []),
    # 4 MiB over 20% + 4 MiB of 10 MiB is allowed; 60 is not.
    ({"added_rss_bytes": 10 << 20, "cpu_seconds": 0.3},
     ["taskgauge baseline: added memory grew from 10.0 MiB to 60.0 MiB (+50.0 MiB, +500%),"
      " more than the tolerance 20%+4MiB allows (16.0 MiB; baseline b.json)"]),
    ({"added_rss_bytes": 0, "cpu_seconds": 0.0},
     ["taskgauge baseline: added memory grew from 0.0 MiB to 60.0 MiB (+60.0 MiB), more than"
      " the tolerance 20%+4MiB allows (4.0 MiB; baseline b.json)",
      "taskgauge baseline: CPU time grew from 0.000 s to 0.300 s (+0.300 s), more than the"
      " tolerance 50%+0.1s allows (0.100 s; baseline b.json)"]),
    ({"peak_rss_mb": 1.0}, []),  # a document without these figures compares nothing
])
def test_compare_with_baseline(old, expected):
    tolerances = {name: _budgets.parse_tolerance(default, unit, "default")
                  for name, (_, _, unit, default) in _budgets.TOLERANCES.items()}
    result = _budgets.compare_with_baseline(row(), old, tolerances, "b.json")
    if expected == "missing":
        assert result["status"] == "missing"
    else:
        assert result["status"] == "compared" and result["exceeded"] == expected


def test_with_sampled_children_the_pytest_process_own_added_memory_is_compared():
    # What a short child adds is caught by a sample in one run and missed in
    # the next, so the tree's figure is not held against the baseline.
    tolerances = {"baseline_memory": _budgets.parse_tolerance("20%+4MiB", "MiB", "d"),
                  "baseline_cpu": _budgets.parse_tolerance("50%", "s", "d")}
    old = {"added_rss_bytes": 0, "own_added_rss_bytes": 5 << 20, "cpu_seconds": 0.3,
           "peak_rss_exact": True}
    children = row(peak_rss_exact=False, own_added_rss_bytes=8 << 20)
    within = _budgets.compare_with_baseline(children, old, tolerances, "b")
    assert within["exceeded"] == [] and set(within["figures"]) == {"own_added_rss_bytes",
                                                                   "cpu_seconds"}
    children["own_added_rss_bytes"] = 20 << 20
    assert _budgets.compare_with_baseline(children, old, tolerances, "b")["exceeded"] == [
        "taskgauge baseline: added memory of the pytest process itself grew from 5.0 MiB to"
        " 20.0 MiB (+15.0 MiB, +300%), more than the tolerance 20%+4MiB allows (10.0 MiB;"
        " baseline b)"]


def test_the_nearest_marker_wins_and_none_lifts_a_run_wide_budget():
    # Marks as Node.iter_markers yields them, nearest first; built by hand
    # because this session does not register the marker.
    near = SimpleNamespace(args=(), kwargs={"max_rss_mb": None, "max_wall_seconds": 2,
                                            "baseline_cpu": "10%"})
    far = SimpleNamespace(args=(), kwargs={"max_rss_mb": 10, "max_cpu_seconds": 3,
                                           "baseline_cpu": "90%", "baseline_memory": "1MiB"})
    marked, tolerances = _budgets.marker_settings([near, far], "t")
    assert marked == {"max_rss_mb": None, "max_wall_seconds": 2.0, "max_cpu_seconds": 3.0}
    assert {name: str(t) for name, t in tolerances.items()} == {
        "baseline_cpu": "10%+0s", "baseline_memory": "0%+1MiB"}
    assert _budgets.effective_budgets({"max_rss_mb": 50, "max_gpu_memory_mb": 1}, marked) \
        == {"max_wall_seconds": 2.0, "max_cpu_seconds": 3.0, "max_gpu_memory_mb": 1}
