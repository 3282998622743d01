"""`taskgauge watch PID...`: measure running processes and their descendants
until they end."""
from __future__ import annotations

import argparse
import json
import math
import os
import select
import sys
import time
from typing import Any, Sequence

from ._output import (add_output_options, check_files, check_seconds, deliver, say, write_extras,
                      write_html)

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


def add_command(sub: Any) -> None:
    """`watch`'s parser and options."""
    parser = sub.add_parser(
        "watch", help="measure running processes and their descendants",
        description="Attach to running processes and measure their CPU, memory and GPU use, "
                    "and their descendants', until they end.",
        epilog=WATCH_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [--duration S] [--interval S] [--json] [-o FILE]\n"
              "       [--csv FILE] [--plot FILE.png] [--html FILE] PID [PID ...]")
    parser.add_argument("pids", nargs="+", type=int, metavar="PID",
                        help="the processes to measure, with their descendants")
    parser.add_argument("--duration", type=float, default=0.0, metavar="S",
                        help="stop measuring after S seconds (default 0: when the processes "
                             "have all ended, or at Ctrl-C)")
    parser.add_argument("--interval", type=float, default=0.1, metavar="S",
                        help="seconds between two samples (default 0.1)")
    add_output_options(parser)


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


def main(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from taskgauge import Measurement, _engine
    from taskgauge.measurement._combine import combine

    if not args.interval > 0 or not math.isfinite(args.interval):
        parser.error("--interval must be a positive number of seconds")
    check_seconds(parser, "--duration", args.duration)
    if any(pid <= 0 for pid in args.pids):
        parser.error("a PID is a positive number")
    check_files(args, parser)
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
        say(str(error))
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
    status = 0 if deliver(args, text) else 1
    status = write_extras(args, [(None, m)], status)
    return write_html(args, summary, [(m.subject, m)], True, status)
