#!/usr/bin/env bash
# Every extension module built with AddressSanitizer and UndefinedBehaviorSanitizer
# (with the project's own CMake, into a build folder of its own), then the tests of
# the native modules and of the server run against that build. A report of either
# sanitizer fails the test that provoked it, and so the run. The tests run in
# pytest worker processes, one per usable core (pytest-xdist), a worker that has run
# out taking half of what another has left, as in the test step.
# Each step prints how long it took.
#   OXBEL_SANITIZE_BUILD  the CMake build folder (default: build/sanitize)
#   OXBEL_VENV            the environment whose Python, CMake, Ninja and pybind11 are used
#                         (default: .venv in the tree, as bootstrap.sh makes it)
# Arguments go to pytest (for example -x, or -k recordvault, or test files of your own choice;
# -n 0 runs them in the one process).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${OXBEL_VENV:-$here/.venv}
build=${OXBEL_SANITIZE_BUILD:-$here/build/sanitize}
# Named as an installed copy is: the tests tell an installed copy from a source tree so.
package=$build/site-packages
reports=$build/reports
sanitizers="-fsanitize=address,undefined"

say() { echo "sanitize: $*"; }
# shellcheck source=steps.sh
source "$here/scripts/steps.sh"
source "$here/scripts/apt.sh"

# ------------------------------------------------------------ Debian packages

# The sanitizers' run-time libraries come with GCC's own development package
# (the one g++ depends on); a compiler installed some other way may lack them.
runtime() { g++ -print-file-name="$1"; }
install_packages() {
    [[ "$(runtime libasan.so)" == /* && "$(runtime libubsan.so)" == /* ]] && return
    local missing="libgcc-$(g++ -dumpversion | cut -d. -f1)-dev"
    if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
        echo "sanitize: g++ finds no libasan.so or libubsan.so (as root: apt-get install $missing)" >&2
        exit 1
    fi
    say "installing $missing"
    apt_get sanitize update -qq
    apt_get sanitize install -y -qq --no-install-recommends "$missing" >/dev/null
}

# ---------------------------------------------------------------- the build

# No NDEBUG: assertions stay in, pybind11's among them (it checks that every
# reference count is changed with the GIL held).
sanitized_build() {
    build_modules -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE="$sanitizers -fno-omit-frame-pointer -g -O1" \
        -DCMAKE_MODULE_LINKER_FLAGS="$sanitizers" -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers"
}

# ---------------------------------------------------------------- the tests

# The interpreter is not built with AddressSanitizer, so its run-time library
# must be loaded before anything else. libstdc++ is named too: loaded later, its
# __cxa_throw is not the one ASan's interceptor found at start, and the first
# C++ exception stops the process (CHECK failed ... real___cxa_throw).
preload() { echo "$(readlink -f "$(runtime libasan.so)") $(readlink -f "$(runtime libstdc++.so)")"; }

# ASan stops a process at its first report and writes it to a file of the run:
# a child process that a test expects to fail cannot hide one. UBSan would only
# print and go on: halt_on_error makes its report end the process too. With
# ASan loaded, UBSan writes to stderr whatever log_path says, so pytest leaves
# stderr alone (--capture=sys) and a report of the test process itself shows.
# Interpreters leak by design at exit: leaks are not looked for. Child
# processes inherit these variables with the rest of the environment; a test
# that starts one with a made-up environment must pass them on.
sanitizer_options() {
    export LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS
    LD_PRELOAD=$(preload)
    ASAN_OPTIONS=detect_leaks=0:log_path=$reports/asan
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    # OpenCV's warnings about the bad files and dead cameras of the tests
    # would bury a report in the uncaptured stderr.
    export OPENCV_LOG_LEVEL=ERROR
}

# The native modules' own tests and the server's, without the dashboard's
# browser tests: Chromium, started with ASan preloaded, spins at full load.
# Those pages run in the test step of CI.
test_files() {
    (cd "$here" && find tests -name 'test_*.py' ! -path tests/api/test_dashboard.py | sort)
}

run_tests() {
    local files=() status=0
    if [[ "$*" != *tests/* ]]; then
        mapfile -t files < <(test_files)
    fi
    rm -rf "$reports"
    mkdir -p "$reports"
    (cd "$here" && sanitizer_options && PYTHONPATH="$package" "$venv/bin/python" -m pytest --capture=sys \
        -n "$(nproc)" --dist worksteal "${files[@]}" "$@") || status=$?
    if compgen -G "$reports/asan.*" >/dev/null; then
        cat "$reports"/asan.*
        echo "sanitize: AddressSanitizer reports above (also in $reports)" >&2
        exit 1
    fi
    return "$status"
}

started=$(microseconds)
step packages install_packages
[ -x "$venv/bin/python" ] || { echo "sanitize: no environment at $venv (run scripts/bootstrap.sh first)" >&2; exit 1; }
"$venv/bin/python" -c "import xdist" 2>/dev/null ||
    { echo "sanitize: no pytest-xdist in $venv (run scripts/bootstrap.sh to bring it up to date)" >&2; exit 1; }
step build sanitized_build
# pytest's closing line ends the run and gives the time of the tests.
say "before the tests $(seconds_since "$started"); the tests under the sanitizers:"
run_tests "$@"
