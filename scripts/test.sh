#!/usr/bin/env bash
# Installs everything (see bootstrap.sh) and runs the test suite against the
# installed package, spread over pytest workers. Arguments go to pytest.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OXBEL_DEBIAN_EXTRA=${OXBEL_DEBIAN_EXTRA-chromium} bash "$here/scripts/bootstrap.sh"
cd "$here"
# One pytest worker per usable core. Each starts with an equal share of the tests, in order, and a worker
# that has run out takes half of what another has left: handing out tests in advance (a file, or a chunk,
# to a worker) left the slow tests (a server each) queued behind one worker long after the others were
# done. More workers than cores only make each test slower on a machine the tests' own servers already
# keep busy. An -n of the caller's own comes later and wins (-n 0: one process).
exec "${OXBEL_VENV:-$here/.venv}/bin/python" -m pytest -n "$(nproc)" --dist worksteal "$@"
