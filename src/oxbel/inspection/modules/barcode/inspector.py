"""The "barcode" inspection: the codes read in the picture against what the line expects."""

from __future__ import annotations

import re

from oxbel.inspection.modules.barcode import decoder
from oxbel.inspection.reading import ReadingInspector
from oxbel.inspection.registry import register
from oxbel.inspection.settings import Setting, SettingError


@register
class BarcodeInspector(ReadingInspector):
    """OK when every `expected` text was read, a code matches `pattern` and `count` codes were read, as far as
    each is given; with none of them, OK when at least one code was read."""

    name = "barcode"
    SETTINGS = {
        "symbologies": Setting("texts", help="groups to read: qr, 1d, datamatrix (default all)"),
        "expected": Setting("texts", help="code texts that must be read"),
        "pattern": Setting("pattern", help="a regular expression that a code read must match whole"),
        "count": Setting("int", low=1, help="how many codes must be read"),
    }

    @classmethod
    def check_settings(cls, settings):
        checked = super().check_settings(settings)
        for group in checked["symbologies"] or []:
            if group.strip().lower() not in decoder.groups():
                raise SettingError("symbologies", f"names {group!r}; the groups are {', '.join(decoder.groups())}")
        return checked

    def _threshold(self, params):
        return params.get("count") or 1

    def _judge(self, image, params, with_overlay):
        codes = decoder.decode(image, decoder.normalize_groups(params.get("symbologies")))
        texts = [code.text for code in codes]
        missing = [text for text in params.get("expected") or [] if text not in texts]
        pattern, count = params.get("pattern"), params.get("count")
        matched = pattern is None or any(re.fullmatch(pattern, text) for text in texts)
        if params.get("expected") or pattern or count:
            passed = not missing and matched and (count is None or len(codes) == count)
        else:
            passed = bool(codes)
        details = {"codes": [{"text": c.text, "symbology": c.symbology, "backend": c.backend, "points": c.points}
                             for c in codes]}
        if missing:
            details["missing"] = missing
        return self._result(passed, len(codes), self._threshold(params), details)
