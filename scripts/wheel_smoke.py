"""Runs every entry point of an installed wheel once, as a user would.

    python wheel_smoke.py WHEEL [OTHER_WHEEL...]

Started by scripts/check_wheel.sh in a fresh virtual environment holding
WHEEL, from outside the source tree, with no compiler on PATH. Each
OTHER_WHEEL, a build of the same modules for another interpreter, must fail
to import here with a clear ImportError.
"""
import importlib.machinery
import importlib.util
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

wheel = pathlib.Path(sys.argv[1])
others = [pathlib.Path(path) for path in sys.argv[2:]]

# Nothing here may be able to build the package again.
for compiler in ("cc", "c++", "gcc", "g++", "clang", "clang++", "zig"):
    assert shutil.which(compiler) is None, f"a compiler is on PATH: {shutil.which(compiler)}"

# The wheel holds the package, the extensions, the supervisor and the stubs:
# nothing else (no build tree, no grafted library, no source).
names = [n for n in zipfile.ZipFile(wheel).namelist() if not n.endswith("/")]
tag = sysconfig.get_config_var("EXT_SUFFIX")
expected = {f"combined_taskgauge{tag}", f"taskgauge_pid{tag}", f"taskgauge/_engine{tag}",
            "taskgauge/taskgauge-supervisor", "taskgauge/py.typed",
            "combined_taskgauge.pyi", "taskgauge_pid.pyi",
            "combined_taskgauge-stubs/__init__.pyi", "taskgauge_pid-stubs/__init__.pyi"}
unexpected = [n for n in names if n not in expected and ".dist-info/" not in n
              and not (n.startswith("taskgauge/") and n.endswith((".py", ".pyi")))]
assert not unexpected, f"the wheel carries more than it needs: {unexpected}"
assert expected <= set(names), f"the wheel lacks {sorted(expected - set(names))}"

import combined_taskgauge  # noqa: E402
import taskgauge  # noqa: E402
import taskgauge._engine  # noqa: E402
import taskgauge_pid  # noqa: E402

site = pathlib.Path(sysconfig.get_paths()["platlib"])
for module in (combined_taskgauge, taskgauge_pid, taskgauge, taskgauge._engine):
    assert pathlib.Path(module.__file__).is_relative_to(site), module.__file__
program = pathlib.Path(taskgauge._engine.__file__).with_name("taskgauge-supervisor")
assert program.is_file() and program.stat().st_mode & 0o111, program

# Both modules.
result = combined_taskgauge.combined_resource_monitor(lambda: sum(range(10**5)), 5.0, 0.01)
assert result["process_completed"] and result["exit_code"] == 0, result
pid_run = taskgauge_pid.run_and_monitor_gpu_on_function(lambda: 6 * 7)
assert pid_run["function_success"] and pid_run["function_result"] == 42, pid_run
assert isinstance(taskgauge_pid.list_gpu_processes(), list)
assert not taskgauge_pid.monitor_gpu_util_by_pid(os.getpid(), 0, 1, 0.01)["process_found"]

# The package: every start, a command, a watched block.
for start in ("fork", "forkserver", "spawn"):
    measured = taskgauge.run(sum, range(1000), start=start)
    assert measured.ok and measured.result == sum(range(1000)), (start, measured)
    assert measured.cpu_seconds is not None and measured.peak_rss_bytes > 0, (start, measured)
command = taskgauge.run_command(["sh", "-c", "exit 3"])
assert command.exit_code == 3 and not command.ok, command
with taskgauge.watch(interval=0.01) as watched:
    block = bytearray(20 << 20)
assert watched.ok and len(block) == 20 << 20 and watched.peak_rss_bytes > 20 << 20, watched

# The command line, by its script and as a module.
with tempfile.TemporaryDirectory() as folder:
    out = pathlib.Path(folder, "run.json")
    subprocess.run(["taskgauge", "run", "--json", "-o", str(out), "--", "true"],
                   check=True, capture_output=True)
    assert json.loads(out.read_text())["exit_code"] == 0
    subprocess.run([sys.executable, "-m", "taskgauge", "--help"], check=True, capture_output=True)

    # The pytest plugin, found by its entry point.
    test = pathlib.Path(folder, "test_budget.py")
    test.write_text("import pytest\n\n@pytest.mark.taskgauge(max_rss_mb=1)\n"
                    "def test_over():\n    block = bytearray(64 << 20)\n"
                    "    assert block[-1] == 0\n")
    plugin = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             str(test)], capture_output=True, text=True, cwd=folder)
    assert plugin.returncode == 1 and "taskgauge budget" in plugin.stdout, plugin.stdout

# Another interpreter's build of a module is refused with the version message,
# or, where that interpreter's build calls a function this one no longer has,
# by the dynamic linker before the module's own check can run.
for other in others:
    built_for = other.name.split("-")[2]  # cp312
    built_for = f"{built_for[2]}.{built_for[3:]}"
    with tempfile.TemporaryDirectory() as folder:
        with zipfile.ZipFile(other) as archive:
            member = next(n for n in archive.namelist() if n.startswith("combined_taskgauge.cpython"))
            path = archive.extract(member, folder)
        loader = importlib.machinery.ExtensionFileLoader("combined_taskgauge", path)
        location = importlib.util.spec_from_file_location("combined_taskgauge", path, loader=loader)
        try:
            importlib.util.module_from_spec(location)
        except ImportError as error:
            version_message = (f"Python version mismatch: module was compiled for Python "
                               f"{built_for}, but the interpreter version is incompatible: "
                               f"{sys.version}.")
            assert str(error) == version_message or "undefined symbol" in str(error), str(error)
            said = "its version message" if str(error) == version_message else str(error).split(": ")[-1]
            print(f"  the {built_for} build is refused: {said}")
        else:
            raise AssertionError(f"{member} of {other.name} imported into Python {sys.version}")

print(f"{wheel.name}: every entry point ran on Python {sys.version.split()[0]}"
      f" with no compiler on PATH")
