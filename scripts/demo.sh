#!/usr/bin/env bash
# Installs taskgauge into .venv and measures a small sample workload, as a
# function (taskgauge.run) and as a command (taskgauge run).
source "$(dirname "$0")/env.sh"
install_taskgauge ""
cd /tmp
"$py" "$root/examples/sample_workload.py"
echo
echo "$ taskgauge run --interval 0.05 -- python3 examples/sample_workload.py --work"
"$root/.venv/bin/taskgauge" run --interval 0.05 -- "$py" "$root/examples/sample_workload.py" --work
