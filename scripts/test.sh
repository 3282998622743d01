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
# - the C++ and Python tests under ASan + UBSan, and a short fuzzing run of
#   every /proc parser (scripts/fuzz.sh takes a longer time per parser as
#   its argument), once the sanitizer's and the fuzzers' builds are done;
# - the wheels' check (each wheel installed into a fresh environment and run
#   with no compiler), once every wheel is built;
# - the Python tests on each other CPython against its wheel, once every
#   wheel has passed that check.
# At most $most_at_once test stages run at a time. No two stages share a
# virtual environment that either writes to: .venv gets everything it needs
# (the wheels' tools, the test and docs extras) before the first starts. The
# tests tell their own processes, control groups and files apart from those
# of a test run beside them. Every test stage runs to its end, and the
# command fails once all have ended if any failed.
most_at_once=4
install_wheel_tools
mkdir -p "$root/build"
declare -A stage_name=()
# Starts a stage: NAME COMMAND (a bash command line, run from the root). It
# notes its own time as it ends, which may be long before it is waited for.
start_stage() {
    rm -f "$root/build/$1.seconds"
    setsid bash -c "$2
        status=\$?; echo \$SECONDS > '$root/build/$1.seconds'; exit \$status" > "$root/build/$1.log" 2>&1 &
    stage_name[$!]=$1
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
    unset "stage_name[$ended]"
    seconds=$(cat "$root/build/$ended_name.seconds" 2>/dev/null || echo "?")
    echo "== $ended_name: exit $ended_status, its time ${seconds} s, waited for at" \
        "$((SECONDS / 60)) min $((SECONDS % 60)) s of the test command; its output:"
    cat "$root/build/$ended_name.log"
}
# The two builds the test stages wait for; every other stage tests.
is_build() { [ "$1" = wheels ] || [ "$1" = sanitizer-build ]; }
start_stage wheels 'bash scripts/wheels.sh'
start_stage sanitizer-build 'bash scripts/sanitize.sh --build && bash scripts/fuzz.sh --build'
install_taskgauge "[test,docs]"

echo "== C++ tests and the GPU library test double"
cmake -S . -B build/tests -G Ninja -DTASKGAUGE_BUILD_TESTS=ON "${cmake_launcher[@]}" \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/tests
export TASKGAUGE_FAKE_NVML_DIR="$root/build/tests/tests/fake_nvml"
quoted_args=""
[ $# -eq 0 ] || quoted_args=$(printf ' %q' "$@")
start_stage "python-$main_version" "bash scripts/python_tests.sh$quoted_args; tests=\$?
    echo '== documentation site'
    bash scripts/docs.sh --installed && cd tests/python &&
    { '$py' -m pytest -p no:cacheprovider test_docs.py$quoted_args || [ \$? -eq 5 ]; } &&
    [ \$tests -eq 0 ]"
ctest --test-dir build/tests --output-on-failure

# The test stages still to start, in the order they start in, each with the
# stage it needs: the sanitizer's first, the longest of them, then the
# wheels' check, which the other interpreters' stages wait for.
stages=(sanitizer wheel-check) needs=(sanitizer-build wheels)
commands=("bash scripts/sanitize.sh$quoted_args"
          "echo '== each wheel installed into a fresh environment and run with no compiler'
          bash scripts/check_wheel.sh")
ran=("$main_version") skipped=()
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
    needs+=(wheel-check)
    ran+=("$version")
done
stages+=(fuzzing) commands+=("bash scripts/fuzz.sh 20") needs+=(sanitizer-build)
echo "== test stages, at most $most_at_once at a time: python-$main_version (running) ${stages[*]}"

# Whether any stage waits for stage $1 (the builds, the wheels' check).
is_needed() { [[ " ${needs[*]} " == *" $1 "* ]]; }
declare -A ready=()
failed=() started=()
# What the stage that wait_stage reported leaves: a needed stage that ended
# well is there for the stages that need it; a failed one ends the command,
# as those stages can never start; any other failed stage fails it at the end.
stage_ended() {
    if is_needed "$ended_name"; then
        [ "$ended_status" -eq 0 ] || { echo "$ended_name failed" >&2; exit 1; }
        ready[$ended_name]=1
    else
        [ "$ended_status" -eq 0 ] || failed+=("$ended_name")
    fi
}
while [ ${#started[@]} -lt ${#stages[@]} ] || [ ${#stage_name[@]} -gt 0 ]; do
    # A needed stage that has ended (it notes its time as it ends) is taken
    # before any stage starts, so that the stages needing it start now and
    # keep their place in the order.
    for pid in "${!stage_name[@]}"; do
        name=${stage_name[$pid]}
        if is_needed "$name" && [ -e "$root/build/$name.seconds" ]; then
            wait_stage "$pid"
            stage_ended
        fi
    done
    running=0
    for name in "${stage_name[@]}"; do
        is_build "$name" || running=$((running + 1))
    done
    for i in "${!stages[@]}"; do
        if [ -z "${started[$i]:-}" ] && [ -n "${ready[${needs[$i]}]:-}" ] &&
                [ "$running" -lt "$most_at_once" ]; then
            start_stage "${stages[$i]}" "${commands[$i]}"
            started[$i]=1 running=$((running + 1))
        fi
    done
    wait_stage
    stage_ended
done
trap - EXIT
echo "== Python tests ran on CPython ${ran[*]}${skipped:+; skipped (not on this machine): ${skipped[*]}}"
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
echo "== every stage passed"
