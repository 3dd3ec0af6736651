#!/usr/bin/env bash
# Installs everything (see bootstrap.sh) and runs oxbel. Arguments go to the
# oxbel command line; without any it shows what oxbel can do.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OXBEL_EXTRAS=${OXBEL_EXTRAS:-onnx} bash "$here/scripts/bootstrap.sh"
exec "${OXBEL_VENV:-$here/.venv}/bin/oxbel" "$@"
