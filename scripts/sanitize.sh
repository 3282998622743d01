#!/usr/bin/env bash
# Builds taskgauge with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# the C++ tests and the Python tests against that build. Any report fails
# the run.
#   bash scripts/sanitize.sh [PYTEST_ARGS...]
#   bash scripts/sanitize.sh --build     (both builds, no test run)
source "$(dirname "$0")/env.sh"
apt_install libgtest-dev

asan_venv="$root/build/venv-asan"
[ -x "$asan_venv/bin/python" ] || python3 -m venv "$asan_venv"
apy="$asan_venv/bin/python"
"$apy" -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "pybind11>=2.11,<2.14" cmake ninja "cloudpickle>=2.0" pytest mypy

# Both builds are incremental: after --build, a run rebuilds nothing.
build_only=false
if [ "${1:-}" = "--build" ]; then build_only=true; shift; fi
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_launcher[@]}" \
    -DTASKGAUGE_SANITIZE=ON -DTASKGAUGE_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$apy" -Dpybind11_DIR="$("$apy" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/asan
# The build type of the C++ tests' build above, so the two share objects.
"$apy" -m pip install -q --disable-pip-version-check --no-build-isolation "${pip_launcher[@]}" \
    -C cmake.build-type=RelWithDebInfo -C build-dir="$root/build/wheel-asan" \
    -C cmake.define.TASKGAUGE_SANITIZE=ON "$root[test]"
$build_only && exit 0

echo "== sanitizer build: C++ tests"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure

echo "== sanitizer build: Python tests"
# The interpreter is not built with the sanitizer, so its runtime must be
# loaded first for the instrumented modules to work inside it. libstdc++ is
# preloaded too: the runtime looks up the real __cxa_throw when it starts, and
# without it any C++ exception thrown in a module aborts the process.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so.6)"
# handle_segv=0: a measured child that dies of SIGSEGV must end by that
# signal, as it does without the sanitizer, not by ASan's own report and
# exit code; memory errors are still caught by the instrumentation.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=99:handle_segv=0
export LSAN_OPTIONS="suppressions=$root/scripts/lsan_python.supp:print_suppressions=0"
export TASKGAUGE_FAKE_NVML_DIR="$root/build/asan/tests/fake_nvml"
export TASKGAUGE_UNDER_SANITIZER=1
# numpy's OpenBLAS starts a pool of worker threads (the plot's tests draw
# with matplotlib); with them running, LeakSanitizer's own tracer at exit
# crashed ("Tracer caught signal 11") in about one process of four. One
# thread keeps the leak check working there.
export OPENBLAS_NUM_THREADS=1
cd "$root/tests/python"
# The run covers what the sanitizer finds faults in: the native engine, the
# forked, fork-server and supervisor children, the parsers, and both
# modules. Left out, each for the test command's own stage:
# - the Dask and Ray tests, which all assert memory figures, which the
#   sanitizer changes;
# - the tests of what is drawn and written from a finished measurement (the
#   plot, the HTML, the summary's text, the status line, the stubs, the
#   examples, the documentation), which is Python alone;
# - the pytest plugin's, the notebook magic's and the notebook kernel's,
#   which reach the engine only through the in-place watch and the fork
#   server that the other files test directly, each from a host (a pytester
#   session, IPython, a kernel) that costs most of their time.
"$apy" -m pytest -p no:cacheprovider -q --ignore=test_dask.py --ignore=test_ray.py \
    --ignore=test_docs.py --ignore=test_plot.py --ignore=test_report.py \
    --ignore=test_measurement.py --ignore=test_live_line.py --ignore=test_stubs.py \
    --ignore=test_examples.py --ignore=test_pytest_plugin.py --ignore=test_magic.py \
    --ignore=test_kernel.py "$@"
