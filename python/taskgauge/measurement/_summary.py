"""The one text of a Measurement's figures: summary(), repr, the notebook's table
and the command line all take their figures and wording from here.

Memory is shown in MiB (2**20 bytes) and labelled so.
"""
from __future__ import annotations

import html
import re
import signal as _signal
import time
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # pragma: no cover
    from .record import Measurement

MiB = 1024 * 1024

# Exit statuses with the meaning shells and timeout(1) give them.
EXIT_TIMED_OUT = 124

# The GPU library's own texts for "nothing to read", said in a few words.
_NO_LIBRARY = "could not be loaded"
_NO_GPUS = "No GPUs found"


# What must not reach a terminal raw: C0 and C1 controls and DEL (an escape
# sequence can set the window title or clear the screen; a newline or a
# carriage return splits or overwrites a line), lone surrogates (what
# os.fsdecode makes of bytes that are not UTF-8; no stream can encode them),
# the line and paragraph separators, and the bidirectional controls that
# reorder what is shown.
_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028\u2029"
                     "\u202a-\u202e\u2066-\u2069\ud800-\udfff]")
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(match: re.Match[str]) -> str:
    char = match.group()
    code = ord(char)
    if char in _NAMED:
        return _NAMED[char]
    if 0xDC80 <= code <= 0xDCFF:
        # os.fsdecode's stand-in for a byte that is not UTF-8: the byte.
        return f"\\x{code - 0xDC00:02x}"
    return f"\\x{code:02x}" if code <= 0xFF else f"\\u{code:04x}"


def printable(text: str) -> str:
    """text as it may be shown on a terminal: every control character, lone
    surrogate and reordering mark as its Python escape (\\x1b, \\n, \\u202e;
    a byte that was not UTF-8 as \\xNN). Names of processes and functions,
    command lines, paths and messages from files go through this before
    they are printed."""
    return _UNSAFE.sub(_escape, text)


def mib_number(value: float) -> str:
    """Bytes in MiB, the number alone: for a column whose header names the unit."""
    return f"{float(value) / MiB:.1f}"


def mib(value: float | None) -> str:
    return "unknown" if value is None else f"{mib_number(value)} MiB"


def seconds_number(value: float) -> str:
    """Seconds to the millisecond, the number alone: for a column whose header names the unit."""
    return f"{float(value):.3f}"


def seconds(value: float) -> str:
    return f"{seconds_number(value)} s"


def percent(value: float) -> str:
    return f"{value:.1f}%"


def signal_name(number: int) -> str:
    try:
        return _signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def exit_status(m: Measurement) -> int:
    """The work's end as a shell would report it: 124 for the time-out, 128+N for signal N."""
    if m.timed_out:
        return EXIT_TIMED_OUT
    if m.signal:
        return 128 + m.signal
    return m.exit_code if m.exit_code is not None else 1


def outcome(m: Measurement) -> str:
    """How the work ended, in a few words."""
    if m.timed_out:
        text = (f"stopped by the time-out ({m.timeout:g} s)" if m.timeout
                else "stopped by the time-out")
    elif m.error is not None:
        first = (m.error.message.splitlines() or [""])[0]
        # An error without a traceback was not raised by the work.
        text = f"raised {m.error.type_name}: {first}" if m.error.traceback else first
    elif m.signal is not None:
        text = f"killed by signal {m.signal} ({signal_name(m.signal)})"
    elif m.interrupted:
        text = "interrupted"
    elif m.kind == "function":
        text = "returned" if m.ok else f"no result (exit status {m.exit_code})"
    elif m.kind == "command":
        return f"exit code {m.exit_code}"
    else:
        text = "ran to its end" if m.completed else "still running when measuring stopped"
    if m.kind == "command":
        text += f", exit status {exit_status(m)}"
    return text


def gpu_none(m: Measurement) -> str:
    """Why there are no GPU figures, in one short phrase."""
    error = m.gpu_error
    if _NO_LIBRARY in error:
        return "none (libnvidia-ml.so.1 not found)"
    if error == _NO_GPUS:
        return "none (no GPU found)"
    if not error:
        return "none"
    return f"none ({error.splitlines()[0]})"


def _forked(m: Measurement) -> bool:
    return m.start_method in ("fork", "forkserver")


def headline_memory(m: Measurement) -> str:
    """The memory figure a person asks for first.

    A forked function shares the caller's pages, so its resident size is
    mostly the caller's: what it added is its unique set size. A watched
    block started from a process that already held memory: what it added is
    the peak above its start, with the pages a child process shares with its
    parent (a forked copy's) or others counted once.
    """
    peak = f"peak RSS {mib(m.peak_rss_bytes)}"
    added = _added(m)
    if added is None:
        return peak
    if _forked(m):
        return (f"{mib(added)} added by the function (peak USS); "
                f"{peak} with the pages it shares with the caller")
    shared = ""
    if m.rss_start_bytes is not None and m.peak_rss_bytes - m.rss_start_bytes - added >= MiB:
        shared = (f", {mib(m.peak_rss_bytes - m.rss_start_bytes - added)} of pages child "
                  "processes share")
    return f"{mib(added)} added; {peak}, {mib(m.rss_start_bytes)} at the start{shared}"


def _cores(share: float) -> str:
    return f"{share / 100:.2f} cores ({percent(share)})"


def peak_rss_source_text(m: Measurement) -> str:
    """Where the tree's peak RSS came from, in the words every output uses."""
    if m.peak_rss_exact:
        return "cgroup, exact"
    if m.peak_rss_source == "process":
        # The kernel's peak of the largest process, above every sample: a
        # run shorter than its first sample reads it this way.
        return "largest process's VmHWM, above every sample"
    return "sampled"


def highest_sampled_cpu(m: Measurement) -> float | None:
    """The highest CPU share of one timeline row; None where there is no row."""
    return max(m.timeline.cpu_percent, default=None)


def cpu_max_text(m: Measurement) -> str:
    """The CPU maximum with what it is: one sample's share, or the whole run's
    where that is higher (a run of few samples: its last stretch has no row)."""
    sampled = highest_sampled_cpu(m)
    if sampled is None or m.cpu_percent_max > sampled + 0.05:
        return f"max {_cores(m.cpu_percent_max)} over the whole run"
    return f"max {_cores(m.cpu_percent_max)}"


# A stall is said where it held the work up for this share of its wall time
# or more: below it, waiting is part of any run on a shared host.
STALL_NOTICED_PERCENT = 10.0

# Per stall figure: how a line says it, and what it most often means.
STALLS = (
    ("cpu_stall_seconds", "waited for a CPU", "other work was running"),
    ("memory_stall_seconds", "was held up by memory",
     "reclaim under a memory limit, swapping, or evicted files read again"),
    ("io_stall_seconds", "waited for I/O", "storage was slow or busy"),
)


def stall_percent(m: Measurement, name: str) -> float | None:
    """A stall figure as a share of the wall time in percent (at most 100:
    the group counts from its making, a moment before the wall clock
    starts); None where the stall is unknown."""
    stalled = getattr(m, name)
    if stalled is None or m.wall_seconds <= 0:
        return None
    return min(100.0, 100.0 * stalled / m.wall_seconds)


def stall_notes(m: Measurement) -> list[str]:
    """One sentence per stall that was a noticeable share of the wall time."""
    notes = []
    for name, what, why in STALLS:
        share = stall_percent(m, name)
        if share is not None and share >= STALL_NOTICED_PERCENT:
            notes.append(f"{what} {percent(share)} of its wall time: {why}")
    return notes


def _stalls(m: Measurement) -> list[tuple[str, str]]:
    if all(getattr(m, name) is None for name, _, _ in STALLS):
        return []
    figures = []
    for name, label in zip((n for n, _, _ in STALLS), ("CPU", "memory", "I/O")):
        stalled = getattr(m, name)
        share = stall_percent(m, name)
        figures.append(f"{label} {'?' if stalled is None else seconds(stalled)}"
                       + ("" if share is None else f" ({percent(share)})"))
    out = [("stalls", ", ".join(figures) + " (some process waiting; share of wall time)")]
    out += [("held up", note) for note in stall_notes(m)]
    return out


def _subject(m: Measurement) -> tuple[str, str]:
    if m.kind == "command":
        return "command", m.subject or "?"
    if m.kind == "watch":
        return "watched", m.subject
    started = f" ({m.start_method})" if m.start_method else ""
    return "function", f"{m.subject or '?'}{started}"


def rows(m: Measurement) -> list[tuple[str, str]]:
    """(label, text) pairs: the summary, line by line, each text printable()
    (on one line and harmless to a terminal whatever names it holds)."""
    return [(label, printable(text)) for label, text in _rows(m)]


def _rows(m: Measurement) -> list[tuple[str, str]]:
    host = m.host
    source = peak_rss_source_text(m)
    out = [
        _subject(m),
        ("ended", outcome(m)),
        ("duration", f"{seconds(m.wall_seconds)} (started {time.ctime(m.start_time)})"),
        *_launch(m),
        ("CPU time", f"{seconds(m.cpu_seconds)} (user {seconds(m.cpu_user_seconds)}, "
                     f"system {seconds(m.cpu_system_seconds)}; from {m.cpu_source})"),
        ("CPU", f"{cpu_max_text(m)}, avg {_cores(m.cpu_percent_mean)}"),
        ("memory", headline_memory(m)),
    ]
    peaks = (f"{mib(m.peak_rss_bytes)} whole tree ({source}); "
             f"{mib(m.peak_process_rss_bytes)} largest process "
             f"({'VmHWM, exact' if m.peak_process_rss_exact else 'sampled'}); "
             f"mean {mib(m.rss_mean_bytes)}")
    if m.peak_pss_bytes is not None:
        peaks += f"; PSS {mib(m.peak_pss_bytes)}"
    if m.peak_uss_bytes is not None:
        peaks += f"; USS {mib(m.peak_uss_bytes)}"
    out.append(("peak RSS", peaks))
    if m.peak_cgroup_memory_bytes is not None:
        out.append(("cgroup mem", f"{mib(m.peak_cgroup_memory_bytes)} peak charge "
                                  "(what a container limit needs; page cache included)"))
    if m.page_faults_minor is not None or m.page_faults_major is not None:
        out.append(("faults", f"{_count(m.page_faults_minor)} minor, "
                              f"{_count(m.page_faults_major)} major (page faults)"))
    if m.context_switches_voluntary is not None or m.context_switches_involuntary is not None:
        out.append(("switches", f"{_count(m.context_switches_voluntary)} voluntary, "
                                f"{_count(m.context_switches_involuntary)} involuntary "
                                "(context switches)"))
    if m.io_read_bytes is not None or m.io_write_bytes is not None:
        out.append(("file I/O", f"{mib(m.io_read_bytes)} read, {mib(m.io_write_bytes)} "
                                "written"))
    out += _stalls(m)
    if m.top_processes:
        out.append(("top", "; ".join(
            f"{p.name} ({p.processes} process{'es' if p.processes != 1 else ''}, "
            f"{p.cpu_seconds:.2f} s CPU, {mib(p.peak_rss_bytes)})"
            for p in m.top_processes[:3]) + " (sampled)"))
    out.append(("processes", f"up to {m.max_processes}"))
    if m.leftover_processes and m.kind != "watch":
        count = m.leftover_processes
        ended = "the command ended" if m.kind == "command" else "the function's process ended"
        out.append(("stopped", f"{count} process{'es' if count != 1 else ''} still running "
                               f"when {ended}; --wait tree (wait=\"tree\") keeps measuring "
                               "until they end"))
    out += [
        ("accounting", m.accounting + (" (a cgroup of its own: every process counted)"
                                       if m.accounting == "cgroup"
                                       else " (the process tree, sampled)")),
        ("samples", f"{len(m.timeline)}"
                    + (f" every {m.interval:g} s" if m.interval else "")),
        ("host", f"{host.cores} cores, {host.cpu_type} ({host.architecture}), "
                 f"{host.total_ram_bytes / MiB:.0f} MiB RAM"),
    ]
    if not m.gpus:
        out.append(("GPU", gpu_none(m)))
    for g in m.gpus:
        util = ("util unknown" if g.util_mean is None
                else f"util mean {g.util_mean:.1f}% max {g.util_max or 0:.0f}%")
        used = (f"{mib(g.peak_memory_bytes)} peak" if g.peak_memory_bytes
                else "no memory of the work seen")
        out.append((f"GPU {g.index}", f"{g.name} ({g.total_memory_bytes / MiB:.0f} MiB), "
                                      f"{util}, {used}"))
    return out


# Starting is said where it cost enough to matter: from this many seconds,
# and a tenth of the work's own time or more.
LAUNCH_SHOWN_SECONDS = 0.1


def _launch(m: Measurement) -> list[tuple[str, str]]:
    launch = m.launch_seconds
    if launch is None or launch < max(LAUNCH_SHOWN_SECONDS, 0.1 * m.wall_seconds):
        return []
    how = {"forkserver": "pickling the call, the fork server's child unpickling it",
           "spawn": "pickling the call, a new interpreter's start, unpickling"}.get(
               m.start_method or "", "the child's start")
    return [("launch", f"{seconds(launch)} from the call to the function's first line "
                       f"({how})")]


def _count(value: int | None) -> str:
    return "?" if value is None else str(value)


def summary_text(m: Measurement) -> str:
    return "\n".join(f"{label:<10} : {text}" for label, text in rows(m))


def _added(m: Measurement) -> int | None:
    """What the work added on top of where it started, where that is known."""
    if _forked(m):
        return m.peak_uss_bytes
    if m.kind == "watch":
        return m.added_rss_bytes
    return None


def one_line(m: Measurement) -> str:
    added = _added(m)
    memory = ("" if added is None else f"added {mib(added)}, ") + f"peak RSS {mib(m.peak_rss_bytes)}"
    if m.peak_rss_exact:
        memory += " exact"
    if m.peak_pss_bytes is not None:
        memory += f", PSS {mib(m.peak_pss_bytes)}"
    gpu = ""
    if m.gpus:
        gpu = ", GPU " + ", ".join(
            f"{g.index}: {'?' if g.util_max is None else f'{g.util_max:.0f}%'} max "
            f"{mib(g.peak_memory_bytes)}" for g in m.gpus)
    count = m.max_processes
    return printable(f"<Measurement {m.kind} {m.subject!r}: {outcome(m)}; "
            f"wall {seconds(m.wall_seconds)}, CPU {seconds(m.cpu_seconds)} "
            f"(max {m.cpu_percent_max:.0f}%), {memory}, "
            f"{count} process{'es' if count != 1 else ''}{gpu}>")


def summary_html(m: Measurement) -> str:
    if not m.complete:
        return f"<p>{html.escape(repr(m))}</p>"
    body = "".join(f"<tr><th style='text-align:left'>{html.escape(label)}</th>"
                   f"<td style='text-align:left'>{html.escape(text)}</td></tr>"
                   for label, text in rows(m))
    title = html.escape(printable(f"taskgauge: {m.subject or m.kind}"))
    return f"<table><caption>{title}</caption>{body}</table>"

