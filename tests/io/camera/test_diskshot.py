"""Folder camera: replays real image files written to tmp_path.

Each image has its own width, so a frame tells which file it came from even
after lossy compression.
"""

import os

import cv2
import numpy as np
import pytest

from oxbel.io import factory
from oxbel.io.camera.base import CameraDriver, CameraError, CameraExhausted, FrameUnreadable
from oxbel.io.camera.diskshot import Diskshot

HEIGHT = 6


def write_image(path, width, channels=3, dtype=np.uint8):
    """A real image file whose width identifies it."""
    shape = (HEIGHT, width) if channels == 1 else (HEIGHT, width, channels)
    image = np.full(shape, 200 if dtype == np.uint8 else 50000, dtype)
    assert cv2.imwrite(str(path), image), path
    return path


def widths(camera, n):
    return [camera.grab().shape[1] for _ in range(n)]


@pytest.fixture
def three(tmp_path):
    """A folder of three images, widths 11, 12, 13 in replay order."""
    for i, name in enumerate(["c1.png", "c2.png", "c3.png"]):
        write_image(tmp_path / name, 11 + i)
    return tmp_path


@pytest.fixture
def camera():
    cam = Diskshot({})
    yield cam
    cam.close()


def opened(folder, **params):
    cam = Diskshot({"path": str(folder), **params})
    cam.open()
    return cam


def test_is_a_camera_driver_that_starts_closed():
    cam = Diskshot()
    assert isinstance(cam, CameraDriver)
    assert (cam.params, cam._opened, cam._files, cam._idx) == ({}, False, [], 0)


def test_factory_builds_it_for_file_and_by_default(tmp_path):
    assert type(factory.build_camera({"camera": {"driver": "file", "params": {"path": "x"}}})) is Diskshot
    assert type(factory.build_camera({"camera": {"params": {}}})) is Diskshot
    assert type(factory.build_camera({})) is Diskshot


def test_selects_images_by_extension_and_loops_in_name_order(tmp_path):
    write_image(tmp_path / "b.png", 20)
    write_image(tmp_path / "a.JPG", 21)
    (tmp_path / "notes.txt").write_text("not an image")
    (tmp_path / "old").mkdir()
    write_image(tmp_path / "old" / "deep.png", 22)  # sub-folders are not searched
    cam = opened(tmp_path)
    assert [p.name for p in cam._files] == ["a.JPG", "b.png"]
    assert widths(cam, 5) == [21, 20, 21, 20, 21]


def test_name_order_is_by_code_point_without_number_order(tmp_path):
    for width, name in enumerate(["img2.png", "img10.png", "a.png", "B.png"], start=30):
        write_image(tmp_path / name, width)
    cam = opened(tmp_path)
    assert [p.name for p in cam._files] == ["B.png", "a.png", "img10.png", "img2.png"]
    assert widths(cam, 4) == [33, 32, 31, 30]


@pytest.mark.parametrize(
    "name, selected",
    [
        ("a.PNG", True),
        ("scan.final.tif", True),
        ("x.tiff", True),
        ("x.jpeg", True),
        ("x.bmp", True),
        (".png", False),  # a leading dot starts no extension
        ("png", False),
        ("x.png.bak", False),
        ("x.gif", False),
    ],
)
def test_extension_rule(tmp_path, name, selected):
    write_image(tmp_path / "keep.png", 9)
    (tmp_path / name).write_bytes(b"")
    names = [p.name for p in opened(tmp_path)._files]
    assert (name in names) is selected


@pytest.mark.parametrize(
    "name, channels, dtype",
    [
        ("grey.png", 1, np.uint8),
        ("alpha.png", 4, np.uint8),
        ("deep.png", 3, np.uint16),
        ("deep.tif", 1, np.uint16),
        ("photo.jpg", 3, np.uint8),
        ("plain.bmp", 3, np.uint8),
    ],
)
def test_every_frame_is_8_bit_bgr(tmp_path, name, channels, dtype):
    write_image(tmp_path / name, 17, channels, dtype)
    frame = opened(tmp_path).grab()
    assert frame.shape == (HEIGHT, 17, 3) and frame.dtype == np.uint8


def test_frames_are_new_arrays_owned_by_the_caller(tmp_path):
    write_image(tmp_path / "only.png", 8)
    cam = opened(tmp_path)
    first = cam.grab()
    first[:] = 0
    second = cam.grab()
    assert second is not first and int(second.min()) == 200
    assert second.flags.writeable


def test_without_loop_it_stops_at_the_end_until_opened_again(three):
    cam = opened(three, loop=False)
    assert widths(cam, 3) == [11, 12, 13]
    for _ in range(2):
        # Not a lost camera: a run must not reopen it, which would replay the folder.
        with pytest.raises(CameraExhausted, match=r"^Diskshot: ran out of images \(loop=False\)$"):
            cam.grab()
    assert cam._idx == 3 and cam._opened is True
    cam.open()
    assert widths(cam, 1) == [11]


@pytest.mark.parametrize("off", [False, 0, None, ""])
def test_loop_is_read_at_every_grab(three, off):
    cam = opened(three)
    assert widths(cam, 4) == [11, 12, 13, 11]
    cam.params["loop"] = off
    assert widths(cam, 2) == [12, 13]
    with pytest.raises(CameraError, match="ran out of images"):
        cam.grab()
    cam.params["loop"] = "yes"
    assert widths(cam, 1) == [11]


@pytest.mark.parametrize("content, refusal", [
    (b"\x89PNG\r\n\x1a\n this is no image", "Diskshot: decode failed (corrupt or unsupported format?): {path}"),
    # Over the site's bound: refused from its header, never decoded.
    (cv2.imencode(".png", np.zeros((40, 40, 3), np.uint8))[1].tobytes(), "Diskshot: {path}: {bound}"),
    (b"", "Diskshot: {path}: the image is empty (0 bytes): there is nothing to decode"),
], ids=["corrupt", "over the pixel bound", "empty"])
def test_a_file_that_cannot_be_used_is_reported_and_passed_over(tmp_path, small_pixel_bound, content, refusal):
    write_image(tmp_path / "1.png", 11)
    (tmp_path / "2.png").write_bytes(content)
    write_image(tmp_path / "3.png", 13)
    cam = opened(tmp_path)
    assert widths(cam, 1) == [11]
    with pytest.raises(FrameUnreadable) as caught:  # the picture's fault: no camera to reconnect
        cam.grab()
    assert str(caught.value) == refusal.format(path=tmp_path / "2.png", bound=small_pixel_bound)
    assert widths(cam, 1) == [13]


@pytest.mark.parametrize(
    "make, cause",
    [
        (lambda p: p.unlink(), FileNotFoundError),  # removed after open
        (lambda p: (p.unlink(), p.mkdir()), IsADirectoryError),  # a folder named like an image
    ],
    ids=["deleted", "folder"],
)
def test_a_read_error_carries_its_cause_and_the_replay_goes_on(three, make, cause):
    cam = opened(three)
    make(three / "c2.png")
    assert widths(cam, 1) == [11]
    with pytest.raises(CameraError) as caught:
        cam.grab()
    error = caught.value
    assert isinstance(error.__cause__, cause)
    assert str(error) == f"Diskshot: read failed: {three / 'c2.png'} ({error.__cause__})"
    assert widths(cam, 2) == [13, 11]


def test_an_interrupt_while_reading_is_not_wrapped(three, monkeypatch):
    def interrupted(*args):
        raise KeyboardInterrupt

    cam = opened(three)
    monkeypatch.setattr(cv2, "imdecode", interrupted)
    with pytest.raises(KeyboardInterrupt):
        cam.grab()


@pytest.mark.parametrize("params", [{}, {"path": None}, {"path": ""}], ids=["missing", "none", "empty"])
def test_open_requires_a_path(params):
    cam = Diskshot(params)
    with pytest.raises(CameraError, match=r"^Diskshot: 'path' parameter is required$"):
        cam.open()
    assert cam._opened is False


@pytest.mark.parametrize("kind, said", [
    ("missing", "folder not found: {target}"),
    ("file", "path {target} is a file, not a folder: give the folder that holds the pictures ({folder})"),
])
def test_open_refuses_what_is_not_a_folder(tmp_path, kind, said):
    target = tmp_path / "target"
    if kind == "file":
        write_image(target.with_suffix(".png"), 5).rename(target)
    with pytest.raises(CameraError) as caught:
        Diskshot({"path": str(target)}).open()
    assert str(caught.value) == "Diskshot: " + said.format(target=target, folder=tmp_path)


def test_paths_in_messages_are_normalised(three):
    messy = str(three) + "//./"
    cam = opened(messy, loop=False)
    (three / "c1.png").unlink()
    with pytest.raises(CameraError) as caught:
        cam.grab()
    assert str(caught.value).startswith(f"Diskshot: read failed: {three}/c1.png (")


def test_a_folder_without_images_is_refused(tmp_path):
    (tmp_path / "x.gif").write_bytes(b"GIF89a")
    cam = Diskshot({"path": tmp_path})  # a Path works as well as text
    with pytest.raises(CameraError) as caught:
        cam.open()
    assert str(caught.value) == f"Diskshot: no images in {tmp_path}"
    assert cam._opened is False


def test_failed_open_keeps_the_earlier_replay(three):
    cam = opened(three)
    assert widths(cam, 1) == [11]
    cam.params["path"] = str(three / "gone")
    with pytest.raises(CameraError, match="folder not found"):
        cam.open()
    assert widths(cam, 1) == [12]


def test_reopening_on_an_emptied_folder_never_reads_past_the_empty_list(three):
    cam = opened(three)
    assert widths(cam, 1) == [11]
    for name in os.listdir(three):
        (three / name).unlink()
    with pytest.raises(CameraError, match="no images in"):
        cam.open()
    assert cam._opened is True and cam._files == []
    for loop in (True, False):
        cam.params["loop"] = loop
        with pytest.raises(CameraError) as caught:
            cam.grab()
        assert str(caught.value).startswith(f"Diskshot: no images in {three} ")
    write_image(three / "new.png", 40)
    cam.params["loop"] = True
    cam.open()
    assert widths(cam, 2) == [40, 40]


def test_open_on_an_open_camera_lists_again_and_starts_over(three):
    cam = opened(three)
    assert widths(cam, 2) == [11, 12]
    write_image(three / "c0.png", 10)
    assert widths(cam, 1) == [13]  # the list is fixed until the next open
    cam.open()
    assert widths(cam, 2) == [10, 11]


def test_grab_needs_open_and_close_is_harmless(three, camera):
    with pytest.raises(CameraError, match=r"^Diskshot: call open\(\) first$"):
        camera.grab()
    camera.params["path"] = str(three)
    camera.open()
    camera.grab()
    camera.close()
    camera.close()
    assert (camera._opened, camera._files, camera._idx) == (False, [], 0)
    with pytest.raises(CameraError, match=r"call open\(\) first"):
        camera.grab()


def test_a_python_subclass_sees_its_own_overrides(three):
    class Counting(Diskshot):
        def __init__(self, params=None):
            super().__init__(params)
            self.grabs = 0

        def grab(self):
            self.grabs += 1
            return super().grab()

    cam = Counting({"path": str(three)})
    cam.open()
    assert cam.grab().shape[1] == 11 and cam.grabs == 1 and cam._files


@pytest.mark.parametrize("name", [b"nope\xff", b"empty\xff"])
def test_a_folder_name_that_is_not_utf8_is_shown_as_python_shows_it(tmp_path, name):
    folder = tmp_path / os.fsdecode(name)
    if name.startswith(b"empty"):
        folder.mkdir()
    with pytest.raises(CameraError) as caught:
        Diskshot({"path": folder}).open()
    assert str(folder) in str(caught.value) and str(caught.value).startswith("Diskshot: ")

