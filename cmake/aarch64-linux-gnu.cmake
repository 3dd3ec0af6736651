# Cross-build for AArch64 Linux with Debian's cross compiler, against the
# arm64 Python 3.11 headers of libpython3.11-dev:arm64:
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -Dpybind11_DIR=...
# The project's own flags apply unchanged; only the compiler and the Python
# the modules are built for differ from a native build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# pybind11's CMake files come from the host's Python environment.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# No interpreter of the target is run while building: the headers and the
# module suffix are given instead of asked from it. Debian's pyconfig.h in
# /usr/include/python3.11 includes the one of the compiler's target, which
# the cross compiler finds in /usr/include/aarch64-linux-gnu.
set(PYBIND11_USE_CROSSCOMPILING ON)
set(Python_INCLUDE_DIR /usr/include/python3.11)
set(PYTHON_IS_DEBUG OFF)
set(PYTHON_MODULE_EXTENSION .cpython-311-aarch64-linux-gnu.so)
set(PYTHON_MODULE_DEBUG_POSTFIX "")
