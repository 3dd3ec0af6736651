import errno
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import cv2
import numpy as np
import pytest

from oxbel.io import factory
from oxbel.io.camera import hotdir
from oxbel.io.camera.base import CameraError
from oxbel.io.camera.hotdir import HotdirCamera
from oxbel.io.camera.push import PushCamera

from ...conftest import wait_for
from ...syscalls import first, needs_strace, synced_between, traced


def image_bytes(value: int, suffix: str = ".png", shape=(6, 8)) -> bytes:
    image = np.zeros(shape + (3,), np.uint8)
    image[..., 0] = value
    image[..., 2] = np.arange(shape[1], dtype=np.uint8)
    ok, encoded = cv2.imencode(suffix, image)
    assert ok
    return encoded.tobytes()


def drop(folder: Path, name: str, value: int = 1) -> Path:
    path = folder / name
    path.write_bytes(image_bytes(value, Path(name).suffix.lower() or ".png"))
    return path


@pytest.fixture
def folder(tmp_path) -> Path:
    path = tmp_path / "in"
    path.mkdir()
    return path


@pytest.fixture
def make(folder):
    """Builds cameras on the watch folder and closes them after the test."""
    made = []

    def build(**params):
        params.setdefault("path", str(folder))
        params.setdefault("poll_ms", 5)
        camera = HotdirCamera(params)
        made.append(camera)
        return camera

    yield build
    for camera in made:
        camera.close()


@pytest.fixture
def clock(monkeypatch):
    now = [1_700_000_000.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    return now


def test_factory_builds_the_watch_folder_camera(folder):
    camera = factory.build_camera({"camera": {"driver": "hotdir", "params": {"path": str(folder)}}})
    assert type(camera) is HotdirCamera and isinstance(camera, PushCamera)
    assert (camera._folder, camera._processed_dir, camera._seen, camera._sizes, camera._decode_fails) == (
        None, None, set(), {}, {})
    assert hotdir._EXTS == {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"}


@pytest.mark.parametrize(
    "params, message",
    [
        ({}, "HotdirCamera: 'path' parameter is required"),
        ({"path": ""}, "HotdirCamera: 'path' parameter is required"),
        ({"path": "{tmp}/missing"}, "HotdirCamera: watch folder not found: {tmp}/missing"),
    ],
)
def test_open_refuses_a_missing_folder(tmp_path, params, message):
    params = {k: v.format(tmp=tmp_path) for k, v in params.items()}
    camera = HotdirCamera(params)
    with pytest.raises(CameraError) as raised:
        camera.open()
    assert str(raised.value) == message.format(tmp=tmp_path)
    assert camera._opened is False and camera._rx_thread is None
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("spelling", ["same", "dot", "parent", "link"])
def test_processed_folder_may_not_be_the_watch_folder(folder, make, spelling):
    other = {
        "same": folder,
        "dot": folder / ".",
        "parent": folder / "sub" / "..",
        "link": folder.parent / "alias",
    }[spelling]
    if spelling == "link":
        other.symlink_to(folder)
    drop(folder, "x.png")
    camera = make(processed_dir=str(other), ready_policy="none")
    with pytest.raises(CameraError, match="^HotdirCamera: processed_dir .* is the watch folder itself"):
        camera.open()
    assert camera._opened is False and camera._rx_thread is None
    assert (folder / "x.png").exists()


@pytest.mark.parametrize(
    "after, processed, created",
    [
        ("move", None, "in/_processed"),
        ("MOVE", "{tmp}/in/done/deep", "in/done/deep"),
        ("move", "{tmp}/done", "done"),  # made by hand beforehand
        ("delete", None, None),
        ("keep", None, None),
        ("archive", "{tmp}/done", None),
    ],
)
def test_open_creates_the_processed_folder_only_for_move(tmp_path, folder, make, after, processed, created):
    params = {"after": after}
    if processed:
        params["processed_dir"] = processed.format(tmp=tmp_path)
    if processed and created == "done":
        (tmp_path / "done").mkdir()
    camera = make(**params)
    camera.open()
    dirs = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_dir())
    if created:
        assert (tmp_path / created).is_dir() and camera._processed_dir == tmp_path / created
    else:
        assert dirs == ["in"] and camera._processed_dir is None


def test_processed_folder_that_cannot_be_made_is_an_os_error(folder, make):
    (folder / "file").write_text("")
    with pytest.raises(OSError) as raised:
        make(processed_dir=str(folder / "file" / "done")).open()
    assert not isinstance(raised.value, CameraError)


@pytest.mark.parametrize("missing", ["share/done", "share"])
def test_a_missing_processed_folder_outside_the_watch_folder_is_not_made(tmp_path, make, missing):
    # Under a share that is not mounted it would be made on the local disk and fill it unseen.
    wanted = tmp_path / missing
    with pytest.raises(CameraError, match=f"^HotdirCamera: processed folder not found: {wanted} - create it"):
        make(processed_dir=str(wanted)).open()
    assert not (tmp_path / "share").exists()


@pytest.mark.parametrize(
    "extensions, expected",
    [
        (None, ["b.JPEG", "c.jpg", "x.PNG"]),
        ([], ["b.JPEG", "c.jpg", "x.PNG"]),
        (["PNG", "jpg"], ["c.jpg", "x.PNG"]),
        ([".done"], ["x.png.done"]),
    ],
)
def test_scan_takes_image_files_of_the_accepted_suffixes(folder, make, extensions, expected):
    for name in ["x.PNG", "x.png.done", "x.txt", ".png", "noext", "b.JPEG", "c.jpg"]:
        (folder / name).write_bytes(b"1")
    (folder / "y.png").mkdir()
    camera = make(extensions=extensions)
    camera._prepare()
    assert sorted(p.name for p in camera._scan()) == sorted(expected)


def test_scan_is_oldest_first_then_by_name_and_skips_seen(folder, make):
    for name, mtime in [("b.png", 2000), ("a.png", 2000), ("c.png", 1999), ("d.png", 500)]:
        drop(folder, name)
        os.utime(folder / name, (mtime, mtime))
    camera = make()
    camera._prepare()
    camera._seen.add(str(folder / "d.png"))
    assert [p.name for p in camera._scan()] == ["c.png", "a.png", "b.png"]


def test_scan_orders_by_name_when_a_file_vanishes(folder, make, monkeypatch):
    for name, mtime in [("b.png", 1), ("a.png", 2)]:
        drop(folder, name)
        os.utime(folder / name, (mtime, mtime))
    real_stat = os.stat

    def flaky(path, *args, **kwargs):
        if str(path).endswith("b.png"):
            raise FileNotFoundError(errno.ENOENT, "gone", str(path))
        return real_stat(path, *args, **kwargs)

    camera = make()
    camera._prepare()
    monkeypatch.setattr(os, "stat", flaky)
    assert [p.name for p in camera._scan()] == ["a.png", "b.png"]


# Steps: (clock offset in seconds, file size or None for no file, sentinel present, expected readiness).
READY_CASES = {
    "stable: seen twice at one size, 300 ms apart": ({}, [(0, 10, False, False), (0.299, 10, False, False),
                                                          (0.301, 10, False, True)]),
    "stable: exactly stable_ms counts": ({"stable_ms": 250}, [(0, 10, False, False), (0.25, 10, False, True)]),
    "stable: a new size starts the count again": ({}, [(0, 10, False, False), (0.25, 20, False, False),
                                                       (0.5, 20, False, False), (0.551, 20, False, True)]),
    "stable: a later sighting does not move the start": ({}, [(0, 10, False, False), (0.2, 10, False, False),
                                                              (0.301, 10, False, True)]),
    "stable: an empty file counts its time like any size": ({}, [(0, 0, False, False), (0.301, 0, False, True)]),
    "stable: a missing file is not ready": ({}, [(0, None, False, False)]),
    "stable: stable_ms as text": ({"stable_ms": "62.5"}, [(0, 5, False, False), (0.0625, 5, False, True)]),
    "unknown policy acts as stable": ({"ready_policy": "careful"}, [(0, 5, False, False), (0.301, 5, False, True)]),
    "sentinel: waits for the sentinel only": ({"ready_policy": "Sentinel"}, [(0, 0, False, False),
                                                                            (9, 10, False, False),
                                                                            (9, 10, True, True)]),
    "sentinel: own suffix": ({"ready_policy": "sentinel", "sentinel_ext": "ok"}, [(0, 10, True, True)]),
    "none: at once, even empty": ({"ready_policy": "NONE"}, [(0, 0, False, True)]),
}


@pytest.mark.parametrize("params, steps", READY_CASES.values(), ids=READY_CASES.keys())
def test_ready_policy(folder, make, clock, params, steps):
    camera = make(**params)
    fpath = folder / "x.png"
    start = clock[0]
    ext = params.get("sentinel_ext", ".done")
    for offset, size, sentinel, expected in steps:
        clock[0] = start + offset
        if size is None:
            fpath.unlink(missing_ok=True)
        else:
            fpath.write_bytes(b"\0" * size)
        sentinel_path = folder / ("x.png" + ext)
        if sentinel:
            sentinel_path.write_text("")
        else:
            sentinel_path.unlink(missing_ok=True)
        assert camera._is_ready(fpath) is expected, (offset, size, sentinel)


def test_consumed_frame_and_its_metadata(tmp_path, monkeypatch, make):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in" / "x.png").write_bytes(image_bytes(42))
    st = os.stat(tmp_path / "in" / "x.png")
    camera = make(path="in", ready_policy="none", after="delete")
    camera.open()
    image = camera.grab()
    assert image.dtype == np.uint8 and image.shape == (6, 8, 3) and image[0, 0, 0] == 42
    assert camera.last_metadata == {"source_file": "x.png", "source_path": os.path.join("in", "x.png"),
                                    "source_id": f"{st.st_dev}:{st.st_ino}:{st.st_size}:{st.st_mtime_ns}"}
    wait_for(lambda: not (tmp_path / "in" / "x.png").exists())
    thread = camera._rx_thread
    assert thread.name == "rx-HotdirCamera" and thread.daemon


def test_grey_and_alpha_files_become_bgr(folder, make):
    cv2.imwrite(str(folder / "grey.png"), np.full((3, 4), 9, np.uint8))
    cv2.imwrite(str(folder / "alpha.png"), np.full((3, 4, 4), 200, np.uint8))
    camera = make(ready_policy="none", timeout_s=3)
    camera.open()
    shapes = {camera.grab().shape, camera.grab().shape}
    assert shapes == {(3, 4, 3)}


class SlowWriter(threading.Thread):
    """Copies an image into the folder in chunks, pausing between them as an FTP upload does."""

    def __init__(self, data: bytes, target: Path, chunks=8, pause=0.04):
        super().__init__()
        self.data, self.target, self.chunks, self.pause = data, target, chunks, pause

    def run(self):
        step = -(-len(self.data) // self.chunks)
        with open(self.target, "wb") as out:
            for start in range(0, len(self.data), step):
                out.write(self.data[start:start + step])
                out.flush()
                time.sleep(self.pause)


@pytest.mark.parametrize("suffix", [".png", ".jpg"])
def test_slow_writer_never_yields_half_an_image(folder, make, suffix):
    # Large enough that every chunk is a visible part of the picture.
    rng = np.random.default_rng(5)
    picture = rng.integers(0, 255, (120, 160, 3), dtype=np.uint8)
    data = cv2.imencode(suffix, picture)[1].tobytes()
    full = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    camera = make(stable_ms=150, after="delete")
    camera.open()
    writer = SlowWriter(data, folder / ("part" + suffix))
    writer.start()
    # Asked all the while the writer writes, however long a busy machine makes that: a frame taken meanwhile
    # would be half the picture. The whole one then comes once the file has stood still for stable_ms.
    frame = None
    while frame is None and writer.is_alive():
        frame = camera._receive(0.05)
    writer.join()
    if frame is None:
        frame = camera._receive(30.0)
    assert frame is not None and np.array_equal(frame[0], full)
    assert camera._receive(0.3) is None


@pytest.mark.parametrize(
    "content, policy, reason",
    [(os.urandom(64), "sentinel", "cannot decode the image (corrupt or unsupported format?)"),
     (b"", "none", "the file is empty")],
    ids=["random bytes", "empty file"],
)
def test_undecodable_file_is_tried_three_times_then_left(folder, make, caplog, content, policy, reason):
    bad = folder / "bad.png"
    bad.write_bytes(content)
    (folder / "bad.png.done").write_text("")
    camera = make(ready_policy=policy, after="delete")
    camera._prepare()
    with caplog.at_level(logging.DEBUG, logger="oxbel.camera.hotdir"):
        assert [camera._consume(bad) for _ in range(3)] == [False, False, False]
    assert [r.getMessage() for r in caplog.records] == [
        f"{reason} — 재시도 1/3: {bad}",
        f"{reason} — 재시도 2/3: {bad}",
        f"{reason} - excluded after 3 failures: {bad}",
    ]
    assert [r.levelname for r in caplog.records] == ["DEBUG", "DEBUG", "WARNING"]
    assert camera._scan() == [] and bad.exists() and camera._decode_fails == {str(bad): 3}


@pytest.mark.parametrize("policy", ["none", "stable"])
def test_an_excluded_upload_that_completes_later_gets_new_tries(folder, make, policy):
    # The sender paused beyond every try; the file stays excluded while it is
    # unchanged and is taken up again once the rest of it arrives.
    data = image_bytes(9, shape=(64, 64))
    upload = folder / "slow.png"
    upload.write_bytes(data[: len(data) // 2])
    camera = make(ready_policy=policy, stable_ms=10, max_decode_retries=2, after="delete")
    camera.open()
    wait_for(lambda: str(upload) in camera._seen)
    assert camera._receive(0.2) is None and str(upload) in camera._seen
    with open(upload, "ab") as handle:
        handle.write(data[len(data) // 2:])
    assert camera._receive(3.0)[0][0, 0, 0] == 9
    wait_for(lambda: not upload.exists())


def test_files_that_leave_the_folder_are_forgotten(folder, make):
    bad = folder / "bad.png"
    bad.write_bytes(b"junk")
    camera = make(ready_policy="none", after="keep", max_decode_retries=100)
    camera.open()
    kept = drop(folder, "kept.png", 3)
    assert camera._receive(3.0)[0][0, 0, 0] == 3
    wait_for(lambda: str(kept) in camera._seen and str(bad) in camera._decode_fails)
    kept.unlink()
    bad.unlink()
    wait_for(lambda: (camera._seen, camera._decode_fails, camera._sizes) == (set(), {}, {}))
    drop(folder, "kept.png", 4)  # a new file under an old name is a new file
    assert camera._receive(3.0)[0][0, 0, 0] == 4


def test_receiver_keeps_consuming_after_excluding_a_file(folder, make, caplog):
    (folder / "empty.png").write_bytes(b"")
    os.utime(folder / "empty.png", (1, 1))
    drop(folder, "good.png", 5)
    camera = make(ready_policy="none", after="delete", max_decode_retries="2")
    with caplog.at_level(logging.WARNING, logger="oxbel.camera.hotdir"):
        camera.open()
        assert camera.grab()[0, 0, 0] == 5
        wait_for(lambda: any("excluded after 2 failures" in r.getMessage() for r in caplog.records))
    drop(folder, "later.png", 6)
    assert camera.grab()[0, 0, 0] == 6
    assert (folder / "empty.png").exists() and camera._rx_thread.is_alive()


@pytest.mark.parametrize("retries, attempts", [(1, 1), (0, 1), (2.9, 2)])
def test_read_errors_count_as_failed_attempts(folder, make, monkeypatch, caplog, retries, attempts):
    target = drop(folder, "x.png")
    real = os.open

    def failing(path, *args, **kwargs):
        if str(path) == str(target):
            raise OSError(errno.EIO, "Input/output error", str(path))
        return real(path, *args, **kwargs)

    monkeypatch.setattr(os, "open", failing)
    camera = make(ready_policy="none", max_decode_retries=retries)
    camera._prepare()
    with caplog.at_level(logging.WARNING, logger="oxbel.camera.hotdir"):
        for _ in range(attempts):
            assert camera._consume(target) is False
    (record,) = caplog.records
    assert record.getMessage() == (
        f"cannot read the file: [Errno 5] Input/output error: '{target}' - excluded after {attempts} failures: {target}")
    assert str(target) in camera._seen


def test_a_retry_limit_beyond_a_c_integer_never_excludes(folder, make):
    bad = folder / "bad.png"
    bad.write_bytes(b"not an image")
    camera = make(ready_policy="none", max_decode_retries=10**30)
    camera._prepare()
    assert [camera._consume(bad) for _ in range(2)] == [False, False]
    assert camera._scan() == [bad] and camera._decode_fails == {str(bad): 2}


_LOCKED_FILE_CHILD = """
import json, sys
from pathlib import Path
from oxbel.io.camera.hotdir import HotdirCamera
folder = Path(sys.argv[1])
camera = HotdirCamera({"path": str(folder), "ready_policy": "stable", "stable_ms": 0, "after": "keep"})
camera._prepare()
locked = folder / "locked.png"
results = [camera._consume(locked), camera._consume(locked), camera._consume(locked)]
print(json.dumps({"results": results, "fails": camera._decode_fails, "seen": sorted(camera._seen),
                  "sizes": sorted(camera._sizes)}))
"""


def test_file_held_by_its_sender_is_not_a_failure(tmp_path):
    # A read refused with PermissionError only means "not complete yet". Root
    # reads anything, so as root the check runs in a child without capabilities.
    command = [sys.executable, "-c", _LOCKED_FILE_CHILD, str(tmp_path)]
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("running as root and setpriv is missing: cannot make a file unreadable")
        command = [setpriv, "--bounding-set=-all", "--inh-caps=-all"] + command
    locked = tmp_path / "locked.png"
    locked.write_bytes(image_bytes(3))
    locked.chmod(0)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    # Ready by size both times after the first sighting; every read refused, nothing counted.
    assert report == {"results": [False, False, False], "fails": {}, "seen": [], "sizes": [str(locked)]}


@pytest.mark.parametrize(
    "after, left, processed",
    [
        ("move", [], ["x.png"]),
        ("delete", [], None),
        ("keep", ["x.png", "x.png.done"], None),
        ("whatever", ["x.png", "x.png.done"], None),
    ],
)
def test_disposal_with_sentinel(folder, make, after, left, processed):
    drop(folder, "x.png")
    (folder / "x.png.done").write_text("")
    camera = make(ready_policy="sentinel", after=after)
    camera.open()
    assert camera._receive(3.0)[1]["source_file"] == "x.png"
    wait_for(lambda: sorted(p.name for p in folder.iterdir() if p.is_file()) == left)
    if processed is not None:
        assert sorted(p.name for p in (folder / "_processed").iterdir()) == processed
    if after in ("keep", "whatever"):
        assert camera._receive(0.1) is None
        camera.close()
        camera.open()
        assert camera._receive(3.0)[1]["source_file"] == "x.png"


@pytest.mark.parametrize("name", ["x.png", os.fsdecode(b"caf\xe9.png")], ids=["plain", "not utf-8"])
def test_move_never_overwrites(folder, make, clock, name):
    camera = make(ready_policy="none")
    camera._prepare()
    done = folder / "_processed"
    stem = Path(name).stem
    stamp = int(clock[0] * 1000)
    (done / name).write_bytes(b"first")
    (done / f"{stem}_{stamp}.png").write_bytes(b"second")
    (done / f"{stem}_{stamp}_1.png").write_bytes(b"third")
    for value in (7, 8):
        camera._dispose(drop(folder, name, value))
    assert (done / name).read_bytes() == b"first"
    assert (done / f"{stem}_{stamp}.png").read_bytes() == b"second"
    assert (done / f"{stem}_{stamp}_1.png").read_bytes() == b"third"
    assert (done / f"{stem}_{stamp}_2.png").read_bytes() == image_bytes(7)
    assert (done / f"{stem}_{stamp}_3.png").read_bytes() == image_bytes(8)
    assert not (folder / name).exists()


@pytest.mark.parametrize("stem", ["a" * 245, "가" * 81 + "a"], ids=["ascii", "three-byte characters"])
def test_a_long_name_that_clashes_is_shortened_to_fit(folder, make, clock, stem):
    # Legal names of 249 and 248 bytes; "_<ms>" added would pass 255 bytes.
    name = stem + ".png"
    camera = make(ready_policy="none")
    camera._prepare()
    done = folder / "_processed"
    (done / name).write_bytes(b"first")
    camera._dispose(drop(folder, name, 7))
    assert not (folder / name).exists() and str(folder / name) not in camera._seen
    (moved,) = set(os.listdir(done)) - {name}
    tail = f"_{int(clock[0] * 1000)}.png"
    assert moved.endswith(tail) and stem.startswith(moved[: -len(tail)])
    assert 250 <= len(moved.encode("utf-8")) <= 255  # cut on a character boundary: still valid UTF-8
    assert (done / moved).read_bytes() == image_bytes(7)


def test_rename_noreplace_refuses_an_existing_target(tmp_path):
    (tmp_path / "a").write_text("new")
    (tmp_path / "b").write_text("old")
    with pytest.raises(FileExistsError):
        hotdir._rename_noreplace(tmp_path / "a", tmp_path / "b")
    assert (tmp_path / "b").read_text() == "old" and (tmp_path / "a").exists()
    hotdir._rename_noreplace(tmp_path / "a", tmp_path / "c")
    assert (tmp_path / "c").read_text() == "new" and not (tmp_path / "a").exists()


def test_move_across_file_systems_goes_through_a_temporary_name(folder, make, monkeypatch):
    real = hotdir._rename_noreplace
    calls = []

    def other_device(src, dst):
        calls.append((Path(src).parent.name, Path(dst).name))
        if Path(src).parent == folder:
            raise OSError(errno.EXDEV, "Invalid cross-device link", str(src))
        return real(src, dst)

    monkeypatch.setattr(hotdir, "_rename_noreplace", other_device)
    camera = make(ready_policy="none")
    camera._prepare()
    done = folder / "_processed"
    (done / "x.png").write_bytes(b"earlier")
    camera._dispose(drop(folder, "x.png", 9))
    (moved,) = [p for p in done.iterdir() if p.name != "x.png"]
    assert moved.name.startswith("x_") and moved.read_bytes() == image_bytes(9)
    assert (done / "x.png").read_bytes() == b"earlier"
    assert not (folder / "x.png").exists()
    # The copy lands under a hidden name that no scan accepts, then is renamed in place.
    assert calls[-1][0] == "_processed" and calls[-1][1] == moved.name
    assert calls[-2][0] == "in"


def test_interrupt_while_cleaning_up_a_failed_copy_is_not_swallowed(folder, make, monkeypatch):
    def other_device(src, dst):
        raise OSError(errno.EXDEV, "Invalid cross-device link", str(src))

    def disk_full(src, dst):
        raise OSError(errno.ENOSPC, "No space left on device", str(dst))

    def interrupted(path):
        raise KeyboardInterrupt

    monkeypatch.setattr(hotdir, "_rename_noreplace", other_device)
    monkeypatch.setattr(shutil, "copy2", disk_full)
    camera = make(ready_policy="none")
    camera._prepare()
    fpath = drop(folder, "x.png")
    monkeypatch.setattr(os, "unlink", interrupted)
    with pytest.raises(KeyboardInterrupt):
        camera._dispose(fpath)


def test_failed_move_warns_and_never_consumes_again(folder, make, caplog):
    camera = make(ready_policy="none")
    camera.open()
    shutil.rmtree(folder / "_processed")
    with caplog.at_level(logging.WARNING, logger="oxbel.camera.hotdir"):
        drop(folder, "x.png", 4)
        assert camera._receive(3.0)[0][0, 0, 0] == 4
        wait_for(lambda: caplog.records)
    (record,) = caplog.records
    assert record.getMessage().startswith(f"post-processing failed (move): {folder / 'x.png'} (")
    assert camera._receive(0.2) is None
    assert (folder / "x.png").exists() and str(folder / "x.png") in camera._seen


# Found by the receiver, a setting of the wrong shape would end it, and a run
# would wait for frames that never come: open() refuses it, touching no file.
@pytest.mark.parametrize("params, error, message", [
    ({"extensions": ".png"}, TypeError, r"^HotdirCamera: setting 'extensions' must be a list such as \['\.png'\], got '\.png'$"),
    *[({"sentinel_ext": ext}, ValueError, r"^sentinel_ext must be a plain suffix such as '\.done'")
      for ext in ["/../victim.png", "/x", "..", "sub/.done"]],
    ({"poll_ms": "fast"}, ValueError, r"^HotdirCamera: setting 'poll_ms' must be a number, got 'fast'$"),
    ({"stable_ms": None}, TypeError, r"^HotdirCamera: setting 'stable_ms' must be a number, got None$"),
    ({"max_decode_retries": "2.5"}, ValueError, r"^HotdirCamera: setting 'max_decode_retries' must be a whole number"),
])
def test_settings_of_the_wrong_shape_are_refused_at_open(tmp_path, folder, make, params, error, message):
    victim = tmp_path / "victim.png"
    victim.write_bytes(b"keep me")
    drop(folder, "x.png")
    camera = make(ready_policy="none", after="delete", **params)
    with pytest.raises(error, match=message):
        camera.open()
    assert not camera._opened and camera._rx_thread is None
    assert victim.read_bytes() == b"keep me" and (folder / "x.png").exists()


def test_vanished_watch_folder_is_waited_for_and_told_once(folder, make, caplog):
    camera = make(ready_policy="none", after="delete", poll_ms=5)
    with caplog.at_level(logging.DEBUG, logger="oxbel.camera.hotdir"):
        camera.open()
        folder.rmdir()
        wait_for(lambda: len(caplog.records) >= 5)  # several passes
        assert camera._rx_thread.is_alive()
        folder.mkdir()
        drop(folder, "back.png", 11)
        assert camera._receive(3.0)[0][0, 0, 0] == 11
    told = [(r.levelname, r.getMessage()) for r in caplog.records if r.levelno > logging.DEBUG]
    assert [level for level, _ in told] == ["WARNING", "INFO"]
    assert told[0][1].startswith("cannot list the watch folder (will retry): ")
    assert told[1][1] == f"the watch folder can be listed again: {folder}"


def test_burst_with_nobody_taking_frames(folder, make):
    for n in range(10):
        drop(folder, f"f{n}.png", n)
        os.utime(folder / f"f{n}.png", (1000 + n, 1000 + n))
    camera = make(ready_policy="none", after="delete", max_queue=4)
    camera.open()
    wait_for(lambda: not list(folder.iterdir()))
    wait_for(lambda: camera.dropped == 6)
    assert [int(camera._receive(0.01)[0][0, 0, 0]) for _ in range(4)] == [6, 7, 8, 9]


def test_close_during_a_long_idle_wait_returns_at_once(make):
    camera = make(poll_ms=60_000)
    camera.open()
    time.sleep(0.05)
    started = time.monotonic()
    camera.close()
    assert time.monotonic() - started < 10  # far from the minute's wait
    assert camera._folder is None and camera._opened is False


def test_close_and_reopen_start_afresh(folder, make):
    bad = folder / "bad.png"
    bad.write_bytes(b"junk")
    camera = make(ready_policy="none", after="keep", max_decode_retries=1)
    camera.open()
    wait_for(lambda: str(bad) in camera._seen)
    camera.close()
    assert (camera._seen, camera._sizes, camera._decode_fails) == (set(), {}, {})
    bad.write_bytes(image_bytes(12))
    camera.open()
    assert camera._receive(3.0)[0][0, 0, 0] == 12


# ------------------------------------------- in a run: originals kept until their result is written

def value_of(frame) -> int:
    image, _ = frame
    return -1 if image is None else int(image[0, 0, 0])


def names_in(path: Path) -> list:
    return sorted(p.name for p in path.iterdir() if p.is_file())


def test_a_kept_picture_leaves_the_folder_only_when_its_result_is_written(folder, make):
    for n in range(10):
        drop(folder, f"f{n}.png", n)
        os.utime(folder / f"f{n}.png", (1000 + n, 1000 + n))
    camera = make(ready_policy="none", max_queue=4)
    camera.keep_originals()
    camera.open()
    wait_for(lambda: len(camera._queue._dq) == 4)
    time.sleep(0.05)  # the receiver reads no further while the queue is full
    assert len(camera._taken) == 4 and camera.dropped == 0
    first = camera._receive(1.0)
    assert value_of(first) == 0 and names_in(folder) == [f"f{n}.png" for n in range(10)]
    camera.frame_done(first[1])
    assert "f0.png" not in names_in(folder) and names_in(folder / "_processed") == ["f0.png"]
    taken = [camera._receive(1.0) for _ in range(3)]
    camera.close()  # f1-f3 handed over but not answered, f4 read, the rest never read: all stay
    assert names_in(folder) == [f"f{n}.png" for n in range(1, 10)]
    for frame in taken:  # answered after the close, as a run's wind-down does
        camera.frame_done(frame[1])
    camera.open()
    assert [value_of(camera._receive(1.0)) for _ in range(4)] == [4, 5, 6, 7]


@pytest.mark.parametrize("stem", ["x", "a" * 250])  # the longest name a file system takes, mark and all
def test_an_answered_picture_is_put_away_under_its_own_name(folder, make, stem):
    drop(folder, f"{stem}.png", 1)
    camera = make(ready_policy="none")
    camera.keep_originals()
    camera.open()
    camera.frame_done(camera._receive(2.0)[1])
    moved = names_in(folder / "_processed")
    assert names_in(folder) == [] and len(moved) == 1 and moved[0].endswith(".png")
    assert stem.startswith(Path(moved[0]).stem)


def test_an_unreadable_kept_picture_is_an_error_frame_in_its_place(folder, make):
    drop(folder, "a.png", 1)
    (folder / "b.png").write_bytes(image_bytes(2)[:20])
    drop(folder, "c.png", 3)
    for n, name in enumerate(["a.png", "b.png", "c.png"]):
        os.utime(folder / name, (1000 + n, 1000 + n))
    camera = make(ready_policy="none", max_decode_retries=2, after="delete")
    camera.keep_originals()
    camera.open()
    frames = [camera._receive(2.0) for _ in range(3)]
    assert [value_of(f) for f in frames] == [1, -1, 3]
    assert frames[1][1]["source_file"] == "b.png"
    assert frames[1][1]["error"] == "cannot use the picture b.png: cannot decode the image (corrupt or unsupported " \
                                    "format?)"
    for frame in frames:
        camera.frame_done(frame[1])
    assert names_in(folder) == []


def test_pictures_answered_by_an_earlier_run_are_put_away_at_open_not_inspected(tmp_path, folder, make):
    (folder / "x.png.inspected").write_bytes(image_bytes(1))  # answered; the move was cut short
    (folder / "y.txt.inspected").write_bytes(b"none of ours")
    processed = folder / "_processed"
    processed.mkdir()
    stale, fresh = processed / ".x.png.abc123.part", processed / ".z.png.def456.part"
    stale.write_bytes(b"")
    fresh.write_bytes(b"")
    os.utime(stale, (1000, 1000))
    camera = make(ready_policy="none")
    camera.keep_originals()
    camera.open()
    wait_for(lambda: (processed / "x.png").exists())
    assert names_in(folder) == ["y.txt.inspected"] and camera._receive(0.2) is None
    assert not stale.exists() and fresh.exists()  # a copy under way in another camera is left alone


def test_a_failed_move_names_the_folder_and_leaves_the_picture_under_its_inspected_name(tmp_path, folder, make):
    done = tmp_path / "done"
    done.mkdir()
    drop(folder, "x.png", 1)
    camera = make(ready_policy="none", processed_dir=str(done))
    camera.keep_originals()
    camera.open()
    frame = camera._receive(2.0)
    done.rmdir()
    with pytest.raises(CameraError, match=f"^HotdirCamera: cannot move the inspected picture x.png to {done}: "):
        camera.frame_done(frame[1])
    assert names_in(folder) == ["x.png.inspected"] and camera._receive(0.2) is None


def test_a_folder_at_rest_is_listed_again_as_soon_as_it_changes(folder, make):
    camera = make(ready_policy="none")
    camera._folder = folder
    os.utime(folder, (1000, 1000))  # at rest long since
    assert camera._scan() == [] and camera._idle_state is not None
    drop(folder, "a.png")
    assert [p.name for p in camera._scan()] == ["a.png"]


_PUT_AWAY = """
import errno, os
from pathlib import Path
from oxbel.io.camera import hotdir

inbox, done = Path(os.environ["INBOX"]), Path(os.environ["DONE"])
real = hotdir._rename_noreplace

def other_device(src, dst):  # the processed folder is a share: a move there is a copy, then an unlink
    if Path(src).parent == inbox and Path(dst).parent == done:
        raise OSError(errno.EXDEV, "Invalid cross-device link", str(src))
    return real(src, dst)

hotdir._rename_noreplace = other_device
camera = hotdir.HotdirCamera({"path": str(inbox), "ready_policy": "none", "processed_dir": str(done), "poll_ms": 5})
camera.keep_originals()
camera.open()
image, meta = camera._receive(10.0)
with open(os.environ["RESULTS"], "a") as log:
    log.write(meta["source_file"] + "\\n")
arm()  # the result is written: from here on the picture is put away
camera.frame_done(meta)
camera.close()
"""


def test_a_power_cut_while_an_answered_picture_is_put_away_never_inspects_it_again(tmp_path, monkeypatch):
    from ...killpoints import assert_all_whole, cut_at_every_rename

    monkeypatch.setattr(hotdir, "_PART_STALE_S", 0.0)  # the cut was long ago when the line starts again
    picture = image_bytes(7)

    def prepare(site):
        for name in ("in", "done"):
            (site / name).mkdir()
        (site / "in" / "x.png").write_bytes(picture)
        return {"INBOX": str(site / "in"), "DONE": str(site / "done"), "RESULTS": str(site / "results")}

    def check(site):
        camera = HotdirCamera({"path": str(site / "in"), "ready_policy": "none", "processed_dir": str(site / "done"),
                               "poll_ms": 5})
        camera.keep_originals()
        camera.open()
        again = camera._receive(0.5)
        if again is not None:
            camera.frame_done(again[1])
        camera.close()
        # The one instant left: the result written, the picture not yet renamed to its inspected name.
        if again is not None and site.name != "before-1":
            raise AssertionError("the answered picture was inspected again")
        if names_in(site / "in") or os.listdir(site / "done") != ["x.png"]:
            raise AssertionError(f"left {names_in(site / 'in')} in the watch folder, {os.listdir(site / 'done')} "
                                 f"in the processed folder")
        if (site / "done" / "x.png").read_bytes() != picture:
            raise AssertionError("the moved picture is not whole")

    assert_all_whole(cut_at_every_rename(_PUT_AWAY, prepare, check, tmp_path), "putting away an answered picture")


@needs_strace
def test_a_picture_moved_to_another_file_system_is_on_the_disk_there_before_it_leaves(tmp_path):
    """The copy is the only one once the source is gone: a power cut must not take it."""
    shared = Path("/dev/shm")
    if not shared.is_dir() or shared.stat().st_dev == tmp_path.stat().st_dev:
        pytest.skip("no second file system (a tmpfs at /dev/shm) to move a picture across")
    with tempfile.TemporaryDirectory(dir=shared) as watch:
        source = drop(Path(watch), "x.png", 3)
        processed = tmp_path / "processed"
        processed.mkdir()
        calls = traced(f"""
            from pathlib import Path
            from oxbel.io.camera.hotdir import HotdirCamera
            camera = HotdirCamera({{"path": {watch!r}, "after": "move", "processed_dir": {str(processed)!r},
                                   "ready_policy": "none"}})
            camera._prepare()
            mark("start")
            camera._dispose(Path({str(source)!r}))
            mark("end")
        """, tmp_path)
        assert not source.exists() and (processed / "x.png").read_bytes() == image_bytes(3)
    copy = max(i for i, c in enumerate(calls) if c.name in ("write", "sendfile", "copy_file_range")
               and f"<{processed}/." in c.args)
    placed = first(calls, "the rename into place", lambda c: c.name.startswith(("rename", "link")) and
                   c.on(processed / "x.png"), copy)
    removed = first(calls, "the removal of the source", lambda c: c.name.startswith("unlink") and c.on(source))
    temporary = re.search(r"<([^>]*)>", calls[copy].args)[1]
    assert synced_between(calls, temporary, copy, placed), "the copy was put in place unsynced"
    assert synced_between(calls, processed, placed, removed), "the source went before the copy's name was synced"


@pytest.mark.parametrize("in_a_run", [True, False], ids=["in a run", "outside a run"])
def test_a_picture_over_the_sites_pixel_bound_is_never_decoded(folder, make, small_pixel_bound, caplog, in_a_run):
    big = folder / "big.png"
    big.write_bytes(image_bytes(1, shape=(40, 40)))
    os.utime(big, (1, 1))  # the oldest: taken first
    drop(folder, "small.png")
    camera = make(ready_policy="none", after="delete")
    if in_a_run:
        camera.keep_originals()
    with caplog.at_level(logging.WARNING, logger="oxbel.camera.hotdir"):
        camera.open()
        frame = camera._receive(5.0)
    if in_a_run:
        # The part is answered with an ERROR naming the picture, which then goes like any other.
        image, meta = frame
        assert image is None and meta["error"] == f"cannot use the picture big.png: {small_pixel_bound}"
        camera.frame_done(meta)
        assert not big.exists()
    else:
        # Left in the folder, and not tried again until it changes.
        assert frame[1]["source_file"] == "small.png"
        assert big.exists() and str(big) in camera._seen
    assert f"{big}: {small_pixel_bound}" in caplog.messages


def test_a_picture_that_waits_under_the_inspected_name_of_one_just_put_away_is_still_tried_again(
        folder, make, monkeypatch):
    """A sender that always writes cam.png: the waiting cam.png.inspected is moved away by a retry, and a newer
    cam.png answered at that moment cannot be put away either. The newer one waits in its turn."""
    monkeypatch.setattr(hotdir, "_RETRY_FIRST_S", 0.02)
    monkeypatch.setattr(hotdir, "_RETRY_MAX_S", 0.05)
    processed, real = folder / "_processed", hotdir._rename_noreplace
    full, newer, refused = [True], [], []

    def rename(src, dst):
        if full[0] and Path(dst).parent == processed:
            raise OSError(errno.ENOSPC, "No space left on device", str(dst))
        real(src, dst)
        if newer and Path(src).name == "cam.png.inspected" and Path(dst).parent == processed:
            # The run answers the newer picture while the retry is still on the older one.
            full[0] = True
            with pytest.raises(CameraError) as error:
                camera.frame_done(newer.pop()[1])
            refused.append(str(error.value))
            full[0] = False

    monkeypatch.setattr(hotdir, "_rename_noreplace", rename)
    drop(folder, "cam.png", 1)
    camera = make(ready_policy="none", max_queue=1)
    camera.keep_originals()
    camera.open()
    with pytest.raises(CameraError):
        camera.frame_done(camera._receive(2.0)[1])
    drop(folder, "cam.png", 2)
    newer.append(camera._receive(2.0))
    assert value_of(newer[0]) == 2
    full[0] = False
    wait_for(lambda: len(names_in(processed)) == 2, "both pictures put away")
    assert refused and names_in(folder) == [] and camera.put_aways_waiting == 0
