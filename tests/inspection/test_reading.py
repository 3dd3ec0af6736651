"""The reading modules as the inspection service drives them: what a line is told when they cannot judge."""

import cv2
import numpy as np
import pytest

from oxbel.inspection import registry
from oxbel.inspection.modules.ocr import reader
from oxbel.inspection.service import InspectionService, teach_warning
from oxbel.management.product import ProductStore
from oxbel.schemas.common import Verdict


@pytest.fixture
def service(tmp_path):
    registry.load_builtin_modules()
    return InspectionService(ProductStore(tmp_path), tmp_path)


def discs(count):
    image = np.full((200, 640, 3), 230, np.uint8)
    for index in range(count):
        cv2.circle(image, (60 + 120 * index, 100), 35, (30, 30, 30), -1)
    return image


def test_ocr_without_an_engine_is_an_error_saying_how_to_get_one(service, monkeypatch):
    monkeypatch.setattr(reader, "_HAS_EASYOCR", False)
    monkeypatch.setattr(reader, "_HAS_TESSERACT", False)
    service.products.create("p", {"modules": [{"type": "ocr", "expected": "LOT 4711"}]})
    result = service.inspect("p", np.full((60, 200, 3), 255, np.uint8))
    assert result.verdict == Verdict.ERROR
    assert "no OCR engine is installed" in result.error_message and "tesseract-ocr" in result.error_message


def test_counts_that_differ_between_good_images_are_taught_as_a_range_and_said(service):
    service.products.create("p", {"modules": [{"type": "count", "polarity": "dark"}]})
    states = service.teach("p", [discs(3), discs(4)] * 10)
    assert states["count"].params["accepted"] == [3, 4]
    assert "count: the good images held from 3 to 4 objects" in teach_warning("p", 20, states)
    assert [service.inspect("p", discs(n)).verdict for n in (2, 3, 4, 5)] == [Verdict.NG, Verdict.OK, Verdict.OK,
                                                                              Verdict.NG]


@pytest.mark.parametrize("entry, taught", [
    ({"type": "barcode"}, True), ({"type": "color", "reference": [50, 0, 0]}, True), ({"type": "color"}, False),
    ({"type": "count", "max_count": 3}, True), ({"type": "count"}, False),
])
def test_an_entry_that_learns_nothing_runs_untaught(service, entry, taught):
    service.products.create("p", {"modules": [entry]})
    assert [e["taught"] for e in service.teaching("p")] == [taught]
    verdict = service.inspect("p", discs(2)).verdict
    assert (verdict != Verdict.ERROR) == taught


def test_a_good_image_without_the_box_the_next_entries_read_in_is_refused_at_teach(service, home, monkeypatch):
    pytest.importorskip("onnx")
    from oxbel import config
    from oxbel.inspection.detect import boxseer

    from ..api.test_modules import detector_model, labelled

    monkeypatch.setattr(boxseer, "_CACHE", {})
    (config.weights_root() / "detect").mkdir(parents=True)
    (config.weights_root() / "detect" / "dfine_m_coco.onnx").write_bytes(detector_model())
    service.products.create("p", {"modules": [{"type": "detect", "conf": 0.1, "crop": "bbox"}, {"type": "color"}]})
    with pytest.raises(ValueError, match=r"^product p: modules\[0\] \(detect\) finds no box to read in, in good "
                                         r"image 2 of 3; the modules after it read inside that box$"):
        service.teach("p", [labelled("LOT 4711"), labelled("LOT 4711", band=False), labelled("LOT 4711")])
    states = service.teach("p", [labelled("LOT 4711")] * 3)
    # The colour was taught inside the box: white label and black print, no red band.
    assert abs(states["color"].params["reference"][1]) < 5
