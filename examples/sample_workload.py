"""Measures a small sample workload with combined_resource_monitor: some CPU
work, a touched ~100 MiB allocation and a subprocess, then prints what was
found."""
import subprocess
import sys
import time

from combined_taskgauge import combined_resource_monitor


def workload():
    block = b"\x01" * (100 * 1024 * 1024)  # written, so it is resident
    end = time.monotonic() + 0.5
    total = 0
    while time.monotonic() < end:
        total += sum(range(1000))
    # A subprocess of the child that burns CPU of its own: part of the tree.
    subprocess.run([sys.executable, "-c",
                    "import time\nend = time.monotonic() + 0.5\nwhile time.monotonic() < end: pass"],
                   check=True)
    del block


def main():
    result = combined_resource_monitor(workload, timeout=30.0, interval=0.05)
    print("combined_resource_monitor: 100 MiB allocation, 0.5 s of CPU, a 0.5 s busy subprocess")
    rows = [
        ("CPU max / mean (% of one core)", f"{result['cpu_max']:.1f} / {result['cpu_avg']:.1f}"),
        ("RSS max / mean (MiB)", f"{result['ram_max']:.1f} / {result['ram_avg']:.1f}"),
        ("samples", result["sample_count"]),
        ("largest process tree", result["max_process_count"]),
        ("finished / exit code", f"{result['process_completed']} / {result['exit_code']}"),
        ("host", f"{result['num_cores']} cores, {result['cpu_type']}, "
                 f"{result['cpu_architecture']}, {result['total_ram_mb']:.0f} MiB RAM"),
        ("started / took", f"{result['execution_start_time']} / "
                           f"{result['execution_time_seconds']:.2f} s"),
    ]
    for label, value in rows:
        print(f"  {label:32} {value}")
    if result["gpu_stats"]:
        for index, gpu in enumerate(result["gpu_stats"]):
            print(f"  GPU {index}: {gpu['name']} ({gpu['architecture']}, "
                  f"{gpu['total_vram_mb']:.0f} MiB): util max {gpu['gpu_util_max']} "
                  f"mean {gpu['gpu_util_mean']:.1f}, used {gpu['memory_used_mb']:.1f} MiB")
    else:
        print(f"  {'GPUs':32} {result['gpu_error_msg']}")
    return 0 if result["process_completed"] and result["exit_code"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
