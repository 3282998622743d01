from collections.abc import Callable
from typing import Any, TypedDict

class GpuUtilResult(TypedDict):
    gpu_util_mean: float
    gpu_util_max: int
    process_found: bool
    process_has_memory: bool
    memory_used_mb: int
    error_msg: str
    method_used: str
    num_samples: int
    monitored_pid: int
    samples: list[float]

class FunctionRunResult(TypedDict):
    gpu_util_mean: float
    gpu_util_max: int
    process_found: bool
    process_has_memory: bool
    memory_used_mb: int
    error_msg: str
    method_used: str
    num_samples: int
    execution_time_seconds: float
    function_success: bool
    function_error: str
    monitored_pid: int
    function_result: Any
    samples: list[float]

class GpuProcess(TypedDict):
    pid: int
    memory_mb: int
    type: str

def monitor_gpu_util_by_pid(
    pid: int, gpu_index: int = 0, num_samples: int = 10, interval_seconds: float = 0.1
) -> GpuUtilResult:
    """Monitor GPU SM Utilization by PID using Enhanced NVML"""

def run_and_monitor_gpu_on_function(
    target: Callable[[], Any], gpu_index: int = 0, interval: float = 0.01
) -> FunctionRunResult:
    """Execute a Python function in separate process while monitoring GPU utilization"""

def list_gpu_processes(gpu_index: int = 0) -> list[GpuProcess]:
    """List all processes using GPU"""
