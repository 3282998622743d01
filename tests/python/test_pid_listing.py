"""list_gpu_processes against the GPU library test double."""
import json

import pytest

from conftest import run_python
from taskgauge_pid import list_gpu_processes

MIB = 1 << 20


def test_processes_in_the_library_order_with_whole_mebibytes(gpu):
    gpu.use("device name=Fake GPU",
            f"process 0 4242 {1536 * MIB + 5}",
            f"process 0 17 {MIB - 1} 30",
            "process 0 9000 0")
    listed = list_gpu_processes()
    assert [list(entry) for entry in listed] == [["pid", "memory_mb", "type"]] * 3
    assert listed == [
        {"pid": 4242, "memory_mb": 1536, "type": "memory_allocated"},
        {"pid": 17, "memory_mb": 0, "type": "memory_allocated"},
        {"pid": 9000, "memory_mb": 0, "type": "memory_allocated"},
    ]
    assert gpu.names() == ["nvmlInit_v2", "nvmlDeviceGetHandleByIndex_v2",
                           "nvmlDeviceGetComputeRunningProcesses_v3", "nvmlShutdown"]


def test_the_index_selects_the_device(gpu):
    gpu.use("device name=First", "device name=Second",
            f"process 0 1 {MIB}", f"process 1 2 {2 * MIB}", f"process 1 3 {3 * MIB}")
    assert [(p["pid"], p["memory_mb"]) for p in list_gpu_processes(1)] == [(2, 2), (3, 3)]
    assert [p["pid"] for p in list_gpu_processes(0)] == [1]


@pytest.mark.parametrize("scenario, index", [
    (["device name=Idle GPU"], 0),
    (["device name=Only", "process 0 5 1048576"], 1),
    (["device name=Fake", "process 0 5 1048576", "fail nvmlDeviceGetHandleByIndex_v2 3"], 0),
    (["device name=Fake", "process 0 5 1048576",
      "fail nvmlDeviceGetComputeRunningProcesses_v3 3"], 0),
    (["device name=Fake", "process 0 5 1048576", "fail nvmlInit_v2 3"], 0),
], ids=["no processes", "no such device", "handle fails", "process list fails", "init fails"])
def test_every_failure_is_an_empty_list(gpu, scenario, index):
    gpu.use(*scenario)
    assert list_gpu_processes(index) == []
    gpu.assert_balanced()


def test_without_any_gpu_library_the_list_is_empty():
    result = run_python("import json, taskgauge_pid\n"
                        "print(json.dumps(taskgauge_pid.list_gpu_processes()))")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == []
    assert result.stderr == ""
