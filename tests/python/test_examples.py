"""The package's examples run as a user runs them, and write what they promise."""
import csv
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run_example(name, *args, cwd):
    env = {k: v for k, v in os.environ.items() if k != "FAKE_NVML_SCENARIO"}
    result = subprocess.run([sys.executable, "-W", "error", str(EXAMPLES / name), *map(str, args)],
                            capture_output=True, text=True, timeout=120, cwd=cwd, env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("name, text", [
    ("watch_block.py", "the block raised RSS by"),
    ("notebook_magic.py", "kept in _taskgauge: <Measurement watch"),
    # scripts/demo.sh's workload: measured by taskgauge.run, the summary printed.
    ("sample_workload.py", "function   : workload ("),
])
def test_example_runs(tmp_path, name, text):
    assert text in run_example(name, cwd=tmp_path)


@pytest.mark.children_without_leak_check
def test_run_function_example_draws_the_readme_plot(tmp_path):
    import matplotlib.image
    out = run_example("run_function.py", tmp_path / "plot.png", cwd=tmp_path)
    assert "result      : " in out and "failed      : ValueError" in out
    image = matplotlib.image.imread(tmp_path / "plot.png")
    assert image.shape[:2] == (750, 900)


def test_run_command_example_writes_csv_and_json_that_agree(tmp_path):
    run_example("run_command.py", tmp_path / "out", cwd=tmp_path)
    figures = json.loads((tmp_path / "out" / "measurement.json").read_text())
    with open(tmp_path / "out" / "timeline.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert [float(r["t"]) for r in rows] == figures["timeline"]["t"]
    assert max(int(r["rss_bytes"]) for r in rows) <= figures["peak_rss_bytes"]
    assert figures["ok"] is True and figures["kind"] == "command"


@pytest.mark.children_without_leak_check
def test_the_readme_opening_example_runs_as_printed(tmp_path):
    readme = (EXAMPLES.parent / "README.md").read_text()
    code = readme.split("```python\n", 1)[1].split("```", 1)[0]
    assert "taskgauge.run(" in code and "taskgauge.watch(" in code
    script = tmp_path / "readme_example.py"
    script.write_text(code)
    out = run_example(script, cwd=tmp_path)
    assert out.splitlines()[0] == "333332833333500000"
    assert (tmp_path / "timeline.png").stat().st_size > 10_000


def test_html_report_example_writes_a_page_that_a_browser_draws(tmp_path):
    from browser import dom, pixels_near, remote_references, screenshot
    page = tmp_path / "report.html"
    out = run_example("html_report.py", page, cwd=tmp_path)
    assert f"wrote {page}" in out
    assert remote_references(page.read_text()) == []
    shown = dom(page, tmp_path)
    assert "html_report.py parent" in shown and "highest sample" in shown
    # The top processes: the Python workers and the busy shell, each by its name.
    assert '<td class="text" data-v="python' in shown and '<td class="text" data-v="sh">' in shown
    pixels = screenshot(page, tmp_path)
    assert pixels_near(pixels, (0x2C, 0xA0, 0x2C)) > 100  # the memory line
