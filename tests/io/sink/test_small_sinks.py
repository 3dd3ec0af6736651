"""The digital-output sink and the result-log sink."""

import logging

import numpy as np
import pytest

from oxbel.io import factory
from oxbel.io.sink.base import PartialSend, SinkError
from oxbel.io.sink.pinset import PinsetSink
from oxbel.io.sink.textdrain import Textdrain
from oxbel.schemas.common import InspectionResult, Verdict


def result(verdict):
    return InspectionResult(score=0.7, verdict=verdict, threshold=0.5, module="patchcore")


@pytest.mark.parametrize("params, verdict, lines", [
    ({}, Verdict.OK, ["DIO pin 0 -> HIGH", "DIO pin 1 -> LOW"]),
    ({}, Verdict.NG, ["DIO pin 0 -> LOW", "DIO pin 1 -> HIGH"]),
    ({}, Verdict.ERROR, ["DIO pin 0 -> LOW", "DIO pin 1 -> HIGH"]),
    ({"ok_pin": "4", "ng_pin": 5.0}, "OK", ["DIO pin 4 -> HIGH", "DIO pin 5 -> LOW"]),
    ({"ok_pin": 2, "ng_pin": 2}, Verdict.OK, ["DIO pin 2 -> HIGH", "DIO pin 2 -> LOW"]),
])
def test_pins(caplog, params, verdict, lines):
    sink = factory.build_sink({"type": "pinset", "params": params})
    assert isinstance(sink, PinsetSink)
    with caplog.at_level(logging.DEBUG, "oxbel.sink.dio"):
        sink.send(result(verdict), {})
    assert caplog.messages == lines
    assert all(r.levelname == "DEBUG" and r.name == "oxbel.sink.dio" for r in caplog.records)


def test_a_bad_pin_setting_sets_nothing(caplog):
    with caplog.at_level(logging.DEBUG, "oxbel.sink.dio"), pytest.raises(ValueError):
        PinsetSink({"ng_pin": "NG"}).send(result(Verdict.OK), {})
    assert caplog.messages == []


class RecordingStore:
    def __init__(self):
        self.calls = []

    def append(self, product_id, result, image=None):
        self.calls.append({"product_id": product_id, "result": result, "image": image})


IMAGE = np.zeros((2, 2, 3), np.uint8)


@pytest.mark.parametrize("params, context, product_id, image", [
    ({}, {"product_id": "P1", "image": IMAGE}, "P1", IMAGE),
    ({"ng_image_save": False}, {"product_id": "P1", "image": IMAGE}, "P1", None),
    ({"ng_image_save": 0}, {"image": IMAGE}, "unknown", None),
    ({}, {}, "unknown", None),
])
def test_textdrain_hands_results_to_the_bound_log(params, context, product_id, image):
    sink = Textdrain(params)
    store = RecordingStore()
    sink.bind_store(store)
    ng = result(Verdict.NG)
    sink.send(ng, context)
    assert len(store.calls) == 1
    call = store.calls[0]
    assert call["product_id"] == product_id and call["result"] is ng and call["image"] is image


def test_textdrain_unbound_and_rebound():
    sink = factory.build_sink({"type": "textdrain"})
    assert isinstance(sink, Textdrain) and sink._store is None
    sink.send(result(Verdict.OK), {"product_id": "P1"})  # nothing bound: dropped quietly
    first, second = RecordingStore(), RecordingStore()
    sink.bind_store(first)
    sink.bind_store(second)
    sink.send(result(Verdict.OK), {"product_id": "P2"})
    assert first.calls == [] and [c["product_id"] for c in second.calls] == ["P2"]
    sink.bind_store(None)
    sink.send(result(Verdict.OK), {})
    assert len(second.calls) == 1


class PictureLost(OSError):
    record_kept = True


# A store that kept the record but not its picture says so by the mark on its error: a partial send. Any other
# OSError is a record not kept.
@pytest.mark.parametrize("error, kind, said", [
    (OSError(28, "No space left on device"), SinkError, "not kept: "),
    (PictureLost(28, "No space left on device"), PartialSend, "kept without its picture: "),
])
def test_textdrain_reports_a_store_that_cannot_write_as_a_failed_send(error, kind, said):
    class Full(RecordingStore):
        def append(self, product_id, result, image=None):
            raise error

    sink = Textdrain()
    sink.bind_store(Full())
    with pytest.raises(SinkError, match=rf"^Textdrain: result of product P1 {said}.*No space left") as caught:
        sink.send(result(Verdict.NG), {"product_id": "P1"})
    assert type(caught.value) is kind and caught.value.__cause__ is error
