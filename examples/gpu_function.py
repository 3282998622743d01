"""Run a function in a separate process and get its result with its GPU use.

On a machine without a GPU (or without the GPU driver) the function still
runs and returns; the GPU figures are then zero.
"""
from taskgauge_pid import list_gpu_processes, run_and_monitor_gpu_on_function


def train(steps: int = 200_000) -> float:
    total = 0.0
    for i in range(steps):
        total += (i % 7) * 0.5
    return total


result = run_and_monitor_gpu_on_function(lambda: train(), gpu_index=0, interval=0.01)
if result["function_success"]:
    print(f"result         {result['function_result']}")
else:
    print(f"failed         {result['function_error'] or result['error_msg']}")
print(f"took           {result['execution_time_seconds']:.3f} s in pid {result['monitored_pid']}")
print(f"GPU SM util    mean {result['gpu_util_mean']:.1f}% max {result['gpu_util_max']}% "
      f"over {result['num_samples']} samples")
print(f"GPU memory     {result['memory_used_mb']} MiB (seen on GPU: {result['process_found']})")
print(f"GPU 0 now runs {len(list_gpu_processes(0))} compute processes")
