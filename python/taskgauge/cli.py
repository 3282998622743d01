"""Command line: measure any command's process tree, or list the GPUs."""
from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import shlex
import signal
import statistics
import sys
import time
from typing import TYPE_CHECKING, Any, Callable, Iterator, Sequence, TextIO

from taskgauge._summary import EXIT_TIMED_OUT, exit_status, outcome

if TYPE_CHECKING:
    from combined_taskgauge import GpuStat

    from taskgauge.measurement import Measurement

# Exit codes with the meaning shells give them.
EXIT_CANNOT_RUN = 127
EXIT_USAGE = 2

MIB = 1024 * 1024

RUN_EXAMPLES = """\
examples:
  python3 -m taskgauge run -- python3 train.py --epochs 3
  python3 -m taskgauge run --timeout 60 --interval 0.05 -- make -j2
  python3 -m taskgauge run --json -o result.json -- ./benchmark.sh
  python3 -m taskgauge run --csv timeline.csv --plot usage.png -- python3 train.py
  python3 -m taskgauge run --repeat 5 --warmup 1 -o summary.txt -- ./benchmark.sh

The summary goes to standard error (or to the -o file), so the command's own
output stays separate; --json writes the full result instead of the summary.
While the command runs, a status line on standard error shows its figures
when standard error is a terminal (--quiet turns it off). Ctrl-C and Ctrl-\\
go to the command alone; the summary follows when it ends.
Exit code: the command's own; 128+N when signal N ended it; 124 when the
time-out stopped it; 127 when it could not be started; 2 for a usage error.
"""

GPUS_EXAMPLES = """\
examples:
  python3 -m taskgauge gpus
  python3 -m taskgauge gpus --index 1 --json
"""


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m taskgauge",
        description="Measure the CPU, memory and GPU cost of a command while it runs.",
        epilog="Run 'python3 -m taskgauge COMMAND --help' for the options of each command.",
    )
    sub = parser.add_subparsers(dest="command", metavar="{run,gpus}", required=True)

    run = sub.add_parser(
        "run", help="run a command and measure its whole process tree",
        description="Run CMD and measure CPU, memory and GPU use of its whole process tree.",
        epilog=RUN_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="python3 -m taskgauge run [--timeout S] [--interval S] [--wait {child,tree}]\n"
              "       [--json] [-o FILE] [--csv FILE] [--plot FILE.png]\n"
              "       [--repeat N [--warmup K]] [--quiet] -- CMD [ARG...]")
    run.add_argument("--timeout", type=float, default=0.0, metavar="S",
                     help="stop the whole tree after S seconds (default 0: no limit)")
    run.add_argument("--interval", type=float, default=0.1, metavar="S",
                     help="seconds between two samples (default 0.1)")
    run.add_argument("--wait", choices=("child", "tree"), default="child",
                     help="end when the command ends (child, the default; what is left of "
                          "its tree is stopped) or when its whole tree has ended (tree)")
    run.add_argument("--json", action="store_true",
                     help="write the full result as JSON instead of the summary "
                          "(to standard output, or to the -o file)")
    run.add_argument("-o", "--output", metavar="FILE", default=None,
                     help="write the summary or the JSON to FILE instead")
    run.add_argument("--csv", metavar="FILE", default=None,
                     help="write the timeline (one row per sample) to FILE as CSV")
    run.add_argument("--plot", metavar="FILE.png", default=None,
                     help="draw CPU, memory and GPU against time into FILE "
                          "(needs matplotlib: pip install 'taskgauge[plot]')")
    run.add_argument("--repeat", type=int, default=None, metavar="N",
                     help="run the command N times; each figure becomes median [min-max]")
    run.add_argument("--warmup", type=int, default=0, metavar="K",
                     help="with --repeat: first run the command K times unmeasured")
    run.add_argument("-q", "--quiet", action="store_true",
                     help="no status line while the command runs")
    run.add_argument("cmd", nargs=argparse.REMAINDER, metavar="CMD [ARG...]",
                     help="the command to run, after --")

    gpus = sub.add_parser(
        "gpus", help="list the GPUs and the compute processes on them",
        description="List the GPUs and the compute processes running on them.",
        epilog=GPUS_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    gpus.add_argument("--index", type=int, default=None, metavar="N",
                      help="only the GPU with index N")
    gpus.add_argument("--json", action="store_true", help="print the result as JSON")
    return parser


# ------------------------------------------------------------------ signals

def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return "?"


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

def _mebibytes(value: float | None) -> str:
    return "?" if value is None else f"{value / MIB:.1f} MiB"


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
                 f"RSS {_mebibytes(rss_bytes)}",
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


def _live_line(quiet: bool, stream: TextIO) -> LiveLine | None:
    if quiet:
        return None
    try:
        on_terminal = stream.isatty()
    except (AttributeError, ValueError):
        on_terminal = False
    return LiveLine(stream) if on_terminal else None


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
    # Quoted as a shell would take it, on one line whatever the arguments hold.
    return shlex.join(cmd).replace("\n", "\\n")


def _spread(values: Sequence[float], show: Callable[[float], str]) -> str:
    """median [min-max], as benchmark runners print times."""
    return (f"{show(statistics.median(values))} "
            f"[{show(min(values))}-{show(max(values))}]")


def _seconds(value: float) -> str:
    return f"{value:.3f} s"


def _mb(value: float) -> str:
    return f"{value / MIB:.1f} MiB"


def format_repeat_summary(cmd: Sequence[str], runs: Sequence[Measurement],
                          statuses: Sequence[int], warmup: int, asked: int) -> str:
    ended = ", ".join(sorted({outcome(m) for m in runs}))
    lines = [
        f"command    : {_one_line(cmd)}",
        f"runs       : {len(runs)} of {asked} measured, after {warmup} warm-up "
        f"run{'s' if warmup != 1 else ''}; {ended}",
        "figures    : median [min-max] over the runs",
        f"wall       : {_spread([m.wall_seconds for m in runs], _seconds)}",
        f"CPU time   : {_spread([m.cpu_seconds for m in runs], _seconds)}",
        f"  user     : {_spread([m.cpu_user_seconds for m in runs], _seconds)}",
        f"  system   : {_spread([m.cpu_system_seconds for m in runs], _seconds)}",
        f"CPU        : max {_spread([m.cpu_percent_max for m in runs], lambda v: f'{v:.1f}%')}",
        f"peak RSS   : {_spread([m.peak_rss_bytes for m in runs], _mb)} whole tree",
        f"  process  : {_spread([m.peak_process_rss_bytes for m in runs], _mb)} largest process",
        f"processes  : up to {_spread([m.max_processes for m in runs], lambda v: f'{v:g}')}",
        f"accounting : {', '.join(sorted({m.accounting for m in runs}))}",
    ]
    gpu_peaks: dict[int, list[float]] = {}
    for m in runs:
        for gpu in m.gpus:
            peak = _gpu_field(gpu, "peak_memory_bytes")
            if peak is not None:
                gpu_peaks.setdefault(_gpu_field(gpu, "index"), []).append(peak)
    for index, peaks in sorted(gpu_peaks.items()):
        lines.append(f"GPU {index:<7}: {_spread(peaks, _mb)} peak memory")
    return "\n".join(lines) + "\n"


def repeat_json(cmd: Sequence[str], runs: Sequence[Measurement], statuses: Sequence[int],
                warmup: int, asked: int) -> dict[str, Any]:
    def spread(values: Sequence[float]) -> dict[str, float]:
        return {"median": statistics.median(values), "min": min(values), "max": max(values)}

    return {
        "command": list(cmd),
        "repeat": asked,
        "warmup": warmup,
        "measured_runs": len(runs),
        "summary": {
            "wall_seconds": spread([m.wall_seconds for m in runs]),
            "cpu_seconds": spread([m.cpu_seconds for m in runs]),
            "cpu_user_seconds": spread([m.cpu_user_seconds for m in runs]),
            "cpu_system_seconds": spread([m.cpu_system_seconds for m in runs]),
            "cpu_percent_max": spread([m.cpu_percent_max for m in runs]),
            "peak_rss_bytes": spread([m.peak_rss_bytes for m in runs]),
            "peak_process_rss_bytes": spread([m.peak_process_rss_bytes for m in runs]),
            "max_processes": spread([m.max_processes for m in runs]),
        },
        "runs": [result_json(cmd, m, s) for m, s in zip(runs, statuses)],
    }


# --------------------------------------------------------------------- run

def _command(args: argparse.Namespace, parser: argparse.ArgumentParser) -> list[str]:
    cmd = list(args.cmd)
    if cmd and cmd[0] == "--":
        cmd = cmd[1:]
    if not cmd:
        parser.error("run: no command given (put it after --)")
    if not args.interval > 0 or not math.isfinite(args.interval):
        parser.error("run: --interval must be a positive number of seconds")
    if not args.timeout >= 0 or not math.isfinite(args.timeout):
        parser.error("run: --timeout cannot be negative")
    if args.repeat is not None and args.repeat < 1:
        parser.error("run: --repeat must be 1 or more")
    if args.warmup < 0:
        parser.error("run: --warmup cannot be negative")
    if args.warmup and args.repeat is None:
        parser.error("run: --warmup goes with --repeat")
    for option, path in (("--csv", args.csv), ("--plot", args.plot)):
        if path is not None:
            folder = os.path.dirname(os.path.abspath(path))
            if not os.path.isdir(folder) or not os.access(folder, os.W_OK):
                parser.error(f"run: {option} {path}: cannot write into {folder}")
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.error("run: --plot needs matplotlib: pip install 'taskgauge[plot]'")
    return cmd


def _open_output(path: str | None, parser: argparse.ArgumentParser) -> TextIO | None:
    # Opened before the command starts, so a path that cannot be written is
    # a usage error, not a measurement thrown away at the end.
    if path is None:
        return None
    try:
        return open(path, "w", encoding="utf-8")
    except OSError as error:
        parser.error(f"run: -o {path}: {error.strerror}")
    return None  # not reached: parser.error exits


def _measure(cmd: list[str], args: argparse.Namespace, live: LiveLine | None) -> Measurement:
    from taskgauge import run_command

    # Whatever this process buffered must not be written twice by the child.
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        return run_command(cmd, timeout=args.timeout or None, interval=args.interval,
                           wait=args.wait, progress=live.update if live else None)
    finally:
        if live is not None:
            live.clear()


def _run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    cmd = _command(args, parser)
    output = _open_output(args.output, parser)
    live = _live_line(args.quiet, sys.stderr)
    asked = args.repeat or 1
    interrupted: list[int] = []
    runs: list[Measurement] = []
    statuses: list[int] = []
    try:
        with signals_left_to_command(interrupted):
            for number in range(args.warmup + asked):
                try:
                    measurement = _measure(cmd, args, live)
                except (FileNotFoundError, PermissionError) as error:
                    _cannot_run(cmd, error, args, output)
                    return EXIT_CANNOT_RUN
                status = exit_status(measurement)
                warming = number < args.warmup
                if not warming or status != 0:
                    runs.append(measurement)
                    statuses.append(status)
                if status != 0 or interrupted:
                    if args.repeat is not None and number + 1 < args.warmup + asked:
                        what = "warm-up run" if warming else "run"
                        why = (f"exit status {status}" if status != 0
                               else f"{_signal_name(interrupted[0])} received")
                        print(f"taskgauge: {what} {number + 1} ended the series: {why}",
                              file=sys.stderr)
                    break
            status = statuses[-1] if statuses else 0
            if args.repeat is None:
                text = (json.dumps(result_json(cmd, runs[0], status), indent=2) + "\n"
                        if args.json else runs[0].summary() + "\n")
            else:
                text = (json.dumps(repeat_json(cmd, runs, statuses, args.warmup, asked),
                                   indent=2) + "\n"
                        if args.json else
                        format_repeat_summary(cmd, runs, statuses, args.warmup, asked))
            if output is not None:
                output.write(text)
            elif args.json:
                sys.stdout.write(text)
            else:
                sys.stderr.write(text)
            return _write_extras(args, runs[-1], status)
    finally:
        if output is not None:
            output.close()


def _cannot_run(cmd: list[str], error: OSError, args: argparse.Namespace,
                output: TextIO | None) -> None:
    """Says why, as shells do, and still writes the summary or JSON the
    caller asked for: nothing was measured, so it holds no figures."""
    reason = os.strerror(error.errno) if error.errno else str(error)
    print(f"taskgauge: cannot run {cmd[0]!r}: {reason}", file=sys.stderr)
    if args.json:
        text = json.dumps({"command": cmd, "exit_status": EXIT_CANNOT_RUN,
                           "error": f"cannot run {cmd[0]!r}: {reason}"}, indent=2) + "\n"
    else:
        text = (f"command    : {_one_line(cmd)}\n"
                f"ended      : not started ({reason}), exit status {EXIT_CANNOT_RUN}\n")
    (output or (sys.stdout if args.json else sys.stderr)).write(text)


def _write_extras(args: argparse.Namespace, measurement: Measurement, status: int) -> int:
    """--csv and --plot of the last measured run; a failure shows in the exit
    code only when the command itself succeeded."""
    failed = False
    if args.csv is not None:
        try:
            measurement.timeline.to_csv(args.csv)
        except OSError as error:
            print(f"taskgauge: --csv {args.csv}: {error.strerror or error}", file=sys.stderr)
            failed = True
    if args.plot is not None:
        try:
            measurement.plot(args.plot)
        except (OSError, ImportError, ValueError) as error:
            print(f"taskgauge: --plot {args.plot}: {error}", file=sys.stderr)
            failed = True
    return 1 if failed and status == 0 else status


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
        print(json.dumps({"gpus": gpus, "gpu_error_msg": error}, indent=2))
        return 0
    if not gpus:
        print(f"No GPU available: {error or 'no GPU library or GPU found'}")
        return 0
    for gpu in gpus:
        print(f"GPU {gpu['index']}: {gpu['name']} ({gpu['architecture']}, "
              f"{gpu['total_vram_mb']:.0f} MiB)")
        if not gpu["processes"]:
            print("  no compute processes")
        for proc in gpu["processes"]:
            print(f"  pid {proc['pid']:>8}  {proc['memory_mb']:>8} MiB")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command == "run":
        return _run(args, parser)
    return _gpus(args)
