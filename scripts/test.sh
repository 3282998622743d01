#!/usr/bin/env bash
# Installs everything the tests need and runs every test: the C++ tests
# (ctest), the release wheels and their check, the Python tests against the
# development build on the project's python3, the documentation site (built
# and checked), the Python tests against each other CPython's wheel, the same
# tests under ASan + UBSan, and a short fuzzing run.
source "$(dirname "$0")/env.sh"
# GNU time: the tests put the engine's totals beside its figures. ccache:
# the wheels' build.
apt_install libgtest-dev chromium time ccache
main_version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

# Every build runs at the start, side by side: the release wheels (on a
# fresh machine the first waits minutes for zig's own C++ runtime), the
# sanitizer's builds and the fuzzers', beside the development build and the
# C++ tests. Only compilers and the C++ tests run in this stretch; every
# test that times anything starts once the builds are done. The wheels'
# tools go into .venv first, so that no two pip runs share it.
install_wheel_tools
mkdir -p "$root/build"
build_jobs=() build_logs=()
# Each in a group of its own, so that a failure before its wait (set -e)
# ends the whole build, its compilers too.
build_beside() {
    local log="$root/build/$1.log"
    shift
    setsid bash -c "$*" > "$log" 2>&1 &
    build_jobs+=($!) build_logs+=("$log")
}
end_builds() { for job in "${build_jobs[@]}"; do kill -- "-$job" 2>/dev/null || true; done; }
trap end_builds EXIT
build_beside wheels 'bash scripts/wheels.sh'
build_beside sanitizer-build 'bash scripts/sanitize.sh --build && bash scripts/fuzz.sh --build'
# Waits for the build_beside numbered $1 (from 0) and shows its output; a
# failed one ends the command.
wait_build() {
    local status=0
    wait "${build_jobs[$1]}" || status=$?
    cat "${build_logs[$1]}"
    [ "$status" -eq 0 ] || { echo "$(basename "${build_logs[$1]}" .log) failed (exit $status)" >&2; exit 1; }
}
install_taskgauge "[test]"

echo "== C++ tests and the GPU library test double"
cmake -S . -B build/tests -G Ninja -DTASKGAUGE_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure

echo "== release wheels, one per CPython on this machine"
wait_build 0
echo "== the sanitizer's and the fuzzers' builds"
wait_build 1
trap - EXIT
echo "== each wheel installed into a fresh environment and run with no compiler"
bash scripts/check_wheel.sh

export TASKGAUGE_FAKE_NVML_DIR="$root/build/tests/tests/fake_nvml"
# The documentation's tests run once, in their own stage after the site is
# built. The Dask and Ray tests get an interpreter each of their own: a
# cluster leaves threads, descriptors and helper processes in the process
# that ran it, which the leak tests would count as ours. Exit status 5 (no
# test selected, when arguments filter one of the runs empty) is not a failure.
python_tests() {
    local python=$1
    shift
    local version
    version=$("$python" -c 'import sys; print(sys.version.split()[0])')
    (cd "$root/tests/python" &&
        "$python" -m pytest -p no:cacheprovider --ignore=test_dask.py --ignore=test_ray.py \
            --ignore=test_docs.py "$@" &&
        echo "== Python tests on a Dask cluster ($version)" &&
        { "$python" -m pytest -p no:cacheprovider test_dask.py "$@" || [ $? -eq 5 ]; } &&
        echo "== Python tests on a local Ray instance ($version)" &&
        { "$python" -m pytest -p no:cacheprovider test_ray.py "$@" || [ $? -eq 5 ]; })
}

echo "== Python tests on CPython $main_version (the development build)"
python_tests "$py" "$@"

# The site is built (warnings fail it) and then checked: every example of
# its pages runs, and headless Chromium opens the built pages offline.
echo "== documentation site"
bash "$root/scripts/docs.sh"
(cd "$root/tests/python" && "$py" -m pytest -p no:cacheprovider test_docs.py "$@" || [ $? -eq 5 ])
ran=("$main_version") skipped=()
mapfile -t found < <(find_interpreters | cut -d' ' -f1)
for version in $(printf '%s\n' "${supported_pythons[@]}" "${found[@]}" | sort -u -t. -k1,1n -k2,2n); do
    [ "$version" = "$main_version" ] && continue
    if [[ " ${found[*]} " != *" $version "* ]]; then
        echo "== skipped: no CPython $version on this machine"
        skipped+=("$version")
        continue
    fi
    echo "== Python tests on CPython $version (its wheel)"
    venv="$root/build/venv-$version"
    [ -x "$venv/bin/python" ] || "$(interpreter_for "$version")" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check -U "pip>=23.1"
    wheel=$(ls "$root"/wheelhouse/taskgauge-*-cp${version/./}-cp${version/./}-*.whl)
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel[test]"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "$wheel"
    python_tests "$venv/bin/python" "$@"
    ran+=("$version")
done
echo "== Python tests ran on CPython ${ran[*]}${skipped:+; skipped (not on this machine): ${skipped[*]}}"

# The same C++ and Python tests again under AddressSanitizer + UBSan, then a
# short fuzzing run of every /proc parser (scripts/fuzz.sh takes a longer
# time per parser as its argument), on the builds made at the start.
echo "== sanitizer run: C++ and Python tests under ASan + UBSan"
bash "$root/scripts/sanitize.sh" "$@"
echo "== fuzzing the /proc parsers"
bash "$root/scripts/fuzz.sh" 20
