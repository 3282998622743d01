"""The command line's parser: each sub-command adds its own parser and options."""
from __future__ import annotations

import argparse
import os
import sys
from typing import Any, NoReturn

from taskgauge.measurement._summary import printable

from . import compare, gpus, run, watch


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


def prog() -> str:
    """How this tool was started, as its usage lines name it."""
    started = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return "taskgauge" if started == "taskgauge" else "python3 -m taskgauge"


def build_parser(prog: str = "python3 -m taskgauge") -> argparse.ArgumentParser:
    parser = _Parser(
        prog=prog,
        description="Measure the CPU, memory and GPU cost of a command while it runs.",
        epilog="Run '%(prog)s COMMAND --help' for the options of each command.",
    )
    sub = parser.add_subparsers(dest="command", metavar="{run,watch,compare,gpus}",
                                required=True, parser_class=_CommandParser)
    for command in (run, compare, watch, gpus):
        command.add_command(sub)
    for name, command_parser in sub.choices.items():
        command_parser.set_defaults(command_parser=command_parser)
    return parser
