import logging
import sys
from types import SimpleNamespace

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
