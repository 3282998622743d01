"""python3 -m taskgauge: exit codes, summary, JSON and the GPU listing."""
import csv
import json
import os
import re
import shlex
import signal
import subprocess
import sys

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
                       "import time\nx = bytearray(50 << 20)\nt = time.time()\n"
                       "while time.time() - t < 0.3: pass\nprint('done')")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"  # the command's own output stays on stdout
    summary = {key.strip(): value for key, value in
               (line.split(" : ", 1) for line in result.stderr.splitlines())}
    assert summary["ended"] == "exit code 0"
    peak_mib = float(summary["memory"].split()[2])
    assert peak_mib > 50
    cpu_max_cores = float(summary["CPU"].split()[1])
    assert cpu_max_cores > 0.3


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
    for command in ("run", "gpus"):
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
    (["-o", "/no/such/folder/out.txt"], "-o /no/such/folder/out.txt: No such file or directory"),
    (["--csv", "/no/such/folder/t.csv"], "--csv /no/such/folder/t.csv: cannot write into"),
    (["--plot", "/no/such/folder/p.png"], "--plot /no/such/folder/p.png: cannot write into"),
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
    tree_mb, tree_source, process_mb = re.match(
        r"([\d.]+) MiB whole tree \((cgroup, exact|sampled)\); ([\d.]+) MiB largest process "
        r"\(VmHWM, exact\)", summary["peak RSS"]).groups()
    assert float(process_mb) > 60 and float(tree_mb) > 60
    assert summary["accounting"].split()[0] in ("cgroup", "tree")
    # The JSON says the same about where the peak came from.
    taskgauge("run", "--json", "-o", str(out), "--interval", "0.01", "--", sys.executable,
              "-c", BUSY)
    data = json.loads(out.read_text())
    assert (data["peak_rss_source"] == "cgroup") == (tree_source == "cgroup, exact")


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


def test_repeat_reports_median_and_range_over_the_measured_runs(tmp_path):
    out = tmp_path / "runs.json"
    command = [sys.executable, "-c", "print('run')"]
    result = taskgauge("run", "--repeat", "3", "--warmup", "1", "--json", "-o", str(out),
                       "--interval", "0.01", "--", *command)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "run\n" * 4  # the warm-up run ran too
    data = json.loads(out.read_text())
    assert (data["repeat"], data["warmup"], data["measured_runs"]) == (3, 1, 3)
    assert all(list(run)[:len(LEGACY_KEYS)] == LEGACY_KEYS for run in data["runs"])
    walls = sorted(run["wall_seconds"] for run in data["runs"])
    assert data["summary"]["wall_seconds"] == {"median": walls[1], "min": walls[0],
                                               "max": walls[2]}

    text = taskgauge("run", "--repeat", "3", "--interval", "0.01", "--", *command)
    summary = summary_of(text.stderr)
    for figure in ("wall", "CPU time", "peak RSS"):
        median, low, high = (float(v) for v in re.match(
            r"([\d.]+) (?:s|MiB) \[([\d.]+) (?:s|MiB)-([\d.]+) (?:s|MiB)\]",
            summary[figure]).groups())
        assert low <= median <= high, summary[figure]
    assert summary["runs"].startswith("3 of 3 measured")


def test_repeat_stops_at_the_first_failing_run():
    result = taskgauge("run", "--repeat", "3", "--json", "--", "sh", "-c", "exit 3")
    assert result.returncode == 3
    assert "taskgauge: run 1 ended the series: exit status 3" in result.stderr
    data = json.loads(result.stdout)
    assert data["measured_runs"] == 1 and data["runs"][0]["exit_code"] == 3


READY_THEN = "import signal, sys, time\n{setup}\nprint('ready', flush=True)\ntime.sleep({sleep})\n"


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
    assert "taskgauge/cli.py" not in stderr  # no traceback of the tool's own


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
