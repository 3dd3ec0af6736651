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
import warnings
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
    """A pattern the linear-time matcher cannot take, or that Python's `re` refuses."""


# A pattern is written for Python's `re` (every product stored before patterns were matched by RE2 was checked by
# it), and RE2 reads some of `re`'s forms otherwise or not at all. The pattern is read as `re` reads it and written
# again in RE2's syntax, so that it means what it meant:
# - \d, \w, \s and their negations take the characters `re` takes, to the Unicode version of this Python (RE2's are
#   ASCII), or ASCII's under the flag a;
# - a class is written as the code points it holds, so that no neighbour can turn a character into a range (`[\w.-]`
#   is `.`, `-` and the word characters);
# - \Z, \uXXXX, \UXXXXXXXX, \N{...}, `(?#...)`, the verbose flag x and `{,n}` are spelled as RE2 spells them;
# - under the flags a and i together `re` folds the case of ASCII letters alone, where RE2 would fold Unicode's, so
#   the pattern folds them itself.
# RE2's own syntax (\p{L}, \x{41}, \Q...\E, [[:alpha:]]) is kept as RE2 reads it. So are the forms `re` refuses
# that RE2 took as written before patterns were read as `re` reads them, in a pattern RE2 takes as written: products
# saved meanwhile hold them. A flag group of i, m, s and RE2's U in the middle of a pattern (`LOT(?i)[a-z]+`), or one
# turning flags off unscoped (`(?i-m)`), holds from there to the end of its group; \12 where `re` finds no group 12
# to refer to is the octal character.
_SHORTHANDS = "dDwWsS"
_VERBOSE_BLANKS = " \t\n\r\v\f"  # what `re` passes over under the flag x
_CONTROLS = {"a": 7, "f": 12, "n": 10, "r": 13, "t": 9, "v": 11}
_OCTAL = frozenset("01234567")
_REPEAT = re.compile(r"\{([0-9]*)(,[0-9]*)?\}")
_GROUP_OPEN = re.compile(r"\((?:\?(?::|=|!|<=|<!|>|P<[^>]*>|P=[^)]*\)|<[^>]*>|\([^)]*\)))?")
_FLAG_GROUP = re.compile(r"\(\?([A-Za-z]*)(-[A-Za-z]*)?([:)])")
_POSIX_CLASS = re.compile(r"\[:\^?[A-Za-z]+:\]")  # RE2's [:alpha:], inside a class


@dataclass(frozen=True)
class _Piece:
    """One piece of a pattern. `text`: the piece as written, in RE2's spelling where `re`'s is not RE2's (what a
    fault is said in). `value`: a character's code point; a class's (negated, ranges, shorthands, RE2's own items);
    a shorthand's letter."""

    kind: str  # "char", "class", "shorthand", "repeat", "flags" or "other"
    text: str
    value: object = None
    ascii: bool = False  # under `re`'s flag a
    ascii_fold: bool = False  # under the flags a and i: the case of ASCII letters alone is folded


def _hex(code: int) -> str:
    return rf"\x{{{code:x}}}"


class _Reader:
    """`pattern` cut into pieces as `re` reads it; blanks and comments of the verbose flag and `(?#...)` left out.
    PatternError, in `re`'s words, for a fault in a form of `re`'s that RE2 spells otherwise."""

    def __init__(self, pattern: str):
        self.pattern = pattern
        self.pieces: list[_Piece] = []
        self.respelled = False  # holds a form of `re`'s that RE2 spells otherwise or lacks
        self.re2_own = False  # holds a form of RE2's own, which `re` lacks
        self.re_refusal: str | None = None  # `re`'s fault in a form RE2 took as written, kept as RE2 reads it
        self._scopes = [frozenset()]  # `re`'s flags (of "aimsx") in each open group; the first: the whole pattern's
        self._groups: list[int] = []  # the number of each open group, 0 where it captures nothing
        self._captured = 0  # capturing groups opened so far
        self._started = False  # a piece other than a global flag group came before
        i = 0
        while i < len(pattern):
            i = self._next(i)

    def _add(self, kind, text, value=None):
        flags = self._scopes[-1]
        self.pieces.append(_Piece(kind, text, value, "a" in flags, "a" in flags and "i" in flags))
        self._started = self._started or kind != "flags"

    def _enter(self, flags, captures: bool = False):
        self._captured += captures
        self._scopes.append(frozenset(flags))
        self._groups.append(self._captured if captures else 0)

    def _next(self, i: int) -> int:
        p, c = self.pattern, self.pattern[i]
        if "x" in self._scopes[-1] and c in _VERBOSE_BLANKS:
            return i + 1
        if "x" in self._scopes[-1] and c == "#":
            return self._skip(i + 1, "\n", None)
        if c == "\\":
            return self._escape(i)
        if c == "[":
            return self._class(i)
        if c == "(":
            return self._open(i)
        if c == ")" and len(self._scopes) > 1:
            self._scopes.pop()
            self._groups.pop()
        if c == "{" and (m := _REPEAT.match(p, i)) and m.group() != "{}":
            # `{,n}` is from 0 to n for `re`, literal text for RE2
            self._add("repeat", m.group() if m.group(1) or not m.group(2) else "{0" + m.group()[1:])
            return m.end()
        if c in ".^$|?*+()":
            self._add("other", c)
        else:
            self._add("char", "\\" + c if c in "{}" else c, ord(c))
        return i + 1

    def _skip(self, i: int, end: str, unterminated: str | None) -> int:
        """Past the next `end` not escaped (a comment's end)."""
        p = self.pattern
        while i < len(p) and p[i] != end:
            i += 2 if p[i] == "\\" else 1
        if i >= len(p) and unterminated:
            raise PatternError(unterminated)
        self.respelled = True
        return i + 1

    def _escape(self, i: int) -> int:
        p = self.pattern
        letter = p[i + 1:i + 2]
        if letter in _SHORTHANDS and letter:
            self._add("shorthand", p[i:i + 2], letter)
        elif letter == "Z":
            self.respelled = True
            self._add("other", r"\z")
        elif letter and letter in "123456789":
            return self._digits(i)
        elif own := self._re2_escape(i):
            self._add("other", own)
            return i + len(own)
        elif literal := self._literal(i, in_class=False):
            self._add("char", *literal[1:])
            return literal[0]
        else:  # \A, \b, \B; or what `re` refuses, for RE2 to judge
            self._add("other", p[i:i + 2])
        return i + 2

    def _re2_escape(self, i: int) -> str | None:
        """RE2's own escape at `i` that stands for more than a character (\\Q...\\E, \\p{Greek}, \\pL, \\z)."""
        p = self.pattern
        letter = p[i + 1:i + 2]
        if letter == "Q":
            end = p.find(r"\E", i + 2)
            own = p[i:] if end < 0 else p[i:end + 2]
        elif letter in ("p", "P") and p.startswith("{", i + 2):
            own = p[i:p.find("}", i) + 1 or len(p)]
        elif letter in ("p", "P", "z", "C") and letter:
            own = p[i:i + 2 + (letter in "pP")]
        else:
            return None
        self.re2_own = True
        return own

    def _digits(self, i: int) -> int:
        """\\1 to \\99 are back-references, which RE2 lacks; three octal digits are a character, and so are two
        where `re` finds no closed group to refer to, as RE2 read them."""
        p = self.pattern
        if len(p[i + 1:i + 4]) == 3 and all(d in _OCTAL for d in p[i + 1:i + 4]):
            code = int(p[i + 1:i + 4], 8)
            if code > 0o377:
                raise PatternError(f"octal escape value {p[i:i + 4]} outside of range 0-0o377")
            self._add("char", _hex(code), code)
            return i + 4
        digits = p[i + 1:i + 3]
        if len(digits) == 2 and set(digits) <= _OCTAL and \
                (int(digits) > self._captured or int(digits) in self._groups):
            self.re_refusal = self.re_refusal or ("cannot refer to an open group" if int(digits) <= self._captured
                                                  else f"invalid group reference {int(digits)}")
            self._add("char", _hex(int(digits, 8)), int(digits, 8))
            return i + 3
        end = i + 3 if p[i + 2:i + 3].isdigit() else i + 2
        raise PatternError(f"invalid escape sequence: {p[i:end]}")

    def _literal(self, i: int, in_class: bool):
        """(end, text in RE2's spelling, code point) of the escape at `i` that stands for one character, or
        None."""
        p = self.pattern
        letter = p[i + 1:i + 2]
        if not letter:
            return None
        if letter == "x" and p.startswith("{", i + 2):  # RE2's own
            end = p.find("}", i)
            digits = p[i + 3:end]
            if end < 0 or not digits or not all(d in string.hexdigits for d in digits) or \
                    int(digits, 16) > sys.maxunicode:
                return None
            self.re2_own = True
            return end + 1, p[i:end + 1], int(digits, 16)
        if letter in "xuU":
            width = {"x": 2, "u": 4, "U": 8}[letter]
            digits = p[i + 2:i + 2 + width]
            digits = digits[:next((k for k, d in enumerate(digits) if d not in string.hexdigits), len(digits))]
            if len(digits) < width:
                raise PatternError(f"incomplete escape \\{letter}{digits}")
            if int(digits, 16) > sys.maxunicode:
                raise PatternError(f"bad escape \\{letter}{digits}")
            self.respelled = self.respelled or letter != "x"
            return i + 2 + width, p[i:i + 4] if letter == "x" else _hex(int(digits, 16)), int(digits, 16)
        if letter == "N":
            return self._named(i)
        if letter in _OCTAL and (in_class or letter == "0"):
            end = i + 2
            while end < i + 4 and p[end:end + 1] in _OCTAL:
                end += 1
            code = int(p[i + 1:end], 8)
            if code > 0o377:
                raise PatternError(f"octal escape value {p[i:end]} outside of range 0-0o377")
            return end, _hex(code), code
        if letter in _CONTROLS or in_class and letter == "b":
            code = _CONTROLS.get(letter, 8)  # in a class, \b is the backspace
            return i + 2, p[i:i + 2] if letter != "b" else _hex(code), code
        if letter.isascii() and letter.isalnum():
            return None  # `re` refuses it; RE2 says why, or reads its own
        self.respelled = self.respelled or not letter.isascii()
        return i + 2, p[i:i + 2] if letter.isascii() else _hex(ord(letter)), ord(letter)

    def _named(self, i: int):
        import unicodedata

        p = self.pattern
        self.respelled = True
        if not p.startswith("{", i + 2):
            raise PatternError("missing {")
        end = p.find("}", i + 3)
        if end < 0:
            raise PatternError("missing }, unterminated name")
        name = p[i + 3:end]
        try:
            code = ord(unicodedata.lookup(name))
        except KeyError:
            raise PatternError(f"undefined character name {name!r}") from None
        return end + 1, _hex(code), code

    def _class(self, i: int) -> int:
        p, n = self.pattern, len(self.pattern)
        negated = p.startswith("^", i + 1)
        j = i + 1 + negated
        ranges, shorthands, own, spelled = [], [], [], []

        def add(kind, text, value):
            spelled.append(text)
            if kind == "char":
                ranges.append((value, value))
            elif kind == "shorthand":
                shorthands.append(value)
            else:
                own.append(text)

        while True:
            if j >= n:  # for RE2 to say, naming the class
                self._add("other", p[i:])
                return n
            if p[j] == "]" and spelled:
                break
            if m := _POSIX_CLASS.match(p, j):
                self.re2_own = True
                add("own", m.group(), None)
                j = m.end()
                continue
            start = j
            first, j = self._class_item(j)
            add(*first)
            if p.startswith("-", j) and p[j + 1:j + 2] not in ("]", ""):
                if first[0] != "char":  # `re` refuses [\w-a]; RE2 reads \w, - and a, and so it is kept
                    add("char", "\\-", ord("-"))
                    j += 1
                    continue
                second, end = self._class_item(j + 1)
                if second[0] != "char" or second[2] < first[2]:
                    raise PatternError(f"bad character range {p[start:end]}")
                ranges[-1] = (first[2], second[2])
                spelled[-1] = f"{first[1]}-{second[1]}"
                j = end
        self._add("class", "[" + "^" * negated + "".join(spelled) + "]", (negated, ranges, "".join(shorthands), own))
        return j + 1

    def _class_item(self, j: int):
        """(kind, text in RE2's spelling, code point or letter) and the end of the class's item at `j`: kind
        "char", "shorthand" or "own" (RE2's, or what `re` refuses, for RE2 to judge)."""
        p = self.pattern
        if p[j] != "\\":
            return ("char", "\\" + p[j] if p[j] in "-[]^" else p[j], ord(p[j])), j + 1
        letter = p[j + 1:j + 2]
        if letter in _SHORTHANDS and letter:
            return ("shorthand", p[j:j + 2], letter), j + 2
        if letter in ("p", "P") and (own := self._re2_escape(j)):
            return ("own", own, None), j + len(own)
        if literal := self._literal(j, in_class=True):
            return ("char", literal[1], literal[2]), literal[0]
        return ("own", p[j:j + 2], None), j + 2

    def _open(self, i: int) -> int:
        p = self.pattern
        if p.startswith("(?#", i):
            return self._skip(i + 3, ")", "missing ), unterminated comment")
        m = _FLAG_GROUP.match(p, i)
        if m and (m.group(1) or m.group(2) or m.group(3) == ")"):
            return self._flags(m)
        opening = _GROUP_OPEN.match(p, i).group()
        self.re2_own = self.re2_own or opening.startswith("(?<") and opening[3:4] not in ("=", "!")
        self._add("other", opening)
        if not opening.startswith("(?P="):  # a back-reference by name opens no group
            named = opening.startswith(("(?P<", "(?<")) and opening[3:4] not in ("=", "!")
            self._enter(self._scopes[-1], captures=opening == "(" or named)
        return i + len(opening)

    def _flags(self, m) -> int:
        on, off, scoped = m.group(1), (m.group(2) or "")[1:], m.group(3) == ":"
        if set(on + off) - set("aimsxuLU"):  # what RE2 judges
            self.re2_own = True
            return self._flags_as_re2_reads(m)
        fault = ("unknown extension ?" + m.group()[2] if m.group()[2] in "U)" else
                 "unknown flag" if "U" in on + off else
                 "bad inline flags: cannot use 'L' flag with a str pattern" if "L" in on else
                 "bad inline flags: flags 'a', 'u' and 'L' are incompatible" if "a" in on and "u" in on else
                 "missing flag" if m.group(2) == "-" else
                 "missing :" if m.group(2) is not None and not scoped else
                 "bad inline flags: cannot turn off flags 'a', 'u' and 'L'" if set(off) & set("auL") else
                 "bad inline flags: flag turned on and off" if set(on) & set(off) else
                 "global flags not at the start of the expression" if not scoped and
                 (len(self._scopes) > 1 or self._started) else None)
        if fault and set(on + off) <= set("imsU"):  # RE2's flags, RE2's U among them
            self.re_refusal = self.re_refusal or fault
            return self._flags_as_re2_reads(m)
        if fault:
            raise PatternError(fault)
        self.respelled = self.respelled or bool(set(on) & set("axu"))
        before = self._scopes[-1]
        if set(on) & set("au"):  # the flag u is Unicode's meanings, which hold where a is not given
            before = before - {"a"}
        flags = (before | set(on) - {"u"}) - set(off)
        if scoped:
            self._enter(flags)
        else:
            self._scopes[0] = frozenset(flags)
        more, less = _re2_flags(flags) - _re2_flags(before), _re2_flags(before) - _re2_flags(flags)
        text = "(?" + "".join(sorted(more)) + ("-" + "".join(sorted(less)) if less else "") + m.group(3)
        if scoped or more or less:
            self._add("other" if scoped else "flags", "(?:" if text == "(?:" else text)
        return m.end()

    def _flags_as_re2_reads(self, m) -> int:
        """The flag group `m` kept as written: RE2 sets and clears its flags in the order written, in a scope of
        their own or from here to the end of the group it stands in."""
        flags, turn_on = set(self._scopes[-1]), True
        for letter in m.group()[2:-1]:
            turn_on = turn_on and letter != "-"
            if letter in "ims":
                flags = flags | {letter} if turn_on else flags - {letter}
        self._add("other", m.group())
        if m.group(3) == ":":
            self._enter(flags)
        else:
            self._scopes[-1] = frozenset(flags)
        return m.end()


def _re2_flags(flags) -> set:
    """RE2's flags for `re`'s: its i folds Unicode's case, so under the flag a the pattern folds the case itself."""
    folds = "i" in flags and "a" not in flags
    return {"m", "s"} & flags | ({"i"} if folds else set())


@functools.lru_cache(maxsize=None)
def _shorthand_ranges(letter: str, ascii: bool) -> tuple:
    """The code points `re` takes for \\`letter`, as (first, last) runs."""
    every = "".join(map(chr, range(sys.maxunicode + 1)))
    found = re.finditer(rf"\{letter}+", every, re.ASCII if ascii else 0)
    return tuple((m.start(), m.end() - 1) for m in found)


def _other_cases(ranges) -> list:
    """The ASCII letters of `ranges` in their other case."""
    swapped = []
    for low, high in ranges:
        for first, last, shift in ((ord("a"), ord("z"), -32), (ord("A"), ord("Z"), 32)):
            if max(low, first) <= min(high, last):
                swapped.append((max(low, first) + shift, min(high, last) + shift))
    return swapped


def _class_text(ranges) -> str:
    """`ranges` as the items of an RE2 class, each code point spelled whole, so that no neighbour joins it to a
    range."""
    merged = []
    for low, high in sorted(ranges):
        if merged and low <= merged[-1][1] + 1:
            merged[-1][1] = max(merged[-1][1], high)
        else:
            merged.append([low, high])
    return "".join(_hex(low) + ("" if high == low else "-" + _hex(high)) for low, high in merged)


def _in_re2(piece: _Piece) -> str:
    if piece.kind == "shorthand":
        return "[" + _class_text(_shorthand_ranges(piece.value, piece.ascii)) + "]"
    if piece.kind == "class":
        negated, ranges, shorthands, own = piece.value
        ranges = ranges + [run for letter in shorthands for run in _shorthand_ranges(letter, piece.ascii)]
        if piece.ascii_fold:
            ranges += _other_cases(ranges)
        return "[" + "^" * negated + _class_text(ranges) + "".join(own) + "]"
    if piece.kind == "char" and piece.ascii_fold and _other_cases([(piece.value, piece.value)]):
        return "[" + _class_text([(piece.value, piece.value)] + _other_cases([(piece.value, piece.value)])) + "]"
    return piece.text


def _for_re2(pattern: str) -> str:
    """`pattern` in RE2's syntax with the meaning Python's `re` gives it."""
    return "".join(map(_in_re2, _Reader(pattern).pieces))


def literals(pattern: str) -> list[str | None]:
    """Each piece of `pattern` outside its classes: the one character it stands for, or None for what is not a
    literal character (a class, a group's bracket, a repetition, an anchor)."""
    return [chr(piece.value) if piece.kind == "char" else None for piece in _Reader(pattern).pieces]


def _refused_by_re(pattern: str) -> str | None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # `re`'s warnings of forms it may read otherwise one day
        try:
            re.compile(pattern)
        except (re.error, OverflowError, RecursionError) as exc:
            return str(exc) or type(exc).__name__
    return None


# Each compiled pattern may hold up to RE2's memory budget (8 MB): the cache keeps the few a line's products
# use, not every pattern ever checked.
@functools.lru_cache(maxsize=32)
def compiled_pattern(pattern: str):
    """`pattern` compiled by RE2, whose match costs time linear in the text read whatever the pattern: a
    backtracking matcher takes time that doubles with each character of a misread code on a pattern such as
    `(a+)+$`, and holds the server while it runs. The pattern means what Python's `re` makes of it (`_for_re2`),
    or where `re` refuses a form RE2 took as written, what RE2 made of it. PatternError for what `re` refuses, for
    what RE2 lacks (back-references, look-around) or refuses (a repetition above 1000, a pattern too large)."""
    import re2

    read = _Reader(pattern)
    options = re2.Options()
    options.log_errors = False
    if read.re_refusal:
        # a form `re` refuses keeps RE2's meaning where RE2 took the whole pattern as written, as it did before
        try:
            re2.compile(pattern, options)
        except re2.error:
            raise PatternError(read.re_refusal) from None
    # RE2 cannot judge the forms of `re`'s it lacks: `re` does, unless RE2's own syntax stands beside them
    elif read.respelled and not read.re2_own and (fault := _refused_by_re(pattern)):
        raise PatternError(fault)
    try:
        # The pattern as written first (in RE2's spelling), so that a fault is said in the technician's own text.
        re2.compile("".join(piece.text for piece in read.pieces), options)
        return re2.compile("".join(map(_in_re2, read.pieces)), options)
    except re2.error as exc:
        reason = exc.args[0] if exc.args else exc
        reason = reason.decode("utf-8", "replace") if isinstance(reason, bytes) else str(reason)
        raise PatternError(reason) from None


def matches_whole(pattern: str, text: str) -> bool:
    return compiled_pattern(pattern).fullmatch(text) is not None
