import logging
import sys
import time
from types import SimpleNamespace

import cv2
import numpy as np
import pytest

from oxbel.io.camera import diagnose as diag
from oxbel.io.camera.base import CameraError
from oxbel.io.camera.diskshot import Diskshot
from oxbel.io.camera.gentlgrab import Gentlgrab, enumerate_devices

NO_FRAME_HINT = ("Connected, but no frame arrives. Check whether trigger mode is on, and whether exposure and "
                 "lighting are sufficient.")
DARK = "The image is almost black - check the lens cap, aperture and exposure."
COLOUR = ("Colour camera - **check the channel order with your own eyes**. If red and blue are swapped, correct it "
          "with params.bayer_cv_code.")


class Tracked(Gentlgrab):
    closes = 0

    def close(self):
        type(self).closes += 1
        super().close()


@pytest.fixture
def genicam_cfg(viky):
    """Runs a GenICam diagnosis on the simulated producer and checks afterwards that the camera was released."""
    Tracked.closes = 0

    def run(cti_path=str(viky), **params):
        params = {"cti_path": cti_path, **params}
        return diag.diagnose(Tracked(params), {"driver": "harvester", "params": params})

    yield run
    assert len(enumerate_devices(str(viky))["devices"]) == 3


def steps_of(report):
    return [(s["step"], s["ok"]) for s in report["steps"]]


def test_end_to_end_on_the_simulated_producer(genicam_cfg, viky):
    report = genicam_cfg()
    assert list(report) == ["driver", "ok", "steps", "blocked_at", "hint"]
    assert (report["driver"], report["ok"], report["blocked_at"], report["hint"]) == ("harvester", True, None, "")
    assert steps_of(report) == [(s, True) for s in
                                ("dependency", "producer", "enumeration", "connection", "features", "capture")]
    dependency, producer, enumeration, connection, features, capture = report["steps"]
    assert list(dependency) == ["step", "ok", "detail", "hint", "data"]
    assert (producer["detail"], producer["data"]) == ("1 found", {"producers": [{"vendor": "config",
                                                                                 "path": str(viky)}]})
    assert enumeration["detail"] == "3 detected" and len(enumeration["data"]["devices"]) == 3
    assert (connection["detail"], connection["hint"]) == ("harvester opened", "")
    assert connection["data"] == {"vendor": "Machine Vision Games Ltd.", "model": "Viky", "serial_number": "0",
                                  "tl_type": "Custom"}
    assert features["detail"] == "4/8 convenience parameters mapped"
    assert features["data"]["missing"] == ["offset_x", "offset_y", "exposure_us", "gain"]
    assert features["data"]["trigger_selector_choices"] == []
    assert features["data"]["trigger_selector_candidates"] == ["FrameStart", "ExposureStart", "AcquisitionStart",
                                                               "ExposureActive"]
    assert (capture["data"]["width"], capture["data"]["height"], capture["data"]["channels"],
            capture["data"]["pixel_format"], capture["hint"]) == (400, 400, 3, "RGBa8", "")
    assert capture["detail"].startswith("400x400 \u00b7 ") and capture["detail"].endswith("ms")
    assert Tracked.closes == 1


def test_without_harvesters_only_the_dependency_step(monkeypatch):
    for name in ("harvesters", "harvesters.core"):
        monkeypatch.setitem(sys.modules, name, None)
    camera = FakeCamera()
    report = diag.diagnose(camera, {"driver": "harvester"})
    assert steps_of(report) == [("dependency", False)]
    assert (report["blocked_at"], report["hint"]) == ("dependency", 'Run `pip install "oxbel[genicam]"`.')
    assert camera.calls == []


def test_blocked_before_a_device(genicam_cfg, tmp_path):
    (tmp_path / "empty").mkdir()
    report = genicam_cfg(str(tmp_path / "empty"))
    assert steps_of(report) == [("dependency", True), ("producer", False)]
    assert list(report["steps"][1]["data"]) == ["known_vendors", "env"]
    assert report["hint"].startswith("Install the camera vendor SDK (runtime).")

    not_a_producer = tmp_path / "x.cti"
    not_a_producer.write_bytes(b"not a shared library")
    report = genicam_cfg(str(not_a_producer))
    assert steps_of(report) == [("dependency", True), ("producer", True), ("enumeration", False)]
    assert report["steps"][2]["detail"] == "producers loaded but no camera detected - check power, cabling and subnet"
    assert report["steps"][2]["data"] == {}
    assert "**a vendor GenTL producer often opens only that vendor's cameras**" in report["hint"]
    assert Tracked.closes == 0


def test_no_matching_serial_blocks_the_connection_without_a_close(genicam_cfg):
    report = genicam_cfg(serial="nope")
    assert report["blocked_at"] == "connection"
    assert report["steps"][-1]["detail"].startswith("no camera matched. devices found: [")
    assert report["hint"] == ("Follow the message above. If a vendor viewer or another program is holding the "
                              "camera, close it first.")
    assert Tracked.closes == 0


def test_control_privilege_passes_with_a_warning(genicam_cfg, monkeypatch):
    from harvesters.core import Harvester, ParameterKey, ParameterSet

    real = Harvester.create

    class AccessDeniedException(Exception):
        pass

    def create(self, index, *, config=None):
        if ParameterSet.get(ParameterKey.DEVICE_OWNERSHIP_PRIVILEGE, "exclusive", config) == "exclusive":
            raise AccessDeniedException("held by a viewer")
        return real(self, index, config=config)

    monkeypatch.setattr(Harvester, "create", create)
    report = genicam_cfg()
    connection = report["steps"][3]
    assert connection["detail"] == "harvester opened (access privilege 'control')"
    assert connection["hint"].startswith("Exclusive access was denied - a vendor viewer")
    assert (report["ok"], report["hint"]) == (True, "")


def test_no_frame_within_the_time_out_is_a_failed_capture(genicam_cfg):
    report = genicam_cfg(fps=1, timeout_s=0.05)
    capture = report["steps"][-1]
    assert (capture["ok"], capture["detail"], capture["hint"], capture["data"]) == (
        False, "no frame arrived within the time-out", NO_FRAME_HINT, {})
    assert (report["blocked_at"], Tracked.closes) == ("capture", 1)


class FakeCamera:
    """Stands in for camera hardware: records the calls and grabs what it is given."""

    def __init__(self, image=None, grab_error=None, open_error=None, close_error=None):
        self.image, self.grab_error, self.open_error, self.close_error = image, grab_error, open_error, close_error
        self.calls = []

    def open(self):
        self.calls.append("open")
        if self.open_error:
            raise self.open_error

    def grab(self):
        self.calls.append("grab")
        if self.grab_error:
            raise self.grab_error
        return self.image

    def close(self):
        self.calls.append("close")
        if self.close_error:
            raise self.close_error


def test_a_grab_that_returns_none():
    camera = FakeCamera(image=None)
    report = diag.diagnose(camera, {"driver": "fake"})
    assert steps_of(report) == [("connection", True), ("capture", False)]
    assert report["steps"][1]["detail"] == "no frame arrived within the time-out"
    assert camera.calls == ["open", "grab", "close"]


@pytest.fixture
def clock(monkeypatch):
    readings = iter([100.0, 100.04])
    monkeypatch.setattr(time, "perf_counter", lambda: next(readings))


def test_folder_camera(tmp_path, clock):
    cv2.imwrite(str(tmp_path / "black.png"), np.zeros((48, 64, 3), np.uint8))
    report = diag.diagnose(Diskshot({"path": str(tmp_path)}), {})
    assert report["driver"] == "file"
    assert steps_of(report) == [("connection", True), ("capture", True)]
    connection, capture = report["steps"]
    assert (connection["detail"], connection["hint"], connection["data"]) == ("file opened", "", {})
    assert capture["detail"] == "64x48 \u00b7 40.0ms"
    assert capture["data"] == {"width": 64, "height": 48, "channels": 3, "elapsed_ms": 40.0, "mean": 0.0}
    assert capture["hint"] == DARK


@pytest.mark.parametrize("image, node_format, mean, hint", [
    (np.full((2, 2), 2.94), None, 2.9, DARK),
    (np.full((2, 2), 2.96), None, 3.0, ""),
    (np.full((2, 2, 3), 3.0), "Mono8", 3.0, ""),
    (np.full((2, 2, 3), 1.0), "BayerRG8", 1.0, COLOUR + " " + DARK),
    (np.full((2, 2, 3), 90.0), "BayerRG8", 90.0, COLOUR),
    (np.full((2, 2, 3), 90.0), "bayerRG8", 90.0, ""),
    (np.full((2, 2, 3), 90.0), "", 90.0, ""),
])
def test_capture_hints(image, node_format, mean, hint, clock):
    camera = FakeCamera(image=image)
    camera._node_pixel_format = lambda: node_format
    record = diag._grab_step(camera)
    assert (record["ok"], record["hint"], record["data"]["mean"]) == (True, hint, mean)
    assert record["data"]["channels"] == (3 if image.ndim == 3 else 1)
    assert ("pixel_format" in record["data"]) == bool(node_format)


@pytest.mark.parametrize("error, detail, hint", [
    (CameraError("Gentlgrab: lost"), "Gentlgrab: lost", NO_FRAME_HINT),
    (ValueError("bad"), "ValueError: bad", "Check the log."),
])
def test_capture_failures(error, detail, hint):
    record = diag._grab_step(FakeCamera(grab_error=error))
    assert (record["ok"], record["detail"], record["hint"], record["data"]) == (False, detail, hint, {})


@pytest.mark.parametrize("camera, detail, hint", [
    (FakeCamera(open_error=CameraError("Uvcgrab: no device 3")), "Uvcgrab: no device 3",
     "Follow the message above. If a vendor viewer or another program is holding the camera, close it first."),
    (FakeCamera(open_error=OSError("boom")), "OSError: boom", "Unexpected error - check the log."),
    (SimpleNamespace(close=lambda: pytest.fail("closed")), "AttributeError: ", "Unexpected error - check the log."),
])
def test_open_failures_are_reported_and_nothing_is_closed(camera, detail, hint):
    report = diag.diagnose(camera, {"driver": "opencv"})
    assert steps_of(report) == [("connection", False)]
    assert report["steps"][0]["detail"].startswith(detail)
    assert (report["blocked_at"], report["hint"], report["steps"][0]["data"]) == ("connection", hint, {})
    if isinstance(camera, FakeCamera):
        assert camera.calls == ["open"]


def test_a_failing_close_is_only_a_debug_line(caplog):
    camera = FakeCamera(image=np.full((2, 2), 9, np.uint8), close_error=RuntimeError("stuck"))
    with caplog.at_level(logging.DEBUG, logger="oxbel.camera.diagnose"):
        report = diag.diagnose(camera, {"driver": "fake"})
    assert report["ok"] and camera.calls == ["open", "grab", "close"]
    assert [(r.getMessage(), r.levelno) for r in caplog.records] == [
        ("camera cleanup after diagnosis failed", logging.DEBUG)]
    assert caplog.records[0].exc_info[1].args == ("stuck",)


def test_an_error_after_open_still_closes_then_reaches_the_caller():
    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("node map broken")

    camera = FakeCamera(image=np.zeros((2, 2), np.uint8))
    camera._node_map = Broken
    with pytest.raises(RuntimeError, match="node map broken"):
        diag.diagnose(camera, {"driver": "fake"})
    assert camera.calls == ["open", "close"]


@pytest.mark.parametrize("driver", [1, None, b"harvester"])
def test_a_driver_key_that_is_not_text_gets_no_pre_checks(driver):
    camera = FakeCamera(image=np.full((2, 2), 9, np.uint8))
    report = diag.diagnose(camera, {"driver": driver})
    assert steps_of(report) == [("connection", True), ("capture", True)]
    assert report["driver"] == driver


def test_pre_checks_pass_cti_path_to_each_call(monkeypatch):
    calls = []
    monkeypatch.setattr("oxbel.io.camera.ctiscan.producer_summary",
                        lambda *a: calls.append(("summary", a)) or {"known_vendors": [], "genicam_env": {}})
    monkeypatch.setattr("oxbel.io.camera.ctiscan.discover_producers",
                        lambda *a: calls.append(("discover", a)) or [{"vendor": "config", "path": "p"}])
    monkeypatch.setattr("oxbel.io.camera.gentlgrab.enumerate_devices",
                        lambda *a: calls.append(("enumerate", a)) or {})
    for cfg, cti in (({"driver": "harvester", "params": None}, None),
                     ({"driver": "harvester", "params": {"cti_path": "/x"}}, "/x")):
        calls.clear()
        steps = diag._diagnose_gentl(cfg)
        assert calls == [("summary", (cti,)), ("discover", (cti,)), ("enumerate", (cti,))]
        assert steps[-1] == {"step": "enumeration", "ok": False, "detail": "no camera found",
                             "hint": steps[-1]["hint"], "data": {}}


def test_node_step_without_a_usable_node_map():
    camera = FakeCamera()
    assert diag._node_step(camera) is None
    camera._node_map = None
    assert diag._node_step(camera) is None
    camera._node_map = lambda: (_ for _ in ()).throw(CameraError("Gentlgrab: call open() first"))
    assert diag._node_step(camera) is None


def test_node_step_maps_the_first_existing_candidate():
    class Unreadable:
        @property
        def symbolics(self):
            raise RuntimeError("no entries")

    node_map = SimpleNamespace(Width=1, Height=1, OffsetX=1, OffsetY=1, PixelFormat=1, ExposureTimeAbs=1,
                               GainRaw=1, GainAbs=1, AcquisitionFrameRate=None, AcquisitionFrameRateAbs=1,
                               TriggerSelector=Unreadable())
    camera = FakeCamera()
    camera._node_map = lambda: node_map
    record = diag._node_step(camera)
    assert record["data"]["mapping"] == {"width": "Width", "height": "Height", "offset_x": "OffsetX",
                                         "offset_y": "OffsetY", "pixel_format": "PixelFormat",
                                         "exposure_us": "ExposureTimeAbs", "gain": "GainRaw",
                                         "fps": "AcquisitionFrameRateAbs"}
    assert (record["detail"], record["hint"], record["data"]["missing"]) == (
        "8/8 convenience parameters mapped", "", [])
    assert record["data"]["trigger_selector_choices"] == []


@pytest.mark.parametrize("ok", [False, None, 0, ""])
def test_finish_blocks_at_the_first_falsy_ok(ok):
    steps = [diag._step("a", True, hint="passed hint"), diag._step("b", ok, hint="do this"), diag._step("c", False)]
    report = diag._finish("x", steps)
    assert (report["ok"], report["blocked_at"], report["hint"]) == (False, "b", "do this")
    assert diag._finish("x", []) == {"driver": "x", "ok": True, "steps": [], "blocked_at": None, "hint": ""}
    assert diag._finish("x", steps[:1])["hint"] == ""


def test_step_and_device_data_hand_out_their_own_dicts():
    assert diag._step("s", True) == {"step": "s", "ok": True, "detail": "", "hint": "", "data": {}}
    first, second = diag._step("s", True, data={}), diag._step("s", True, data=None)
    assert first["data"] == {} and first["data"] is not second["data"]
    camera = Gentlgrab()
    assert diag._device_data(camera) == {}
    camera._device_info = {"serial_number": "7"}
    copy = diag._device_data(camera)
    copy["serial_number"] = "changed"
    assert camera._device_info == {"serial_number": "7"}
    assert diag._device_data(SimpleNamespace(_device_info=["not", "a", "dict"])) == {}


def test_loads_and_diagnoses_without_the_genicam_modules(run_python):
    script = (
        "import sys\n"
        "for name in ('harvesters', 'oxbel.io.camera.ctiscan', 'oxbel.io.camera.gentlgrab'):\n"
        "    sys.modules[name] = None\n"
        "import numpy as np\n"
        "from oxbel.io.camera.diagnose import diagnose\n"
        "class Camera:\n"
        "    def open(self): pass\n"
        "    def grab(self): return np.full((4, 4), 9, np.uint8)\n"
        "    def close(self): pass\n"
        "report = diagnose(Camera(), {'driver': 'file'})\n"
        "print(report['ok'], [s['step'] for s in report['steps']])\n"
    )
    done = run_python(script)
    assert done.stdout.splitlines() == ["True ['connection', 'capture']"], done.stderr



# The steps import the GenICam package and the camera modules, whose first import runs for a while; the diagnosis
# route runs on a worker thread, and a process that exits meanwhile must not crash. A package that keeps waiting
# while it loads, and a module that is looked for slowly, hold the threads there.
EXIT_SCRIPT = """
import sys, threading, time
sys.path.insert(0, sys.argv[1])

class SlowToFind:
    def find_spec(self, name, path=None, target=None):
        if name == sys.argv[2]:
            for _ in range(1000):
                time.sleep(0.001)
        return None

sys.meta_path.insert(0, SlowToFind())
from oxbel.io.camera.diagnose import _diagnose_gentl

for _ in range(2):
    threading.Thread(target=_diagnose_gentl, args=({},), daemon=True).start()
time.sleep(0.2)
print("exiting")
"""


@pytest.mark.parametrize("slow", ["harvesters", "oxbel.io.camera.ctiscan"])
def test_process_exits_cleanly_while_a_worker_thread_diagnoses(tmp_path, exits_cleanly, slow):
    (tmp_path / "harvesters").mkdir()
    (tmp_path / "harvesters" / "__init__.py").write_text("import time\nfor _ in range(1000):\n    time.sleep(0.001)\n")
    exits_cleanly(EXIT_SCRIPT, str(tmp_path), slow, runs=8)
