"""A Measurement's timeline drawn as CPU, memory and (where read) GPU panels.

Uses matplotlib's object API only: the Figure is not registered with pyplot,
so drawing is safe in threads and servers and leaves no global figure behind.
Having no pyplot backend, the Figure shows itself in a notebook as a PNG
(``_repr_png_``), with or without ``%matplotlib inline``.
"""
from __future__ import annotations

import functools
import io
import math
import os
import textwrap
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # pragma: no cover
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from ..measurement import Measurement

from ..measurement._summary import gpu_none, peak_rss_source_text
from ..measurement.record import STALL_COLUMNS

MiB = 1024 * 1024
PEAK_COLOUR = "tab:red"


def _require_matplotlib() -> None:
    # Asked at every call: the class below is made once, and matplotlib may
    # have become unimportable since.
    try:
        import matplotlib.figure  # noqa: F401
    except ImportError as error:
        raise ImportError("Measurement.plot() needs matplotlib: "
                          "pip install 'taskgauge[plot]'") from error


@functools.cache
def _figure_class() -> Any:
    _require_matplotlib()
    from matplotlib.figure import Figure

    class TimelineFigure(Figure):
        """A Figure that IPython shows as a PNG, as the last value of a cell."""

        def _repr_png_(self) -> bytes:
            buffer = io.BytesIO()
            self.savefig(buffer, format="png")
            return buffer.getvalue()

    # Named as the module's attribute (see __getattr__), so a figure pickles.
    TimelineFigure.__qualname__ = TimelineFigure.__name__
    return TimelineFigure


def __getattr__(name: str) -> Any:
    # The Figure class is made on first use: matplotlib is an optional extra.
    if name == "TimelineFigure":
        return _figure_class()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _suptitle(fig: Figure, subject: str, rest: str) -> None:
    """The figure's title: the subject (a command line can be long) cut with
    an ellipsis so that the title fits the figure's width, its start kept,
    and the figures after it whole."""
    title = fig.suptitle(subject + rest, fontsize=11)
    room = fig.bbox.width * 0.97
    if title.get_window_extent().width <= room:
        return
    kept, longest = 0, len(subject)
    while kept < longest:
        middle = (kept + longest + 1) // 2
        title.set_text(subject[:middle] + "\u2026" + rest)
        if title.get_window_extent().width <= room:
            kept = middle
        else:
            longest = middle - 1
    title.set_text(subject[:kept].rstrip() + "\u2026" + rest)


def _note(ax: Axes, text: str) -> None:
    # Out of the layout: a long note (the GPU library's error text) would
    # otherwise make constrained layout shrink the panels to nothing.
    ax.text(0.5, 0.5, textwrap.fill(text, 90), transform=ax.transAxes, ha="center",
            va="center", color="0.35", fontsize=9, in_layout=False, clip_on=True)


def _finite(values: Any) -> bool:
    return any(not math.isnan(v) for v in values)


def plot_measurement(m: Measurement, path: str | os.PathLike[str] | None = None,
                     *, width: float = 9.0, height: float = 7.5, dpi: int = 100) -> Figure:
    """Draws m's timeline: CPU (percent of one core), memory (MiB), where they
    were read the stall shares (how much of each sample's span the work
    waited for a CPU, for memory, for I/O) and, where GPU figures were read,
    GPU panels against seconds since the start, with the Measurement's
    peak_rss_bytes marked.

    Saves to ``path`` when given. Raises ImportError naming the extra to
    install when matplotlib is missing.
    """
    _require_matplotlib()
    figure_class = _figure_class()
    tl = m.timeline
    t = list(tl.t)
    fig: Figure = figure_class(figsize=(width, height), dpi=dpi, layout="constrained")
    # Without a GPU there is nothing to draw in a GPU panel: the title says why.
    with_gpu = bool(tl.gpu_util)
    # Without a group of the work's own no stall was read: no panel of nothing.
    with_stalls = any(_finite(getattr(tl, name)) for name in STALL_COLUMNS)
    axes = list(fig.subplots(2 + with_stalls + with_gpu, 1, sharex=True))
    cpu_ax, mem_ax = axes[0], axes[1]
    status = "ok" if m.ok else "failed" if not m.timed_out else "timed out"
    no_gpu = "" if with_gpu else f"; GPU: {gpu_none(m)}"
    _suptitle(fig, str(m.subject or m.kind), f": {m.wall_seconds:.2f} s wall, "
              f"{m.cpu_seconds:.2f} s CPU, {status}{no_gpu}")

    cpu_ax.set_ylabel("CPU (% of one core)")
    if t:
        cpu_ax.plot(t, list(tl.cpu_percent), color="tab:blue", lw=1.5, label="CPU")
        cpu_ax.fill_between(t, list(tl.cpu_percent), color="tab:blue", alpha=0.15)
        cpu_ax.axhline(m.cpu_percent_mean, color="tab:blue", ls=":", lw=1,
                       label=f"mean {m.cpu_percent_mean:.0f}%")
        cpu_ax.legend(loc="upper right", fontsize=8)
        cpu_ax.set_ylim(bottom=0)
    else:
        _note(cpu_ax, "no samples")

    mem_ax.set_ylabel("memory (MiB)")
    if t:
        rss = [v / MiB for v in tl.rss_bytes]
        mem_ax.plot(t, rss, color="tab:green", lw=1.5, label="RSS, whole tree")
        # PSS is read less often than RSS (it walks every mapping): each
        # reading holds until the next, rather than a ramp between them.
        pss = [(x, v / MiB) for x, v in zip(t, tl.pss_bytes) if not math.isnan(v)]
        if pss:
            mem_ax.plot([x for x, _ in pss], [v for _, v in pss], color="tab:olive", lw=1,
                        ls="--", marker=".", drawstyle="steps-post",
                        label="PSS (shared pages split)")
        # The marked peak is the Measurement's own figure, the one summary()
        # shows; the kernel's high-water mark or a check between two timeline
        # rows can see more than any row, so the highest row is told apart.
        peak = m.peak_rss_bytes / MiB
        peak_at = max(range(len(rss)), key=rss.__getitem__)
        mem_ax.axhline(peak, color=PEAK_COLOUR, ls="--", lw=1,
                       label=f"peak RSS {peak:.1f} MiB ({peak_rss_source_text(m)})")
        mem_ax.plot([t[peak_at]], [rss[peak_at]], marker="o", color=PEAK_COLOUR, ms=7,
                    ls="none", label=f"highest row {rss[peak_at]:.1f} MiB at {t[peak_at]:.2f} s")
        mem_ax.legend(loc="lower right", fontsize=8)
        # Headroom above the peak keeps the marker clear of the frame.
        mem_ax.set_ylim(0, max(rss[peak_at], peak) * 1.15 or 1)
    else:
        _note(mem_ax, "no samples")

    if with_stalls:
        _draw_stalls(axes[2], t, tl)
    if not with_gpu:
        return _finish(fig, m, t, axes, path)
    gpu_ax = axes[-1]
    gpu_ax.set_ylabel("GPU util (%)")
    if t:
        mem_twin = gpu_ax.twinx()
        mem_twin.set_ylabel("GPU memory (MiB)")
        colours = ["tab:purple", "tab:orange", "tab:cyan", "tab:brown", "tab:pink", "tab:gray"]
        for i, (util, memory) in enumerate(zip(tl.gpu_util, tl.gpu_memory_bytes)):
            colour = colours[i % len(colours)]
            gpu_ax.plot(t, list(util), lw=1.5, color=colour, label=f"GPU {i} util")
            if _finite(memory):
                mem_twin.plot(t, [v / MiB for v in memory], lw=1, ls="--", color=colour,
                              alpha=0.7, label=f"GPU {i} memory")
        gpu_ax.set_ylim(0, 105)
        gpu_ax.legend(loc="upper left", fontsize=8)
        if mem_twin.lines:
            mem_twin.set_ylim(bottom=0)
            mem_twin.legend(loc="upper right", fontsize=8)
    else:
        _note(gpu_ax, "no samples")
        gpu_ax.set_ylim(0, 100)
    return _finish(fig, m, t, axes, path)


def _draw_stalls(ax: Axes, t: list[float], tl: Any) -> None:
    ax.set_ylabel("held up (% of the time)")
    for name, label, colour in (("cpu_stall_percent", "waited for a CPU", "tab:red"),
                                ("memory_stall_percent", "held up by memory", "tab:brown"),
                                ("io_stall_percent", "waited for I/O", "tab:gray")):
        ax.plot(t, list(getattr(tl, name)), lw=1.5, color=colour, label=label)
    ax.set_ylim(0, 105)
    ax.legend(loc="upper right", fontsize=8)


def _finish(fig: Figure, m: Measurement, t: list[float], axes: list[Axes],
            path: str | os.PathLike[str] | None) -> Figure:
    axes[-1].set_xlabel("seconds since the start")
    for ax in axes:
        ax.grid(True, alpha=0.3)
    if t:
        axes[0].set_xlim(0, max(t[-1], m.wall_seconds))
    if path is not None:
        fig.savefig(path)
    return fig
