#!/usr/bin/env bash
# Installs taskgauge into .venv and measures a small sample workload.
source "$(dirname "$0")/env.sh"
install_taskgauge ""
cd /tmp
"$py" "$root/examples/sample_workload.py"
