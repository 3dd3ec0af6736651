#!/usr/bin/env bash
# Installs everything (see bootstrap.sh) and runs the test suite against the
# installed package, spread over pytest workers. Arguments go to pytest.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OXBEL_DEBIAN_EXTRA=${OXBEL_DEBIAN_EXTRA-chromium} bash "$here/scripts/bootstrap.sh"
cd "$here"
# Most tests wait on child processes (servers, PLCs, a browser): twice as many pytest workers as usable
# cores keep the cores busy. Tests go to whichever worker is free, not a file to a worker: the slow files
# (a server per test) would otherwise each keep one worker busy long after the others are done.
# An -n of the caller's own comes later and wins (-n 0: one process).
workers=$(( $(nproc) * 2 ))
exec "${OXBEL_VENV:-$here/.venv}/bin/python" -m pytest -n "$workers" --dist load "$@"
