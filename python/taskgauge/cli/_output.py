"""What every measuring sub-command shares: its output options, and writing
its summary, JSON, CSV, plot and HTML report, each failure said in one line."""
from __future__ import annotations

import argparse
import math
import os
import sys
from typing import TYPE_CHECKING, Sequence, TextIO

from taskgauge.measurement._files import cannot_write, write_text
from taskgauge.measurement._summary import printable

if TYPE_CHECKING:
    from taskgauge.measurement import Measurement

# Exit codes with the meaning shells give them.
# Exit codes with the meaning shells give them.
EXIT_CANNOT_RUN = 127
EXIT_USAGE = 2


def add_output_options(parser: argparse.ArgumentParser) -> None:
    """Where a measurement's result goes: the options of every sub-command that measures."""
    parser.add_argument("--json", action="store_true",
                        help="write the full result as JSON instead of the summary "
                             "(to standard output, or to the -o file)")
    parser.add_argument("-o", "--output", metavar="FILE", default=None,
                        help="write the summary or the JSON to FILE instead")
    parser.add_argument("--csv", metavar="FILE", default=None,
                        help="write the timeline (one row per sample) to FILE as CSV; "
                             "of several commands, one file each: FILE-1.csv, FILE-2.csv")
    parser.add_argument("--plot", metavar="FILE.png", default=None,
                        help="draw CPU, memory and GPU against time into FILE "
                             "(needs matplotlib: pip install 'taskgauge[plot]'); of several "
                             "commands, one file each: FILE-1.png, FILE-2.png")
    parser.add_argument("--html", metavar="FILE", default=None,
                        help="write a self-contained HTML report (summary, timeline, top "
                             "processes) to FILE")


def say(message: str) -> None:
    """One line on standard error, printable whatever names and paths it quotes."""
    print(f"taskgauge: {printable(message)}", file=sys.stderr)


def emit(stream: TextIO, text: str) -> bool:
    """Writes a result to standard output or error; False, said on standard
    error, when it cannot be written (a full disk, a closed pipe)."""
    try:
        stream.write(text)
        stream.flush()
    except OSError as error:
        lose(stream)
        if stream is not sys.stderr:
            say(f"standard {'output' if stream is sys.stdout else 'error'}: "
                 f"{error.strerror or error}")
        return False
    return True


def lose(stream: TextIO) -> None:
    """Points a stream that failed at /dev/null, so the text it still holds
    is dropped at exit instead of failing there again."""
    try:
        null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        os.dup2(null, stream.fileno())
        os.close(null)
        stream.flush()
    except (OSError, ValueError):
        pass


def check_seconds(parser: argparse.ArgumentParser, option: str, value: float) -> None:
    """A limit in seconds: 0 (none) or a positive finite number."""
    if not math.isfinite(value):
        parser.error(f"{option} must be a finite number of seconds (0: no limit), got {value}")
    if value < 0:
        parser.error(f"{option} cannot be negative")


def check_files(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """-o, --csv, --plot and --html can be written, checked before anything is
    measured: a path that cannot be written is a usage error, not a
    measurement thrown away at the end."""
    for option, path in (("-o", args.output), ("--csv", args.csv), ("--plot", args.plot),
                         ("--html", args.html)):
        if path is not None:
            reason = cannot_write(path) if path else "an empty path"
            if reason is not None:
                parser.error(f"{option} {path}: {reason}")
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.error("--plot needs matplotlib: pip install 'taskgauge[plot]'")


def deliver(args: argparse.Namespace, text: str) -> bool:
    """The summary or JSON: to the -o file (whole or not at all), else JSON to
    standard output and a summary to standard error. False, said in one line,
    when the file could not be written."""
    if args.output is None:
        return emit(sys.stdout if args.json else sys.stderr, text)
    try:
        write_text(args.output, text)
    except OSError as error:
        say(f"-o {args.output}: {error.strerror or error}")
        return False
    return True


def _numbered(path: str, number: int) -> str:
    """Command N's file of several: FILE.ext becomes FILE-N.ext, beside it."""
    stem, suffix = os.path.splitext(path)
    return f"{stem}-{number}{suffix}"


def write_extras(args: argparse.Namespace, runs: Sequence[tuple[int | None, Measurement]],
                  status: int) -> int:
    """--csv and --plot of each command's last measured run: for one command
    the file named, for several one file each, numbered as the summary
    numbers the commands (FILE-1.csv, FILE-2.csv), the names said on
    standard error. A failure shows in the exit code only when the commands
    themselves succeeded."""
    failed = False
    for option, path in (("--csv", args.csv), ("--plot", args.plot)):
        if path is None:
            continue
        written = []
        for number, measurement in runs:
            target = path if number is None else _numbered(path, number)
            try:
                if option == "--csv":
                    measurement.timeline.to_csv(target)
                else:
                    measurement.plot(target)
            except (OSError, ImportError, ValueError) as error:
                reason = (error.strerror if isinstance(error, OSError) else None) or error
                say(f"{option} {target}: {reason}")
                failed = True
                continue
            if number is not None:
                written.append(f"{target} (#{number})")
        if written:
            say(f"{option}: wrote {', '.join(written)}")
    return 1 if failed and status == 0 else status


def write_html(args: argparse.Namespace, summary: str, runs: list[tuple[str, Measurement]],
                single: bool, status: int) -> int:
    """--html: the report of one run, or of a series with the last run of
    each command; a failure shows in the exit code only when the command
    itself succeeded."""
    if args.html is None or not runs:
        return status
    from taskgauge.outputs import report

    try:
        if single:
            text = report.measurement_html(runs[0][1], summary=summary,
                                           title=f"taskgauge: {runs[0][0]}")
        else:
            text = report.series_html(summary, runs, "taskgauge: " + ", ".join(
                name for name, _ in runs))
        report.write(args.html, text)
    except OSError as error:
        say(f"--html {args.html}: {error.strerror or error}")
        return 1 if status == 0 else status
    return status
