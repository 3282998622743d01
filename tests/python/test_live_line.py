"""The status line of `python3 -m taskgauge run` on a terminal (a pseudo-terminal here)."""
import fcntl
import os
import re
import select
import struct
import subprocess
import sys
import termios
import time

import pytest

from taskgauge.cli import LiveLine

CLEAR = "\r\x1b[K"
STATUS = re.compile(r"\r\x1b\[K(taskgauge +\d+\.\d s  CPU +\d+%  RSS [\d.]+ MiB  \d+ process(?:es)?)")


def open_terminal(columns: int) -> tuple[int, int]:
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return master, slave


def read_all(master: int, deadline: float) -> str:
    """Everything written to the terminal until its last writer closed it."""
    chunks = []
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if not ready:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: no writer is left on the other side
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode()


def run_on_terminal(*options: str, command: list[str], columns: int = 120
                    ) -> tuple[subprocess.CompletedProcess, str]:
    master, slave = open_terminal(columns)
    try:
        proc = subprocess.Popen(
            [sys.executable, "-m", "taskgauge", "run", "--interval", "0.02", *options, "--",
             *command], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave,
            text=True, cwd="/")
        os.close(slave)
        slave = -1
        terminal = read_all(master, time.monotonic() + 30)
        stdout, _ = proc.communicate(timeout=30)
    finally:
        os.close(master)
        if slave != -1:
            os.close(slave)
    return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, None), terminal


SLEEPER = [sys.executable, "-c", "import time; time.sleep(1.2); print('out')"]


def test_status_line_is_drawn_while_the_command_runs_and_cleared_before_the_summary():
    result, terminal = run_on_terminal(command=SLEEPER)
    assert result.returncode == 0 and result.stdout == "out\n"
    draws = STATUS.findall(terminal)
    assert draws, repr(terminal)
    # The elapsed time moves on from one drawing to the next.
    seconds = [float(d.split()[1]) for d in draws]
    assert seconds == sorted(seconds) and seconds[-1] >= 0.5
    before, summary = terminal.split("command    : ", 1)
    assert before.endswith(CLEAR), repr(before[-80:])
    assert "\x1b[K" not in summary and "\r\n" in summary  # the terminal's own line ends
    assert "ended      : exit code 0" in summary
    # Never two same drawings in a row: an unchanged line is not redrawn.
    assert all(a != b for a, b in zip(draws, draws[1:]))


def test_status_line_never_wraps_on_a_narrow_terminal():
    _, terminal = run_on_terminal(command=SLEEPER[:2] + ["import time; time.sleep(0.5)"],
                                  columns=30)
    drawn = [part for part in terminal.split("command    : ", 1)[0].split(CLEAR) if part]
    assert drawn and all(len(part) <= 29 for part in drawn), drawn


@pytest.mark.parametrize("option", ["--quiet", "-q"])
def test_quiet_draws_no_status_line(option):
    result, terminal = run_on_terminal(option, command=SLEEPER[:2] + ["pass"])
    assert result.returncode == 0
    assert "\x1b[K" not in terminal and terminal.startswith("command    : ")


def test_live_line_redraws_only_on_change_and_clears_itself():
    master, slave = open_terminal(columns=200)
    stream = os.fdopen(slave, "w")
    try:
        line = LiveLine(stream)
        figures = (1.25, 150.0, 300 << 20, 3, 42.0)
        line.update(*figures)
        line.update(*figures)  # same text: nothing is written
        line.clear()
        line.clear()  # nothing is shown any more: nothing to clear
        stream.close()
        terminal = read_all(master, time.monotonic() + 5)
    finally:
        os.close(master)
    assert terminal == (CLEAR + "taskgauge    1.2 s  CPU   150%  RSS 300.0 MiB  3 processes  "
                        "GPU 42%" + CLEAR)
