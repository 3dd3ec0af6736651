"""The settings of a chain entry, checked before a product that no teach or run could use is saved.

An inspector declares its settings as a table of `Setting`; `check` reads an
entry's settings against it and returns them with their defaults, or raises
SettingError naming the one key at fault.
"""

from __future__ import annotations

import functools
import math
import re
import string
import sys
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


# Python's `re` gives \d, \w and \s their Unicode meaning; RE2 gives them ASCII. A pattern written for `re` (every
# product stored before the switch to RE2) is rewritten with the characters `re` takes for each of them, so that
# it means what it meant, to the Unicode version of this Python.
_SHORTHANDS = "dDwWsS"
# `re`'s forms of a repetition with no lower bound, which RE2 takes for literal text.
_NO_LOWER_BOUND = re.compile(r"\{,([0-9]*)\}")
_REPEAT = re.compile(r"\{[0-9]*(?:,[0-9]*)?\}")
_ESCAPE_DIGITS = re.compile(r"x[0-9a-fA-F]{1,2}|u[0-9a-fA-F]{1,4}|U[0-9a-fA-F]{1,8}|[0-7]{1,3}|[1-9][0-9]*")


@functools.lru_cache(maxsize=16)
def _class_items(letters: str) -> str:
    """The characters that `re` takes for any of the classes `letters` (of d, D, w, W, s, S) names, as the items
    of an RE2 class."""
    every = "".join(map(chr, range(sys.maxunicode + 1)))
    found = re.finditer("[" + "".join("\\" + letter for letter in letters) + "]+", every)
    return "".join(rf"\x{{{m.start():x}}}" + ("" if m.end() - m.start() == 1 else rf"-\x{{{m.end() - 1:x}}}")
                   for m in found)


def _tokens(pattern: str):
    """`pattern` cut as `re` reads it: (kind, text) with kind "class" ([...] whole), "escape", "repeat" or
    "char"."""
    i, n = 0, len(pattern)
    while i < n:
        c = pattern[i]
        if c == "\\":
            end = i + 2
            if pattern[i + 1:i + 2] == "Q":  # RE2's quoted text runs to \E and is read as written
                stop = pattern.find("\\E", end)
                end = n if stop < 0 else stop + 2
            elif pattern[i + 1:i + 2] in ("x", "p", "P", "N") and pattern[end:end + 1] == "{":
                stop = pattern.find("}", end)
                end = n if stop < 0 else stop + 1
            elif m := _ESCAPE_DIGITS.match(pattern, i + 1):  # \x41, \u00e4, \0, \12: one piece
                end = m.end()
            yield "escape", pattern[i:end]
            i = end
        elif c == "[":
            end = i + 1
            if pattern[end:end + 1] == "^":
                end += 1
            if pattern[end:end + 1] == "]":  # first in its class, `]` is itself
                end += 1
            while end < n and pattern[end] != "]":
                end += 2 if pattern[end] == "\\" else 1
            yield "class", pattern[i:end + 1]
            i = end + 1
        elif c == "{" and (m := _REPEAT.match(pattern, i)):
            yield "repeat", m.group()
            i = m.end()
        else:
            yield "char", c
            i += 1


def _class_for_re2(text: str) -> str:
    head = 2 if text.startswith("[^") else 1
    tail = 1 if text.endswith("]") and len(text) > head + 1 else 0
    body, items, shorthands = text[head:len(text) - tail], [], ""
    i = 0
    while i < len(body):
        piece = body[i:i + 2] if body[i] == "\\" else body[i]
        i += len(piece)
        if piece[1:] and piece[1] in _SHORTHANDS:
            shorthands += piece[1]
            if body[i:i + 1] == "-" and i + 1 < len(body):  # RE2 reads [\w-a] as \w, - and a, not as a range
                items.append("\\-")
                i += 1
        else:
            items.append(piece)
    if shorthands:
        items.append(_class_items("".join(sorted(set(shorthands)))))
    return text[:head] + "".join(items) + text[len(text) - tail:]


def _for_re2(pattern: str) -> str:
    r"""`pattern` in RE2's syntax with the meaning Python's `re` gives it: \d, \w, \s and their negations take
    the characters `re` takes, `{,n}` is from 0 to n."""
    out = []
    for kind, text in _tokens(pattern):
        if kind == "class":
            out.append(_class_for_re2(text))
        elif kind == "repeat" and (m := _NO_LOWER_BOUND.fullmatch(text)):
            out.append(f"{{0,{m.group(1)}}}")
        elif kind == "escape" and text[1:] and text[1:] in _SHORTHANDS:
            out.append(f"[{_class_items(text[1])}]")
        else:
            out.append(text)
    return "".join(out)


_CONTROL = {"a": "\a", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v"}


def literals(pattern: str) -> list[str | None]:
    """Each piece of `pattern` outside its classes: the one character it stands for, or None for what is not a
    literal character (a class, a group's bracket, a repetition, an anchor)."""
    out = []
    for kind, text in _tokens(pattern):
        char = None
        if kind == "char" and text not in ".^$|()*+?":
            char = text
        elif kind == "escape":
            code = text[1:]
            if code in _CONTROL:
                char = _CONTROL[code]
            elif len(code) == 1 and not code.isalnum():
                char = code
            elif code[:1] in "xuU" and len(code) > 1:
                digits = code[1:].strip("{}")
                char = chr(int(digits, 16)) if digits and all(d in string.hexdigits for d in digits) \
                    and int(digits, 16) <= sys.maxunicode else None
            elif code[:1] == "0":
                char = chr(int(code, 8))
        out.append(char)
    return out


# Each compiled pattern may hold up to RE2's memory budget (8 MB): the cache keeps the few a line's products
# use, not every pattern ever checked.
@functools.lru_cache(maxsize=32)
def compiled_pattern(pattern: str):
    """`pattern` compiled by RE2, whose match costs time linear in the text read whatever the pattern: a
    backtracking matcher takes time that doubles with each character of a misread code on a pattern such as
    `(a+)+$`, and holds the server while it runs. The pattern means what Python's `re` makes of it (`_for_re2`).
    PatternError for what RE2 lacks (back-references, look-around) or refuses (a repetition above 1000, a
    pattern too large)."""
    import re2

    options = re2.Options()
    options.log_errors = False
    try:
        # Read as written first, so that a fault is said in the technician's own text.
        re2.compile(pattern, options)
        return re2.compile(_for_re2(pattern), options)
    except re2.error as exc:
        reason = exc.args[0] if exc.args else exc
        reason = reason.decode("utf-8", "replace") if isinstance(reason, bytes) else str(reason)
        raise PatternError(reason) from None


def matches_whole(pattern: str, text: str) -> bool:
    return compiled_pattern(pattern).fullmatch(text) is not None
