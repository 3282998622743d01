#!/usr/bin/env bash
# Fuzzes every /proc text parser with libFuzzer (clang, ASan + UBSan) for a
# fixed time each:
#   bash scripts/fuzz.sh [SECONDS_PER_PARSER]     (default 20)
#   bash scripts/fuzz.sh --build                  (the fuzzers built, none run)
# Seeds are the fixture files of each format and this machine's own /proc
# files; what the fuzzer learns is kept in build/fuzz/corpus between runs.
# A crash, leak, undefined behaviour or broken invariant stops the run, and
# its input is left in build/fuzz/artifacts: replay it with
#   build/fuzz/tests/fuzz/fuzz_NAME build/fuzz/artifacts/NAME-crash-...
# and add it as a fixture with a parser test.
source "$(dirname "$0")/env.sh"
seconds=${1:-20}

apt_install clang
clang_major=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1)
apt_install "libclang-rt-${clang_major}-dev"

out="$root/build/fuzz"
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DTASKGAUGE_BUILD_FUZZERS=ON \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null

parsers=(stat children status proc_stat cpuinfo meminfo memory cgroup pressure)
cmake --build "$out" --target "${parsers[@]/#/fuzz_}"
[ "$seconds" = "--build" ] && exit 0

# Seeds of one parser: fixture files matched by find arguments, plus live files.
seed() {
    local name=$1 live=$2
    shift 2
    local dir="$out/seeds/$name"
    rm -rf "$dir" && mkdir -p "$dir"
    local i=0
    while IFS= read -r -d '' file; do
        cp "$file" "$dir/fixture-$((i++))"
    done < <(find "$root/tests/fixtures" -type f \( "$@" \) -print0)
    for file in $live; do
        cat "$file" > "$dir/live-$((i++))" 2>/dev/null || true
    done
}
seed stat "/proc/self/stat /proc/1/stat" -path '*/stat/*' -o -regex '.*/[0-9]+/stat'
seed children "/proc/self/task/*/children /proc/1/task/1/children" -name children
seed status "/proc/self/status /proc/1/status" -path '*/status/*' -o -name status
seed proc_stat "/proc/stat" -path '*/proc_stat/*' -o -regex '.*/proc_[^/]*/stat'
seed cpuinfo "/proc/cpuinfo" -path '*/cpuinfo/*' -o -name cpuinfo
seed meminfo "/proc/meminfo" -path '*/meminfo/*' -o -name meminfo
seed memory "/proc/self/statm /proc/self/status /proc/self/smaps_rollup" -path '*/memory/smaps*' -o -name statm
seed cgroup "/proc/self/mountinfo /proc/self/cgroup /proc/self/io" -name cpu.stat -o -name io.stat -o -path '*/memory/mountinfo*' -o -path '*/io/*'
seed pressure "/proc/pressure/cpu /proc/pressure/memory /proc/pressure/io" -path '*/pressure/*' -o -name '*.pressure'

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$out/artifacts"
summary=()
for name in "${parsers[@]}"; do
    corpus="$out/corpus/$name"
    mkdir -p "$corpus"
    echo "== fuzzing the $name parser for ${seconds}s"
    log="$out/$name.log"
    if ! "$out/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=5 -max_len=8192 \
            -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" \
            "$corpus" "$out/seeds/$name" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "fuzzing the $name parser failed; input in $out/artifacts/" >&2
        exit 1
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    summary+=("$(printf '%-10s %4ss %10s execs %6s corpus files' "$name" "$seconds" "$execs" \
        "$(find "$corpus" -type f | wc -l)")")
done
printf '%s\n' "${summary[@]}"
