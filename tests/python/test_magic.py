"""The %taskgauge and %%taskgauge magics in a real IPython shell."""
import base64
import io

import pytest

pytest.importorskip("IPython")
from IPython.core.interactiveshell import InteractiveShell  # noqa: E402
from IPython.utils.capture import capture_output  # noqa: E402

from taskgauge import Measurement  # noqa: E402

MiB = 1024 * 1024


@pytest.fixture
def shell():
    shell = InteractiveShell.instance()
    shell.run_line_magic("load_ext", "taskgauge")
    yield shell
    shell.user_ns.pop("_taskgauge", None)
    InteractiveShell.clear_instance()


def test_cell_magic_measures_the_cell_prints_the_summary_and_shows_the_plot(shell):
    with capture_output() as captured:
        # A mapping of its own, so the pages are new and RSS has to rise.
        shell.run_cell("%%taskgauge -i 0.02\n"
                       "import mmap, time\n"
                       "time.sleep(0.05)\n"
                       "block = mmap.mmap(-1, 96 << 20)\n"
                       "block[::4096] = b'x' * len(block[::4096])\n"
                       "time.sleep(0.1)\n")
    m = shell.user_ns["_taskgauge"]
    assert isinstance(m, Measurement) and m.ok
    assert len(shell.user_ns["block"]) == 96 * MiB     # the cell ran in the shell's namespace
    assert m.timeline.rss_bytes[-1] >= m.timeline.rss_bytes[0] + 64 * MiB
    assert "peak RSS" in captured.stdout and "duration" in captured.stdout
    images = [out.data["image/png"] for out in captured.outputs if "image/png" in out.data]
    assert len(images) == 1
    png = images[0] if isinstance(images[0], bytes) else base64.b64decode(images[0])
    import matplotlib.image
    pixels = matplotlib.image.imread(io.BytesIO(png), format="png")
    assert pixels.shape[0] > 300 and pixels.shape[1] > 300


@pytest.mark.memory_figures
def test_cell_magic_shows_what_the_cell_added_above_what_the_notebook_held(shell):
    # The notebook already holds 200 MiB: the cell's own 96 MiB is the figure.
    shell.run_cell("import mmap\nkept = mmap.mmap(-1, 200 << 20)\n"
                   "kept[::4096] = b'x' * len(kept[::4096])\n")
    with capture_output() as captured:
        shell.run_cell("%%taskgauge -i 0.02 --no-plot\n"
                       "block = mmap.mmap(-1, 96 << 20)\n"
                       "block[::4096] = b'x' * len(block[::4096])\n")
    m = shell.user_ns["_taskgauge"]
    assert m.rss_start_bytes >= 200 * MiB
    memory = next(line for line in captured.stdout.splitlines() if line.startswith("memory"))
    added = float(memory.split(":", 1)[1].split()[0])
    assert memory.split(":", 1)[1].split()[1:3] == ["MiB", "added;"], memory
    assert 90 <= added <= 130, memory


def test_line_magic_returns_the_measurement_with_o_and_draws_no_plot_when_asked(shell):
    with capture_output() as captured:
        m = shell.run_line_magic("taskgauge", "-o --no-plot total = sum(i * i for i in range(10**5))")
    assert m is shell.user_ns["_taskgauge"] and m.ok
    assert shell.user_ns["total"] == sum(i * i for i in range(10**5))
    assert not any("image/png" in out.data for out in captured.outputs)


def test_a_failing_cell_is_recorded_in_the_measurement(shell):
    with capture_output():
        shell.run_cell("%%taskgauge --no-plot\n{}['missing']\n")
    m = shell.user_ns["_taskgauge"]
    assert not m.ok
    assert m.error.type_name == "KeyError"


@pytest.mark.parametrize("line, cell, text", [
    ("-i nope pass", None, "needs a number of seconds"),
    ("--no-plot", None, "nothing to measure"),
    ("--bogus 6*7", None, "unknown option --bogus"),
    ("-x", None, "unknown option -x"),                # a statement with a dash follows --
    ("--no-plot --bogus", "z = 1\n", "unknown option --bogus"),
    ("--no-plot z = 2", "z = 1\n", "takes only options on its line"),
])
def test_bad_magic_input_says_what_is_wrong(shell, line, cell, text):
    with pytest.raises(ValueError, match=text):
        if cell is None:
            shell.run_line_magic("taskgauge", line)
        else:
            shell.run_cell_magic("taskgauge", line, cell)
    assert "z" not in shell.user_ns  # nothing ran


def test_a_statement_that_begins_with_a_dash(shell):
    shell.user_ns["x"] = 3
    with capture_output():
        assert shell.run_line_magic("taskgauge", "--no-plot -- -x") == -3
        assert shell.run_line_magic("taskgauge", "--no-plot -1 * x") == -3


def test_cell_magic_with_o_gives_the_measurement_as_the_cells_value(shell):
    with capture_output():
        outcome = shell.run_cell("%%taskgauge --no-plot -o\nz = sum(range(10))\n")
    assert outcome.success
    assert outcome.result is shell.user_ns["_taskgauge"] and outcome.result.ok
    assert shell.user_ns["z"] == 45


@pytest.mark.parametrize("cell, expected", [
    ("y = %taskgauge --no-plot 6*7", 42),
    ("y = %taskgauge -i 0.02 --no-plot [i * i for i in range(3)]", [0, 1, 4]),
    ("y = %taskgauge -o --no-plot 6*7\ny = y.result", 42),
    ("y = %taskgauge --no-plot z = 6*7", None),      # a statement has no value, as with %time
])
def test_line_magic_gives_the_statements_value_as_time_does(shell, cell, expected):
    with capture_output() as captured:
        outcome = shell.run_cell(cell)
    assert outcome.success, outcome.error_in_exec
    assert shell.user_ns["y"] == expected
    assert shell.user_ns["_taskgauge"].result == expected
    assert "peak RSS" in captured.stdout


def test_line_magic_raises_the_statements_error_after_showing_the_figures(shell):
    with capture_output() as captured:
        outcome = shell.run_cell("y = %taskgauge --no-plot 1 / 0")
    assert isinstance(outcome.error_in_exec, ZeroDivisionError)
    assert "y" not in shell.user_ns
    m = shell.user_ns["_taskgauge"]
    assert not m.ok and m.error.type_name == "ZeroDivisionError"
    assert "raised ZeroDivisionError" in captured.stdout
