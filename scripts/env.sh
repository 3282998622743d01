# Sourced by the project's commands: installs what they need on a fresh
# machine (system packages with apt-get, Python packages into .venv) and
# installs taskgauge itself into .venv.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

apt_install() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "== installing system packages: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

apt_install g++ python3-venv 2>/dev/null || apt_install g++

if [ ! -x .venv/bin/python ]; then
    echo "== creating .venv"
    python3 -m venv .venv
fi
py="$root/.venv/bin/python"
"$py" -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "pybind11>=2.11,<2.14" cmake ninja "cloudpickle>=2.0"

install_taskgauge() {
    echo "== building and installing taskgauge into .venv"
    "$py" -m pip install -q --disable-pip-version-check --no-build-isolation \
        -C build-dir="$root/build/wheel" "$root$1"
}
