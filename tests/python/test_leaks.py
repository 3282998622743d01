"""Each public function, called 300 times in one process on its success and
failure paths, gives back every descriptor, thread and child process it
took, and the caller's resident memory levels off."""
import json
import os
import threading
import time

import pytest

import process_counts
from conftest import HERE, run_python

TWO_GPUS = ("device name=First total=17179869184", "device major=7 minor=5 name=Second",
            "process 0 4242 1048576 30,50,70", "process 1 4242 2097152 10")


def in_fresh_interpreter(setup: str, call: str, times: int = 300) -> dict:
    """check_repeated in a new interpreter with no GPU library reachable."""
    result = run_python(
        f"import json, sys\nsys.path.insert(0, {str(HERE)!r})\nimport process_counts\n"
        f"{setup}\n"
        f"print(json.dumps(process_counts.check_repeated(lambda: {call}, times={times})))\n",
        # A hang guard, not a speed target: 330 calls of a tree of forks take
        # about 15 s here, several times that under the sanitizer (whose
        # shadow memory every fork copies) on a loaded host.
        timeout=600 if process_counts.under_address_sanitizer() else 180)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("scenario, gpu_index", [
    (TWO_GPUS, 1),
    (("device name=Only", "fail nvmlInit_v2 3"), 0),
    (("device name=Only", "fail nvmlDeviceGetHandleByIndex_v2 3"), 0),
    (TWO_GPUS + ("fail nvmlDeviceGetProcessUtilization 3 1",), 1),
], ids=["samples", "init fails", "handle fails", "queries fail"])
def test_sampler(gpu, scenario, gpu_index):
    from taskgauge_pid import monitor_gpu_util_by_pid
    gpu.use(*scenario)
    process_counts.check_repeated(
        lambda: monitor_gpu_util_by_pid(4242, gpu_index, 2, 0.001))
    gpu.assert_balanced()


def test_sampler_without_a_gpu_library():
    in_fresh_interpreter("import taskgauge_pid",
                         "taskgauge_pid.monitor_gpu_util_by_pid(7, 0, 2, 0.001)")


@pytest.mark.parametrize("scenario", [
    TWO_GPUS,
    ("device name=Only", "process 0 1 1", "fail nvmlDeviceGetComputeRunningProcesses_v3 3"),
], ids=["lists", "query fails"])
def test_listing(gpu, scenario):
    from taskgauge_pid import list_gpu_processes
    gpu.use(*scenario)
    process_counts.check_repeated(lambda: list_gpu_processes(0))
    gpu.assert_balanced()


def test_listing_without_a_gpu_library():
    in_fresh_interpreter("import taskgauge_pid", "taskgauge_pid.list_gpu_processes(0)")


def raises():
    raise ValueError("boom")


class HoldsALock:
    """cloudpickle cannot serialise it, so no child is started."""

    def __init__(self):
        self.lock = threading.Lock()

    def __call__(self):
        return 1


@pytest.mark.parametrize("target", [
    lambda: {"a": [1, 2, 3]}, raises, lambda: os._exit(0), HoldsALock(),
], ids=["returns", "raises", "ends without a message", "cannot be serialised"])
def test_runner(gpu, target):
    from taskgauge_pid import run_and_monitor_gpu_on_function
    gpu.use(*TWO_GPUS)
    process_counts.check_repeated(lambda: run_and_monitor_gpu_on_function(target, 0, 0.001))
    gpu.assert_balanced()


def test_runner_without_a_gpu_library():
    in_fresh_interpreter("import taskgauge_pid",
                         "taskgauge_pid.run_and_monitor_gpu_on_function(lambda: 1, 0, 0.001)")


def sleeps():
    time.sleep(10)


def exits_with_3():
    os._exit(3)


# A time-out costs its 100 ms grace between SIGTERM and SIGKILL, so that
# path runs fewer times to keep the test quick.
@pytest.mark.parametrize("target, timeout, times, scenario", [
    (lambda: None, 5, 300, TWO_GPUS),
    (raises, 5, 300, TWO_GPUS),
    (exits_with_3, 5, 300, TWO_GPUS),
    (lambda: None, 5, 300, ("device name=A", "fail nvmlInit_v2 3")),
    (lambda: None, 5, 300, TWO_GPUS + ("fail nvmlDeviceGetHandleByIndex_v2 3 1",)),
    (sleeps, 0.02, 50, TWO_GPUS),
], ids=["returns", "raises", "ends itself", "no GPU", "sampling thread fails", "time-out"])
def test_combined_monitor(gpu, target, timeout, times, scenario):
    from combined_taskgauge import combined_resource_monitor
    gpu.use(*scenario)
    process_counts.check_repeated(lambda: combined_resource_monitor(target, timeout, 0.001),
                                  times=times, warm_up=min(30, times // 5))
    gpu.assert_balanced()


@pytest.mark.parametrize("start", ["fork", "forkserver"])
def test_run(start):
    """A forked call and a fork server's call: nothing but the server, which
    stays for the process's later calls, is kept."""
    in_fresh_interpreter("import taskgauge\nfrom taskgauge.launch import _forkserver\n"
                         "_forkserver.start_server()",
                         f"taskgauge.run(int, start={start!r}, interval=0.01, gpu=False)")


def test_combined_monitor_without_a_gpu_library():
    in_fresh_interpreter("import combined_taskgauge",
                         "combined_taskgauge.combined_resource_monitor(lambda: None, 5, 0.001)")


# A tree of members gives the monitors descriptors to keep (each member's
# stat, statm and child lists); they must all be given back by the end of
# each call, also when the descriptor limit is low and most members are read
# by opening and closing their files.
TREE_SETUP = """
import os, resource, time
def with_a_tree():
    kids = []
    for _ in range(8):
        pid = os.fork()
        if pid == 0:
            time.sleep(0.01)
            os._exit(0)
        kids.append(pid)
    for pid in kids:
        os.waitpid(pid, 0)
    return b"", 0
"""
LOWERED = "resource.setrlimit(resource.RLIMIT_NOFILE, (40, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))"


@pytest.mark.parametrize("limit", ["", LOWERED], ids=["default limit", "descriptor limit 40"])
@pytest.mark.parametrize("setup, call", [
    ("import combined_taskgauge",
     "combined_taskgauge.combined_resource_monitor(with_a_tree, 5, 0.002)"),
    ("from taskgauge import _engine",
     "_engine.measure_fork(with_a_tree, interval=0.002)"),
], ids=["combined monitor", "engine"])
def test_kept_descriptors_are_given_back(setup, call, limit):
    in_fresh_interpreter(f"{setup}\n{TREE_SETUP}\n{limit}", call)


# The descriptors kept stay within a quarter of the soft limit however large
# the tree: the measured tree counts the caller's open descriptors while it
# is being sampled. Each monitor must still see every member.
BUDGET_SCRIPT = """
import json, os, resource, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
caller = os.getpid()
MEMBERS = 60

def tree():
    start = os.pipe()
    kids = []
    for _ in range(MEMBERS):
        pid = os.fork()
        if pid == 0:
            os.close(start[1])
            os.read(start[0], 1)
            os._exit(0)
        kids.append(pid)
    most = 0
    for _ in range(15):
        time.sleep(0.01)
        most = max(most, len(os.listdir(f"/proc/{caller}/fd")))
    os.close(start[1])
    for pid in kids:
        os.waitpid(pid, 0)
    with open(sys.argv[1], "w") as f:
        f.write(str(most))
    return b"", 0

before = len(os.listdir("/proc/self/fd"))
if sys.argv[2] == "combined":
    import combined_taskgauge
    seen = combined_taskgauge.combined_resource_monitor(tree, 10, 0.005)["max_process_count"]
else:
    from taskgauge import _engine
    seen = _engine.measure_fork(tree, interval=0.005)["max_processes"]
print(json.dumps({"before": before, "most": int(open(sys.argv[1]).read()), "seen": seen,
                  "after": len(os.listdir("/proc/self/fd"))}))
"""


@pytest.mark.parametrize("monitor, members_seen", [("combined", 61), ("engine", 61)])
def test_kept_descriptors_stay_within_the_budget(tmp_path, monitor, members_seen):
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", BUDGET_SCRIPT, str(tmp_path / "most"), monitor],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    figures = json.loads(out.stdout)
    # The callable itself is a member too (the combined monitor counts the
    # child; the engine counts the child, not its supervisor).
    assert figures["seen"] == members_seen
    # 64 // 4 = 16 kept at most, a few for the measurement's own pipes, the
    # engine's three pressure files of its group (kept open like cpu.stat,
    # read at every sample), and the one file the sampler has open while it
    # reads a member it keeps nothing of (quietly the child's looks seldom
    # land in that moment; on a loaded host, where the sampler is preempted
    # mid-read, they do).
    pressure_files = 3 if monitor == "engine" else 0
    assert figures["most"] <= figures["before"] + 16 + 6 + pressure_files + 1, figures
    assert figures["after"] == figures["before"]
