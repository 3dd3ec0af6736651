"""The "ocr" inspection: the text read in the picture against the text the line expects."""

from __future__ import annotations

import re
import unicodedata

from oxbel.inspection.modules.ocr import reader
from oxbel.inspection.reading import ReadingInspector, text_matches
from oxbel.inspection.registry import register
from oxbel.inspection.settings import Setting, SettingError, literals
from oxbel.schemas.common import InspectionResult

# Tesseract first: the lean engine a line PC's set-up installs. EasyOCR's extra brings PyTorch, gigabytes of it.
NO_ENGINE = ("no OCR engine is installed, so no text can be read: install Tesseract (apt-get install "
             "tesseract-ocr tesseract-ocr-eng, then pip install 'oxbel[tesseract]') and restart; EasyOCR reads "
             "too (pip install 'oxbel[ocr]'), but brings PyTorch, gigabytes of it")


# Hangul, kana and CJK ideographs: a blank the engine reads between two of them is no blank of the print.
_SYLLABLES = "\u1100-\u11ff\u3040-\u30ff\u3130-\u318f\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7a3\uf900-\ufaff"
_BLANK_IN_WORD = re.compile(f"(?<=[{_SYLLABLES}]) +(?=[{_SYLLABLES}])")
# Chinese and Japanese print sets no blank between words, and the engine reads each of their characters as a word
# of its own (保质期 12个月 as 保质 期 12 个 月): a blank beside a kana, an ideograph or their punctuation is the
# engine's, never the print's. Korean sets blanks between words, so a blank beside Hangul stays in the text.
_IDEOGRAPHS = "\u3000-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef"
_BLANK_BESIDE_IDEOGRAPH = re.compile(f"(?<=[{_IDEOGRAPHS}]) +| +(?=[{_IDEOGRAPHS}])")


def _joined(text: str) -> str:
    """`text` with its Chinese and Japanese characters joined as printed: 保质 期 12 个 月 reads 保质期12个月."""
    return _BLANK_BESIDE_IDEOGRAPH.sub("", " ".join(text.split()))


def _as_printed(text: str) -> str:
    """`text` as `expected` is matched against it: joined as printed, and without the blanks between Hangul
    syllables (Tesseract reads 제조일자 as 제 조 일 자), while a blank beside a digit or a Latin letter in Korean
    (제조일자 2026.12.15) stays."""
    return _BLANK_IN_WORD.sub("", _joined(text))


# A plant writes `expected` and `pattern` as its labels print them, full-width letters, digits and punctuation
# included (ＬＯＴ４７１１, 型番：AB-123), while the engine reads them half-width: both sides are matched folded (NFKC).
# The full-width colon of CJK print carries its own space; folded, it is a colon beside an ideograph, and a blank
# read after it is no blank of the print.
_BLANK_AFTER_CJK_PUNCTUATION = re.compile(f"(?<=[{_IDEOGRAPHS}][!-/:-@\\[-`{{-~]) +")


def _folded(text: str) -> str:
    """`text` as `expected` is matched against it (and it against the text read): folded, then as printed."""
    return _BLANK_AFTER_CJK_PUNCTUATION.sub("", _as_printed(unicodedata.normalize("NFKC", text)))


def _folded_pattern(pattern: str) -> str:
    """`pattern` with each character NFKC folds written as its folding, taken literally: no character a pattern
    spells its syntax with folds, so a full-width ( stays the bracket it was printed as."""
    out = []
    for char in unicodedata.normalize("NFC", pattern):
        folded = unicodedata.normalize("NFKC", char)
        out.append(char if folded == char else re.escape(folded))
    return "".join(out)


def _matches(text: str, expected: list[str] | None, pattern: str | None) -> bool:
    return (text_matches(_folded(text), expected and [_folded(e) for e in expected], None)
            and (pattern is None or text_matches(_BLANK_AFTER_CJK_PUNCTUATION.sub("", unicodedata.normalize("NFKC", text)),
                                                 None, _folded_pattern(pattern))))


# Tesseract finds no glyph under 8 px: a region whose picture, capped at the reader's long side, is thinner than
# that holds nothing it can read.
_LEAST_SIDE = 8


def _too_small(image) -> str | None:
    height, width = image.shape[:2]
    scale = min(1.0, reader._MAX_LONG_SIDE / max(height, width))
    read_h, read_w = round(height * scale), round(width * scale)
    if min(read_h, read_w) >= _LEAST_SIDE:
        return None
    capped = f", read at {read_w} x {read_h} px once its long side is capped at {reader._MAX_LONG_SIDE} px" \
        if scale < 1 else ""
    return (f"the region is {width} x {height} px{capped}: text needs {_LEAST_SIDE} px at least on each side; widen "
            f"the product's region or region of interest")


def _engine() -> str:
    return "EasyOCR" if "easyocr" in reader.available_backends() else "Tesseract"


def _installed() -> str:
    """The languages a product may name instead, and how to get the one it named."""
    fix = ("" if _engine() == "EasyOCR" else
           " (Tesseract's data for a language: the Debian package tesseract-ocr-<its three-letter code>, e.g. "
           "tesseract-ocr-deu for de)")
    return (f"the languages installed: {', '.join(reader.installed_langs()) or 'none'}; name one of them, or install "
            f"that language{fix}")


def _check_blanks(pattern: str) -> None:
    """SettingError for a pattern that asks for white space the text read never holds: its words stand one blank
    apart, and its printed lines are joined by one blank too."""
    pieces = literals(pattern)
    for before, piece in zip([None] + pieces, pieces):
        if piece is not None and piece.isspace() and piece != " ":
            raise SettingError("pattern", f"holds {piece!r}, white space the text read never holds: its words and "
                                          f"printed lines are joined by one blank; write a blank (or \\s) in its "
                                          f"place: {pattern!r}")
        if before == piece == " ":
            raise SettingError("pattern", f"holds two blanks in a row, which the text read never holds: its words "
                                          f"stand one blank apart whatever the print's spacing; write one blank (or "
                                          f"\\s+): {pattern!r}")


@register
class OcrInspector(ReadingInspector):
    """OK when the text read (words in reading order, one blank between them) equals one of `expected` and
    matches `pattern` whole, as far as each is given; with neither, OK when any text was read."""

    name = "ocr"
    SETTINGS = {
        "langs": Setting("texts", help="language codes of the text (default en)"),
        "min_conf": Setting("number", reader._DEFAULT_MIN_CONF, low=0, high=1,
                            help="words read with less confidence are left out"),
        "expected": Setting("texts", help="the text the part must carry (one of these)"),
        "pattern": Setting("pattern", help="a regular expression the whole text must match"),
    }

    @classmethod
    def check_settings(cls, settings):
        checked = super().check_settings(settings)
        if missing := reader.missing_langs(checked["langs"]):
            raise SettingError("langs", f"names {missing[0]!r}, which {_engine()} on this PC cannot read; "
                                        f"{_installed()}")
        pattern = checked["pattern"]
        for text in checked["expected"] or []:
            if not text.strip():
                raise SettingError("expected", f"holds {text!r}, blanks alone, which a part with no print at all "
                                               f"matches: give the text the part must carry")
        if pattern is not None:
            _check_blanks(pattern)
        for text in checked["expected"] or []:
            if pattern is not None and not _matches(text, None, pattern):
                raise SettingError("expected", f"holds {text!r}, which pattern '{pattern}' does not match whole, so "
                                               f"no part could pass: change the one or the other")
        return checked

    def _threshold(self, params):
        return params["min_conf"]

    def _judge(self, image, params, with_overlay):
        if not reader.has_backend():
            return InspectionResult.error(self.name, NO_ENGINE)
        if small := _too_small(image):
            return InspectionResult.error(self.name, small)
        expected, pattern = params.get("expected"), params.get("pattern")
        words = reader.read(image, params.get("langs"), params["min_conf"], expects_text=bool(expected or pattern))
        # A language whose data went away reads nothing at all: that part is not judged, it cannot be.
        if not words and (missing := reader.missing_langs(params.get("langs"))):
            return InspectionResult.error(self.name, f"langs {missing[0]!r} cannot be read: {_engine()} on this "
                                                     f"PC has no data for it any more; {_installed()}")
        text = _joined(reader.join_text(words))
        if expected or pattern:
            passed = _matches(text, expected, pattern)
        else:
            passed = bool(text.strip())
        score = sum(word.conf for word in words) / len(words) if words else 0.0
        details = {"text": text, "words": [{"text": w.text, "conf": round(float(w.conf), 4), "box": w.box}
                                           for w in words]}
        return self._result(passed, score, params["min_conf"], details)
