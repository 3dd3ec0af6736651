#!/usr/bin/env bash
# AArch64 Linux: cross-builds every extension module with the project's own
# CMake and runs the tests marked `emulated` (every module loads; the native
# numeric paths equal their NumPy/OpenCV formulations bit for bit) on Debian's
# arm64 Python 3.11 under qemu-user. Each step prints how long it took.
#   OXBEL_AARCH64_CACHE  the arm64 interpreter and wheels, reused by the next run
#                        (default: ~/.cache/oxbel-aarch64)
#   OXBEL_AARCH64_BUILD  the CMake build folder (default: build/aarch64)
#   OXBEL_VENV           the host environment whose pip, CMake, Ninja and pybind11 are used
#                        (default: .venv in the tree, as bootstrap.sh makes it)
# Arguments go to pytest (for example -x, or -k coreset).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${OXBEL_VENV:-$here/.venv}
cache=${OXBEL_AARCH64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oxbel-aarch64}
build=${OXBEL_AARCH64_BUILD:-$here/build/aarch64}
sysroot=$cache/sysroot
site=$cache/site
package=$build/package

say() { echo "aarch64: $*"; }
# shellcheck source=steps.sh
source "$here/scripts/steps.sh"
source "$here/scripts/apt.sh"
# Drops lines matching $1 from a command's output, keeping the command's exit status.
quiet() {
    local noise=$1
    shift
    "$@" 2>&1 | { grep -v -- "$noise" || true; }
    return "${PIPESTATUS[0]}"
}

# ------------------------------------------------------------ Debian packages

host_packages=(g++-aarch64-linux-gnu libpython3.11-dev:arm64 qemu-user-static)
install_packages() {
    local missing=() package
    for package in "${host_packages[@]}"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
        echo "aarch64: missing Debian packages (as root: dpkg --add-architecture arm64; apt-get update;" \
             "apt-get install ${missing[*]})" >&2
        exit 1
    fi
    say "installing ${missing[*]}"
    dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
    apt_get aarch64 update -qq
    apt_get aarch64 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# ---------------------------------------------------- the arm64 interpreter

# Debian's arm64 Python 3.11 and the libraries it and the wheels load,
# unpacked into a folder of their own: qemu finds them there first (-L).
interpreter_packages=(python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libc6 libgcc-s1 libstdc++6
    zlib1g libexpat1 libssl3 libffi8 libbz2-1.0 liblzma5 libsqlite3-0 libuuid1 libcrypt1 libncursesw6 libtinfo6
    libreadline8 libdb5.3 libgdbm6 libnsl2 libtirpc3 libgssapi-krb5-2 libkrb5-3 libk5crypto3 libkrb5support0
    libcom-err2 libkeyutils1)
unpack_interpreter() {
    local stamp="${interpreter_packages[*]}"
    [ -x "$sysroot/usr/bin/python3.11" ] && [ "$(cat "$cache/sysroot.stamp" 2>/dev/null)" = "$stamp" ] && return
    rm -rf "$cache/debs" "$sysroot" "$cache/sysroot.stamp"
    mkdir -p "$cache/debs" "$sysroot/proc"
    # (apt warns that root downloads outside its sandbox: harmless here)
    download() { (cd "$cache/debs" && quiet "unsandboxed" apt-get download -qq "${interpreter_packages[@]/%/:arm64}"); }
    if ! download; then
        # The package lists may name versions that the archive has replaced since.
        [ "$(id -u)" = 0 ] || exit 1
        apt_get aarch64 update -qq
        download
    fi
    local deb
    for deb in "$cache/debs"/*.deb; do
        dpkg -x "$deb" "$sysroot"
    done
    # Under the emulator /proc/cpuinfo is the host's x86 text, and ONNX
    # Runtime's CPU probe crashes on it; qemu reads this copy instead. Plain
    # ARMv8-A cores, as many as the host has.
    local cpu
    for ((cpu = 0; cpu < $(nproc); cpu++)); do
        printf 'processor\t: %d\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd evtstrm crc32 cpuid\n' "$cpu"
        printf 'CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd08\nCPU revision\t: 3\n\n'
    done >"$sysroot/proc/cpuinfo"
    echo "$stamp" >"$cache/sysroot.stamp"
}

# Debian compiles the library's modules when it installs the package, which
# unpacking skips, and the tests' environment may write no bytecode: the
# emulated interpreter would compile each module it imports at every start,
# seconds under the emulator. Bytecode is the same on every platform, so the
# host's Python 3.11 makes it.
compile_library() {
    [ "$(cat "$cache/sysroot.compiled" 2>/dev/null)" = "$(cat "$cache/sysroot.stamp")" ] && return
    "$venv/bin/python" -m compileall -q -j 0 -d /usr/lib/python3.11 "$sysroot/usr/lib/python3.11" >/dev/null
    cp "$cache/sysroot.stamp" "$cache/sysroot.compiled"
}

# ------------------------------------------------------------- the wheels

# The package's core dependencies, the GenICam extra (its pixel-format tables
# are a reference for unpacking), pytest and onnx (tests build tiny models).
requirements() {
    "$venv/bin/python" - "$here/pyproject.toml" <<'EOF'
import sys, tomllib
project = tomllib.load(open(sys.argv[1], "rb"))["project"]
print(*project["dependencies"], *project["optional-dependencies"]["genicam"], "pytest", "onnx", sep="\n")
EOF
}
fetch_wheels() {
    local wanted stamp
    mapfile -t wanted < <(requirements)
    stamp="${wanted[*]}"
    [ "$(cat "$cache/site.stamp" 2>/dev/null)" = "$stamp" ] && return
    local target=(--platform manylinux2014_aarch64 --platform manylinux_2_17_aarch64 --platform manylinux_2_28_aarch64
                  --only-binary=:all: --python-version 3.11 --implementation cp --abi cp311)
    local pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
    mkdir -p "$cache/wheels"
    # (a find-links folder of pip's configuration that is missing on this machine only warns)
    quiet "^WARNING: Location" "${pip[@]}" download -d "$cache/wheels" "${target[@]}" "${wanted[@]}"
    rm -rf "$site" "$cache/site.stamp"
    "${pip[@]}" install --no-index --find-links "$cache/wheels" --target "$site" "${target[@]}" "${wanted[@]}"
    echo "$stamp" >"$cache/site.stamp"
}

# ---------------------------------------------------------------- the build

cross_build() {
    build_modules -DCMAKE_TOOLCHAIN_FILE="$here/cmake/aarch64-linux-gnu.cmake"
}

# ---------------------------------------------------------------- the tests

run_tests() {
    local files
    mapfile -t files < <(cd "$here" && grep -rlE --include='*.py' 'pytest\.mark\.emulated' tests | sort)
    [ ${#files[@]} -gt 0 ] || { echo "aarch64: no test is marked emulated" >&2; exit 1; }
    (cd "$here" && PYTHONPATH="$package:$site" \
        qemu-aarch64-static -L "$sysroot" "$sysroot/usr/bin/python3.11" -m pytest -m emulated "${files[@]}" "$@")
}

started=$(microseconds)
step packages install_packages
[ -x "$venv/bin/python" ] || { echo "aarch64: no host environment at $venv (run scripts/bootstrap.sh first)" >&2; exit 1; }
step interpreter unpack_interpreter
step library compile_library
step wheels fetch_wheels
step build cross_build
# pytest's closing line ends the run and gives the time of the tests.
say "before the tests $(seconds_since "$started"); the tests under the emulator:"
run_tests "$@"
