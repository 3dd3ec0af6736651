# Sourced by the CI scripts that build the modules in a folder of their own:
# timed steps, and that build. The script sets here, venv, build and package
# and defines say() first.
microseconds() { echo "${EPOCHREALTIME/./}"; }
seconds_since() {
    local tenths=$((($(microseconds) - $1) / 100000))
    echo "$((tenths / 10)).$((tenths % 10)) s"
}
# Runs a step and says how long it took.
step() {
    local name=$1 start
    start=$(microseconds)
    shift
    "$@"
    say "$(printf '%-12s' "$name") $(seconds_since "$start")"
}

# Every module and the test-only ones, built with the project's CMake into
# $build (configured once, with the CMake settings given) and installed into
# $package; the compiler's output is shown only when the build fails.
build_modules() {
    export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    export CCACHE_BASEDIR=$here CCACHE_NOHASHDIR=1
    if [ ! -f "$build/CMakeCache.txt" ]; then
        "$venv/bin/cmake" -S "$here" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
            -DOXBEL_TEST_MODULES=ON "$@" -DPython_EXECUTABLE="$venv/bin/python" \
            -Dpybind11_DIR="$("$venv/bin/python" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
    fi
    if ! "$venv/bin/cmake" --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >"$build/build.log" 2>&1; then
        cat "$build/build.log"
        exit 1
    fi
    # A module whose source went away must not linger in the tested package.
    rm -rf "$package"
    "$venv/bin/cmake" --install "$build" --prefix "$package" >/dev/null
}
