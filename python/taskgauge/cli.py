"""Command line: measure any command's process tree, or list the GPUs."""
from __future__ import annotations

import argparse
import json
import os
import shlex
import signal
import sys
from typing import Any, Sequence

# Exit codes with the meaning shells and timeout(1) give them.
EXIT_TIMED_OUT = 124
EXIT_CANNOT_RUN = 127
EXIT_USAGE = 2

RUN_EXAMPLES = """\
examples:
  python3 -m taskgauge run -- python3 train.py --epochs 3
  python3 -m taskgauge run --timeout 60 --interval 0.05 -- make -j2
  python3 -m taskgauge run --json -- ./benchmark.sh > result.json

The summary goes to standard error, so the command's own output stays
separate; --json prints the full result to standard output instead.
Exit code: the command's own; 128+N when signal N ended it; 124 when the
time-out stopped it; 127 when it could not be started.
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
        usage="python3 -m taskgauge run [--timeout S] [--interval S] [--json] -- CMD [ARG...]")
    run.add_argument("--timeout", type=float, default=0.0, metavar="S",
                     help="stop the whole tree after S seconds (default 0: no limit)")
    run.add_argument("--interval", type=float, default=0.1, metavar="S",
                     help="seconds between two samples (default 0.1)")
    run.add_argument("--json", action="store_true", help="print the result as JSON on stdout")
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


def _exec_target(cmd: list[str]):
    """The callable run in the forked child: it becomes the command."""
    def target() -> None:
        try:
            os.execvp(cmd[0], cmd)
        except OSError as error:
            # The child must not return into Python here: a failed exec is
            # reported the way shells do, then the child ends at once.
            os.write(2, f"taskgauge: cannot run {cmd[0]!r}: {error.strerror}\n".encode())
            os._exit(EXIT_CANNOT_RUN)
    return target


def exit_status(result: dict[str, Any], timeout: float) -> int:
    """The command's exit code as a shell would report it."""
    if not result["process_completed"]:
        return EXIT_TIMED_OUT if timeout > 0 else 1
    code = result["exit_code"]
    return 128 - code if code < 0 else code


def _cores(percent: float) -> str:
    return f"{percent / 100:.2f} cores ({percent:.1f}%)"


def format_summary(cmd: Sequence[str], result: dict[str, Any], status: int,
                   interval: float) -> str:
    if result["process_completed"]:
        code = result["exit_code"]
        if code < 0:
            name = signal.Signals(-code).name if -code in signal.valid_signals() else "?"
            ended = f"killed by signal {-code} ({name}), exit status {status}"
        else:
            ended = f"exit code {code}"
    else:
        ended = f"stopped by the time-out, exit status {status}"
    lines = [
        # Quoted as a shell would take it, on one line whatever the arguments hold.
        f"command    : {shlex.join(cmd).replace(chr(10), chr(92) + 'n')}",
        f"ended      : {ended}",
        f"duration   : {result['execution_time_seconds']:.3f} s "
        f"(started {result['execution_start_time']})",
        f"CPU        : max {_cores(result['cpu_max'])}, avg {_cores(result['cpu_avg'])}",
        f"RAM        : max {result['ram_max']:.1f} MB, avg {result['ram_avg']:.1f} MB",
        f"processes  : up to {result['max_process_count']}",
        f"samples    : {result['sample_count']} every {interval:g} s",
        f"host       : {result['num_cores']} cores, {result['cpu_type']} "
        f"({result['cpu_architecture']}), {result['total_ram_mb']:.0f} MB RAM",
    ]
    if result["gpu_error_msg"]:
        lines.append(f"GPU        : {result['gpu_error_msg']}")
    for index, gpu in enumerate(result["gpu_stats"]):
        used = (f"{gpu['memory_used_mb']:.1f} MB used" if gpu["process_found"]
                else "not used by the command")
        lines.append(
            f"GPU {index:<7}: {gpu['name']} ({gpu['architecture']}, "
            f"{gpu['total_vram_mb']:.0f} MB), util mean {gpu['gpu_util_mean']:.1f}% "
            f"max {gpu['gpu_util_max']}%, {used}")
    return "\n".join(lines) + "\n"


def _run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    cmd = list(args.cmd)
    if cmd and cmd[0] == "--":
        cmd = cmd[1:]
    if not cmd:
        parser.error("run: no command given (put it after --)")
    if args.interval <= 0:
        parser.error("run: --interval must be positive")
    if args.timeout < 0:
        parser.error("run: --timeout cannot be negative")

    from combined_taskgauge import combined_resource_monitor

    # Whatever this process buffered must not be written twice by the child.
    sys.stdout.flush()
    sys.stderr.flush()
    result = combined_resource_monitor(_exec_target(cmd), args.timeout, args.interval)
    status = exit_status(result, args.timeout)
    if args.json:
        print(json.dumps(result, indent=2))
    else:
        sys.stderr.write(format_summary(cmd, result, status, args.interval))
    return status


def gpu_inventory() -> tuple[list[dict[str, Any]], str]:
    """The GPUs as a combined run inventories them, and why there are none."""
    from combined_taskgauge import combined_resource_monitor

    result = combined_resource_monitor(_noop, 5.0, 0.01)
    return result["gpu_stats"], result["gpu_error_msg"]


def _noop() -> None:
    pass


def _gpus(args: argparse.Namespace) -> int:
    from taskgauge_pid import list_gpu_processes

    stats, error = gpu_inventory()
    indexes = range(len(stats))
    if args.index is not None:
        if not 0 <= args.index < len(stats):
            reason = error or f"there are {len(stats)} GPUs"
            print(f"taskgauge: no GPU with index {args.index}: {reason}", file=sys.stderr)
            return 1
        indexes = [args.index]
    gpus = [{"index": i, "name": stats[i]["name"], "architecture": stats[i]["architecture"],
             "total_vram_mb": stats[i]["total_vram_mb"],
             "processes": list_gpu_processes(i)} for i in indexes]
    if args.json:
        print(json.dumps({"gpus": gpus, "gpu_error_msg": error}, indent=2))
        return 0
    if not gpus:
        print(f"No GPU available: {error or 'no GPU library or GPU found'}")
        return 0
    for gpu in gpus:
        print(f"GPU {gpu['index']}: {gpu['name']} ({gpu['architecture']}, "
              f"{gpu['total_vram_mb']:.0f} MB)")
        if not gpu["processes"]:
            print("  no compute processes")
        for proc in gpu["processes"]:
            print(f"  pid {proc['pid']:>8}  {proc['memory_mb']:>8} MB")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command == "run":
        return _run(args, parser)
    return _gpus(args)
