#!/usr/bin/env bash
# Installs everything (see bootstrap.sh) and runs the test suite against the
# installed package. Arguments go to pytest.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OXBEL_DEBIAN_EXTRA=${OXBEL_DEBIAN_EXTRA-chromium} bash "$here/scripts/bootstrap.sh"
cd "$here"
exec "${OXBEL_VENV:-$here/.venv}/bin/python" -m pytest "$@"
