"""The timeline plot, rendered to a PNG and read back pixel by pixel."""
import html
import threading

import pytest

from engine_results import MiB, engine_result
from taskgauge.measurement import Measurement

matplotlib_image = pytest.importorskip("matplotlib.image")


def panel_pixels(fig, image, ax):
    """The pixels inside one axes' frame (a 2-pixel margin keeps the frame out)."""
    height, width = image.shape[:2]
    box = ax.get_position()
    top = int((1 - box.y1) * height) + 2
    bottom = int((1 - box.y0) * height) - 2
    left = int(box.x0 * width) + 2
    right = int(box.x1 * width) - 2
    return image[top:bottom, left:right, :3]


def drawn_share(pixels):
    """Share of the panel's pixels that differ from its background colour."""
    background = pixels[0, 0]
    return float((abs(pixels - background).sum(axis=2) > 0.05).mean())


LONG_GPU_ERROR = ("GPU management library could not be initialised: GPU management library "
                  "libnvidia-ml.so.1 could not be loaded: libnvidia-ml.so.1: cannot open "
                  "shared object file: No such file or directory")


STALLS = "held up (% of the time)"


@pytest.mark.parametrize("gpus, gpu_error, stalls, panels, title", [
    (2, "", False, ["CPU (% of one core)", "memory (MiB)", "GPU util (%)"], "work: 2.00 s wall"),
    # No GPU panel to leave empty: the title says why in a few words.
    (0, "No GPUs found", False, ["CPU (% of one core)", "memory (MiB)"],
     "GPU: none (no GPU found)"),
    (0, LONG_GPU_ERROR, False, ["CPU (% of one core)", "memory (MiB)"],
     "GPU: none (libnvidia-ml.so.1 not found)"),
    # Stall shares read (a group of the work's own): their panel below memory.
    (1, "", True, ["CPU (% of one core)", "memory (MiB)", STALLS, "GPU util (%)"],
     "work: 2.00 s wall"),
])
def test_png_has_a_panel_with_something_drawn_for_each_figure_read(tmp_path, gpus, gpu_error,
                                                                   stalls, panels, title):
    data = engine_result(gpus=gpus, gpu_error=gpu_error)
    if stalls:
        rows = len(data["timeline"]["t"])
        data["timeline"]["cpu_stall_percent"] = [min(90.0, 5.0 * i) for i in range(rows)]
        data["timeline"]["memory_stall_percent"] = [0.0] * rows
        data["timeline"]["io_stall_percent"] = [10.0] * rows
    m = Measurement(data, subject="work")
    path = tmp_path / "plot.png"
    fig = m.plot(path)
    image = matplotlib_image.imread(path)
    assert image.shape[:2] == (750, 900)
    drawn = [ax for ax in fig.axes if ax.get_ylabel() in
             ("CPU (% of one core)", "memory (MiB)", STALLS, "GPU util (%)")]
    assert [ax.get_ylabel() for ax in drawn] == panels
    assert title in fig.get_suptitle()
    # A filled CPU area; lines and the peak in the others.
    assert [drawn_share(panel_pixels(fig, image, ax)) > 0.01 for ax in drawn] == [True] * len(panels)


@pytest.mark.parametrize("source, words", [
    ("cgroup", "cgroup, exact"),
    ("sampled", "sampled"),
    # The largest process's own peak, above every row (a run shorter than
    # its first sample): not a sample, and said so everywhere alike.
    ("process", "largest process's VmHWM, above every sample"),
])
def test_the_marked_peak_is_the_measurements_peak_rss(source, words):
    # The engine's peak (the kernel's, or a check between two rows) can lie
    # above every timeline row: the plot marks the Measurement's figure.
    m = Measurement(engine_result(peak_rss_source=source))
    assert m.peak_rss_bytes > max(m.timeline.rss_bytes)
    memory = next(ax for ax in m.plot().axes if ax.get_ylabel() == "memory (MiB)")
    peak = next(line for line in memory.lines if line.get_label().startswith("peak RSS"))
    assert list(peak.get_ydata()) == [m.peak_rss_bytes / MiB] * 2
    figure = f"{m.peak_rss_bytes / MiB:.1f} MiB"
    assert peak.get_label() == f"peak RSS {figure} ({words})"
    assert f"{figure} whole tree ({words});" in m.summary()
    assert f"peak RSS {figure} ({words})" in html.unescape(m.to_html())
    assert memory.get_ylim()[1] > m.peak_rss_bytes / MiB


def test_plots_drawn_in_threads_share_no_global_figure(tmp_path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    before = pyplot.get_fignums()
    errors = []

    def draw(i):
        try:
            Measurement(engine_result(samples=20 + i)).plot(tmp_path / f"plot{i}.png")
        except Exception as error:  # collected, so the main thread's assertion shows it
            errors.append(error)

    threads = [threading.Thread(target=draw, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert errors == []
    assert pyplot.get_fignums() == before
    assert all((tmp_path / f"plot{i}.png").stat().st_size > 10_000 for i in range(4))


def test_a_run_without_samples_still_plots():
    fig = Measurement(engine_result(samples=0)).plot()
    texts = [t.get_text() for ax in fig.axes for t in ax.texts]
    assert texts.count("no samples") == 3


def test_a_long_command_lines_title_is_cut_to_fit_keeping_its_start(tmp_path):
    command = "python3 -c 'import numpy; " + "x = numpy.ones(10**6).sum(); " * 20 + "'"
    m = Measurement(engine_result(gpus=0, gpu_error="No GPUs found"), subject=command)
    path = tmp_path / "plot.png"
    fig = m.plot(path)
    title = fig.get_suptitle()
    start, rest = title.split("\u2026")
    assert command.startswith(start) and len(start) > 40
    assert rest.startswith(": 2.00 s wall") and rest.endswith("GPU: none (no GPU found)")
    # Drawn whole inside the picture: the title's band has nothing in its
    # outermost columns, and its box lies within the figure.
    (text,) = [t for t in fig.texts if t.get_text() == title]
    box = text.get_window_extent()
    assert 0 <= box.x0 and box.x1 <= fig.bbox.width
    image = matplotlib_image.imread(path)
    band = image[int(image.shape[0] - box.y1) - 1:int(image.shape[0] - box.y0) + 1, :, :3]
    assert drawn_share(band[:, :3]) == 0 and drawn_share(band[:, -3:]) == 0
    assert drawn_share(band) > 0.01
