"""The status line drawn on a terminal while a command runs."""
from __future__ import annotations

import math
import os
import sys
from typing import TextIO

from taskgauge.measurement._summary import mib


class LiveLine:
    """A one-line status on a terminal, redrawn in place with a carriage return.

    The command may write to the same terminal, so the line never wraps (it is
    cut to the terminal's width), is only redrawn when its text changed, and is
    erased before anything else this tool writes.
    """

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self._shown = ""
        self._broken = False

    def _width(self) -> int:
        try:
            columns = os.get_terminal_size(self._stream.fileno()).columns
        except (OSError, ValueError):
            columns = 0
        # A line as wide as the terminal moves the cursor on some terminals,
        # after which the carriage return no longer reaches its start.
        return (columns or 80) - 1

    @staticmethod
    def text(seconds: float, cpu_percent: float, rss_bytes: int, processes: int,
             gpu_util: float | None) -> str:
        parts = [f"taskgauge {seconds:6.1f} s", f"CPU {cpu_percent:5.0f}%",
                 f"RSS {mib(rss_bytes)}",
                 f"{processes} process{'es' if processes != 1 else ''}"]
        if gpu_util is not None and not math.isnan(gpu_util):
            parts.append(f"GPU {gpu_util:.0f}%")
        return "  ".join(parts)

    def update(self, seconds: float, cpu_percent: float, rss_bytes: int, processes: int,
               gpu_util: float | None) -> None:
        """The engine's progress callback."""
        text = self.text(seconds, cpu_percent, rss_bytes, processes, gpu_util)[:self._width()]
        if text == self._shown:
            return
        self._write("\r\x1b[K" + text)
        self._shown = text

    def clear(self) -> None:
        if self._shown:
            self._write("\r\x1b[K")
            self._shown = ""

    def close(self) -> None:
        """Closes a terminal this line opened for itself (never standard error)."""
        if self._stream is not sys.stderr:
            try:
                self._stream.close()
            except OSError:
                pass

    def _write(self, data: str) -> None:
        if self._broken:
            return
        try:
            self._stream.write(data)
            self._stream.flush()
        except (OSError, ValueError):
            # The terminal went away (hang-up, closed descriptor): measuring
            # goes on without the line.
            self._broken = True


def _is_terminal(fd: int) -> bool:
    try:
        return os.isatty(fd)
    except OSError:
        return False


def _is_controlling_terminal(fd: int) -> bool:
    # tcgetpgrp answers only for the caller's own controlling terminal.
    try:
        os.tcgetpgrp(fd)
    except OSError:
        return False
    return True


def live_line(live: bool, quiet: bool) -> LiveLine | None:
    """The status line, where one can be drawn without mixing with the command's output.

    The command inherits this tool's standard output and error. Standard error
    on a terminal means the command writes there too: a redraw would land in the
    middle of its lines, so the line is drawn there only when asked for. With
    standard error sent elsewhere, the line goes to the controlling terminal,
    unless the command's standard output is that terminal.
    """
    if quiet:
        return None
    if _is_terminal(sys.stderr.fileno()):
        return LiveLine(sys.stderr) if live else None
    try:
        fd = os.open("/dev/tty", os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:  # no controlling terminal (a service, CI, cron)
        return None
    if not live and _is_terminal(1) and _is_controlling_terminal(1):
        os.close(fd)
        return None
    return LiveLine(open(fd, "w", encoding="utf-8", errors="replace"))
