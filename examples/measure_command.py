"""Measure any command's whole process tree, as `python3 -m taskgauge run` does."""
import os
import sys

from combined_taskgauge import combined_resource_monitor

command = sys.argv[1:] or ["sh", "-c", "yes > /dev/null & sleep 1; kill $!"]


def run_command() -> None:
    # The forked child becomes the command; its tree is measured from here.
    os.execvp(command[0], command)


result = combined_resource_monitor(run_command, timeout=60.0, interval=0.05)
print(f"{' '.join(command)}: exit code {result['exit_code']}, "
      f"CPU max {result['cpu_max']:.0f}%, RAM max {result['ram_max']:.1f} MiB, "
      f"{result['max_process_count']} processes, {result['execution_time_seconds']:.2f} s")
