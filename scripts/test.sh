#!/usr/bin/env bash
# Installs everything the tests need and runs every test: the C++ tests
# (ctest), the release wheels and their check, the Python tests against the
# development build on the project's python3, the documentation site (built
# and checked), the Python tests against each other CPython's wheel, the same
# tests under ASan + UBSan, and a short fuzzing run.
source "$(dirname "$0")/env.sh"
# GNU time: the tests put the engine's totals beside its figures.
apt_install libgtest-dev chromium time
main_version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

# The work runs in stages side by side, each in a group of its own (so that
# ending one ends its compilers and test processes too) with its output in
# build/NAME.log, shown whole, with its time, when it ends:
# - the builds, at the start: the release wheels (on a fresh machine the
#   first waits minutes for zig's own C++ runtime), the sanitizer's builds
#   and the fuzzers', beside the development build and the C++ tests;
# - the Python tests on this python3, from as soon as the development build
#   and the GPU library test double are there, then the documentation site
#   (built, then checked: every example of its pages runs, and headless
#   Chromium opens the built pages offline);
# - once the builds are done and every wheel has passed its check: the
#   Python tests on each other CPython against its wheel, the C++ and Python
#   tests under ASan + UBSan, and a short fuzzing run of every /proc parser
#   (scripts/fuzz.sh takes a longer time per parser as its argument).
# At most $most_at_once test stages run at a time. No two stages share a
# virtual environment that either writes to: .venv gets everything it needs
# (the wheels' tools, the test and docs extras) before the first starts. The
# tests tell their own processes, control groups and files apart from those
# of a test run beside them. Every test stage runs to its end, and the
# command fails once all have ended if any failed.
most_at_once=4
install_wheel_tools
mkdir -p "$root/build"
declare -A stage_name=() started_at=()
# Starts a stage: NAME COMMAND (a bash command line, run from the root).
start_stage() {
    setsid bash -c "$2" > "$root/build/$1.log" 2>&1 &
    stage_name[$!]=$1 started_at[$!]=$SECONDS
}
end_stages() { for job in "${!stage_name[@]}"; do kill -- "-$job" 2>/dev/null || true; done; }
trap end_stages EXIT
# Waits for the stage of pid $1, or for any stage without one, and shows its
# output; sets $ended_name and $ended_status.
wait_stage() {
    local ended seconds
    ended_status=0
    if [ $# -gt 0 ]; then
        ended=$1
        wait "$ended" || ended_status=$?
    else
        wait -n -p ended "${!stage_name[@]}" || ended_status=$?
    fi
    ended_name=${stage_name[$ended]}
    seconds=$((SECONDS - started_at[$ended]))
    unset "stage_name[$ended]"
    echo "== $ended_name: exit $ended_status after $((seconds / 60)) min $((seconds % 60)) s; its output:"
    cat "$root/build/$ended_name.log"
}
start_stage wheels 'bash scripts/wheels.sh'
wheels=$!
start_stage sanitizer-build 'bash scripts/sanitize.sh --build && bash scripts/fuzz.sh --build'
sanitizer_build=$!
install_taskgauge "[test,docs]"

echo "== C++ tests and the GPU library test double"
cmake -S . -B build/tests -G Ninja -DTASKGAUGE_BUILD_TESTS=ON "${cmake_launcher[@]}" \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/tests
export TASKGAUGE_FAKE_NVML_DIR="$root/build/tests/tests/fake_nvml"
quoted_args=""
[ $# -eq 0 ] || quoted_args=$(printf ' %q' "$@")
start_stage "python-$main_version" "bash scripts/python_tests.sh$quoted_args &&
    echo '== documentation site' && bash scripts/docs.sh --installed && cd tests/python &&
    { '$py' -m pytest -p no:cacheprovider test_docs.py$quoted_args || [ \$? -eq 5 ]; }"
ctest --test-dir build/tests --output-on-failure

failed=()
for build in "$wheels" "$sanitizer_build"; do
    wait_stage "$build"
    [ "$ended_status" -eq 0 ] || { echo "$ended_name failed" >&2; exit 1; }
done
echo "== each wheel installed into a fresh environment and run with no compiler"
bash scripts/check_wheel.sh

stages=() commands=() ran=("$main_version") skipped=()
mapfile -t found < <(find_interpreters | cut -d' ' -f1)
for version in $(printf '%s\n' "${supported_pythons[@]}" "${found[@]}" | sort -u -t. -k1,1n -k2,2n); do
    [ "$version" = "$main_version" ] && continue
    if [[ " ${found[*]} " != *" $version "* ]]; then
        echo "== skipped: no CPython $version on this machine"
        skipped+=("$version")
        continue
    fi
    stages+=("python-$version")
    commands+=("bash scripts/python_tests.sh --wheel $version$quoted_args")
    ran+=("$version")
done
stages+=(sanitizer fuzzing)
commands+=("bash scripts/sanitize.sh$quoted_args" "bash scripts/fuzz.sh 20")

echo "== test stages, at most $most_at_once at a time: python-$main_version (running) ${stages[*]}"
next=0
while [ "$next" -lt "${#stages[@]}" ] || [ "${#stage_name[@]}" -gt 0 ]; do
    if [ "$next" -lt "${#stages[@]}" ] && [ "${#stage_name[@]}" -lt "$most_at_once" ]; then
        start_stage "${stages[$next]}" "${commands[$next]}"
        next=$((next + 1))
        continue
    fi
    wait_stage
    [ "$ended_status" -eq 0 ] || failed+=("$ended_name")
done
trap - EXIT
echo "== Python tests ran on CPython ${ran[*]}${skipped:+; skipped (not on this machine): ${skipped[*]}}"
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
echo "== every stage passed"
