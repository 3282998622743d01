#!/usr/bin/env bash
# The benchmark's one command: installs taskgauge and the newest psutil into
# .venv, builds the floor reader, runs every section and writes the table to
# bench/results.md. Extra arguments go to run_bench.py (--quick, --sections).
source "$(dirname "$0")/../scripts/env.sh"
install_taskgauge ""
echo "== newest psutil from PyPI"
"$py" -m pip install -q --disable-pip-version-check --upgrade psutil

echo "== building the floor reader"
mkdir -p build/bench
g++ -std=c++17 -O2 -Wall -Wextra -Werror -o build/bench/floor bench/floor.cpp
engine=src/engine
g++ -std=c++17 -O2 -Wall -Wextra -Werror -I"$engine" -o build/bench/stall_reads bench/stall_reads.cpp \
    "$engine"/{cgroup,member_files,file_io,text_parsing,process_table,memory_files,child_transport}.cpp

load=$(cut -d' ' -f1 /proc/loadavg)
echo "== running (1-minute load average now: $load; figures are steadiest below 1.5)"
"$py" bench/run_bench.py --floor build/bench/floor --out bench/results.md "$@"
# The engine's exact totals against the kernel's own account, Dask, Ray, and the pytest plugin:
# each on its own, so a run of the sections above stays as it was.
if [ "${TASKGAUGE_BENCH_ALL:-}" = "1" ]; then
    "$py" bench/engine_bench.py
    "$py" bench/launch_bench.py
    "$py" bench/exec_bench.py
    "$py" bench/large_call_bench.py
    "$py" bench/dask_bench.py
    "$py" bench/ray_bench.py
    "$py" bench/pytest_bench.py
    "$py" bench/stall_bench.py build/bench/stall_reads
fi
