"""`taskgauge gpus`: the GPUs and the compute processes on them."""
from __future__ import annotations

import argparse
import json
import sys
from typing import TYPE_CHECKING, Any, Sequence

from taskgauge.measurement._summary import printable

from ._output import emit

if TYPE_CHECKING:
    from combined_taskgauge import GpuStat

GPUS_EXAMPLES = """\
examples:
  %(prog)s
  %(prog)s --index 1 --json
"""


def add_command(sub: Any) -> None:
    """`gpus`'s parser and options."""
    parser = sub.add_parser(
        "gpus", help="list the GPUs and the compute processes on them",
        description="List the GPUs and the compute processes running on them.",
        epilog=GPUS_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--index", type=_gpu_index, default=None, metavar="N",
                        help="only the GPU with index N")
    parser.add_argument("--json", action="store_true", help="print the result as JSON")


def _gpu_index(text: str) -> int:
    try:
        index = int(text)
    except ValueError:
        index = -1
    if index < 0:
        raise argparse.ArgumentTypeError(f"expected a GPU index (0 or more), got {text!r}")
    return index


def gpu_inventory() -> tuple[list[GpuStat], str]:
    """The GPUs as a combined run inventories them, and why there are none."""
    from combined_taskgauge import combined_resource_monitor

    result = combined_resource_monitor(_noop, 5.0, 0.01)
    return result["gpu_stats"], result["gpu_error_msg"]


def _noop() -> None:
    pass


def main(args: argparse.Namespace) -> int:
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
    return 0 if emit(sys.stdout, "\n".join(lines) + "\n") else 1
