"""Cameras, triggers and sinks built from the site configuration's io block.

Drivers are imported only when asked for, so a line PC without the GenICam
packages, OpenCV capture or pymodbus still builds what it has.
"""

from __future__ import annotations

import importlib
import math
import os
import stat
from pathlib import Path

from oxbel import config
from oxbel.argtypes import host_and_port
from oxbel.pathcheck import path_status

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


def word_of(device) -> str:
    """The word of the settings that builds `device` (its camera driver, trigger source or sink type: 'file',
    'plcwire'), as the technician chose it; the class name for a device no word builds."""
    for cls in type(device).__mro__:
        for table in (_CAMERAS, _TRIGGERS, _SINKS):
            for word, (module_name, class_name) in table.items():
                if (cls.__module__, cls.__name__) == (module_name, class_name):
                    return word
    return type(device).__name__


def without_class(exc: BaseException, name: str) -> str:
    """An error's text without the class name `name` and the colon a device's own messages begin with."""
    text = str(exc) or type(exc).__name__
    return text[len(name) + 2:] if text.startswith(f"{name}: ") else text


def reason_of(exc: BaseException, device) -> str:
    """A device's error as said after its word (`camera file: ...`): without its class name."""
    return without_class(exc, type(device).__name__)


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
    """The camera of io["camera"] ({"driver", "params"}), not yet open. Its settings are checked as a save checks
    them (ValueError naming the key), so a hand test refuses what a run would."""
    entry = _mapping((io or {}).get("camera"), "io.camera")
    driver = entry.get("driver") or "file"
    params = _params_of(entry, "io.camera")
    check_values({"camera": entry})
    return _class_for(_CAMERAS, driver, "camera driver")(params)


def build_trigger(io: dict):
    """The trigger of io["trigger"] ({"source", "params"} or {"source", key: value ...})."""
    entry = _mapping((io or {}).get("trigger"), "io.trigger")
    source = entry.get("source") or "software"
    return _class_for(_TRIGGERS, source, "trigger source")(_trigger_params(entry))


def _trigger_params(entry: dict) -> dict:
    """A trigger block's settings: under `params`, or beside `source` when it has no `params`."""
    if "params" in entry:
        return _params_of(entry, "io.trigger")
    return {k: v for k, v in entry.items() if k != "source"}


def build_sink(entry: dict, where: str = "sink"):
    """One sink of io["sinks"] ({"type", "params"}), not yet open; `where` names it in an error."""
    entry = _mapping(entry, where)
    params = _params_of(entry, where)
    return _class_for(_SINKS, entry.get("type"), "sink type")(params)


def build_sinks(io: dict) -> list:
    return [build_sink(entry, f"io.sinks[{index}]") for index, entry in enumerate(_sink_list(io))]


def _sink_list(io: dict) -> list:
    """io["sinks"] as the list it must be; a mapping or text there (a sink written without its '-') is a
    ValueError saying so."""
    sinks = (io or {}).get("sinks")
    if sinks is None:
        return []
    if not isinstance(sinks, list):
        raise ValueError(f"io.sinks must be a list, got {type(sinks).__name__}: write each sink as an item of "
                         f"its own, beginning with '- type:'")
    return sinks


# The settings each word reads (docs/site.md gives each with its default and unit). Any other key is kept and
# ignored, which is what a typing error looks like; a save names it in a warning.
READS = {
    "camera": {
        "file": ("path", "loop"),
        "harvester": ("cti_path", "serial", "model", "vendor", "index", "num_buffers", "timeout_s", "width", "height",
                      "offset_x", "offset_y", "pixel_format", "exposure_us", "gain", "fps", "features",
                      "bayer_cv_code", "trigger_line", "trigger_activation"),
        "hotdir": ("path", "ready_policy", "stable_ms", "sentinel_ext", "after", "processed_dir", "extensions",
                   "poll_ms", "max_decode_retries", "max_queue", "timeout_s"),
        "opencv": ("url", "device_index", "backend", "buffer_size", "width", "height", "open_timeout_ms",
                   "read_timeout_ms"),
    },
    "trigger": {
        "coilwatch": ("host", "port", "unit_id", "timeout_s", "coil", "bit", "poll_ms", "edge"),
        "hardware": ("line", "activation", "poll_timeout_s"),
        "interval": ("interval_ms",),
        "software": (),
    },
    "sink": {
        "pinset": ("ok_pin", "ng_pin", "pulse_ms"),
        "plcwire": ("host", "port", "unit_id", "timeout_s", "strict_open", "reconnect_s", "score_scale", "hold_s",
                    "verdict_register", "score_register", "seq_register", "product_register", "heartbeat_register"),
        "textdrain": ("ng_image_save",),
    },
}
# Settings without which a driver can never open, and settings that name a file or folder on this PC.
REQUIRED = {("camera", "file"): ("path",), ("camera", "hotdir"): ("path",)}
PATHS = {("camera", "file"): ("path",), ("camera", "hotdir"): ("path",), ("camera", "harvester"): ("cti_path",)}
_BLOCK_KEYS = {"camera": ("driver", "params"), "sink": ("type", "params")}
_EXAMPLE_WORDS = {"driver": "file", "source": "software", "type": "textdrain"}


def validate(io: dict) -> list[str]:
    """The io block checked as a save and the server's start check it: built, never opened. ValueError naming
    the key for what no run could use (an unknown word, a missing required setting, a value out of its range,
    PLC registers written twice); a warning for each key that nothing reads (with the keys that are read),
    each path that does not exist or whose file system does not answer within PATH_ANSWER_S, a word a camera
    does not know and a block that keeps no result. A trigger the camera cannot serve is refused too."""
    io = _mapping(io, "io")
    check_values(io)
    warnings = [f"io.{key} is not read; the io block takes: {', '.join(IO_KEYS)}" for key in io if key not in IO_KEYS]
    camera, trigger = _mapping(io.get("camera"), "io.camera"), _mapping(io.get("trigger"), "io.trigger")
    built_camera, built_trigger = build_camera(io), build_trigger(io)
    check_pair(built_camera, built_trigger)
    warnings += _check("camera", camera.get("driver") or "file", camera, _params_of(camera, "io.camera"),
                       "io.camera", type(built_camera).__name__)
    warnings += _unknown_words(("camera", camera.get("driver") or "file"), _params_of(camera, "io.camera"),
                               "io.camera.params", type(built_camera).__name__)
    if camera.get("driver") == "hotdir":
        warnings += _processed_folder(_params_of(camera, "io.camera"), type(built_camera).__name__)
    warnings += _check("trigger", trigger.get("source") or "software", trigger, _trigger_params(trigger),
                       "io.trigger", type(built_trigger).__name__)
    sinks = _sink_list(io)
    for index, entry in enumerate(sinks):
        where = f"io.sinks[{index}]"
        built = build_sink(entry, where)
        params, name = _params_of(entry, where), type(built).__name__
        warnings += _check("sink", entry.get("type"), entry, params, where, name)
        if entry.get("type") == "plcwire":
            warnings += _verdict_left_out(params, f"{where}.params", name)
    if io and not sinks:
        warnings.append("io.sinks: there is no sink, so no result is kept, not even in the result log; add "
                        "{type: textdrain}")
    elif io and not any(entry.get("type") == "textdrain" for entry in sinks):
        warnings.append("io.sinks: there is no result log (type textdrain), so no result and no picture of an NG "
                        "part is kept on this PC; add {type: textdrain}")
    return warnings


def _verdict_left_out(params: dict, at: str, name: str) -> list[str]:
    """A record whose sequence number is written without its verdict: the PLC, told of a new part by the
    sequence, reads the verdict register as the last one written there, an OK for an NG part included."""
    sequence = params.get("seq_register", _RECORD["seq_register"])
    if "verdict_register" not in params or params["verdict_register"] is not None or sequence is None:
        return []
    return [f"{name}: {at}.verdict_register is none while seq_register {sequence} is written: each new sequence "
            f"number stands beside the last verdict written there, so the PLC may read an NG part as OK; give "
            f"the verdict a register ({_RECORD['verdict_register']} by default)"]


IO_KEYS = ("camera", "trigger", "sinks")
_U16 = (0, 65535)
# Whole-number settings whose values the Modbus wire cannot carry outside these bounds.
_RANGES = {
    ("trigger", "coilwatch"): {"unit_id": (0, 255), "coil": _U16, "bit": _U16},
    ("sink", "plcwire"): {"unit_id": (0, 255), **{key: _U16 for key in (
        "verdict_register", "score_register", "seq_register", "product_register", "heartbeat_register")}},
}
# Numbers that must be above nothing: a trigger of 0 ms fires as fast as the machine can, and a score written
# as score x score_scale reads 0 for every part at a scale of 0 or below.
# A time-out of 0 or below gives up on every PLC request before it is sent, and on every frame of a GenICam
# camera before it can come; an exposure or a frame rate of 0 takes no picture.
_POSITIVE = {("trigger", "interval"): ("interval_ms",), ("trigger", "coilwatch"): ("timeout_s",),
             ("sink", "plcwire"): ("score_scale", "timeout_s"),
             ("camera", "harvester"): ("timeout_s", "exposure_us", "fps")}
# The PLC's address, which takes its port in a setting of its own.
_HOSTS = {("trigger", "coilwatch"): "host", ("sink", "plcwire"): "host"}
# Settings a driver converts as it reads them, with the least value that means something: one that does not
# convert stops the run's start, or the watch folder's receiver inside the run, or fails every record of a PLC
# sink; a GenICam camera's node given a word keeps its own value, with no more than a line in the log. None: any
# number.
_NUMBERS = {("camera", "hotdir"): {"stable_ms": 0, "poll_ms": 0}, ("camera", "harvester"): {"gain": None},
            ("sink", "plcwire"): {"hold_s": 0}}
_WHOLE_NUMBERS = {("camera", "hotdir"): {"max_decode_retries": 0, "max_queue": 1},
                  ("camera", "harvester"): {"index": 0, "num_buffers": 1, "width": 1, "height": 1, "offset_x": 0,
                                            "offset_y": 0},
                  # A time-out of 0 is handed on to OpenCV as given; below it there is none.
                  ("camera", "opencv"): {"buffer_size": 1, "width": 1, "height": 1, "open_timeout_ms": 0,
                                         "read_timeout_ms": 0}}
# Truth values a driver reads by the truth of what it is given: text there ("false", "maybe") counts as true, so
# only true and false are taken, and 0 and 1, which YAML and most settings readers take for false and true.
_FLAGS = {("camera", "file"): ("loop",)}
# Truth values that sites have stored any value in, and ran with as the driver reads it: such a value runs so
# still, with a warning saying how it is read.
_LOOSE_FLAGS = {("sink", "plcwire"): ("strict_open",), ("sink", "textdrain"): ("ng_image_save",)}
# Words a driver knows, and what it does with any other.
_WORDS = {("camera", "hotdir"): {"ready_policy": (("stable", "sentinel", "none"), "stable"),
                                 "after": (("move", "delete", "keep"), "keep: each picture stays in the folder "
                                                                       "and is inspected again by every run")}}
# The plcwire sink's record and where each register is when the block does not say (None leaves one out).
_RECORD = {"verdict_register": 100, "score_register": 101, "seq_register": 102, "product_register": 103}


def check_values(io: dict, by_word: bool = False) -> None:
    """ValueError naming the key of each value no run could use: a NaN, an infinity or a number too large for a
    float anywhere, a TCP port that is none, a Modbus address or unit out of its range, a heartbeat written into
    its own sink's record, two sinks on one PLC unit that would write the same registers, a camera setting its
    driver cannot read (a number or a truth value written as a word). A save, the server's start and a run's
    start check the same. A camera's fault begins with its class name, or `by_word` with its driver's word
    ('camera file'), as a block written by hand names it."""
    problems = list(_finite_and_ports(io, "io"))
    trigger = _mapping(io.get("trigger"), "io.trigger")
    trigger_at = "io.trigger.params" if "params" in trigger else "io.trigger"
    camera = _mapping(io.get("camera"), "io.camera")
    driver = _word(camera, "driver", "io.camera") or "file"
    if driver in _CAMERAS:  # an unknown driver is named where the camera is built
        name = f"camera {driver}" if by_word else _CAMERAS[driver][1]
        problems += [f"{name}: {problem}" for problem in
                     _unusable(("camera", driver), _params_of(camera, "io.camera"), "io.camera.params")]
    problems += _unusable(("trigger", _word(trigger, "source", "io.trigger")), _trigger_params(trigger), trigger_at)
    claimed: dict[tuple, tuple[str, str]] = {}  # (host, port, unit, register) -> (sink, key) that writes it
    sinks = io.get("sinks")
    for index, entry in enumerate(sinks if isinstance(sinks, list) else []):
        entry = _mapping(entry, f"io.sinks[{index}]")
        params, at = _params_of(entry, f"io.sinks[{index}]"), f"io.sinks[{index}].params"
        problems += _unusable(("sink", _word(entry, "type", f"io.sinks[{index}]")), params, at)
        if entry.get("type") == "plcwire":
            problems += _shared_registers(params, at, f"io.sinks[{index}]", claimed)
    if problems:
        raise ValueError("; ".join(problems))


def _shown(value) -> str:
    """`value` as a message quotes it, cut short where a hand edit made it very long."""
    text = repr(value)
    return text if len(text) <= 40 else f"{text[:37]}..."


def _fits_a_float(value: int) -> bool:
    try:
        float(value)
    except OverflowError:
        return False
    return True


# A time in seconds (`_s`) or milliseconds (`_ms`) is waited for by a thread or a socket, neither of which takes
# a wait longer than this: a longer one fails inside the run, long after the save.
_UNITS_S = {"_s": 1.0, "_ms": 1e-3}


def _longer_than_a_wait(key: str, value) -> bool:
    unit = next((scale for suffix, scale in _UNITS_S.items() if key.endswith(suffix)), None)
    if unit is None or isinstance(value, (dict, list)):
        return False
    return _number(value) * unit > config.LONGEST_WAIT_S


def _finite_and_ports(value, key: str):
    if isinstance(value, float) and not math.isfinite(value):
        yield f"{key} must be a finite number, not {value!r}"
    elif isinstance(value, int) and not isinstance(value, bool) and not _fits_a_float(value):
        # A setting the drivers read as a float would fail there, after the devices opened.
        yield f"{key} must be a finite number, not a whole number of {value.bit_length()} bits"
    elif _longer_than_a_wait(key, value):
        yield f"{key} must be at most {config.LONGEST_WAIT_S:.0f} seconds, the longest wait there is, not " \
              f"{_shown(value)}"
    elif key.rsplit(".", 1)[-1] == "port":
        number = _whole(value)
        if number is None or not 1 <= number <= 65535:
            yield f"{key} must be a TCP port number from 1 to 65535, not {value!r}"
    if isinstance(value, dict):
        for name, item in value.items():
            yield from _finite_and_ports(item, f"{key}.{name}")
    elif isinstance(value, list):
        for index, item in enumerate(value):
            yield from _finite_and_ports(item, f"{key}[{index}]")


def _whole(value) -> int | None:
    """`value` as the drivers read a whole number (text such as "502" included), or None when it is none."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return int(value) if value.is_integer() else None
    if isinstance(value, str):
        try:
            return int(value.strip())
        except ValueError:
            return None
    return None


def _number(value) -> float:
    """`value` as the drivers read a number; NaN for what is none, or what no float holds (a whole number of
    400 digits), which fails every comparison."""
    if isinstance(value, bool):
        return math.nan
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        return math.nan


def _truth(value) -> bool | None:
    """A truth value as a driver reads it: true or false, the number 0 or 1, or nothing (a key left blank), which
    reads as false; None for any other value."""
    if value is None or isinstance(value, bool):
        return bool(value)
    if isinstance(value, (int, float)) and value in (0, 1):
        return bool(value)
    return None


def _truth_not_in_words(kind: tuple, params: dict, at: str, name: str) -> list[str]:
    """A truth value written as 0 or 1, or left blank, which runs as false or true: the word says so to whoever
    reads the file. So does any other value of a loose one, which runs as its truth (a word counts as true)."""
    warnings = []
    for key in (*_FLAGS.get(kind, ()), *_LOOSE_FLAGS.get(kind, ())):
        value = params.get(key, False)
        if isinstance(value, bool):
            continue
        truth = _truth(value)
        if truth is None:  # only a loose one: any other is refused
            warnings.append(f"{name}: {at}.{key} {_shown(value)} is read as {'true' if value else 'false'}; "
                            f"write {key}: false or true")
            continue
        word = "true" if truth else "false"
        given = "is blank, which" if value is None else f"{value!r}"
        warnings.append(f"{name}: {at}.{key} {given} is read as {word}; write {key}: {word}")
    return warnings


def _word(block: dict, key: str, where: str):
    """The word that picks a block's driver (`type`, `source`, `driver`): text or left out, else a ValueError
    naming the key (a list there is one '-' too many)."""
    value = block.get(key)
    if value is not None and not isinstance(value, str):
        raise ValueError(f"{where}.{key} must be one word such as {_EXAMPLE_WORDS[key]!r}, not {value!r}")
    return value


def _unusable(kind: tuple, params: dict, at: str):
    """What of one block's settings no run could work with: a number out of its range, a host that is blank
    or carries a port."""
    for key, (low, high) in _RANGES.get(kind, {}).items():
        value = params.get(key)
        number = _whole(value)
        if value is not None and (number is None or not low <= number <= high):
            yield f"{at}.{key} must be a whole number from {low} to {high}, not {value!r}"
    for key in _POSITIVE.get(kind, ()):
        value = params.get(key)
        if isinstance(value, int) and not _fits_a_float(value):
            continue  # named once, among the numbers no float holds
        if value is not None and not _number(value) > 0:  # one too large is named among the waits
            yield f"{at}.{key} must be a number above 0, not {_shown(value)}"
    for key, least in _NUMBERS.get(kind, {}).items():
        if key in params and not _number(params[key]) >= (-math.inf if least is None else least):
            yield f"{at}.{key} must be a number{'' if least is None else f' of {least} or more'}, not " \
                  f"{_shown(params[key])}"
    for key, least in _WHOLE_NUMBERS.get(kind, {}).items():
        number = _whole(params[key]) if key in params else least
        if number is None or number < least:
            yield f"{at}.{key} must be a whole number of {least} or more, not {_shown(params[key])}"
    for key in _FLAGS.get(kind, ()):
        value = params.get(key)
        if _truth(value) is None:
            yield f"{at}.{key} must be true or false (without quotes), not {_shown(value)}"
    if kind == ("camera", "hotdir"):
        yield from _hotdir_texts(params, at)
    key = _HOSTS.get(kind)
    value = params.get(key) if key else None
    if value is not None:
        text = str(value)
        if not text.strip():
            yield f"{at}.{key} is empty: give the PLC's host name or IP address, as in 192.168.0.10"
        elif (split := host_and_port(text.strip())) is not None:
            yield (f"{at}.{key} {text!r} has a port in it: give the host alone ({split[0]}) and the port in "
                   f"{at}.port")


def _hotdir_texts(params: dict, at: str):
    """The watch folder's texts it refuses at its open: a sentinel suffix that would name a file elsewhere (the
    sentinel is deleted with its picture), suffixes given other than as a list of texts."""
    suffix = params.get("sentinel_ext")
    if suffix is not None:
        text = str(suffix)
        if "/" in text or ".." in text or os.sep in text or (os.altsep and os.altsep in text):
            yield f"{at}.sentinel_ext must be a plain suffix such as '.done', without a path separator or '..', " \
                  f"not {_shown(suffix)}"
    suffixes = params.get("extensions")
    if suffixes and (not isinstance(suffixes, (list, tuple)) or not all(isinstance(s, str) for s in suffixes)):
        yield f"{at}.extensions must be a list of suffixes such as ['.png', '.jpg'], not {_shown(suffixes)}"


def _shared_registers(params: dict, at: str, sink: str, claimed: dict):
    """What of one plcwire sink's registers the PLC would be given twice: by the sink itself, or by a sink of
    `claimed` (filled on) on the same PLC unit."""
    record = {key: _whole(params.get(key, default)) for key, default in _RECORD.items()
              if params.get(key, default) is not None}
    heartbeat = params.get("heartbeat_register")
    if heartbeat is not None:
        heartbeat = _whole(heartbeat)
        shared = [key for key, register in record.items() if register == heartbeat]
        if shared:
            yield (f"{at}.heartbeat_register {heartbeat} is also the sink's {shared[0]}: the PLC would take each "
                   f"heartbeat for a new record; give the heartbeat a register of its own")
        record["heartbeat_register"] = heartbeat
    unit = (str(params.get("host", "127.0.0.1")).strip(), _whole(params.get("port", 502)),
            _whole(params.get("unit_id", 1)))
    for key, register in record.items():
        other = claimed.setdefault((*unit, register), (sink, key))
        if other == (sink, key) or (other[0] == sink and key == "heartbeat_register"):
            continue
        if other[0] == sink:
            yield f"{at}.{key} {register} is also the sink's {other[1]}: give each register of the record its own"
        else:
            yield (f"{at}.{key} {register} is also {other[0]}'s {other[1]} on {unit[0]}:{unit[1]} unit {unit[2]}: "
                   f"the two sinks would write over each other's records; give each sink registers of its own")


def _mapping(value, where: str) -> dict:
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise ValueError(f"{where} must be a mapping, got {type(value).__name__}")
    return value


def _check(kind: str, word: str, block: dict, params: dict, where: str, name: str) -> list[str]:
    warnings = []
    # A trigger without `params` takes its settings beside `source`.
    takes = _BLOCK_KEYS.get(kind) or (("source", "params") if "params" in block else None)
    for key in block:
        if takes and key not in takes:
            warnings.append(f"{name}: {where}.{key} is not read; the block takes: {', '.join(takes)}")
    at = f"{where}.params" if "params" in block or kind != "trigger" else where
    for key in REQUIRED.get((kind, word), ()) if block else ():  # a block left out is not checked
        if params.get(key) in (None, ""):
            given = f" (given: {', '.join(map(str, params))})" if params else ""
            raise ValueError(f"{name}: {at}.{key} is required and missing{given}; add it")
    reads = READS[kind][word]
    for key in params:
        if key not in reads:
            warnings.append(f"{name}: {at}.{key} is not a setting it reads; it reads: {', '.join(reads) or 'none'}")
    warnings += _truth_not_in_words((kind, word), params, at, name)
    for key in PATHS.get((kind, word), ()):
        value = params.get(key)
        if value in (None, ""):
            continue
        # As the driver opens it: relative to the folder the server started in, '~' not expanded.
        try:
            there = path_status(str(value)) is not None
        except TimeoutError as exc:
            warnings.append(f"{name}: {at}.{key}: {exc}{_UNTIL_IT_ANSWERS}")
            continue
        if not there:
            warnings.append(f"{name}: {at}.{key}: {Path(str(value)).absolute()} does not exist on this PC")
    return warnings


_UNTIL_IT_ANSWERS = " (a share that does not answer?); a run started before it answers waits for it"


def _unknown_words(kind: tuple, params: dict, at: str, name: str) -> list[str]:
    """A word the driver does not know: it runs, as the word it stands for instead."""
    warnings = []
    for key, (known, instead) in _WORDS.get(kind, {}).items():
        if key in params and str(params[key]).lower() not in known:
            warnings.append(f"{name}: {at}.{key} {_shown(params[key])} is not one it knows ({', '.join(known)}); "
                            f"it acts as {instead}")
    return warnings


def _moves_pictures(params: dict) -> bool:
    """A watch folder whose inspected pictures are moved to its processed_dir, read as the driver reads `after`."""
    return str(params.get("after", "move")).lower() == "move"


def camera_paths(block: dict) -> dict[str, str]:
    """The files and folders the open of the camera `block` looks at, by their setting's key."""
    params = _params_of(block, "io.camera")
    driver = block.get("driver") or "file"
    keys = [*PATHS.get(("camera", driver), ())]
    if driver == "hotdir" and _moves_pictures(params):
        keys.append("processed_dir")
    return {key: str(params[key]) for key in keys if params.get(key) not in (None, "")}


def _processed_folder(params: dict, name: str) -> list[str]:
    """Where a watch folder moves what it inspected, checked as its open checks it: the watch folder itself is
    refused (each picture would come back for ever); a folder that is not there, and that the camera would not
    make (only one inside the watch folder is made), is a warning."""
    if not _moves_pictures(params) or params.get("path") in (None, ""):
        return []
    folder = Path(str(params["path"]))
    wanted = params.get("processed_dir")
    if wanted in (None, ""):
        return []  # a folder of its own inside the watch folder, made at the open
    processed = Path(str(wanted))
    try:
        there = path_status(processed)
    except TimeoutError as exc:
        there, unanswered = None, [f"{name}: io.camera.params.processed_dir: {exc}{_UNTIL_IT_ANSWERS}"]
    else:
        unanswered = []
    try:
        watched = path_status(folder) if there is not None else None
    except TimeoutError:
        watched = None  # said for io.camera.params.path
    if watched is not None and os.path.samestat(there, watched) or processed.absolute() == folder.absolute():
        raise ValueError(f"{name}: io.camera.params.processed_dir {processed} is the watch folder itself: each "
                         f"picture moved there would be inspected again; name another folder, or leave "
                         f"processed_dir out for {folder / '_processed'}")
    if processed.absolute().is_relative_to(folder.absolute()):
        return []
    if unanswered or there is not None and stat.S_ISDIR(there.st_mode):
        return unanswered
    return [f"{name}: io.camera.params.processed_dir: {processed.absolute()} does not exist on this PC, and a run "
            f"with after: move cannot start until it does; create it, or mount the share it lies on"]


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
