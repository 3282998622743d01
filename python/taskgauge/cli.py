"""Command line: measure any command's process tree or running processes, or list the GPUs."""
from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import select
import shlex
import signal
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Iterator, NoReturn, Sequence, TextIO

from taskgauge._files import cannot_write, write_text
from taskgauge._summary import (EXIT_TIMED_OUT, STALL_NOTICED_PERCENT, exit_status, mib,
                                outcome, percent, printable, seconds, signal_name,
                                stall_percent)

if TYPE_CHECKING:
    from combined_taskgauge import GpuStat

    from taskgauge.measurement import Measurement

# Exit codes with the meaning shells give them.
EXIT_CANNOT_RUN = 127
EXIT_USAGE = 2

MIB = 1024 * 1024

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

COMPARE_EXAMPLES = """\
examples:
  %(prog)s before.json after.json
  %(prog)s --fail-above 10 baseline.json tests.json
  %(prog)s --figure peak_rss_bytes --figure cpu_seconds a.json b.json c.json

Exit code: 0; 1 with --fail-above when a figure of a later file grew by more
than PCT percent over the first file's; 2 for a file that cannot be read or
compared.
"""

WATCH_EXAMPLES = """\
examples:
  %(prog)s 4242
  %(prog)s --duration 60 --interval 0.5 --plot usage.png 4242 4343
  %(prog)s --json -o result.json --csv timeline.csv $(pgrep -f worker.py)

Measures the processes and their descendants from now until they have all
ended, --duration has passed, or Ctrl-C; then writes the summary to standard
error (or the -o file). A PID that is a descendant of another given PID is
measured once, as part of it.
"""

GPUS_EXAMPLES = """\
examples:
  %(prog)s
  %(prog)s --index 1 --json
"""


def _add_output_options(parser: argparse.ArgumentParser) -> None:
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


class _Parser(argparse.ArgumentParser):
    """argparse's parser, its messages made printable (they quote what was typed)."""

    def error(self, message: str) -> NoReturn:
        super().error(printable(message))


class _CommandParser(_Parser):
    """A sub-command's parser: an option it does not know is its own usage
    error, shown with its own usage (argparse leaves it to the top level)."""

    def parse_known_args(self, *args: Any, **kwargs: Any) -> Any:
        namespace, extras = super().parse_known_args(*args, **kwargs)
        if extras:
            self.error(f"unrecognized arguments: {' '.join(extras)}")
        return namespace, extras


def _prog() -> str:
    """How this tool was started, as its usage lines name it."""
    started = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return "taskgauge" if started == "taskgauge" else "python3 -m taskgauge"


def _gpu_index(text: str) -> int:
    try:
        index = int(text)
    except ValueError:
        index = -1
    if index < 0:
        raise argparse.ArgumentTypeError(f"expected a GPU index (0 or more), got {text!r}")
    return index


def _parser(prog: str = "python3 -m taskgauge") -> argparse.ArgumentParser:
    parser = _Parser(
        prog=prog,
        description="Measure the CPU, memory and GPU cost of a command while it runs.",
        epilog="Run '%(prog)s COMMAND --help' for the options of each command.",
    )
    sub = parser.add_subparsers(dest="command", metavar="{run,watch,compare,gpus}",
                                required=True, parser_class=_CommandParser)

    run = sub.add_parser(
        "run", help="run a command and measure its whole process tree",
        description="Run CMD and measure CPU, memory and GPU use of its whole process tree.",
        epilog=RUN_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [--timeout S] [--interval S] [--wait {child,tree}]\n"
              "       [--json] [-o FILE] [--csv FILE] [--plot FILE.png] [--html FILE]\n"
              "       [--repeat N [--warmup K]] [--prepare CMD] [--live | --quiet]\n"
              "       (-- CMD [ARG...] | -c CMD [-c CMD ...])")
    run.add_argument("--timeout", type=float, default=0.0, metavar="S",
                     help="stop the whole tree after S seconds (default 0: no limit)")
    run.add_argument("--interval", type=float, default=0.1, metavar="S",
                     help="seconds between two samples (default 0.1)")
    run.add_argument("--wait", choices=("child", "tree"), default="child",
                     help="end when the command ends (child, the default; what is left of "
                          "its tree is stopped) or when its whole tree has ended (tree)")
    _add_output_options(run)
    run.add_argument("--repeat", type=int, default=None, metavar="N",
                     help="run the command N times; each figure becomes mean ± sd, "
                          "median [min-max]")
    run.add_argument("--warmup", type=int, default=0, metavar="K",
                     help="with --repeat: first run the command K times unmeasured")
    run.add_argument("--prepare", metavar="CMD", default=None,
                     help="a shell command line run (by /bin/sh, unmeasured) before each run, "
                          "warm-up runs included; the series stops if it fails")
    run.add_argument("-c", "--command", dest="commands", action="append", default=[],
                     metavar="CMD",
                     help="a command line to measure (split into words as a shell does, run "
                          "without a shell); give several to run them interleaved and "
                          "compare them side by side")
    status_line = run.add_mutually_exclusive_group()
    status_line.add_argument("--live", action="store_true",
                             help="draw the status line even where the command's output "
                                  "shares its terminal")
    status_line.add_argument("-q", "--quiet", action="store_true",
                             help="no status line while the command runs")
    run.add_argument("cmd", nargs=argparse.REMAINDER, metavar="CMD [ARG...]",
                     help="the command to run, after --")

    compare = sub.add_parser(
        "compare", help="saved results side by side, with each figure's ratio to the first",
        description="Show the figures of two or more saved results side by side: "
                    "`run --json` results (one run, a --repeat series, several commands), "
                    "Measurement.to_json() files or pytest's --taskgauge-json, matched by "
                    "command line or test id, with the ratio of each to the first file's; "
                    "the largest changes first.",
        epilog=COMPARE_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    compare.add_argument("files", nargs="+", metavar="FILE.json",
                         help="the results; the first is the one the others are compared with")
    compare.add_argument("--fail-above", type=float, default=None, metavar="PCT",
                         help="exit with status 1 when a figure grew by more than PCT percent")
    compare.add_argument("--figure", dest="figures", action="append", default=[],
                         metavar="NAME",
                         help="compare only this figure (e.g. peak_rss_bytes, cpu_seconds, "
                              "peak_rss_mb); may be given more than once")
    compare.add_argument("--json", action="store_true", help="print the comparison as JSON")

    watch = sub.add_parser(
        "watch", help="measure running processes and their descendants",
        description="Attach to running processes and measure their CPU, memory and GPU use, "
                    "and their descendants', until they end.",
        epilog=WATCH_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [--duration S] [--interval S] [--json] [-o FILE]\n"
              "       [--csv FILE] [--plot FILE.png] [--html FILE] PID [PID ...]")
    watch.add_argument("pids", nargs="+", type=int, metavar="PID",
                       help="the processes to measure, with their descendants")
    watch.add_argument("--duration", type=float, default=0.0, metavar="S",
                       help="stop measuring after S seconds (default 0: when the processes "
                            "have all ended, or at Ctrl-C)")
    watch.add_argument("--interval", type=float, default=0.1, metavar="S",
                       help="seconds between two samples (default 0.1)")
    _add_output_options(watch)

    gpus = sub.add_parser(
        "gpus", help="list the GPUs and the compute processes on them",
        description="List the GPUs and the compute processes running on them.",
        epilog=GPUS_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    gpus.add_argument("--index", type=_gpu_index, default=None, metavar="N",
                      help="only the GPU with index N")
    gpus.add_argument("--json", action="store_true", help="print the result as JSON")
    for name, command in sub.choices.items():
        command.set_defaults(command_parser=command)
    return parser


def _say(message: str) -> None:
    """One line on standard error, printable whatever names and paths it quotes."""
    print(f"taskgauge: {printable(message)}", file=sys.stderr)


def _emit(stream: TextIO, text: str) -> bool:
    """Writes a result to standard output or error; False, said on standard
    error, when it cannot be written (a full disk, a closed pipe)."""
    try:
        stream.write(text)
        stream.flush()
    except OSError as error:
        _lose(stream)
        if stream is not sys.stderr:
            _say(f"standard {'output' if stream is sys.stdout else 'error'}: "
                 f"{error.strerror or error}")
        return False
    return True


def _lose(stream: TextIO) -> None:
    """Points a stream that failed at /dev/null, so the text it still holds
    is dropped at exit instead of failing there again."""
    try:
        null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        os.dup2(null, stream.fileno())
        os.close(null)
        stream.flush()
    except (OSError, ValueError):
        pass


# --------------------------------------------------------- terminal signals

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


# ---------------------------------------------------------------- live line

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


def _live_line(live: bool, quiet: bool) -> LiveLine | None:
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


# -------------------------------------------------------------------- JSON

def _gpu_field(gpu: Any, name: str) -> Any:
    return getattr(gpu, name)


def _architectures(count: int) -> list[str]:
    """GPU architectures by index, as the inventory of a combined run names them."""
    if count == 0:
        return []
    stats, _ = gpu_inventory()
    return [gpu["architecture"] for gpu in stats]


LEGACY_NO_GPUS = "No GPUs found"
LEGACY_NO_LIBRARY = "No GPU support available or NVML initialization failed"


def _legacy_gpu_error(measurement: Measurement) -> str:
    """The engine's reason in the three texts "gpu_error_msg" always had; the
    engine's own, more precise text is "gpu_error"."""
    if measurement.gpus:
        return ""
    if measurement.gpu_error == LEGACY_NO_GPUS:
        return LEGACY_NO_GPUS
    return LEGACY_NO_LIBRARY


def result_json(cmd: Sequence[str], measurement: Measurement, status: int) -> dict[str, Any]:
    """One run as JSON: the keys of the first `run --json` first, in their order
    and meaning, then everything the package's measurement holds."""
    raw = measurement.to_dict()
    host = measurement.host
    gpus = list(measurement.gpus)
    architectures = _architectures(len(gpus))
    legacy_code = (-measurement.signal if measurement.signal and not measurement.timed_out
                   else 0 if measurement.timed_out
                   else measurement.exit_code if measurement.exit_code is not None else 1)
    gpu_stats = []
    for index, gpu in enumerate(gpus):
        peak = _gpu_field(gpu, "peak_memory_bytes")
        util_max = _gpu_field(gpu, "util_max")
        util_mean = _gpu_field(gpu, "util_mean")
        gpu_stats.append({
            "name": _gpu_field(gpu, "name"),
            "architecture": architectures[index] if index < len(architectures) else "Unknown",
            "total_vram_mb": _gpu_field(gpu, "total_memory_bytes") / MIB,
            "gpu_util_mean": util_mean if util_mean is not None else 0.0,
            "gpu_util_max": int(util_max) if util_max is not None else 0,
            # A reading of 0 % says only that the query worked, not that a
            # member was on the GPU.
            "process_found": bool(peak) or bool(util_max),
            "process_has_memory": bool(peak),
            "memory_used_mb": (peak or 0) / MIB,
        })
    legacy: dict[str, Any] = {
        "cpu_max": measurement.cpu_percent_max,
        "cpu_avg": measurement.cpu_percent_mean,
        "ram_max": measurement.peak_rss_bytes / MIB,
        "ram_avg": measurement.rss_mean_bytes / MIB,
        "sample_count": len(measurement.timeline.t),
        "process_completed": not measurement.timed_out and measurement.completed,
        "exit_code": legacy_code,
        "max_process_count": measurement.max_processes,
        "num_cores": host.cores,
        "cpu_type": host.cpu_type,
        "cpu_architecture": host.architecture,
        "total_ram_mb": host.total_ram_bytes / MIB,
        "gpu_stats": gpu_stats,
        "execution_time_seconds": measurement.wall_seconds,
        "execution_start_time": time.ctime(measurement.start_time),
        "gpu_error_msg": _legacy_gpu_error(measurement),
    }
    added = {"command": list(cmd), "exit_status": status}
    for key, value in raw.items():
        if key not in legacy and key not in added:
            added[key] = value
    return {**legacy, **added}


# ----------------------------------------------------------------- summary

def _one_line(cmd: Sequence[str]) -> str:
    # Quoted as a shell would take it, on one line and printable whatever the
    # arguments hold.
    return printable(shlex.join(cmd))


@dataclass(frozen=True)
class Spread:
    """A figure over the runs of a series: mean, sample standard deviation
    (None for a single run), median, min and max."""

    mean: float
    sd: float | None
    median: float
    min: float
    max: float

    @classmethod
    def of(cls, values: Sequence[float]) -> Spread:
        return cls(statistics.fmean(values),
                   statistics.stdev(values) if len(values) > 1 else None,
                   statistics.median(values), min(values), max(values))

    def to_dict(self) -> dict[str, float | None]:
        return {"mean": self.mean, "sd": self.sd, "median": self.median,
                "min": self.min, "max": self.max}

    def mean_sd(self, show: Callable[[float], str]) -> str:
        return show(self.mean) + ("" if self.sd is None else f" ± {show(self.sd)}")

    def text(self, show: Callable[[float], str]) -> str:
        """mean ± sd, median [min-max], as benchmark runners print times."""
        return (f"{self.mean_sd(show)}, median {show(self.median)} "
                f"[{show(self.min)}-{show(self.max)}]")


# Each series figure: its JSON name, the summary's label, how it is read and shown.
SERIES_FIGURES: tuple[tuple[str, str, Callable[[Measurement], float | None],
                            Callable[[float], str]], ...] = (
    ("wall_seconds", "wall", lambda m: m.wall_seconds, seconds),
    ("cpu_seconds", "CPU time", lambda m: m.cpu_seconds, seconds),
    ("cpu_user_seconds", "  user", lambda m: m.cpu_user_seconds, seconds),
    ("cpu_system_seconds", "  system", lambda m: m.cpu_system_seconds, seconds),
    ("cpu_percent_max", "CPU max", lambda m: m.cpu_percent_max, percent),
    ("peak_rss_bytes", "peak RSS", lambda m: m.peak_rss_bytes, mib),
    ("peak_process_rss_bytes", "  process", lambda m: m.peak_process_rss_bytes, mib),
    ("peak_uss_bytes", "peak USS", lambda m: getattr(m, "peak_uss_bytes", None), mib),
    ("max_processes", "processes", lambda m: m.max_processes, lambda v: f"{v:.3g}"),
    ("cpu_stall_percent", "CPU stall", lambda m: stall_percent(m, "cpu_stall_seconds"), percent),
)


def disturbed_runs(runs: Sequence[Measurement]) -> list[tuple[int, float]]:
    """The runs (1-based, with their share) whose CPU stall share stands out
    of the series: a noticeable share of their wall time that far above the
    series' median, so other work on the host, not the command, set their
    figures. A series where every run waited alike marks none."""
    shares = [stall_percent(m, "cpu_stall_seconds") for m in runs]
    known = [s for s in shares if s is not None]
    if len(known) < 2:
        return []
    median = statistics.median(known)
    return [(i + 1, share) for i, share in enumerate(shares)
            if share is not None and share >= STALL_NOTICED_PERCENT
            and share >= median + STALL_NOTICED_PERCENT]


def _disturbed_line(runs: Sequence[Measurement]) -> list[str]:
    marked = disturbed_runs(runs)
    if not marked:
        return []
    median = statistics.median(s for s in (stall_percent(m, "cpu_stall_seconds") for m in runs)
                               if s is not None)
    listed = ", ".join(f"run {i} (waited for a CPU {percent(share)} of its wall time)"
                       for i, share in marked)
    return [f"disturbed  : {listed}; the series' median is {percent(median)}: other work "
            "was running, so distrust these runs' times"]

# The figures of commands side by side, with their ratio to the first command.
SIDE_BY_SIDE = (("wall_seconds", "wall"), ("cpu_seconds", "CPU time"),
                ("peak_rss_bytes", "peak RSS"))


def series_spreads(runs: Sequence[Measurement]) -> dict[str, Spread]:
    """Each figure's spread over the runs; a figure some run lacks is left out."""
    out = {}
    for name, _, read, _ in SERIES_FIGURES:
        values = [read(m) for m in runs]
        if runs and all(v is not None for v in values):
            out[name] = Spread.of([float(v) for v in values if v is not None])
    return out


def format_repeat_summary(cmd: Sequence[str], runs: Sequence[Measurement],
                          statuses: Sequence[int], warmup: int, asked: int) -> str:
    ended = ", ".join(sorted({outcome(m) for m in runs}))
    spreads = series_spreads(runs)
    lines = [
        f"command    : {_one_line(cmd)}",
        f"runs       : {len(runs)} of {asked} measured, after {warmup} warm-up "
        f"run{'s' if warmup != 1 else ''}; {ended}",
        "figures    : mean ± sd, median [min-max] over the runs",
    ]
    for name, label, _, show in SERIES_FIGURES:
        if name in spreads:
            lines.append(f"{label:<10} : {spreads[name].text(show)}")
    lines += _disturbed_line(runs)
    lines.append(f"accounting : {', '.join(sorted({m.accounting for m in runs}))}")
    gpu_peaks: dict[int, list[float]] = {}
    for m in runs:
        for gpu in m.gpus:
            peak = _gpu_field(gpu, "peak_memory_bytes")
            if peak is not None:
                gpu_peaks.setdefault(_gpu_field(gpu, "index"), []).append(peak)
    for index, peaks in sorted(gpu_peaks.items()):
        lines.append(f"GPU {index:<7}: {Spread.of(peaks).text(mib)} peak memory")
    return "\n".join(lines) + "\n"


def repeat_json(cmd: Sequence[str], runs: Sequence[Measurement], statuses: Sequence[int],
                warmup: int, asked: int, prepare: str | None = None) -> dict[str, Any]:
    return {
        "command": list(cmd),
        "repeat": asked,
        "warmup": warmup,
        "prepare": prepare,
        "measured_runs": len(runs),
        "summary": {name: spread.to_dict() for name, spread in series_spreads(runs).items()},
        "disturbed_runs": [{"run": i, "cpu_stall_percent": share}
                           for i, share in disturbed_runs(runs)],
        "runs": [result_json(cmd, m, s) for m, s in zip(runs, statuses)],
    }


@dataclass
class Series:
    """One command's runs in a series."""

    cmd: list[str]
    runs: list[Measurement] = field(default_factory=list)
    statuses: list[int] = field(default_factory=list)


def _ratios(series: Sequence[Series]) -> list[dict[str, float | None]]:
    """Each command's mean over the first command's, per side-by-side figure."""
    means = [series_spreads(s.runs) for s in series]
    out = []
    for spreads in means:
        ratios: dict[str, float | None] = {}
        for name, _ in SIDE_BY_SIDE:
            first = means[0].get(name)
            mine = spreads.get(name)
            ratios[name] = (mine.mean / first.mean
                            if first is not None and mine is not None and first.mean > 0
                            else None)
        out.append(ratios)
    return out


def format_side_by_side(series: Sequence[Series], warmup: int, asked: int) -> str:
    """Each command's own series summary, then one table of them all: mean ±
    sd and the ratio to the first command."""
    blocks = [f"== #{i + 1}\n" + format_repeat_summary(s.cmd, s.runs, s.statuses, warmup, asked)
              for i, s in enumerate(series)]
    shows = {name: show for name, _, _, show in SERIES_FIGURES}
    table = [[""]]
    for _, label in SIDE_BY_SIDE:
        table[0] += [label, "ratio"]
    for i, (s, ratios) in enumerate(zip(series, _ratios(series))):
        spreads = series_spreads(s.runs)
        row = [f"#{i + 1}"]
        for name, _ in SIDE_BY_SIDE:
            ratio = ratios[name]
            row.append(spreads[name].mean_sd(shows[name]) if name in spreads else "-")
            row.append("-" if ratio is None else f"x{ratio:.2f}")
        table.append(row)
    widths = [max(len(r[c]) for r in table) for c in range(len(table[0]))]
    lines = [f"side by side: {len(series)} commands run interleaved, {asked} run"
             f"{'s' if asked != 1 else ''} each; mean ± sd and the ratio to #1"]
    lines += ["  ".join(cell.rjust(w) if c else cell.ljust(w)
                        for c, (cell, w) in enumerate(zip(row, widths))).rstrip()
              for row in table]
    return "\n".join(blocks) + "\n" + "\n".join(lines) + "\n"


def side_by_side_json(series: Sequence[Series], warmup: int, asked: int,
                      prepare: str | None) -> dict[str, Any]:
    return {
        "repeat": asked,
        "warmup": warmup,
        "prepare": prepare,
        "interleaved": True,
        "commands": [{**repeat_json(s.cmd, s.runs, s.statuses, warmup, asked, prepare),
                      "ratio_to_first": ratios}
                     for s, ratios in zip(series, _ratios(series))],
    }


# --------------------------------------------------------------------- run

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
    _check_seconds(parser, "--timeout", args.timeout)
    if args.repeat is not None and args.repeat < 1:
        parser.error("--repeat must be 1 or more")
    if args.warmup < 0:
        parser.error("--warmup cannot be negative")
    if args.warmup and args.repeat is None:
        parser.error("--warmup goes with --repeat")
    if args.prepare is not None and not args.prepare.strip():
        parser.error("--prepare needs a command line")
    _check_files(args, parser)
    return commands


def _check_seconds(parser: argparse.ArgumentParser, option: str, value: float) -> None:
    """A limit in seconds: 0 (none) or a positive finite number."""
    if not math.isfinite(value):
        parser.error(f"{option} must be a finite number of seconds (0: no limit), got {value}")
    if value < 0:
        parser.error(f"{option} cannot be negative")


def _check_files(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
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


def _deliver(args: argparse.Namespace, text: str) -> bool:
    """The summary or JSON: to the -o file (whole or not at all), else JSON to
    standard output and a summary to standard error. False, said in one line,
    when the file could not be written."""
    if args.output is None:
        return _emit(sys.stdout if args.json else sys.stderr, text)
    try:
        write_text(args.output, text)
    except OSError as error:
        _say(f"-o {args.output}: {error.strerror or error}")
        return False
    return True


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


def _run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    commands = _commands(args, parser)
    live = _live_line(args.live, args.quiet)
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
            if not _deliver(args, text) and status == 0:
                status = 1
            extras: list[tuple[int | None, Measurement]] = (
                [(None, series[0].runs[-1])] if len(series) == 1 and series[0].runs
                else [(i + 1, s.runs[-1]) for i, s in enumerate(series) if s.runs])
            status = _write_extras(args, extras, status)
            return _write_html(args, summary, runs, single, status)
    finally:
        if live is not None:
            live.close()


def _results(args: argparse.Namespace, series: Sequence[Series], single: bool, status: int,
             asked: int) -> tuple[str, str, list[tuple[str, Measurement]]]:
    """The text to write (summary or JSON), the summary for a report, and
    the run each command's report draws (its last)."""
    runs = [(f"#{i + 1} {_one_line(s.cmd)}" if len(series) > 1 else _one_line(s.cmd),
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


def _write_html(args: argparse.Namespace, summary: str, runs: list[tuple[str, Measurement]],
                single: bool, status: int) -> int:
    """--html: the report of one run, or of a series with the last run of
    each command; a failure shows in the exit code only when the command
    itself succeeded."""
    if args.html is None or not runs:
        return status
    from taskgauge import report

    try:
        if single:
            text = report.measurement_html(runs[0][1], summary=summary,
                                           title=f"taskgauge: {runs[0][0]}")
        else:
            text = report.series_html(summary, runs, "taskgauge: " + ", ".join(
                name for name, _ in runs))
        report.write(args.html, text)
    except OSError as error:
        _say(f"--html {args.html}: {error.strerror or error}")
        return 1 if status == 0 else status
    return status


def _cannot_run(cmd: list[str], error: Exception, args: argparse.Namespace) -> None:
    """Says why, as shells do, and still writes the summary or JSON the
    caller asked for: nothing was measured, so it holds no figures."""
    reason = (os.strerror(error.errno) if isinstance(error, OSError) and error.errno
              else str(error))
    _say(f"cannot run {cmd[0]!r}: {reason}")
    if args.json:
        text = json.dumps({"command": cmd, "exit_status": EXIT_CANNOT_RUN,
                           "error": f"cannot run {cmd[0]!r}: {reason}"}, indent=2) + "\n"
    else:
        text = (f"command    : {_one_line(cmd)}\n"
                f"ended      : not started ({printable(reason)}), "
                f"exit status {EXIT_CANNOT_RUN}\n")
    _deliver(args, text)


def _numbered(path: str, number: int) -> str:
    """Command N's file of several: FILE.ext becomes FILE-N.ext, beside it."""
    stem, suffix = os.path.splitext(path)
    return f"{stem}-{number}{suffix}"


def _write_extras(args: argparse.Namespace, runs: Sequence[tuple[int | None, Measurement]],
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
                _say(f"{option} {target}: {reason}")
                failed = True
                continue
            if number is not None:
                written.append(f"{target} (#{number})")
        if written:
            _say(f"{option}: wrote {', '.join(written)}")
    return 1 if failed and status == 0 else status


# ------------------------------------------------------------------- watch

def _parent(pid: int) -> int | None:
    """The parent's pid from /proc/PID/stat (fields after the name's last ')')."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            text = handle.read()
        return int(text[text.rindex(b")") + 2:].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def _roots(pids: Sequence[int]) -> tuple[list[int], dict[int, int]]:
    """The pids that are not descendants of another given pid, and for the
    others the given pid they descend from (they are measured as part of it)."""
    given = set(pids)
    roots: list[int] = []
    inside: dict[int, int] = {}
    for pid in dict.fromkeys(pids):
        ancestor, seen = _parent(pid), {pid}
        while ancestor and ancestor not in given and ancestor not in seen:
            seen.add(ancestor)
            ancestor = _parent(ancestor)
        if ancestor in given and ancestor != pid:
            inside[pid] = ancestor
        else:
            roots.append(pid)
    return roots, inside


def _wait_for_end(pids: Sequence[int], duration: float, announce: str) -> bool:
    """Says `announce`, then waits until every process has ended (True), or
    until `duration` seconds (0: no limit) or Ctrl-C (False). A pidfd becomes
    readable when its process ends, whoever its parent is."""
    poller = select.poll()
    fds = {}
    for pid in pids:
        try:
            fds[os.pidfd_open(pid)] = pid
        except ProcessLookupError:
            continue
    for fd in fds:
        poller.register(fd, select.POLLIN)
    deadline = time.monotonic() + duration if duration else None
    left = set(fds)
    try:
        # Ctrl-C counts from the moment the user is told it ends measuring.
        print(announce, file=sys.stderr, flush=True)
        while left:
            wait = None if deadline is None else max(deadline - time.monotonic(), 0.0)
            if wait == 0.0:
                return False
            for fd, _ in poller.poll(None if wait is None else wait * 1000):
                poller.unregister(fd)
                left.discard(fd)
        return True
    except KeyboardInterrupt:
        return False
    finally:
        for fd in fds:
            os.close(fd)


def _watch(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from taskgauge import Measurement, _engine
    from taskgauge._combine import combine

    if not args.interval > 0 or not math.isfinite(args.interval):
        parser.error("--interval must be a positive number of seconds")
    _check_seconds(parser, "--duration", args.duration)
    if any(pid <= 0 for pid in args.pids):
        parser.error("a PID is a positive number")
    _check_files(args, parser)
    roots, inside = _roots(args.pids)
    missing = [pid for pid in roots if not os.path.exists(f"/proc/{pid}")]
    if missing:
        print(f"taskgauge: no process with pid {', '.join(map(str, missing))}", file=sys.stderr)
        return 1
    for pid, ancestor in inside.items():
        print(f"taskgauge: pid {pid} is measured as a descendant of pid {ancestor}",
              file=sys.stderr)
    watchers = []
    try:
        for pid in roots:
            watchers.append(_engine.Watcher(pid, args.interval, True))
    except ProcessLookupError as error:
        for watcher in watchers:
            watcher.stop()
        _say(str(error))
        return 1
    until = f", or {args.duration:g} s," if args.duration else ""
    ended = _wait_for_end(roots, args.duration,
                          f"taskgauge: measuring pid {', '.join(map(str, roots))} and "
                          f"descendants until they end{until} or Ctrl-C")
    data = combine([watcher.stop() for watcher in watchers])
    data["completed"] = ended
    m = Measurement(data, kind="watch", interval=args.interval,
                    subject="pid " + ", ".join(map(str, roots)))
    summary = m.summary() + "\n"
    if args.json:
        text = json.dumps({"pids": roots, **m.to_dict()}, indent=2) + "\n"
    else:
        text = summary
    status = 0 if _deliver(args, text) else 1
    status = _write_extras(args, [(None, m)], status)
    return _write_html(args, summary, [(m.subject, m)], True, status)


# ----------------------------------------------------------------- compare

def _compare(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from taskgauge import compare

    if len(args.files) < 2:
        parser.error("give two or more result files")
    if args.fail_above is not None and not (args.fail_above >= 0
                                            and math.isfinite(args.fail_above)):
        parser.error("--fail-above must be a percentage of 0 or more")
    try:
        results = [compare.read(path) for path in args.files]
        rows = compare.compare(results, args.figures)
    except compare.CompareError as error:
        _say(f"compare: {error}")
        return EXIT_USAGE
    if args.json:
        written = _emit(sys.stdout, json.dumps(compare.to_json(results, rows), indent=2) + "\n")
    else:
        written = _emit(sys.stdout, compare.format_table(results, rows))
    if not written:
        return 1
    if args.fail_above is None:
        return 0
    grown = compare.grown(rows, args.fail_above)
    for row, index, ratio in grown:
        _say(f"{row.entry}: {row.figure} grew {100 * (ratio - 1):.1f}% "
             f"(more than {args.fail_above:g}%): {compare.show(row.figure, row.values[0])} in "
             f"{args.files[0]}, {compare.show(row.figure, row.values[index])} in "
             f"{args.files[index]}")
    return 1 if grown else 0


# -------------------------------------------------------------------- gpus

def gpu_inventory() -> tuple[list[GpuStat], str]:
    """The GPUs as a combined run inventories them, and why there are none."""
    from combined_taskgauge import combined_resource_monitor

    result = combined_resource_monitor(_noop, 5.0, 0.01)
    return result["gpu_stats"], result["gpu_error_msg"]


def _noop() -> None:
    pass


def _gpus(args: argparse.Namespace) -> int:
    from taskgauge_pid import list_gpu_processes

    stats, error = gpu_inventory()
    indexes: Sequence[int] = range(len(stats))
    if args.index is not None:
        if not 0 <= args.index < len(stats):
            reason = error or f"there are {len(stats)} GPUs"
            print(f"taskgauge: no GPU with index {args.index}: {reason}", file=sys.stderr)
            return 1
        indexes = [args.index]
    gpus: list[dict[str, Any]] = [
        {"index": i, "name": stats[i]["name"], "architecture": stats[i]["architecture"],
         "total_vram_mb": stats[i]["total_vram_mb"], "processes": list_gpu_processes(i)}
        for i in indexes]
    if args.json:
        lines = [json.dumps({"gpus": gpus, "gpu_error_msg": error}, indent=2)]
    elif not gpus:
        lines = [printable(f"No GPU available: {error or 'no GPU library or GPU found'}")]
    else:
        lines = []
        for gpu in gpus:
            lines.append(printable(f"GPU {gpu['index']}: {gpu['name']} ({gpu['architecture']}, "
                                   f"{gpu['total_vram_mb']:.0f} MiB)"))
            if not gpu["processes"]:
                lines.append("  no compute processes")
            for proc in gpu["processes"]:
                lines.append(f"  pid {proc['pid']:>8}  {proc['memory_mb']:>8} MiB")
    return 0 if _emit(sys.stdout, "\n".join(lines) + "\n") else 1


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser(_prog()).parse_args(argv)
    # A sub-command's own usage errors show its own usage line.
    parser = args.command_parser
    if args.command == "run":
        status = _run(args, parser)
    elif args.command == "compare":
        status = _compare(args, parser)
    elif args.command == "watch":
        status = _watch(args, parser)
    else:
        status = _gpus(args)
    if not _emit(sys.stdout, "") and status == 0:
        status = 1
    return status
