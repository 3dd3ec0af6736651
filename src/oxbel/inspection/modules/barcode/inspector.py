"""The "barcode" inspection: the codes read in the picture against what the line expects."""

from __future__ import annotations

from oxbel.inspection.modules.barcode import decoder
from oxbel.inspection.reading import ReadingInspector
from oxbel.inspection.registry import register
from oxbel.inspection.settings import Setting, SettingError, matches_whole


@register
class BarcodeInspector(ReadingInspector):
    """OK when every `expected` text was read, a code matches `pattern` and `count` codes were read, as far as
    each is given; with none of them, OK when at least one code was read."""

    name = "barcode"
    SETTINGS = {
        "symbologies": Setting("texts", help="groups to read: qr, 1d, datamatrix (default all); qr and 1d take "
                                             "some 25 ms a 640 x 480 picture (150 ms at 1920 x 1080), datamatrix "
                                             "up to 300 ms more where the part has none, waited for only while the "
                                             "other codes leave the verdict open (always with count)"),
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
        expected, count = set(checked["expected"] or []), checked["count"]
        if count is not None and len(expected) > count:
            raise SettingError("count", f"is {count}, fewer than the {len(expected)} texts of expected, each of which "
                                        f"must be read, so no part could pass: raise count or leave it out")
        return checked

    def _threshold(self, params):
        return params.get("count") or 1

    def _judge(self, image, params, with_overlay):
        wanted = decoder.normalize_groups(params.get("symbologies"))
        quick = _quick_groups(wanted, params)
        codes = None if quick is None else decoder.decode(image, quick)
        if codes is None or not _passes(codes, params):
            # Searched again whole rather than topped up with the slow group: the quick read leaves out what its
            # engines name into another group (ZBar's DataBar), which the search of every group keeps.
            codes = decoder.decode(image, wanted)
        passed = _passes(codes, params)
        details = {"codes": [{"text": c.text, "symbology": c.symbology, "backend": c.backend, "points": c.points}
                             for c in codes]}
        if missing := _missing(codes, params):
            details["missing"] = missing
        return self._result(passed, len(codes), self._threshold(params), details)


# The DataMatrix search runs to its time-out on a part that carries no DataMatrix, ten times as long as the QR and
# 1-D read together.
_SLOW = "datamatrix"


def _quick_groups(wanted, params) -> list | None:
    """The groups to read first, when codes found there can already pass the part whatever the slow search
    would add; None when every wanted group is read at once. Without `count`, a code more never turns a pass
    into a fail, so a part passed on the quick groups is passed on all of them."""
    groups = decoder.groups() if wanted is None else [group for group in decoder.groups() if group in wanted]
    quick = [group for group in groups if group != _SLOW]
    if params.get("count") is not None or len(quick) == len(groups) or not quick \
            or "pylibdmtx" not in decoder.available_backends():
        return None
    return quick


def _missing(codes, params) -> list:
    texts = {code.text for code in codes}
    return [text for text in params.get("expected") or [] if text not in texts]


def _passes(codes, params) -> bool:
    pattern, count = params.get("pattern"), params.get("count")
    if not (params.get("expected") or pattern or count):
        return bool(codes)
    matched = pattern is None or any(matches_whole(pattern, code.text) for code in codes)
    return not _missing(codes, params) and matched and (count is None or len(codes) == count)
