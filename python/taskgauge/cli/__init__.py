"""Command line: measure any command's process tree or running processes, or list the GPUs.

One module per sub-command (run, watch, compare, gpus), each adding its own
parser and options to the shared one (parser) and writing its results
through _output."""
from __future__ import annotations

import sys
from typing import Sequence

from . import compare, gpus, run, watch
from ._output import emit
from .parser import build_parser, prog


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser(prog()).parse_args(argv)
    # A sub-command's own usage errors show its own usage line.
    parser = args.command_parser
    if args.command == "run":
        status = run.main(args, parser)
    elif args.command == "compare":
        status = compare.main(args, parser)
    elif args.command == "watch":
        status = watch.main(args, parser)
    else:
        status = gpus.main(args)
    if not emit(sys.stdout, "") and status == 0:
        status = 1
    return status
