import logging
import sys
import threading
import time
import tracemalloc
from types import SimpleNamespace

import cv2
import numpy as np
import pytest

from oxbel.io.camera import gentlgrab
from oxbel.io.camera.base import CameraError, TriggerMode
from oxbel.io.camera.gentlgrab import Gentlgrab

EXTRA = 'the GenICam extra is not installed. Run: pip install "oxbel[genicam]"'
LOG = "oxbel.camera.harvester"


@pytest.fixture
def cams(viky):
    """Builds drivers; afterwards closes them all and checks that no consumer still holds the producer.

    A second consumer in one process sees no device while another one holds the simulated producer, so
    the three devices listed at the end prove that nothing leaked.
    """
    made = []

    def make(cls=Gentlgrab, **params):
        cam = cls({"cti_path": str(viky), **params})
        made.append(cam)
        return cam

    yield make
    for cam in made:
        cam.close()
    assert len(gentlgrab.enumerate_devices(str(viky))["devices"]) == 3


@pytest.fixture
def no_harvesters(monkeypatch):
    for name in ("harvesters", "harvesters.core"):
        monkeypatch.setitem(sys.modules, name, None)


@pytest.fixture
def not_a_producer(tmp_path):
    path = tmp_path / "x.cti"
    path.write_bytes(b"not a shared library")
    return path


# ----------------------------------------------------------------- listing


def test_listing_through_cti_path_and_the_variable(viky, monkeypatch):
    listed = gentlgrab.enumerate_devices(str(viky))
    assert list(listed) == ["devices", "available", "reason"]
    assert (listed["available"], listed["reason"]) == (True, None)
    assert [d["serial_number"] for d in listed["devices"]] == ["0", "1", "2"]
    assert listed["devices"][0] == {
        "index": 0, "vendor": "Machine Vision Games Ltd.", "model": "Viky", "serial_number": "0",
        "tl_type": "Custom", "display_name": "Machine Vision Games Ltd. Viky (VikyTL_DEV_red)"}
    monkeypatch.setenv("GENICAM_GENTL64_PATH", str(viky.parent))
    assert gentlgrab.enumerate_devices() == listed


def test_listing_without_devices_or_producers(viky, not_a_producer, tmp_path, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOG):
        assert gentlgrab.enumerate_devices(str(not_a_producer)) == {
            "devices": [], "available": True,
            "reason": "producers loaded but no camera detected - check power, cabling and subnet"}
    assert [r.getMessage() for r in caplog.records if r.name == LOG] == [f"프로듀서 등록 실패(열거): {not_a_producer}"]
    assert caplog.records[-1].exc_info is not None
    assert gentlgrab.enumerate_devices(str(tmp_path / "empty")) == {
        "devices": [], "available": False, "reason": "no GenTL producer (.cti) found - install the camera vendor SDK"}


def test_listing_without_harvesters_does_not_look_for_producers(no_harvesters, monkeypatch):
    monkeypatch.setattr(gentlgrab, "discover_producers", lambda *a: pytest.fail("discovery was called"))
    assert gentlgrab.enumerate_devices() == {"devices": [], "available": False, "reason": EXTRA}


def test_listing_failure_inside_the_guard_is_reported_and_the_consumer_reset(viky, monkeypatch):
    class Failing:
        def __enter__(self):
            raise OSError("no temporary file")

        def __exit__(self, *exc):
            return False

    monkeypatch.setattr(gentlgrab, "quiet_gentl_chatter", Failing)
    assert gentlgrab.enumerate_devices(str(viky)) == {
        "devices": [], "available": False, "reason": "device enumeration failed: no temporary file"}
    monkeypatch.undo()
    assert len(gentlgrab.enumerate_devices(str(viky))["devices"]) == 3


# --------------------------------------------------------------- selection


@pytest.mark.parametrize("params, serial", [
    ({"serial": "1"}, "1"),
    ({"serial": 1}, "1"),
    ({"model": "VIKY"}, "0"),
    ({"model": "viky", "index": -1}, "2"),
    ({"vendor": "games", "index": "1"}, "1"),
])
def test_selection_on_the_real_producer(params, serial, cams):
    cam = cams(**params)
    cam.open()
    assert cam._device_info == {"vendor": "Machine Vision Games Ltd.", "model": "Viky", "serial_number": serial,
                                "tl_type": "Custom"}
    assert (cam._opened, cam._privilege) == (True, "exclusive")


@pytest.mark.parametrize("params, message", [
    ({"serial": "01"},
     "no camera matched. devices found: ['Machine Vision Games Ltd./Viky(sn=0)', "
     "'Machine Vision Games Ltd./Viky(sn=1)', 'Machine Vision Games Ltd./Viky(sn=2)']"),
    ({"serial": "2", "index": 1}, "index=1 was requested but only 1 device(s) matched"),
    # With no match the index is never read.
    ({"serial": "x", "index": "not a number"}, "no camera matched. devices found: "),
])
def test_selection_failures_keep_their_text_and_release_the_consumer(params, message, cams):
    cam = cams(**params)
    with pytest.raises(CameraError) as caught:
        cam.open()
    assert str(caught.value).startswith(message)
    assert (cam._opened, cam._ia, cam._harvester, cam._device_info) == (False, None, None, {})


@pytest.mark.parametrize("index, cause", [("abc", ValueError), (-4, IndexError), (None, TypeError)])
def test_selection_index_errors_become_open_failures_with_their_cause(index, cause, cams):
    cam = cams(index=index)
    with pytest.raises(CameraError, match="^failed to open the camera: ") as caught:
        cam.open()
    assert isinstance(caught.value.__cause__, cause)


DEVICES = [
    SimpleNamespace(vendor="Bob's", model='say "hi"\n', serial_number=7),
    SimpleNamespace(model="m"),  # no vendor, no serial number
    SimpleNamespace(vendor="Basler", model="acA640-120gm", serial_number="A", tl_type="GEV"),
    SimpleNamespace(vendor="BASLER", model="acA640-120gm", serial_number="B"),
]


def test_selection_counts_positions_in_the_full_list():
    cam = Gentlgrab({"vendor": "bas", "model": "ACA640", "index": 1})
    assert cam._select_device(DEVICES) == 3
    # A record without tl_type is still chosen; its tl_type reads as None.
    assert cam._device_info == {"vendor": "BASLER", "model": "acA640-120gm", "serial_number": "B", "tl_type": None}
    cam.params["serial"] = "b"  # exact text: no match
    with pytest.raises(CameraError) as caught:
        cam._select_device(DEVICES)
    # Quotes and control characters appear escaped, a missing attribute as "?".
    assert str(caught.value) == "no camera matched. devices found: " + repr([
        "Bob's/say \"hi\"\n(sn=7)", "?/m(sn=?)", "Basler/acA640-120gm(sn=A)", "BASLER/acA640-120gm(sn=B)"])
    # A failed selection leaves the earlier choice in place.
    assert cam._device_info["serial_number"] == "B"
    with pytest.raises(CameraError, match=r"^no camera matched\. devices found: \[\]$"):
        cam._select_device([])


def test_a_device_attribute_that_raises_ends_the_selection():
    class Raising:
        @property
        def serial_number(self):
            raise RuntimeError("producer error")

    with pytest.raises(RuntimeError, match="producer error"):
        Gentlgrab({"serial": "1"})._select_device([Raising()])


# -------------------------------------------------------------------- open


def test_open_applies_convenience_settings_and_warns_for_missing_nodes(cams, caplog):
    cam = cams(width=320, height=200, pixel_format="Mono8", fps=10, exposure_us=100, num_buffers="8")
    with caplog.at_level(logging.WARNING, logger=LOG):
        cam.open()
    nm = cam._node_map()
    assert (nm.Width.value, nm.Height.value, nm.PixelFormat.value, nm.AcquisitionFrameRate.value) == (
        320, 200, "Mono8", 10.0)
    assert cam._ia.num_buffers == 8
    assert [r.getMessage() for r in caplog.records] == [
        "'exposure_us' 를 적용할 노드를 못 찾음(후보 ['ExposureTime', 'ExposureTimeAbs', 'ExposureTimeRaw']). "
        "이 카메라의 실제 노드명을 params.features 에 직접 지정하세요."]
    assert gentlgrab._is_writable(nm.Width) is True
    assert gentlgrab._is_writable(nm.PayloadSize) is False


@pytest.mark.parametrize("features, message, cause", [
    ({"Nope": 1}, "GenICam node not found: Nope", None),
    ({"Width": 5000}, "failed to set node Width=5000: ", "OutOfRangeException"),
    ({"Width": 320, "PixelFormat": "BayerRG8"}, "failed to set node PixelFormat=BayerRG8: ", "InvalidArgumentException"),
    ({"Width": "wide"}, "failed to set node Width=wide: ", None),
])
def test_features_must_apply(features, message, cause, cams):
    cam = cams(width=640, features=features)
    with pytest.raises(CameraError) as caught:
        cam.open()
    assert str(caught.value).startswith(message)
    if cause:
        assert type(caught.value.__cause__).__name__ == cause
    assert (cam._ia, cam._harvester, cam._opened) == (None, None, False)


def test_features_override_convenience_settings(cams):
    cam = cams(width=640, features={"Width": 320})
    cam.open()
    assert cam._node_map().Width.value == 320


@pytest.mark.parametrize("params, message, cause", [
    ({"num_buffers": "many"}, "failed to initialise the camera: invalid literal", ValueError),
    ({"features": ["Width"]}, "failed to initialise the camera: ", AttributeError),
])
def test_set_up_failures_close_the_driver(params, message, cause, cams):
    cam = cams(**params)
    with pytest.raises(CameraError) as caught:
        cam.open()
    assert str(caught.value).startswith(message)
    assert isinstance(caught.value.__cause__, cause)
    assert (cam._ia, cam._harvester, cam._opened) == (None, None, False)
    # The device being set up is still named.
    assert cam._device_info["serial_number"] == "0"


def test_open_without_harvesters(viky, no_harvesters):
    cam = Gentlgrab({"cti_path": str(viky)})
    with pytest.raises(CameraError) as caught:
        cam.open()
    assert str(caught.value) == (EXTRA + " (to work without a camera, set camera.driver to file or hotdir)")
    assert isinstance(caught.value.__cause__, ImportError) and cam._opened is False


@pytest.mark.parametrize("where, message", [
    ("x.cti", "none of the 1 producers could be opened (32/64-bit mismatch?)"),
    ("empty", "no GenTL producer (.cti) found. Install the camera vendor SDK (runtime), or point "
              "camera.params.cti_path at it. Diagnose: GET /io/cameras"),
])
def test_open_without_a_usable_producer(where, message, not_a_producer, tmp_path, caplog):
    (tmp_path / "empty").mkdir()
    cam = Gentlgrab({"cti_path": str(tmp_path / where)})
    with caplog.at_level(logging.WARNING, logger=LOG), pytest.raises(CameraError) as caught:
        cam.open()
    assert str(caught.value) == message
    if where == "x.cti":
        assert [r.getMessage() for r in caplog.records if r.name == LOG] == [
            f"producer registration failed (skipped) {not_a_producer}: {not_a_producer}: file too short"]


def test_open_twice_releases_the_first_device(cams):
    cam = cams()
    cam.open()
    first = cam._ia
    cam.open()
    assert cam._ia is not first and cam._privilege == "exclusive" and cam._opened


def test_close_keeps_what_the_last_open_found(cams, caplog):
    cam = cams(serial="2")
    cam.set_trigger_mode(TriggerMode.SOFTWARE)
    cam.open()
    with caplog.at_level(logging.DEBUG, logger=LOG):
        cam.close()
        cam.close()
    assert caplog.records == []
    assert (cam._ia, cam._harvester, cam._pending, cam._opened) == (None, None, None, False)
    assert (cam._device_info["serial_number"], cam._privilege, cam._trigger_mode) == ("2", "exclusive",
                                                                                       TriggerMode.SOFTWARE)
    with pytest.raises(CameraError, match=r"^Gentlgrab: call open\(\) first$"):
        cam._node_map()


def test_close_goes_on_after_failures(caplog):
    calls = []

    class Part:
        def __init__(self, name, failing):
            self.name, self.failing = name, failing

        def __getattr__(self, op):
            def run():
                calls.append(f"{self.name}.{op}")
                if op in self.failing:
                    raise RuntimeError(op)
            return run

    cam = Gentlgrab()
    cam._ia, cam._harvester, cam._opened = Part("ia", {"stop"}), Part("h", {"reset"}), True
    with caplog.at_level(logging.DEBUG, logger=LOG):
        cam.close()
    assert calls == ["ia.stop", "ia.destroy", "h.reset"]
    assert [r.getMessage() for r in caplog.records] == ["ImageAcquirer.stop 실패(무시)", "Harvester.reset 실패(무시)"]
    assert all(r.exc_info for r in caplog.records)
    assert (cam._ia, cam._harvester, cam._opened) == (None, None, False)


def test_a_mode_set_while_open_runs_is_applied_once_open(cams):
    applied = []

    class Racing(Gentlgrab):
        def _apply_trigger_mode(self):
            applied.append(self._trigger_mode)
            if len(applied) == 1:
                # Another thread switches the mode after this apply read it, before the driver is open.
                self.set_trigger_mode(TriggerMode.SOFTWARE)

    cams(Racing).open()
    assert applied == [TriggerMode.CONTINUOUS, TriggerMode.SOFTWARE]


# ----------------------------------------------------- access privileges


@pytest.fixture
def refusing(monkeypatch):
    """Wraps the real Harvester.create so that the named privileges are refused."""
    from harvesters.core import Harvester, ParameterKey, ParameterSet

    real = Harvester.create
    asked = []

    class FakeAccessDeniedException(Exception):
        pass

    def setup(*refused):
        def create(self, index, *, config=None):
            privilege = ParameterSet.get(ParameterKey.DEVICE_OWNERSHIP_PRIVILEGE, "exclusive", config)
            asked.append(privilege)
            if privilege in refused:
                raise FakeAccessDeniedException(f"{privilege} refused")
            return real(self, index, config=config)

        monkeypatch.setattr(Harvester, "create", create)
        return asked

    return setup


def test_refused_exclusive_access_steps_down_to_control(refusing, cams, caplog):
    asked = refusing("exclusive")
    cam = cams()
    with caplog.at_level(logging.WARNING, logger=LOG):
        cam.open()
    assert (asked, cam._privilege, cam._opened) == (["exclusive", "control"], "control", True)
    assert caplog.records[0].getMessage().startswith(
        "camera opened with 'control' access (exclusive was refused) - another program")


def test_refused_control_reaches_the_producers_read_only_failure(refusing, cams):
    asked = refusing("exclusive", "control")
    cam = cams()
    with pytest.raises(CameraError, match="^failed to open the camera: ") as caught:
        cam.open()
    assert asked == ["exclusive", "control", "read_only"]
    assert type(caught.value.__cause__).__name__ == "NotImplementedException"
    assert cam._ia is None and cam._opened is False


@pytest.mark.parametrize("failure, tried", [
    (type("AccessDeniedException", (Exception,), {})("busy"), ["exclusive", "control", "read_only"]),
    (RuntimeError("access not allowed"), ["exclusive", "control", "read_only"]),
    (RuntimeError("Not Allowed"), ["exclusive"]),
    (RuntimeError("producer error"), ["exclusive"]),
])
def test_only_refusals_step_down(failure, tried):
    asked = []

    class Consumer:
        def create(self, index, *, config):
            from harvesters.core import ParameterKey, ParameterSet
            asked.append(ParameterSet.get(ParameterKey.DEVICE_OWNERSHIP_PRIVILEGE, None, config))
            raise failure

    with pytest.raises((CameraError, RuntimeError)) as caught:
        gentlgrab._open_acquirer(Consumer(), 0)
    assert asked == tried
    if len(tried) == 3:
        assert str(caught.value) == (
            f"카메라를 열 수 없습니다(권한 ['exclusive', 'control', 'read_only'] 모두 거부): {failure} "
            "— 벤더 뷰어나 다른 프로그램이 카메라를 잡고 있는지 확인하세요.")
    else:
        assert caught.value is failure


def test_unsupported_module_events_are_reported_as_not_implemented(monkeypatch, cams):
    from genicam import gentl

    originals = {name: getattr(gentl, name).register_event for name in ("System", "Interface", "Device", "DataStream")}

    def stub(self, event_type):
        raise gentl.InvalidParameterException("module events are not supported")

    monkeypatch.setattr(gentl.Device, "register_event", stub)
    with pytest.raises(gentl.NotImplementedException) as caught:
        with gentlgrab._tolerate_unsupported_module_events():
            gentl.Device.register_event(object(), 0)
    assert str(caught.value) == "module events are not supported"
    assert isinstance(caught.value.__cause__, gentl.InvalidParameterException)
    with pytest.raises(KeyError):
        with gentlgrab._tolerate_unsupported_module_events() as value:
            assert value is None
            raise KeyError("block")
    assert gentl.Device.register_event is stub
    for name in ("System", "Interface", "DataStream"):
        assert getattr(gentl, name).register_event is originals[name]
    # Other errors pass unchanged, and a camera still opens under the stub.
    monkeypatch.setattr(gentl.Device, "register_event",
                        lambda self, event_type: (_ for _ in ()).throw(gentl.ResourceInUseException("busy")))
    with pytest.raises(gentl.ResourceInUseException):
        with gentlgrab._tolerate_unsupported_module_events():
            gentl.Device.register_event(object(), 0)
    monkeypatch.setattr(gentl.Device, "register_event", stub)
    cam = cams()
    cam.open()
    assert cam._opened


# --------------------------------------------------- nodes and trigger modes


class Node:
    def __init__(self, log, name, refuse=(), symbolics=None, writable=True, command=False):
        self._log, self._name, self._refuse = log, name, refuse
        if symbolics is not None:
            self.symbolics = symbolics
        if command:
            self.execute = lambda: log.append((name, "execute"))
        mode = 4 if writable else 3  # EAccessMode RW / RO
        self.node = SimpleNamespace(get_access_mode=lambda: mode)

    @property
    def value(self):
        return None

    @value.setter
    def value(self, value):
        if value in self._refuse:
            raise ValueError(f"{value!r} refused")
        self._log.append((self._name, value))


class Unreadable(Node):
    @property
    def symbolics(self):
        raise RuntimeError("cannot list entries")


class Recording(Gentlgrab):
    """A driver on a node map that records every write, in place of a camera."""

    def __init__(self, params=None, **nodes):
        super().__init__(params)
        self.writes = []
        self.map = SimpleNamespace(**{name: make(self.writes, name) for name, make in nodes.items()})

    def _node_map(self):
        return self.map


def node(**options):
    return lambda log, name: Node(log, name, **options)


TRIGGER_NODES = {"TriggerMode": node(), "TriggerSource": node(), "TriggerActivation": node()}


@pytest.mark.parametrize("mode, selector, params, writes", [
    (TriggerMode.CONTINUOUS, node(symbolics=("FrameStart",)), {},
     [("TriggerMode", "Off")]),
    (TriggerMode.SOFTWARE, node(symbolics=("AcquisitionStart", "FrameStart")), {},
     [("TriggerSelector", "FrameStart"), ("TriggerMode", "On"), ("TriggerSource", "Software")]),
    (TriggerMode.HARDWARE, node(symbolics=("ExposureActive", "ExposureStart")), {"trigger_line": 1},
     [("TriggerSelector", "ExposureStart"), ("TriggerMode", "On"), ("TriggerSource", "1"),
      ("TriggerActivation", "RisingEdge")]),
    (TriggerMode.HARDWARE, lambda log, name: Unreadable(log, name, refuse=("FrameStart",)),
     {"trigger_activation": "FallingEdge"},
     [("TriggerSelector", "ExposureStart"), ("TriggerMode", "On"), ("TriggerSource", "Line0"),
      ("TriggerActivation", "FallingEdge")]),
    (TriggerMode.SOFTWARE, node(symbolics=("FrameStart",), writable=False), {},
     [("TriggerMode", "On"), ("TriggerSource", "Software")]),
    (TriggerMode.SOFTWARE, None, {},
     [("TriggerMode", "On"), ("TriggerSource", "Software")]),
])
def test_trigger_writes(mode, selector, params, writes, caplog):
    nodes = dict(TRIGGER_NODES, **({"TriggerSelector": selector} if selector else {}))
    cam = Recording(params, **nodes)
    cam.set_trigger_mode(mode)
    assert cam.writes == []  # not open yet: only stored
    cam._opened = True
    cam.set_trigger_mode(mode)
    assert cam.writes == writes
    # Only the refused FrameStart of the unreadable selector is worth a warning.
    assert len(caplog.records) == (1 if isinstance(cam.map.__dict__.get("TriggerSelector"), Unreadable) else 0)


def test_no_selector_candidate_accepted(caplog):
    cam = Recording(TriggerSelector=node(symbolics=("Other",)), **TRIGGER_NODES)
    cam._opened = True
    with caplog.at_level(logging.WARNING, logger=LOG):
        cam.set_trigger_mode(TriggerMode.SOFTWARE)
    assert cam.writes == [("TriggerMode", "On"), ("TriggerSource", "Software")]
    assert [r.getMessage() for r in caplog.records] == [
        "TriggerSelector 후보 ['FrameStart', 'ExposureStart', 'AcquisitionStart', 'ExposureActive'] 를 모두 "
        "적용하지 못했습니다(이 카메라 지원=['Other']). params.features 로 직접 지정하세요."]


def test_convenience_settings_write_prerequisites_then_the_first_accepting_candidate(caplog):
    cam = Recording(
        {"exposure_us": 5000, "gain": 2, "fps": 7.5, "width": 640, "features": {"Width": 320}},
        ExposureAuto=node(), ExposureTimeAbs=node(), ExposureTimeRaw=node(),
        GainAuto=node(), GainRaw=node(), GainAbs=node(),
        AcquisitionFrameRateEnable=node(), AcquisitionFrameRate=node(), Width=node())
    with caplog.at_level(logging.WARNING, logger=LOG):
        cam._apply_features()
    assert cam.writes == [
        ("Width", 640),
        ("ExposureAuto", "Off"), ("ExposureAuto", "Off"), ("ExposureAuto", "Off"), ("ExposureTimeAbs", 5000),
        ("GainAuto", "Off"), ("GainAuto", "Off"), ("GainAuto", "Off"), ("GainRaw", 2),
        ("AcquisitionFrameRateEnable", True), ("AcquisitionFrameRate", 7.5),
        ("Width", 320),
    ]
    assert caplog.records == []


def test_node_operations(caplog):
    cam = Recording(Width=node(refuse=(1,)), TriggerSoftware=node(command=True), Flag=node())
    with caplog.at_level(logging.WARNING, logger=LOG):
        assert cam._set_node("Missing", 1) is False
        assert cam._set_node("Width", 1) is False
        assert cam._execute_node("TriggerSoftware") is True
        assert cam._execute_node("Flag") is True
        assert cam._execute_node("Absent") is False
    assert cam.writes == [("TriggerSoftware", "execute"), ("Flag", True)]
    assert [r.getMessage() for r in caplog.records] == [
        "node setting failed (ignored) Width=1: 1 refused", "no such command node: Absent"]
    with pytest.raises(CameraError, match="^GenICam node not found: Missing$"):
        cam._set_node("Missing", 1, required=True)
    with pytest.raises(CameraError, match="^failed to set node Width=1: 1 refused$") as caught:
        cam._set_node("Width", 1, required=True)
    assert isinstance(caught.value.__cause__, ValueError)
    with pytest.raises(CameraError, match=r"^Gentlgrab: call open\(\) first$"):
        Gentlgrab()._set_node("Width", 1)


def test_a_failing_node_lookup_reaches_the_caller():
    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("node map gone")

    cam = Recording()
    cam.map = Broken()
    with pytest.raises(RuntimeError, match="node map gone"):
        cam._set_node("Width", 1)


def test_is_writable_when_it_cannot_tell(monkeypatch):
    assert gentlgrab._is_writable(object()) is True
    monkeypatch.setitem(sys.modules, "genicam.genapi", None)
    assert gentlgrab._is_writable(Node([], "x", writable=False)) is True


def test_loads_and_builds_without_the_genicam_packages(no_harvesters, monkeypatch):
    monkeypatch.setitem(sys.modules, "genicam", None)
    cam = Gentlgrab(None)
    assert (cam.params, cam._ia, cam._harvester, cam._trigger_mode, cam._device_info, cam._privilege,
            cam._opened) == ({}, None, None, TriggerMode.CONTINUOUS, {}, None, False)


def test_safe_info():
    class Info:
        present = None

        @property
        def raising(self):
            raise RuntimeError("GenTL error -1003")

    assert [gentlgrab._safe_info(Info(), n) for n in ("present", "raising", "missing")] == [None, None, None]
    assert gentlgrab._safe_info(SimpleNamespace(model="Viky"), "model") == "Viky"


# ============================================================ frames


def pack12(samples, mode):
    """A packer written from the byte tables, independent of the driver's unpacking."""
    s = np.asarray(samples, np.uint32)
    s = np.append(s, np.zeros(len(s) % 2, np.uint32)).reshape(-1, 2)
    a, b = s[:, 0], s[:, 1]
    if mode == "lsb":
        groups = [a & 0xFF, (a >> 8) | ((b & 0xF) << 4), b >> 4]
    else:
        groups = [a >> 4, (a & 0xF) | ((b & 0xF) << 4), b >> 4]
    return np.stack(groups, axis=1).astype(np.uint8).ravel()


def pack10(samples):
    s = np.asarray(samples, np.uint64)
    s = np.append(s, np.zeros(-len(s) % 4, np.uint64)).reshape(-1, 4)
    word = s[:, 0] | (s[:, 1] << 10) | (s[:, 2] << 20) | (s[:, 3] << 30)
    return np.stack([(word >> (8 * k)) & 0xFF for k in range(5)], axis=1).astype(np.uint8).ravel()


@pytest.mark.emulated
@pytest.mark.parametrize("data, bits, mode, count, expected", [
    ([0x21, 0x43, 0x65], 12, "lsb", 2, [0x321, 0x654]),
    ([0x21, 0x43, 0x65], 12, "gvsp", 2, [0x213, 0x654]),
    ([0xFF, 0x57, 0xA5, 0x6A, 0x00], 10, "lsb", 4, [0x3FF, 0x155, 0x2AA, 0x001]),
    ([0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xFF], 12, "lsb", 3, [0x321, 0x654, 0x987]),
    ([1, 2, 3], 12, "lsb", 0, []),
])
def test_unpack_vectors(data, bits, mode, count, expected):
    payload = np.array(data, np.uint8)
    before = payload.copy()
    samples = gentlgrab._unpack(payload, bits, mode, count)
    assert samples.dtype == np.uint16 and samples.tolist() == expected
    assert not np.shares_memory(samples, payload) and np.array_equal(payload, before)


@pytest.mark.parametrize("bits, mode, size, count, message", [
    (12, "lsb", 5, 4, "12-bit packed payload too small: 5 < 6"),
    (10, "lsb", 9, 5, "10-bit packed payload too small: 9 < 10"),
    (10, "gvsp", 0, 4, "지원하지 않는 팩 포맷: 10비트 gvsp. "),
    (14, "lsb", 100, 4, "지원하지 않는 팩 포맷: 14비트 lsb. "),
    (8, "gvsp", 100, 4, "지원하지 않는 팩 포맷: 8비트 gvsp. "),
])
def test_unpack_refusals(bits, mode, size, count, message):
    with pytest.raises(CameraError) as caught:
        gentlgrab._unpack(np.zeros(size, np.uint8), bits, mode, count)
    assert str(caught.value).startswith(message)


def test_unpack_rejects_wide_payloads():
    with pytest.raises(TypeError, match="uint16"):
        gentlgrab._unpack(np.zeros(6, np.uint16), 12, "lsb", 4)


@pytest.mark.emulated
@pytest.mark.parametrize("symbolic, bits, mode", [
    ("Mono12p", 12, "lsb"), ("Mono12Packed", 12, "gvsp"), ("Mono10p", 10, "lsb"), ("BayerRG12p", 12, "lsb")])
@pytest.mark.parametrize("count", [1, 5, 4093, 2448 * 2048 + 3])
def test_unpack_round_trip_and_harvesters_agree(symbolic, bits, mode, count, assert_identical):
    from harvesters.util.pfnc import Dictionary

    rng = np.random.default_rng(count)
    samples = rng.integers(0, 1 << bits, count, dtype=np.uint16)
    raw = pack10(samples) if bits == 10 else pack12(samples, mode)
    unpacked = gentlgrab._unpack(raw, bits, mode, count)
    assert_identical(gentlgrab, unpacked, samples)
    reference = Dictionary.get_proxy(symbolic=symbolic).expand(raw)
    assert np.array_equal(unpacked, reference[:count])


@pytest.mark.parametrize("name, packing, shift", [
    ("Mono12p", ("lsb", 12), 4), ("BayerRG12p", ("lsb", 12), 4), ("Mono10p", ("lsb", 10), 2),
    ("Mono12Packed", ("gvsp", 12), 4), ("BayerRG12Packed", ("gvsp", 12), 4), ("Mono10Packed", ("gvsp", 10), 2),
    ("RGB8Packed", ("gvsp", 8), 0), ("Mono8", ("none", 0), 0), ("Mono12", ("none", 0), 4),
    ("YCbCr422_8", ("none", 0), 0), ("YCbCr601_422_8", ("none", 0), 0), ("Mono16", ("none", 0), 8),
    ("Odd17", ("none", 0), 8), ("NoDigits", ("none", 0), 0), ("Mono0012", ("none", 0), 4),
])
def test_format_names(name, packing, shift):
    assert (gentlgrab._packing_of(name), gentlgrab._bit_shift(name)) == (packing, shift)


def comp(data, height, width, fmt="Mono8", ncomp=1, **extra):
    values = dict(data=data, height=height, width=width, num_components_per_pixel=ncomp, **extra)
    if fmt is not None:
        values["data_format"] = fmt
    return SimpleNamespace(**values)


def bytes_of(n, seed=0):
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8)


BAYER = bytes_of(16 * 12)
RGBA = bytes_of(4 * 6 * 4)


@pytest.mark.emulated
@pytest.mark.parametrize("component, node_fmt, params, expected", [
    (comp(np.arange(8, dtype=np.uint8), 2, 4), None, {},
     lambda: np.repeat(np.arange(8, dtype=np.uint8).reshape(2, 4, 1), 3, axis=2)),
    (comp(bytes_of(139), 10, 10), None, {},
     lambda: cv2.cvtColor(bytes_of(139)[:100].reshape(10, 10), cv2.COLOR_GRAY2BGR)),
    (comp(np.array([0xABCD, 0x1234], np.uint16), 1, 2, "Mono16"), None, {},
     lambda: np.array([[[0xAB] * 3, [0x12] * 3]], np.uint8)),
    (comp(np.array([0xABC, 0x123], np.uint16), 1, 2, "Mono12"), None, {},
     lambda: np.array([[[0xAB] * 3, [0x12] * 3]], np.uint8)),
    (comp(np.array([0x1234, 0xFF01], np.uint16), 1, 2, "Mono"), None, {},
     lambda: np.array([[[0x34] * 3, [0x01] * 3]], np.uint8)),
    (comp(pack12([0x123, 0x456, 0x789, 0xABC], "lsb"), 2, 2, "Mono12p"), None, {},
     lambda: cv2.cvtColor(np.array([[0x12, 0x45], [0x78, 0xAB]], np.uint8), cv2.COLOR_GRAY2BGR)),
    (comp(np.append(pack12([0x123, 0x456, 0x789, 0xABC], "lsb"), np.uint8(7)), 2, 2, "Mono12p"), None, {},
     lambda: cv2.cvtColor(np.array([[0x12, 0x45], [0x78, 0xAB]], np.uint8), cv2.COLOR_GRAY2BGR)),
    (comp(BAYER, 12, 16, "BayerRG8"), None, {},
     lambda: cv2.cvtColor(BAYER.reshape(12, 16), cv2.COLOR_BayerRG2BGR)),
    (comp(BAYER, 12, 16, "BayerRG8"), None, {"bayer_cv_code": "COLOR_BayerBG2BGR"},
     lambda: cv2.cvtColor(BAYER.reshape(12, 16), cv2.COLOR_BayerBG2BGR)),
    (comp(BAYER, 12, 16, "BayerBG8"), "BayerRG8", {},
     lambda: cv2.cvtColor(BAYER.reshape(12, 16), cv2.COLOR_BayerRG2BGR)),
    (comp(BAYER, 12, 16, "BayerGB8"), "", {},
     lambda: cv2.cvtColor(BAYER.reshape(12, 16), cv2.COLOR_BayerGB2BGR)),
    (comp(bytes_of(6), 2, 3, None), None, {},
     lambda: cv2.cvtColor(bytes_of(6).reshape(2, 3), cv2.COLOR_GRAY2BGR)),
    (comp(RGBA, 4, 6, "RGBa8", 4.0), None, {}, lambda: cv2.cvtColor(RGBA.reshape(4, 6, 4), cv2.COLOR_RGBA2BGR)),
    (comp(RGBA, 4, 6, "BGRa8", 4), None, {}, lambda: cv2.cvtColor(RGBA.reshape(4, 6, 4), cv2.COLOR_BGRA2BGR)),
    (comp(RGBA[:72], 4, 6, "RGB8", 3), None, {}, lambda: cv2.cvtColor(RGBA[:72].reshape(4, 6, 3), cv2.COLOR_RGB2BGR)),
    (comp(RGBA[:72], 4, 6, "BGR8", 3), None, {}, lambda: RGBA[:72].reshape(4, 6, 3)),
])
def test_to_bgr(component, node_fmt, params, expected, assert_identical):
    data = component.data = component.data.copy()
    want = expected()
    image = Gentlgrab(params)._to_bgr(component, node_fmt)
    assert image.dtype == np.uint8 and image.ndim == 3 and image.shape[2] == 3
    assert_identical(gentlgrab, image, want)
    # The image owns its memory: the producer reuses the buffer for a later frame.
    assert not np.shares_memory(image, data)
    data[...] = 0
    assert np.array_equal(image, want)


@pytest.mark.parametrize("component, params, message", [
    (comp(None, 2, 4), {}, "empty payload (unsupported payload type?)"),
    (comp(np.zeros(7, np.uint8), 2, 4), {}, "payload size mismatch: 7 < 8 (Mono8)"),
    (comp(np.zeros(140, np.uint8), 10, 10), {}, "페이로드가 예상보다 큽니다: 140 vs 100 (Mono8). 알려지지 않은 팩 포맷"),
    (comp(np.zeros(72, np.uint8), 4, 6, "RGB8"), {}, "페이로드가 예상보다 큽니다: 72 vs 24 (RGB8)."),
    (comp(np.zeros(5, np.uint8), 2, 2, "Mono12p"), {}, "12-bit packed payload too small: 5 < 6"),
    (comp(np.zeros(12, np.uint8), 2, 2, "RGB8Packed", 3), {}, "지원하지 않는 팩 포맷: 8비트 gvsp."),
    (comp(BAYER, 12, 16, "BayerXY8"), {}, "unsupported Bayer format: BayerXY8"),
    (comp(BAYER, 12, 16, "BayerRG8"), {"bayer_cv_code": "COLOR_Nope"}, "unknown OpenCV conversion code: COLOR_Nope"),
    (comp(BAYER, 12, 16, "BayerRG8"), {"bayer_cv_code": 46}, "unknown OpenCV conversion code: 46"),
    (comp(np.zeros(8, np.uint8), 2, 2, "YCbCr422_8", 2), {},
     "지원하지 않는 PixelFormat: YCbCr422_8 (채널 2개). 카메라에서 Mono8/BayerXX8/RGB8/BGR8 중 하나로"),
    # Sizes that no payload can hold, on both paths: an error naming them, never a read outside the buffer.
    (comp(np.zeros(8, np.uint8), -2, 4), {}, "invalid image size (height -2, width 4, 1 component(s) per pixel, Mono8)"),
    (comp(np.zeros(8, np.uint8), 2, 2**70), {}, f"payload size mismatch: 8 < {2 * 2**70} (Mono8)"),
    (comp(np.zeros(8, np.uint8), 2**40, 2**40, "Mono12p"), {}, f"12-bit packed payload too small: 8 < {2**80 // 2 * 3}"),
    (comp(np.zeros(8, np.uint16), 2, 2**62, "Mono12"), {}, f"payload size mismatch: 8 < {2**63} (Mono12)"),
    (comp(np.zeros(8, np.uint8), 2, 4, "Mono8", -3), {}, "invalid image size (height 2, width 4, -3 component"),
    (comp(np.zeros((2, 4), np.uint8), 2, 4), {}, "payload is not one-dimensional: shape (2, 4) (height 2, width 4"),
    (comp(np.zeros(8, np.int16), 2, 4, "Mono12"), {}, "payload elements are not unsigned integers: dtype int16 (Mono12)"),
    (comp(np.zeros(8, np.float32), 2, 4), {}, "payload elements are not unsigned integers: dtype float32 (Mono8)"),
])
def test_to_bgr_refusals(component, params, message):
    with pytest.raises(CameraError) as caught:
        Gentlgrab(params)._to_bgr(component)
    assert str(caught.value).startswith(message)


@pytest.mark.emulated
def test_to_bgr_reads_big_endian_samples_by_value():
    data = np.array([0xABC, 0x123], ">u2")
    image = Gentlgrab()._to_bgr(comp(data, 1, 2, "Mono12"))
    assert image[0, :, 0].tolist() == [0xAB, 0x12]


def test_opencv_errors_pass_unchanged():
    # A Bayer code applied to a three-channel view: OpenCV refuses the channel count itself.
    with pytest.raises(cv2.error):
        Gentlgrab({"bayer_cv_code": "COLOR_BayerRG2BGR"})._to_bgr(comp(np.zeros(36, np.uint8), 2, 6, "BayerRG8", 3))


@pytest.mark.emulated
@pytest.mark.parametrize("symbolic, bits", [("Mono12p", 12), ("Mono12Packed", 12), ("Mono10p", 10),
                                           ("BayerRG12p", 12)])
def test_raw_and_expanded_packed_frames_give_the_same_image(symbolic, bits):
    # harvesters hands packed formats over already expanded into uint16 samples; they must not be unpacked again.
    from harvesters.util.pfnc import Dictionary

    height, width = 6, 10
    samples = np.random.default_rng(bits).integers(0, 1 << bits, height * width, dtype=np.uint16)
    raw = pack10(samples) if bits == 10 else pack12(samples, "gvsp" if "Packed" in symbolic else "lsb")
    expanded = Dictionary.get_proxy(symbolic=symbolic).expand(raw)
    cam = Gentlgrab()
    from_raw = cam._to_bgr(comp(raw, height, width, symbolic))
    from_expanded = cam._to_bgr(comp(expanded, height, width, symbolic))
    assert np.array_equal(from_raw, from_expanded)
    assert from_raw.any()


# --------------------------------------------------------- acquisition


def test_frames_from_the_real_producer(cams, caplog):
    cam = cams(pixel_format="Mono8", num_buffers=2)
    cam.open()
    with caplog.at_level(logging.DEBUG, logger=LOG):
        first = cam.grab()
        kept = first.copy()
        ids = [cam.last_metadata["device_frame_id"]]
        for _ in range(4):  # twice the buffers: the producer reuses every buffer at least once
            image = cam.grab()
            ids.append(cam.last_metadata["device_frame_id"])
    assert caplog.records == []
    assert (first.shape, first.dtype) == ((400, 400, 3), np.uint8)
    assert np.array_equal(first[..., 0], first[..., 2])
    assert np.array_equal(first, kept)
    assert ids == sorted(set(ids))
    # The producer raises for timestamp_ns and gives 0 for timestamp: no device time stamp.
    assert cam.last_metadata == {"pixel_format": "Mono8", "device_serial": "0", "device_frame_id": ids[-1]}
    assert image.shape == (400, 400, 3)


def test_software_trigger_without_the_node_still_delivers(cams, caplog):
    cam = cams()
    cam.set_trigger_mode(TriggerMode.SOFTWARE)
    cam.open()
    with caplog.at_level(logging.WARNING, logger=LOG):
        images = [cam.grab() for _ in range(2)]
    assert all(image.shape == (400, 400, 3) for image in images)
    assert [r.getMessage() for r in caplog.records] == ["no such command node: TriggerSoftware"] * 2
    assert cam.last_metadata["pixel_format"] == "RGBa8"


def test_a_time_out_is_no_error(cams, caplog):
    cam = cams(fps=1, timeout_s=0.05)
    cam.open()
    with caplog.at_level(logging.DEBUG, logger=LOG):
        assert cam.grab() is None
    assert [r for r in caplog.records if r.name.startswith("oxbel")] == []
    cam.params["timeout_s"] = 3.0
    assert cam.grab().shape == (400, 400, 3)


def test_receive_allocates_only_its_output(cams):
    cam = cams()
    cam.open()
    cam.grab()
    tracemalloc.start()
    try:
        for _ in range(3):
            tracemalloc.reset_peak()
            before = tracemalloc.get_traced_memory()[0]
            image, _ = cam._receive(3.0)
            peak = tracemalloc.get_traced_memory()[1] - before
            assert peak <= image.nbytes + 64 * 1024, peak
            del image
    finally:
        tracemalloc.stop()


class FakeBuffer:
    def __init__(self, component, events, **info):
        self.payload = SimpleNamespace(components=[component])
        self.events = events
        self.info = dict(dict.fromkeys(("timestamp_ns", "timestamp", "frame_id")), **info)

    def __getattr__(self, name):
        # Like a GenTL buffer: an item the producer lacks raises when it is read.
        if name not in self.__dict__.get("info", {}):
            raise AttributeError(name)
        value = self.info[name]
        if isinstance(value, Exception):
            raise value
        return value

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.events.append(("returned", exc[0]))
        return False


def fake_driver(fetch, pixel_format="Mono8", mode=TriggerMode.CONTINUOUS, events=None):
    """A driver whose acquirer and node map are fakes: only the camera hardware is replaced."""
    events = [] if events is None else events
    nodes = {"TriggerSoftware": SimpleNamespace(execute=lambda: events.append("trigger"))}
    if pixel_format is not None:
        nodes["PixelFormat"] = SimpleNamespace(value=pixel_format)

    class Acquirer:
        remote_device = SimpleNamespace(node_map=SimpleNamespace(**nodes))

        def fetch(self, *, timeout):
            events.append(("fetch", timeout))
            return fetch(events)

    cam = Gentlgrab({"serial": "x"})
    cam._ia, cam._opened, cam._trigger_mode = Acquirer(), True, mode
    cam._device_info = {"serial_number": "SN1"}
    return cam, events


def mono(n=4):
    return comp(np.arange(n, dtype=np.uint8), 2, n // 2, "BayerBG8")


@pytest.mark.parametrize("buffer, node_fmt, meta", [
    (dict(timestamp_ns=RuntimeError("not implemented"), timestamp=1234, frame_id=0), "BayerRG8",
     {"pixel_format": "BayerRG8", "device_serial": "SN1", "buffer_pixel_format": "BayerBG8",
      "device_timestamp_ns": 1234, "device_frame_id": 0}),
    (dict(timestamp_ns=0, timestamp=0, frame_id=RuntimeError("gone")), "BayerBG8",
     {"pixel_format": "BayerBG8", "device_serial": "SN1"}),
    (dict(timestamp_ns=5.0, timestamp=7, frame_id=3.0), None,
     {"pixel_format": "BayerBG8", "device_serial": "SN1", "device_timestamp_ns": 5, "device_frame_id": 3}),
])
def test_metadata(buffer, node_fmt, meta):
    cam, events = fake_driver(lambda events: FakeBuffer(comp(bytes_of(16), 4, 4, "BayerBG8"), events, **buffer),
                              pixel_format=node_fmt)
    image, got = cam._receive(0.5)
    assert got == meta and list(got) == list(meta)
    expected_code = cv2.COLOR_BayerRG2BGR if node_fmt == "BayerRG8" else cv2.COLOR_BayerBG2BGR
    assert np.array_equal(image, cv2.cvtColor(bytes_of(16).reshape(4, 4), expected_code))
    assert events == [("fetch", 0.5), ("returned", None)]


class GenTLTimeoutError(Exception):
    pass


@pytest.mark.parametrize("error", [GenTLTimeoutError("x"), type("TIMEOUTException", (Exception,), {})("x"),
                                   RuntimeError("wait TimeOut"), OSError("operation timed out")])
def test_fetch_time_outs_return_none(error, caplog):
    def fetch(events):
        raise error

    cam, events = fake_driver(fetch, mode=TriggerMode.SOFTWARE)
    with caplog.at_level(logging.DEBUG, logger=LOG):
        assert cam._receive(0.1) is None
        assert cam._receive(0.1) is None  # the lock was released
    assert caplog.records == []
    assert events == ["trigger", ("fetch", 0.1)] * 2


def test_other_fetch_failures_and_conversion_errors():
    lost = RuntimeError("device lost")

    def fetch(events):
        raise lost

    cam, _ = fake_driver(fetch)
    with pytest.raises(CameraError) as caught:
        cam._receive(1.0)
    assert str(caught.value) == "frame acquisition failed (device disconnected or cabling?): device lost"
    assert caught.value.__cause__ is lost

    cam, events = fake_driver(lambda events: FakeBuffer(comp(np.zeros(3, np.uint8), 2, 2), events))
    with pytest.raises(CameraError, match="payload size mismatch"):
        cam._receive(1.0)
    # The buffer went back to the producer with the error in flight, and the lock is free again.
    assert events[-1] == ("returned", CameraError)
    assert cam._fetch_lock.acquire(blocking=False)


def test_receive_needs_an_open_driver_before_taking_the_lock():
    cam = Gentlgrab()
    cam._fetch_lock.acquire()  # would block for ever if taken first
    for opened, ia in ((False, object()), (True, None)):
        cam._opened, cam._ia = opened, ia
        with pytest.raises(CameraError, match=r"^Gentlgrab: call open\(\) first$"):
            cam._receive(1.0)


def test_software_trigger_and_fetch_pairs_never_interleave():
    def fetch(events):
        time.sleep(0.002)
        return FakeBuffer(mono(), events)

    cam, events = fake_driver(fetch, mode=TriggerMode.SOFTWARE)
    threads = [threading.Thread(target=lambda: [cam._receive(1.0) for _ in range(10)]) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert events == ["trigger", ("fetch", 1.0), ("returned", None)] * 20


def test_node_pixel_format():
    cam = Gentlgrab()
    assert cam._node_pixel_format() is None  # no acquirer

    class Unreadable:
        @property
        def value(self):
            raise RuntimeError("not readable now")

    for node_map, expected in ((SimpleNamespace(), None), (SimpleNamespace(PixelFormat=Unreadable()), None),
                               (SimpleNamespace(PixelFormat=SimpleNamespace(value="Mono8")), "Mono8")):
        cam._ia = SimpleNamespace(remote_device=SimpleNamespace(node_map=node_map))
        assert cam._node_pixel_format() == expected

    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("node map gone")

    cam._ia = SimpleNamespace(remote_device=SimpleNamespace(node_map=Broken()))
    with pytest.raises(RuntimeError, match="node map gone"):
        cam._node_pixel_format()


EXIT_SCRIPT = """
import logging, sys, threading, time
import numpy as np
from oxbel.io.camera.base import TriggerMode
from oxbel.io.camera.gentlgrab import Gentlgrab, _unpack

logging.getLogger("harvesters").setLevel(logging.CRITICAL)
logging.getLogger("oxbel").setLevel(logging.CRITICAL)
cam = Gentlgrab({"cti_path": sys.argv[1], "timeout_s": 0.01})
cam.set_trigger_mode(TriggerMode[sys.argv[2]])
cam.open()
raw = np.zeros(2448 * 2048 * 3 // 2, np.uint8)

def grab():
    while True:
        cam.grab()

def unpack():
    while True:
        _unpack(raw, 12, "lsb", 2448 * 2048)

for target in (grab, grab, unpack):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.2)
print("exiting")
"""


@pytest.mark.parametrize("mode", ["CONTINUOUS", "SOFTWARE"])
def test_process_exits_cleanly_while_daemon_threads_grab(mode, viky, exits_cleanly):
    # Daemon threads sit in this module's frames (fetch, lock, conversion, unpacking) when the interpreter
    # stops them; a crash there shows only as the exit status. A fetch whose frame arrives as the camera is
    # closed at exit reads the node map then: one child in twenty met it on a loaded machine.
    exits_cleanly(EXIT_SCRIPT, str(viky), mode, runs=8)


LISTING_EXIT_SCRIPT = """
import logging, sys, threading, time
from oxbel.io.camera.gentlgrab import Gentlgrab, enumerate_devices

logging.getLogger("harvesters").setLevel(logging.CRITICAL)
logging.getLogger("oxbel").setLevel(logging.CRITICAL)
cti, what = sys.argv[1], sys.argv[2]

def work():
    while True:
        if what == "listing":
            enumerate_devices(cti)
        elif what == "close":
            Gentlgrab().close()
        else:
            cam = Gentlgrab({"cti_path": cti})
            try:
                cam.open()
            except Exception:
                pass  # the other thread holds the producer
            cam.close()

for _ in range(8 if what == "close" else 2):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
print("exiting")
"""


@pytest.mark.parametrize("what", ["listing", "open", "close"])
def test_process_exits_cleanly_while_daemon_threads_list_or_open(what, viky, exits_cleanly):
    # A server lists cameras and opens them on worker threads; the consumer's calls run Python code of their
    # own, so the exiting interpreter can stop such a thread inside them.
    exits_cleanly(LISTING_EXIT_SCRIPT, str(viky), what)


LOGGING_EXIT_SCRIPT = """
import logging, threading, time
from types import SimpleNamespace
from oxbel.io.camera.gentlgrab import Gentlgrab

logging.basicConfig(stream=open("/dev/null", "w"), level=logging.WARNING)
cam = Gentlgrab()
cam._ia = SimpleNamespace(remote_device=SimpleNamespace(node_map=SimpleNamespace()))

def work():
    while True:
        cam._execute_node("TriggerSoftware")  # a camera without the node: one warning per frame

for _ in range(8):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.2)
print("exiting")
"""


def test_process_exits_cleanly_while_daemon_threads_log_warnings(exits_cleanly):
    exits_cleanly(LOGGING_EXIT_SCRIPT, runs=6)


def test_module_loads_and_builds_without_the_optional_packages(run_python):
    script = (
        "import sys\n"
        "for name in ('harvesters', 'harvesters.core', 'genicam', 'genicam.gentl', 'genicam.genapi', 'cv2'):\n"
        "    sys.modules[name] = None\n"
        "from oxbel.io.camera.gentlgrab import Gentlgrab, enumerate_devices\n"
        "cam = Gentlgrab({'serial': '1'})\n"
        "print(enumerate_devices()['reason'])\n"
        "try:\n"
        "    cam.open()\n"
        "except Exception as error:\n"
        "    print(type(error).__name__, type(error.__cause__).__name__)\n"
    )
    done = run_python(script)
    assert done.stdout.splitlines() == [EXTRA, "CameraError ModuleNotFoundError"], done.stderr
