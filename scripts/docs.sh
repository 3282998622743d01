#!/usr/bin/env bash
# Builds the documentation site into site/ with mkdocs (strict: a warning
# fails the build). The reference pages are made from the code at build time
# by scripts/docs_hooks.py, so they cannot drift from it.
source "$(dirname "$0")/env.sh"
# The reference is read from the installed package, so it is installed afresh
# (with the docs extra: mkdocs and its theme) from this tree first; not with
# --installed, which the test command passes, having installed it with that
# extra while other stages still ran from .venv.
if [ "${1:-}" = "--installed" ]; then shift; else install_taskgauge "[docs]"; fi
echo "== building the documentation site into site/"
rm -rf "$root/site"
NO_MKDOCS_2_WARNING=1 "$py" -m mkdocs build --strict --quiet --config-file "$root/mkdocs.yml" --site-dir "$root/site"
echo "== site/: $(find "$root/site" -name '*.html' | wc -l) pages"
