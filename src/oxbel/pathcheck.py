"""Whether a path answers, asked of a file system that may be a share that stopped answering: bounded in the
time a caller waits and in the threads left waiting in the kernel.

The server's routes, its start and save checks and the commands ask here before they touch a folder that may lie
on a share; a call that touches such a folder itself would wait for as long as the share does.
"""

from __future__ import annotations

import collections
import os
import re
import stat
import threading
import time
from pathlib import Path

from oxbel import callclock


# How long a save, the server's start, a hand test or a request waits for a file system to say whether a path is
# there: a local disk or a working share answers in milliseconds, a share whose server went away never does.
PATH_ANSWER_S = 3.0


# Threads left in the kernel by paths that do not answer: a few per file system, so that one path of a share that
# does not answer holds up none of the others of that share. Each file system's first thread is its own, so one that
# never hung always has a thread to ask with however many others hang; the ones beyond the first are shared, at most
# SPARE_THREADS in all. Twelve shares that hang hold at most 40 threads, twenty at most 48, and each further one 1.
THREADS_PER_FILE_SYSTEM = 4
SPARE_THREADS = 28


# However starved of the CPU the threads that ask are, a path is given up on once it has been asked for this many
# times the seconds a caller gives it.
STARVED_MOST = 10


# As many links as the kernel follows in one path before it answers ELOOP.
_MOST_LINKS = 40


class _Asking:
    """One path's os.stat, asked by a thread of the file system it waits on; `started`: when that thread began to
    ask it, `asker`: that thread's native id. Its way is followed entry by entry first (`reached`, free of links,
    and the entries `ahead`), each asked of the file system it lies on, so that a path that leads through a link
    onto a share waits on that share, never on the disk of the link."""

    def __init__(self, key: str, file_system: _FileSystem, mounts: list[str] | None, points: frozenset[str]):
        self.key, self.file_system, self.mounts, self.points = key, file_system, mounts, points
        absolute = Path(key).absolute()
        self.within = str(absolute).rstrip(os.sep) + os.sep
        self.reached, self.ahead = absolute.parts[0], list(absolute.parts[1:]) if mounts is not None else []
        self.reached_on = self.lies_on(self.reached)  # the file system `reached` lies on
        self.links = 0
        self.done = threading.Event()
        self.started: float | None = None
        self.asker: int | None = None
        self.answer: os.stat_result | OSError | ValueError | None = None

    def lies_on(self, folder: str) -> str:
        """The file system `folder` (free of links) lies on: a mount point its own."""
        return folder if folder in self.points else _file_system_of(folder, self.mounts)

    def silent(self, now: float, seconds: float) -> bool:
        """Whether its stat has run for `seconds` held by its file system: a thread that waits for a core all that
        while, on a machine whose cores are all busy, is given up to STARVED_MOST times that."""
        if self.started is None or now - self.started < seconds:
            return False
        return now - self.started >= STARVED_MOST * seconds or _maybe_held(self.asker)


class _FileSystem:
    """The paths of one file system waiting for its threads, each of which asks one at a time; `answered`: when
    one of them last answered (or the file system was first asked)."""

    def __init__(self, key: str):
        self.key = key
        self.waiting: collections.deque[_Asking] = collections.deque()
        self.asked: dict[threading.Thread, _Asking | None] = {}
        self.answered = time.monotonic()


_asking: dict[str, _Asking] = {}
_file_systems: dict[str, _FileSystem] = {}
_asking_lock = threading.Lock()


def path_status(path, seconds: float = PATH_ANSWER_S) -> os.stat_result | None:
    """os.stat of `path` as os.path.exists asks it (links followed; None when nothing there can be read), or
    TimeoutError naming the path when it has not answered within `seconds` (see path_answers)."""
    answer = path_answers([path], seconds)[0]
    if isinstance(answer, TimeoutError):
        raise answer
    return answer if isinstance(answer, os.stat_result) else None


def path_answers(paths, seconds: float = PATH_ANSWER_S) -> list:
    """What os.stat says of each of `paths` (links followed): its status, the OSError or ValueError it raised, or
    a TimeoutError naming the path when it did not answer: its own stat has run for `seconds`, or, waiting its
    turn, its file system answered nothing for `seconds`. They are asked at once; a slow file system that keeps
    answering is waited on for as long as it takes, and so is a thread that waits for a core rather than for
    its file system (up to STARVED_MOST times `seconds`, where the kernel tells which).

    Each file system (a mount: a disk, a share) has a few threads that ask its paths in turn, started when one
    is asked and ending when none is left; a path is asked of the file system it leads to, its way followed
    through links first, so a link into a share waits on the share. A path whose stat has run for `seconds`
    keeps its thread in the kernel until it answers, and is not waited on again (nor the paths under it, reached
    through it) while it does; the others of its file system go on another thread. Once all of a file system's
    threads are held so, its paths are not waited on at all. A path asked again while it waits shares that
    answer."""
    began = time.monotonic()
    mounts = _mount_points()
    points = frozenset(mounts or ())
    askings = [(key, _queued(key, mounts, points, began, seconds)) for key in map(os.fsdecode, paths)]
    return [_answer(key, asking, began, seconds) for key, asking in askings]


def _queued(key: str, mounts: list[str] | None, points: frozenset[str], began: float,
            seconds: float) -> _Asking | None:
    """The asking of `key` in the turn of the file system its text lies on, a thread started for it when none is
    free; None when it, a folder it lies under, or every thread that file system may have, has not answered for
    `seconds`."""
    file_system_key = _file_system_of(key, mounts)
    with _asking_lock:
        within = str(Path(key).absolute()).rstrip(os.sep) + os.sep
        if any(held.silent(began, seconds) and within.startswith(held.within) for held in _held()):
            return None
        file_system = _file_systems.get(file_system_key)
        if file_system is not None and len(file_system.asked) >= THREADS_PER_FILE_SYSTEM and all(
                held is not None and held.silent(began, seconds) for held in file_system.asked.values()):
            return None
        asking = _asking.get(key)
        if asking is not None:
            return asking
        if file_system is None:
            file_system = _file_systems[file_system_key] = _FileSystem(file_system_key)
        asking = _asking[key] = _Asking(key, file_system, mounts, points)
        file_system.waiting.append(asking)
        try:
            _staffed(file_system, began, seconds)
        except BaseException:
            file_system.waiting.remove(asking)  # nothing would ever answer what waited for it
            del _asking[key]
            if not file_system.waiting and not file_system.asked:
                del _file_systems[file_system_key]
            raise
        return asking


def _held() -> list[_Asking]:
    return [held for file_system in _file_systems.values() for held in file_system.asked.values() if held]


def _staffed(file_system: _FileSystem, now: float, seconds: float) -> None:
    """Another thread for the paths waiting on `file_system`: its first, or one more when each of its threads is
    held by one that has not answered for a while (a quarter of `seconds`, so that they are asked in time) and a
    spare is left."""
    if not file_system.waiting or len(file_system.asked) >= THREADS_PER_FILE_SYSTEM:
        return
    if any(held is None or not held.silent(now, seconds / 4) for held in file_system.asked.values()):
        return
    if file_system.asked and sum(len(each.asked) - 1 for each in _file_systems.values() if each.asked) >= SPARE_THREADS:
        return
    thread = threading.Thread(target=_ask_in_turn, args=(file_system,), name=f"path-check {file_system.key}",
                              daemon=True)
    file_system.asked[thread] = None
    try:
        thread.start()
    except BaseException:
        del file_system.asked[thread]
        raise


def _answer(key: str, asking: _Asking | None, began: float, seconds: float):
    while asking is not None and not asking.done.is_set():
        with _asking_lock:
            now = time.monotonic()
            _staff_all(now, seconds)
            if asking.started is None:
                held = asking.file_system.asked.values()
                left = max(began, asking.file_system.answered) + seconds - now
                if len(held) >= THREADS_PER_FILE_SYSTEM and all(each and each.silent(now, seconds) for each in held):
                    left = 0  # moved onto a file system all of whose threads are held
                elif left <= 0 and now - began < STARVED_MOST * seconds and _any_starved(asking.file_system):
                    left = seconds / 8  # its turn comes: the file system answers, the machine is slow to ask it
            elif now - asking.started >= seconds:
                left = 0 if asking.silent(now, seconds) else seconds / 8
            else:
                left = asking.started + seconds - now
        if left <= 0:
            break
        asking.done.wait(min(left, seconds / 8))
    if asking is None or not asking.done.is_set():
        return TimeoutError(f"{Path(key).absolute()} did not answer within {seconds:g} s")
    return asking.answer


def _staff_all(now: float, seconds: float, file_systems=None) -> None:
    """Another thread for each of `file_systems` (all) whose paths wait behind ones that do not answer, or that
    had none to be had: while one path is waited for, the others asked with it are asked too."""
    for file_system in list(_file_systems.values() if file_systems is None else file_systems):
        try:
            _staffed(file_system, now, seconds)
        except RuntimeError:
            return  # no thread to be had now: the ones there may yet answer


def _ask_in_turn(file_system: _FileSystem) -> None:
    me = threading.current_thread()
    while True:
        with _asking_lock:
            if me not in file_system.asked:
                return  # its start was given up (a Ctrl+C as it started): what it was to ask went with it
            if not file_system.waiting:
                del file_system.asked[me]
                if not file_system.asked and _file_systems.get(file_system.key) is file_system:
                    del _file_systems[file_system.key]
                # The spare it may free, to a file system that waits for one.
                _staff_all(time.monotonic(), PATH_ANSWER_S)
                return
            asking = file_system.asked[me] = file_system.waiting.popleft()
            asking.started, asking.asker = time.monotonic(), threading.get_native_id()
        there = _followed(asking, file_system.key)
        if there is None:
            try:
                asking.answer = os.stat(asking.key)
            except (OSError, ValueError) as exc:
                asking.answer = exc
        with _asking_lock:
            file_system.asked[me] = None
            file_system.answered = time.monotonic()
            if there is not None:
                _moved(asking, there)
                continue
            del _asking[asking.key]
        asking.done.set()


def _maybe_held(native_id: int | None) -> bool:
    """Whether a thread that asks may be held by its file system: anything but on a core or waiting for one."""
    return native_id is None or callclock.runnable(native_id) is not True


def _any_starved(file_system: _FileSystem) -> bool:
    """Whether one of the threads of `file_system` is about to ask (not started yet, or waiting for a core)
    rather than held by the file system."""
    return any(thread.native_id is None or not _maybe_held(thread.native_id) for thread in file_system.asked)


def _followed(asking: _Asking, here: str) -> str | None:
    """Follows the way of `asking` entry by entry (lstat, and readlink of a link) as far as it lies on the file
    system `here`: the file system its next entry lies on where it leaves this one; None at its end, or where an
    entry cannot be read (its stat then says why)."""
    while asking.ahead:
        name = asking.ahead[0]
        if name == "..":
            asking.reached = os.path.dirname(asking.reached)
            asking.reached_on = asking.lies_on(asking.reached)
            del asking.ahead[0]
            continue
        entry = os.path.join(asking.reached, name)
        # A mount point itself is asked of the file system mounted there; any other entry of the one it lies in.
        there = entry if entry in asking.points else asking.reached_on
        if there != here:
            return there
        try:
            found = os.lstat(entry)
            target = os.readlink(entry) if stat.S_ISLNK(found.st_mode) else None
        except (OSError, ValueError):
            return None
        del asking.ahead[0]
        if target is None:
            asking.reached, asking.reached_on = entry, there
            continue
        asking.links += 1
        if asking.links > _MOST_LINKS:
            return None
        leads_to = Path(target)
        if leads_to.is_absolute():
            asking.reached = leads_to.parts[0]
            asking.reached_on = asking.lies_on(asking.reached)
            asking.ahead[:0] = leads_to.parts[1:]
        else:
            asking.ahead[:0] = leads_to.parts
    return None


def _moved(asking: _Asking, file_system_key: str) -> None:
    """`asking` in the turn of the file system its way leads onto (with the lock held)."""
    file_system = _file_systems.get(file_system_key)
    if file_system is None:
        file_system = _file_systems[file_system_key] = _FileSystem(file_system_key)
    asking.file_system, asking.started = file_system, None
    file_system.waiting.append(asking)
    _staff_all(time.monotonic(), PATH_ANSWER_S, [file_system])  # else the next look of whoever waits for it


def unanswered(paths, seconds: float = PATH_ANSWER_S) -> dict[Path, str]:
    """Of the files and folders a command is about to look at, each one whose file system has not answered within
    `seconds` (made absolute), with a sentence naming it; empty when all have answered. A command asks this
    first: its own look would wait as long as a share that does not answer. They are asked shallowest first, and
    one below a folder that did not answer is not waited on again, since reaching it goes through that folder."""
    silent: dict[Path, str] = {}
    for path in sorted({Path(p).absolute() for p in paths}, key=lambda p: (len(p.parts), str(p))):
        if any(path.is_relative_to(above) for above in silent):
            continue
        try:
            path_status(path, seconds)
        except TimeoutError as exc:
            silent[path] = f"{exc} (a share that does not answer?)"
    return silent


def unreached(paths, seconds: float = PATH_ANSWER_S) -> dict[Path, str]:
    """unanswered(paths), and where all of them answered, each one whose share cannot be reached (its server went
    away while it stays mounted) with the sentence that says so: a folder a command would show, or write into,
    and could not use."""
    from oxbel import config

    if silent := unanswered(paths, seconds):
        return silent
    paths = [Path(path).absolute() for path in paths]
    return {path: reason for path, answer in zip(paths, path_answers(paths, seconds))
            if (reason := config.disk_unreachable(answer)) is not None}


_OCTAL_ESCAPE = re.compile(r"\\([0-7]{3})")


def _mount_points() -> list[str] | None:
    """Where each file system of this process is mounted, from the kernel's table, which no file system is asked
    for; None where there is no such table."""
    try:
        with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as table:
            # The fifth field, a blank, a tab, a line break or a backslash in it written as an octal escape.
            return [_OCTAL_ESCAPE.sub(lambda code: chr(int(code[1], 8)), line.split(" ")[4]) for line in table]
    except (OSError, IndexError):
        return None


def _file_system_of(path: str, mounts: list[str] | None) -> str:
    """The mount point of the file system `path` lies on, as its text says (a path through a link to another file
    system counts with the folder of the link); without a mount table, its drive or Windows share."""
    absolute = os.path.abspath(path)
    if mounts is None:
        return os.path.splitdrive(absolute)[0] or os.sep
    return max((point for point in mounts
                if absolute == point or absolute.startswith(point.rstrip(os.sep) + os.sep)), key=len, default=os.sep)
