"""The barcode module's verdict: read with every group it is given, whether or not it waits for the slow
DataMatrix search."""

import cv2
import numpy as np
import pytest

from oxbel.inspection.modules.barcode import decoder
from oxbel.inspection.registry import get, load_builtin_modules
from oxbel.schemas.common import Verdict

from .test_decoder import EAN, EAN_IMAGE, datamatrix_image, engines, qr_image, side_by_side, slow_dmtx  # noqa: F401


def part(*codes):
    """A 640 x 480 part carrying the codes named: ("qr", text), ("dm", text) or ("ean",)."""
    canvas = np.full((480, 640), 255, np.uint8)
    for kind, *text in codes:
        if kind == "ean":
            canvas[240:480] = EAN_IMAGE[120:360]
        elif kind == "qr":
            symbol = qr_image(text[0])
            canvas[10:10 + symbol.shape[0], 10:10 + symbol.shape[1]] = symbol
        else:
            symbol = cv2.copyMakeBorder(datamatrix_image(text[0]), 15, 15, 15, 15, cv2.BORDER_CONSTANT, value=255)
            canvas[20:20 + symbol.shape[0], 400:400 + symbol.shape[1]] = symbol
    return cv2.cvtColor(canvas, cv2.COLOR_GRAY2BGR)


# Each case: the settings, the part, its verdict with every group searched, whether the DataMatrix search has
# to run to reach it, and the texts the record lists.
CASES = {
    "defaults, a QR code": ({}, part(("qr", "LOT-4711")), "OK", False, ["LOT-4711"]),
    "expected in a QR code": ({"expected": "LOT-4711"}, part(("qr", "LOT-4711")), "OK", False, ["LOT-4711"]),
    "expected in a 1-D code": ({"expected": EAN}, part(("ean",)), "OK", False, [EAN]),
    "pattern matched by a QR code": ({"pattern": r"LOT-\d{4}"}, part(("qr", "LOT-4711")), "OK", False,
                                     ["LOT-4711"]),
    "expected only in a DataMatrix": ({"expected": "SN123456"}, part(("qr", "LOT-4711"), ("dm", "SN123456")),
                                      "OK", True, ["LOT-4711", "SN123456"]),
    "pattern only a DataMatrix matches": ({"pattern": r"SN\d{6}"}, part(("dm", "SN123456")), "OK", True,
                                          ["SN123456"]),
    "one expected text in each": ({"expected": ["LOT-4711", "SN123456"]},
                                  part(("qr", "LOT-4711"), ("dm", "SN123456")), "OK", True, ["LOT-4711", "SN123456"]),
    "defaults, a DataMatrix alone": ({}, part(("dm", "SN123456")), "OK", True, ["SN123456"]),
    "defaults, no code": ({}, part(), "NG", True, []),
    "the wrong text": ({"expected": "LOT-4711"}, part(("qr", "LOT-4712")), "NG", True, ["LOT-4712"]),
    "a count counts every code": ({"expected": "LOT-4711", "count": 1},
                                  part(("qr", "LOT-4711"), ("dm", "SN123456")), "NG", True, ["LOT-4711", "SN123456"]),
    "qr and datamatrix chosen": ({"symbologies": ["qr", "datamatrix"], "expected": "LOT-4711"},
                                 part(("qr", "LOT-4711")), "OK", False, ["LOT-4711"]),
    "datamatrix alone chosen": ({"symbologies": ["datamatrix"]}, part(("dm", "SN123456")), "OK", True,
                                ["SN123456"]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_datamatrix_search_runs_only_where_the_verdict_waits_for_it(engines, slow_dmtx, monkeypatch,  # noqa: F811
                                                                        case):
    settings, image, verdict, searched, texts = CASES[case]
    load_builtin_modules()
    inspector = get("barcode")()
    state = inspector.teach([], settings)
    whole = decoder.decode(image, decoder.normalize_groups(state.params["symbologies"]))
    calls = []
    real = decoder._decode_pylibdmtx
    monkeypatch.setattr(decoder, "_decode_pylibdmtx", lambda image: calls.append(1) or real(image))
    result = inspector.inspect(image, state)
    assert result.verdict == Verdict(verdict)
    assert bool(calls) == searched
    read = [code["text"] for code in result.details["codes"]]
    assert sorted(set(read)) == texts
    if searched:  # the record is what the search of every group gives
        assert read == [code.text for code in whole]


@pytest.mark.parametrize("make", [qr_image, datamatrix_image])
@pytest.mark.parametrize("times", [2, 3])
def test_a_count_counts_identical_labels_each(engines, slow_dmtx, make, times):  # noqa: F811
    """A sheet of identical labels passes the count of its labels, and a part labelled twice fails `count: 1`."""
    load_builtin_modules()
    inspector = get("barcode")()
    image = cv2.cvtColor(side_by_side(make("LOT-4711"), times), cv2.COLOR_GRAY2BGR)
    for count, verdict in ((times, Verdict.OK), (1, Verdict.NG), (times + 1, Verdict.NG)):
        result = inspector.inspect(image, inspector.teach([], {"expected": "LOT-4711", "count": count}))
        assert (result.verdict, len(result.details["codes"])) == (verdict, times), count
