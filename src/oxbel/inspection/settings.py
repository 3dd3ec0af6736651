"""The settings of a chain entry, checked before a product that no teach or run could use is saved.

An inspector declares its settings as a table of `Setting`; `check` reads an
entry's settings against it and returns them with their defaults, or raises
SettingError naming the one key at fault.
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass

LAB_AB = 127


class SettingError(ValueError):
    """A setting no teach or run could use; `key` is its name in the entry."""

    def __init__(self, key: str, message: str):
        super().__init__(message)
        self.key = key


@dataclass(frozen=True)
class Setting:
    """`kind`: "int", "number", "text", "choice", "texts" (one text or a list), "pattern" (a regular
    expression), "lab" (three numbers), "counts" (class names, or names with the least number of each), "ints"
    (a non-empty list of whole numbers)."""

    kind: str
    default: object = None
    low: float | None = None
    high: float | None = None
    above: float | None = None  # the value must be strictly greater
    choices: tuple = ()
    help: str = ""


def _number(key, value, spec: Setting, whole: bool):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            (isinstance(value, float) and not math.isfinite(value)):
        raise SettingError(key, f"must be a {'whole ' if whole else ''}number, not {value!r}")
    if whole and isinstance(value, float):
        if not value.is_integer():
            raise SettingError(key, f"must be a whole number, not {value!r}")
        value = int(value)
    if spec.above is not None and not value > spec.above:
        raise SettingError(key, f"must be greater than {spec.above:g}, not {value!r}")
    if spec.low is not None and value < spec.low or spec.high is not None and value > spec.high:
        low = "" if spec.low is None else f"{spec.low:g}"
        high = "" if spec.high is None else f"{spec.high:g}"
        span = f"from {low} to {high}" if low and high else f"at least {low}" if low else f"at most {high}"
        raise SettingError(key, f"must be {span}, not {value!r}")
    return value


def _texts(key, value) -> list[str]:
    items = [value] if isinstance(value, str) else value
    if not isinstance(items, list) or not all(isinstance(item, str) and item for item in items):
        raise SettingError(key, f"must be a text or a list of non-empty texts, not {value!r}")
    return list(items)


def _value(key: str, value, spec: Setting):
    kind = spec.kind
    if kind in ("int", "number"):
        return _number(key, value, spec, kind == "int")
    if kind == "text":
        if not isinstance(value, str) or not value:
            raise SettingError(key, f"must be non-empty text, not {value!r}")
        return value
    if kind == "choice":
        word = value.strip().lower() if isinstance(value, str) else value
        if word not in spec.choices:
            raise SettingError(key, f"must be one of {', '.join(spec.choices)}, not {value!r}")
        return word
    if kind == "texts":
        return _texts(key, value)
    if kind == "pattern":
        if not isinstance(value, str) or not value:
            raise SettingError(key, f"must be a regular expression as text, not {value!r}")
        try:
            compiled_pattern(value)
        except PatternError as exc:
            raise SettingError(key, f"is not a regular expression this server matches ({exc}): {value!r}; "
                                    f"back-references and look-around are not taken, since a part's text must be "
                                    f"matched in a time its length bounds") from None
        return value
    if kind == "lab":
        if not isinstance(value, list) or len(value) != 3:
            raise SettingError(key, f"must be a Lab colour [L, a, b], not {value!r}")
        lab = [_number(f"{key}[{i}]", v, Setting("number"), False) for i, v in enumerate(value)]
        if not 0 <= lab[0] <= 100:
            raise SettingError(key, f"L must be from 0 to 100, not {lab[0]!r}")
        # The span OpenCV gives a and b in its Lab conversion: a part's colour never measures outside it.
        for name, value in zip("ab", lab[1:]):
            if not -LAB_AB <= value <= LAB_AB:
                raise SettingError(key, f"{name} must be from -{LAB_AB} to {LAB_AB}, not {value!r}")
        return lab
    if kind == "ints":
        if not isinstance(value, list) or not value or \
                any(isinstance(v, bool) or not isinstance(v, int) for v in value):
            raise SettingError(key, f"must be a list of whole numbers, not {value!r}")
        return list(value)
    if kind == "counts":
        if isinstance(value, dict):
            counts = {}
            for name, least in value.items():
                counts[name] = _number(f"{key}.{name}", least, Setting("int", low=1), True)
            if not counts:
                raise SettingError(key, "names no class")
            return counts
        return {name: 1 for name in _texts(key, value)}
    raise AssertionError(f"unknown setting kind {kind!r}")


def check(settings: dict, table: dict[str, Setting], module: str) -> dict:
    """`settings` with each key checked against `table` and the defaults of the keys left out; SettingError
    for a key the module does not take or a value it cannot use."""
    unknown = [key for key in settings if key not in table]
    if unknown:
        raise SettingError(unknown[0], f"is not a setting of module {module}; it takes: "
                                       f"{', '.join(table) or 'no settings'}")
    checked = {}
    for key, spec in table.items():
        value = settings.get(key)
        checked[key] = spec.default if value is None else _value(key, value, spec)
    return checked


def ordered(checked: dict, low_key: str, high_key: str) -> None:
    """SettingError when both bounds of a range are given and the lower is above the upper."""
    low, high = checked[low_key], checked[high_key]
    if low is not None and high is not None and low > high:
        raise SettingError(low_key, f"must not be above {high_key} ({high:g}), not {low!r}")


def describe(table: dict[str, Setting]) -> list[dict]:
    """The table as plain values, for the dashboard's product form."""
    return [{"key": key, "kind": spec.kind, "default": spec.default, "low": spec.low, "high": spec.high,
             "above": spec.above, "choices": list(spec.choices), "help": spec.help} for key, spec in table.items()]


class PatternError(ValueError):
    """A pattern the linear-time matcher cannot take."""


# Each compiled pattern may hold up to RE2's memory budget (8 MB): the cache keeps the few a line's products
# use, not every pattern ever checked.
@functools.lru_cache(maxsize=32)
def compiled_pattern(pattern: str):
    """`pattern` compiled by RE2, whose match costs time linear in the text read whatever the pattern: a
    backtracking matcher takes time that doubles with each character of a misread code on a pattern such as
    `(a+)+$`, and holds the server while it runs. PatternError for what RE2 lacks (back-references,
    look-around) or refuses (a repetition above 1000, a pattern too large)."""
    import re2

    options = re2.Options()
    options.log_errors = False
    try:
        return re2.compile(pattern, options)
    except re2.error as exc:
        reason = exc.args[0] if exc.args else exc
        reason = reason.decode("utf-8", "replace") if isinstance(reason, bytes) else str(reason)
        raise PatternError(reason) from None


def matches_whole(pattern: str, text: str) -> bool:
    return compiled_pattern(pattern).fullmatch(text) is not None
