#!/usr/bin/env bash
# Development build: compiles the extension modules next to their sources so
# that `PYTHONPATH=src python -m pytest` tests the tree as it is.
#   scripts/devbuild.sh                 every module
#   scripts/devbuild.sh paths homespots only these (last name components or CMake targets)
#   OXBEL_DEV_BUILD  the CMake build folder (default: build/dev)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${OXBEL_VENV:-$here/.venv}
build=${OXBEL_DEV_BUILD:-$here/build/dev}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR=$here CCACHE_NOHASHDIR=1
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DOXBEL_INPLACE=ON -DOXBEL_TEST_MODULES=ON \
        -DPython_EXECUTABLE="$venv/bin/python" \
        -Dpybind11_DIR="$("$venv/bin/python" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
fi
# Development builds carry the test-only modules, also in a folder configured before they existed.
grep -q '^OXBEL_TEST_MODULES:BOOL=ON' "$build/CMakeCache.txt" || cmake -S "$here" -B "$build" -DOXBEL_TEST_MODULES=ON >/dev/null
targets=()
for name in "$@"; do
    if [[ "$name" == oxbel_* ]]; then
        targets+=("$name")
    else
        match=$(cmake --build "$build" --target help | sed -n 's/^\(oxbel_[A-Za-z0-9_]*\): .*/\1/p' | grep -E "(^|_)${name}$" || true)
        [ -n "$match" ] || { echo "devbuild: no module named $name" >&2; exit 1; }
        targets+=($match)
    fi
done
if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$build" --target "${targets[@]}"
else
    cmake --build "$build"
fi
