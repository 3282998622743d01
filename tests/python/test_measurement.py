"""Measurement and Timeline built from engine Result dicts: outcomes, exports, text."""
import csv
import io
import json
import math
import pickle
import re
import signal
import sys
from array import array

import pytest

from engine_results import MiB, engine_result
from taskgauge.launch import _outcome
from taskgauge.measurement import Measurement, TaskFailed, Timeline, TimedOut


def outcome_of(fn, *args):
    """result_bytes and exit code exactly as the fork child hands them back."""
    return _outcome.capture(fn, args, {})


def chained_failure():
    try:
        {}["root-cause-key"]
    except KeyError as error:
        raise RuntimeError("loading the model failed") from error


def group_failure():
    raise ExceptionGroup("two workers failed", [ValueError("worker one"), OSError("worker two")])


def test_figures_come_from_the_engine_and_combine_where_the_name_says_so():
    m = Measurement(engine_result(), subject="work")
    assert m.cpu_seconds == pytest.approx(1.375)
    assert m.peak_rss_exact is True
    assert m.gpus[0].util_max == 98.0 and m.gpus[0].peak_memory_bytes == 39 * MiB
    assert m.gpus[1:] == ()
    sampled = Measurement(engine_result(gpus=2, peak_rss_source="sampled", peak_pss_bytes=None))
    assert sampled.peak_rss_exact is False and sampled.peak_pss_bytes is None
    assert sampled.gpus[1].peak_memory_bytes is None
    assert sampled.host.total_ram_bytes == 8 * 1024 * MiB


@pytest.mark.parametrize("kind, overrides, ok, expected", [
    ("function", {}, True, {"value": [1, 2]}),
    ("function", {"timed_out": True, "completed": False, "exit_code": None, "signal": 9},
     False, TimedOut),
    ("function", {"exit_code": None, "signal": signal.SIGKILL, "result_bytes": None},
     False, "ended by SIGKILL (9) without a result"),
    ("function", {"exit_code": 0, "result_bytes": None}, False,
     "exit status 0 without handing back a result"),
    ("command", {"exit_code": 3, "result_bytes": None}, False, "ended with exit status 3"),
    ("command", {"exit_code": 0, "result_bytes": None}, True, None),
    ("watch", {"exit_code": None, "result_bytes": None}, True, None),
    ("watch", {"exit_code": None, "result_bytes": None, "interrupted": True}, False, "interrupted"),
])
def test_result_and_ok_agree_for_every_way_the_work_can_end(kind, overrides, ok, expected):
    m = Measurement(engine_result(result={"value": [1, 2]}, **overrides), kind=kind,
                    subject="job", timeout=1.5)
    assert m.ok is ok
    if isinstance(expected, type):
        with pytest.raises(expected, match="time-out of 1.5 s") as caught:
            m.result
        assert caught.value.timeout == 1.5
    elif isinstance(expected, str):
        with pytest.raises(TaskFailed, match=re.escape(expected)) as caught:
            m.result
        assert caught.value.signal == overrides.get("signal")
    else:
        assert m.result == expected


@pytest.mark.parametrize("fn, type_name, texts", [
    (chained_failure, "RuntimeError", ["KeyError: 'root-cause-key'",
                       "The above exception was the direct cause of the following exception",
                       "RuntimeError: loading the model failed"]),
    pytest.param(group_failure, "ExceptionGroup",
                 ["ExceptionGroup: two workers failed (2 sub-exceptions)",
                  "ValueError: worker one", "OSError: worker two"],
                 marks=pytest.mark.skipif(sys.version_info < (3, 11),
                                          reason="exception groups came with Python 3.11")),
])
def test_task_failed_carries_the_whole_traceback_the_child_printed(fn, type_name, texts):
    result_bytes, exit_code = outcome_of(fn)
    assert exit_code == 1
    m = Measurement(engine_result(exit_code=exit_code, result_bytes=result_bytes))
    assert not m.ok
    with pytest.raises(TaskFailed) as caught:
        m.result
    failure = caught.value
    assert failure.type_name == type_name
    for text in texts:
        assert text in failure.traceback
        assert text in str(failure)
    assert failure.exit_code == 1
    assert type(failure.exception).__name__ == type_name
    # The error itself travels (to a Dask client, say) with its texts.
    back = pickle.loads(pickle.dumps(failure))
    assert (back.type_name, back.traceback, back.exit_code, str(back)) == (
        failure.type_name, failure.traceback, failure.exit_code, str(failure))


@pytest.mark.parametrize("code, exit_code, ok", [(None, 0, True), (0, 0, True), (4, 4, False),
                                                 ("bad config", 1, False)])
def test_system_exit_becomes_the_exit_status_python_would_give(code, exit_code, ok):
    def leave():
        sys.exit(code)
    result_bytes, status = outcome_of(leave)
    assert status == exit_code
    m = Measurement(engine_result(exit_code=status, result_bytes=result_bytes))
    assert m.ok is ok
    if ok:
        assert m.result is None
    else:
        with pytest.raises(TaskFailed, match="SystemExit") as caught:
            m.result
        assert caught.value.exit_code == exit_code


def test_a_return_value_that_does_not_pickle_fails_with_a_clear_reason():
    result_bytes, status = outcome_of(lambda: (_ for _ in ()))
    with pytest.raises(TaskFailed, match="return value of type generator could not be pickled"):
        Measurement(engine_result(exit_code=status, result_bytes=result_bytes)).result


def test_json_round_trip_gives_back_an_equal_measurement_with_its_result():
    result_bytes, _ = outcome_of(lambda: {"answer": 42})
    m = Measurement(engine_result(result_bytes=result_bytes), subject="work",
                    interval=0.05, timeout=10.0)
    text = m.to_json(include_result=True)
    back = Measurement.from_dict(json.loads(text), unpickle_result=True)
    assert back == m
    assert back.result == {"answer": 42}
    # Strict JSON: a missing PSS reading is null, not NaN.
    assert json.loads(text)["timeline"]["pss_bytes"][0] is None
    assert math.isnan(back.timeline.pss_bytes[0])
    plain = json.loads(m.to_json())
    assert "result_bytes" not in plain
    assert plain["peak_rss_bytes"] == m.peak_rss_bytes
    figures_only = Measurement.from_dict(plain)
    assert figures_only.ok and figures_only.to_dict() == m.to_dict()
    with pytest.raises(LookupError, match="include_result=True"):
        figures_only.result


def test_an_error_survives_the_json_round_trip():
    result_bytes, status = outcome_of(chained_failure)
    m = Measurement(engine_result(exit_code=status, result_bytes=result_bytes))
    back = Measurement.from_dict(json.loads(m.to_json()))
    with pytest.raises(TaskFailed, match="root-cause-key"):
        back.result


def test_pickle_is_the_samples_raw_bytes_and_little_more():
    m = Measurement(engine_result(samples=5000, gpus=2), subject="work")
    blob = pickle.dumps(m)
    raw = sum(c.itemsize * len(c) for _, c in m.timeline.columns())
    assert len(blob) < raw + 4096
    back = pickle.loads(blob)
    assert back == m
    assert back.timeline.rss_bytes.typecode == "q"


def test_csv_reads_back_as_the_timeline(tmp_path):
    m = Measurement(engine_result(gpus=2))
    path = tmp_path / "timeline.csv"
    m.timeline.to_csv(path)
    with path.open(newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert len(rows) == len(m.timeline)
    for name, column in m.timeline.columns():
        read = [float(row[name]) if row[name] else math.nan for row in rows]
        for a, b in zip(read, column):
            assert (math.isnan(a) and math.isnan(b)) or a == b, name
    buffer = io.StringIO()
    m.timeline.to_csv(buffer)
    assert buffer.getvalue() == path.read_text()


def test_csv_to_a_path_that_cannot_be_written_names_the_path(tmp_path):
    target = tmp_path / "missing-folder" / "timeline.csv"
    with pytest.raises(OSError) as caught:
        Measurement(engine_result()).timeline.to_csv(target)
    assert str(target) in str(caught.value)


def test_to_pandas_has_the_csv_columns():
    frame = Measurement(engine_result(gpus=1)).timeline.to_pandas()
    assert list(frame.columns) == ["t", "cpu_percent", "rss_bytes", "pss_bytes", "processes",
                                   "cpu_stall_percent", "memory_stall_percent",
                                   "io_stall_percent", "gpu0_util_percent", "gpu0_memory_bytes"]
    assert frame["rss_bytes"].max() == max(engine_result()["timeline"]["rss_bytes"])
    assert frame["pss_bytes"].isna().sum() == 1
    # A result without stall readings (a file saved before them) has them
    # unknown, not nothing.
    assert frame["cpu_stall_percent"].isna().all()


def test_stalls_unknown_in_an_older_file_stay_unknown_through_a_round_trip(tmp_path):
    data = Measurement(engine_result()).to_dict()
    for name in ("cpu_stall_seconds", "memory_stall_seconds", "io_stall_seconds"):
        del data[name]
    for name in ("cpu_stall_percent", "memory_stall_percent", "io_stall_percent"):
        del data["timeline"][name]
    old = Measurement.from_dict(data)
    assert old.cpu_stall_seconds is None and old.io_full_stall_seconds is None
    again = Measurement.from_dict(old.to_dict())
    assert again.memory_stall_seconds is None
    assert again.timeline.to_dict()["io_stall_percent"] == [None] * len(again.timeline)


@pytest.mark.parametrize("module, call, extra", [
    ("pandas", lambda m: m.timeline.to_pandas(), "taskgauge[pandas]"),
    ("matplotlib", lambda m: m.plot(), "taskgauge[plot]"),
])
def test_a_missing_optional_library_names_the_extra_to_install(monkeypatch, module, call, extra):
    # A None entry in sys.modules is how Python itself marks a module as
    # unimportable: the import statement raises ImportError for it.
    for name in [n for n in sys.modules if n == module or n.startswith(module + ".")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match=extra.replace("[", r"\[").replace("]", r"\]")):
        call(Measurement(engine_result()))


def test_timeline_columns_must_agree_in_length():
    with pytest.raises(ValueError, match="differ in length"):
        Timeline([0.0, 0.1], [1.0], [1, 2], [1.0, 2.0], [1, 1])


def test_repr_and_html_show_the_figures_and_escape_text():
    m = Measurement(engine_result(), subject="train")
    text = repr(m)
    assert "'train'" in text and "wall 2.000 s" in text and "CPU 1.375 s" in text
    assert f"peak RSS {m.peak_rss_bytes / MiB:.1f} MiB exact" in text
    page = m._repr_html_()
    assert "Test CPU &lt;model&gt; &amp; co" in page
    assert "<model>" not in page
    failed = Measurement(engine_result(exit_code=None, signal=9, result_bytes=None))
    assert "killed by signal 9 (SIGKILL)" in repr(failed)
    assert "killed by signal 9 (SIGKILL)" in failed.summary()


def test_a_pending_measurement_says_so_instead_of_inventing_figures():
    m = Measurement(kind="watch")
    assert not m.complete
    with pytest.raises(RuntimeError, match="still running"):
        m.peak_rss_bytes
    assert "running" in repr(m)
    m._fill(engine_result(exit_code=None, result_bytes=None))
    assert m.complete and m.ok


NEW_FIGURES = {"peak_uss_bytes": 40 * MiB, "rss_start_bytes": 20 * MiB,
               "added_rss_bytes": 12 * MiB, "page_faults_minor": 812,
               "page_faults_major": 3, "context_switches_voluntary": 17,
               "context_switches_involuntary": 5, "io_read_bytes": 4096,
               "io_write_bytes": 10 * MiB, "peak_cgroup_memory_bytes": 130 * MiB,
               "start_method": "fork"}
TOP = [{"name": "cc1", "processes": 4, "cpu_seconds": 1.5, "peak_rss_bytes": 60 * MiB},
       {"name": "make", "processes": 1, "cpu_seconds": 0.01, "peak_rss_bytes": 2 * MiB}]


def test_the_field_table_stands_once_in_the_generated_reference_and_matches_to_dict():
    # The site's reference page is made from fields_markdown() at build time
    # (test_docs checks the built page); a hand-kept copy would drift.
    from pathlib import Path
    from taskgauge.measurement import fields_markdown
    root = Path(__file__).resolve().parents[2]
    header = fields_markdown().splitlines()[0]
    copies = [p.name for p in [root / "README.md", *(root / "docs").rglob("*.md")]
              if header in p.read_text()]
    assert copies == []
    exported = [f.name for f in Measurement.FIELDS if f.exported]
    assert list(Measurement(engine_result()).to_dict()) == exported


def test_new_figures_pass_through_from_the_engine_to_json_and_back():
    m = Measurement(engine_result(top_processes=TOP, **NEW_FIGURES))
    for name, value in NEW_FIGURES.items():
        assert getattr(m, name) == value, name
    assert [(p.name, p.processes, p.cpu_seconds, p.peak_rss_bytes) for p in m.top_processes] == [
        tuple(p.values()) for p in TOP]
    data = json.loads(m.to_json())
    assert data["top_processes"] == TOP and data["page_faults_minor"] == 812
    assert Measurement.from_dict(data).to_dict() == m.to_dict()
    with pytest.raises(AttributeError, match="cannot be set"):
        m.peak_uss_bytes = 0


def test_a_json_written_before_the_new_figures_still_reads_with_them_unknown():
    old = Measurement(engine_result()).to_dict()
    for name in [*NEW_FIGURES, "top_processes"]:
        del old[name]
    back = Measurement.from_dict(old)
    assert back.peak_rss_bytes == old["peak_rss_bytes"]
    assert all(getattr(back, name) is None for name in [*NEW_FIGURES, "top_processes"])
    assert "faults" not in back.summary() and "top " not in back.summary()


def summary_lines(m):
    return {label.strip(): text for label, text in
            (line.split(" : ", 1) for line in m.summary().splitlines())}


# 92,811,264 bytes is 88.5 MiB (and 92.8 MB): the summary must say the former.
@pytest.mark.parametrize("text", [
    lambda m: m.summary(), repr, lambda m: m._repr_html_(),
    lambda m: __import__("taskgauge.cli.live").cli.live.LiveLine.text(1.0, 50.0, 92_811_264, 1, None),
])
def test_memory_is_shown_in_mib_labelled_mib(text):
    m = Measurement(engine_result(peak_rss_bytes=92_811_264), kind="command", subject="make")
    shown = text(m)
    assert "88.5 MiB" in shown
    assert not re.search(r"\bMB\b", shown), shown


@pytest.mark.parametrize("kind, figures, headline", [
    ("function", {"start_method": "fork", "peak_uss_bytes": 100 * MiB},
     "100.0 MiB added by the function (peak USS); peak RSS 103.0 MiB"),
    ("function", {"start_method": "forkserver", "peak_uss_bytes": 100 * MiB},
     "100.0 MiB added by the function (peak USS); peak RSS 103.0 MiB"),
    ("function", {"start_method": "spawn", "peak_uss_bytes": 90 * MiB}, "peak RSS 103.0 MiB"),
    ("watch", {"rss_start_bytes": 40 * MiB, "added_rss_bytes": 63 * MiB},
     "63.0 MiB added; peak RSS 103.0 MiB, 40.0 MiB at the start"),
    # A forked child's pages shared with its parent are in the peak, not in
    # what the block added; the summary says where the rest of the peak is.
    ("watch", {"rss_start_bytes": 40 * MiB, "added_rss_bytes": 3 * MiB},
     "3.0 MiB added; peak RSS 103.0 MiB, 40.0 MiB at the start, 60.0 MiB of pages child "
     "processes share"),
    ("watch", {"rss_start_bytes": 40 * MiB}, "peak RSS 103.0 MiB"),  # saved before the figure
    ("command", {"start_method": "exec"}, "peak RSS 103.0 MiB"),
])
def test_the_headline_memory_is_what_the_work_added_where_that_is_known(kind, figures, headline):
    m = Measurement(engine_result(exit_code=None if kind == "watch" else 0, **figures), kind=kind)
    assert summary_lines(m)["memory"].startswith(headline)
    added = headline.split(" added")[0] if " added" in headline else None
    assert (f"added {added}," in repr(m)) if added else ("added" not in repr(m))
    assert headline in m._repr_html_()


def test_summary_shows_gnu_time_totals_the_cgroup_peak_and_the_top_three_processes():
    top = TOP + [{"name": "as", "processes": 3, "cpu_seconds": 0.004, "peak_rss_bytes": MiB},
                 {"name": "ld", "processes": 1, "cpu_seconds": 0.001, "peak_rss_bytes": MiB}]
    lines = summary_lines(Measurement(engine_result(top_processes=top, **NEW_FIGURES)))
    assert lines["faults"] == "812 minor, 3 major (page faults)"
    assert lines["switches"] == "17 voluntary, 5 involuntary (context switches)"
    assert lines["file I/O"] == "0.0 MiB read, 10.0 MiB written"
    assert lines["cgroup mem"].startswith("130.0 MiB peak charge")
    assert lines["top"] == ("cc1 (4 processes, 1.50 s CPU, 60.0 MiB); make (1 process, "
                                  "0.01 s CPU, 2.0 MiB); as (3 processes, 0.00 s CPU, 1.0 MiB) "
                                  "(sampled)")


def test_several_watched_processes_together_never_read_above_every_core():
    from taskgauge.measurement._combine import combine
    busy = engine_result(samples=4, cpu_source="sampled")
    busy["timeline"]["cpu_percent"] = array("d", [150.0] * 4)
    both = combine([busy, busy])
    assert list(both["timeline"]["cpu_percent"]) == [200.0] * 4  # 2 cores
    assert both["cpu_percent_max"] == both["cpu_percent_mean"] == 200.0


@pytest.mark.parametrize("launch, wall, shown", [
    (2.9, 0.1, True),      # a large call through the fork server: starting cost most of it
    (0.15, 1.0, True),
    (0.15, 2.0, False),    # under a tenth of the work's own time
    (0.05, 0.1, False),    # under 0.1 s
    (None, 0.1, False),    # a command, a watch, a call whose function never began
])
def test_the_summary_says_what_starting_cost_where_it_is_large(launch, wall, shown):
    m = Measurement(engine_result(start_method="forkserver", launch_seconds=launch,
                                  wall_seconds=wall))
    lines = summary_lines(m)
    assert ("launch" in lines) is shown
    if shown:
        assert lines["launch"].startswith(f"{launch:.3f} s from the call to the function's first line")
    assert Measurement.from_dict(json.loads(m.to_json())).launch_seconds == launch
