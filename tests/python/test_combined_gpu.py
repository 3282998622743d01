"""combined_resource_monitor's GPU results, against the GPU library test
double: inventory, the child's own GPU use, the sampling thread's error
lines and balanced library sessions."""
import os
import time

import pytest

from combined_taskgauge import combined_resource_monitor
from conftest import run_python, wait_for_more_listings

GPU_KEYS = ["name", "architecture", "total_vram_mb", "gpu_util_mean", "gpu_util_max",
            "process_found", "process_has_memory", "memory_used_mb"]
NOTHING_SEEN = {"gpu_util_mean": 0.0, "gpu_util_max": 0, "process_found": False,
                "process_has_memory": False, "memory_used_mb": 0.0}


def use_gpu(gpu, line: str, listings: int = 8, seconds: float = 0.0):
    """A target that registers itself on a GPU ("DEVICE MEM [UTIL,...]") and
    stays until the sampling thread has listed processes `listings` more
    times (enough cycles for every reading, on either of two devices, however
    late a loaded host runs the thread), then `seconds` more."""
    register_path, log_path = str(gpu.register_path), str(gpu.log_path)

    def target():
        device, rest = line.split(" ", 1)
        with open(register_path, "a") as f:
            f.write(f"{device} {os.getpid()} {rest}\n")
        wait_for_more_listings(log_path, listings, 10.0)
        time.sleep(seconds)
    return target


def figures(entry):
    return {key: entry[key] for key in NOTHING_SEEN}


def test_without_any_gpu_library_cpu_and_memory_are_still_measured():
    result = run_python(
        "import combined_taskgauge as c\n"
        "r = c.combined_resource_monitor(lambda: None, 5, 0.01)\n"
        "print(r['gpu_stats'], r['gpu_error_msg'], r['process_completed'], sep='|')\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[]|No GPU support available or NVML initialization failed|True\n"
    assert result.stderr == ""


@pytest.mark.parametrize("lines, message", [
    ((), "No GPUs found"),
    (("device name=A", "fail nvmlInit_v2 5"), "No GPU support available or NVML initialization failed"),
    (("device name=A", "fail nvmlDeviceGetCount_v2 3"),
     "No GPU support available or NVML initialization failed"),
])
def test_runs_without_usable_gpus_say_why_and_start_no_thread(gpu, capfd, lines, message):
    gpu.use(*lines)
    result = combined_resource_monitor(lambda: None, 5, 0.01)
    assert result["gpu_stats"] == []
    assert result["gpu_error_msg"] == message
    assert capfd.readouterr().err == ""
    assert "nvmlDeviceGetHandleByIndex_v2" not in gpu.names()
    gpu.assert_balanced()


def test_inventory_names_architectures_and_memory(gpu):
    gpu.use("device major=8 minor=0 total=17179869184 name=Fake A100",
            "device major=8 minor=9 total=1048576 name=Fake L4",
            "device major=8 minor=6 total=0 name=Fake A10",
            "device major=7 minor=5 total=0 name=Fake T4",
            "device major=6 minor=1 total=0 name=Fake P4",
            "device major=9 minor=0 total=0 name=Fake H100",
            "fail nvmlDeviceGetName 3 5",
            "fail nvmlDeviceGetCudaComputeCapability 3 4",
            "fail nvmlDeviceGetMemoryInfo 3 0")
    result = combined_resource_monitor(lambda: None, 5, 0.01)
    assert result["gpu_error_msg"] == ""
    assert [list(entry) for entry in result["gpu_stats"]] == [GPU_KEYS] * 6
    assert [(e["name"], e["architecture"], e["total_vram_mb"]) for e in result["gpu_stats"]] == [
        ("Fake A100", "Ampere", 0.0),
        ("Fake L4", "Ada Lovelace", 1.0),
        ("Fake A10", "Unknown", 0.0),
        ("Fake T4", "Turing", 0.0),
        ("Fake P4", "Unknown", 0.0),
        ("Unknown", "Unknown", 0.0),
    ]
    gpu.use("device major=7 minor=0 total=17179869184 name=Fake V100")
    only = combined_resource_monitor(lambda: None, 5, 0.01)["gpu_stats"][0]
    assert (only["architecture"], only["total_vram_mb"]) == ("Volta", 16384.0)
    assert figures(only) == NOTHING_SEEN


def test_utilisation_readings_of_zero_are_not_samples(gpu):
    # Another process listed first, so a wrong record stride would show.
    gpu.use("device name=A total=17179869184", "process 0 1 8589934592 90,90,90,90,90,90,90,90")
    result = combined_resource_monitor(use_gpu(gpu, "0 1048576 0,40,60"), 5, 0.01)
    assert result["exit_code"] == 0
    assert figures(result["gpu_stats"][0]) == {
        "gpu_util_mean": 50.0, "gpu_util_max": 60, "process_found": True,
        "process_has_memory": True, "memory_used_mb": 1.0}
    gpu.assert_balanced()


def test_child_on_the_second_of_two_gpus(gpu):
    gpu.use("device name=A", "device name=B")
    result = combined_resource_monitor(use_gpu(gpu, "1 3145728 30"), 5, 0.01)
    first, second = result["gpu_stats"]
    assert figures(first) == NOTHING_SEEN
    assert figures(second) == {
        "gpu_util_mean": 30.0, "gpu_util_max": 30, "process_found": True,
        "process_has_memory": True, "memory_used_mb": 3.0}


def test_gpu_memory_without_utilisation(gpu):
    gpu.use("device name=A")
    result = combined_resource_monitor(use_gpu(gpu, "0 524288"), 5, 0.01)
    assert figures(result["gpu_stats"][0]) == {
        "gpu_util_mean": 0.0, "gpu_util_max": 0, "process_found": True,
        "process_has_memory": True, "memory_used_mb": 0.5}


def test_thread_handle_failure_is_one_line_and_nothing_is_sampled(gpu, capfd):
    gpu.use("device name=A", "device name=B", "fail nvmlDeviceGetHandleByIndex_v2 3 1")
    # The thread gives up before its first listing.
    target = use_gpu(gpu, "0 1048576 50", listings=0, seconds=0.1)
    result = combined_resource_monitor(target, 5, 0.01)
    assert capfd.readouterr().err == "Failed to get device 1: fake_nvml error 3\n"
    first, second = result["gpu_stats"]
    assert (second["name"], second["architecture"], second["total_vram_mb"]) == ("", "", 0.0)
    assert figures(first) == NOTHING_SEEN
    gpu.assert_balanced()


def test_library_sessions_balance_and_only_the_child_is_looked_for(gpu):
    gpu.use("device name=A", "device name=B")
    result = combined_resource_monitor(use_gpu(gpu, "0 1048576 20"), 5, 0.01)
    names = gpu.names()
    # One session for the inventory, one for the thread, each ended.
    assert names.count("nvmlInit_v2") == 2
    assert names.count("nvmlShutdown") == 2
    assert names[-1] == "nvmlShutdown"
    gpu.assert_balanced()
    # The child was the process looked for, and every call came from the parent.
    assert result["gpu_stats"][0]["process_found"] is True
    assert {args["pid"] for _, args, _ in gpu.calls()} == {str(os.getpid())}


def test_thread_that_cannot_start_leaves_no_child_behind(tmp_path):
    # The address-space limit leaves no room for the sampling thread's stack;
    # the library is loaded first, by a run that starts no thread.
    scenario = tmp_path / "gpu.scenario"
    scenario.write_text("device name=A\n")
    result = run_python(
        "import glob, os, resource, time, combined_taskgauge as c\n"
        "c.combined_resource_monitor(lambda: None, 5, 0.01)\n"
        f"os.environ['FAKE_NVML_SCENARIO'] = {str(scenario)!r}\n"
        "size = int(open('/proc/self/statm').read().split()[0]) * os.sysconf('SC_PAGE_SIZE')\n"
        "resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 20), resource.RLIM_INFINITY))\n"
        "try:\n"
        "    c.combined_resource_monitor(lambda: time.sleep(60), 5, 0.01)\n"
        "except RuntimeError:\n"
        "    print('RuntimeError')\n"
        "resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)\n"
        "print(repr(''.join(open(p).read() for p in glob.glob('/proc/self/task/*/children'))))\n",
        with_double=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["RuntimeError", "''"]
