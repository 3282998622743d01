#!/usr/bin/env bash
# Installs everything the tests need and runs every test: the C++ tests
# (ctest), the release wheels and their check, the Python tests against the
# development build on the project's python3, the documentation site (built
# and checked), the Python tests against each other CPython's wheel, the same
# tests under ASan + UBSan, and a short fuzzing run.
source "$(dirname "$0")/env.sh"
# GNU time: the tests put the engine's totals beside its figures.
apt_install libgtest-dev chromium time
install_taskgauge "[test]"
main_version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

echo "== C++ tests and the GPU library test double"
cmake -S . -B build/tests -G Ninja -DTASKGAUGE_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure

echo "== release wheels, one per CPython on this machine"
bash scripts/wheels.sh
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
# time per parser as its argument). Both rebuild only what changed.
echo "== sanitizer run: C++ and Python tests under ASan + UBSan"
bash "$root/scripts/sanitize.sh" "$@"
echo "== fuzzing the /proc parsers"
bash "$root/scripts/fuzz.sh" 20
