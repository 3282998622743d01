"""python3 -m taskgauge: exit codes, summary, JSON and the GPU listing."""
import csv
import json
import os
import re
import shlex
import signal
import statistics
import subprocess
import sys
import time

import pytest


def taskgauge(*args, env=None, timeout=30):
    child_env = dict(os.environ)
    child_env.update(env or {})
    return subprocess.run([sys.executable, "-m", "taskgauge", *args], capture_output=True,
                          text=True, timeout=timeout, env=child_env, cwd="/")


@pytest.mark.parametrize("command, expected", [
    (["true"], 0),
    ([sys.executable, "-c", "import sys; sys.exit(3)"], 3),
    ([sys.executable, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGTERM)"], 143),
    (["/no/such/command"], 127),
])
def test_run_returns_the_commands_own_exit_code(command, expected):
    result = taskgauge("run", "--interval", "0.01", "--", *command)
    assert result.returncode == expected, result.stderr
    assert "command    : " + shlex.join(command) in result.stderr


def test_run_reports_a_missing_command_clearly():
    result = taskgauge("run", "--", "/no/such/command", "arg")
    assert result.returncode == 127
    assert "taskgauge: cannot run '/no/such/command': No such file or directory" in result.stderr


def test_run_time_out_stops_the_tree_and_exits_124():
    result = taskgauge("run", "--timeout", "0.3", "--interval", "0.02", "--json", "--",
                       "sh", "-c", "sleep 30 & sleep 30")
    assert result.returncode == 124, result.stderr
    data = json.loads(result.stdout)
    assert data["process_completed"] is False
    assert data["max_process_count"] >= 2


def test_run_summary_shows_what_was_measured():
    result = taskgauge("run", "--interval", "0.01", "--", sys.executable, "-c",
                       "import time\nx = bytearray(50 << 20)\nt = time.process_time()\n"
                       "while time.process_time() - t < 0.3: pass\nprint('done')")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"  # the command's own output stays on stdout
    summary = {key.strip(): value for key, value in
               (line.split(" : ", 1) for line in result.stderr.splitlines())}
    assert summary["ended"] == "exit code 0"
    peak_mib = float(summary["memory"].split()[2])
    assert peak_mib > 50
    # The loop spins for 0.3 s of CPU, which the exact total holds however
    # small a share of a core a loaded host gave it (and so its sampled
    # shares). The busiest interval is at least as busy as the intervals'
    # mean, which is the run's mean but for what came after the last sample.
    assert float(summary["CPU time"].split()[0]) >= 0.3
    _, cpu_max_cores, _, _, _, cpu_avg_cores, *_ = summary["CPU"].split()
    assert float(cpu_max_cores) >= 0.5 * float(cpu_avg_cores) > 0, summary["CPU"]


def test_run_json_is_the_full_result():
    result = taskgauge("run", "--json", "--interval", "0.01", "--", "true")
    assert result.returncode == 0
    data = json.loads(result.stdout)
    assert list(data)[:3] == ["cpu_max", "cpu_avg", "ram_max"]
    assert data["gpu_error_msg"] == "No GPU support available or NVML initialization failed" \
        or data["gpu_stats"]


@pytest.mark.parametrize("args", [[], ["--", ]])
def test_run_without_a_command_is_a_usage_error(args):
    result = taskgauge("run", *args)
    assert result.returncode == 2
    assert "no command given" in result.stderr


def test_help_of_each_command_has_examples():
    for command in ("run", "watch", "compare", "gpus"):
        result = taskgauge(command, "--help")
        assert result.returncode == 0
        assert "examples:" in result.stdout and "python3 -m taskgauge " + command in result.stdout


def test_gpus_without_a_gpu_library_says_so():
    env = {"LD_LIBRARY_PATH": "", "FAKE_NVML_SCENARIO": ""}
    result = taskgauge("gpus", env=env)
    assert result.returncode == 0
    assert result.stdout.startswith("No GPU available: ")


def test_gpus_lists_devices_and_their_processes(gpu):
    gpu.use("device major=8 minor=0 total=42949672960 name=Fake A100",
            "device major=7 minor=5 total=17179869184 name=Fake T4",
            "process 1 4242 1610612736", "process 1 4343 1048576")
    env = {"FAKE_NVML_SCENARIO": str(gpu.scenario_path)}
    text = taskgauge("gpus", env=env)
    assert text.returncode == 0, text.stderr
    assert "GPU 0: Fake A100 (Ampere, 40960 MiB)" in text.stdout
    assert "GPU 1: Fake T4 (Turing, 16384 MiB)" in text.stdout
    data = json.loads(taskgauge("gpus", "--index", "1", "--json", env=env).stdout)
    assert [g["index"] for g in data["gpus"]] == [1]
    assert [(p["pid"], p["memory_mb"]) for p in data["gpus"][0]["processes"]] == [
        (4242, 1536), (4343, 1)]
    missing = taskgauge("gpus", "--index", "5", env=env)
    assert missing.returncode == 1 and "no GPU with index 5" in missing.stderr


# ------------------------------------------------------------ the package's run

LEGACY_KEYS = ["cpu_max", "cpu_avg", "ram_max", "ram_avg", "sample_count", "process_completed",
               "exit_code", "max_process_count", "num_cores", "cpu_type", "cpu_architecture",
               "total_ram_mb", "gpu_stats", "execution_time_seconds", "execution_start_time",
               "gpu_error_msg"]

BUSY = ("import time\nx = bytearray(60 << 20)\nfor i in range(0, len(x), 4096): x[i] = 1\n"
        "end = time.process_time() + 0.3\nwhile time.process_time() < end: pass\nprint('done')")


def summary_of(text):
    return {key.strip(): value for key, value in
            (line.split(" : ", 1) for line in text.splitlines())}


@pytest.mark.parametrize("args, message", [
    (["--repeat", "0"], "--repeat must be 1 or more"),
    (["--warmup", "2"], "--warmup goes with --repeat"),
    (["--repeat", "2", "--warmup", "-1"], "--warmup cannot be negative"),
    (["--interval", "0"], "--interval must be a positive number"),
    (["--interval", "nan"], "--interval must be a positive number"),
    (["--timeout", "-1"], "--timeout cannot be negative"),
    (["--wait", "forever"], "argument --wait: invalid choice: 'forever'"),
    (["-o", "/no/such/folder/out.txt"], "-o /no/such/folder/out.txt: no folder /no/such/folder"),
    (["--csv", "/no/such/folder/t.csv"], "--csv /no/such/folder/t.csv: no folder"),
    (["--plot", "/no/such/folder/p.png"], "--plot /no/such/folder/p.png: no folder"),
    (["-o", "/"], "-o /: is a folder"),
])
def test_run_rejects_bad_options_before_running_anything(args, message, tmp_path):
    marker = tmp_path / "ran"
    result = taskgauge("run", *args, "--", "touch", str(marker))
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert not marker.exists()


def test_output_file_gets_valid_json_while_the_command_prints_to_stdout(tmp_path):
    out = tmp_path / "result.json"
    result = taskgauge("run", "--json", "-o", str(out), "--interval", "0.01", "--",
                       sys.executable, "-c", "print('hello'); print('{not json')")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "hello\n{not json\n"
    data = json.loads(out.read_text())
    assert list(data)[:len(LEGACY_KEYS)] == LEGACY_KEYS
    assert data["exit_code"] == 0 and data["process_completed"] is True
    assert data["command"] == [sys.executable, "-c", "print('hello'); print('{not json')"]
    assert data["exit_status"] == 0
    assert data["ram_max"] == pytest.approx(data["peak_rss_bytes"] / 2**20)
    assert data["sample_count"] == len(data["timeline"]["t"])
    assert data["cpu_source"] in ("cgroup", "rusage", "sampled")


def test_output_file_gets_the_summary_and_stderr_stays_free(tmp_path):
    out = tmp_path / "summary.txt"
    result = taskgauge("run", "-o", str(out), "--interval", "0.01", "--", "true")
    assert result.returncode == 0
    assert result.stderr == ""
    assert summary_of(out.read_text())["ended"] == "exit code 0"


def test_summary_has_cpu_seconds_exact_peaks_and_the_accounting_tier(tmp_path):
    out = tmp_path / "result.json"
    text = taskgauge("run", "--interval", "0.01", "--", sys.executable, "-c", BUSY)
    assert text.returncode == 0, text.stderr
    summary = summary_of(text.stderr)
    total, user, system, source = re.fullmatch(
        r"([\d.]+) s \(user ([\d.]+) s, system ([\d.]+) s; from (cgroup|rusage|sampled)\)",
        summary["CPU time"]).groups()
    assert float(total) >= 0.28
    assert float(total) == pytest.approx(float(user) + float(system), abs=0.002)
    # A slow host (or the sanitizer) can sample below the largest process's
    # own peak, which then stands for the tree's, said as such.
    tree_mb, tree_source, process_mb = re.match(
        r"([\d.]+) MiB whole tree \((cgroup, exact|sampled|largest process's VmHWM, above "
        r"every sample)\); ([\d.]+) MiB largest process \(VmHWM, exact\)",
        summary["peak RSS"]).groups()
    assert float(process_mb) > 60 and float(tree_mb) > 60
    assert summary["accounting"].split()[0] in ("cgroup", "tree")
    # The JSON says the same about where the peak came from.
    taskgauge("run", "--json", "-o", str(out), "--interval", "0.01", "--", sys.executable,
              "-c", BUSY)
    data = json.loads(out.read_text())
    assert (data["peak_rss_source"] == "cgroup") == (tree_source == "cgroup, exact")


@pytest.mark.children_without_leak_check
def test_csv_and_plot_of_the_timeline(tmp_path):
    image = pytest.importorskip("matplotlib.image")
    csv_path, png, out = tmp_path / "t.csv", tmp_path / "usage.png", tmp_path / "r.json"
    result = taskgauge("run", "--csv", str(csv_path), "--plot", str(png), "--json", "-o",
                       str(out), "--interval", "0.02", "--", sys.executable, "-c", BUSY)
    assert result.returncode == 0, result.stderr
    data = json.loads(out.read_text())
    with open(csv_path, newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert [float(r["t"]) for r in rows] == pytest.approx(data["timeline"]["t"])
    assert max(int(r["rss_bytes"]) for r in rows) > 60 << 20
    pixels = image.imread(png)
    assert pixels.shape[0] > 100 and pixels.shape[1] > 100
    assert pixels.std() > 0.01  # something was drawn on the white canvas


def test_csv_and_plot_of_several_commands_one_file_each_named_on_stderr(tmp_path):
    image = pytest.importorskip("matplotlib.image")
    # Each holds its block for several samples.
    small = f"{shlex.quote(sys.executable)} -c 'import time; x = bytearray(10 << 20); time.sleep(0.2)'"
    large = f"{shlex.quote(sys.executable)} -c 'import time; x = bytearray(120 << 20); time.sleep(0.2)'"
    result = taskgauge("run", "--csv", str(tmp_path / "t.csv"), "--plot",
                       str(tmp_path / "usage.png"), "--interval", "0.01", "-c", small, "-c", large)
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "t-1.csv", "t-2.csv", "usage-1.png", "usage-2.png"]
    for option, name in (("--csv", "t"), ("--plot", "usage")):
        files = [f"{tmp_path / name}-{i}.{'csv' if name == 't' else 'png'} (#{i})" for i in (1, 2)]
        assert f"taskgauge: {option}: wrote {', '.join(files)}\n" in result.stderr
    peaks = []
    for i in (1, 2):
        with open(tmp_path / f"t-{i}.csv", newline="") as handle:
            peaks.append(max(int(r["rss_bytes"]) for r in csv.DictReader(handle)))
        assert image.imread(tmp_path / f"usage-{i}.png").std() > 0.01
    assert peaks[1] > peaks[0] + (60 << 20)  # each file is its own command's


def test_repeat_reports_mean_sd_median_and_range_of_the_runs_own_figures(tmp_path):
    out = tmp_path / "runs.json"
    command = [sys.executable, "-c", "print('run')"]
    result = taskgauge("run", "--repeat", "3", "--warmup", "1", "--json", "-o", str(out),
                       "--interval", "0.01", "--", *command)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "run\n" * 4  # the warm-up run ran too
    data = json.loads(out.read_text())
    assert (data["repeat"], data["warmup"], data["measured_runs"]) == (3, 1, 3)
    assert all(list(run)[:len(LEGACY_KEYS)] == LEGACY_KEYS for run in data["runs"])
    for figure in ("wall_seconds", "cpu_seconds", "peak_rss_bytes"):
        values = [run[figure] for run in data["runs"]]
        assert data["summary"][figure] == pytest.approx({
            "mean": statistics.fmean(values), "sd": statistics.stdev(values),
            "median": statistics.median(values), "min": min(values), "max": max(values)})

    text = taskgauge("run", "--repeat", "3", "--interval", "0.01", "--", *command)
    summary = summary_of(text.stderr)
    for figure in ("wall", "CPU time", "peak RSS"):
        mean, sd, median, low, high = (float(v) for v in re.fullmatch(
            r"([\d.]+) (?:s|MiB) ± ([\d.]+) (?:s|MiB), median ([\d.]+) (?:s|MiB) "
            r"\[([\d.]+) (?:s|MiB)-([\d.]+) (?:s|MiB)\]", summary[figure]).groups())
        # Rounding keeps order; the sd itself is checked exactly in the JSON above.
        assert low <= median <= high and low <= mean <= high and sd >= 0, summary[figure]
    assert summary["runs"].startswith("3 of 3 measured")


def test_repeat_marks_the_run_that_waited_for_a_cpu_with_its_share(tmp_path):
    # The second run crowds one CPU with three loops of its own (held to it,
    # so that they outnumber its CPUs on a host of any size); the others
    # sleep. Its CPU stall share stands out of the series, whatever else the
    # host runs (the sleeping runs wait only to start).
    count = tmp_path / "count"
    loop = (f"timeout 0.5 taskset -c {min(os.sched_getaffinity(0))} "
            f"sh -c 'while :; do :; done'")
    script = (f"n=$(cat {count} 2>/dev/null || echo 0); echo $((n + 1)) > {count}; "
              f"if [ $n = 1 ]; then {loop} & {loop} & {loop} & wait; else sleep 0.3; fi")
    result = taskgauge("run", "--repeat", "3", "--json", "--interval", "0.05", "--",
                       "sh", "-c", script)
    assert result.returncode == 0, result.stderr
    data = json.loads(result.stdout)
    marked = data["disturbed_runs"]
    assert [m["run"] for m in marked] == [2], data["disturbed_runs"]
    run = data["runs"][1]
    assert marked[0]["cpu_stall_percent"] == pytest.approx(
        min(100.0, 100.0 * run["cpu_stall_seconds"] / run["wall_seconds"]))
    assert "cpu_stall_percent" in data["summary"]


@pytest.mark.parametrize("stalls, marked", [
    # One run of five waited far more than the others: it alone is marked.
    ([0.01, 0.02, 0.45, 0.01, 0.03], [3]),
    # Every run waited alike (a host busy throughout): none stands out.
    ([0.4, 0.45, 0.42], []),
    # Above the others, but too little of its wall time to matter.
    ([0.0, 0.09, 0.0], []),
    # A run whose stall is unknown (no group of its own) is neither marked nor counted.
    ([None, 0.5, 0.0, 0.01], [2]),
    ([0.5], []),
])
def test_disturbed_runs_stand_out_of_their_series_by_their_cpu_stall_share(stalls, marked):
    from taskgauge.cli.results import disturbed_runs, format_repeat_summary
    from taskgauge.measurement import Measurement
    from engine_results import engine_result

    runs = [Measurement(engine_result(samples=20, gpus=0, cpu_stall_seconds=s), kind="command",
                        subject="work")
            for s in stalls]  # each run's wall is 1 s
    assert [i for i, _ in disturbed_runs(runs)] == marked
    text = format_repeat_summary(["work"], runs, [0] * len(runs), 0, len(runs))
    if marked:
        assert f"disturbed  : run {marked[0]} (waited for a CPU " in text
    else:
        assert "disturbed" not in text


def test_prepare_runs_before_every_run_unmeasured_and_a_failure_stops_the_series(tmp_path):
    log = tmp_path / "log"
    prepare = f"echo prepare >> {shlex.quote(str(log))}"
    run = f"echo run >> {shlex.quote(str(log))}"
    result = taskgauge("run", "--repeat", "2", "--warmup", "1", "--prepare", prepare,
                       "--interval", "0.01", "--json", "--", "sh", "-c", run)
    assert result.returncode == 0, result.stderr
    assert log.read_text().split() == ["prepare", "run"] * 3
    data = json.loads(result.stdout)
    assert data["prepare"] == prepare and data["measured_runs"] == 2
    # The prepared work is not in the figures: a run of `true` stays cheap
    # after a --prepare that spends half a second of CPU.
    spin = "import time\nend = time.process_time() + 0.5\nwhile time.process_time() < end: pass"
    busy = taskgauge("run", "--prepare", shlex.join([sys.executable, "-c", spin]), "--json",
                     "--interval", "0.01", "--", "true")
    assert json.loads(busy.stdout)["cpu_seconds"] < 0.25

    failing = taskgauge("run", "--repeat", "3", "--prepare", f"{prepare}; exit 4", "--json",
                        "--interval", "0.01", "--", "true")
    assert failing.returncode == 1
    assert "--prepare before run 1 exited with status 4; the series stops" in failing.stderr


@pytest.mark.memory_figures
def test_commands_side_by_side_run_interleaved_with_their_ratio_to_the_first(tmp_path):
    out = tmp_path / "side.json"
    small = f"{shlex.quote(sys.executable)} -c 'x = bytearray(10 << 20)'"
    large = f"{shlex.quote(sys.executable)} -c 'x = bytearray(120 << 20)'"
    result = taskgauge("run", "--repeat", "2", "-c", small, "-c", large, "--json", "-o",
                       str(out), "--interval", "0.01")
    assert result.returncode == 0, result.stderr
    data = json.loads(out.read_text())
    first, second = data["commands"]
    assert first["command"] == shlex.split(small) and second["command"] == shlex.split(large)
    starts = sorted((run["start_time"], i) for i, c in enumerate(data["commands"])
                    for run in c["runs"])
    assert [i for _, i in starts] == [0, 1, 0, 1]  # interleaved, the first first
    for figure in ("wall_seconds", "cpu_seconds", "peak_rss_bytes"):
        assert second["ratio_to_first"][figure] == pytest.approx(
            second["summary"][figure]["mean"] / first["summary"][figure]["mean"])
        assert first["ratio_to_first"][figure] == 1
    assert second["ratio_to_first"]["peak_rss_bytes"] > 2

    text = taskgauge("run", "--repeat", "2", "-c", small, "-c", large, "--interval", "0.01")
    assert text.returncode == 0, text.stderr
    table = text.stderr.split("side by side: 2 commands run interleaved, 2 runs each")[1]
    rows = {line.split()[0]: line for line in table.splitlines()[2:]}
    ratio = float(re.search(r"MiB\s+x([\d.]+)$", rows["#2"]).group(1))
    assert ratio > 2 and rows["#1"].endswith("x1.00")


@pytest.mark.parametrize("args, message", [
    (["-c", "true", "--", "true"], "give the command after -- or with -c, not both"),
    (["-c", "'unclosed"], "No closing quotation"),
    (["--prepare", " ", "--", "true"], "--prepare needs a command line"),
    (["--html", "/no/such/folder/r.html", "--", "true"], "--html /no/such/folder/r.html: no"),
])
def test_run_rejects_bad_series_options(args, message):
    result = taskgauge("run", *args)
    assert result.returncode == 2 and message in result.stderr, result.stderr


# ----------------------------------------------------------------- compare

def _saved_run(tmp_path, name, megabytes):
    path = tmp_path / name
    result = taskgauge("run", "--json", "-o", str(path), "--interval", "0.01", "--",
                       sys.executable, "-c", f"x = bytearray({megabytes} << 20)")
    assert result.returncode == 0, result.stderr
    return path


@pytest.mark.memory_figures
def test_compare_two_saved_runs_largest_change_first_and_fail_above(tmp_path):
    before = _saved_run(tmp_path, "before.json", 20)
    after = _saved_run(tmp_path, "after.json", 150)
    result = taskgauge("compare", str(before), str(after))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith(f"[1] {before}: one run")
    rows = [line for line in lines if "peak_rss_bytes" in line]
    old, new = (json.loads(p.read_text())["peak_rss_bytes"] for p in (before, after))
    assert rows and rows[0].endswith(f"x{new / old:.2f}")
    assert f"{old / 2**20:.1f} MiB" in rows[0] and f"{new / 2**20:.1f} MiB" in rows[0]
    table = lines[lines.index("") + 2:]
    ratios = [abs(float(line.rsplit("x", 1)[1]) - 1) for line in table if " x" in line]
    assert ratios == sorted(ratios, reverse=True)

    grown = taskgauge("compare", "--fail-above", "50", "--figure", "peak_rss_bytes",
                      str(before), str(after))
    assert grown.returncode == 1
    assert "peak_rss_bytes grew" in grown.stderr and "(more than 50%)" in grown.stderr
    shrunk = taskgauge("compare", "--fail-above", "50", str(after), str(before), "--json")
    assert shrunk.returncode in (0, 1)  # wall and CPU of tiny runs may still grow
    figures = {row["figure"]: row for row in json.loads(shrunk.stdout)["rows"]}
    assert figures["peak_rss_bytes"]["ratios"][1] == pytest.approx(old / new)


def test_compare_matches_pytest_rows_by_test_id(tmp_path):
    def session(name, rows):
        path = tmp_path / name
        path.write_text(json.dumps({"format": "taskgauge-pytest", "version": 1, "tests": [
            {"nodeid": nodeid, "outcome": "passed", "wall_seconds": 0.1, "cpu_seconds": cpu,
             "added_rss_bytes": added << 20, "peak_rss_at_seconds": 0.05, "max_processes": 1}
            for nodeid, cpu, added in rows]}))
        return path

    a = session("a.json", [("t.py::test_one", 1.0, 100), ("t.py::test_two", 1.0, 50)])
    b = session("b.json", [("t.py::test_two", 1.0, 80), ("t.py::test_one", 1.1, 100),
                           ("t.py::test_new", 2.0, 10)])
    result = taskgauge("compare", "--json", "--fail-above", "20", str(a), str(b))
    assert result.returncode == 1
    rows = json.loads(result.stdout)["rows"]
    assert (rows[0]["entry"], rows[0]["figure"], rows[0]["values"]) == (
        "t.py::test_two", "added_rss_bytes", [50 << 20, 80 << 20])
    assert rows[1]["entry"] == "t.py::test_one" and rows[1]["figure"] == "cpu_seconds"
    assert not any(r["figure"] in ("peak_rss_at_seconds", "max_processes") for r in rows)
    new = [r for r in rows if r["entry"] == "t.py::test_new"]
    assert new and all(r["values"][0] is None and r["ratios"][1] is None for r in new)
    assert "t.py::test_two: added_rss_bytes grew 60.0%" in result.stderr
    assert "test_one" not in result.stderr  # 10 % is within 20 %


def test_compare_says_why_files_cannot_be_compared(tmp_path):
    run = _saved_run(tmp_path, "run.json", 1)
    pytest_json = tmp_path / "tests.json"
    document = {"format": "taskgauge-pytest", "version": 1}
    pytest_json.write_text(json.dumps(
        {**document, "tests": [{"nodeid": "t.py::a", "cpu_seconds": 1.0}]}))
    other = tmp_path / "other.json"
    other.write_text(json.dumps({**document, "tests": [{"nodeid": "t.py::b", "cpu_seconds": 1.0},
                                                       {"nodeid": "t.py::c", "cpu_seconds": 1.0}]}))
    not_run = tmp_path / "not_run.json"
    taskgauge("run", "--json", "-o", str(not_run), "--", "/no/such/command")
    cases = [
        ([run, not_run], "not_run.json: holds no figures: cannot run '/no/such/command'"),
        ([run, pytest_json], "cannot compare"),
        ([pytest_json, other], "no test is in every file"),
        ([run], "give two or more result files"),
    ]
    for files, message in cases:
        result = taskgauge("compare", *map(str, files))
        assert result.returncode == 2 and message in result.stderr, (files, result.stderr)
def test_repeat_stops_at_the_first_failing_run():
    result = taskgauge("run", "--repeat", "3", "--json", "--", "sh", "-c", "exit 3")
    assert result.returncode == 3
    assert "taskgauge: run 1 ended the series: exit status 3" in result.stderr
    data = json.loads(result.stdout)
    assert data["measured_runs"] == 1 and data["runs"][0]["exit_code"] == 3


# The sleep is cut into short ones: the signal comes as soon as the command
# says it is ready, and one whose handler ran just before a long sleep began
# (the interpreter checks for one only between its instructions) would not
# end that sleep.
READY_THEN = ("import signal, sys, time\n{setup}\nprint('ready', flush=True)\n"
              "for _ in range(round({sleep} / 0.05)):\n    time.sleep(0.05)\n")


def _interrupted_run(run_args: list[str]) -> tuple[int, str]:
    """`taskgauge run` with run_args in a session of its own; once the command
    says it is ready, SIGINT goes to the whole process group, as a terminal
    sends it. Returns the exit status and standard error."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "taskgauge", "run", *run_args],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
        cwd="/")
    try:
        assert proc.stdout is not None and proc.stdout.readline() == "ready\n"
        os.killpg(proc.pid, signal.SIGINT)
        _, stderr = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    return proc.returncode, stderr


@pytest.mark.parametrize("setup, sleep, expected, ended", [
    # Ignores Ctrl-C and ends by itself.
    ("signal.signal(signal.SIGINT, signal.SIG_IGN)", 0.5, 0, "exit code 0"),
    # Catches it and chooses its own status.
    ("signal.signal(signal.SIGINT, lambda *a: sys.exit(3))", 10, 3, "exit code 3"),
    # Python's own default: a KeyboardInterrupt ends it as SIGINT would.
    ("", 10, 130, "killed by signal 2 (SIGINT), exit status 130"),
])
def test_ctrl_c_goes_to_the_command_and_the_summary_follows(tmp_path, setup, sleep, expected,
                                                            ended):
    out = tmp_path / "summary.txt"
    returncode, stderr = _interrupted_run(
        ["--interval", "0.02", "-o", str(out), "--",
         sys.executable, "-c", READY_THEN.format(setup=setup, sleep=sleep)])
    assert returncode == expected, stderr
    assert summary_of(out.read_text())["ended"] == ended
    assert "taskgauge/cli/" not in stderr  # no traceback of the tool's own


def test_ctrl_c_ends_a_repeat_series_after_the_current_run(tmp_path):
    out = tmp_path / "runs.json"
    code = READY_THEN.format(setup="signal.signal(signal.SIGINT, signal.SIG_IGN)", sleep=0.3)
    returncode, stderr = _interrupted_run(
        ["--repeat", "5", "--json", "-o", str(out), "--interval", "0.02", "--",
         sys.executable, "-c", code])
    assert returncode == 0, stderr
    assert "taskgauge: run 1 ended the series: SIGINT received" in stderr
    data = json.loads(out.read_text())
    assert data["measured_runs"] == 1 and data["runs"][0]["exit_code"] == 0


def test_run_json_keeps_the_gpu_stats_keys_with_a_gpu(gpu):
    gpu.use("device major=8 minor=0 total=42949672960 name=Fake A100",
            "device major=7 minor=5 total=17179869184 name=Fake T4")
    result = taskgauge("run", "--json", "--interval", "0.01", "--", "true",
                       env={"FAKE_NVML_SCENARIO": str(gpu.scenario_path)})
    assert result.returncode == 0, result.stderr
    data = json.loads(result.stdout)
    assert data["gpu_error_msg"] == ""
    assert [(g["name"], g["architecture"], g["total_vram_mb"]) for g in data["gpu_stats"]] == [
        ("Fake A100", "Ampere", 40960.0), ("Fake T4", "Turing", 16384.0)]
    assert all(list(g) == ["name", "architecture", "total_vram_mb", "gpu_util_mean",
                           "gpu_util_max", "process_found", "process_has_memory",
                           "memory_used_mb"] for g in data["gpu_stats"])
    assert not any(g["process_found"] for g in data["gpu_stats"])  # `true` used no GPU


def test_summary_says_which_processes_were_stopped_and_how_to_keep_them():
    result = taskgauge("run", "--interval", "0.02", "--", "sh", "-c", "(sleep 1; echo done) &")
    assert result.returncode == 0, result.stderr
    stopped = summary_of(result.stderr)["stopped"]
    # The subshell and its sleep, or the sleep alone if the subshell had exec'd it.
    assert re.match(r"[12] process(es)? still running when the command ended", stopped), stopped
    assert "--wait tree" in stopped
    kept = taskgauge("run", "--interval", "0.02", "--wait", "tree", "--", "sh", "-c",
                     "(sleep 0.2; echo done) &")
    assert kept.stdout == "done\n" and "stopped" not in summary_of(kept.stderr)


def test_summary_without_a_gpu_library_says_so_in_one_line():
    result = taskgauge("run", "--", "true", env={"LD_LIBRARY_PATH": "", "FAKE_NVML_SCENARIO": ""})
    assert result.returncode == 0, result.stderr
    assert result.stderr.endswith("\nGPU        : none (libnvidia-ml.so.1 not found)\n")



# ------------------------------------------------------------ watch

MiB = 1024 * 1024

BUSY_UNTIL_EOF = ("import select, sys\nx = bytearray(60 << 20)\n"
                  "for i in range(0, len(x), 4096): x[i] = 1\nprint('ready', flush=True)\n"
                  "while not select.select([sys.stdin], [], [], 0)[0]: pass\n")


@pytest.fixture
def busy():
    """Starts a busy process (it holds 60 MiB and spins until its standard
    input closes) and stops whatever is left of them at the end."""
    started = []

    def start():
        proc = subprocess.Popen([sys.executable, "-c", BUSY_UNTIL_EOF], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        started.append(proc)
        assert proc.stdout.readline() == "ready\n"
        return proc

    yield start
    for proc in started:
        proc.kill()
        proc.wait()
        proc.stdin.close()
        proc.stdout.close()


def watching(*args):
    """`taskgauge watch` started; returns once it says it is measuring."""
    proc = subprocess.Popen([sys.executable, "-m", "taskgauge", "watch", "--interval", "0.02",
                             *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd="/")
    assert proc.stderr.readline().startswith("taskgauge: measuring pid ")
    return proc


def cpu_seconds_of(*procs):
    """utime + stime of the processes from their stat lines (an unreaped one still has them)."""
    ticks = 0
    for proc in procs:
        with open(f"/proc/{proc.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


@pytest.mark.memory_figures
def test_watch_measures_running_processes_until_they_end(busy, tmp_path):
    first, second = busy(), busy()
    out, table, png = tmp_path / "watch.json", tmp_path / "t.csv", tmp_path / "p.png"
    watcher = watching("--json", "-o", str(out), "--csv", str(table), "--plot", str(png),
                       str(first.pid), str(second.pid))
    before = cpu_seconds_of(first, second)
    # Half a second of samples, and until they have spent CPU time that a
    # tick's rounding cannot hide: a loaded host may give two busy loops far
    # less than their wall time.
    time.sleep(0.5)
    deadline = time.monotonic() + 30
    while cpu_seconds_of(first, second) - before < 0.3 and time.monotonic() < deadline:
        time.sleep(0.05)
    first.stdin.close()
    second.stdin.close()
    _, stderr = watcher.communicate(timeout=30)
    spent = cpu_seconds_of(first, second) - before
    assert watcher.returncode == 0, stderr
    data = json.loads(out.read_text())
    assert data["pids"] == [first.pid, second.pid] and data["kind"] == "watch"
    assert data["completed"] is True          # both ended by themselves
    assert data["max_processes"] == 2
    assert data["peak_rss_bytes"] >= 2 * 60 * MiB
    # What the kernel counted for them while they were watched (a tick's
    # rounding and the moments between the watcher's start and ours apart).
    assert spent >= 0.3
    assert data["cpu_seconds"] == pytest.approx(spent, abs=0.05 + 0.2 * spent)
    with open(table, newline="") as handle:
        assert len(list(csv.DictReader(handle))) == len(data["timeline"]["t"]) > 10
    assert png.stat().st_size > 10_000


@pytest.mark.parametrize("how", ["duration", "ctrl-c"])
def test_watch_stops_measuring_at_its_duration_or_ctrl_c_and_leaves_the_process_running(
        busy, how):
    proc = busy()
    watcher = watching(*(["--duration", "0.5"] if how == "duration" else []), str(proc.pid))
    if how == "ctrl-c":
        time.sleep(0.5)
        watcher.send_signal(signal.SIGINT)
    _, stderr = watcher.communicate(timeout=20)
    assert watcher.returncode == 0, stderr
    summary = summary_of(stderr)
    assert summary["ended"] == "still running when measuring stopped"
    assert 0.4 <= float(summary["duration"].split()[0]) < 10
    assert proc.poll() is None                # measured, never touched


def test_watch_measures_a_descendant_once_and_refuses_a_missing_pid(busy):
    child = busy()
    # This test's own process started `child`: given both, it is part of this one.
    result = taskgauge("watch", "--duration", "0.2", str(os.getpid()), str(child.pid))
    assert result.returncode == 0, result.stderr
    note, measuring, summary = result.stderr.split("\n", 2)
    assert note == f"taskgauge: pid {child.pid} is measured as a descendant of pid {os.getpid()}"
    assert summary_of(summary)["watched"] == f"pid {os.getpid()}"
    assert summary_of(summary)["processes"] != "up to 1"   # the child was seen
    missing = taskgauge("watch", "4194305")
    assert missing.returncode == 1 and "no process with pid 4194305" in missing.stderr


# A program whose peak lies behind it: it and the child it forked each wrote
# 100 MiB and let them go; both then wait for their standard input to close.
PEAK_BEHIND = """
import mmap, os, sys
def spike():
    block = mmap.mmap(-1, 100 << 20)
    block[::4096] = b"x" * len(block[::4096])
    block.close()
done, told = os.pipe()
if os.fork() == 0:
    spike()
    os.write(told, b"x")
    sys.stdin.read()
    os._exit(0)
spike()
os.read(done, 1)
print("ready", flush=True)
sys.stdin.read()
os.wait()
"""


def high_water_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", status.read(), re.M)[1])


@pytest.mark.memory_figures
@pytest.mark.parametrize("how", ["taskgauge watch PID", "watch() of this process"])
def test_watching_a_program_leaves_its_own_peak_figures_as_they_were(how, tmp_path):
    from taskgauge import watch
    program = subprocess.Popen([sys.executable, "-c", PEAK_BEHIND], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        assert program.stdout.readline() == "ready\n"
        with open(f"/proc/{program.pid}/task/{program.pid}/children") as children:
            (child,) = (int(pid) for pid in children.read().split())
        before = {pid: high_water_kib(pid) for pid in (program.pid, child)}
        assert min(before.values()) > 100 << 10
        if how == "taskgauge watch PID":
            out = tmp_path / "watch.json"
            result = taskgauge("watch", "--duration", "0.2", "--interval", "0.02", "--json",
                               "-o", str(out), str(program.pid))
            assert result.returncode == 0, result.stderr
            assert {pid: high_water_kib(pid) for pid in before} == before
            data = json.loads(out.read_text())
            peak, exact = data["peak_process_rss_bytes"], data["peak_process_rss_exact"]
        else:
            with watch(interval=0.02) as m:
                time.sleep(0.2)
            assert {pid: high_water_kib(pid) for pid in before} == before
            peak, exact = None, m.peak_process_rss_exact
        # Their peaks from before the watch are not the watch's: what it saw
        # of them is sampled, and says so.
        assert exact is False
        if peak is not None:
            assert peak < 60 * MiB
    finally:
        program.communicate("", timeout=10)
