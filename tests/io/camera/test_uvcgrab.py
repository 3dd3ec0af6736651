"""Capture camera: a real video file opened by path and over HTTP on loopback,
real failures to open, and a stand-in capture where only the arguments given
to OpenCV can show the behaviour."""

import base64
import functools
import http.server
import socket
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

from oxbel.io import factory
from oxbel.io.camera import uvcgrab
from oxbel.io.camera.base import CameraDriver, CameraError
from oxbel.io.camera.uvcgrab import Uvcgrab

FRAMES = 5
SIZE = (64, 48)
USER, PASSWORD = "viewer", "s3cret"


@pytest.fixture(scope="module")
def video(tmp_path_factory):
    """A real five-frame clip whose frame i is grey level 40*i."""
    path = tmp_path_factory.mktemp("video") / "clip.avi"
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 10, SIZE)
    assert writer.isOpened()
    for i in range(FRAMES):
        writer.write(np.full((SIZE[1], SIZE[0], 3), 40 * i, np.uint8))
    writer.release()
    return path


class _ClipHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the clip only to the viewer's login, as an IP camera would."""

    def do_GET(self):
        login = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        if self.headers.get("Authorization") != login:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="camera"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def http_port(video):
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(_ClipHandler, directory=str(video.parent))
    )
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_port
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.fixture
def silent_port():
    """Accepts connections and never answers."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


def grey_levels(camera, n):
    levels = []
    for _ in range(n):
        frame = camera.grab()
        assert frame.shape == (SIZE[1], SIZE[0], 3) and frame.dtype == np.uint8
        levels.append(round(float(frame.mean()) / 40))
    return levels


# ------------------------------------------------------------ real captures


def test_plays_a_video_file_to_its_end(video):
    cam = Uvcgrab({"url": str(video)})
    cam.open()
    try:
        assert cam._opened is True and cam._cap is not None
        assert grey_levels(cam, FRAMES) == list(range(FRAMES))
        with pytest.raises(CameraError) as caught:
            cam.grab()
        assert str(caught.value) == "Uvcgrab: frame read failed (device disconnected or stream dropped?)"
        assert cam._opened is True
    finally:
        cam.close()
    assert cam._cap is None and cam._opened is False


def test_threads_grabbing_one_capture_at_once_get_every_frame_once(video):
    # Two reads of one capture at once crash inside OpenCV's decoder: in a
    # child, so that a crash fails this test and not the run.
    script = (
        "import sys, threading\n"
        "from oxbel.io.camera.uvcgrab import Uvcgrab\n"
        "cam = Uvcgrab({'url': sys.argv[1]}); cam.open()\n"
        "levels = []\n"
        "def grab():\n"
        "    while True:\n"
        "        try: levels.append(round(float(cam.grab().mean()) / 40))\n"
        "        except Exception: return\n"
        "threads = [threading.Thread(target=grab) for _ in range(4)]\n"
        "for t in threads: t.start()\n"
        "for t in threads: t.join()\n"
        "print(sorted(levels))\n")
    done = subprocess.run([sys.executable, "-c", script, str(video)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, str(list(range(FRAMES)))), done.stderr[-500:]


def test_reads_a_stream_over_http_with_the_login_in_the_address(http_port):
    address = f"http://{USER}:{PASSWORD}@127.0.0.1:{http_port}/clip.avi"
    cam = Uvcgrab({"device_index": address, "backend": "FFmpeg", "open_timeout_ms": 5000})
    cam.open()
    try:
        assert grey_levels(cam, 2) == [0, 1]
    finally:
        cam.close()


@pytest.mark.parametrize(
    "port_fixture, source, shown",
    [
        (
            "http_port",
            f"http://{USER}:wrong-{PASSWORD}@127.0.0.1:{{port}}/clip.avi",
            f"스트림 'http://{USER}:***@127.0.0.1:{{port}}/clip.avi'",
        ),
        (
            "closed_port",
            f"rtsp://admin:{PASSWORD}@127.0.0.1:{{port}}/live",
            "스트림 'rtsp://admin:***@127.0.0.1:{port}/live'",
        ),
        (None, 99, "장치 '99'"),
    ],
    ids=["refused-login", "unreachable", "missing-device"],
)
def test_a_source_that_does_not_open_is_named_without_its_password(request, port_fixture, source, shown):
    port = request.getfixturevalue(port_fixture) if port_fixture else None
    if isinstance(source, int):
        params = {"device_index": source}
    else:
        params = {"url": source.format(port=port), "backend": "ffmpeg", "open_timeout_ms": 5000}
    cam = Uvcgrab(params)
    with pytest.raises(CameraError) as caught:
        cam.open()
    assert str(caught.value) == "Uvcgrab: failed to open " + shown.format(port=port)
    assert PASSWORD not in repr(caught.value)
    assert cam._cap is None and cam._opened is False


def test_the_open_timeout_bounds_a_silent_stream(silent_port):
    cam = Uvcgrab({"url": f"http://127.0.0.1:{silent_port}/live", "backend": "ffmpeg", "open_timeout_ms": 300})
    started = time.monotonic()
    with pytest.raises(CameraError, match="failed to open 스트림"):
        cam.open()
    assert time.monotonic() - started < 5  # the backend's own default is about 30 s


def test_factory_builds_it_for_opencv():
    camera = factory.build_camera({"camera": {"driver": "opencv", "params": {"device_index": 1}}})
    assert type(camera) is Uvcgrab and isinstance(camera, CameraDriver)
    assert (camera.params, camera._opened, camera._cap) == ({"device_index": 1}, False, None)


# ------------------------------------------------------ a stand-in capture


class FakeCapture:
    """Records what the camera hands to OpenCV."""

    opens = True
    frames: list = []

    def __init__(self, *args):
        self.args = args
        self.sets = []
        self.released = 0
        FakeCapture.made.append(self)

    def isOpened(self):
        return self.opens

    def set(self, prop, value):
        self.sets.append((prop, value))
        return False  # an ignored setting is no failure

    def read(self):
        return self.frames.pop(0)

    def release(self):
        self.released += 1


@pytest.fixture
def fake(monkeypatch):
    FakeCapture.made = []
    FakeCapture.opens = True
    FakeCapture.frames = []
    monkeypatch.setattr(cv2, "VideoCapture", FakeCapture)
    return FakeCapture


OPEN_T, READ_T = cv2.CAP_PROP_OPEN_TIMEOUT_MSEC, cv2.CAP_PROP_READ_TIMEOUT_MSEC
BUF, WIDTH, HEIGHT = cv2.CAP_PROP_BUFFERSIZE, cv2.CAP_PROP_FRAME_WIDTH, cv2.CAP_PROP_FRAME_HEIGHT


@pytest.mark.parametrize(
    "params, args",
    [
        ({}, (0, cv2.CAP_ANY)),
        (None, (0, cv2.CAP_ANY)),
        ({"device_index": " 1 "}, (1, cv2.CAP_ANY)),
        ({"device_index": 2.9}, (2, cv2.CAP_ANY)),
        ({"device_index": "RTSP://Cam.Local/Live"}, ("RTSP://Cam.Local/Live", cv2.CAP_ANY)),
        ({"device_index": "udp://239.0.0.1:5000"}, ("udp://239.0.0.1:5000", cv2.CAP_ANY)),
        ({"url": "rtsp://a:b@cam/live", "device_index": 3}, ("rtsp://a:b@cam/live", cv2.CAP_ANY)),
        ({"url": " left as written ", "device_index": 3}, (" left as written ", cv2.CAP_ANY)),
        ({"url": "", "device_index": 3}, (3, cv2.CAP_ANY)),
        ({"backend": "FFMPEG"}, (0, cv2.CAP_FFMPEG)),
        ({"backend": "gstreamer"}, (0, cv2.CAP_GSTREAMER)),
        ({"backend": "V4L2", "open_timeout_ms": 0}, (0, cv2.CAP_V4L2, [OPEN_T, 0])),
        ({"read_timeout_ms": "250"}, (0, cv2.CAP_ANY, [READ_T, 250])),
        (
            {"read_timeout_ms": 300, "open_timeout_ms": 1500.7},
            (0, cv2.CAP_ANY, [OPEN_T, 1500, READ_T, 300]),
        ),
    ],
)
def test_constructor_arguments(fake, params, args):
    cam = Uvcgrab(params)
    cam.open()
    (capture,) = fake.made
    assert capture.args == args
    assert [type(a) for a in capture.args] == [type(a) for a in args]
    assert cam._cap is capture and cam._opened is True


@pytest.mark.parametrize(
    "params, sets",
    [
        ({}, [(BUF, 1)]),
        ({"buffer_size": "3"}, [(BUF, 3)]),
        ({"width": 640.0}, [(BUF, 1), (WIDTH, 640)]),
        ({"height": 480}, [(BUF, 1), (HEIGHT, 480)]),
        ({"width": 0, "height": "720", "buffer_size": 2}, [(BUF, 2), (WIDTH, 0), (HEIGHT, 720)]),
    ],
)
def test_settings_applied_after_open(fake, params, sets):
    Uvcgrab(params).open()
    assert fake.made[0].sets == sets


@pytest.mark.parametrize("text", ["cam1", " rtsp://cam/live", "-1", "", "ftp://cam/live"])
def test_unknown_source_text(fake, text):
    cam = Uvcgrab({"device_index": text, "backend": "no such backend"})
    with pytest.raises(CameraError) as caught:
        cam.open()
    assert str(caught.value) == (
        f"Uvcgrab: unknown source '{text}'. Use a device number (0, 1, ...) or an rtsp:// or http:// address."
    )
    assert fake.made == []


def test_unknown_source_does_not_show_a_password(fake):
    with pytest.raises(CameraError) as caught:
        Uvcgrab({"device_index": f" rtsp://admin:{PASSWORD}@cam/live"}).open()
    assert PASSWORD not in str(caught.value) and "'. Use a device number" in str(caught.value)
    assert " rtsp://admin:***@cam/live" in str(caught.value)


@pytest.mark.parametrize("name, shown", [("ffmpeg ", "ffmpeg "), ("CUDA", "cuda"), (None, "none")])
def test_unknown_backend(fake, name, shown):
    cam = Uvcgrab({"backend": name})
    with pytest.raises(CameraError) as caught:
        cam.open()
    assert str(caught.value) == (
        f"Uvcgrab: unknown backend='{shown}'. known: ['any', 'ffmpeg', 'dshow', 'msmf', 'v4l2', 'gstreamer']"
    )
    assert fake.made == []


@pytest.mark.parametrize(
    "params, error, captures",
    [
        ({"device_index": [1]}, TypeError, 0),
        ({"open_timeout_ms": "soon"}, ValueError, 0),
        ({"read_timeout_ms": None}, TypeError, 0),
        ({"buffer_size": "many"}, ValueError, 1),
        ({"height": "tall"}, ValueError, 1),
    ],
)
def test_conversion_errors_pass_unchanged_and_leave_no_capture(fake, params, error, captures):
    cam = Uvcgrab(params)
    with pytest.raises(error):
        cam.open()
    assert len(fake.made) == captures and all(c.released == 1 for c in fake.made)
    assert cam._cap is None and cam._opened is False


def test_a_capture_that_does_not_open_is_released(fake):
    fake.opens = False
    cam = Uvcgrab({})
    with pytest.raises(CameraError) as caught:
        cam.open()
    assert str(caught.value) == "Uvcgrab: failed to open 장치 '0'"
    assert fake.made[0].released == 1 and fake.made[0].sets == []
    assert cam._cap is None and cam._opened is False


class OneHolder(FakeCapture):
    """A USB camera: it does not open while an earlier capture still holds it."""

    def isOpened(self):
        return not any(capture.released == 0 for capture in FakeCapture.made if capture is not self)


def test_a_second_open_lets_the_held_capture_go_first(fake, monkeypatch):
    monkeypatch.setattr(cv2, "VideoCapture", OneHolder)
    cam = Uvcgrab({})
    cam.open()
    first = cam._cap
    cam.open()
    assert first.released == 1 and cam._cap is fake.made[1] and cam._opened is True

    fake.opens = False  # the device is gone now: the camera ends closed, holding nothing
    monkeypatch.setattr(cv2, "VideoCapture", FakeCapture)
    with pytest.raises(CameraError, match="failed to open"):
        cam.open()
    assert [capture.released for capture in fake.made] == [1, 1, 1]
    assert cam._cap is None and cam._opened is False


@pytest.mark.parametrize("result", [(False, np.zeros((2, 2, 3), np.uint8)), (True, None), (False, None)])
def test_a_failed_read_leaves_the_camera_open(fake, result):
    cam = Uvcgrab({})
    cam.open()
    frame = np.zeros((4, 5, 3), np.uint8)
    fake.frames[:] = [result, (True, frame)]
    with pytest.raises(CameraError) as caught:
        cam.grab()
    assert str(caught.value) == "Uvcgrab: frame read failed (device disconnected or stream dropped?)"
    assert cam._opened is True
    assert cam.grab() is frame  # handed over as the capture delivered it


def test_grab_needs_open_and_close_is_harmless(fake):
    cam = Uvcgrab({})
    with pytest.raises(CameraError, match=r"^Uvcgrab: call open\(\) first$"):
        cam.grab()
    cam.close()
    cam.open()
    capture = cam._cap
    cam.close()
    cam.close()
    assert capture.released == 1 and cam._cap is None and cam._opened is False
    with pytest.raises(CameraError, match=r"call open\(\) first"):
        cam.grab()


def test_a_close_during_a_read_leaves_the_release_to_that_read(fake, monkeypatch):
    reading, go_on = threading.Event(), threading.Event()
    frame = np.zeros((2, 2, 3), np.uint8)

    def slow_read(self):
        reading.set()
        go_on.wait(5)
        return True, frame

    monkeypatch.setattr(FakeCapture, "read", slow_read)
    cam = Uvcgrab({})
    cam.open()
    capture = cam._cap
    got = []
    reader = threading.Thread(target=lambda: got.append(cam.grab()))
    reader.start()
    assert reading.wait(5)
    cam.close()
    assert capture.released == 0 and cam._cap is None  # OpenCV would free it under the read
    go_on.set()
    reader.join(5)
    assert got == [frame] and capture.released == 1


def test_open_goes_through_overridable_steps(fake):
    class Fixed(Uvcgrab):
        def _source(self):
            return "rtsp://fixed/live"

        def _open_params(self):
            return [OPEN_T, 7]

    Fixed({"device_index": "not a source"}).open()
    assert fake.made[0].args == ("rtsp://fixed/live", cv2.CAP_ANY, [OPEN_T, 7])


# ------------------------------------------------------------ without OpenCV


def test_opencv_is_loaded_only_when_needed(monkeypatch):
    code = (
        "import sys; sys.modules['cv2'] = None\n"
        "from oxbel.io.camera.uvcgrab import Uvcgrab\n"
        "cam = Uvcgrab({'device_index': 'cam1'})\n"
        "print(cam._opened, cam._cap)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "None"]

    monkeypatch.setitem(sys.modules, "cv2", None)
    cam = Uvcgrab({})
    assert cam._source() == 0
    for step in (cam._api_preference, cam._open_params, cam.open):
        with pytest.raises(ImportError):
            step()
