"""Products that read codes, text, counts, colours and objects, through a real `oxbel serve` with the folder
camera, the software trigger and a PLC in a process of its own: each part's verdict, what each entry of the
chain read, the NG pictures kept and the PLC's records against the result log. Real engines only (ZBar,
libdmtx, OpenCV, Tesseract, ONNX Runtime with a detector built here)."""

import json
import subprocess
from pathlib import Path

import cv2
import numpy as np
import pytest

from oxbel.inspection.modules.ocr import reader

from ..inspection.modules.barcode.test_decoder import (EAN, EAN_IMAGE, code128_bars, eci_qr_image, ean13_bars,
                                                        photographed, sheet)
from ..inspection.modules.ocr.test_reader import (FONTS, LABEL_LINES, SIGNED_LINES, accented_labels, beside_a_tall_mark,
                                                  boxed_wide_and_under_bars, brushed_metal, characters_alone,
                                                  bare_textures, chinese_labels, code_turned_beside_two_lines,
                                                  hangul_labels, japanese_labels,
                                                  logo_plates, marked_labels, on_a_textured_part,
                                                  perforated, printed, read_by_tesseract_alone, signed_labels, tilted)
from .conftest import part, png_b64, wait_for, write_site
from .test_line import records_of
from .test_plc_records import check_records, plc_process, plcwire  # noqa: F401

onnx = pytest.importorskip("onnx")
from onnx import TensorProto, helper  # noqa: E402

W, H = 640, 480
LABEL_BOX = (100, 150, 540, 280)  # where the detector built below finds its one object


def blank():
    return np.full((H, W, 3), 255, np.uint8)


def qr(text, frame=None, at=(40, 40)):
    frame = blank() if frame is None else frame
    code = cv2.QRCodeEncoder.create().encode(text)
    code = cv2.resize(code, None, fx=5, fy=5, interpolation=cv2.INTER_NEAREST)
    code = cv2.copyMakeBorder(code, 10, 10, 10, 10, cv2.BORDER_CONSTANT, value=255)
    y, x = at
    frame[y:y + code.shape[0], x:x + code.shape[1]] = code[..., None]
    return frame


def datamatrix(text):
    """A DataMatrix of `text` in UTF-8, or of bytes as they are."""
    from pylibdmtx import pylibdmtx

    encoded = pylibdmtx.encode(text if isinstance(text, bytes) else text.encode(), size="SquareAuto")
    rgb = np.frombuffer(encoded.pixels, np.uint8).reshape(encoded.height, encoded.width, 3)
    frame = blank()
    frame[100:100 + rgb.shape[0], 100:100 + rgb.shape[1]] = rgb[..., ::-1]
    return frame


LABELS = [(EAN, ean13_bars("590123412345")[1]), ("LOT-4711", code128_bars("LOT-4711"))]


def eci_qr(data, eci):
    frame = blank()
    code = eci_qr_image(data, eci, module=5)
    frame[40:40 + code.shape[0], 40:40 + code.shape[1]] = code[..., None]
    return frame


def labels(bars, times, axis=1):
    """A sheet of `times` identical 1-D labels in a row (axis 1) or a column (axis 0)."""
    return cv2.cvtColor(sheet(bars, times, axis), cv2.COLOR_GRAY2BGR)


def text(words, frame=None, at=(130, 240)):
    frame = blank() if frame is None else frame
    cv2.putText(frame, words, at, cv2.FONT_HERSHEY_SIMPLEX, 2.0, (0, 0, 0), 4)
    return frame


def discs(count, colour=(40, 40, 40)):
    frame = blank()
    for index in range(count):
        cv2.circle(frame, (70 + 125 * index, 240), 40, colour, -1)
    return frame


def patch(bgr):
    frame = blank()
    frame[:] = bgr
    return frame


def labelled(words, band=True):
    """A part whose label the detector finds when it carries the red band."""
    frame = text(words)
    if band:
        frame[400:] = (0, 0, 255)
    return frame


def detector_model() -> bytes:
    """D-FINE's inputs and outputs: one object, class 0 ('person'), boxed at LABEL_BOX of a 640 x 480 frame,
    scored by how much redder than green the picture is on average."""
    fractions = [LABEL_BOX[0] / W, LABEL_BOX[1] / H, LABEL_BOX[2] / W, LABEL_BOX[3] / H]
    nodes = [
        helper.make_node("Cast", ["orig_target_sizes"], ["sizes_f"], to=TensorProto.FLOAT),
        helper.make_node("Tile", ["sizes_f", "reps"], ["whwh"]),
        helper.make_node("Reshape", ["whwh", "box_shape"], ["whwh3"]),
        helper.make_node("Mul", ["fractions", "whwh3"], ["boxes"]),
        helper.make_node("ReduceMean", ["images", "axes"], ["means"], keepdims=0),
        helper.make_node("MatMul", ["means", "red_minus_green"], ["scores"]),
        helper.make_node("Identity", ["labels_c"], ["labels"]),
    ]
    init = [
        helper.make_tensor("reps", TensorProto.INT64, [2], [1, 2]),
        helper.make_tensor("box_shape", TensorProto.INT64, [3], [1, 1, 4]),
        helper.make_tensor("fractions", TensorProto.FLOAT, [1, 1, 4], fractions),
        helper.make_tensor("axes", TensorProto.INT64, [2], [2, 3]),
        helper.make_tensor("red_minus_green", TensorProto.FLOAT, [3, 1], [1.0, -1.0, 0.0]),
        helper.make_tensor("labels_c", TensorProto.INT64, [1, 1], [0]),
    ]
    graph = helper.make_graph(
        nodes, "dfine_label",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 640, 640]),
         helper.make_tensor_value_info("orig_target_sizes", TensorProto.INT64, [1, 2])],
        [helper.make_tensor_value_info("labels", TensorProto.INT64, [1, 1]),
         helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, 1, 4]),
         helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 1])], init)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


ANOMALY_ROI = {"x": 0, "y": 0, "w": 420, "h": 480}
LABEL_REGIONS = [{"name": "code", "roi": {"x": 420, "y": 0, "w": 220, "h": 250},
                  "modules": [{"type": "barcode", "expected": "LOT-4711", "symbologies": ["qr"]}]},
                 {"name": "text", "roi": {"x": 420, "y": 280, "w": 220, "h": 100},
                  "modules": [{"type": "ocr", "pattern": r"LOT 47\d\d"}]}]


def with_label(seed, code="LOT-4711", words="LOT 4711", defect=False):
    """A demo part on the left, and on the right its label: a QR code over its text."""
    frame = part(seed, defect)
    frame[:, 420:] = 255
    qr(code, frame, at=(40, 450))
    cv2.putText(frame, words, (430, 330), cv2.FONT_HERSHEY_SIMPLEX, 1.0, (0, 0, 0), 2)
    return frame


def lot_label(lines, number, font=FONTS[0]):
    """A printed label of a few lines on a white part; `number` moves its top and nudges the second word by a
    pixel or two in height and top, as a printer does."""
    frame = blank()
    size, nudged = (30, 34, 38)[number % 3], ((-2, -1, 1, 2)[number % 4], (0, 1, 2)[(number // 4) % 3])
    frame[150 + number:350 + number, 40:600] = printed(lines, font, size, top=40, seed=number, nudged=nudged,
                                                       width=560, height=200)
    return frame


# A part with the grain of the demo's, and one printed line on it; the region holds that line and little else.
LOT_AT, LOT_SIZE = (170, 110), 40


def one_line(words, seed):
    from PIL import Image, ImageDraw, ImageFont

    frame = Image.fromarray(part(seed)[..., ::-1].copy())
    ImageDraw.Draw(frame).text(LOT_AT, words, fill=(0, 0, 0), font=ImageFont.truetype(FONTS[0], LOT_SIZE))
    return np.asarray(frame)[..., ::-1].copy()


def around_ink(words):
    """The product's region of interest: the printed line's ink and 3 pixels around it."""
    from PIL import ImageFont

    x0, y0, x1, y1 = ImageFont.truetype(FONTS[0], LOT_SIZE).getbbox(words)
    return {"roi": {"x": LOT_AT[0] + x0 - 3, "y": LOT_AT[1] + y0 - 3, "w": x1 - x0 + 6, "h": y1 - y0 + 6}}


TILTED_LINES = ["LOT 4711 BATCH 42 LINE 7", "EXP 2027 03 NET 500"]


def tilted_label(angle, gap):
    """A label of two lines turned by `angle` degrees on a white part."""
    frame = blank()
    label, _ = tilted(TILTED_LINES, angle, gap=gap, seed=angle + 10)
    frame[100:100 + label.shape[0], 60:60 + label.shape[1]] = label
    return frame


PART_REGION = {"roi": {"x": 20, "y": 130, "w": 600, "h": 220}}


def label_on_a_part(words, seed):
    """A label of one printed line on a textured part, the product's region around it and some of the part."""
    frame = blank()
    frame[130:350, 20:620] = on_a_textured_part(words, FONTS[0], 44, seed)
    return frame


def bare_metal(seed):
    """A part of brushed metal with nothing printed on it in the product's region."""
    frame = blank()
    frame[130:350, 20:620] = brushed_metal(seed, width=600, height=220)
    return frame


def tall_mark_label(font, size, apart, stretch, starts):
    """'A 8' beside 'LOT4711' over 'EXP 2025' on a white part, the lines starting `starts` px right of the mark."""
    frame = blank()
    label = beside_a_tall_mark(font, size, apart, stretch, starts)
    frame[100:100 + label.shape[0], 20:20 + label.shape[1]] = label
    return frame


def _read(entry):
    return entry.get("read", {})


# Each case: the product's chain, its regions (written into product.json by hand; or {"roi": ...}, the product's
# region of interest), the good pictures it is taught from (none: nothing to learn), and the line's parts with
# the verdict and a look at what was read.
CASES = {
    "barcode": ([{"type": "barcode", "expected": "LOT-4711"}], None, None, [
        (qr("LOT-4711"), "OK", lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["LOT-4711"]),
        (qr("LOT-4712"), "NG", lambda c: _read(c[0])["missing"] == ["LOT-4711"]),
        (blank(), "NG", lambda c: _read(c[0])["codes"] == []),
        # Every group is searched by default: a text carried only in a DataMatrix is still read.
        (datamatrix("LOT-4711"), "OK", lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["LOT-4711"]),
        (cv2.warpAffine(qr("LOT-4711"), cv2.getRotationMatrix2D((320, 240), 33, 1.0), (W, H),
                        borderValue=(255, 255, 255)), "OK", lambda c: _read(c[0])["codes"][0]["text"] == "LOT-4711"),
    ]),
    "ean-13": ([{"type": "barcode", "symbologies": ["1d"], "expected": EAN}], None, None, [
        (cv2.cvtColor(EAN_IMAGE, cv2.COLOR_GRAY2BGR), "OK", lambda c: _read(c[0])["codes"][0]["text"] == EAN),
        (qr(EAN), "NG", lambda c: _read(c[0])["codes"] == []),  # a QR code is not read as a 1-D code
    ]),
    # \w and \d as Python's `re` reads them, Unicode's letters and digits; {,4} from 0 to 4
    "barcode, a pattern of letters and digits in any script": (
        [{"type": "barcode", "symbologies": ["qr"], "pattern": r"\w+-\d{,4}"}], None, None, [
            # each read once, with the text it holds
            (qr("Straße-12"), "OK", lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["Straße-12"]),
            (qr("라벨-4711"), "OK", lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["라벨-4711"]),
            (qr("LOT-"), "OK", lambda c: _read(c[0])["codes"][0]["text"] == "LOT-"),
            (qr("LOT-47110"), "NG", lambda c: _read(c[0])["codes"][0]["text"] == "LOT-47110"),
            (qr("LOT 4711"), "NG", lambda c: _read(c[0])["codes"][0]["text"] == "LOT 4711"),
        ]),
    # A hyphen that closes a class beside \w, \d or \s is itself, and `re`'s \Z, \uXXXX, comments and the flags
    # a and x are taken, as `re` reads them: a misread that no entry's class holds is NG.
    "barcode, lot patterns of a class with a hyphen beside a shorthand": (
        [{"type": "barcode", "symbologies": ["qr"], "pattern": r"[\w.-]+"},
         {"type": "barcode", "symbologies": ["qr"], "pattern": r"(?x) LOT (?#the lot) [\d+\u002d]+ \Z  # its digits"},
         {"type": "barcode", "symbologies": ["qr"], "pattern": r"(?a)[\s,-]+|[\w:-]+|[\s\w.-]+"}], None, None, [
            (qr("LOT-4711"), "OK", lambda c: [e["verdict"] for e in c] == ["OK", "OK", "OK"]),
            (qr("LOT-47.11"), "NG", lambda c: [e["verdict"] for e in c] == ["OK", "NG", "OK"]),
            (qr("A/B"), "NG", lambda c: [e["verdict"] for e in c] == ["NG", "NG", "NG"] and
             [x["text"] for x in _read(c[0])["codes"]] == ["A/B"]),
        ]),
    "barcode, a sheet of two identical labels": (
        [{"type": "barcode", "symbologies": ["qr"], "expected": "LOT-4711", "count": 2}], None, None, [
            (qr("LOT-4711", qr("LOT-4711"), at=(40, 300)), "OK",
             lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["LOT-4711"] * 2),
            (qr("LOT-4711"), "NG", lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["LOT-4711"]),
        ]),
    # OpenCV and ZBar read the bytes of such a code differently: still one code, with the text it holds
    "barcode, QR codes in a legacy encoding without ECI": ([{"type": "barcode", "count": 1}], None, None, [
        (qr("Straße-12".encode("latin-1")), "OK", lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["Straße-12"]),
        (qr("ラベル-4711".encode("shift_jis")), "OK",
         lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["ラベル-4711"]),
    ]),
    "barcode, QR codes whose ECI names Big5 or GB 18030": ([{"type": "barcode", "expected": "批次-4711", "count": 1}],
                                                          None, None, [
        (eci_qr("批次-4711".encode("big5"), 28), "OK", lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["批次-4711"]),
        (eci_qr("批次-4711".encode("gbk"), 29), "OK", lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["批次-4711"]),
        (eci_qr("批次-4712".encode("gbk"), 29), "NG", lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["批次-4712"]),
    ]),
    # OpenCV's barcode reader reads one label of each sheet as an EAN, its box around that label
    "barcode, photographed sheets of three identical labels": (
        [{"type": "barcode", "symbologies": ["1d"], "expected": "LOT-4711", "count": 3}], None, None, [
            (cv2.cvtColor(photographed(code128_bars("LOT-4711", 3, 90), 3, seed), cv2.COLOR_GRAY2BGR), "OK",
             lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["LOT-4711"] * 3) for seed in (9, 103)
        ]),
    "datamatrix in ISO-8859-1 and in UTF-8": (
        [{"type": "barcode", "symbologies": ["datamatrix"], "expected": "Straße-12"}], None, None, [
            (datamatrix("Straße-12".encode("latin-1")), "OK",
             lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["Straße-12"]),
            (datamatrix("Straße-12"), "OK", lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["Straße-12"]),
            (datamatrix("Größe Ä1".encode("latin-1")), "NG",
             lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["Größe Ä1"]),
        ]),
    "barcode, sheets of two identical 1-D labels": ([{"type": "barcode", "symbologies": ["1d"], "count": 2}], None,
                                                    None, [
        *[(labels(bars, 2, axis), "OK", lambda c, text=text: [x["text"] for x in _read(c[0])["codes"]] == [text] * 2)
          for text, bars in LABELS for axis in (0, 1)],
        (labels(LABELS[0][1], 1), "NG", lambda c: [x["text"] for x in _read(c[0])["codes"]] == [EAN]),
    ]),
    "barcode, sheets of three identical 1-D labels": ([{"type": "barcode", "symbologies": ["1d"], "count": 3}], None,
                                                      None, [
        *[(labels(bars, 3, axis), "OK", lambda c, text=text: [x["text"] for x in _read(c[0])["codes"]] == [text] * 3)
          for (text, bars), axis in zip(LABELS, (1, 0))],
        (labels(LABELS[1][1], 2), "NG", lambda c: [x["text"] for x in _read(c[0])["codes"]] == ["LOT-4711"] * 2),
    ]),
    "datamatrix": ([{"type": "barcode", "symbologies": ["datamatrix"], "pattern": r"SN\d{6}"}], None, None, [
        (datamatrix("SN123456"), "OK", lambda c: _read(c[0])["codes"][0]["text"] == "SN123456"),
        (datamatrix("XX123456"), "NG", lambda c: _read(c[0])["codes"][0]["text"] == "XX123456"),
    ]),
    "ocr": ([{"type": "ocr", "expected": "LOT 4711"}], None, None, [
        (text("LOT 4711"), "OK", lambda c: _read(c[0])["text"] == "LOT 4711"),
        (text("LOT 4712"), "NG", lambda c: _read(c[0])["text"] == "LOT 4712"),
        (blank(), "NG", lambda c: _read(c[0])["text"] == ""),
    ]),
    "ocr, a label of two printed lines": ([{"type": "ocr", "pattern": r"LOT \d{4} 2026-12-\d\d"}], None, None, [
        *[(lot_label(["LOT 4711", "2026-12-14"], number), "OK", lambda c: _read(c[0])["text"] == "LOT 4711 2026-12-14")
          for number in (16, 18, 19, 21, 22, 36)],
        (lot_label(["LOT 47A1", "2026-12-14"], 16), "NG", lambda c: _read(c[0])["text"] == "LOT 47A1 2026-12-14"),
    ]),
    "ocr, labels tilted by a few degrees": ([{"type": "ocr", "expected": " ".join(TILTED_LINES)}], None, None, [
        (tilted_label(angle, gap), "OK", lambda c: _read(c[0])["text"] == " ".join(TILTED_LINES))
        for angle, gap in ((-5, 4), (-4, 4), (4, 4), (5, 4), (4, 20))
    ]),
    "ocr, one printed line in its region": (
        [{"type": "ocr", "expected": "LOT 4711"}], around_ink("LOT 4711"), None, [
            (one_line("LOT 4711", 50), "OK", lambda c: _read(c[0])["text"] == "LOT 4711"),
            (one_line("LOT 4712", 51), "NG", lambda c: _read(c[0])["text"] == "LOT 4712"),
        ]),
    "ocr, a label of one line on a textured part in its region": (
        [{"type": "ocr", "expected": "LOT 4711"}], PART_REGION, None, [
            (label_on_a_part("LOT 4711", 0), "OK", lambda c: _read(c[0])["text"] == "LOT 4711"),
            (label_on_a_part("LOT 4712", 1), "NG", lambda c: _read(c[0])["text"] == "LOT 4712"),
        ]),
    # Where Tesseract's own layout reads nothing on the bare parts, one block read each as words of grain, some surely.
    "ocr, any text, on bare brushed metal and on a label": ([{"type": "ocr"}], PART_REGION, None, [
        *[(bare_metal(seed), "NG", lambda c: _read(c[0])["text"] == "") for seed in (0, 4, 7)],
        (label_on_a_part("LOT 4711", 0), "OK", lambda c: _read(c[0])["text"] == "LOT 4711"),
    ]),
    "ocr, a tall mark beside two lines that start apart": (
        [{"type": "ocr", "pattern": r"A 8 LOT\d+ EXP \d+"}], None, None, [
            (tall_mark_label(*label), "OK", lambda c: _read(c[0])["text"] == "A 8 LOT4711 EXP 2025")
            for label in ((FONTS[6], 26, 10, 1.0, (160, 60)), (FONTS[6], 30, 6, 1.2, (163, 63)),
                          (FONTS[0], 22, 14, 1.0, (157, 63)), (FONTS[2], 18, 10, 1.0, (160, 64)))
        ]),
    "count": ([{"type": "count", "polarity": "dark"}], None, [discs(4)] * 3, [
        (discs(4), "OK", lambda c: _read(c[0])["count"] == 4 and _read(c[0])["accepted"] == [4, 4]),
        (discs(3), "NG", lambda c: _read(c[0])["count"] == 3),
        (discs(5), "NG", lambda c: _read(c[0])["count"] == 5),
    ]),
    "color": ([{"type": "color", "max_delta_e": 6}], None, [patch((40, 60, 200)), patch((42, 60, 198))], [
        (patch((41, 61, 199)), "OK", lambda c: _read(c[0])["delta_e"] < 1),
        (patch((40, 60, 150)), "NG", lambda c: _read(c[0])["delta_e"] > 6),
    ]),
    # The colour's overlay is the evidence of its NG, whichever entry before it is NG too.
    "a code, then the colour of its label": (
        [{"type": "barcode", "expected": "LOT-4711"}, {"type": "color", "max_delta_e": 6}], None,
        [qr("LOT-4711", patch((40, 60, 200)))] * 2, [
            (qr("LOT-4711", patch((41, 61, 199))), "OK", lambda c: [e["verdict"] for e in c] == ["OK", "OK"]),
            (qr("LOT-4711", patch((40, 60, 150))), "NG", lambda c: [e["verdict"] for e in c] == ["OK", "NG"]),
            (qr("LOT-4712", patch((40, 60, 150))), "NG", lambda c: [e["verdict"] for e in c] == ["NG", "NG"]),
            (qr("LOT-4712", patch((41, 61, 199))), "NG", lambda c: [e["verdict"] for e in c] == ["NG", "OK"]),
        ]),
    "detect": ([{"type": "detect", "conf": 0.1, "required": ["person"]}], None, None, [
        (labelled("LOT 4711"), "OK", lambda c: _read(c[0])["detections"][0]["xyxy"] == list(LABEL_BOX)),
        (labelled("LOT 4711", band=False), "NG", lambda c: _read(c[0])["missing"] == {"person": 1}),
    ]),
    "detect then ocr in its box": (
        [{"type": "object_detect", "conf": 0.1, "crop": "bbox"}, {"type": "ocr", "expected": "LOT 4711"}],
        None, None, [
            (labelled("LOT 4711"), "OK", lambda c: _read(c[1])["text"] == "LOT 4711"),
            (labelled("LOT 4712"), "NG", lambda c: c[0]["verdict"] == "OK" and _read(c[1])["text"] == "LOT 4712"),
            (labelled("LOT 4711", band=False), "NG",
             lambda c: c[0]["verdict"] == "NG" and _read(c[1])["skipped"].startswith("modules[0] (object_detect)")),
        ]),
    "anomaly, then a code and its text on the label": (
        [{"type": "anomaly"}], LABEL_REGIONS, [with_label(seed) for seed in range(10, 30)], [
            (with_label(40), "OK", lambda c: [e["verdict"] for e in c] == ["OK", "OK", "OK"]),
            (with_label(41, defect=True), "NG", lambda c: [e["verdict"] for e in c] == ["NG", "OK", "OK"]),
            (with_label(42, code="LOT-4712"), "NG", lambda c: [e["verdict"] for e in c] == ["OK", "NG", "OK"]),
            (with_label(43, words="BAD"), "NG",
             lambda c: [e["verdict"] for e in c] == ["OK", "OK", "NG"] and _read(c[2])["text"] == "BAD"),
        ]),
}


@pytest.mark.slow
@pytest.mark.parametrize("case", list(CASES))
def test_a_chain_judges_each_part_by_what_it_read(tmp_path, serve, plc_process, case):
    modules, regions, goods, parts = CASES[case]
    plc = plc_process().start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@"}}, "trigger": {"source": "software"},
          "sinks": [plcwire(plc), {"type": "textdrain"}]}
    site = write_site(tmp_path, io)
    line = tmp_path / "line"
    for old in line.iterdir():
        old.unlink()
    for number, (picture, _, _) in enumerate(parts):
        cv2.imwrite(str(line / f"{number:02d}.png"), picture)
    (tmp_path / "weights" / "detect").mkdir(parents=True)
    (tmp_path / "weights" / "detect" / "dfine_m_coco.onnx").write_bytes(detector_model())
    server = serve(site, OXBEL_WEIGHTS_DIR=str(tmp_path / "weights"))

    product_roi = isinstance(regions, dict)
    roi = regions["roi"] if product_roi else ANOMALY_ROI if regions else None
    code, created = server.request("POST", "/api/products", {"product_id": "p1", "modules": modules, "roi": roi})
    assert code == 201, created
    if regions and not product_roi:
        definition = tmp_path / "art" / "products" / "p1" / "product.json"
        data = json.loads(definition.read_text())
        definition.write_text(json.dumps({**data, "regions": regions}))
    if goods:
        code, taught = server.request("POST", "/api/products/p1/teach", {"images": [png_b64(g) for g in goods]})
        assert code == 200, taught
    code, started = server.request("POST", "/api/runtime/start", {"product_id": "p1"})
    assert code == 200 and started["warning"] is None, started
    for number in range(len(parts)):
        assert server.request("POST", "/runtime/trigger", {"part": number})[0] == 200
        wait_for(lambda: len(records_of(tmp_path)) > number, f"the result of part {number}", timeout=60)
    assert server.request("POST", "/api/runtime/stop")[0] == 200

    logged = records_of(tmp_path)
    for number, ((_, verdict, read_right), record) in enumerate(zip(parts, logged)):
        chain = record["details"]["chain"]
        assert record["verdict"] == verdict, (number, json.dumps(chain)[:1500])
        assert read_right(chain), (number, json.dumps(chain)[:1500])
        assert all("threshold" in entry for entry in chain)
        if verdict == "NG":
            kept = [record["image"]]
            if any(entry["module"] == "color" and entry["verdict"] == "NG" for entry in chain):
                kept.append(record["heatmap"])
            elif not regions:
                assert "heatmap" not in record, number  # a reading module draws none
            assert all((tmp_path / "art" / "products" / "p1" / "logs" / name).is_file() for name in kept)
    wait_for(lambda: len(plc.records()) == len(parts), "a PLC record of every part")
    check_records(tmp_path, plc, failures=0)


# Labels whose region holds a QR code, a DataMatrix or a logo beside the printed line, the region the whole label:
# the engine reads the code's squares and the logo's marks as words (= LOT 4711, EF BATCH 0815 for REF BATCH 0815).
# A bare plate with a logo carries no text, and the signs of a line are its print.
@pytest.mark.slow
@pytest.mark.parametrize("pictures, settings, judged", [
    (marked_labels, {"expected": LABEL_LINES}, "labels"),
    (lambda: [(plate, "") for plate in logo_plates()], {}, "plates"),
    (signed_labels, {"expected": SIGNED_LINES}, "signs"),
], ids=["labels with a code or a logo", "bare plates with a logo, any text", "signs and punctuation of a line"])
def test_a_label_reads_as_its_print_not_its_code_or_logo(tmp_path, serve, pictures, settings, judged):
    parts = pictures()
    read = read_on_a_line(tmp_path, serve, [picture for picture, _ in parts], settings)
    if judged == "labels":
        right = [text == line for (_, text), (_, line) in zip(read, parts)]
        # as printed, OK; and none misread that Tesseract alone reads as printed
        assert sum(right) >= 0.9 * len(parts) and all(verdict == "OK" for (verdict, _), r in zip(read, right) if r), read
        assert not [text for (_, text), (label, line), r in zip(read, parts, right)
                    if not r and read_by_tesseract_alone(label) == line]
    elif judged == "plates":
        assert read == [("NG", "")] * len(parts)
    else:
        assert read == [("OK", line) for _, line in parts]


def read_on_a_line(tmp_path, serve, pictures, settings):
    """(verdict, text read) of each picture, a part on a line whose product has one ocr entry of `settings`."""
    return [(entry["verdict"], entry["read"]["text"]) for entry in entries_on_a_line(tmp_path, serve, pictures, settings)]


def entries_on_a_line(tmp_path, serve, pictures, settings):
    """The chain entry of each picture's record, a part on a line whose product has one ocr entry of `settings`."""
    site = line_site(tmp_path)
    for old in (tmp_path / "line").iterdir():
        old.unlink()
    for number, picture in enumerate(pictures):
        cv2.imwrite(str(tmp_path / "line" / f"{number:02d}.png"), picture)
    server = serve(site)
    code, body = server.request("POST", "/api/products", {"product_id": "p1",
                                                          "modules": [{"type": "ocr", **settings}]})
    assert code == 201, body
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    for number in range(len(pictures)):
        assert server.request("POST", "/runtime/trigger", {})[0] == 200
        wait_for(lambda: len(records_of(tmp_path)) > number, f"the result of part {number}", timeout=60)
    server.request("POST", "/api/runtime/stop")
    return [record["details"]["chain"][0] for record in records_of(tmp_path)]


# What may be print is read as printed, at least as Tesseract alone reads the same print without its code, logo,
# frame or bars: accents, Hangul (its syllables read a blank apart, which `expected` ignores), a value in a ruled box
# or set wide, the digits under an EAN's bars.
@pytest.mark.slow
@pytest.mark.parametrize("pictures, langs", [
    (accented_labels, ["de", "fr"]), (hangul_labels, ["ko", "en"]), (boxed_wide_and_under_bars, None),
    (japanese_labels, ["ja"]), (chinese_labels, ["ch_sim"]),
], ids=["accents beside a code or logo", "hangul beside a code or logo", "boxed, set wide, beside or under bars",
        "japanese beside a code or logo", "chinese beside a code or logo"])
def test_print_reads_as_tesseract_alone_reads_it_without_its_code_logo_or_frame(tmp_path, serve, pictures, langs):
    from oxbel.inspection.modules.ocr.inspector import _as_printed

    parts = pictures()
    lines = [line for _, line, _ in parts]
    read = read_on_a_line(tmp_path, serve, [label for label, _, _ in parts],
                          {"expected": lines, **({"langs": langs} if langs else {})})
    lang = "+".join({"de": "deu", "fr": "fra", "ko": "kor", "en": "eng", "ja": "jpn", "ch_sim": "chi_sim"}[code]
                    for code in langs or ["en"])
    # Chinese and Japanese print sets no blank between words: what the engines read is weighed without blanks.
    printed = (lambda text: "".join(text.split())) if langs in (["ja"], ["ch_sim"]) else _as_printed
    alone = [printed(read_by_tesseract_alone(clean, lang)) == printed(line) for _, line, clean in parts]
    right = [verdict == "OK" and printed(text) == printed(line) for (verdict, text), line in zip(read, lines)]
    assert sum(right) >= max(sum(alone), 1), (read, alone)


def full_width(text, size=40):
    """`text` printed in a Japanese face, its Latin letters and digits full-width as some plants print them."""
    from PIL import Image, ImageDraw, ImageFont

    label = Image.new("L", (560, 160), 240)
    ImageDraw.Draw(label).text((30, 50), text, fill=0,
                               font=ImageFont.truetype("/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf", size))
    return cv2.cvtColor(np.asarray(label), cv2.COLOR_GRAY2BGR)


# On a line, as its PLC and log are told: two lines beside a photographed EAN read as printed, not with its bars
# (mss IM); a text written as printed, full-width, matches the engine's half-width read; a region too thin to hold a
# glyph is ERROR naming its size, not NG with no text.
@pytest.mark.slow
@pytest.mark.parametrize("pictures, settings, judged", [
    (lambda: [code_turned_beside_two_lines(3, False)[0], code_turned_beside_two_lines(-4, True)[0]],
     {"expected": "LOT 4711 PASS 42"}, [("OK", "LOT 4711 PASS 42")] * 2),
    (lambda: [full_width("ＬＯＴ４７１１"), full_width("型番：AB-123")],
     {"expected": ["ＬＯＴ４７１１", "型番：AB-123"], "langs": ["ja"]}, [("OK", "LOT4711"), ("OK", "型番: AB-123")]),
    (lambda: [np.full((1, 2000, 3), 255, np.uint8)], {"expected": "LOT 4711"},
     [("ERROR", "the region is 2000 x 1 px, read at 1600 x 1 px once its long side is capped at 1600 px: text "
                "needs 8 px at least on each side; widen the product's region or region of interest")]),
], ids=["beside a photographed code", "written full-width", "a region too thin"])
def test_a_line_reads_its_labels_as_printed(tmp_path, serve, pictures, settings, judged):
    entries = entries_on_a_line(tmp_path, serve, pictures(), settings)
    assert [(e["verdict"], e["read"]["text"] if e["verdict"] != "ERROR" else e["error"]) for e in entries] == judged


# A cavity number or a size letter alone in its region reads where the product names it; a bare perforated plate,
# its holes crossed by scratches, reads no text, and neither does a bare knurled, speckled or meshed part.
@pytest.mark.slow
@pytest.mark.parametrize("judged", ["characters alone", "perforated plates, any text", "bare textures, any text"])
def test_a_character_alone_reads_where_it_is_expected_and_a_grid_of_holes_reads_nothing(tmp_path, serve, judged):
    if judged == "characters alone":
        parts = characters_alone()
        read = read_on_a_line(tmp_path, serve, [picture for picture, _ in parts],
                              {"expected": sorted({character for _, character in parts})})
        assert sum(text == character for (_, text), (_, character) in zip(read, parts)) >= 0.75 * len(parts), read
    elif judged == "perforated plates, any text":
        plates = [cv2.cvtColor(perforated(pitch=pitch, seed=seed), cv2.COLOR_GRAY2BGR)
                  for pitch in (16, 20, 26) for seed in range(3)]
        read = read_on_a_line(tmp_path, serve, plates, {})
        assert sum(verdict == "OK" for verdict, _ in read) <= len(plates) // 4, read
    else:
        parts = bare_textures()
        read = read_on_a_line(tmp_path, serve, parts, {})
        assert sum(verdict == "OK" for verdict, _ in read) <= len(parts) // 8, read


@pytest.mark.slow
def test_a_pattern_a_backtracking_matcher_needs_hours_for_costs_a_part_its_text(tmp_path, serve):
    """A misread code of 40 characters against `(a+)+$`: each part is judged, health answers meanwhile and the
    stop ends the run within its time, as with any pattern."""
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@"}}, "trigger": {"source": "software"},
          "sinks": [{"type": "textdrain"}]}
    site = write_site(tmp_path, io)
    line = tmp_path / "line"
    for old in line.iterdir():
        old.unlink()
    cv2.imwrite(str(line / "misread.png"), qr("a" * 39 + "!"))
    server = serve(site)
    product = {"product_id": "p1", "modules": [{"type": "barcode", "symbologies": ["qr"], "pattern": "(a+)+$"}]}
    assert server.request("POST", "/api/products", product)[0] == 201
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    for number in range(3):
        assert server.request("POST", "/runtime/trigger", {"part": number})[0] == 200
        assert server.request("GET", "/api/health", timeout=10)[0] == 200
        wait_for(lambda: len(records_of(tmp_path)) > number, f"the result of part {number}", timeout=60)
    assert server.request("POST", "/api/runtime/stop", timeout=20)[0] == 200
    for record in records_of(tmp_path):
        [entry] = record["details"]["chain"]
        assert (record["verdict"], _read(entry)["codes"][0]["text"]) == ("NG", "a" * 39 + "!")


# A chain entry's settings that no teach or run could use, and the key the refusal names.
REFUSED = [
    ([{"type": "anomaly", "feature_size": 0}], "modules[0].feature_size (anomaly) must be from 8 to 1024"),
    ([{"type": "anomaly", "feature_size": -8}], "modules[0].feature_size"),
    ([{"type": "anomaly", "sigma": "x"}], "modules[0].sigma (anomaly) must be a number, not 'x'"),
    (["anomaly", {"type": "barcode", "expected": 4711}], "modules[1].expected (barcode) must be a text"),
    ([{"type": "barcode", "symbologies": ["qr", "ean"]}], "modules[0].symbologies (barcode) names 'ean'"),
    ([{"type": "barcode", "pattern": "LOT-(47"}], "modules[0].pattern (barcode) is not a regular expression"),
    # what a matcher in time linear in the text cannot do: back-references, look-around, huge repetitions
    ([{"type": "barcode", "pattern": r"(LOT)-\1"}], "modules[0].pattern (barcode) is not a regular expression this "
                                                    "server matches (invalid escape sequence: \\1)"),
    ([{"type": "ocr", "pattern": r"LOT (?=\d)\d+"}], "modules[0].pattern (ocr) is not a regular expression this "
                                                      "server matches"),
    ([{"type": "ocr", "pattern": r"(\d{100}){100}"}], "modules[0].pattern (ocr) is not a regular expression"),
    ([{"type": "ocr", "min_conf": 1.5}], "modules[0].min_conf (ocr) must be from 0 to 1"),
    ([{"type": "ocr", "expect": "LOT"}], "modules[0].expect (ocr) is not a setting of module ocr; it takes: langs, "
                                         "min_conf, expected, pattern"),
    ([{"type": "count", "polarity": "grey"}], "modules[0].polarity (count) must be one of auto, dark, light"),
    ([{"type": "count", "min_count": 5, "max_count": 3}], "modules[0].min_count (count) must not be above"),
    ([{"type": "count", "min_count": 2.5}], "modules[0].min_count (count) must be a whole number"),
    ([{"type": "color", "reference": [50, 0]}], "modules[0].reference (color) must be a Lab colour"),
    ([{"type": "color", "max_delta_e": 0}], "modules[0].max_delta_e (color) must be greater than 0"),
    ([{"type": "detect", "model": "../x.onnx"}], "modules[0].model (detect) must be a file name"),
    ([{"type": "object_detect", "required": {"person": 0}}], "modules[0].required.person (object_detect) must be "
                                                             "at least 1"),
    # Settings that every part would fail.
    # languages whose data the set-up does not install
    *[([{"type": "ocr", "langs": [langs]}], f"modules[0].langs (ocr) names {langs!r}, which Tesseract on this PC "
                                            f"cannot read; the languages installed: "
                                            f"{', '.join(reader.installed_langs())}")
      for langs in ("pl", "sw", "klingon", "xx", "eng+../../x")],
    ([{"type": "color", "reference": [41, 300, 36]}], "modules[0].reference (color) a must be from -127 to 127, "
                                                      "not 300"),
    ([{"type": "color", "reference": [41, 44, -500]}], "modules[0].reference (color) b must be from -127 to 127"),
    ([{"type": "color", "reference": [50, 1e308, -1e308]}], "modules[0].reference (color) a must be from -127"),
    ([{"type": "barcode", "expected": ["LOT-4711", "SN-1"], "count": 1}],
     "modules[0].count (barcode) is 1, fewer than the 2 texts of expected"),
    ([{"type": "ocr", "expected": "LOT 4711", "pattern": r"\d+"}],
     "modules[0].expected (ocr) holds 'LOT 4711', which pattern '\\d+' does not match whole"),
    # a text of blanks, which a part with no print matches
    ([{"type": "ocr", "expected": "   "}], "modules[0].expected (ocr) holds '   ', blanks alone"),
    ([{"type": "ocr", "expected": ["LOT-4711", " "]}], "modules[0].expected (ocr) holds ' ', blanks alone"),
    # white space the text read, one blank between its words and its lines, never holds
    ([{"type": "ocr", "pattern": r"LOT \d{4}\nEXP \d{4}"}], "modules[0].pattern (ocr) holds '\\n', white space the "
                                                            "text read never holds"),
    ([{"type": "ocr", "pattern": r"LOT  \d{4} EXP \d{4}", "expected": "LOT  4711 EXP 2027"}],
     "modules[0].pattern (ocr) holds two blanks in a row"),
    ([{"type": "detect", "required": ["person"], "forbidden": ["cat", "person"]}],
     "modules[0].forbidden (detect) names 'person', which required names too"),
    ([{"type": "patchcore", "sigmaa": 4}], "modules[0].sigmaa (patchcore) is not a setting of module patchcore; it "
                                           "takes: model_name, img_size, layers, neighborhood, coreset_ratio, "
                                           "coreset_max, top_k, sigma"),
    ([{"type": "patchcore", "coreset_ratio": 0}], "modules[0].coreset_ratio (patchcore) must be greater than 0"),
    # its bank's bound is what an imported state may hold: a definition cannot raise it without end
    ([{"type": "patchcore", "coreset_max": 10 ** 9}], "modules[0].coreset_max (patchcore) must be from 1 to 100000"),
    ([{"type": "patchcore", "layers": ["last"]}], "modules[0].layers (patchcore) must be a list of whole numbers"),
]


def test_settings_no_teach_or_run_could_use_are_refused_naming_the_key(tmp_path, serve):
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@"}}, "trigger": {"source": "software"},
          "sinks": [{"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io))
    for modules, message in REFUSED:
        code, body = server.request("POST", "/api/products", {"product_id": "bad", "modules": modules})
        assert (code, message in body.get("detail", "")) == (400, True), (modules, body)
    assert server.request("GET", "/api/products")[1]["products"] == []

    # A product.json edited by hand: its teach and its start name the region and the module.
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    definition = tmp_path / "art" / "products" / "p1" / "product.json"
    data = json.loads(definition.read_text())
    data["regions"] = [{"name": "label", "modules": [{"type": "anomaly", "feature_size": 0}]}]
    definition.write_text(json.dumps(data))
    named = "region 'label', regions[0].modules[0].feature_size (anomaly) must be from 8 to 1024, not 0"
    code, body = server.request("POST", "/api/products/p1/teach", {"images": [png_b64(part(1))]})
    assert code == 400 and named in body["detail"], body
    code, body = server.request("POST", "/api/runtime/start", {"product_id": "p1"})
    assert code == 400 and named in body["detail"], body


def counted_with_patch(count):
    """Dark discs counted in the product's region, above a red patch whose colour a region checks."""
    frame = blank()
    for index in range(count):
        cv2.circle(frame, (60 + 100 * index, 160), 35, (40, 40, 40), -1)
    frame[340:460, 40:600] = (40, 60, 200)
    return frame


def test_the_zone_map_frames_the_products_own_region_in_the_colour_of_its_verdict(tmp_path, serve):
    server = serve(line_site(tmp_path))
    line = tmp_path / "line"
    for old in line.iterdir():
        old.unlink()
    cv2.imwrite(str(line / "a.png"), counted_with_patch(5))  # one item short; the patch is right
    main, patch_roi = {"x": 0, "y": 60, "w": 640, "h": 200}, {"x": 40, "y": 340, "w": 560, "h": 120}
    assert server.request("POST", "/api/products", {"product_id": "p1", "roi": main,
                                                    "modules": [{"type": "count", "polarity": "dark"}]})[0] == 201
    definition = tmp_path / "art" / "products" / "p1" / "product.json"
    data = json.loads(definition.read_text())
    data["regions"] = [{"name": "patch", "roi": patch_roi, "modules": [{"type": "color", "max_delta_e": 6}]}]
    definition.write_text(json.dumps(data))
    goods = [png_b64(counted_with_patch(6))] * 3
    assert server.request("POST", "/api/products/p1/teach", {"images": goods})[0] == 200
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    assert server.request("POST", "/runtime/trigger", {})[0] == 200
    wait_for(lambda: records_of(tmp_path), "the part's result")
    assert server.request("POST", "/api/runtime/stop")[0] == 200

    record = records_of(tmp_path)[0]
    assert [(e.get("region"), e["module"], e["verdict"]) for e in record["details"]["chain"]] == [
        (None, "count", "NG"), ("patch", "color", "OK")]
    zone_map = cv2.imread(str(tmp_path / "art" / "products" / "p1" / "logs" / record["heatmap"]))
    # A pixel on the edge of each frame, where the part is white: NG red for the product's region, OK yellow for
    # the patch (B, G, R; the JPEG moves a colour a little).
    ng, ok = (90, 90, 255), (0, 255, 255)
    edges = {"product's region": (main["y"] + main["h"], 320, ng), "patch": (patch_roi["y"], 320, ok)}
    for name, (y, x, colour) in edges.items():
        assert np.abs(zone_map[y, x].astype(int) - colour).max() < 48, (name, zone_map[y, x])


def line_site(tmp_path):
    return write_site(tmp_path, {"camera": {"driver": "file", "params": {"path": "@LINE@"}},
                                 "trigger": {"source": "software"}, "sinks": [{"type": "textdrain"}]})


@pytest.mark.slow
def test_a_detector_model_no_run_could_use_is_named_at_teach_and_start(tmp_path, serve):
    folder = tmp_path / "weights" / "detect"
    folder.mkdir(parents=True)
    (folder / "dfine_m_coco.onnx").write_bytes(detector_model())
    (folder / "notes.onnx").write_text("the detector goes here\n")
    (folder / "photo.onnx").write_bytes(cv2.imencode(".png", blank())[1].tobytes())
    server = serve(line_site(tmp_path), OXBEL_WEIGHTS_DIR=str(tmp_path / "weights"))
    cases = [
        ({"model": "gone.onnx"}, "modules[0].model (detect) 'detect' weights not found: gone.onnx"),
        ({"model": "notes.onnx"}, f"modules[0].model (detect) {folder / 'notes.onnx'} cannot be loaded by ONNX "
                                     f"Runtime (InvalidProtobuf: "),
        ({"model": "photo.onnx"}, f"modules[0].model (detect) {folder / 'photo.onnx'} cannot be loaded by ONNX "
                                     f"Runtime (InvalidProtobuf: "),
        ({"required": ["person", "unicorn"]}, "modules[0].required (detect) names 'unicorn', a class model "
                                              "dfine_m_coco.onnx does not have; its classes: person, bicycle"),
        ({"forbidden": ["knfe"]}, "modules[0].forbidden (detect) names 'knfe', a class model dfine_m_coco.onnx "
                                  "does not have"),
    ]
    for number, (settings, named) in enumerate(cases):
        product = f"d{number}"
        code, body = server.request("POST", "/api/products", {"product_id": product,
                                                              "modules": [{"type": "detect", **settings}]})
        assert code == 201, body  # the model is read where a run needs it, not at creation
        code, body = server.request("POST", f"/api/products/{product}/teach", {"images": [png_b64(labelled("A"))]})
        assert code == 400 and named in body["detail"], (settings, body)
        code, body = server.request("POST", "/api/runtime/start", {"product_id": product})
        assert code == 400 and named in body["detail"], (settings, body)
        assert server.request("GET", "/api/runtime/status")[1]["state"] != "RUNNING"


@pytest.mark.slow
def test_an_ocr_language_gone_under_a_run_makes_each_part_an_error_naming_it(tmp_path, serve):
    tessdata = tmp_path / "tessdata"
    tessdata.mkdir()
    said = subprocess.run(["tesseract", "--list-langs"], capture_output=True, text=True, check=True).stdout
    (tessdata / "eng.traineddata").symlink_to(Path(said.split('"')[1]) / "eng.traineddata")
    site = line_site(tmp_path)
    for old in (tmp_path / "line").iterdir():
        old.unlink()
    for number in range(2):
        cv2.imwrite(str(tmp_path / "line" / f"{number:02d}.png"), text("LOT 4711"))
    server = serve(site, TESSDATA_PREFIX=str(tessdata))
    code, body = server.request("POST", "/api/products", {"product_id": "p1",
                                                          "modules": [{"type": "ocr", "expected": "LOT 4711"}]})
    assert code == 201, body
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[1]["warning"] is None
    for number in range(2):
        if number == 1:
            (tessdata / "eng.traineddata").unlink()
        assert server.request("POST", "/runtime/trigger", {})[0] == 200
        wait_for(lambda: len(records_of(tmp_path)) > number, f"the result of part {number}", timeout=60)
    server.request("POST", "/api/runtime/stop")
    first, second = records_of(tmp_path)
    assert first["verdict"] == "OK", json.dumps(first)[:2000]
    assert second["verdict"] == "ERROR", json.dumps(second)[:2000]
    assert second["details"]["chain"][0]["error"].startswith(
        "langs 'en' cannot be read: Tesseract on this PC has no data for it any more; the languages installed: "
        "none; name one of them, or install that language")


@pytest.mark.slow
def test_a_patchcore_backbone_that_is_no_model_is_named_at_teach_and_start(tmp_path, serve):
    from ..inspection.modules.patchcore.vit_models import model_path, tiny_vit

    placed = model_path(tmp_path / "weights")
    tiny_vit(placed)
    truncated = placed.read_bytes()[:200]
    server = serve(line_site(tmp_path), OXBEL_WEIGHTS_DIR=str(tmp_path / "weights"))
    assert server.request("POST", "/api/products", {"product_id": "pc", "modules": ["patchcore"]})[0] == 201
    images = {"images": [png_b64(part(seed)) for seed in range(3)]}
    named = f"modules[0].model_name (patchcore) {placed} cannot be loaded by ONNX Runtime (InvalidProtobuf: "
    for content in (b"<html><body>502 Bad Gateway</body></html>\n", truncated):
        placed.write_bytes(content)
        code, body = server.request("POST", "/api/products/pc/teach", images)
        assert code == 400 and named in body["detail"] and "docs/weights.md" in body["detail"], body
    # Taught with the backbone whole, then broken on disk: the start says so before any part is ERROR.
    tiny_vit(placed)
    assert server.request("POST", "/api/products/pc/teach", images)[0] == 200
    server.close()
    placed.write_bytes(truncated)
    server = serve(line_site(tmp_path), OXBEL_WEIGHTS_DIR=str(tmp_path / "weights"))
    code, body = server.request("POST", "/api/runtime/start", {"product_id": "pc"})
    assert code == 400 and named in body["detail"], body
