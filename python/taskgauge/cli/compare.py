"""`taskgauge compare A.json B.json...`: saved results side by side."""
from __future__ import annotations

import argparse
import json
import math
import sys
from typing import Any

from ._output import EXIT_USAGE, emit, say

COMPARE_EXAMPLES = """\
examples:
  %(prog)s before.json after.json
  %(prog)s --fail-above 10 baseline.json tests.json
  %(prog)s --figure peak_rss_bytes --figure cpu_seconds a.json b.json c.json

Exit code: 0; 1 with --fail-above when a figure of a later file grew by more
than PCT percent over the first file's; 2 for a file that cannot be read or
compared.
"""


def add_command(sub: Any) -> None:
    """`compare`'s parser and options."""
    parser = sub.add_parser(
        "compare", help="saved results side by side, with each figure's ratio to the first",
        description="Show the figures of two or more saved results side by side: "
                    "`run --json` results (one run, a --repeat series, several commands), "
                    "Measurement.to_json() files or pytest's --taskgauge-json, matched by "
                    "command line or test id, with the ratio of each to the first file's; "
                    "the largest changes first.",
        epilog=COMPARE_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", metavar="FILE.json",
                        help="the results; the first is the one the others are compared with")
    parser.add_argument("--fail-above", type=float, default=None, metavar="PCT",
                        help="exit with status 1 when a figure grew by more than PCT percent")
    parser.add_argument("--figure", dest="figures", action="append", default=[],
                        metavar="NAME",
                        help="compare only this figure (e.g. peak_rss_bytes, cpu_seconds, "
                             "peak_rss_mb); may be given more than once")
    parser.add_argument("--json", action="store_true", help="print the comparison as JSON")


def main(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from taskgauge.outputs import compare

    if len(args.files) < 2:
        parser.error("give two or more result files")
    if args.fail_above is not None and not (args.fail_above >= 0
                                            and math.isfinite(args.fail_above)):
        parser.error("--fail-above must be a percentage of 0 or more")
    try:
        results = [compare.read(path) for path in args.files]
        rows = compare.compare(results, args.figures)
    except compare.CompareError as error:
        say(f"compare: {error}")
        return EXIT_USAGE
    if args.json:
        written = emit(sys.stdout, json.dumps(compare.to_json(results, rows), indent=2) + "\n")
    else:
        written = emit(sys.stdout, compare.format_table(results, rows))
    if not written:
        return 1
    if args.fail_above is None:
        return 0
    grown = compare.grown(rows, args.fail_above)
    for row, index, ratio in grown:
        say(f"{row.entry}: {row.figure} grew {100 * (ratio - 1):.1f}% "
             f"(more than {args.fail_above:g}%): {compare.show(row.figure, row.values[0])} in "
             f"{args.files[0]}, {compare.show(row.figure, row.values[index])} in "
             f"{args.files[index]}")
    return 1 if grown else 0
