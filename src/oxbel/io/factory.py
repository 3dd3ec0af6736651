"""Cameras, triggers and sinks built from the site configuration's io block.

Drivers are imported only when asked for, so a line PC without the GenICam
packages, OpenCV capture or pymodbus still builds what it has.
"""

from __future__ import annotations

import importlib

_CAMERAS = {
    "file": ("oxbel.io.camera.diskshot", "Diskshot"),
    "harvester": ("oxbel.io.camera.gentlgrab", "Gentlgrab"),
    "hotdir": ("oxbel.io.camera.hotdir", "HotdirCamera"),
    "opencv": ("oxbel.io.camera.uvcgrab", "Uvcgrab"),
}
_TRIGGERS = {
    "coilwatch": ("oxbel.io.trigger.coilwatch", "CoilwatchTrigger"),
    "hardware": ("oxbel.io.trigger.hardware", "HardwareTrigger"),
    "interval": ("oxbel.io.trigger.interval", "IntervalTrigger"),
    "software": ("oxbel.io.trigger.software", "SoftwareTrigger"),
}
_SINKS = {
    "pinset": ("oxbel.io.sink.pinset", "PinsetSink"),
    "plcwire": ("oxbel.io.sink.plcwire", "PlcwireSink"),
    "textdrain": ("oxbel.io.sink.textdrain", "Textdrain"),
}


def _class_for(table: dict, key, what: str):
    try:
        module_name, class_name = table[key]
    except (KeyError, TypeError):
        known = ", ".join(sorted(table))
        raise ValueError(f"unknown {what} {key!r} - use one of: {known}") from None
    return getattr(importlib.import_module(module_name), class_name)


def _params_of(entry: dict, where: str) -> dict:
    params = entry.get("params")
    if params is None:
        return {}
    if not isinstance(params, dict):
        raise ValueError(f"{where}.params must be a mapping, got {type(params).__name__}")
    return params


def build_camera(io: dict):
    """The camera of io["camera"] ({"driver", "params"}), not yet open."""
    entry = (io or {}).get("camera") or {}
    driver = entry.get("driver") or "file"
    params = _params_of(entry, "camera")
    return _class_for(_CAMERAS, driver, "camera driver")(params)


def build_trigger(io: dict):
    """The trigger of io["trigger"] ({"source", "params"} or {"source", key: value ...})."""
    entry = (io or {}).get("trigger") or {}
    source = entry.get("source") or "software"
    if "params" in entry:
        params = _params_of(entry, "trigger")
    else:
        params = {k: v for k, v in entry.items() if k != "source"}
    return _class_for(_TRIGGERS, source, "trigger source")(params)


def build_sink(entry: dict):
    """One sink of io["sinks"] ({"type", "params"}), not yet open."""
    entry = entry or {}
    params = _params_of(entry, "sink")
    return _class_for(_SINKS, entry.get("type"), "sink type")(params)


def build_sinks(io: dict) -> list:
    return [build_sink(entry) for entry in (io or {}).get("sinks") or []]


def check_pair(camera, trigger) -> None:
    """Refuses a trigger that the camera cannot work with (ValueError naming both): a trigger that waits for
    the camera's frames needs a camera with a trigger input or one whose frame arrival is the trigger."""
    from oxbel.io.camera.base import TriggerCoupledCamera
    from oxbel.io.trigger.base import CameraCoupledTrigger

    if not isinstance(trigger, CameraCoupledTrigger) or isinstance(camera, TriggerCoupledCamera):
        return
    if callable(getattr(camera, "set_trigger_mode", None)):
        return
    raise ValueError(f"{type(trigger).__name__}: the camera {type(camera).__name__} has no trigger input of its "
                     f"own - use this trigger with a GenICam camera (driver 'harvester') or a watch folder "
                     f"('hotdir'), or choose another trigger source")
