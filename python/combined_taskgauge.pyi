"""Combined CPU, RAM, and GPU resource monitoring with child process tracking"""
from collections.abc import Callable
from typing import Any, TypedDict

class GpuStat(TypedDict):
    name: str
    architecture: str
    total_vram_mb: float
    gpu_util_mean: float
    gpu_util_max: int
    process_found: bool
    process_has_memory: bool
    memory_used_mb: float

class CombinedResult(TypedDict):
    cpu_max: float
    cpu_avg: float
    ram_max: float
    ram_avg: float
    sample_count: int
    process_completed: bool
    exit_code: int
    max_process_count: int
    num_cores: int
    cpu_type: str
    cpu_architecture: str
    total_ram_mb: float
    gpu_stats: list[GpuStat]
    execution_time_seconds: float
    execution_start_time: str
    gpu_error_msg: str

def combined_resource_monitor(
    target: Callable[[], Any], timeout: float = 10.0, interval: float = 0.1
) -> CombinedResult:
    """Monitor CPU, RAM, and GPU usage including all child processes"""
