#!/usr/bin/env bash
# Builds the wheel the way a user's pip does (isolated build), installs it
# into a brand-new virtual environment and imports it from outside the tree.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 -m pip wheel -q --disable-pip-version-check --no-deps -w "$work/dist" "$root"
wheel=$(ls "$work"/dist/taskgauge-*.whl)
echo "built $(basename "$wheel")"
case "$(basename "$wheel")" in
    taskgauge-*-cp311-cp311-*linux*_x86_64.whl) ;;
    *) echo "unexpected wheel tags: $(basename "$wheel")" >&2; exit 1 ;;
esac

python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel"
cd "$work"
"$work/venv/bin/python" - <<'PY'
import importlib.util, pathlib, sysconfig
import combined_taskgauge, taskgauge_pid, taskgauge, taskgauge.cli, taskgauge._engine, cloudpickle
site = pathlib.Path(sysconfig.get_paths()["platlib"])
for module in (combined_taskgauge, taskgauge_pid, taskgauge, taskgauge._engine):
    assert pathlib.Path(module.__file__).is_relative_to(site), module.__file__
# Commands start from the supervisor program, which the engine finds beside itself.
program = pathlib.Path(taskgauge._engine.__file__).with_name("taskgauge-supervisor")
assert program.is_file() and program.stat().st_mode & 0o111, program
for stub in ("combined_taskgauge.pyi", "taskgauge_pid.pyi", "taskgauge/py.typed",
             "combined_taskgauge-stubs/__init__.pyi", "taskgauge_pid-stubs/__init__.pyi"):
    assert (site / stub).is_file(), stub
result = combined_taskgauge.combined_resource_monitor(lambda: None, 5.0, 0.01)
assert result["process_completed"] and result["exit_code"] == 0, result
measured = taskgauge.run(sum, range(1000))
assert measured.ok and measured.result == sum(range(1000)), measured
command = taskgauge.run_command(["true"])
assert command.exit_code == 0, command
print("wheel installs and imports from outside the source tree")
PY
"$work/venv/bin/python" -m taskgauge run -- true 2>/dev/null
"$work/venv/bin/taskgauge" --help >/dev/null
