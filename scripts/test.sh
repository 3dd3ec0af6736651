#!/usr/bin/env bash
# Installs everything (see bootstrap.sh) and runs the test suite against the
# installed package, spread over pytest workers. Arguments go to pytest.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OXBEL_DEBIAN_EXTRA=${OXBEL_DEBIAN_EXTRA-chromium} bash "$here/scripts/bootstrap.sh"
cd "$here"
# Most tests wait on child processes (servers, PLCs, a browser): twice as many pytest workers as usable
# cores keep the cores busy. A test file goes to one worker, so its servers and fixtures are made once.
# An -n of the caller's own comes later and wins (-n 0: one process).
workers=$(( $(nproc) * 2 ))
exec "${OXBEL_VENV:-$here/.venv}/bin/python" -m pytest -n "$workers" --dist loadfile "$@"
