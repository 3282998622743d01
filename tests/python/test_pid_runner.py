"""run_and_monitor_gpu_on_function: the callable's outcome from a forked
child, and the child's GPU use as the test double reports it."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import run_python, wait_for_more_listings
from taskgauge_pid import run_and_monitor_gpu_on_function

KEYS = ["gpu_util_mean", "gpu_util_max", "process_found", "process_has_memory",
        "memory_used_mb", "error_msg", "method_used", "num_samples",
        "execution_time_seconds", "function_success", "function_error", "monitored_pid",
        "function_result", "samples"]
MIB = 1 << 20

# Guards calls that would hang if the runner regressed; a passing run takes a
# fraction of this.
HANG_GUARD_SECONDS = 20


def raises_value_error():
    raise ValueError("boom")


def needs_an_argument(value):
    return value


def returns_unpicklable():
    return lambda: None


def kills_itself():
    os.kill(os.getpid(), signal.SIGKILL)


@pytest.mark.parametrize("target, success, result, error_start", [
    (lambda: {"answer": [42, "x"]}, True, {"answer": [42, "x"]}, ""),
    (lambda: None, True, None, ""),
    (raises_value_error, False, None, "ValueError: boom"),
    (needs_an_argument, False, None,
     "TypeError: needs_an_argument() missing 1 required positional argument: 'value'"),
    # The interpreter's own words: "Can't get local object" from Python 3.13 on.
    (returns_unpicklable, False, None,
     "AttributeError: Can't " + ("get" if sys.version_info >= (3, 13) else "pickle")
     + " local object"),
    (lambda: sys.exit(3), False, None, "SystemExit: 3"),
    (lambda: os._exit(0), False, None, "No result received from child process"),
    (kills_itself, False, None, "No result received from child process"),
], ids=["value", "none", "raises", "needs arguments", "return value pickle rejects",
        "sys.exit", "os._exit", "SIGKILL"])
def test_outcome_of_the_callable(target, success, result, error_start):
    got = run_and_monitor_gpu_on_function(target)
    assert list(got) == KEYS
    assert (got["function_success"], got["function_result"]) == (success, result)
    assert got["function_error"].startswith(error_start), got["function_error"]
    assert (success and got["function_error"] == "") or not success
    assert got["error_msg"] == ""
    assert got["method_used"] == "Separate Process GPU Monitoring"
    assert got["monitored_pid"] not in (0, os.getpid())
    assert got["execution_time_seconds"] > 0


def fail_to_decode(data):
    raise ValueError("damaged message")


# What the parent makes of the decoded message, whatever shape it has. The
# child always sends ("success", "payload"); the parent's pickle.loads is
# replaced to hand back the shapes a damaged or foreign message could give.
@pytest.mark.parametrize("decoded, success, result, error", [
    (lambda m: m, True, "payload", ""),
    (lambda m: list(m), True, "payload", ""),
    (lambda m: (b"success", m[1]), True, "payload", ""),
    (lambda m: ("error", "the child's text"), False, None, "the child's text"),
    (lambda m: ("error", b"as bytes"), False, None, "as bytes"),
    (lambda m: ("anything else", "goes to function_error"), False, None,
     "goes to function_error"),
    (lambda m: fail_to_decode(m), False, None,
     "Failed to deserialize result: ValueError: damaged message"),
    (lambda m: 5, False, None,
     "Failed to deserialize result: TypeError: 'int' object is not iterable"),
    (lambda m: ("success",), False, None,
     "Failed to deserialize result: IndexError: tuple index out of range"),
    (lambda m: (1, "x"), False, None, "Failed to deserialize result: Unable to cast"),
    (lambda m: ("error", 7), False, None, "Failed to deserialize result: Unable to cast"),
], ids=["tuple", "list", "bytes status", "error", "error as bytes", "other status",
        "loads raises", "not iterable", "one element", "status not text", "error not text"])
def test_decoding_the_message(monkeypatch, decoded, success, result, error):
    import pickle
    original = pickle.loads
    monkeypatch.setattr(pickle, "loads", lambda data: decoded(original(data)))
    got = run_and_monitor_gpu_on_function(lambda: "payload")
    assert (got["function_success"], got["function_result"]) == (success, result)
    assert got["function_error"].startswith(error), got["function_error"]
    assert error or got["function_error"] == ""


def test_the_child_is_a_reaped_copy_whose_changes_stay_there():
    seen = []

    def work():
        seen.append("child")
        time.sleep(0.05)
        return os.getpid()

    got = run_and_monitor_gpu_on_function(work)
    assert got["function_result"] == got["monitored_pid"]
    assert seen == []
    # Spans the fork to the reaping, so it covers the callable's own time.
    assert got["execution_time_seconds"] >= 0.05
    with pytest.raises(ChildProcessError):
        os.waitpid(got["monitored_pid"], os.WNOHANG)


def test_the_callable_is_rebuilt_from_its_serialised_form(monkeypatch):
    import cloudpickle
    calls = []

    def dumps(obj):
        calls.append(obj)
        return cloudpickle.cloudpickle.dumps(lambda: "rebuilt")

    monkeypatch.setattr(cloudpickle, "dumps", dumps)
    got = run_and_monitor_gpu_on_function(lambda: "original")
    assert got["function_result"] == "rebuilt"
    assert len(calls) == 1


def test_a_target_cloudpickle_cannot_serialise_never_runs(tmp_path):
    marker = tmp_path / "ran"

    class HoldsALock:
        def __init__(self):
            self.lock = threading.Lock()

        def __call__(self):
            marker.write_text("ran")

    got = run_and_monitor_gpu_on_function(HoldsALock())
    assert got["error_msg"].startswith(
        "Failed to serialize function: TypeError: cannot pickle '_thread.lock' object")
    assert (got["monitored_pid"], got["execution_time_seconds"]) == (0, 0.0)
    assert (got["function_success"], got["function_error"]) == (False, "")
    assert not marker.exists()


def test_dumps_returning_something_other_than_bytes(monkeypatch):
    import cloudpickle
    monkeypatch.setattr(cloudpickle, "dumps", lambda obj: "not bytes")
    got = run_and_monitor_gpu_on_function(lambda: 1)
    assert got["error_msg"] == ("Failed to serialize function: "
                                "Object of type 'str' is not an instance of 'bytes'")
    assert got["monitored_pid"] == 0


def test_without_cloudpickle_no_child_is_started():
    result = run_python(
        "import json, os, sys\n"
        "sys.modules['cloudpickle'] = None\n"
        "import taskgauge_pid\n"
        "forks = []\n"
        "os.register_at_fork(before=lambda: forks.append(1))\n"
        "r = taskgauge_pid.run_and_monitor_gpu_on_function(lambda: 1)\n"
        "print(json.dumps([r, len(forks)]))\n")
    assert result.returncode == 0, result.stderr
    got, forks = json.loads(result.stdout)
    assert list(got) == KEYS
    assert got == {
        "gpu_util_mean": 0.0, "gpu_util_max": 0, "process_found": False,
        "process_has_memory": False, "memory_used_mb": 0,
        "error_msg": "cloudpickle not available. Please install with: pip install cloudpickle",
        "method_used": "Separate Process GPU Monitoring", "num_samples": 0,
        "execution_time_seconds": 0.0, "function_success": False, "function_error": "",
        "monitored_pid": 0, "function_result": None, "samples": []}
    assert forks == 0


def guarded(code: str) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter in a session of its own, so that on a
    hang the whole group (the hung child included) is killed, not left behind."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "FAKE_NVML_SCENARIO")}
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, cwd="/",
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=HANG_GUARD_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail("the call hung")
    assert proc.returncode == 0, err
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def test_a_ten_mebibyte_result_arrives_whole():
    result = guarded(
        "import hashlib, json, taskgauge_pid\n"
        "payload = bytes(range(256)) * (10 * 4096)\n"
        "r = taskgauge_pid.run_and_monitor_gpu_on_function(lambda: payload)\n"
        "print(json.dumps([r['function_success'], r['function_error'],\n"
        "                  r['function_result'] == payload, len(r['function_result'] or b'')]))\n")
    assert json.loads(result.stdout) == [True, "", True, 10 * MIB]


def test_a_process_the_child_leaves_behind_does_not_hold_the_call():
    # The grandchild keeps the result pipe's write end and waits for us.
    result = guarded(
        "import json, os, taskgauge_pid\n"
        "release_r, release_w = os.pipe()\n"
        "def work():\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        os.close(release_w)\n"
        "        os.read(release_r, 1)\n"
        "        os._exit(0)\n"
        "    return pid\n"
        "r = taskgauge_pid.run_and_monitor_gpu_on_function(work)\n"
        "grandchild = r['function_result']\n"
        "os.kill(grandchild, 0)\n"
        "os.close(release_w)\n"
        "print(json.dumps([r['function_success'], r['function_error']]))\n")
    assert json.loads(result.stdout) == [True, ""]


def test_a_lock_held_by_another_thread_at_the_fork_does_not_hang_the_child():
    # Another thread holds the logging handler's lock across the fork; the
    # child logs through that handler. logging reinitialises its locks in the
    # interpreter's after-fork hook, which a plain fork would skip.
    result = guarded(
        "import json, logging, sys, threading, taskgauge_pid\n"
        "handler = logging.StreamHandler(sys.stderr)\n"
        "log = logging.getLogger('held')\n"
        "log.addHandler(handler)\n"
        "log.propagate = False\n"
        "held, release = threading.Event(), threading.Event()\n"
        "def hold():\n"
        "    handler.acquire()\n"
        "    held.set()\n"
        "    release.wait()\n"
        "    handler.release()\n"
        "holder = threading.Thread(target=hold)\n"
        "holder.start()\n"
        "held.wait()\n"
        "def work():\n"
        "    log.warning('logged from the child')\n"
        "    return 'done'\n"
        "r = taskgauge_pid.run_and_monitor_gpu_on_function(work)\n"
        "release.set()\n"
        "holder.join()\n"
        "print(json.dumps([r['function_success'], r['function_result'], r['function_error']]))\n")
    assert json.loads(result.stdout) == [True, "done", ""]
    assert "logged from the child" in result.stderr


def register_and_wait(register_path, log_path, lines, cycles):
    """In the child: register with the double, then wait until the parent's
    sampling thread has listed processes `cycles` more times."""
    for line in lines:
        tmp = f"{register_path}.{os.getpid()}"
        with open(tmp, "w") as f:
            f.write(line.format(pid=os.getpid()) + "\n")
        os.replace(tmp, register_path)
        wait_for_more_listings(log_path, cycles, 1.5)


def test_sampling_thread_records_the_childs_readings_and_peak_memory(gpu):
    gpu.use("device name=Fake GPU", "process 0 777 999999999 90,90,90,90")
    register, log = str(gpu.register_path), str(gpu.log_path)

    def work():
        register_and_wait(register, log, [f"0 {{pid}} {5 * MIB + 3} 40,0,60",
                                          f"0 {{pid}} {2 * MIB}"], cycles=4)
        return "used the GPU"

    got = run_and_monitor_gpu_on_function(work, interval=0.01)
    assert got["function_result"] == "used the GPU"
    assert got["samples"] == [40.0, 60.0]
    assert (got["num_samples"], got["gpu_util_mean"], got["gpu_util_max"]) == (2, 50.0, 60)
    assert (got["process_found"], got["process_has_memory"]) == (True, True)
    assert got["memory_used_mb"] == 5
    assert got["error_msg"] == ""
    assert gpu.names()[0] == "nvmlInit_v2" and gpu.names()[-1] == "nvmlShutdown"
    gpu.assert_balanced()


def test_a_child_that_reads_zero_throughout_is_found_without_samples(gpu):
    gpu.use("device name=Fake GPU")
    register, log = str(gpu.register_path), str(gpu.log_path)

    def work():
        register_and_wait(register, log, [f"0 {{pid}} {MIB - 1} 0,0,0"], cycles=3)

    got = run_and_monitor_gpu_on_function(work, interval=0)
    assert got["function_success"] is True
    assert (got["process_found"], got["process_has_memory"], got["memory_used_mb"]) == (
        True, True, 0)
    assert (got["num_samples"], got["gpu_util_mean"], got["samples"]) == (0, 0.0, [])


@pytest.mark.parametrize("scenario", [
    ["device name=Only", "fail nvmlDeviceGetHandleByIndex_v2 3"],
    ["device name=Only", "fail nvmlInit_v2 3"],
], ids=["no device", "init fails"])
def test_without_a_usable_gpu_the_callable_still_runs(gpu, scenario):
    gpu.use(*scenario)
    got = run_and_monitor_gpu_on_function(lambda: "ran", gpu_index=0)
    assert (got["function_success"], got["function_result"]) == (True, "ran")
    assert (got["process_found"], got["memory_used_mb"], got["num_samples"]) == (False, 0, 0)
    assert (got["gpu_util_mean"], got["error_msg"]) == (0.0, "")
    assert "nvmlDeviceGetProcessUtilization" not in gpu.names()
    gpu.assert_balanced()


def test_without_any_gpu_library_the_callable_still_runs():
    result = run_python("import json, taskgauge_pid\n"
                        "r = taskgauge_pid.run_and_monitor_gpu_on_function(lambda: 7)\n"
                        "print(json.dumps(r))")
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    assert (got["function_success"], got["function_result"], got["error_msg"]) == (True, 7, "")
    assert (got["process_found"], got["num_samples"]) == (False, 0)
