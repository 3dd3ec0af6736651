import base64
import errno
import json
import math
import sys
import types

import cv2
import numpy as np
import pytest

from oxbel import paths
from oxbel.inspection import registry
from oxbel.inspection import service as service_module
from oxbel.inspection.service import InspectionService
from oxbel.management.product import ProductStore
from oxbel.schemas.common import InspectionResult, Verdict

from .conftest import StubInspector
from .parts import goods, part

NOT_TAUGHT = "product is not taught yet (run teach first)"


@pytest.fixture
def store(tmp_path):
    return ProductStore(tmp_path)


@pytest.fixture
def service(store, tmp_path):
    return InspectionService(store, tmp_path)


def test_anomaly_chain_with_roi_end_to_end(store, service, tmp_path):
    store.create("p", {"modules": ["anomaly"], "roi": {"x": 10, "y": 5, "w": 140, "h": 110}})
    states = service.teach("p", goods())
    assert list(states) == ["anomaly"]
    assert (paths.product_models_dir("p", tmp_path) / "anomaly.npz").is_file()

    good = service.inspect("p", part(500), frame_id=7)
    bad = service.inspect("p", part(501, defect=True), frame_id=8)
    assert good.verdict == Verdict.OK and bad.verdict == Verdict.NG
    assert bad.frame_id == 8 and bad.roi == {"x": 10, "y": 5, "w": 140, "h": 110} and bad.elapsed_ms > 0
    assert bad.details["chain"] == [{"module": "anomaly", "entry": "modules[0]", "verdict": "NG", "score": bad.score,
                                     "threshold": bad.threshold,
                                     "read": {"ratio_over_threshold": bad.details["ratio_over_threshold"]}}]
    overlay = cv2.imdecode(np.frombuffer(base64.b64decode(bad.overlay), np.uint8), cv2.IMREAD_COLOR)
    assert overlay.shape == (110, 140, 3)  # drawn over the cut, not the frame


def test_regions_run_on_their_own_cut_and_draw_the_zone_map(store, service, stub_inspector, monkeypatch):
    store.create("p", {"modules": [{"type": "stub", "score": 0.1}],
                       "regions": [{"name": "left", "roi": {"x": 0, "y": 0, "w": 40, "h": 30},
                                    "modules": [{"type": "stub", "score": 0.8}]}]})
    service.teach("p", [np.zeros((60, 80, 3), np.uint8)])
    drawn = []
    draw = service_module.roi_module.render_zone_map
    monkeypatch.setattr(service_module.roi_module, "render_zone_map",
                        lambda image, zones: drawn.append(zones) or draw(image, zones))
    result = service.inspect("p", np.zeros((60, 80, 3), np.uint8))
    # The product's own region is framed too (the whole frame, without a roi), named by its modules.
    assert drawn == [[{"name": "stub", "roi": None, "verdict": "OK"},
                      {"name": "left", "roi": {"x": 0, "y": 0, "w": 40, "h": 30}, "verdict": "NG"}]]
    assert result.verdict == Verdict.NG and result.score == 0.8
    assert result.details["shape"] == [30, 40, 3]
    assert result.details["chain"] == [
        {"module": "stub", "entry": "modules[0]", "verdict": "OK", "score": 0.1, "threshold": 0.5,
         "read": {"shape": [60, 80, 3]}},
        {"module": "stub", "entry": "regions[0].modules[0]", "verdict": "NG", "score": 0.8, "threshold": 0.5,
         "region": "left", "read": {"shape": [30, 40, 3]}}]
    zone_map = cv2.imdecode(np.frombuffer(base64.b64decode(result.overlay), np.uint8), cv2.IMREAD_COLOR)
    assert zone_map.shape == (60, 80, 3)


@pytest.mark.parametrize("definition, teach_first, module, message", [
    ({"modules": ["anomaly"]}, False, "anomaly", NOT_TAUGHT),
    ({"modules": ["nosuch"]}, False, "nosuch", "unknown inspection module 'nosuch' in product p"),
    ({"modules": [{"type": "stub", "boom": True}]}, True, "stub", "module 'stub' failed: RuntimeError: stub exploded"),
    # A definition holds no NaN: the score comes through the teaching settings.
    ({"modules": ["stub"]}, {"score": math.nan}, "stub", "not a finite number (nan)"),
    ({"modules": ["stub"]}, {"score": math.inf}, "stub", "not a finite number (inf)"),
    ({"modules": [{"type": "stub", "score": 0.1}, "anomaly"]}, False, "stub", NOT_TAUGHT),
])
def test_failures_become_error_results_naming_the_module(store, service, stub_inspector, definition, teach_first,
                                                         module, message):
    store.create("p", definition)
    if teach_first:
        service.teach("p", [np.zeros((8, 8), np.uint8)], teach_first if isinstance(teach_first, dict) else None)
    result = service.inspect("p", np.zeros((8, 8), np.uint8), frame_id="f1")
    assert result.verdict == Verdict.ERROR and result.module == module
    assert message in result.error_message
    assert result.frame_id == "f1"


def test_one_error_outranks_ng(store, service, stub_inspector):
    store.create("p", {"modules": [{"type": "stub", "score": 0.9}],
                       "regions": [{"name": "r", "modules": [{"type": "stub", "boom": True}]}]})
    service.teach("p", [np.zeros((8, 8), np.uint8)])
    result = service.inspect("p", np.zeros((8, 8), np.uint8))
    assert result.verdict == Verdict.ERROR and "stub exploded" in result.error_message
    assert [entry["verdict"] for entry in result.details["chain"]] == ["NG", "ERROR"]


# A black part against a mid-grey reference: delta E 50, NG at the default limit and OK at 200.
@pytest.mark.parametrize("first, max_delta_e, kept", [
    ({"type": "stub", "score": 0.9}, 5, True),  # NG, and the colour NG too
    ({"type": "stub", "boom": True}, 5, True),  # ERROR, and the colour NG
    ({"type": "stub", "score": 0.9}, 200, False),  # the colour passed: nothing of it is evidence
])
def test_an_ng_colour_keeps_its_overlay_whichever_entry_decided(store, service, stub_inspector, first, max_delta_e,
                                                                 kept):
    store.create("p", {"modules": [first, {"type": "color", "reference": [50, 0, 0], "max_delta_e": max_delta_e}]})
    service.teach("p", [np.zeros((16, 16, 3), np.uint8)])
    result = service.inspect("p", np.zeros((16, 16, 3), np.uint8))
    assert result.verdict != Verdict.OK and result.module == "stub"
    assert (result.overlay is not None) == kept


def test_states_are_read_once_and_replaced_by_teaching(store, service, stub_inspector, tmp_path):
    store.create("p", {"modules": [{"type": "stub", "score": 0.7}]})
    service.teach("p", [np.zeros((8, 8), np.uint8)])
    assert service.inspect("p", np.zeros((8, 8), np.uint8)).verdict == Verdict.NG
    for file in paths.product_models_dir("p", tmp_path).iterdir():
        file.unlink()  # never read per frame
    assert service.inspect("p", np.zeros((8, 8), np.uint8)).verdict == Verdict.NG
    service.teach("p", [np.zeros((8, 8), np.uint8)], {"threshold": 0.8})
    assert service.inspect("p", np.zeros((8, 8), np.uint8)).verdict == Verdict.OK


# A stored teaching counts for its entry only while it was made with the entry's settings; what a module learns in
# place of a setting left out (a colour, a count range) is not taken for another value of that setting.
@pytest.mark.parametrize("entry, edited, why", [
    ({"type": "anomaly"}, {"feature_size": 64}, "feature_size 128, not the 64 it gives now"),
    ({"type": "color"}, {"max_delta_e": 9}, "max_delta_e 5.0, not the 9 it gives now"),
    ({"type": "count"}, {"polarity": "dark"}, "polarity 'auto', not the 'dark' it gives now"),
])
def test_a_teaching_counts_for_the_settings_it_was_made_with(store, service, tmp_path, entry, edited, why):
    store.create("p", {"modules": [entry]})
    service.teach("p", goods(6))
    assert service.teaching("p") == [{"module": entry["type"], "region": None, "entry": "modules[0]", "taught": True}]
    assert service.inspect("p", part(500)).verdict != Verdict.ERROR
    definition = paths.product_def_path("p", tmp_path)
    definition.write_text(json.dumps({"modules": [{**entry, **edited}]}))
    service.forget("p")
    assert service.teaching("p") == [{"module": entry["type"], "region": None, "entry": "modules[0]",
                                      "taught": False, "why": f"modules[0] was taught with {why}"}]
    result = service.inspect("p", part(500))
    assert result.verdict == Verdict.ERROR and result.error_message == NOT_TAUGHT


@pytest.mark.parametrize("images, message", [
    ([], "at least one image"),
    (None, "at least one image"),
    ([np.zeros((8, 8), np.uint8), b"not an image"], "image 2 of 2: image decode failed"),
    ([np.zeros((8, 8), np.uint8), np.zeros(5)], "image 2 of 2: bad image rank"),
    (["x"], "image 1 of 1: image must be an np.ndarray"),
])
def test_teaching_refuses_bad_images_and_writes_nothing(store, service, tmp_path, images, message):
    store.create("p", {"modules": ["anomaly"]})
    with pytest.raises(ValueError, match=message):
        service.teach("p", images)
    assert not paths.product_models_dir("p", tmp_path).exists()


@pytest.mark.parametrize("count, warning", [
    (1, "product p was taught from 1 good image; a threshold taught from fewer than 20 may reject good parts: "
        "teach again with 20 or more"),
    (19, "product p was taught from 19 good images; a threshold taught from fewer than 20 may reject good parts: "
         "teach again with 20 or more"),
    (20, None),
])
def test_teaching_from_too_few_images_teaches_and_warns_in_the_log(store, service, stub_inspector, caplog, count,
                                                                   warning):
    store.create("p", {"modules": ["stub"]})
    with caplog.at_level("WARNING", logger="oxbel.inspection"):
        service.teach("p", [np.zeros((8, 8), np.uint8)] * count)
    assert store.load_state("p", "stub") is not None
    assert [record.getMessage() for record in caplog.records if record.levelname == "WARNING"] == \
        ([warning] if warning else [])


def test_encoded_images_are_taught(store, service):
    store.create("p", {"modules": ["anomaly"]})
    encoded = [cv2.imencode(".png", image)[1].tobytes() for image in goods()]
    service.teach("p", encoded)
    assert service.inspect("p", part(500)).verdict == Verdict.OK


class ScoringStub(StubInspector):
    """Scores a frame by its mean grey level over 255, so that calibration pictures can be told apart; a
    calibration puts in `calibrated` and returns its metrics."""

    calibrated = 0.9

    def inspect(self, image, model_state, *, with_overlay=True):
        score = float(np.mean(image)) / 255
        return InspectionResult(score=score, verdict=Verdict.NG if score > model_state.threshold else Verdict.OK,
                                threshold=model_state.threshold, module=self.name)

    def calibrate_threshold(self, model_state, good_images, defect_images):
        model_state.threshold = self.calibrated
        return {"method": "stub"}


class StateReturningStub(ScoringStub):
    """Calibrates as the PatchCore inspector does: the metrics go into params, the state itself comes back."""

    def calibrate_threshold(self, model_state, good_images, defect_images):
        model_state.threshold = self.calibrated
        model_state.params = {**model_state.params, "calibration": {"method": "stub"},
                              "n_defect": len(defect_images)}
        return model_state


def grey(score: float) -> np.ndarray:
    """A picture that ScoringStub scores `score`."""
    return np.full((8, 8), round(score * 255), np.uint8)


@pytest.mark.parametrize("inspector", [ScoringStub, StateReturningStub])
def test_calibrate_moves_and_stores_the_threshold(store, service, monkeypatch, inspector):
    monkeypatch.setitem(registry._REGISTRY, "stub", inspector)
    store.create("p", {"modules": [{"type": "stub"}]})
    service.teach("p", [grey(0)])
    assert service.calibrate("p", [grey(0.6)], [grey(1)]) == {"stub": {
        "method": "stub", "before": {"threshold": 0.5, "good_ng": 1, "defect_ok": 0},
        "new": {"threshold": 0.9, "good_ng": 0, "defect_ok": 0}, "kept": False}}
    assert store.load_state("p", "stub").threshold == 0.9
    assert service.inspect("p", grey(0.6)).verdict == Verdict.OK


# Each case: the scores of the good and of the defect pictures, the threshold the calibration finds (the taught
# one is 0.5), what the taught and the new one misjudge of the pictures (good NG, defects OK), and whether the
# taught one stays.
@pytest.mark.parametrize("good, defect, calibrated, before, new, kept", [
    pytest.param([0.2, 0.6], [0.9, 0.95], 0.65, (1, 0), (0, 0), False, id="fewer misjudged"),
    pytest.param([0.2, 0.6], [0.9, 0.62], 0.65, (1, 0), (0, 1), False, id="as many misjudged"),
    pytest.param([0.2, 0.6], [0.9, 0.62, 0.63], 0.65, (1, 0), (0, 2), True, id="more misjudged"),
    pytest.param([0.6], [0.6], 0.6, (1, 0), (0, 1), True, id="nothing separates"),
    pytest.param([0.2, 0.7], [0.1, 0.6], 0.65, (1, 1), (1, 2), True, id="defects below the good parts"),
    pytest.param([0.2, 0.6], [], 0.1, (1, 0), (2, 0), True, id="no defect pictures, more good ones rejected"),
])
def test_a_calibration_puts_in_no_threshold_that_misjudges_its_pictures_more_or_separates_none(
        store, service, monkeypatch, good, defect, calibrated, before, new, kept):
    monkeypatch.setitem(registry._REGISTRY, "stub", ScoringStub)
    monkeypatch.setattr(ScoringStub, "calibrated", calibrated)
    store.create("p", {"modules": [{"type": "stub"}]})
    service.teach("p", [grey(0)])
    found = service.calibrate("p", [grey(score) for score in good], [grey(score) for score in defect])["stub"]
    assert found == {"method": "stub", "before": {"threshold": 0.5, "good_ng": before[0], "defect_ok": before[1]},
                     "new": {"threshold": calibrated, "good_ng": new[0], "defect_ok": new[1]}, "kept": kept}
    assert store.load_state("p", "stub").threshold == (0.5 if kept else calibrated)
    assert service.inspect("p", grey(0.63)).verdict == (Verdict.NG if kept else Verdict.OK)


def test_a_calibration_writes_only_the_entries_whose_new_threshold_is_put_in(store, service, monkeypatch, tmp_path):
    monkeypatch.setitem(registry._REGISTRY, "stub", ScoringStub)
    monkeypatch.setattr(ScoringStub, "calibrated", 0.3)
    # The region reads the left half, which is dark in every picture: its new threshold separates nothing.
    store.create("p", {"modules": [{"type": "stub"}],
                       "regions": [{"name": "left", "roi": {"x": 0, "y": 0, "w": 4, "h": 8}, "modules": ["stub"]}]})
    service.teach("p", [grey(0)])
    regions_state = next(paths.product_models_dir("p", tmp_path).glob("left__stub.json")).read_bytes()
    defect = grey(0)
    defect[:, 4:] = 255
    found = service.calibrate("p", [grey(0)], [defect])
    assert {entry: answer["kept"] for entry, answer in found.items()} == {"stub": False, "left__stub": True}
    assert next(paths.product_models_dir("p", tmp_path).glob("left__stub.json")).read_bytes() == regions_state
    assert [store.load_state("p", "stub", region).threshold for region in (None, "left")] == [0.3, 0.5]


@pytest.fixture
def disk_full_at(monkeypatch):
    """disk_full_at(n): the n-th file written from now on finds the disk full; the writes after it pass."""
    from oxbel.management import product

    def arm(n):
        calls = []

        def write(path, fill):
            calls.append(path)
            if len(calls) == n:
                raise OSError(errno.ENOSPC, "No space left on device", str(path))
            real(path, fill)

        monkeypatch.setattr(product, "_write_new", write)

    real = product._write_new
    return arm


def test_a_teach_whose_second_state_cannot_be_written_keeps_the_former_teaching(store, service, stub_inspector,
                                                                                tmp_path, disk_full_at):
    store.create("p", {"modules": [{"type": "stub", "score": 0.7}],
                       "regions": [{"name": "r", "modules": [{"type": "stub", "score": 0.7}]}]})
    service.teach("p", [np.zeros((8, 8), np.uint8)])
    models = paths.product_models_dir("p", tmp_path)
    before = {file.name: file.read_bytes() for file in models.iterdir()}
    disk_full_at(3)  # the region's arrays, after the first state's two files
    with pytest.raises(OSError, match="No space left"):
        service.teach("p", [np.zeros((8, 8), np.uint8)] * 3, {"threshold": 0.8})
    assert {file.name: file.read_bytes() for file in models.iterdir()} == before
    assert [entry["verdict"] for entry in service.inspect("p", np.zeros((8, 8), np.uint8)).details["chain"]] == \
        ["NG", "NG"]


def test_a_first_teach_that_cannot_be_written_leaves_no_state(store, service, stub_inspector, tmp_path, disk_full_at):
    store.create("p", {"modules": [{"type": "stub"}], "regions": [{"name": "r", "modules": [{"type": "stub"}]}]})
    disk_full_at(4)
    with pytest.raises(OSError):
        service.teach("p", [np.zeros((8, 8), np.uint8)])
    assert list(paths.product_models_dir("p", tmp_path).iterdir()) == []


@pytest.mark.parametrize("inspector", [ScoringStub, StateReturningStub])
def test_a_recalibration_that_cannot_be_written_changes_nothing(store, service, monkeypatch, disk_full_at,
                                                                inspector):
    monkeypatch.setitem(registry._REGISTRY, "stub", inspector)
    store.create("p", {"modules": [{"type": "stub"}]})
    service.teach("p", [grey(0)])
    assert service.inspect("p", grey(0.6)).verdict == Verdict.NG  # the taught state is kept
    disk_full_at(1)
    with pytest.raises(OSError):
        service.calibrate("p", [grey(0.6)], [grey(1)])
    assert service.inspect("p", grey(0.6)).verdict == Verdict.NG  # not the 0.9 a restart forgets
    assert store.load_state("p", "stub").threshold == 0.5


def test_gpu_guard_only_while_training_runs(store, service, stub_inspector, monkeypatch):
    store.create("p", {"modules": [{"type": "stub", "score": 0.1}]})
    service.teach("p", [np.zeros((8, 8), np.uint8)])
    asked = []
    guard = types.ModuleType("oxbel.inspection.vramwarden")
    guard.check = lambda modules: asked.append(list(modules)) or {"ok": False, "message": "GPU 메모리 부족"}
    jobs = types.ModuleType("oxbel.inspection.modules.duduz.jobs")
    jobs.any_running = lambda: None
    monkeypatch.setitem(sys.modules, "oxbel.inspection.vramwarden", guard)
    monkeypatch.setitem(sys.modules, "oxbel.inspection.modules.duduz.jobs", jobs)
    assert service.inspect("p", np.zeros((8, 8), np.uint8)).verdict == Verdict.OK and asked == []
    jobs.any_running = lambda: object()
    result = service.inspect("p", np.zeros((8, 8), np.uint8))
    assert result.verdict == Verdict.ERROR and result.error_message == "GPU 메모리 부족"
    assert asked == [["stub"]]


def test_no_training_manager_means_no_training(monkeypatch):
    monkeypatch.setitem(sys.modules, "oxbel.inspection.modules.duduz.jobs", None)
    monkeypatch.setattr(service_module, "_jobs_missing", False)
    assert service_module._training_running() is False


def test_unknown_product(service):
    with pytest.raises(LookupError, match="no such product: nope"):
        service.inspect("nope", np.zeros((8, 8), np.uint8))


def test_a_chain_naming_one_module_twice_keeps_each_entrys_teaching(store, service, tmp_path):
    store.create("p", {"modules": [{"type": "anomaly", "sigma": 3}, {"type": "anomaly", "sigma": 200}]})
    states = service.teach("p", goods())
    assert sorted(states) == ["anomaly", "anomaly.2"]
    strict, lenient = states["anomaly"].threshold, states["anomaly.2"].threshold
    assert strict < lenient
    assert sorted(p.name for p in paths.product_models_dir("p", tmp_path).iterdir()) == [
        "anomaly.2.json", "anomaly.2.npz", "anomaly.json", "anomaly.npz"]

    from oxbel import portability  # the two states travel in the product's package

    portability.export_product("p", tmp_path / "p.zip", root=tmp_path)
    store.delete("p")
    portability.import_product(tmp_path / "p.zip", root=tmp_path)
    service.forget("p")  # read back from the files
    chain = service.inspect("p", part(501, defect=True)).details["chain"]
    assert [(entry["entry"], entry["threshold"]) for entry in chain] == [
        ("modules[0]", round(strict, 4)), ("modules[1]", round(lenient, 4))]
    assert [entry["taught"] for entry in service.teaching("p")] == [True, True]


@pytest.mark.parametrize("shape", [(8, 8), (240, 320)])
def test_a_frame_that_does_not_hold_the_region_is_an_error_naming_both(store, service, shape):
    store.create("p", {"modules": ["anomaly"], "roi": {"x": 80, "y": 40, "w": 300, "h": 200}})
    service.teach("p", goods(shape=(480, 640)))
    assert service.inspect("p", part(600, shape=(480, 640))).verdict == Verdict.OK
    result = service.inspect("p", part(601, shape=shape))
    assert result.verdict == Verdict.ERROR
    assert (f"the frame is {shape[1]}x{shape[0]} pixels: the product's roi {{'x': 80, 'y': 40, 'w': 300, 'h': 200}} "
            f"spans x 80 to 380, y 40 to 240, which is not inside it") in result.error_message


def test_a_module_this_build_does_not_serve_is_named_with_the_reason_everywhere(store, service):
    reason = "inspection module 'duduz' is not part of this build: this build holds no duduz training pipeline"
    with pytest.raises(ValueError, match=f"^product d: {reason}"):
        service.check_modules("d", {"modules": ["anomaly"], "regions": [{"name": "r", "modules": ["duduz"]}]})
    store.create("d", {"modules": ["duduz"]})  # as a package from elsewhere brings it
    assert service.unserved("d").startswith(f"product d: {reason}")
    with pytest.raises(ValueError, match=f"^product d: {reason}"):
        service.teach("d", goods())
    result = service.inspect("d", part(500))
    assert result.verdict == Verdict.ERROR
    assert result.details["chain"][0]["error"].startswith(f"product d: {reason}")
    store.create("a", {"modules": ["anomaly"]})
    assert service.unserved("a") is None and service.unserved("nosuch") is None
