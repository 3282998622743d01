"""The timeline plot, rendered to a PNG and read back pixel by pixel."""
import threading

import pytest

from engine_results import engine_result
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


@pytest.mark.parametrize("gpus, gpu_error, least_gpu_ink", [
    (2, "", 0.01),
    (0, "No GPU support available", 0.0005),
    (0, LONG_GPU_ERROR, 0.0005),         # a note wider than the panel must not squash the layout
])
def test_png_has_a_cpu_memory_and_gpu_panel_each_with_something_drawn(tmp_path, gpus, gpu_error,
                                                                      least_gpu_ink):
    m = Measurement(engine_result(gpus=gpus, gpu_error=gpu_error), subject="work")
    path = tmp_path / "plot.png"
    fig = m.plot(path)
    image = matplotlib_image.imread(path)
    assert image.shape[:2] == (750, 900)
    panels = [ax for ax in fig.axes if ax.get_ylabel() in
              ("CPU (% of one core)", "memory (MiB)", "GPU util (%)")]
    assert [ax.get_ylabel() for ax in panels] == ["CPU (% of one core)", "memory (MiB)", "GPU util (%)"]
    cpu, memory, gpu = (drawn_share(panel_pixels(fig, image, ax)) for ax in panels)
    assert cpu > 0.05 and memory > 0.01      # a filled CPU area, lines and the peak marker
    assert gpu > least_gpu_ink               # lines, or the "no GPU figures" note


def test_the_memory_peak_is_marked_where_the_samples_peak():
    m = Measurement(engine_result(peak_rss_source="sampled"))
    fig = m.plot()
    memory = next(ax for ax in fig.axes if ax.get_ylabel() == "memory (MiB)")
    marker = next(line for line in memory.lines if line.get_marker() == "o")
    rss = list(m.timeline.rss_bytes)
    peak = rss.index(max(rss))
    assert list(marker.get_xdata()) == [m.timeline.t[peak]]
    assert "sampled peak" in marker.get_label()
    assert not any("exact peak" in line.get_label() for line in memory.lines)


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
    assert texts.count("no samples") == 2
