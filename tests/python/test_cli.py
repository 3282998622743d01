"""python3 -m taskgauge: exit codes, summary, JSON and the GPU listing."""
import json
import os
import shlex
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
    ram_max = float(summary["RAM"].split()[1])
    assert ram_max > 50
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
    assert "GPU 0: Fake A100 (Ampere, 40960 MB)" in text.stdout
    assert "GPU 1: Fake T4 (Turing, 16384 MB)" in text.stdout
    data = json.loads(taskgauge("gpus", "--index", "1", "--json", env=env).stdout)
    assert [g["index"] for g in data["gpus"]] == [1]
    assert [(p["pid"], p["memory_mb"]) for p in data["gpus"][0]["processes"]] == [
        (4242, 1536), (4343, 1)]
    missing = taskgauge("gpus", "--index", "5", env=env)
    assert missing.returncode == 1 and "no GPU with index 5" in missing.stderr
