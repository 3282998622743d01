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

from taskgauge.cli.live import LiveLine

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


def run_on_terminal(*options: str, command: list[str], columns: int = 120,
                    redirected: bool = False) -> tuple[subprocess.CompletedProcess, str]:
    """Standard error on the terminal; or, `redirected`, the terminal as the
    session's controlling terminal (as a shell's) with both outputs sent to pipes."""
    master, slave = open_terminal(columns)

    def take_the_terminal() -> None:
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    try:
        proc = subprocess.Popen(
            [sys.executable, "-m", "taskgauge", "run", "--interval", "0.02", *options, "--",
             *command], stdout=subprocess.PIPE, text=True, cwd="/",
            stdin=slave if redirected else subprocess.DEVNULL,
            stderr=subprocess.PIPE if redirected else slave,
            start_new_session=redirected, preexec_fn=take_the_terminal if redirected else None)
        os.close(slave)
        slave = -1
        terminal = read_all(master, time.monotonic() + 30)
        stdout, stderr = proc.communicate(timeout=30)
    finally:
        os.close(master)
        if slave != -1:
            os.close(slave)
    return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr), terminal


SLEEPER = [sys.executable, "-c", "import time; time.sleep(1.2); print('out')"]


def test_status_line_is_drawn_while_the_command_runs_and_cleared_before_the_summary():
    result, terminal = run_on_terminal("--live", command=SLEEPER)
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
    _, terminal = run_on_terminal("--live", command=SLEEPER[:2] + ["import time; time.sleep(0.5)"],
                                  columns=30)
    drawn = [part for part in terminal.split("command    : ", 1)[0].split(CLEAR) if part]
    assert drawn and all(len(part) <= 29 for part in drawn), drawn


@pytest.mark.parametrize("option", ["--quiet", "-q"])
def test_quiet_draws_no_status_line(option):
    result, terminal = run_on_terminal(option, command=SLEEPER[:2] + ["pass"])
    assert result.returncode == 0
    assert "\x1b[K" not in terminal and terminal.startswith("command    : ")


TALKER = [sys.executable, "-c", "import sys, time\nfor i in range(8):\n"
          "    print(f'line {i}', file=sys.stderr, flush=True); time.sleep(0.1)"]


@pytest.mark.parametrize("options, redirected, drawn", [
    ((), False, False),          # the command writes to the line's own terminal
    (("--live",), False, True),  # asked for all the same
    ((), True, True),            # the command's output goes to files: the terminal is free
    (("--quiet",), True, False),
])
def test_status_line_stays_off_a_terminal_the_commands_output_goes_to(options, redirected,
                                                                     drawn):
    result, terminal = run_on_terminal(*options, command=TALKER, redirected=redirected)
    assert result.returncode == 0, result.stderr
    assert bool(STATUS.findall(terminal)) is drawn, repr(terminal)
    command_output = result.stderr if redirected else terminal
    assert [f"line {i}" for i in range(8)] == re.findall(r"line \d", command_output)
    if redirected:
        # The terminal held the line alone, erased at the end; the summary went
        # to standard error with the command's output.
        assert STATUS.sub("", terminal).replace(CLEAR, "") == ""
        assert terminal.endswith(CLEAR) is drawn
        assert "ended      : exit code 0" in result.stderr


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
