"""A disk whose syncs are slow or hang, for a whole process: a library preloaded into it (LD_PRELOAD) makes every
fsync and fdatasync take SLOWDISK_MS longer and, while the file named by SLOWDISK_HOLD exists, wait until it is
removed. Unlike strace attached to a process, it stops nothing but the syncs, so what is measured is the disk.
The benchmarks use it too (bench/bench_engine.py)."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void slow_disk(void) {
    const char* ms = getenv("SLOWDISK_MS");
    if (ms && atoi(ms) > 0) {
        struct timespec wait = {atoi(ms) / 1000, (long)(atoi(ms) % 1000) * 1000000L};
        while (nanosleep(&wait, &wait) != 0) {}
    }
    const char* hold = getenv("SLOWDISK_HOLD");
    while (hold && *hold && access(hold, F_OK) == 0) usleep(1000);
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    slow_disk();
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    slow_disk();
    return real(fd);
}
"""

GCC = shutil.which("gcc")


def build_shim(folder: Path) -> Path:
    """The preloadable library, built with gcc in `folder`."""
    source, library = folder / "slowdisk.c", folder / "libslowdisk.so"
    source.write_text(_SOURCE, encoding="utf-8")
    subprocess.run([GCC or "gcc", "-shared", "-fPIC", "-O2", "-o", str(library), str(source), "-ldl"], check=True,
                   capture_output=True)
    return library


def slow_disk_env(library: Path, ms: int = 0, hold: Path | None = None) -> dict[str, str]:
    """The environment of a process on that disk: syncs `ms` longer, and waiting while `hold` exists."""
    return {"LD_PRELOAD": str(library), "SLOWDISK_MS": str(ms), "SLOWDISK_HOLD": str(hold or "")}
