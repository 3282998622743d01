"""A small sample workload, measured as a user measures it: some CPU work, a
touched ~100 MiB allocation and a busy subprocess, first as a function with
taskgauge.run, then as a command with `taskgauge run` (what scripts/demo.sh
shows).

    python3 examples/sample_workload.py            # the function
    taskgauge run -- python3 examples/sample_workload.py --work   # the command
"""
import subprocess
import sys
import time

import taskgauge


def workload() -> int:
    block = b"\x01" * (100 * 1024 * 1024)  # written, so it is resident
    end = time.monotonic() + 0.5
    total = 0
    while time.monotonic() < end:
        total += sum(range(1000))
    # A subprocess that burns CPU of its own: part of the measured tree.
    subprocess.run([sys.executable, "-c",
                    "import time\nend = time.monotonic() + 0.5\nwhile time.monotonic() < end: pass"],
                   check=True)
    del block
    return total


def main() -> int:
    if sys.argv[1:] == ["--work"]:
        workload()
        return 0
    print("taskgauge.run(workload): 100 MiB allocation, 0.5 s of CPU, a 0.5 s busy subprocess")
    m = taskgauge.run(workload, timeout=30, interval=0.05)
    print(m.summary())
    return 0 if m.ok else 1


if __name__ == "__main__":
    sys.exit(main())
