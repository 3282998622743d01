#!/usr/bin/env bash
# Installs everything the tests need and runs every test: the C++ tests
# (ctest), the wheel check, the Python tests (pytest) against the installed
# package, the same tests under ASan + UBSan, and a short fuzzing run.
source "$(dirname "$0")/env.sh"
apt_install libgtest-dev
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
"$root/.venv/bin/python" -m pytest -p no:cacheprovider "$@"

# The same C++ and Python tests again under AddressSanitizer + UBSan, then a
# short fuzzing run of every /proc parser (scripts/fuzz.sh takes a longer
# time per parser as its argument). Both rebuild only what changed.
echo "== sanitizer run: C++ and Python tests under ASan + UBSan"
bash "$root/scripts/sanitize.sh" "$@"
echo "== fuzzing the /proc parsers"
bash "$root/scripts/fuzz.sh" 20
