"""How long a thread has waited in one file-system call, and on which file: the kernel says so of each thread.

A network mount may answer a look at a folder from its cache while its reads and writes hang, so whether a look
answers tells nothing of whether a write will. What does tell is the write's own thread: a call it made of the
file system (a read, a write, a sync, a rename, a folder made) that has not come back. Work that only computes,
or waits for the interpreter or a lock, is no call of the file system and never counts.
"""

from __future__ import annotations

import functools
import os
import threading
import time

# Each call: where its file descriptor is ("fd", argument), where its path is ("path", argument), or where the
# folder its path is relative to and the path are ("at", folder argument, path argument); None where it names none.
_FD = {name: ("fd", 0) for name in (
    "read", "write", "close", "fstat", "pread64", "pwrite64", "readv", "writev", "fcntl", "flock", "fsync",
    "fdatasync", "ftruncate", "getdents", "getdents64", "fchmod", "fchown", "fstatfs", "syncfs", "fallocate",
    "preadv", "pwritev", "preadv2", "pwritev2", "lseek", "fgetxattr", "flistxattr", "sync_file_range",
    "copy_file_range", "sendfile")}
_PATH = {name: ("path", 0) for name in (
    "open", "stat", "lstat", "access", "truncate", "rename", "mkdir", "rmdir", "creat", "link", "unlink", "readlink",
    "chmod", "chown", "lchown", "utime", "statfs", "getxattr", "lgetxattr", "listxattr", "llistxattr", "chdir")}
_AT = {name: ("at", 0, 1) for name in (
    "openat", "mkdirat", "fchownat", "newfstatat", "unlinkat", "renameat", "linkat", "readlinkat", "fchmodat",
    "faccessat", "utimensat", "renameat2", "statx", "openat2", "faccessat2")}
_CALLS = {**_FD, **_PATH, **_AT, "symlink": ("path", 1), "symlinkat": ("at", 1, 2), "sync": None}

_NUMBERS = {
    "x86_64": {
        "read": 0, "write": 1, "open": 2, "close": 3, "stat": 4, "fstat": 5, "lstat": 6, "lseek": 8, "pread64": 17,
        "pwrite64": 18, "readv": 19, "writev": 20, "access": 21, "sendfile": 40, "fcntl": 72, "flock": 73,
        "fsync": 74, "fdatasync": 75, "truncate": 76, "ftruncate": 77, "getdents": 78, "chdir": 80, "rename": 82,
        "mkdir": 83, "rmdir": 84, "creat": 85, "link": 86, "unlink": 87, "symlink": 88, "readlink": 89, "chmod": 90,
        "fchmod": 91, "chown": 92, "fchown": 93, "lchown": 94, "utime": 132, "statfs": 137, "fstatfs": 138,
        "sync": 162, "getxattr": 191, "lgetxattr": 192, "fgetxattr": 193, "listxattr": 194, "llistxattr": 195,
        "flistxattr": 196, "getdents64": 217, "openat": 257, "mkdirat": 258, "fchownat": 260, "newfstatat": 262,
        "unlinkat": 263, "renameat": 264, "linkat": 265, "symlinkat": 266, "readlinkat": 267, "fchmodat": 268,
        "faccessat": 269, "sync_file_range": 277, "utimensat": 280, "fallocate": 285, "preadv": 295, "pwritev": 296,
        "syncfs": 306, "renameat2": 316, "copy_file_range": 326, "preadv2": 327, "pwritev2": 328, "statx": 332,
        "openat2": 437, "faccessat2": 439},
    "aarch64": {
        "getxattr": 8, "lgetxattr": 9, "fgetxattr": 10, "listxattr": 11, "llistxattr": 12, "flistxattr": 13,
        "fcntl": 25, "flock": 32, "mkdirat": 34, "unlinkat": 35, "symlinkat": 36, "linkat": 37, "renameat": 38,
        "statfs": 43, "fstatfs": 44, "truncate": 45, "ftruncate": 46, "fallocate": 47, "faccessat": 48, "chdir": 49,
        "fchmod": 52, "fchmodat": 53, "fchownat": 54, "fchown": 55, "openat": 56, "close": 57, "getdents64": 61,
        "lseek": 62, "read": 63, "write": 64, "readv": 65, "writev": 66, "pread64": 67, "pwrite64": 68, "preadv": 69,
        "pwritev": 70, "sendfile": 71, "readlinkat": 78, "newfstatat": 79, "fstat": 80, "sync": 81, "fsync": 82,
        "fdatasync": 83, "sync_file_range": 84, "utimensat": 88, "syncfs": 267, "renameat2": 276, "copy_file_range": 285,
        "preadv2": 286, "pwritev2": 287, "statx": 291, "openat2": 437, "faccessat2": 439},
}

_AT_FDCWD = -100
_PATH_MAX = 4096


def _calls_here() -> dict[int, tuple | None]:
    numbers = _NUMBERS.get(os.uname().machine if hasattr(os, "uname") else "", {})
    return {number: _CALLS[name] for name, number in numbers.items()}


_BY_NUMBER = _calls_here()


@functools.cache
def available() -> bool:
    """Whether this system tells what each thread of the process waits in (Linux on x86-64 or AArch64, whose
    kernel shows a thread's call): asked of the thread that asks, which is in a read as it does."""
    if not _BY_NUMBER:
        return False
    try:
        with open(f"/proc/self/task/{threading.get_native_id()}/syscall", encoding="ascii") as seen:
            return seen.read().split()[0].isdigit()
    except (OSError, ValueError, IndexError):
        return False


class CallClock:
    """One thread of this process, looked at now and then: since when it has waited in the one file-system call it
    is in (`waited`), and the file or folder that call names (`where`), where the kernel tells it."""

    def __init__(self, native_id: int):
        self._task = f"/proc/self/task/{native_id}"
        self._call: tuple | None = None
        self._since = 0.0

    def look(self) -> None:
        """Takes what the thread does now: a new call starts the clock again, one that goes on keeps it."""
        try:
            with open(f"{self._task}/syscall", encoding="ascii") as seen:
                fields = seen.read().split()
            with open(f"{self._task}/status", encoding="ascii") as seen:
                # A thread that stays in one call is not scheduled meanwhile; one that makes call after call is.
                switches = tuple(line for line in seen if "ctxt_switches" in line)
        except (OSError, ValueError):
            self._call = None
            return
        # A thread on a core or waiting for one reads "running", in no call: whatever it does, no file system holds
        # it, however busy the machine.
        if not fields or not fields[0].isdigit() or int(fields[0]) not in _BY_NUMBER or _on_no_file(fields):
            self._call = None
            return
        call = (tuple(fields), switches)
        if call != self._call:
            self._call, self._since = call, time.monotonic()

    def waited(self) -> float:
        """How long the thread has been in the file-system call it was in at the last look; 0 where it was in none."""
        return 0.0 if self._call is None else time.monotonic() - self._since

    def where(self) -> str | None:
        """The file or folder the call names, as absolute as the kernel tells it (a path as given, joined to the folder
        it is relative to, its '..' left as they are: where a link precedes one, only the disk tells where it leads);
        None where it names none, or its descriptor is no file (a socket, a pipe)."""
        if self._call is None:
            return None
        fields = self._call[0]
        layout = _BY_NUMBER[int(fields[0])]
        try:
            args = [int(field, 16) for field in fields[1:7]]
            if layout is None:
                return None
            if layout[0] == "fd":
                return _file_of(args[layout[1]])
            if layout[0] == "path":
                return os.path.join(os.getcwd(), _text_at(args[layout[1]]))
            path = _text_at(args[layout[2]])
            if os.path.isabs(path):
                return path
            folder = _signed(args[layout[1]])
            base = os.getcwd() if folder == _AT_FDCWD else _file_of(folder)
            return None if base is None else os.path.join(base, path)
        except (OSError, ValueError, IndexError):
            return None


def runnable(native_id: int) -> bool | None:
    """Whether the thread is on a core or waits for one (whatever call it is in, no file system holds it); None
    where this system does not tell."""
    try:
        with open(f"/proc/self/task/{native_id}/stat", encoding="ascii", errors="replace") as seen:
            return seen.read().rsplit(")", 1)[1].split()[0] == "R"  # after the thread's name, which may hold blanks
    except (OSError, IndexError):
        return None


def _on_no_file(fields: list[str]) -> bool:
    """Whether the call waits on a descriptor that is no file (a pipe, a socket): no disk or share."""
    layout = _BY_NUMBER[int(fields[0])]
    if layout is None or layout[0] != "fd":
        return False
    try:
        return _file_of(int(fields[1 + layout[1]], 16)) is None
    except (OSError, ValueError, IndexError):
        return False


def _signed(value: int) -> int:
    return value - (1 << 64) if value >= 1 << 63 else value


def _file_of(fd: int) -> str | None:
    target = os.readlink(f"/proc/self/fd/{_signed(fd)}")
    return target if target.startswith("/") else None


def _text_at(address: int) -> str:
    """The NUL-ended text at `address` of this process's memory: the path a call was given."""
    if not address:
        raise ValueError("no path")
    with open("/proc/self/mem", "rb", buffering=0) as memory:
        memory.seek(address)
        data = memory.read(_PATH_MAX)
    return os.fsdecode(data.split(b"\0", 1)[0])
