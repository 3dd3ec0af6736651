#!/usr/bin/env bash
# Everything a fresh machine needs: Debian packages (when run as root), a
# virtual environment, and the package built and installed into it.
#   OXBEL_VENV    where the environment lives (default: .venv in the tree)
#   OXBEL_EXTRAS  the extras to install (default: test)
#   OXBEL_DEBIAN_EXTRA  further Debian packages (test.sh: the browser of the dashboard tests)
#   OXBEL_APT_WAIT      how long to wait while another process installs packages (default: 600 s)
# Under CI (CI=true) a Debian package that cannot be installed ends the run here with apt-get's reason: the
# tests that need it would otherwise be skipped on a run that shows green.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$here/scripts/apt.sh"
venv=${OXBEL_VENV:-$here/.venv}
extras=${OXBEL_EXTRAS:-test}
python=${PYTHON:-python3.11}

# Tesseract with its English data, ZBar and libdmtx: the engines the OCR
# reader and the code decoder load when they are present. strace: the tests
# that show what is on the disk before each step record the system calls.
# e2fsprogs and dosfstools: the watch-folder tests make file systems whose
# file times are coarse (ext4 with small inodes, FAT), as shares and sticks are.
# The DejaVu and Liberation fonts: the text tests print labels in typefaces of
# both families. Nanum: a browser on this PC draws the dashboard's Korean words
# (the coil button) in it, not as empty boxes (10 MB, every Hangul syllable).
# Tesseract's German, French, Korean, Japanese and simplified Chinese data, and
# a Japanese (IPA Gothic) and a Chinese (WenQuanYi Micro Hei) font: the text
# tests print labels with accents, in Hangul and in CJK characters and read
# them through a server, as a plant names them in `langs`.
debian_packages=(ccache tesseract-ocr tesseract-ocr-eng libzbar0 libdmtx0b strace e2fsprogs dosfstools
                 tesseract-ocr-deu tesseract-ocr-fra tesseract-ocr-kor tesseract-ocr-jpn tesseract-ocr-chi-sim
                 fonts-dejavu-core fonts-liberation fonts-nanum fonts-ipafont-gothic fonts-wqy-microhei
                 ${OXBEL_DEBIAN_EXTRA:-})
missing=()
for package in "${debian_packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        echo "bootstrap: installing Debian packages: ${missing[*]}"
        if ! { apt_get bootstrap update -qq &&
                apt_get bootstrap install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }; then
            if [ "${CI:-}" = true ]; then
                echo "bootstrap: could not install ${missing[*]} (apt-get's reason above); CI needs every one" >&2
                exit 1
            fi
            echo "bootstrap: could not install ${missing[*]} - going on without them" >&2
        fi
    else
        echo "bootstrap: missing Debian packages (install them as root): ${missing[*]}" >&2
        [ "${CI:-}" != true ] || exit 1
    fi
fi

if ! command -v "$python" >/dev/null; then
    echo "bootstrap: $python not found - oxbel needs CPython 3.11" >&2
    exit 1
fi
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)

# What the installed package was built from: its sources, its build files, the
# extras and the interpreter. The same again (CI's steps each call this script)
# installs nothing; the package stays in place for what already runs from it.
built_from() {
    (cd "$here" && git ls-files -z --cached --others --exclude-standard -- pyproject.toml CMakeLists.txt cmake src \
        | xargs -0 sha1sum 2>/dev/null || true; echo "extras $extras"; "$venv/bin/python" -VV) | sha1sum
}
# Outside a git checkout there is nothing to tell the sources by: the package is always built.
stamp=
git -C "$here" rev-parse --git-dir >/dev/null 2>&1 && stamp=$venv/oxbel-built-from
if [ -n "$stamp" ] && [ -f "$stamp" ] && [ "$(built_from)" = "$(cat "$stamp")" ]; then
    echo "bootstrap: oxbel[$extras] in $venv is built from these sources"
    exit 0
fi
[ -z "$stamp" ] || rm -f "$stamp"
"${pip[@]}" install "scikit-build-core>=0.10" "pybind11>=3.0" "cmake>=3.24" ninja
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR=$here CCACHE_NOHASHDIR=1
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
echo "bootstrap: building and installing oxbel[$extras] into $venv"
# A test environment gets the test-only modules too; no other install has them.
settings=()
[[ ",$extras," == *",test,"* ]] && settings+=(--config-settings=cmake.define.OXBEL_TEST_MODULES=ON)
"${pip[@]}" install --no-build-isolation "${settings[@]}" "$here[$extras]"
[ -z "$stamp" ] || built_from >"$stamp"
