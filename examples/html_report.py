"""Measurement.to_html: one self-contained page with the summary, the timeline
(CPU and memory, peaks marked) and the top processes of a small process tree.

The measured command is this file in its "parent" role: it starts two
workers, one (Python) that builds up memory in steps and one (a shell) that
keeps a core busy, frees a buffer of its own and waits for both:

    python3 examples/html_report.py report.html

The page fetches nothing and needs no JavaScript; open it in any browser.
"""
import subprocess
import sys
import time
from pathlib import Path

import taskgauge


def touched(mib: int) -> bytearray:
    block = bytearray(mib * 2**20)
    for i in range(0, len(block), 4096):
        block[i] = 1
    return block


def grow() -> None:
    blocks = []
    for _ in range(8):
        blocks.append(touched(25))
        time.sleep(0.08)


# A shell counting in a loop keeps a core busy under a command name of its own.
SPIN = ["sh", "-c", "i=0; while [ $i -lt 300000 ]; do i=$((i + 1)); done"]


def parent() -> None:
    buffer = touched(40)
    workers = [subprocess.Popen([sys.executable, __file__, "grow"]), subprocess.Popen(SPIN)]
    time.sleep(0.3)
    del buffer
    for worker in workers:
        worker.wait()


def main() -> None:
    path = Path(sys.argv[1] if len(sys.argv) > 1 else "report.html")
    m = taskgauge.run_command([sys.executable, __file__, "parent"], interval=0.02, timeout=60,
                              wait="tree")
    m.to_html(path)
    print(m.summary())
    print(f"wrote {path} ({path.stat().st_size} bytes)")
    sys.exit(0 if m.ok else 1)


if __name__ == "__main__":
    role = sys.argv[1] if len(sys.argv) > 1 else ""
    {"parent": parent, "grow": grow}.get(role, main)()
