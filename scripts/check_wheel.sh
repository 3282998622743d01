#!/usr/bin/env bash
# Installs each wheel of wheelhouse/ (scripts/wheels.sh) into a brand-new
# virtual environment of its own interpreter, with no C or C++ compiler on
# PATH, and runs every entry point once from outside the source tree.
source "$(dirname "$0")/env.sh"
shopt -s nullglob
wheels=("$root"/wheelhouse/taskgauge-*.whl)
shopt -u nullglob
[ ${#wheels[@]} -gt 0 ] || { echo "no wheel in $root/wheelhouse: run scripts/wheels.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A PATH of the few programs the checks start, and nothing that compiles.
tools="$work/tools"
mkdir -p "$tools"
for program in sh true sleep env uname; do ln -s "$(type -P "$program")" "$tools/$program"; done

for wheel in "${wheels[@]}"; do
    name=$(basename "$wheel")
    tag=$(echo "$name" | cut -d- -f3)           # cp312
    version="${tag:2:1}.${tag:3}"
    interpreter=$(interpreter_for "$version")
    [ -n "$interpreter" ] || { echo "no CPython $version for $name" >&2; exit 1; }
    echo "== $name on $("$interpreter" -c 'import sys; print(sys.version.split()[0])')"
    venv="$work/venv-$version"
    "$interpreter" -m venv "$venv"
    PATH="$venv/bin:$tools" "$venv/bin/python" -m pip install -q --disable-pip-version-check \
        --only-binary=:all: "$wheel" pytest
    # The other versions' builds of the same modules, for the version check.
    others=()
    for candidate in "${wheels[@]}"; do [ "$candidate" != "$wheel" ] && others+=("$candidate"); done
    (cd "$work" && env -i HOME="$HOME" PATH="$venv/bin:$tools" \
        "$venv/bin/python" "$root/scripts/wheel_smoke.py" "$wheel" "${others[@]}")
done
