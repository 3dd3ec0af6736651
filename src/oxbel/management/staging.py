"""Changes on disk that a kill at any instant leaves whole.

A change that spans files (an import over a product, a product's teaching) is
built in a work folder beside the products and put in place by one step, so a
reader, a restart and an export see the former state or the new one. A
package on its way in or out waits in such a folder too. Each folder is locked
for as long as the process that made it lives: the start-up sweep removes
only what a dead process left, and never deletes a product that was moved
aside unless the product stands whole in its place.

What a change commits is on the disk before anything relies on it: every
file written for it and its folders before the step that puts it in place,
the folder that holds it after, and only then is the former copy removed, so
a power cut too leaves the old state or the new one.
"""

from __future__ import annotations

import ctypes
import errno
import fcntl
import logging
import os
import shutil
import stat
import sys
import tempfile
import unicodedata
import weakref
from pathlib import Path

_log = logging.getLogger("oxbel.products")

PREFIX = ".stage-"
# What imports of earlier versions left beside the products.
_EARLIER_PREFIXES = (".import-",)
# Names a product a swap moves aside: written before the first of the two renames that need it.
_TARGET_RECORD = "target"
# What a note is written as before it is renamed into place.
_NOTE_PART = ".part"
_ASIDE = "old"
# A swap of what a folder holds, entry by entry, where a file system of its own is mounted on the folder (which no
# rename can replace): the first note is written before its entries are moved aside, the second, naming the new
# folder, once they all are. A kill before the second puts them back; one after it moves the rest of the new ones in.
_EMPTYING_RECORD = "emptying"
_FILLING_RECORD = "filling"
_NOTES = (_TARGET_RECORD, _EMPTYING_RECORD, _FILLING_RECORD)

_AT_FDCWD = -100
_RENAME_EXCHANGE = 2
_renameat2 = None


def _exchange_call():
    global _renameat2
    if _renameat2 is None:
        try:
            call = ctypes.CDLL(None, use_errno=True).renameat2
        except (AttributeError, OSError):
            call = False  # a C library without it: two renames instead
        else:
            call.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
            call.restype = ctypes.c_int
        _renameat2 = call
    return _renameat2


def exchange(a, b) -> bool:
    """Swaps the two paths in one step; False, with nothing changed, where the system cannot."""
    # Announced as os.rename announces itself, so whatever watches this process's renames sees this one too.
    sys.audit("oxbel.exchange", a, b)
    call = _exchange_call() if sys.platform == "linux" else False
    if not call:
        return False
    if call(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):  # a file system or kernel without it
        return False
    raise OSError(err, os.strerror(err), str(a), None, str(b))


def sync_file(path, flags: int = 0) -> None:
    """The file at `path`, its data and metadata, on the disk."""
    fd = os.open(path, os.O_RDONLY | flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_folder(path) -> None:
    """The names in the folder `path` on the disk: a file made, renamed or removed there stays so."""
    sync_file(path, os.O_DIRECTORY)


def sync_folders(top) -> None:
    """`top` and every folder below it synced, deepest first; the files' data is their writers' to sync."""
    for folder, _, _ in reversed(list(os.walk(top))):
        sync_folder(folder)


def link_or_copy(source, target) -> None:
    """`source` at `target` too: a hard link, or where there is none a copy on the disk before it returns."""
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)
        sync_file(target)


def same_file(fd: int, path: Path, *, follow: bool = False) -> bool:
    """Whether the file or folder open as `fd` is still the one at `path` (the link itself unless `follow`)."""
    try:
        mine, there = os.fstat(fd), os.stat(path, follow_symlinks=follow)
    except FileNotFoundError:
        return False
    return (mine.st_dev, mine.st_ino) == (there.st_dev, there.st_ino)


def _lock(path: Path, *, follow: bool = True) -> int | None:
    """An open descriptor of the folder `path` holding its lock, or None when it is gone or held."""
    flags = os.O_RDONLY | os.O_DIRECTORY | (0 if follow else os.O_NOFOLLOW)
    try:
        fd = os.open(path, flags)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


class ProductInUse(BlockingIOError):
    """A product that a run or another writer holds: an import or a teaching must wait for it."""


class ProductHold:
    """A lock on a product folder: shared for a run, exclusive for a change of the product. Held until
    released or until its process ends, so a product is never replaced under another process's run.

    A run also locks the file `alone` of the folder (its definition) for itself: two servers on one site
    would otherwise run one product at once, each with its own numbering, into one result log."""

    def __init__(self, folder, product_id, *, writer: bool, alone: str | None = None):
        folder = Path(folder)
        self._fd = self._alone_fd = None
        for _ in range(100):
            try:
                fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            except FileNotFoundError:
                return  # a product not made yet: nobody can run it
            try:
                self._take(fd, product_id, writer)
            except BaseException:
                os.close(fd)
                raise
            if same_file(fd, folder, follow=True):
                self._fd = fd
                break
            os.close(fd)  # swapped for a new one meanwhile: hold that one
        else:
            raise ProductInUse(f"product {product_id} was replaced a hundred times while it was being locked")
        if alone is not None:
            try:
                self._alone_fd = self._take_alone(fd, alone, product_id)
            except BaseException:
                self.release()
                raise

    @staticmethod
    def _take(fd: int, product_id, writer: bool) -> None:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            raise ProductInUse(f"product {product_id} is being imported or taught by another process; "
                               f"{'start the run' if not writer else 'try again'} when that has finished") from None
        if not writer:
            return
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise ProductInUse(f"product {product_id} is running in another process (a server or a run on "
                               f"this PC uses it); stop that run before importing or teaching it") from None

    @staticmethod
    def _take_alone(folder_fd: int, name: str, product_id) -> int | None:
        """The file `name` of the held folder, open and locked alone; None when there is no such file. The
        folder's shared lock keeps it in place: only a writer replaces it."""
        try:
            fd = os.open(name, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW, dir_fd=folder_fd)
        except FileNotFoundError:
            return None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except BaseException as exc:
            os.close(fd)
            if isinstance(exc, BlockingIOError):
                raise ProductInUse(f"product {product_id} is running in another process (another server or run "
                                   f"on this site runs it); stop that run first, or start this one there") from None
            raise

    def release(self) -> None:
        for name in ("_alone_fd", "_fd"):
            fd = getattr(self, name)
            if fd is not None:
                os.close(fd)
                setattr(self, name, None)

    def __enter__(self) -> ProductHold:
        return self

    def __exit__(self, *exc) -> None:
        self.release()


def home(folder) -> Path:
    """Where the work folder of a change of the folder `folder` (a product's) is made: on the file system it lies
    on, since one rename cannot cross file systems. That is beside it, where its link leads for a folder linked to
    another file system, or within it where a file system of its own is mounted on it."""
    real = Path(os.path.realpath(folder))
    return real if os.path.ismount(real) else real.parent


def mount_point_refusal(path) -> str:
    """Why a swap of the folder that holds `path`, a mount point, is refused."""
    return (f"{path} is a mount point (a disk or share of its own): the folder that holds it cannot be replaced "
            f"whole, and its disk would be cleared with the former copy\n        fix: unmount it and copy its files "
            f"into its folder, then try again")


def _refuse_mounts_within(folder: Path) -> None:
    """ValueError naming the first entry of `folder` that is a mount point (mount_point_refusal)."""
    for entry in os.scandir(folder):
        if entry.is_dir(follow_symlinks=False) and not entry.name.startswith(PREFIX) and os.path.ismount(entry.path):
            raise ValueError(mount_point_refusal(entry.path))


def subfolder_home(folder) -> Path:
    """Where the work folder of a change of a product's subfolder `folder` (its models) is made: within it where a
    file system of its own is mounted on it, which no rename can replace; else where the product's own changes are
    made (home of the product's folder)."""
    real = Path(os.path.realpath(folder))
    return real if os.path.ismount(real) else home(Path(folder).parent)


class Stage:
    """A work folder in `parent`, locked until it is closed or its process ends."""

    def __init__(self, parent):
        parent = Path(parent)
        parent.mkdir(parents=True, exist_ok=True)
        # Another process's sweep may take a new folder before it is locked: then make another.
        for _ in range(100):
            path = Path(tempfile.mkdtemp(prefix=PREFIX, dir=parent))
            fd = _lock(path)
            if fd is not None and same_file(fd, path):
                break
            if fd is not None:
                os.close(fd)
        else:
            raise OSError(errno.EAGAIN, f"could not make a work folder under {parent}: each one was taken at once")
        self.path = path
        self._unlock = weakref.finalize(self, os.close, fd)

    def put(self, target, write) -> None:
        """write(binary handle) into a file here, then one rename onto `target` (same file system)."""
        part = self.path / f"{Path(target).name}.part"
        with open(part, "wb") as handle:
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(part, target)
        sync_folder(Path(target).parent)

    def swap(self, new, target) -> None:
        """The folder `new` (in this stage) takes the place of `target`; the former one stays in the stage.

        The files in `new` are on the disk already (their writers sync them); its folders are synced
        here before the swap, and the folders the swap changed after it, before the former one can go. Where
        `target` holds this stage (a file system of its own is mounted on it), what it holds is swapped instead.
        ValueError, before anything is moved, where `target` holds a mount point (mount_point_refusal)."""
        # A folder linked to another file system is swapped where it lies; the link stays as it is.
        new, target = Path(new), Path(os.path.realpath(target))
        if os.path.isdir(target):
            _refuse_mounts_within(target)
        sync_folders(new)
        if target == self.path.parent:
            self._swap_held(new)
        elif not os.path.lexists(target):
            os.rename(new, target)
        elif not exchange(new, target):
            # Two renames: a kill between them leaves no product in place, which the sweep puts back from here.
            _note(self.path / _TARGET_RECORD, os.fsencode(os.path.relpath(target, self.path.parent)))
            os.rename(target, self.path / _ASIDE)
            os.rename(new, target)
        sync_folder(target.parent)

    def _swap_held(self, new: Path) -> None:
        """The entries of `new` take the place of those of the folder that holds this stage, which go into it."""
        target, aside = self.path.parent, self.path / _ASIDE
        _note(self.path / _EMPTYING_RECORD, b"")
        os.mkdir(aside)
        for name in _held_entries(target):
            os.rename(target / name, aside / name)
        sync_folder(target)
        sync_folder(aside)
        _note(self.path / _FILLING_RECORD, os.fsencode(new.name))
        _fill(self.path, new)
        # Done: what this stage holds aside is the former content, as after a swap by renames.
        _note(self.path / _TARGET_RECORD, os.fsencode(os.curdir))
        os.remove(self.path / _EMPTYING_RECORD)

    def close(self) -> None:
        """Removes the folder with all it holds; the lock goes last. A swap interrupted between its two renames
        (Ctrl+C, a failed rename) puts the former folder back first, and one that cannot go back is kept."""
        if self._unlock.alive:
            if _put_back(self.path):
                _clear(self.path)
            self._unlock()

    def __enter__(self) -> Stage:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def _clear(stage: Path) -> None:
    """Removes the stage folder. A moved-aside folder goes before the note of where it belongs: a kill
    meanwhile leaves what the next sweep can tell is done with and finish, never a folder without its note."""
    shutil.rmtree(stage / _ASIDE, ignore_errors=True)
    shutil.rmtree(stage, ignore_errors=True)


def _note(path: Path, text: bytes) -> None:
    """A note of how far a swap has come, on the disk with its folder before the swap goes on. Written whole under
    another name first: a power cut while it is written leaves no note, never an empty or a short one, which the
    next start would read as another one."""
    part = path.with_name(path.name + _NOTE_PART)
    with open(part, "wb") as handle:
        handle.write(text)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(part, path)
    sync_folder(path.parent)


# The longest note a swap writes: a path of a few names, each at most 255 bytes.
_NOTE_MOST = 4096
# What no name a swap notes holds: a line break or a control character is a disk's garbage or a hand's edit.
_UNPRINTED = ("Cc", "Zl", "Zp")


def _read_note(stage: Path, name: str) -> str | None:
    """The text of the note `name` of `stage`, or None where there is none that reads whole as a name: a file of
    its own (no link), at most _NOTE_MOST bytes, not empty, of printed characters only. Any error reading it counts
    as no note."""
    try:
        fd = os.open(stage / name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except (OSError, ValueError):
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        data = os.read(fd, _NOTE_MOST + 1)
    except OSError:
        return None
    finally:
        os.close(fd)
    text = os.fsdecode(data)
    if not text or len(data) > _NOTE_MOST or any(unicodedata.category(char) in _UNPRINTED for char in text):
        return None
    return text


def _plain(text: str) -> bool:
    """Whether `text` is a relative path of plain names, none of them a way up, here or a work folder."""
    parts = Path(text).parts  # none for "."
    return (bool(parts) and not os.path.isabs(text) and os.path.normpath(text) == text
            and not any(part in (os.curdir, os.pardir) or part.startswith((PREFIX, *_EARLIER_PREFIXES))
                        for part in parts))


def _status(path: Path) -> os.stat_result | None:
    """os.lstat of `path`, or None where nothing is there or it cannot be asked (a name too long for the disk)."""
    try:
        return os.lstat(path)
    except (OSError, ValueError):
        return None


def _is_folder(path: Path) -> bool:
    """Whether `path` is a folder itself, no link to one."""
    found = _status(path)
    return found is not None and stat.S_ISDIR(found.st_mode)


def _filling(stage: Path) -> Path | None:
    """The new folder the filling note of `stage` names, or None where no such note stands whole: one that names
    nothing there, the stage itself, one of its own entries, a link or anything outside it counts as not written."""
    name = _read_note(stage, _FILLING_RECORD)
    if name is None or os.sep in name or not _plain(name) or name == _ASIDE:
        return None
    if name in _NOTES or name.endswith(_NOTE_PART):
        return None
    new = stage / name
    return new if _is_folder(new) else None


def _moved_aside_from(stage: Path) -> Path | None:
    """Where the folder `stage` holds aside belongs, as its target note says: beside the stage, or the folder that
    holds it (a swap of what that folder holds, done). None where no such note stands whole."""
    name = _read_note(stage, _TARGET_RECORD)
    if name is None or not (name == os.curdir or _plain(name)):
        return None
    return stage.parent if name == os.curdir else stage.parent / name


def _new_copy_left(stage: Path) -> list[str]:
    """What `stage` holds besides what it moved aside, its notes and empty folders: the new copy a swap has not
    put in place (yet), or what no swap leaves."""
    try:
        names = os.listdir(stage)
    except OSError as exc:
        return [f"what cannot be listed ({exc})"]
    left = []
    for name in names:
        if name == _ASIDE or name in _NOTES or name.endswith(_NOTE_PART):
            continue
        path = stage / name
        try:
            if _is_folder(path) and not os.listdir(path):
                continue
        except OSError:
            pass
        left.append(name)
    return sorted(left)


def _held_entries(folder: Path) -> list[str]:
    """What `folder` holds but the work folders made in it."""
    return [name for name in os.listdir(folder) if not name.startswith(PREFIX)]


def _fill(stage: Path, new: Path) -> None:
    """The entries of `new` into the folder that holds `stage`, as far as they are not there yet."""
    target = stage.parent
    for name in os.listdir(new):
        os.rename(new / name, target / name)
    sync_folder(target)
    sync_folder(new)


def _finish_held(stage: Path) -> bool:
    """A swap of what the folder holding `stage` holds, killed midway, finished: its former entries back where
    none of the new ones had come yet (no filling note stands whole), else the rest of the new ones in. False when
    it must stay here."""
    target, aside = stage.parent, stage / _ASIDE
    new = _filling(stage)
    filling = new is not None
    try:
        if filling:
            _fill(stage, new)
        else:
            former = os.listdir(aside) if _is_folder(aside) else []
            # An entry of the same name in the folder came from the new ones (a filling note written whole, then
            # damaged): neither is given up for the other.
            if taken := [name for name in former if os.path.lexists(target / name)]:
                _log.warning("an interrupted change of %s could not be undone: it holds %s already, and %s holds the "
                             "former entries of the same names; both are kept for you to look at", target,
                             ", ".join(taken), aside)
                return False
            for name in former:
                os.rename(aside / name, target / name)
            sync_folder(target)
    except OSError as exc:
        _log.warning("an interrupted change of %s could not be finished from %s (%s); it is kept for you to look "
                     "at", target, stage, exc)
        return False
    _log.warning("an interrupted change of %s was finished: it holds the %s one", target,
                 "new" if filling else "former")
    return True


def _put_back(stage: Path) -> bool:
    """A product a killed swap moved aside goes back where it was; False when it must stay here. What the stage
    holds aside is deleted with it only where it is the stage's own folder and the place its note names holds the
    new copy, which has left the stage: a note that names another folder, or one that reads as no place, keeps
    both."""
    if os.path.lexists(stage / _EMPTYING_RECORD):
        return _finish_held(stage)
    aside = stage / _ASIDE
    found = _status(aside)
    if found is None:
        return True
    if not stat.S_ISDIR(found.st_mode):
        _log.warning("%s holds %s, which is no folder a change moved aside (a link or a file); it is kept for you "
                     "to look at", stage, aside)
        return False
    target = _moved_aside_from(stage)
    if target is None:
        _log.warning("%s holds a moved-aside folder without a note of where it belongs; it is kept for you to "
                     "look at", stage)
        return False
    if _status(target) is not None:
        if not (new_left := _new_copy_left(stage)):
            return True  # the swap was done: the former one is what the stage holds
        _log.warning("%s holds a moved-aside folder whose note names %s, which is there while the work folder "
                     "still holds %s: that is not where the swap put its new copy; both are kept for you to look "
                     "at", stage, target, ", ".join(new_left))
        return False
    try:
        os.rename(aside, target)
    except OSError as exc:
        _log.warning("%s could not be put back to %s (%s); it is kept for you to look at", aside, target, exc)
        return False
    sync_folder(target.parent)  # back for good before the stage that held it goes
    _log.warning("an interrupted change of %s was undone: the former one is back in place", target)
    return True


def sweep_beside(folder) -> int:
    """sweep() of where the work folders of a change of the folder `folder` are made (home), where that is not the
    folder that holds it: a folder linked to another file system, or one mounted on it."""
    place = home(folder)
    return 0 if place == Path(os.path.realpath(Path(folder).parent)) else sweep(place)


def sweep(parent) -> int:
    """Removes the work folders in `parent` that no live process holds; returns how many."""
    try:
        names = [name for name in os.listdir(parent) if name.startswith((PREFIX, *_EARLIER_PREFIXES))]
    except OSError:
        return 0  # no products folder yet, or none to read
    removed = 0
    for name in names:
        path = Path(parent) / name
        fd = _lock(path, follow=False)
        if fd is None:
            continue  # gone, or still at work
        try:
            if _put_back(path):
                _clear(path)
                removed += 1
        except Exception as exc:  # one work folder's fault holds up neither the others nor the start
            _log.warning("%s, left by a change killed midway, could not be cleared (%s: %s); it is kept for you to "
                         "look at", path, type(exc).__name__, exc)
        finally:
            os.close(fd)
    return removed
