"""Software, interval and hardware triggers."""

import threading
import time

import pytest

from oxbel.io import factory
from oxbel.io.camera.base import TriggerMode
from oxbel.io.trigger.hardware import HardwareTrigger
from oxbel.io.trigger.interval import IntervalTrigger
from oxbel.io.trigger.software import SoftwareTrigger

from ...conftest import fastest


def test_fires_queue_in_order_and_empty_ones_become_empty_dicts():
    trigger = SoftwareTrigger()
    own = {"part": "A-1"}
    trigger.fire()
    trigger.fire({})
    trigger.fire(own)
    events = [trigger.wait_for_trigger() for _ in range(3)]
    assert [e.metadata for e in events] == [{}, {}, {"part": "A-1"}]
    assert events[2].metadata is own


def test_a_fire_from_another_thread_wakes_the_wait():
    def woken_after() -> float:
        trigger = SoftwareTrigger()
        fired = []

        def fire():
            fired.append(time.monotonic())
            trigger.fire({"n": 1})

        timer = threading.Timer(0.01, fire)
        timer.start()
        assert trigger.wait_for_trigger().metadata == {"n": 1}
        woken = time.monotonic()
        timer.join()
        return woken - fired[0]

    assert fastest(woken_after) < 0.1  # not held back to the end of a 0.2 s slice


def test_stop_leaves_queued_fires_in_place():
    trigger = SoftwareTrigger()
    trigger.fire({"a": 1})
    trigger.fire({"b": 2})
    trigger.stop()
    assert trigger.wait_for_trigger() is None
    assert trigger._q.qsize() == 2


def test_stop_ends_a_software_wait_within_a_slice():
    trigger = SoftwareTrigger()
    threading.Timer(0.02, trigger.stop).start()
    started = time.monotonic()
    assert trigger.wait_for_trigger() is None
    assert time.monotonic() - started < 10  # a wait that never looked at the flag would never end


@pytest.mark.parametrize("value, seconds", [(None, 1.0), ("250", 0.25), (20, 0.02), (-5, -0.005), (0, 0.0)])
def test_interval_period(value, seconds):
    params = {} if value is None else {"interval_ms": value}
    assert IntervalTrigger(params)._interval_s == seconds


@pytest.mark.parametrize("value, error", [("fast", ValueError), (None, TypeError), (float("inf"), ValueError),
                                          ("nan", ValueError), (1e300, ValueError)])
def test_interval_refuses_what_it_cannot_wait(value, error):
    with pytest.raises(error):
        IntervalTrigger({"interval_ms": value})


def test_interval_waits_from_each_call_and_stops_at_once():
    trigger = factory.build_trigger({"trigger": {"source": "interval", "interval_ms": 30}})
    assert isinstance(trigger, IntervalTrigger)
    started = time.monotonic()
    event = trigger.wait_for_trigger()
    assert event.metadata is None and time.monotonic() - started >= 0.03
    slow = IntervalTrigger({"interval_ms": 60_000})
    threading.Timer(0.02, slow.stop).start()
    started = time.monotonic()
    assert slow.wait_for_trigger() is None
    assert time.monotonic() - started < 10  # far from the minute it would wait otherwise


class Camera:
    def __init__(self, params=None):
        self.params = {} if params is None else params
        self.modes = []

    def set_trigger_mode(self, mode):
        # The copied settings must already be there when the mode is applied.
        self.modes.append((mode, dict(self.params)))


@pytest.mark.parametrize("trigger_params, camera_params, expected", [
    ({"line": "Line2", "activation": "FallingEdge"}, {}, {"trigger_line": "Line2", "trigger_activation": "FallingEdge"}),
    ({"line": "Line2"}, {"trigger_line": "Line1"}, {"trigger_line": "Line1"}),
    ({"line": None}, {}, {"trigger_line": None}),
    ({}, {"exposure": 5}, {"exposure": 5}),
])
def test_hardware_trigger_fills_in_the_camera_settings(trigger_params, camera_params, expected):
    trigger = HardwareTrigger(trigger_params)
    camera = Camera(camera_params)
    trigger.bind_camera(camera)
    assert trigger._camera is camera
    assert camera.modes == [(TriggerMode.HARDWARE, expected)]
    assert camera.params is camera_params or camera_params == {}


def test_hardware_trigger_switches_a_coupled_camera_with_modes_and_leaves_a_watch_folder_as_it_is(tmp_path):
    from oxbel.io.camera.base import TriggerCoupledCamera
    from oxbel.io.camera.hotdir import HotdirCamera

    genicam = type("Coupled", (Camera, TriggerCoupledCamera), {})()
    HardwareTrigger({"line": "Line1"}).bind_camera(genicam)
    assert genicam.modes == [(TriggerMode.HARDWARE, {"trigger_line": "Line1"})]
    folder = HotdirCamera({"path": str(tmp_path)})
    trigger = HardwareTrigger()
    trigger.bind_camera(folder)  # each picture that arrives is the trigger: nothing to switch
    assert trigger._camera is folder


def test_hardware_trigger_on_a_camera_without_trigger_modes():
    trigger = HardwareTrigger({"line": "Line0"})
    camera = type("Plain", (), {"params": {}})()
    with pytest.raises(AttributeError):
        trigger.bind_camera(camera)
    assert trigger._camera is camera and camera.params == {"trigger_line": "Line0"}
