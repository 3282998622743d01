#!/usr/bin/env bash
# The Python tests on one CPython:
#   bash scripts/python_tests.sh [PYTEST_ARGS...]
#       against the development build in .venv (the test command installs it)
#   bash scripts/python_tests.sh --wheel VERSION [PYTEST_ARGS...]
#       against that CPython's wheel from wheelhouse/ (scripts/wheels.sh),
#       installed with the test extras into build/venv-VERSION
# The documentation's tests are not among them: they check the built site
# (scripts/docs.sh), which the test command builds once.
source "$(dirname "$0")/env.sh"

python=$py
if [ "${1:-}" = "--wheel" ]; then
    version=$2
    shift 2
    venv="$root/build/venv-$version"
    [ -x "$venv/bin/python" ] || "$(interpreter_for "$version")" -m venv "$venv"
    python="$venv/bin/python"
    "$python" -m pip install -q --disable-pip-version-check -U "pip>=23.1"
    wheel=$(ls "$root"/wheelhouse/taskgauge-*-cp${version/./}-cp${version/./}-*.whl)
    "$python" -m pip install -q --disable-pip-version-check "$wheel[test]"
    "$python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "$wheel"
fi
version=$("$python" -c 'import sys; print(sys.version.split()[0])')
export TASKGAUGE_FAKE_NVML_DIR="${TASKGAUGE_FAKE_NVML_DIR:-$root/build/tests/tests/fake_nvml}"

# The Dask and Ray tests get an interpreter each of their own: a cluster
# leaves threads, descriptors and helper processes in the process that ran
# it, which the leak tests would count as ours. Exit status 5 (no test
# selected, when arguments filter one of the runs empty) is not a failure.
# One local Ray instance at a time on the machine (the test command runs
# several interpreters' tests side by side): instances that ray.init()
# starts share /tmp/ray and pick their ports on the same host.
mkdir -p "$root/build"
cd "$root/tests/python"
# Each of the three runs, whatever the one before it found.
failed=0
"$python" -m pytest -p no:cacheprovider --ignore=test_dask.py --ignore=test_ray.py \
    --ignore=test_docs.py "$@" || failed=1
echo "== Python tests on a Dask cluster ($version)"
"$python" -m pytest -p no:cacheprovider test_dask.py "$@" || [ $? -eq 5 ] || failed=1
echo "== Python tests on a local Ray instance ($version)"
flock "$root/build/ray.lock" "$python" -m pytest -p no:cacheprovider test_ray.py "$@" ||
    [ $? -eq 5 ] || failed=1
exit $failed
