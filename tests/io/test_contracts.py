import sys
import threading
import types

import numpy as np
import pytest

from oxbel.inspection import registry
from oxbel.inspection.base import BaseInspector
from oxbel.io import factory
from oxbel.io.camera.base import CameraDriver, CameraError, TriggerCoupledCamera
from oxbel.io.sink.base import ResultSink
from oxbel.io.trigger.base import CameraCoupledTrigger, TriggerSource
from oxbel.schemas.common import InspectionResult, Verdict


class QueueCamera(TriggerCoupledCamera):
    def __init__(self, params=None, frames=()):
        super().__init__(params)
        self.frames = list(frames)
        self.timeouts = []

    def _receive(self, timeout_s):
        self.timeouts.append(timeout_s)
        return self.frames.pop(0) if self.frames else None


@pytest.mark.parametrize("cls", [CameraDriver, TriggerSource, ResultSink])
def test_none_params_become_an_empty_dict_and_a_given_dict_is_kept(cls):
    assert cls().params == {} and cls(None).params == {}
    own = {"a": 1}
    assert cls(own).params is own


def test_camera_starts_closed():
    assert CameraDriver()._opened is False
    assert TriggerCoupledCamera()._pending is None


def test_trigger_coupled_grab_prefers_the_pending_frame():
    image = np.zeros((2, 2, 3), np.uint8)
    camera = QueueCamera({"timeout_s": "0.25"})
    camera._pending = (image, {"k": 1})
    assert camera.grab() is image and camera._pending is None and camera.timeouts == []
    assert camera.grab() is None and camera.timeouts == [0.25]
    assert QueueCamera().grab() is None


def test_camera_coupled_trigger_holds_the_frame_for_the_next_grab():
    image = np.ones((1, 1, 3), np.uint8)
    camera = QueueCamera(frames=[None, (image, {"n": 1})])
    trigger = CameraCoupledTrigger({"poll_timeout_s": 0.01})
    trigger.bind_camera(camera)
    event = trigger.wait_for_trigger()
    assert event.metadata == {"n": 1}
    assert camera.timeouts == [0.01, 0.01]
    assert camera.grab() is image


def test_stop_before_wait_returns_none():
    trigger = CameraCoupledTrigger()
    trigger.bind_camera(QueueCamera())
    trigger.stop()
    assert trigger.wait_for_trigger() is None


def test_reopened_trigger_waits_again():
    camera = QueueCamera(frames=[(np.zeros((1, 1, 3), np.uint8), {})])
    trigger = CameraCoupledTrigger({"poll_timeout_s": 0.01})
    trigger.bind_camera(camera)
    trigger.open()
    trigger.close()
    assert trigger.wait_for_trigger() is None
    trigger.open()
    assert trigger.wait_for_trigger() is not None


def test_stop_from_another_thread_ends_the_wait():
    trigger = CameraCoupledTrigger({"poll_timeout_s": 0.01})
    trigger.bind_camera(QueueCamera())
    threading.Timer(0.05, trigger.stop).start()
    assert trigger.wait_for_trigger() is None


def test_error_result():
    result = InspectionResult.error("patchcore", "product is not taught yet (run teach first)")
    assert result.verdict == Verdict.ERROR and result.module == "patchcore"
    assert result.error_message == "product is not taught yet (run teach first)"
    assert Verdict.NG.value == "NG" and {Verdict.OK: 1}[Verdict("OK")] == 1


def test_register_returns_the_class():
    class Probe(BaseInspector):
        name = "probe-test"

    assert registry.register(Probe) is Probe
    assert registry.get("probe-test") is Probe
    with pytest.raises(ValueError):
        registry.register(type("Nameless", (BaseInspector,), {}))


def _fake_driver_module(monkeypatch, dotted, class_name):
    module = types.ModuleType(dotted)

    class Driver(CameraDriver):
        pass

    setattr(module, class_name, Driver)
    monkeypatch.setitem(sys.modules, dotted, module)
    return Driver


def test_factory_default_camera_is_the_folder_camera(monkeypatch):
    Driver = _fake_driver_module(monkeypatch, "oxbel.io.camera.diskshot", "Diskshot")
    camera = factory.build_camera({"camera": {"params": {"path": "/x"}}})
    assert type(camera) is Driver and camera.params == {"path": "/x"}
    assert type(factory.build_camera({})) is Driver


@pytest.mark.parametrize("call, fragment", [
    (lambda: factory.build_camera({"camera": {"driver": "nope"}}), "unknown camera driver 'nope'"),
    (lambda: factory.build_sink({"type": "nope"}), "unknown sink type 'nope'"),
    (lambda: factory.build_sink({}), "unknown sink type None"),
    (lambda: factory.build_trigger({"trigger": {"source": "nope"}}), "unknown trigger source 'nope'"),
    (lambda: factory.build_camera({"camera": {"driver": "file", "params": [1]}}), "camera.params must be a mapping"),
])
def test_factory_refuses_unknown_keys_with_a_value_error(call, fragment):
    with pytest.raises(ValueError, match=fragment):
        call()


def test_a_device_is_named_by_the_word_of_the_settings_that_built_it(tmp_path):
    from oxbel.io.camera.diskshot import Diskshot

    built = [factory.build_camera({"camera": {"driver": "file", "params": {"path": str(tmp_path)}}}),
             factory.build_camera({"camera": {"driver": "hotdir", "params": {"path": str(tmp_path)}}}),
             factory.build_trigger({"trigger": {"source": "interval", "interval_ms": 100}}),
             factory.build_sink({"type": "plcwire"}), factory.build_sink({"type": "textdrain"})]

    class Replayed(Diskshot):  # a site's own subclass is still the camera it chose
        pass

    class Own(CameraDriver):
        pass

    words = [factory.word_of(device) for device in [*built, Replayed({"path": str(tmp_path)}), Own({})]]
    assert words == ["file", "hotdir", "interval", "plcwire", "textdrain", "file", "Own"]


def test_camera_error_is_a_runtime_error():
    assert issubclass(CameraError, RuntimeError)
