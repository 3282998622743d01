"""Measure the CPU and memory that a Python function costs, children included."""
import subprocess

from combined_taskgauge import combined_resource_monitor


def work() -> None:
    # Runs in a forked child: return values are dropped, only the cost counts.
    data = [i * i for i in range(3_000_000)]          # CPU and about 100 MiB
    subprocess.run(["sleep", "0.2"], check=True)       # a child process
    del data


result = combined_resource_monitor(work, timeout=30.0, interval=0.05)
print(f"exit code      {result['exit_code']}")
print(f"CPU max / avg  {result['cpu_max']:.0f}% / {result['cpu_avg']:.0f}% of one core")
print(f"RAM max / avg  {result['ram_max']:.1f} / {result['ram_avg']:.1f} MiB")
print(f"processes      up to {result['max_process_count']}")
print(f"duration       {result['execution_time_seconds']:.2f} s, {result['sample_count']} samples")
