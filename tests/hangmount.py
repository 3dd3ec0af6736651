"""A command run in a mount namespace of its own, where folders can be made to hang as a network share does
when its server goes away.

    unshare -m --propagation private python hangmount.py SOCKET COMMAND...

forks a keeper and then becomes COMMAND (its pid, signals and output are the command's own). The keeper
answers one line on SOCKET (a Unix socket) for each line it is sent:
  hang PATH     mounts a file system on PATH whose daemon never answers: every call that touches PATH or
                what lies below it waits in the kernel (the folder under it is hidden meanwhile);
  release PATH  the share goes away for good: every call waiting on it fails at once (ENOTCONN), and the
                mount is taken off, so PATH is the folder it hid again;
  gone PATH     the share's server goes away for good while it stays mounted: every call waiting on it, and
                every later one, fails at once (ENOTCONN) until a release takes the mount off;
A second process meets the same shares through `nsenter --mount=/proc/PID/ns/mnt` (PID: the command's). The
keeper dies with COMMAND; every mount is released then, since nothing is left to answer for it, and the
namespace ends with its last process.
"""

from __future__ import annotations

import ctypes
import os
import signal
import socket
import sys

_PR_SET_PDEATHSIG = 1
_MNT_DETACH = 2
_libc = ctypes.CDLL(None, use_errno=True)


def _hang(path: str, held: dict) -> str:
    os.makedirs(path, exist_ok=True)
    fd = os.open("/dev/fuse", os.O_RDWR)
    options = f"fd={fd},rootmode=40000,user_id=0,group_id=0".encode()
    if _libc.mount(b"hung-share", path.encode(), b"fuse", 0, options) != 0:
        error = ctypes.get_errno()
        os.close(fd)
        return f"error {os.strerror(error)}"
    held[path] = fd  # never read: the kernel's first request is never answered, so every later one waits
    return "ok"


def _gone(path: str, held: dict) -> str:
    if held.get(path) is None:
        return f"error {path} is not hung"
    os.close(held[path])  # the last holder of the device gone: the connection is aborted
    held[path] = None
    return "ok"


def _release(path: str, held: dict) -> str:
    if path not in held:
        return f"error {path} is not hung"
    if held[path] is not None:
        _gone(path, held)
    del held[path]
    _libc.umount2(path.encode(), _MNT_DETACH)
    return "ok"


def _keep(listener: socket.socket) -> None:
    held: dict[str, int | None] = {}  # None: the share is gone, its mount still there
    while True:
        connection, _ = listener.accept()
        with connection, connection.makefile("rw", encoding="utf-8") as stream:
            for line in stream:
                verb, _, rest = line.rstrip("\n").partition(" ")
                if verb == "hang":
                    answer = _hang(rest, held)
                elif verb == "release":
                    answer = _release(rest, held)
                elif verb == "gone":
                    answer = _gone(rest, held)
                else:
                    answer = f"error unknown request {verb!r}"
                stream.write(answer + "\n")
                stream.flush()


def main() -> None:
    socket_path, command = sys.argv[1], sys.argv[2:]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(socket_path)
    listener.listen(4)
    parent = os.getpid()
    if os.fork() == 0:
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # the command ended before the keeper could ask to end with it
            os._exit(0)
        os.setsid()  # a Ctrl+C meant for the command is not the keeper's
        try:
            _keep(listener)
        finally:
            os._exit(0)
    listener.close()
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
