#!/usr/bin/env bash
# Installs everything (see bootstrap.sh) and runs oxbel. Without arguments, or
# with options only (`--port 18711`, `--host`, `--folder`; `--help` lists them),
# it starts the demo site (scripts/demo.py: generated parts, no camera or PLC
# needed) and its run; with a command they go to the oxbel command line, so
# `bash scripts/run.sh serve` starts the server on this PC's own site.yaml.
# It installs the bindings of the code and text engines whose Debian packages
# bootstrap.sh installs (ZBar, libdmtx, Tesseract), so that every reading
# module reads; EasyOCR and PyTorch are left out (gigabytes).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${OXBEL_VENV:-$here/.venv}
OXBEL_EXTRAS=${OXBEL_EXTRAS:-onnx,codes,tesseract} bash "$here/scripts/bootstrap.sh"
if [ $# -eq 0 ] || [[ $1 == -* ]]; then
    exec "$venv/bin/python" "$here/scripts/demo.py" "$@"
fi
exec "$venv/bin/oxbel" "$@"
