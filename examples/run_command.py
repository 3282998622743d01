"""taskgauge.run_command: the cost of any command's whole process tree.

Prints a live line while the command runs, then the summary, and writes the
timeline as CSV and the figures as JSON next to each other:

    python3 examples/run_command.py OUT_FOLDER
"""
import sys
from pathlib import Path

import taskgauge


def show(seconds: float, cpu_percent: float, rss_bytes: int, processes: int,
         gpu_util: float | None) -> None:
    print(f"\r{seconds:5.1f} s  CPU {cpu_percent:5.0f}%  RSS {rss_bytes / 2**20:7.1f} MiB"
          f"  {processes} processes", end="", file=sys.stderr, flush=True)


def main() -> None:
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    out.mkdir(parents=True, exist_ok=True)
    command = ["sh", "-c", "python3 -c 'x = bytearray(60 << 20); sum(range(10**7))' & sleep 0.5; wait"]
    m = taskgauge.run_command(command, interval=0.05, timeout=60, wait="tree", progress=show)
    print(file=sys.stderr)
    print(m.summary())
    m.timeline.to_csv(out / "timeline.csv")
    (out / "measurement.json").write_text(m.to_json(indent=2))
    print("wrote", out / "timeline.csv", "and", out / "measurement.json")
    sys.exit(0 if m.ok else 1)


if __name__ == "__main__":
    main()
