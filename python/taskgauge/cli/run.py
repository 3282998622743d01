"""`taskgauge run`: run a command, or several interleaved, and measure each
run's whole process tree; --repeat makes a series of it."""
from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import shlex
import signal
import subprocess
import sys
from typing import TYPE_CHECKING, Any, Iterator, Sequence

from taskgauge.measurement._summary import exit_status, printable, signal_name

from ._output import (EXIT_CANNOT_RUN, add_output_options, check_files, check_seconds, deliver,
                      say, write_extras, write_html)
from .live import LiveLine, live_line
from .results import (Series, format_repeat_summary, format_side_by_side, one_line_command,
                      repeat_json, result_json, side_by_side_json)

if TYPE_CHECKING:
    from taskgauge.measurement import Measurement

RUN_EXAMPLES = """\
examples:
  %(prog)s -- python3 train.py --epochs 3
  %(prog)s --timeout 60 --interval 0.05 -- make -j2
  %(prog)s --json -o result.json -- ./benchmark.sh
  %(prog)s --csv timeline.csv --plot usage.png -- python3 train.py
  %(prog)s --repeat 5 --warmup 1 -o summary.txt -- ./benchmark.sh
  %(prog)s --repeat 10 --prepare 'make clean' -- make -j2
  %(prog)s --repeat 5 -c 'python3 old.py' -c 'python3 new.py'
  %(prog)s --html report.html -- python3 train.py

The summary goes to standard error (or to the -o file), so the command's own
output stays separate; --json writes the full result instead of the summary.
While the command runs, a status line shows its figures on the terminal,
unless the command's own output goes to that same terminal (--live draws it
there all the same, --quiet never). Ctrl-C and Ctrl-\\ go to the command
alone; the summary follows when it ends.
Exit code: the command's own; 128+N when signal N ended it; 124 when the
time-out stopped it; 127 when it could not be started; 2 for a usage error.
"""


def add_command(sub: Any) -> None:
    """`run`'s parser and options."""
    parser = sub.add_parser(
        "run", help="run a command and measure its whole process tree",
        description="Run CMD and measure CPU, memory and GPU use of its whole process tree.",
        epilog=RUN_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [--timeout S] [--interval S] [--wait {child,tree}]\n"
              "       [--json] [-o FILE] [--csv FILE] [--plot FILE.png] [--html FILE]\n"
              "       [--repeat N [--warmup K]] [--prepare CMD] [--live | --quiet]\n"
              "       (-- CMD [ARG...] | -c CMD [-c CMD ...])")
    parser.add_argument("--timeout", type=float, default=0.0, metavar="S",
                        help="stop the whole tree after S seconds (default 0: no limit)")
    parser.add_argument("--interval", type=float, default=0.1, metavar="S",
                        help="seconds between two samples (default 0.1)")
    parser.add_argument("--wait", choices=("child", "tree"), default="child",
                        help="end when the command ends (child, the default; what is left of "
                             "its tree is stopped) or when its whole tree has ended (tree)")
    add_output_options(parser)
    parser.add_argument("--repeat", type=int, default=None, metavar="N",
                        help="run the command N times; each figure becomes mean ± sd, "
                             "median [min-max]")
    parser.add_argument("--warmup", type=int, default=0, metavar="K",
                        help="with --repeat: first run the command K times unmeasured")
    parser.add_argument("--prepare", metavar="CMD", default=None,
                        help="a shell command line run (by /bin/sh, unmeasured) before each run, "
                             "warm-up runs included; the series stops if it fails")
    parser.add_argument("-c", "--command", dest="commands", action="append", default=[],
                        metavar="CMD",
                        help="a command line to measure (split into words as a shell does, run "
                             "without a shell); give several to run them interleaved and "
                             "compare them side by side")
    status_line = parser.add_mutually_exclusive_group()
    status_line.add_argument("--live", action="store_true",
                             help="draw the status line even where the command's output "
                                  "shares its terminal")
    status_line.add_argument("-q", "--quiet", action="store_true",
                             help="no status line while the command runs")
    parser.add_argument("cmd", nargs=argparse.REMAINDER, metavar="CMD [ARG...]",
                        help="the command to run, after --")


@contextlib.contextmanager
def signals_left_to_command(interrupted: list[int]) -> Iterator[None]:
    """Leaves SIGINT and SIGQUIT to the measured command while the block runs.

    The terminal sends them to its whole foreground process group, which holds
    the command as well as this tool. The command decides what they mean; this
    tool only notes them (in `interrupted`) so that it can still write its
    summary and stop a --repeat series. A handler that returns, rather than
    SIG_IGN, is used because the kernel resets caught signals to their default
    at exec, while an ignored signal would stay ignored in the command.
    """
    def note(number: int, frame: object) -> None:
        interrupted.append(number)

    saved = {number: signal.signal(number, note) for number in (signal.SIGINT, signal.SIGQUIT)}
    try:
        yield
    finally:
        for number, handler in saved.items():
            signal.signal(number, handler)


def _commands(args: argparse.Namespace, parser: argparse.ArgumentParser) -> list[list[str]]:
    cmd = list(args.cmd)
    if cmd and cmd[0] == "--":
        cmd = cmd[1:]
    commands = []
    for line in args.commands:
        try:
            words = shlex.split(line)
        except ValueError as error:
            parser.error(f"-c {line!r}: {error}")
        if not words:
            parser.error("-c needs a command line")
        commands.append(words)
    if cmd and commands:
        parser.error("give the command after -- or with -c, not both")
    if cmd:
        commands = [cmd]
    if not commands:
        parser.error("no command given (put it after --, or give -c CMD)")
    if any(not words[0] for words in commands):
        parser.error("the program to run is an empty word ('')")
    if not args.interval > 0 or not math.isfinite(args.interval):
        parser.error("--interval must be a positive number of seconds")
    check_seconds(parser, "--timeout", args.timeout)
    if args.repeat is not None and args.repeat < 1:
        parser.error("--repeat must be 1 or more")
    if args.warmup < 0:
        parser.error("--warmup cannot be negative")
    if args.warmup and args.repeat is None:
        parser.error("--warmup goes with --repeat")
    if args.prepare is not None and not args.prepare.strip():
        parser.error("--prepare needs a command line")
    check_files(args, parser)
    return commands


def _measure(cmd: list[str], args: argparse.Namespace, live: LiveLine | None) -> Measurement:
    from taskgauge import run_command

    # Whatever this process buffered must not be written twice by the child.
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        return run_command(cmd, timeout=args.timeout or None, interval=args.interval,
                           wait=args.wait, progress=live.update if live else None)
    except (ValueError, TypeError) as error:
        # What the package refuses to start (its checks name the argument):
        # a command that could not be run, as a shell reports one.
        raise _Unrunnable(str(error)) from None
    finally:
        if live is not None:
            live.clear()


class _Unrunnable(Exception):
    """A command run_command refused before starting it."""


def _prepare(line: str) -> int:
    """Runs --prepare's command line through the shell, unmeasured; its exit
    status as a shell reports it."""
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        code = subprocess.run(["/bin/sh", "-c", line], check=False).returncode
    except OSError as error:
        print(f"taskgauge: --prepare: cannot run /bin/sh: {error.strerror or error}",
              file=sys.stderr)
        return EXIT_CANNOT_RUN
    return 128 - code if code < 0 else code


def main(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    commands = _commands(args, parser)
    live = live_line(args.live, args.quiet)
    asked = args.repeat or 1
    single = args.repeat is None and len(commands) == 1
    series = [Series(cmd) for cmd in commands]
    interrupted: list[int] = []
    prepare_failed = False
    try:
        with signals_left_to_command(interrupted):
            # Interleaved: each round runs every command once, so a change
            # of the host's load over time falls on all of them alike.
            stop: str | None = None
            last: Series | None = None
            for number in range(args.warmup + asked):
                warming = number < args.warmup
                what = "warm-up run" if warming else "run"
                for position, s in enumerate(series):
                    which = f" of #{position + 1}" if len(series) > 1 else ""
                    if args.prepare is not None:
                        prepared = _prepare(args.prepare)
                        if prepared != 0 or interrupted:
                            prepare_failed = prepared != 0
                            stop = (f"taskgauge: --prepare before {what} {number + 1}{which} "
                                    + (f"exited with status {prepared}" if prepared
                                       else f"saw {signal_name(interrupted[0])}")
                                    + "; the series stops")
                            break
                    try:
                        measurement = _measure(s.cmd, args, live)
                    except (FileNotFoundError, PermissionError, _Unrunnable) as error:
                        _cannot_run(s.cmd, error, args)
                        return EXIT_CANNOT_RUN
                    last = s
                    status = exit_status(measurement)
                    if not warming or status != 0:
                        s.runs.append(measurement)
                        s.statuses.append(status)
                    if status != 0 or interrupted:
                        more = number + 1 < args.warmup + asked or position + 1 < len(series)
                        why = (f"exit status {status}" if status != 0
                               else f"{signal_name(interrupted[0])} received")
                        stop = (f"taskgauge: {what} {number + 1}{which} ended the series: {why}"
                                if more and not single else "")
                        break
                if stop is not None:
                    if stop:
                        print(stop, file=sys.stderr)
                    break
            if last is None:
                return 1
            status = next((code for s in series for code in s.statuses if code != 0), 0)
            if prepare_failed and status == 0:
                status = 1
            text, summary, runs = _results(args, series, single, status, asked)
            if not deliver(args, text) and status == 0:
                status = 1
            extras: list[tuple[int | None, Measurement]] = (
                [(None, series[0].runs[-1])] if len(series) == 1 and series[0].runs
                else [(i + 1, s.runs[-1]) for i, s in enumerate(series) if s.runs])
            status = write_extras(args, extras, status)
            return write_html(args, summary, runs, single, status)
    finally:
        if live is not None:
            live.close()


def _results(args: argparse.Namespace, series: Sequence[Series], single: bool, status: int,
             asked: int) -> tuple[str, str, list[tuple[str, Measurement]]]:
    """The text to write (summary or JSON), the summary for a report, and
    the run each command's report draws (its last)."""
    runs = [(f"#{i + 1} {one_line_command(s.cmd)}" if len(series) > 1 else one_line_command(s.cmd),
             s.runs[-1]) for i, s in enumerate(series) if s.runs]
    if single:
        m = series[0].runs[0]
        summary = m.summary() + "\n"
        data: dict[str, Any] = result_json(series[0].cmd, m, status)
    elif len(series) == 1:
        s = series[0]
        summary = format_repeat_summary(s.cmd, s.runs, s.statuses, args.warmup, asked)
        data = repeat_json(s.cmd, s.runs, s.statuses, args.warmup, asked, args.prepare)
    else:
        summary = format_side_by_side(series, args.warmup, asked)
        data = side_by_side_json(series, args.warmup, asked, args.prepare)
    text = json.dumps(data, indent=2) + "\n" if args.json else summary
    return text, summary, runs


def _cannot_run(cmd: list[str], error: Exception, args: argparse.Namespace) -> None:
    """Says why, as shells do, and still writes the summary or JSON the
    caller asked for: nothing was measured, so it holds no figures."""
    reason = (os.strerror(error.errno) if isinstance(error, OSError) and error.errno
              else str(error))
    say(f"cannot run {cmd[0]!r}: {reason}")
    if args.json:
        text = json.dumps({"command": cmd, "exit_status": EXIT_CANNOT_RUN,
                           "error": f"cannot run {cmd[0]!r}: {reason}"}, indent=2) + "\n"
    else:
        text = (f"command    : {one_line_command(cmd)}\n"
                f"ended      : not started ({printable(reason)}), "
                f"exit status {EXIT_CANNOT_RUN}\n")
    deliver(args, text)
