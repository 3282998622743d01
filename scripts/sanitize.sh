#!/usr/bin/env bash
# Builds taskgauge with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# the C++ tests and the Python tests against that build. Any report fails
# the run.
source "$(dirname "$0")/env.sh"
apt_install libgtest-dev

asan_venv="$root/build/venv-asan"
[ -x "$asan_venv/bin/python" ] || python3 -m venv "$asan_venv"
apy="$asan_venv/bin/python"
"$apy" -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "pybind11>=2.11,<2.14" cmake ninja "cloudpickle>=2.0" pytest mypy

echo "== sanitizer build: C++ tests"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTASKGAUGE_SANITIZE=ON -DTASKGAUGE_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$apy" -Dpybind11_DIR="$("$apy" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/asan
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure

echo "== sanitizer build: Python tests"
"$apy" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -C build-dir="$root/build/wheel-asan" -C cmake.define.TASKGAUGE_SANITIZE=ON "$root[test]"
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
# The Dask and Ray tests all assert memory figures, which the sanitizer
# changes. The documentation's tests run the site's examples and open the
# built site: they exercise no code of ours that the other tests do not, and
# run in test.sh's own stage.
"$apy" -m pytest -p no:cacheprovider -q --ignore=test_dask.py --ignore=test_ray.py \
    --ignore=test_docs.py "$@"
