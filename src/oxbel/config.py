"""Site configuration: site.yaml, the OXBEL_ environment and the roots derived from them.

Precedence for every root: the environment, then site.yaml, then the default
(inside the development tree when running from one, else the per-user data
folder); the artefact root alone puts site.yaml first, because the settings
screen saves it there and the next load must give the folder just saved. Nothing here is cached: every call reads the file and the
environment again, so a saved change applies from the next call on.
"""

from __future__ import annotations

import errno
import fcntl
import math
import os
import re
import secrets
import threading
from dataclasses import dataclass
from pathlib import Path

import yaml

from oxbel import homespots

SITE_FILENAME = "site.yaml"

_FIX_INDENT = "\n        "
_TEMPORARY_SUFFIX = ".part"
# What write_atomic names its temporaries: .<file name>.<process id>.<8 hex digits>.part
_TEMPORARY = re.compile(r"\..+\.[0-9]+\.[0-9a-f]{8}\.part", re.DOTALL)


class ConfigError(ValueError):
    """site.yaml cannot be used; the message names the file and what to fix."""


@dataclass
class SiteConfig:
    raw: dict
    path: Path
    artifacts_dir: Path

    @property
    def io(self) -> dict:
        return self.raw.get("io") or {}


def config_path() -> Path:
    """OXBEL_CONFIG names the file directly; otherwise site.yaml in the configuration folder."""
    explicit = homespots.env_path("CONFIG")
    return explicit if explicit is not None else homespots.config_dir() / SITE_FILENAME


def _read(path: Path) -> dict:
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return {}
    except (OSError, UnicodeDecodeError) as exc:
        raise ConfigError(
            f"cannot read the site configuration {path}: {exc}"
            f"{_FIX_INDENT}fix: make the file readable UTF-8 text, or set OXBEL_CONFIG to another file"
        ) from exc
    try:
        data = yaml.safe_load(text)
    except yaml.YAMLError as exc:
        raise ConfigError(
            f"site configuration {path} is not valid YAML: {exc}"
            f"{_FIX_INDENT}fix: correct the file, or move it away to start from the defaults"
        ) from exc
    if data is None:
        return {}
    if not isinstance(data, dict):
        raise ConfigError(
            f"site configuration {path} must hold a mapping at the top level, not {type(data).__name__}"
            f"{_FIX_INDENT}fix: write it as 'site:' and 'io:' sections"
        )
    for section in ("site", "io"):
        if data.get(section) is not None and not isinstance(data[section], dict):
            raise ConfigError(
                f"site configuration {path}: '{section}' must be a mapping, not {type(data[section]).__name__}"
                f"{_FIX_INDENT}fix: indent its keys under '{section}:'"
            )
    return data


def _site_value(raw: dict, key: str):
    value = (raw.get("site") or {}).get(key)
    return Path(str(value)).expanduser() if value else None


def _default_root(name: str) -> Path:
    tree = homespots.source_tree_root()
    return tree / name if tree is not None else homespots.data_dir() / name


def _artifacts_dir(raw: dict) -> Path:
    return _site_value(raw, "artifacts_dir") or homespots.env_path("ARTIFACTS_DIR") or _default_root("artifacts")


def load_config() -> SiteConfig:
    path = config_path()
    raw = _read(path)
    return SiteConfig(raw=raw, path=path, artifacts_dir=_artifacts_dir(raw))


def write_atomic(path: Path, write) -> None:
    """write(binary handle) into a temporary beside `path`, then one rename onto it.

    The file keeps the mode it had (people edit site.yaml by hand), and a new
    one gets what any new file would, not mkstemp's private mode. The
    temporary is removed on any failure, an interrupt included, and is locked
    while it is written: what a killed writer left is told apart from a live
    one and removed at the next start (sweep_temporaries).
    """
    try:
        fd, tmp = _claim_temporary(path)
    except OSError as exc:
        raise _naming(exc, path) from None
    try:
        with os.fdopen(fd, "wb") as handle:
            try:
                os.chmod(tmp, path.stat().st_mode & 0o7777)
            except FileNotFoundError:
                pass
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())
            os.replace(tmp, path)
    except BaseException as exc:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        if isinstance(exc, OSError):
            # The file that could not be written, not its temporary: that one is gone.
            raise _naming(exc, path) from None
        raise


# Errors of a disk that takes nothing more: no room (or quota, or a file size limit), or mounted read-only.
DISK_FULL = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG)
DISK_REFUSALS = (*DISK_FULL, errno.EROFS)


def _naming(exc: OSError, path: Path) -> OSError:
    """`exc` naming `path` where it names no file, or only the temporary written for it."""
    named = os.fsdecode(exc.filename) if exc.filename is not None else ""
    if exc.errno is None or (named and not _TEMPORARY.fullmatch(Path(named).name)):
        return exc
    return OSError(exc.errno, exc.strerror, str(path))


def disk_refusal(exc: BaseException) -> str | None:
    """Why the disk refused a write, naming the file where the error does; None for any other error."""
    number = getattr(exc, "errno", None)
    if number not in DISK_REFUSALS:
        return None
    reason = "the file system is read-only" if number == errno.EROFS else f"there is no room left on the disk " \
             f"({os.strerror(number)})"
    where = getattr(exc, "filename", None)
    return f"{reason}: {where} could not be written" if where else reason


# Errors of a file system whose server cannot be reached: a share whose server went away (the mount is still
# there), a handle the server no longer knows, a server host that is down.
DISK_UNREACHABLE = (errno.ENOTCONN, errno.ESTALE, errno.EHOSTDOWN)


def disk_unreachable(exc: BaseException) -> str | None:
    """Why a file or folder could not be read or written because its share cannot be reached, naming it where
    the error does; None for any other error."""
    number = getattr(exc, "errno", None)
    if number not in DISK_UNREACHABLE:
        return None
    where = getattr(exc, "filename", None)
    place = f"the share of {where}" if where else "a share"
    return f"{place} cannot be reached ({os.strerror(number)}): mount it again, or bring its server back"


# Below this much free room a result log keeps no picture for long, and soon no record.
LOW_ROOM_BYTES = 1 << 20


def disk_warning(folder: Path) -> str | None:
    """What a run that keeps its results in `folder` must be told of its disk before it starts (read-only, or
    all but full), naming the folder; None when it takes writes."""
    try:
        found = os.statvfs(folder)
    except OSError as exc:
        return f"the artifacts folder {folder} cannot be used: {exc}"
    if found.f_flag & os.ST_RDONLY:
        return f"the artifacts folder {folder} is on a read-only file system"
    free = found.f_bavail * found.f_frsize
    if free < LOW_ROOM_BYTES:
        return f"the disk of the artifacts folder {folder} is full ({free >> 10} KB free)"
    return None


def _claim_temporary(path: Path) -> tuple[int, Path]:
    """A new temporary for `path`, open and locked; one swept away before it was locked is made anew."""
    for _ in range(100):
        tmp = path.with_name(f".{path.name}.{os.getpid()}.{secrets.token_hex(4)}{_TEMPORARY_SUFFIX}")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            mine, there = os.fstat(fd), os.stat(tmp)
            if (mine.st_dev, mine.st_ino) == (there.st_dev, there.st_ino):
                return fd, tmp
        except OSError:
            pass
        os.close(fd)
    raise OSError(f"could not make a temporary file beside {path}: each one was taken at once")


def sweep_temporaries(folder: Path | None = None) -> int:
    """Removes the temporaries of write_atomic in `folder` (site.yaml's, by default) that no live writer
    holds, as a killed save leaves them; returns how many."""
    folder = Path(folder) if folder is not None else config_path().parent
    try:
        names = [name for name in os.listdir(folder) if _TEMPORARY.fullmatch(name)]
    except OSError:
        return 0
    removed = 0
    for name in names:
        try:
            fd = os.open(folder / name, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.unlink(folder / name)
            removed += 1
        except OSError:
            pass  # still being written, or gone
        finally:
            os.close(fd)
    return removed


def save_raw(raw: dict) -> Path:
    """Writes `raw` whole as the file load_config reads, atomically; returns its path."""
    if not isinstance(raw, dict):
        raise TypeError(f"save_raw needs a mapping, got {type(raw).__name__}")
    path = config_path()
    path.parent.mkdir(parents=True, exist_ok=True)
    text = yaml.safe_dump(raw, allow_unicode=True, sort_keys=False)
    write_atomic(path, lambda handle: handle.write(text.encode("utf-8")))
    return path


def artifacts_root() -> Path:
    return load_config().artifacts_dir


# In a server: the site as it loaded it (a settings change swaps it). What a request needs of site.yaml is taken from
# there, never read again from the file, whose folder may be on a share that does not answer.
_site_in_use = None


def read_site_from(site_in_use) -> None:
    """From now on, what is looked up in site.yaml is looked up in `site_in_use()` (a SiteConfig, or None while
    none is loaded)."""
    global _site_in_use
    _site_in_use = site_in_use


def _site_raw() -> dict:
    site = _site_in_use() if _site_in_use is not None else None
    return site.raw if site is not None else _read(config_path())


def weights_root() -> Path:
    """Searched before the download cache: <weights root>/<module>/<file>."""
    return (homespots.env_path("WEIGHTS_DIR")
            or _site_value(_site_raw(), "weights_dir")
            or _default_root("weights"))


_DUDUZ_ASSETS = {
    # key in the result: (environment name after OXBEL_, default under the cache folder)
    "sam_dir": ("DUDUZ_SAM_DIR", "sam"),
    "teacher": ("DUDUZ_TEACHER", "teacher.pth"),
    "imagenet_dir": ("DUDUZ_IMAGENET", "imagenet"),
    "logic_ckpt_dir": ("DUDUZ_CKPT", "logic_ckpt"),
}


def duduz_train_assets() -> dict:
    """Paths of the duduz training assets, as text; always holds logic_ckpt_dir."""
    recorded = _read(config_path()).get("duduz")
    recorded = recorded if isinstance(recorded, dict) else {}
    assets = {}
    for key, (env_name, default) in _DUDUZ_ASSETS.items():
        value = homespots.env_path(env_name) or recorded.get(key) or homespots.cache_dir() / "duduz" / default
        assets[key] = str(value)
    return assets


# The longest time a thread or a socket can wait (a few centuries): a time-out, pause or interval beyond it
# fails inside the run that waits for it.
LONGEST_WAIT_S = threading.TIMEOUT_MAX

# The "runtime" block of site.yaml; every key optional.
RUNTIME_DEFAULTS = {
    "queue_size": 4,
    "queue_policy": "drop_oldest",
    "heartbeat_s": 2.0,
    "retries": 5,
    "backoff_s": 1.0,
    "recovery_pause_s": 10.0,
    "join_timeout_s": 10.0,
}
QUEUE_POLICIES = ("drop_oldest", "drop_newest", "block")
# The least each runtime number may be, and whether that least is allowed itself.
_RUNTIME_FLOORS = {"queue_size": (1, True), "heartbeat_s": (0, False)}


def runtime_settings(site) -> dict:
    """The runtime block of `site` (anything with `raw` and `path`) with its defaults. ValueError naming the
    key for a value no run could work with: one of the wrong kind, a queue policy that is none, a number below
    what it counts."""
    raw = getattr(site, "raw", None) or {}
    block = raw.get("runtime") if isinstance(raw, dict) else None
    path = getattr(site, "path", SITE_FILENAME)
    if block is None:
        block = {}
    elif not isinstance(block, dict):
        # Its keys written as a list ("- queue_size: 8") would all be left at their defaults without a word.
        raise ConfigError(f"{path}: 'runtime' must be a mapping, got {type(block).__name__}"
                          f"{_FIX_INDENT}fix: write its keys indented under 'runtime:' without a '-' before them")
    settings = {key: block.get(key, default) for key, default in RUNTIME_DEFAULTS.items()}
    for key, default in RUNTIME_DEFAULTS.items():
        value = settings[key]
        if key == "queue_policy":
            if value not in QUEUE_POLICIES:
                raise _runtime_error(path, key, f"one of {', '.join(QUEUE_POLICIES)}", value, default)
            continue
        wanted = "a whole number" if isinstance(default, int) else "a number"
        try:
            settings[key] = number = type(default)(value)
        except (TypeError, ValueError, OverflowError):
            raise _runtime_error(path, key, wanted, value, default) from None
        if isinstance(default, int) and isinstance(value, float) and value != number:
            raise _runtime_error(path, key, wanted, value, default)  # 2.5 would be cut to 2 without a word
        floor, floor_allowed = _RUNTIME_FLOORS.get(key, (0, True))
        if isinstance(value, bool) or not math.isfinite(number) or number < floor or (
                number == floor and not floor_allowed):
            bound = f"{floor} or more" if floor_allowed else f"more than {floor}"
            raise _runtime_error(path, key, f"{wanted} of {bound}", value, default)
        if key.endswith("_s") and number > LONGEST_WAIT_S:
            raise _runtime_error(path, key, f"{wanted} of at most {LONGEST_WAIT_S:.0f} (seconds)", value, default)
    return settings


def _runtime_error(path, key: str, wanted: str, value, default) -> ValueError:
    return ConfigError(f"{path}: 'runtime.{key}' must be {wanted}, got {value!r}"
                       f"{_FIX_INDENT}fix: correct it, or remove it for the default {default}")


# Bounds on what outside input may cost, in the units their keys name; a site
# whose cameras or packages are larger raises them under 'site:' in site.yaml.
LIMITS = {
    "max_image_megapixels": 100,   # a decoded picture; far above any line camera
    "max_upload_mb": 512,          # a package import or the images of one teach request
}


def limit(key: str, site: SiteConfig | None = None) -> float:
    """The site's bound `key` of LIMITS: site.yaml's positive number, else the default; as `site` holds it where
    one is given, else as the site in use holds it (a server's, loaded at its start or save: a picture a camera
    reads in a run or a capture is bounded without a read of the file, whose folder may not answer), else read
    from the file now."""
    default = LIMITS[key]
    try:
        value = ((site.raw if site is not None else _site_raw()).get("site") or {}).get(key)
    except ConfigError:
        return default
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
        return default
    return value


def token_problem(token: str) -> str | None:
    """Why `token` cannot guard the server, or None. A browser sends only ISO-8859-1 in a header and HTTP
    reads it so; visible ASCII alone means the same bytes on every side, the dashboard's included."""
    if token and all("!" <= ch <= "~" for ch in token):
        return None
    return ("the token must be visible ASCII characters only (letters, digits, punctuation; no spaces and no "
            "other scripts): a browser cannot send any other in a header"
            f"{_FIX_INDENT}fix: choose a token such as line7-9f3k2q")


# The keys read from each block of site.yaml other than io (factory.validate checks that one).
_SITE_KEYS = {
    "site": ("artifacts_dir", "weights_dir", *LIMITS),
    "runtime": tuple(RUNTIME_DEFAULTS),
    "duduz": tuple(_DUDUZ_ASSETS),
}
TOP_LEVEL_KEYS = ("site", "io", "runtime", "duduz")


def unread_keys(raw: dict) -> list[str]:
    """A sentence for each key of site.yaml outside io that nothing reads (a misspelt one is kept and
    ignored), with the keys that are read there."""
    found = [f"{key} is not read; site.yaml takes: {', '.join(TOP_LEVEL_KEYS)}"
             for key in raw if key not in TOP_LEVEL_KEYS]
    for block, known in _SITE_KEYS.items():
        section = raw.get(block)
        if isinstance(section, dict):
            found += [f"{block}.{key} is not read; the {block} block takes: {', '.join(known)}"
                      for key in section if key not in known]
    return found
