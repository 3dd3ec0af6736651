#!/usr/bin/env bash
# Installs everything (see bootstrap.sh) and runs the test suite against the
# installed package, spread over pytest workers. Arguments go to pytest.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OXBEL_DEBIAN_EXTRA=${OXBEL_DEBIAN_EXTRA-chromium} bash "$here/scripts/bootstrap.sh"
cd "$here"
# One pytest worker per usable core, each taking tests as it is free: a file to a worker would leave the
# slow files (a server per test) each keeping one worker busy long after the others are done. More workers
# than cores only make each test slower on a machine the tests' own servers already keep busy.
# An -n of the caller's own comes later and wins (-n 0: one process).
exec "${OXBEL_VENV:-$here/.venv}/bin/python" -m pytest -n "$(nproc)" --dist load "$@"
