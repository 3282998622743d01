"""monitor_gpu_util_by_pid against the GPU library test double."""
import json

import pytest

from conftest import run_python
from taskgauge_pid import monitor_gpu_util_by_pid

KEYS = ["gpu_util_mean", "gpu_util_max", "process_found", "process_has_memory",
        "memory_used_mb", "error_msg", "method_used", "num_samples", "monitored_pid",
        "samples"]

# A second process on the device, so a wrong entry stride or a scan that does
# not match on pid shows.
NEIGHBOUR = "process 0 777 999999999999 90,95,99,91,92,93,94,96,97,98"


def initial(pid, error=""):
    return {"gpu_util_mean": 0.0, "gpu_util_max": 0, "process_found": False,
            "process_has_memory": False, "memory_used_mb": 0, "error_msg": error,
            "method_used": "Enhanced NVML", "num_samples": 0, "monitored_pid": pid,
            "samples": []}


def utilisation_stamps(gpu):
    return [int(args["ts"]) for name, args, _ in gpu.calls()
            if name == "nvmlDeviceGetProcessUtilization"]


def test_readings_give_mean_max_and_samples_in_order(gpu):
    gpu.use("device name=Fake GPU", NEIGHBOUR, "process 0 4242 3145728 30,50,70")
    result = monitor_gpu_util_by_pid(4242, num_samples=3, interval_seconds=0.01)
    assert list(result) == KEYS
    assert result == {"gpu_util_mean": 50.0, "gpu_util_max": 70, "process_found": True,
                      "process_has_memory": True, "memory_used_mb": 3, "error_msg": "",
                      "method_used": "Enhanced NVML", "num_samples": 3,
                      "monitored_pid": 4242, "samples": [30.0, 50.0, 70.0]}
    assert gpu.names() == (["nvmlInit_v2", "nvmlDeviceGetHandleByIndex_v2",
                            "nvmlDeviceGetComputeRunningProcesses_v3"]
                           + ["nvmlDeviceGetProcessUtilization"] * 3 + ["nvmlShutdown"])


def test_zero_readings_are_skipped_and_the_ladder_is_walked_to_its_end(gpu):
    gpu.use("device name=Fake GPU", NEIGHBOUR, "process 0 4242 1048576 30,0,70")
    result = monitor_gpu_util_by_pid(4242, num_samples=3, interval_seconds=0)
    assert result["samples"] == [30.0, 70.0]
    assert (result["num_samples"], result["gpu_util_mean"]) == (2, 50.0)
    # The middle sample found only a 0 and tried every stamp of the ladder.
    assert utilisation_stamps(gpu) == [500, 500, 1000, 2000, 5000, 10000, 500]
    gpu.assert_balanced()


def test_ten_requested_four_recorded(gpu):
    gpu.use("device name=Fake GPU", NEIGHBOUR, "process 0 4242 1048576 10,20,30,45")
    result = monitor_gpu_util_by_pid(4242, num_samples=10, interval_seconds=0)
    assert result["num_samples"] == 4
    assert result["samples"] == [10.0, 20.0, 30.0, 45.0]
    assert (result["gpu_util_mean"], result["gpu_util_max"]) == (26.25, 45)
    assert utilisation_stamps(gpu) == [500] * 4 + [500, 1000, 2000, 5000, 10000] * 6
    gpu.assert_balanced()


def test_zero_samples_makes_no_utilisation_query_but_reads_memory(gpu):
    gpu.use("device name=Fake GPU", NEIGHBOUR, "process 0 4242 5242880 30")
    result = monitor_gpu_util_by_pid(4242, num_samples=0)
    assert result == {**initial(4242), "process_has_memory": True, "memory_used_mb": 5}
    assert "nvmlDeviceGetProcessUtilization" not in gpu.names()
    assert gpu.names().count("nvmlDeviceGetComputeRunningProcesses_v3") == 1
    gpu.assert_balanced()


@pytest.mark.parametrize("used_bytes, mb", [(1048575, 0), (1048576, 1), (0, 0)])
def test_memory_is_shown_in_whole_mebibytes(gpu, used_bytes, mb):
    gpu.use("device name=Fake GPU", NEIGHBOUR, f"process 0 4242 {used_bytes}")
    result = monitor_gpu_util_by_pid(4242, num_samples=1)
    assert (result["process_has_memory"], result["memory_used_mb"]) == (True, mb)


def test_idle_process_is_on_the_gpu_but_not_found(gpu):
    gpu.use("device name=Fake GPU", NEIGHBOUR, "process 0 4242 2097152 0,0")
    result = monitor_gpu_util_by_pid(4242, num_samples=2, interval_seconds=0)
    assert result == {**initial(4242), "process_has_memory": True, "memory_used_mb": 2}


def test_process_in_no_list_gives_initial_values(gpu):
    gpu.use("device name=Fake GPU", NEIGHBOUR)
    assert monitor_gpu_util_by_pid(4242, num_samples=2, interval_seconds=0) == initial(4242)
    gpu.assert_balanced()


def test_failed_process_list_leaves_memory_out_but_samples_go_on(gpu):
    gpu.use("device name=Fake GPU", "process 0 4242 2097152 60",
            "fail nvmlDeviceGetComputeRunningProcesses_v3 3")
    result = monitor_gpu_util_by_pid(4242, num_samples=1)
    assert (result["process_has_memory"], result["memory_used_mb"]) == (False, 0)
    assert (result["samples"], result["error_msg"]) == ([60.0], "")


def test_utilisation_failures_record_nothing(gpu):
    gpu.use("device name=Fake GPU", "process 0 4242 2097152 60",
            "fail nvmlDeviceGetProcessUtilization 3")
    result = monitor_gpu_util_by_pid(4242, num_samples=2, interval_seconds=0)
    assert result == {**initial(4242), "process_has_memory": True, "memory_used_mb": 2}
    assert utilisation_stamps(gpu) == [500, 1000, 2000, 5000, 10000] * 2


def test_device_that_cannot_be_had_reports_the_library_text(gpu):
    gpu.use("device name=First", "device name=Second", "process 1 4242 1048576 30",
            "fail nvmlDeviceGetHandleByIndex_v2 5 1")
    result = monitor_gpu_util_by_pid(4242, gpu_index=1)
    assert result == initial(4242, "Failed to get device: fake_nvml error 5")
    assert gpu.names()[-1] == "nvmlShutdown"
    gpu.assert_balanced()


def test_init_failure_reports_the_library_text_and_never_shuts_down(gpu):
    gpu.use("device name=Fake GPU", "fail nvmlInit_v2 3")
    result = monitor_gpu_util_by_pid(4242)
    assert result == initial(4242, "NVML init failed: fake_nvml error 3")
    assert "nvmlShutdown" not in gpu.names()


def test_without_any_gpu_library_the_init_failure_names_it():
    result = run_python("import json, taskgauge_pid\n"
                        "print(json.dumps(taskgauge_pid.monitor_gpu_util_by_pid(7)))")
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    assert got["error_msg"].startswith("NVML init failed: ")
    assert "libnvidia-ml.so.1" in got["error_msg"]
    assert got == initial(7, got["error_msg"])
    assert result.stderr == ""
