"""taskgauge.run: a function's return value together with what it cost.

Runs a small workload (CPU work, a 100 MiB block, a busy subprocess) in a
child process, prints its result and summary, and draws the timeline to a
PNG (the plot in the README and the docs is made this way):

    python3 examples/run_function.py [PLOT.png]
"""
import subprocess
import sys
import time

import taskgauge

MiB = 1024 * 1024


def workload(seconds: float) -> int:
    end = time.monotonic() + seconds
    total = 0
    while time.monotonic() < end:
        total += sum(range(1000))
    block = b"\x01" * (100 * MiB)          # written, so it is resident
    # A busy subprocess: part of the measured tree, so its CPU counts too.
    subprocess.run([sys.executable, "-c",
                    "import time\nend = time.monotonic() + 0.4\nwhile time.monotonic() < end: pass"],
                   check=True)
    del block
    return total


def main() -> None:
    m = taskgauge.run(workload, 0.4, interval=0.02, timeout=60)
    print("result      :", m.result)
    print(m.summary())
    print(f"peak RSS    : {m.peak_rss_bytes / MiB:.1f} MiB"
          f" ({'exact' if m.peak_rss_exact else 'sampled'})")

    # start="spawn" runs the call in a fresh interpreter; lambdas are fine.
    spawned = taskgauge.run(lambda n: sum(i * i for i in range(n)), 10**6, start="spawn")
    print("spawned     :", spawned.result, f"in {spawned.wall_seconds:.2f} s")

    # A failure keeps the whole traceback of the child, chained causes included.
    failed = taskgauge.run(int, "not a number")
    try:
        failed.result
    except taskgauge.TaskFailed as error:
        print("failed      :", error.type_name, "-", error.message)

    if len(sys.argv) > 1:
        m.plot(sys.argv[1])
        print("plot        :", sys.argv[1])


if __name__ == "__main__":
    main()
