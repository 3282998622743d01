"""Process names that are not UTF-8: the kernel keeps a name as bytes, so a
prctl(PR_SET_NAME) sets any bytes, and its 15-byte limit cuts a UTF-8
executable name in the middle of a character. Every entry point measures
such a tree whole; the name is shown with its odd bytes as backslash
escapes, never lost with the measurement."""
import ctypes
import os
import subprocess
import sys
import time

import pytest

import taskgauge
from taskgauge_pid import run_and_monitor_gpu_on_function
from combined_taskgauge import combined_resource_monitor
from test_pytest_plugin import run_subprocess

pytest_plugins = ["pytester"]

PR_SET_NAME = 15
# What prctl sets: two bytes that are no UTF-8 at all, then plain text.
PRCTL_NAME = b"\xff\xfeodd"
# Eight two-byte characters: the kernel keeps 15 bytes, half of the last one.
CUT_NAME = "\u00e9" * 8
# How long the odd child lives: several samples at the tests' interval.
LIFE = 0.3
INTERVAL = 0.02


def renamed_child() -> None:
    """Starts a child that renames itself with prctl and lives LIFE seconds, and waits for it."""
    pid = os.fork()
    if pid == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_NAME, ctypes.c_char_p(PRCTL_NAME), 0, 0, 0)
        time.sleep(LIFE)
        os._exit(0)
    os.waitpid(pid, 0)


@pytest.fixture
def cut_sleep(tmp_path):
    """/bin/sleep under a name the kernel cuts mid-character (what comm shows is its first 15 bytes)."""
    link = tmp_path / CUT_NAME
    link.symlink_to("/bin/sleep")
    return str(link)


@pytest.fixture(params=["prctl", "cut executable name"])
def odd_work(request, cut_sleep):
    """A callable whose tree holds a process named with bytes that are not UTF-8, and that name as shown."""
    if request.param == "prctl":
        return renamed_child, PRCTL_NAME.decode("utf-8", "backslashreplace")
    shown = CUT_NAME.encode()[:15].decode("utf-8", "backslashreplace")
    return (lambda: subprocess.run([cut_sleep, str(LIFE)], check=True)), shown


def names(m):
    return [p.name for p in m.top_processes]


@pytest.mark.parametrize("start", ["fork", "forkserver", "spawn"])
def test_run_measures_a_tree_with_an_odd_name(odd_work, start):
    work, shown = odd_work
    m = taskgauge.run(work, interval=INTERVAL, start=start, gpu=False)
    assert m.ok
    assert shown in names(m)
    m.summary()


def test_run_command_and_watch_measure_an_odd_name(cut_sleep):
    shown = CUT_NAME.encode()[:15].decode("utf-8", "backslashreplace")
    m = taskgauge.run_command([cut_sleep, str(LIFE)], interval=INTERVAL, gpu=False)
    assert m.ok and shown in names(m)
    with taskgauge.watch(interval=INTERVAL, gpu=False) as watched:
        renamed_child()
    assert watched.ok and PRCTL_NAME.decode("utf-8", "backslashreplace") in names(watched)


def test_the_extension_modules_measure_an_odd_name(odd_work):
    work, _ = odd_work
    result = combined_resource_monitor(work, 10.0, INTERVAL)
    assert result["process_completed"] and result["exit_code"] == 0
    assert result["sample_count"] > 1
    result = run_and_monitor_gpu_on_function(work, 0, INTERVAL)
    assert result["function_success"], result["function_error"]


def test_the_pytest_plugin_passes_a_test_with_an_odd_name(pytester):
    pytester.makepyfile(test_odd=f"""
import ctypes, os, time

def test_renamed_child():
    pid = os.fork()
    if pid == 0:
        ctypes.CDLL(None).prctl({PR_SET_NAME}, ctypes.c_char_p({PRCTL_NAME!r}), 0, 0, 0)
        time.sleep({LIFE})
        os._exit(0)
    os.waitpid(pid, 0)
""")
    result = run_subprocess(pytester, "--taskgauge", "--taskgauge-interval=0.02")
    result.assert_outcomes(passed=1)


def test_a_thread_of_the_caller_with_an_odd_name_does_not_stop_run():
    """start="auto" counts the caller's threads by their names."""
    import threading
    renamed = threading.Event()
    release = threading.Event()

    def odd_thread():
        ctypes.CDLL(None).prctl(PR_SET_NAME, ctypes.c_char_p(PRCTL_NAME), 0, 0, 0)
        renamed.set()
        release.wait()

    thread = threading.Thread(target=odd_thread)
    thread.start()
    try:
        renamed.wait()
        m = taskgauge.run(sys.getrecursionlimit, interval=INTERVAL, gpu=False)
        assert m.ok and m.start_method == "forkserver"
    finally:
        release.set()
        thread.join()


def test_a_gpu_name_that_is_not_utf8_is_shown_escaped(gpu):
    """The GPU library hands its device names as bytes too."""
    gpu.use("device major=8 minor=0 total=17179869184 name=Fake GPU_MARK")
    gpu.scenario_path.write_bytes(gpu.scenario_path.read_bytes().replace(b"_MARK", b"\xff"))
    result = combined_resource_monitor(lambda: None, 10.0, INTERVAL)
    assert [g["name"] for g in result["gpu_stats"]] == ["Fake GPU\\xff"]
    m = taskgauge.run(sys.getrecursionlimit, start="fork", interval=INTERVAL)
    assert m.ok and [g.name for g in m.gpus] == ["Fake GPU\\xff"]
