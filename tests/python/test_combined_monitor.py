"""combined_resource_monitor as Python sees it: arguments, the forked child,
exit codes, the process tree, the time-out, CPU and memory figures."""
import os
import resource
import signal
import sys
import time
from pathlib import Path

import pytest

from combined_taskgauge import combined_resource_monitor
from conftest import run_python

KEYS = ["cpu_max", "cpu_avg", "ram_max", "ram_avg", "sample_count", "process_completed",
        "exit_code", "max_process_count", "num_cores", "cpu_type", "cpu_architecture",
        "total_ram_mb", "gpu_stats", "execution_time_seconds", "execution_start_time",
        "gpu_error_msg"]


def process_state(pid: int) -> str | None:
    """The state letter of a process, or None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return text[text.rindex(")") + 2]


def wait_for_lines(path: Path, count: int, deadline: float = 10.0) -> list[str]:
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if path.exists():
            lines = path.read_text().split()
            if len(lines) >= count:
                return lines
        time.sleep(0.01)
    raise AssertionError(f"{path} never got {count} lines")


def test_signature_and_documentation_as_the_binding_renders_them():
    doc = combined_resource_monitor.__doc__.splitlines()
    assert doc[0] == ("combined_resource_monitor(target: Callable, timeout: float = 10.0, "
                      "interval: float = 0.1) -> dict")
    assert "Monitor CPU, RAM, and GPU usage including all child processes" in doc


@pytest.mark.parametrize("kwargs, message", [
    ({"interval": 0}, "Interval must be positive"),
    ({"interval": -1, "timeout": -5}, "Interval must be positive"),  # interval is checked first
    ({"interval": float("nan")}, "Interval must be positive"),
    ({"timeout": -0.5}, "Timeout cannot be negative"),
])
def test_bad_numbers_raise_before_any_child_runs(tmp_path, kwargs, message):
    marker = tmp_path / "ran"
    with pytest.raises(ValueError, match=f"^{message}$"):
        combined_resource_monitor(lambda: marker.touch(), **kwargs)
    assert not marker.exists()


@pytest.mark.parametrize("args", [(42,), (lambda: None, "soon"), (lambda: None, 1.0, None)])
def test_arguments_that_do_not_convert_raise_type_error_listing_the_signature(args):
    with pytest.raises(TypeError, match="incompatible function arguments") as raised:
        combined_resource_monitor(*args)
    assert "(target: Callable, timeout: float = 10.0, interval: float = 0.1) -> dict" in str(
        raised.value)


def test_result_has_the_sixteen_keys_in_order_and_host_facts():
    result = combined_resource_monitor(lambda: None, 2, 0.01)
    assert list(result) == KEYS
    assert result["num_cores"] == os.cpu_count()
    assert result["total_ram_mb"] > 0
    assert result["cpu_type"] and result["cpu_architecture"] == "x86_64"
    time.strptime(result["execution_start_time"], "%a %b %d %H:%M:%S %Y")
    assert len(result["execution_start_time"]) == 24
    assert result["execution_time_seconds"] > 0


def test_ints_are_accepted_for_both_numbers_and_keywords_work():
    result = combined_resource_monitor(interval=1, timeout=0, target=lambda: None)
    assert result["process_completed"] and result["exit_code"] == 0


def _segfault():
    import ctypes
    import faulthandler
    faulthandler.disable()  # pytest's handler would print the child's traceback
    ctypes.string_at(0)


@pytest.mark.parametrize("target, code", [
    (lambda: 123, 0),
    (lambda: 1 / 0, 1),
    (lambda: sys.exit(3), 1),  # the exit request travels as an exception
    (lambda: os._exit(3), 3),
    (lambda: os._exit(7), 7),
    (lambda: os.kill(os.getpid(), signal.SIGKILL), -9),
    (_segfault, -11),
], ids=["returns", "raises", "sys-exit-3", "os-exit-3", "os-exit-7", "sigkill", "sigsegv"])
def test_exit_code_comes_from_the_child_status(target, code):
    result = combined_resource_monitor(target, 5, 0.01)
    assert result["process_completed"] is True
    assert result["exit_code"] == code


def test_child_state_and_unflushed_output_stay_in_the_child():
    # A pipe makes stdout block-buffered, and the child ends without flushing.
    result = run_python(
        "import sys, combined_taskgauge as c\n"
        "state = {'changed': False}\n"
        "def target():\n"
        "    state['changed'] = True\n"
        "    print('from the child')\n"
        "r = c.combined_resource_monitor(target, 5, 0.01)\n"
        "print(state['changed'], r['exit_code'])\n", env={"PYTHONUNBUFFERED": ""})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "False 0\n"


def test_time_out_stops_a_child_and_both_grandchildren(tmp_path):
    pids = tmp_path / "pids"

    def target():
        for ignore_term in (False, True):
            if os.fork() == 0:
                if ignore_term:  # only the SIGKILL that follows can stop this one
                    signal.signal(signal.SIGTERM, signal.SIG_IGN)
                with open(pids, "a") as f:
                    f.write(f"{os.getpid()}\n")
                while True:
                    time.sleep(1)
        while True:
            time.sleep(1)

    result = combined_resource_monitor(target, 0.3, 0.02)
    assert result["process_completed"] is False
    assert result["exit_code"] == 0
    assert result["max_process_count"] == 3
    assert result["sample_count"] > 0
    grandchildren = [int(p) for p in wait_for_lines(pids, 2)]
    end = time.monotonic() + 5
    while any(process_state(p) not in (None, "Z") for p in grandchildren) and time.monotonic() < end:
        time.sleep(0.01)
    assert [process_state(p) in (None, "Z") for p in grandchildren] == [True, True]


def test_time_out_of_zero_lets_the_child_finish():
    result = combined_resource_monitor(lambda: time.sleep(0.2), 0, 0.02)
    assert result["process_completed"] is True and result["exit_code"] == 0


def test_tree_size_counts_grandchildren_alive_together():
    def two_grandchildren():
        kids = []
        for _ in range(2):
            pid = os.fork()
            if pid == 0:
                time.sleep(0.3)
                os._exit(0)
            kids.append(pid)
        for pid in kids:
            os.waitpid(pid, 0)

    alone = combined_resource_monitor(lambda: time.sleep(0.1), 5, 0.01)
    family = combined_resource_monitor(two_grandchildren, 5, 0.01)
    assert alone["max_process_count"] == 1
    assert family["max_process_count"] == 3
    assert family["exit_code"] == 0


def test_child_that_ends_at_once_has_no_cpu_sample():
    result = combined_resource_monitor(lambda: os._exit(0), 5, 0.5)
    assert result["process_completed"] is True
    assert result["max_process_count"] == 1
    assert result["sample_count"] <= 1
    assert (result["cpu_max"], result["cpu_avg"]) == (0.0, 0.0)
    if result["sample_count"] == 0:
        assert (result["ram_max"], result["ram_avg"]) == (0.0, 0.0)


def _busy(seconds):
    # CPU seconds, not wall seconds: on a loaded host the spin gets a share
    # of a core, and the sampled share is checked against what it got.
    end = time.process_time() + seconds
    while time.process_time() < end:
        pass


def _spent_by_tree(truth: Path):
    """Writes what the process and its waited-for children used, by rusage."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    truth.write_text(repr(own.ru_utime + own.ru_stime + kids.ru_utime + kids.ru_stime))


def _sampled_against_spent(result, truth: Path) -> tuple[float, float]:
    """CPU seconds the samples' mean share gives over the run, and what the
    kernel counted for the tree. A loaded host lowers both alike; a share per
    host instead of per core, or a process left out, is half or double. (The
    mean is of samples, not of time: it drifts only when the monitor waits
    longer than its 0.1 s interval for a core and catches up with samples
    back to back, which a waking thread is not kept waiting for on a loaded
    host; at 2 ms it is, see test_combined_real_work.)"""
    return result["cpu_avg"] / 100 * result["execution_time_seconds"], float(truth.read_text())


def test_one_busy_core_is_about_100_percent(tmp_path):
    truth = tmp_path / "spent"
    result = combined_resource_monitor(lambda: (_busy(0.6), _spent_by_tree(truth)), 60, 0.1)
    # 0.6 CPU seconds take at least 0.6 s of wall time: six intervals or more.
    assert result["sample_count"] >= 5
    assert result["cpu_avg"] <= result["cpu_max"]
    seen, spent = _sampled_against_spent(result, truth)
    assert seen == pytest.approx(spent, rel=0.3), (seen, spent, result)


def test_cpu_of_a_grandchild_counts_while_the_child_idles(tmp_path):
    truth = tmp_path / "spent"

    def busy_grandchild():
        if os.fork() == 0:
            _busy(0.6)
            os._exit(0)
        os.wait()
        _spent_by_tree(truth)

    result = combined_resource_monitor(busy_grandchild, 60, 0.1)
    assert result["max_process_count"] == 2
    assert result["cpu_avg"] <= result["cpu_max"]
    seen, spent = _sampled_against_spent(result, truth)
    assert spent >= 0.6
    assert seen == pytest.approx(spent, rel=0.3), (seen, spent, result)


def test_two_busy_processes_are_summed(tmp_path):
    truth = tmp_path / "spent"

    def two_busy():
        if os.fork() == 0:
            _busy(0.6)
            os._exit(0)
        _busy(0.6)
        os.wait()
        _spent_by_tree(truth)

    result = combined_resource_monitor(two_busy, 60, 0.1)
    assert result["max_process_count"] == 2
    assert result["cpu_avg"] <= result["cpu_max"]
    seen, spent = _sampled_against_spent(result, truth)
    assert spent >= 1.2
    assert seen == pytest.approx(spent, rel=0.3), (seen, spent, result)


def test_touched_allocation_shows_in_ram_max():
    def allocate():
        block = b"\x01" * (300 * 1024 * 1024)
        time.sleep(0.3)
        del block

    result = combined_resource_monitor(allocate, 5, 0.02)
    assert result["ram_max"] >= 300
    assert 0 < result["ram_avg"] <= result["ram_max"]


def test_child_reaped_elsewhere_gives_the_cleanup_warning():
    # With SIGCHLD ignored the kernel reaps the child itself, so neither the
    # loop nor the final wait can.
    result = run_python(
        "import signal, time, combined_taskgauge as c\n"
        "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
        "r = c.combined_resource_monitor(lambda: time.sleep(0.05), 5, 0.01)\n"
        "print(r['process_completed'], r['exit_code'])\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "0"]
    assert result.stderr == "Warning: Could not wait for child process cleanup\n"


def test_target_can_log_while_another_thread_holds_the_handler_lock(tmp_path):
    # The interpreter's fork hooks let logging re-create its handlers' locks
    # in the child; without them the child's log call would wait forever on a
    # lock that the parent's other thread held at the fork.
    log = tmp_path / "child.log"
    result = run_python(
        "import logging, threading, time, combined_taskgauge as c\n"
        f"handler = logging.FileHandler({str(log)!r})\n"
        "logger = logging.getLogger('child')\n"
        "logger.addHandler(handler)\n"
        "held = threading.Event()\n"
        "def hold():\n"
        "    with handler.lock:\n"
        "        held.set()\n"
        "        time.sleep(0.5)\n"
        "threading.Thread(target=hold, daemon=True).start()\n"
        "held.wait()\n"
        "r = c.combined_resource_monitor(lambda: logger.warning('from the child'), 2, 0.02)\n"
        "print(r['process_completed'], r['exit_code'])\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "0"]
    assert log.read_text() == "from the child\n"
