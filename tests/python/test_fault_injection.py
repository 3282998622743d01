"""Every GPU library operation each function calls, made to fail in turn
(per device where the operation takes one), through the GPU library test
double: the result and the standard-error lines each failure must give, no
crash, and library sessions that balance."""
import os

import pytest

from combined_taskgauge import combined_resource_monitor
from taskgauge_pid import list_gpu_processes, monitor_gpu_util_by_pid, run_and_monitor_gpu_on_function

from conftest import wait_for_more_listings

MIB = 1 << 20
TWO_GPUS = ("device major=8 minor=0 total=17179869184 name=Fake A100",
            "device major=7 minor=5 total=1073741824 name=Fake T4")
# What the measured child registers on each device: memory, then readings.
CHILD_ON = {0: f"{3 * MIB} 40,60", 1: f"{MIB} 20"}
NOTHING_SEEN = {"gpu_util_mean": 0.0, "gpu_util_max": 0, "process_found": False,
                "process_has_memory": False, "memory_used_mb": 0.0}
ERR = "fake_nvml error 3"


def register_and_wait(register_path, log_path, cycles: int, cap_seconds: float = 5.0):
    """A target that registers itself on both GPUs, then waits until the
    parent's sampling thread has listed processes `cycles` more times (0:
    returns at once, for runs in which no thread samples)."""
    def target():
        with open(register_path, "a") as f:
            f.write("".join(f"{d} {os.getpid()} {line}\n" for d, line in CHILD_ON.items()))
        wait_for_more_listings(log_path, cycles, cap_seconds)
        return "done"
    return target


# ---------------------------------------------------------------- combined

def gpu_entry(index, **changes):
    entry = {
        0: {"name": "Fake A100", "architecture": "Ampere", "total_vram_mb": 16384.0,
            "gpu_util_mean": 50.0, "gpu_util_max": 60, "process_found": True,
            "process_has_memory": True, "memory_used_mb": 3.0},
        1: {"name": "Fake T4", "architecture": "Turing", "total_vram_mb": 1024.0,
            "gpu_util_mean": 20.0, "gpu_util_max": 20, "process_found": True,
            "process_has_memory": True, "memory_used_mb": 1.0},
    }[index]
    return {**entry, **changes}


def unsampled(index, **changes):
    return gpu_entry(index, **NOTHING_SEEN, **changes)


NO_GPU = "No GPU support available or NVML initialization failed"
NO_HANDLE = {"name": "", "architecture": "", "total_vram_mb": 0.0}

# fault lines -> (gpu_stats, gpu_error_msg, stderr, the thread samples)
COMBINED_FAULTS = {
    "none": ((), [gpu_entry(0), gpu_entry(1)], "", "", True),
    "init": (("fail nvmlInit_v2 3",), [], NO_GPU, "", False),
    "thread init": (("fail nvmlInit_v2 3 call=2",), [unsampled(0), unsampled(1)], "",
                    f"NVML init failed: {ERR}\n", False),
    "count": (("fail nvmlDeviceGetCount_v2 3",), [], NO_GPU, "", False),
    "count is 0": (("count 0",), [], "No GPUs found", "", False),
    "handle 0": (("fail nvmlDeviceGetHandleByIndex_v2 3 0",),
                 [unsampled(0, **NO_HANDLE), unsampled(1)], "",
                 f"Failed to get device 0: {ERR}\n", False),
    "handle 1": (("fail nvmlDeviceGetHandleByIndex_v2 3 1",),
                 [unsampled(0), unsampled(1, **NO_HANDLE)], "",
                 f"Failed to get device 1: {ERR}\n", False),
    "inventory handle 0": (("fail nvmlDeviceGetHandleByIndex_v2 3 0 call=1",),
                           [gpu_entry(0, **NO_HANDLE), gpu_entry(1)], "", "", True),
    "inventory handle 1": (("fail nvmlDeviceGetHandleByIndex_v2 3 1 call=1",),
                           [gpu_entry(0), gpu_entry(1, **NO_HANDLE)], "", "", True),
    "thread handle 0": (("fail nvmlDeviceGetHandleByIndex_v2 3 0 call=2",),
                        [unsampled(0), unsampled(1)], "",
                        f"Failed to get device 0: {ERR}\n", False),
    "thread handle 1": (("fail nvmlDeviceGetHandleByIndex_v2 3 1 call=2",),
                        [unsampled(0), unsampled(1)], "",
                        f"Failed to get device 1: {ERR}\n", False),
    "name 0": (("fail nvmlDeviceGetName 3 0",), [gpu_entry(0, name="Unknown"), gpu_entry(1)],
               "", "", True),
    "name 1": (("fail nvmlDeviceGetName 3 1",), [gpu_entry(0), gpu_entry(1, name="Unknown")],
               "", "", True),
    "capability 0": (("fail nvmlDeviceGetCudaComputeCapability 3 0",),
                     [gpu_entry(0, architecture="Unknown"), gpu_entry(1)], "", "", True),
    "capability 1": (("fail nvmlDeviceGetCudaComputeCapability 3 1",),
                     [gpu_entry(0), gpu_entry(1, architecture="Unknown")], "", "", True),
    "memory 0": (("fail nvmlDeviceGetMemoryInfo 3 0",),
                 [gpu_entry(0, total_vram_mb=0.0), gpu_entry(1)], "", "", True),
    "memory 1": (("fail nvmlDeviceGetMemoryInfo 3 1",),
                 [gpu_entry(0), gpu_entry(1, total_vram_mb=0.0)], "", "", True),
    "process list 0": (("fail nvmlDeviceGetComputeRunningProcesses_v3 3 0",),
                       [gpu_entry(0, process_found=False, process_has_memory=False,
                                  memory_used_mb=0.0), gpu_entry(1)], "", "", True),
    "process list 1": (("fail nvmlDeviceGetComputeRunningProcesses_v3 3 1",),
                       [gpu_entry(0), gpu_entry(1, process_found=False, process_has_memory=False,
                                                memory_used_mb=0.0)], "", "", True),
    "utilisation 0": (("fail nvmlDeviceGetProcessUtilization 3 0",),
                      [gpu_entry(0, gpu_util_mean=0.0, gpu_util_max=0), gpu_entry(1)], "", "",
                      True),
    "utilisation 1": (("fail nvmlDeviceGetProcessUtilization 3 1",),
                      [gpu_entry(0), gpu_entry(1, gpu_util_mean=0.0, gpu_util_max=0)], "", "",
                      True),
    "shutdown": (("fail nvmlShutdown 3",), [gpu_entry(0), gpu_entry(1)], "", "", True),
}


@pytest.mark.parametrize("fault", list(COMBINED_FAULTS))
def test_combined_monitor(gpu, capfd, fault):
    lines, gpu_stats, message, stderr, samples = COMBINED_FAULTS[fault]
    gpu.use(*TWO_GPUS, *lines)
    target = register_and_wait(gpu.register_path, gpu.log_path, cycles=6 if samples else 0)
    result = combined_resource_monitor(target, 5, 0.01)
    assert (result["process_completed"], result["exit_code"]) == (True, 0)
    assert result["gpu_stats"] == gpu_stats
    assert result["gpu_error_msg"] == message
    assert capfd.readouterr().err == stderr
    # Where nothing is sampled, the thread never got to query.
    assert samples or "nvmlDeviceGetComputeRunningProcesses_v3" not in gpu.names()
    gpu.assert_balanced()


# ---------------------------------------------------------------- taskgauge_pid

SAMPLER_GPUS = (*TWO_GPUS, "process 0 17 999999999 90,90,90",
                f"process 0 4242 {3 * MIB} 30,50,70", f"process 1 4242 {MIB} 20")
SAMPLED = {
    0: {"gpu_util_mean": 50.0, "gpu_util_max": 70, "process_found": True,
        "process_has_memory": True, "memory_used_mb": 3, "error_msg": "",
        "method_used": "Enhanced NVML", "num_samples": 3, "monitored_pid": 4242,
        "samples": [30.0, 50.0, 70.0]},
    1: {"gpu_util_mean": 20.0, "gpu_util_max": 20, "process_found": True,
        "process_has_memory": True, "memory_used_mb": 1, "error_msg": "",
        "method_used": "Enhanced NVML", "num_samples": 1, "monitored_pid": 4242,
        "samples": [20.0]},
}
NO_READINGS = {"gpu_util_mean": 0.0, "gpu_util_max": 0, "process_found": False,
               "num_samples": 0, "samples": []}
NO_MEMORY = {"process_has_memory": False, "memory_used_mb": 0}
INITIAL = {**NO_READINGS, **NO_MEMORY}

# fault line -> the changes it makes on (device 0, device 1)
SAMPLER_FAULTS = {
    "none": ((), {}, {}),
    "init": (("fail nvmlInit_v2 3",), {**INITIAL, "error_msg": f"NVML init failed: {ERR}"},
             {**INITIAL, "error_msg": f"NVML init failed: {ERR}"}),
    "handle 0": (("fail nvmlDeviceGetHandleByIndex_v2 3 0",),
                 {**INITIAL, "error_msg": f"Failed to get device: {ERR}"}, {}),
    "handle 1": (("fail nvmlDeviceGetHandleByIndex_v2 3 1",), {},
                 {**INITIAL, "error_msg": f"Failed to get device: {ERR}"}),
    "process list 0": (("fail nvmlDeviceGetComputeRunningProcesses_v3 3 0",), NO_MEMORY, {}),
    "process list 1": (("fail nvmlDeviceGetComputeRunningProcesses_v3 3 1",), {}, NO_MEMORY),
    "utilisation 0": (("fail nvmlDeviceGetProcessUtilization 3 0",), NO_READINGS, {}),
    "utilisation 1": (("fail nvmlDeviceGetProcessUtilization 3 1",), {}, NO_READINGS),
    "shutdown": (("fail nvmlShutdown 3",), {}, {}),
}


@pytest.mark.parametrize("index", [0, 1])
@pytest.mark.parametrize("fault", list(SAMPLER_FAULTS))
def test_sampler(gpu, capfd, fault, index):
    lines, *changes = SAMPLER_FAULTS[fault]
    gpu.use(*SAMPLER_GPUS, *lines)
    result = monitor_gpu_util_by_pid(4242, index, 3, 0.0)
    assert result == {**SAMPLED[index], **changes[index]}
    assert capfd.readouterr() == ("", "")
    gpu.assert_balanced()


LISTED = {0: [{"pid": 17, "memory_mb": 953, "type": "memory_allocated"},
              {"pid": 4242, "memory_mb": 3, "type": "memory_allocated"}],
          1: [{"pid": 4242, "memory_mb": 1, "type": "memory_allocated"}]}
LISTING_FAULTS = {
    "none": ((), ()),
    "init": (("fail nvmlInit_v2 3",), (0, 1)),
    "handle 0": (("fail nvmlDeviceGetHandleByIndex_v2 3 0",), (0,)),
    "handle 1": (("fail nvmlDeviceGetHandleByIndex_v2 3 1",), (1,)),
    "process list 0": (("fail nvmlDeviceGetComputeRunningProcesses_v3 3 0",), (0,)),
    "process list 1": (("fail nvmlDeviceGetComputeRunningProcesses_v3 3 1",), (1,)),
    "shutdown": (("fail nvmlShutdown 3",), ()),
}


@pytest.mark.parametrize("index", [0, 1])
@pytest.mark.parametrize("fault", list(LISTING_FAULTS))
def test_listing(gpu, capfd, fault, index):
    lines, emptied = LISTING_FAULTS[fault]
    gpu.use(*SAMPLER_GPUS, *lines)
    assert list_gpu_processes(index) == ([] if index in emptied else LISTED[index])
    assert capfd.readouterr() == ("", "")
    gpu.assert_balanced()


RUN = {0: {"gpu_util_mean": 50.0, "gpu_util_max": 60, "process_found": True,
           "process_has_memory": True, "memory_used_mb": 3, "num_samples": 2,
           "samples": [40.0, 60.0]},
       1: {"gpu_util_mean": 20.0, "gpu_util_max": 20, "process_found": True,
           "process_has_memory": True, "memory_used_mb": 1, "num_samples": 1,
           "samples": [20.0]}}
NO_PRESENCE = {"process_found": False, "process_has_memory": False, "memory_used_mb": 0}
NOT_SAMPLED = {**NO_PRESENCE, "gpu_util_mean": 0.0, "gpu_util_max": 0, "num_samples": 0,
               "samples": []}
NO_UTILISATION = {"gpu_util_mean": 0.0, "gpu_util_max": 0, "num_samples": 0, "samples": []}
# fault line -> (changes on device 0, on device 1)
RUNNER_FAULTS = {
    "none": ((), {}, {}),
    "init": (("fail nvmlInit_v2 3",), NOT_SAMPLED, NOT_SAMPLED),
    "handle 0": (("fail nvmlDeviceGetHandleByIndex_v2 3 0",), NOT_SAMPLED, {}),
    "handle 1": (("fail nvmlDeviceGetHandleByIndex_v2 3 1",), {}, NOT_SAMPLED),
    "process list 0": (("fail nvmlDeviceGetComputeRunningProcesses_v3 3 0",), NO_PRESENCE, {}),
    "process list 1": (("fail nvmlDeviceGetComputeRunningProcesses_v3 3 1",), {}, NO_PRESENCE),
    "utilisation 0": (("fail nvmlDeviceGetProcessUtilization 3 0",), NO_UTILISATION, {}),
    "utilisation 1": (("fail nvmlDeviceGetProcessUtilization 3 1",), {}, NO_UTILISATION),
    "shutdown": (("fail nvmlShutdown 3",), {}, {}),
}


@pytest.mark.parametrize("index", [0, 1])
@pytest.mark.parametrize("fault", list(RUNNER_FAULTS))
def test_runner(gpu, capfd, fault, index):
    lines, *changes = RUNNER_FAULTS[fault]
    change = changes[index]
    gpu.use(*TWO_GPUS, *lines)
    # The thread queries only its own device, one listing per cycle.
    target = register_and_wait(gpu.register_path, gpu.log_path,
                               cycles=0 if change is NOT_SAMPLED else 3)
    result = run_and_monitor_gpu_on_function(target, index, 0.01)
    got = {key: result[key] for key in RUN[index]}
    assert got == {**RUN[index], **change}
    assert (result["function_success"], result["function_result"]) == (True, "done")
    assert (result["error_msg"], result["function_error"]) == ("", "")
    assert capfd.readouterr() == ("", "")
    assert change is not NOT_SAMPLED or "nvmlDeviceGetProcessUtilization" not in gpu.names()
    gpu.assert_balanced()
