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
  hold PATH     as hang, but the share answers looks (a lookup, a stat) with what the folder under it holds, as a
                network mount answers them from its cache, and holds every read and write (a file or folder
                opened, made, renamed, removed, synced);
A second process meets the same shares through `nsenter --mount=/proc/PID/ns/mnt` (PID: the command's). The
keeper dies with COMMAND; every mount is released then, since nothing is left to answer for it, and the
namespace ends with its last process.
"""

from __future__ import annotations

import ctypes
import os
import select
import signal
import socket
import struct
import sys
import threading

_PR_SET_PDEATHSIG = 1
_MNT_DETACH = 2
_libc = ctypes.CDLL(None, use_errno=True)


def _hang(path: str, held: dict, looks: bool = False) -> str:
    os.makedirs(path, exist_ok=True)
    hidden = os.open(path, os.O_RDONLY | os.O_DIRECTORY) if looks else None
    fd = os.open("/dev/fuse", os.O_RDWR | (os.O_NONBLOCK if looks else 0))
    options = f"fd={fd},rootmode=40000,user_id=0,group_id=0".encode()
    if _libc.mount(b"hung-share", path.encode(), b"fuse", 0, options) != 0:
        error = ctypes.get_errno()
        os.close(fd)
        if hidden is not None:
            os.close(hidden)
        return f"error {os.strerror(error)}"
    # Without looks never read: the kernel's first request is never answered, so every later one waits.
    held[path] = fd if hidden is None else _Looks(fd, hidden)
    return "ok"


def _gone(path: str, held: dict) -> str:
    if held.get(path) is None:
        return f"error {path} is not hung"
    if isinstance(held[path], _Looks):
        held[path].stop()
    else:
        os.close(held[path])  # the last holder of the device gone: the connection is aborted
    held[path] = None
    return "ok"


# The requests of the kernel's FUSE protocol a share that answers looks answers; it holds every other one.
_LOOKUP, _FORGET, _GETATTR, _INIT, _BATCH_FORGET = 1, 2, 3, 26, 42
_IN_HEADER = struct.Struct("<IIQQIIII")
_OUT_HEADER = struct.Struct("<IiQ")
_ATTR = struct.Struct("<QQQQQQIIIIIIIIII")


class _Looks:
    """The daemon of a share that answers lookups and stats with what the folder `hidden` holds, and nothing
    else: every other request waits until the share is gone."""

    def __init__(self, fd: int, hidden: int):
        self.fd, self.hidden = fd, hidden
        self.nodes = {1: "."}
        self.ids = {".": 1}
        self.ending = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def stop(self) -> None:
        self.ending.set()
        self.thread.join()
        os.close(self.fd)  # the last holder of the device gone: the connection is aborted
        os.close(self.hidden)

    def _serve(self) -> None:
        while not self.ending.is_set():
            if not select.select([self.fd], [], [], 0.05)[0]:
                continue
            try:
                request = os.read(self.fd, 1 << 20)
            except BlockingIOError:
                continue
            size, opcode, unique, node, *_ = _IN_HEADER.unpack_from(request)
            body = request[_IN_HEADER.size:size]
            if opcode == _INIT:
                self._reply(unique, struct.pack("<IIIIHHIIHHI", 7, 31, 0, 0, 16, 12, 1 << 17, 1, 0, 0, 0).ljust(64,
                                                                                                             b"\0"))
            elif opcode == _LOOKUP:
                name = os.path.normpath(os.path.join(self.nodes[node], body.split(b"\0", 1)[0].decode()))
                self._answer(unique, name, entry=True)
            elif opcode == _GETATTR:
                self._answer(unique, self.nodes[node], entry=False)
            # FORGET and BATCH_FORGET take no answer; every other request is held.

    def _answer(self, unique: int, name: str, entry: bool) -> None:
        try:
            found = os.lstat(name, dir_fd=self.hidden)
        except OSError as exc:
            self._reply(unique, b"", -exc.errno)
            return
        attr = _ATTR.pack(found.st_ino, found.st_size, found.st_blocks, int(found.st_atime), int(found.st_mtime),
                          int(found.st_ctime), 0, 0, 0, found.st_mode, found.st_nlink, found.st_uid, found.st_gid,
                          found.st_rdev, 4096, 0)
        if not entry:
            self._reply(unique, struct.pack("<QII", 1, 0, 0) + attr)
            return
        node = self.ids.setdefault(name, len(self.ids) + 1)
        self.nodes[node] = name
        self._reply(unique, struct.pack("<QQQQII", node, 0, 1, 1, 0, 0) + attr)

    def _reply(self, unique: int, body: bytes, error: int = 0) -> None:
        os.write(self.fd, _OUT_HEADER.pack(_OUT_HEADER.size + len(body), error, unique) + body)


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
                elif verb == "hold":
                    answer = _hang(rest, held, looks=True)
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
