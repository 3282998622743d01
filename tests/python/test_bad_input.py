"""Hostile input: files, data, names and options that once crashed, hung or
passed in silence. Each gets one clear line and a defined exit status."""
import base64
import importlib.metadata
import json
import os
import pickle
import resource
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from engine_results import engine_result
from taskgauge.launch import _outcome
from taskgauge.measurement import Measurement, MeasurementDataError

pytest_plugins = ["pytester"]

PLUGIN = ([] if any(ep.name == "taskgauge" for ep in
                    importlib.metadata.entry_points(group="pytest11"))
          else ["-p", "taskgauge.pytest_plugin"])
# The console script beside the interpreter, as a user runs it.
SCRIPT = Path(sys.executable).parent / "taskgauge"


def taskgauge(*args, preexec_fn=None, cwd="/"):
    """The real command line, with a guard against a hang."""
    return subprocess.run([sys.executable, "-m", "taskgauge", *args], capture_output=True,
                          text=True, timeout=20, cwd=cwd, preexec_fn=preexec_fn)


def one_line_refusal(result, status, message):
    assert result.returncode == status, result.stderr
    assert "Traceback" not in result.stderr and "INTERNALERROR" not in result.stderr
    assert message in result.stderr, result.stderr


# ------------------------------------------------------------ hostile files

FIGURE = "@FIGURE@"


def one_run():
    """A Measurement.to_json() file whose wall_seconds is FIGURE."""
    data = Measurement(engine_result(samples=3), kind="command", subject="work").to_dict()
    data["wall_seconds"] = FIGURE
    return json.dumps(data).replace(f'"{FIGURE}"', FIGURE)


def session():
    """A --taskgauge-json document whose one test's cpu_seconds is FIGURE."""
    row = {"nodeid": "test_hostile.py::test_grows", "outcome": "passed",
           "wall_seconds": 0.01, "cpu_seconds": FIGURE, "cpu_user_seconds": 0.01,
           "cpu_system_seconds": 0.0, "peak_rss_bytes": 30 << 20, "added_rss_bytes": 1 << 20,
           "own_added_rss_bytes": 1 << 20, "peak_rss_exact": True}
    text = json.dumps({"format": "taskgauge-pytest", "version": 1, "tests": [row]})
    return text.replace(f'"{FIGURE}"', FIGURE)


def write(tmp_path, content):
    path = tmp_path / "hostile.json"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    return str(path)


def fifo(tmp_path, good):
    path = tmp_path / "hostile.json"
    os.mkfifo(path)  # nobody ever writes it: a reader that opens it waits for ever
    return str(path)


# (id, how the file is made from the good file's text, what the line says)
HOSTILE = [
    ("deep", lambda tmp, good: write(tmp, "[" * 100_000 + "]" * 100_000),
     "nested too deeply"),
    ("dev-zero", lambda tmp, good: "/dev/zero", "/dev/zero: is a device"),
    ("fifo", fifo, "is a fifo"),
    ("folder", lambda tmp, good: str(tmp), "is a folder"),
    ("missing", lambda tmp, good: str(tmp / "nowhere.json"), "No such file or directory"),
    ("not-utf8", lambda tmp, good: write(tmp, good.replace(FIGURE, "1").encode() + b"\xff"),
     "not UTF-8"),
    ("not-json", lambda tmp, good: write(tmp, "{not json"), "not a JSON file"),
    ("infinity", lambda tmp, good: write(tmp, good.replace(FIGURE, "Infinity")),
     "Infinity, which is not finite"),
    ("1e309", lambda tmp, good: write(tmp, good.replace(FIGURE, "1e309")),
     "1e309, which is not finite"),
    ("nan", lambda tmp, good: write(tmp, good.replace(FIGURE, "NaN")), "NaN, which is not"),
    ("string", lambda tmp, good: write(tmp, good.replace(FIGURE, '"60"')),
     "is a string, not a number"),
    ("null", lambda tmp, good: write(tmp, good.replace(FIGURE, "null")),
     "is null, not a number"),
    ("negative", lambda tmp, good: write(tmp, good.replace(FIGURE, "-50")), "is negative"),
    ("list", lambda tmp, good: write(tmp, good.replace(FIGURE, "[1.0]")),
     "is a list, not a number"),
    ("10**400", lambda tmp, good: write(tmp, good.replace(FIGURE, str(10 ** 400))),
     "is out of range"),
]


@pytest.mark.parametrize("make, message", [case[1:] for case in HOSTILE],
                         ids=[case[0] for case in HOSTILE])
def test_compare_refuses_a_hostile_file_in_one_line(tmp_path, make, message):
    good = tmp_path / "good.json"
    good.write_text(one_run().replace(FIGURE, "0.5"))
    hostile = make(tmp_path, one_run())
    result = taskgauge("compare", "--fail-above", "10", str(good), hostile)
    one_line_refusal(result, 2, message)
    assert len(result.stderr.splitlines()) == 1, result.stderr


def test_a_file_past_the_size_limit_is_refused_unread(tmp_path, monkeypatch):
    from taskgauge.measurement import _files
    from taskgauge.outputs import compare
    monkeypatch.setattr(_files, "MAX_JSON_BYTES", 4096)
    large = tmp_path / "large.json"
    large.write_text(one_run().replace(FIGURE, "1.0") + " " * 4096)
    with pytest.raises(compare.CompareError, match="larger than 0 MiB"):
        compare.read(str(large))


BASELINE_TEST = """
def test_grows():
    sum(range(10))
"""


@pytest.mark.parametrize("make, message", [
    *[case[1:] for case in HOSTILE],
    (lambda tmp, good: write(tmp, json.dumps({"tests": [
        {"nodeid": "test_hostile.py::test_grows", "outcome": "passed"}]})),
     "not a document written by --taskgauge-json"),
], ids=[case[0] for case in HOSTILE] + ["other-tool"])
def test_a_hostile_baseline_is_a_usage_error_before_the_first_test(pytester, make, message):
    pytester.makepyfile(test_hostile=BASELINE_TEST + "\nopen('ran', 'w').close()\n")
    folder = pytester.path / "files"
    folder.mkdir()
    hostile = make(folder, session())
    result = pytester.runpytest_subprocess(*PLUGIN, "-p", "no:cacheprovider",
                                           "--taskgauge-baseline", hostile, timeout=30)
    assert result.ret == pytest.ExitCode.USAGE_ERROR, result.stdout.str()
    errors = result.stderr.str()
    assert "INTERNALERROR" not in errors and "Traceback" not in errors
    assert message in errors, errors
    assert not (pytester.path / "ran").exists()  # refused before collection


# ------------------------------------------------------------ from_dict

def saved(**changes):
    """to_dict() of a finished function call, with fields replaced (None: removed)."""
    data = Measurement(engine_result(samples=3), subject="work").to_dict(include_result=True)
    for name, value in changes.items():
        if value is None:
            del data[name]
        else:
            data[name] = value
    return data


@pytest.mark.parametrize("changes, message", [
    ({"wall_seconds": "2.0"}, "wall_seconds is a string, not a number"),
    ({"cpu_percent_max": float("inf")}, "cpu_percent_max is inf, not a finite number"),
    ({"peak_rss_bytes": 10 ** 400}, "peak_rss_bytes is out of range"),
    ({"peak_rss_bytes": 1.5}, "peak_rss_bytes is 1.5, not a whole number"),
    ({"max_processes": -1}, "max_processes is negative"),
    ({"timed_out": 0}, "timed_out is a number, not true or false"),
    ({"accounting": ["tree"]}, "accounting is a list, not a string"),
    ({"wall_seconds": None}, "wall_seconds is missing"),
    ({"top_processes": [{"name": "a", "processes": "1", "cpu_seconds": 0.1,
                         "peak_rss_bytes": 1}]}, "top_processes[0].processes is a string"),
    ({"host": {"cores": 2}}, "host.cpu_type is missing"),
    ({"gpus": [{"index": 0, "name": 7}]}, "gpus[0].name is a number"),
    ({"kind": "shell"}, "kind is 'shell'"),
    ({"timeout": float("nan")}, "timeout is nan"),
    ({"error": {"type": "E", "message": None, "traceback": ""}}, "error.message is null"),
    ({"timeline": {"t": [0.0], "cpu_percent": [None], "rss_bytes": ["1"],
                   "pss_bytes": [None], "processes": [1]}}, "timeline.rss_bytes[0] is a string"),
    ({"timeline": {"t": [0.0, 0.1], "cpu_percent": [None], "rss_bytes": [1],
                   "pss_bytes": [None], "processes": [1]}}, "columns differ in length"),
    ({"result_bytes": "not base64!"}, "result_bytes is not base64"),
])
def test_from_dict_names_the_field_that_is_wrong(changes, message):
    with pytest.raises(MeasurementDataError, match="^Measurement.from_dict: ") as caught:
        Measurement.from_dict(saved(**changes))
    assert message in str(caught.value)
    assert isinstance(caught.value, ValueError)


def test_from_dict_of_something_not_a_dict_is_the_same_error():
    with pytest.raises(MeasurementDataError, match="the data is a list, not a dict"):
        Measurement.from_dict([])


class Planted:
    """What a crafted file pickles: unpickling it runs a shell command."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return os.system, (f"touch {self.marker}",)


@pytest.mark.parametrize("tag, error", [(_outcome.VALUE_TAG, None),
                                        (_outcome.ERROR_TAG, None),
                                        (_outcome.ERROR_TAG, "texts")])
def test_loading_a_crafted_file_never_runs_its_pickle(tmp_path, tag, error):
    marker = tmp_path / "ran"
    data = saved(result_bytes=base64.b64encode(tag + pickle.dumps(Planted(marker))).decode())
    data["error"] = None if error is None else {"type": "ValueError", "message": "m",
                                                "traceback": "t", "exit_code": 1}
    m = Measurement.from_dict(json.loads(json.dumps(data)))
    for read in (lambda: m.result, lambda: m.ok, m.summary, lambda: repr(m), m.to_json,
                 lambda: m.to_dict(include_result=True)):
        try:
            read()
        except Exception:
            pass
    assert not marker.exists()
    if tag == _outcome.VALUE_TAG:
        with pytest.raises(LookupError, match="unpickle_result=True"):
            m.result
        # Asked for by name, the caller's own trust: the pickle is read.
        trusted = Measurement.from_dict(data, unpickle_result=True)
        trusted.result
        assert marker.exists()


# ------------------------------------------------------- names on a terminal

ESCAPES = "\x1b]0;owned\x07\x1b[2J\r\nsplit\u202e"


def test_names_with_control_characters_reach_the_terminal_escaped(tmp_path):
    # A process that names itself with escape sequences, a command line that
    # holds them.
    rename = ("import ctypes, time\n"
              "ctypes.CDLL(None).prctl(15, b'\\x1b[2Jtop\\x07', 0, 0, 0)\n"
              "x = bytearray(8 << 20)\ntime.sleep(0.3)\n")
    result = taskgauge("run", "--interval", "0.02", "--", sys.executable, "-c", rename, ESCAPES)
    assert result.returncode == 0, result.stderr
    assert "\x1b" not in result.stderr and "\x07" not in result.stderr
    assert "\u202e" not in result.stderr and "\r" not in result.stderr
    lines = {label.strip(): text for label, text in
             (line.split(" : ", 1) for line in result.stderr.splitlines())}
    assert lines["command"].endswith("'\\x1b]0;owned\\x07\\x1b[2J\\r\\nsplit\\u202e'")
    assert "\\x1b[2Jtop\\x07 (" in lines["top"]

    # The same names read back from a saved file, by compare.
    saved_run = tmp_path / "run.json"
    saved_run.write_text(json.dumps({**json.loads(one_run().replace(FIGURE, "1.0")),
                                     "subject": ESCAPES}))
    shown = taskgauge("compare", str(saved_run), str(saved_run))
    assert shown.returncode == 0, shown.stderr
    assert "\x1b" not in shown.stdout and "\\x1b]0;owned\\x07" in shown.stdout


def test_a_function_name_with_escapes_is_escaped_in_summary_and_repr():
    m = Measurement(engine_result(samples=3), subject="step" + ESCAPES + "\udc80")
    for text in (m.summary(), repr(m)):
        assert "\x1b" not in text and "\u202e" not in text and "\r" not in text
        assert "\\x1b]0;owned\\x07" in text
    assert len(m.summary().splitlines()) == len(Measurement(engine_result(samples=3))
                                                .summary().splitlines())
    assert "step\\x1b]0;owned\\x07\\x1b[2J\\r\\nsplit\\u202e\\x80" in m.summary()


def test_a_lone_surrogate_never_breaks_an_html_report(tmp_path, pytester):
    m = Measurement(engine_result(samples=3), kind="command", subject="ls \udcff")
    page = tmp_path / "report.html"
    m.to_html(page)
    assert "ls \\udcff" in page.read_text()  # the whole page, the name escaped
    assert page.read_text().rstrip().endswith("</html>")

    # A test file whose name is not UTF-8 gives test ids with surrogates.
    (pytester.path / os.fsdecode(b"test_\xff.py")).write_text("def test_x():\n    pass\n")
    result = pytester.runpytest_subprocess(*PLUGIN, "-p", "no:cacheprovider", "-q",
                                           "--taskgauge-html", "tests.html", timeout=60)
    assert result.ret == pytest.ExitCode.OK, result.stderr.str()
    assert "test_\\udcff.py::test_x" in (pytester.path / "tests.html").read_text()


# ---------------------------------------------------------- output files

def limit_file_size():
    # Writing past 200 bytes fails with EFBIG, as a full disk fails a write.
    resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200))


def test_an_output_file_that_cannot_be_written_is_one_line_and_no_half_file(tmp_path):
    full = taskgauge("run", "-o", "/dev/full", "--", "true")
    one_line_refusal(full, 1, "taskgauge: -o /dev/full: No space left on device")

    out = tmp_path / "summary.txt"
    out.write_text("the previous summary\n")
    cut = taskgauge("run", "-o", str(out), "--", "true", preexec_fn=limit_file_size)
    one_line_refusal(cut, 1, f"taskgauge: -o {out}: File too large")
    assert out.read_text() == "the previous summary\n"
    assert os.listdir(tmp_path) == ["summary.txt"]  # no half written file beside it

    stdout = subprocess.run(f"{sys.executable} -m taskgauge run --json -- true >/dev/full",
                            shell=True, capture_output=True, text=True, timeout=20)
    one_line_refusal(stdout, 1, "taskgauge: standard output: No space left on device")


def test_a_file_written_whole_keeps_its_mode_and_its_link(tmp_path):
    timeline = Measurement(engine_result(samples=3)).timeline
    target = tmp_path / "timeline.csv"
    target.write_text("old")
    target.chmod(0o640)
    link = tmp_path / "link.csv"
    link.symlink_to(target)
    timeline.to_csv(link)
    assert link.is_symlink() and target.read_text().startswith("t,cpu_percent")
    assert target.stat().st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.csv", "timeline.csv"]


@pytest.mark.parametrize("option", ["--taskgauge-json", "--taskgauge-html"])
def test_a_report_into_a_missing_folder_is_refused_before_the_first_test(pytester, option):
    pytester.makepyfile(test_one="open('ran', 'w').close()\ndef test_one():\n    pass\n")
    result = pytester.runpytest_subprocess(*PLUGIN, "-p", "no:cacheprovider", option,
                                           "no/such/folder/report", timeout=60)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([f"ERROR: {option} no/such/folder/report: no folder *"])
    assert not (pytester.path / "ran").exists()


def test_a_report_that_cannot_be_written_fails_the_run_in_one_line(pytester):
    pytester.makepyfile(test_one="def test_one():\n    pass\n")
    result = pytester.runpytest_subprocess(*PLUGIN, "-p", "no:cacheprovider",
                                           "--taskgauge-json", "/dev/full", timeout=60)
    assert result.ret == pytest.ExitCode.TESTS_FAILED
    result.stdout.fnmatch_lines(["taskgauge: --taskgauge-json /dev/full: No space left on device"])
    assert "INTERNALERROR" not in result.stdout.str() + result.stderr.str()


# ------------------------------------------------------------------ options

@pytest.mark.parametrize("args, status, message", [
    (["run", "--", ""], 2, "taskgauge run: error: the program to run is an empty word"),
    (["run", "-c", "''"], 2, "the program to run is an empty word"),
    (["run", "--timeout", "nan", "--", "true"], 2,
     "--timeout must be a finite number of seconds (0: no limit), got nan"),
    (["run", "--timeout", "1e309", "--", "true"], 2, "--timeout must be a finite number"),
    (["watch", "--duration", "nan", "1"], 2, "--duration must be a finite number"),
    (["gpus", "--index", "-1"], 2, "argument --index: expected a GPU index (0 or more)"),
    (["compare", "--no-such-option", "a.json", "b.json"], 2,
     "usage: python3 -m taskgauge compare [-h]"),
    (["run", "--no-such-option", "--", "true"], 2, "usage: python3 -m taskgauge run [--timeout"),
])
def test_bad_options_are_usage_errors_of_their_sub_command(args, status, message):
    one_line_refusal(taskgauge(*args), status, message)


def test_the_usage_line_names_the_program_as_it_was_run():
    assert SCRIPT.exists()
    result = subprocess.run([str(SCRIPT), "run", "--no-such-option"], capture_output=True,
                            text=True, timeout=20)
    assert result.returncode == 2
    assert result.stderr.startswith("usage: taskgauge run [--timeout S]")
    assert "taskgauge run: error: unrecognized arguments: --no-such-option" in result.stderr
    examples = subprocess.run([str(SCRIPT), "compare", "--help"], capture_output=True,
                              text=True, timeout=20).stdout
    assert "  taskgauge compare before.json after.json" in examples
    assert "python3 -m" not in examples
