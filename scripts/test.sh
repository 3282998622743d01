#!/usr/bin/env bash
# Installs everything the tests need and runs every test: the C++ tests
# (ctest), the wheel check, the Python tests (pytest) against the installed
# package, the same tests under ASan + UBSan, and a short fuzzing run.
source "$(dirname "$0")/env.sh"
# GNU time: the tests put the engine's totals beside its figures.
apt_install libgtest-dev chromium time
install_taskgauge "[test]"

echo "== C++ tests and the GPU library test double"
cmake -S . -B build/tests -G Ninja -DTASKGAUGE_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure

echo "== the wheel a user gets, in a fresh virtual environment"
bash scripts/check_wheel.sh

echo "== Python tests"
export TASKGAUGE_FAKE_NVML_DIR="$root/build/tests/tests/fake_nvml"
cd "$root/tests/python"
# The Dask tests get an interpreter of their own: a cluster leaves threads,
# descriptors and the multiprocessing helpers in the process that ran it,
# which the leak tests would count as ours. Exit status 5 (no test selected,
# when arguments filter one of the two runs empty) is not a failure.
"$root/.venv/bin/python" -m pytest -p no:cacheprovider --ignore=test_dask.py "$@"
echo "== Python tests on a Dask cluster"
"$root/.venv/bin/python" -m pytest -p no:cacheprovider test_dask.py "$@" || [ $? -eq 5 ]

# The same C++ and Python tests again under AddressSanitizer + UBSan, then a
# short fuzzing run of every /proc parser (scripts/fuzz.sh takes a longer
# time per parser as its argument). Both rebuild only what changed.
echo "== sanitizer run: C++ and Python tests under ASan + UBSan"
bash "$root/scripts/sanitize.sh" "$@"
echo "== fuzzing the /proc parsers"
bash "$root/scripts/fuzz.sh" 20
