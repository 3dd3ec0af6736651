"""The PatchCore inspector: the real chain on a tiny model, then every rule of
teaching, calibration and inspection with the scoring replaced by recorders."""

import base64
import math
import threading

import cv2
import numpy as np
import pytest

from oxbel.inspection import registry
from oxbel.inspection.base import ModelState
from oxbel.inspection.modules.patchcore import backbone, detector, inspector
from oxbel.inspection.modules.patchcore.inspector import PatchCoreInspector
from oxbel.inspection.modules.patchcore.patchvault import PatchPatchvault
from oxbel.schemas.common import Verdict

pytestmark = pytest.mark.emulated

SMALL = {"img_size": 112, "coreset_ratio": 0.5}


def plain(seed, size=112):
    rng = np.random.default_rng(seed)
    return np.clip(120 + rng.normal(0, 2, (size, size, 3)), 0, 255).astype(np.uint8)


def with_blob(image, y=70, x=30, r=9):
    out = image.copy()
    cv2.circle(out, (x, y), r, (255, 255, 255), -1)
    return out


def decode(b64):
    return cv2.imdecode(np.frombuffer(base64.b64decode(b64), np.uint8), cv2.IMREAD_COLOR)


def heat_levels(overlay, image):
    """The 8-bit heat level of every overlay pixel: the JET colour nearest to what the blend added."""
    jet = cv2.applyColorMap(np.arange(256, dtype=np.uint8)[:, None], cv2.COLORMAP_JET)[:, 0].astype(float)
    added = (overlay.astype(float) - 0.6 * image) / 0.4
    return np.linalg.norm(added[:, :, None, :] - jet[None, None], axis=-1).argmin(axis=-1)


# --------------------------------------------------------------- real chain

@pytest.fixture
def taught(place_model, fresh_cache):
    place_model(channels=16)
    images = [plain(s) for s in range(5)]
    return PatchCoreInspector().teach(images, dict(SMALL, product_id="P1"))


def test_registered_under_patchcore():
    registry.load_builtin_modules()
    assert registry.get("patchcore") is PatchCoreInspector
    assert PatchCoreInspector.__module__ == "oxbel.inspection.modules.patchcore.inspector"


def test_teach_then_inspect_a_clean_and_a_blemished_frame(taught):
    assert taught.module == "patchcore" and taught.product_id == "P1"
    assert list(taught.arrays) == ["bank"] and taught.arrays["bank"].dtype == np.float32
    assert taught.params["n_good"] == 5 and taught.params["bank_size"] == taught.arrays["bank"].shape[0]
    clean = PatchCoreInspector().inspect(plain(99), taught)
    assert clean.verdict == Verdict.OK, clean
    frame = with_blob(plain(98))
    bad = PatchCoreInspector().inspect(frame, taught)
    assert bad.verdict == Verdict.NG and bad.score > bad.threshold
    assert bad.details["backbone"] == "facebook/dinov2-small" and bad.details["bank_size"] == 64 * 5 // 2

    overlay = decode(bad.overlay)
    assert overlay.shape == frame.shape
    level = heat_levels(overlay, frame)
    hottest = np.argwhere(level >= level.max() - 8)
    rows, cols = np.mgrid[:112, :112]
    far = np.hypot(rows - 70, cols - 30) > 50
    assert level[70, 30] == level.max() and np.hypot(*(hottest.mean(axis=0) - (70, 30))) < 14
    assert level[far].mean() < 128, level[::14, ::14]  # mostly below the threshold's colour away from the blob


# A stored teaching is an entry's own while the settings it was made with are the entry's (the device it ran on is
# the extractor's choice, not a setting of the teaching), and its bank is never larger than the entry's cap.
@pytest.mark.parametrize("entry, otherwise", [
    (SMALL, None),
    ({**SMALL, "device": "cuda", "product_id": "P2"}, None),
    ({**SMALL, "coreset_max": 100}, "coreset_max 8000, not the 100 it gives now"),
    ({"img_size": 112}, "coreset_ratio 0.5, not the 0.25 it gives now"),
])
def test_what_a_teaching_is_made_with(taught, entry, otherwise):
    assert PatchCoreInspector.taught_otherwise(entry, taught.params) == otherwise
    rows, width = taught.arrays["bank"].shape
    assert PatchCoreInspector.largest_arrays(entry)["bank"] == (entry.get("coreset_max", 8000), 384)
    assert rows <= 8000 and width <= 384 and taught.arrays["bank"].dtype == PatchCoreInspector.stored_types(entry)["bank"]


# A bank is as wide as its backbone's features: the width the model's DINOv2 size gives, the widest one's where its
# name says no size.
@pytest.mark.parametrize("model_name, width", [
    ("facebook/dinov2-small", 384),
    ("facebook/dinov2-base", 768),
    ("facebook/dinov2-with-registers-large", 1024),
    ("dinov2-giant", 1536),
    ("acme/vit-tiny", 1536),
    ("facebook/dinov2-small-extra", 1536),
])
def test_a_bank_is_bounded_by_its_backbones_width(model_name, width):
    assert PatchCoreInspector.largest_arrays({"model_name": model_name, "coreset_max": 50})["bank"] == (50, width)


def test_a_products_calibration_puts_in_a_threshold_only_where_it_separates_the_pictures(place_model, fresh_cache,
                                                                                         tmp_path):
    from oxbel.inspection.service import InspectionService
    from oxbel.management.product import ProductStore

    place_model(channels=16)
    registry.load_builtin_modules()
    service = InspectionService(ProductStore(tmp_path), tmp_path)
    service.products.create("p", {"modules": [{"type": "patchcore", **SMALL}]})
    taught = service.teach("p", [plain(seed) for seed in range(5)])["patchcore"].threshold
    # The same picture as good and as defect: nothing separates them.
    found = service.calibrate("p", [with_blob(plain(90))], [with_blob(plain(90))])["patchcore"]
    assert service.products.load_state("p", "patchcore").threshold == taught
    assert found["kept"] is True and found["before"]["threshold"] == taught and found["new"]["defect_ok"] == 1
    found = service.calibrate("p", [plain(91), plain(92)], [with_blob(plain(93)), with_blob(plain(94))])["patchcore"]
    assert found["kept"] is False and found["new"] == {"threshold": found["threshold"], "good_ng": 0, "defect_ok": 0}
    assert service.products.load_state("p", "patchcore").params["calibration"]["youden_j"] == 1.0


def test_two_threads_inspecting_one_state_get_the_sequential_results(taught):
    frames = [plain(50 + i) if i % 2 else with_blob(plain(50 + i)) for i in range(6)]
    expected = [PatchCoreInspector().inspect(f, taught, with_overlay=False).score for f in frames]
    got = {}

    def run(which):
        for i in range(which, 6, 2):
            got[i] = PatchCoreInspector().inspect(frames[i], taught, with_overlay=False).score

    threads = [threading.Thread(target=run, args=(w,)) for w in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [got[i] for i in range(6)] == expected


@pytest.mark.parametrize("count, loo_banks", [(1, [[0]]), (2, [[1], [0]]), (3, [[1, 2], [0, 2], [0, 1]])])
def test_leave_one_out_banks(place_model, fresh_cache, monkeypatch, count, loo_banks):
    place_model()
    images = [plain(s) for s in range(count)]
    grids = [backbone.get_extractor().extract(im, img_size=112) for im in images]
    built = []
    real_build = PatchPatchvault.build.__func__

    def recording_build(cls, maps, *args, **kwargs):
        built.append([next(i for i, g in enumerate(grids) if np.array_equal(g, m)) for m in maps])
        return real_build(cls, maps, *args, **kwargs)

    monkeypatch.setattr(PatchPatchvault, "build", classmethod(recording_build))
    state = PatchCoreInspector().teach(images, dict(SMALL))
    assert built == [list(range(count))] + loo_banks
    if count == 1:
        assert state.params["good_score_mean"] == state.params["good_score_max"]


def test_the_stored_model_name_selects_the_model(place_model, fresh_cache):
    place_model()
    place_model(model_file="acme__vit-tiny.onnx", channels=12, seed=7)
    state = PatchCoreInspector().teach([plain(1), plain(2)], dict(SMALL, model_name="acme/vit-tiny"))
    assert state.params["feature_dim"] == 12
    result = PatchCoreInspector().inspect(plain(3), state, with_overlay=False)
    assert result.details["backbone"] == "acme/vit-tiny"
    assert ("acme/vit-tiny", "auto") in backbone._CACHE


# ------------------------------------------------------- recorded collaborators

class FakeExtractor:
    device = "cuda"

    def __init__(self):
        self.calls = []

    def extract(self, image, *args, **kwargs):
        self.calls.append((args, kwargs))
        return np.full((2, 2, 4), float(image.flat[0]), np.float32)


@pytest.fixture
def recorded(monkeypatch):
    """Scoring, extractor and overlay replaced by recorders; `scores` feeds image_score's results."""
    calls = {"patch_scores": [], "image_score": [], "auto_threshold": [], "calibrate": [], "overlay": [],
             "get_extractor": []}
    fake = FakeExtractor()
    state = {"scores": [], "threshold": 0.5, "calibration": (0.7, {"method": "youden_j"})}

    def get_extractor(*args):
        calls["get_extractor"].append(args)
        return fake

    def patch_scores(grid, bank, device):
        calls["patch_scores"].append((grid.shape, bank.shape, device))
        return np.zeros((2, 2), np.float32)

    def image_score(score_map, top_k):
        calls["image_score"].append(top_k)
        return state["scores"].pop(0) if state["scores"] else 0.25

    def auto_threshold(scores, *, sigma):
        calls["auto_threshold"].append((list(scores), sigma))
        return state["threshold"]

    def calibrate(good, defect):
        calls["calibrate"].append((list(good), list(defect)))
        return state["calibration"]

    def render_overlay(image, score_map, threshold):
        calls["overlay"].append(threshold)
        return "PNG"

    monkeypatch.setattr(inspector, "get_extractor", get_extractor)
    monkeypatch.setattr(detector, "patch_scores", patch_scores)
    monkeypatch.setattr(detector, "image_score", image_score)
    monkeypatch.setattr(detector, "auto_threshold", auto_threshold)
    monkeypatch.setattr(detector, "calibrate_with_defects", calibrate)
    monkeypatch.setattr(inspector.heatfield, "render_overlay", render_overlay)
    return calls, state, fake


def stored(threshold=0.5, params=None, bank_rows=3):
    return ModelState(module="patchcore", product_id="P7", threshold=threshold,
                      params={} if params is None else params,
                      arrays={"bank": np.zeros((bank_rows, 4), np.float32)})


IMAGE = np.full((8, 8, 3), 9, np.uint8)


@pytest.mark.parametrize("score, threshold, verdict, shown, ratio", [
    (0.5, 0.5, Verdict.OK, (0.5, 0.5), 1.0),
    (0.123456, 0.1, Verdict.NG, (0.1235, 0.1), 1.235),
    (0.10000001, 0.1, Verdict.NG, (0.1, 0.1), 1.0),
    (0.09999999, 0.1, Verdict.OK, (0.1, 0.1), 1.0),
    (0.2, 0.0, Verdict.NG, (0.2, 0.0), None),
    (0.0, 0.0, Verdict.OK, (0.0, 0.0), None),
    # The host's `/` takes the reflected operation where the left operand gives up.
    (1, 0.5, Verdict.NG, (1, 0.5), 2.0),
    (0.75, np.float32(0.5), Verdict.NG, (0.75, 0.5), 1.5),
])
def test_verdict_rounding_and_ratio(recorded, score, threshold, verdict, shown, ratio):
    calls, state, _ = recorded
    state["scores"] = [score]
    result = PatchCoreInspector().inspect(IMAGE, stored(threshold))
    assert (result.verdict, (result.score, result.threshold)) == (verdict, shown)
    assert result.details == {"ratio_over_threshold": ratio, "bank_size": 3, "backbone": "facebook/dinov2-small"}
    assert list(result.details) == ["ratio_over_threshold", "bank_size", "backbone"]
    assert result.module == "patchcore" and result.overlay == "PNG"
    assert calls["overlay"] == [threshold]


@pytest.mark.parametrize("threshold", [np.float32(0.25), np.float64(0.25), 0.25])
def test_stored_threshold_of_any_real_type(recorded, threshold):
    _, state, _ = recorded
    state["scores"] = [0.5]
    result = PatchCoreInspector().inspect(IMAGE, stored(threshold))
    assert (result.verdict, result.threshold, result.details["ratio_over_threshold"]) == (Verdict.NG, 0.25, 2.0)


@pytest.mark.parametrize("score, threshold, named", [
    (math.nan, 0.5, "image score is nan"),
    (math.inf, 0.5, "image score is inf"),
    (0.1, math.nan, "stored threshold is nan"),
    (0.1, -math.inf, "stored threshold is -inf"),
])
def test_non_finite_values_give_an_error_not_a_verdict(recorded, score, threshold, named):
    calls, state, _ = recorded
    state["scores"] = [score]
    result = PatchCoreInspector().inspect(IMAGE, stored(threshold))
    assert result.verdict == Verdict.ERROR and result.module == "patchcore"
    assert named in result.error_message and "'P7'" in result.error_message
    assert calls["overlay"] == []


@pytest.mark.parametrize("state", [None, ModelState(module="patchcore", arrays={})])
@pytest.mark.parametrize("image", [IMAGE, "not an image"])
def test_not_taught_comes_before_anything_else(recorded, state, image):
    calls, _, _ = recorded
    result = PatchCoreInspector().inspect(image, state)
    assert result.verdict == Verdict.ERROR and result.module == "patchcore"
    assert result.error_message == "product is not taught yet (run teach first)"
    assert calls["get_extractor"] == []


def test_inspect_validates_the_image(recorded):
    with pytest.raises(ValueError, match="empty image"):
        PatchCoreInspector().inspect(np.zeros((0, 4), np.uint8), stored())


@pytest.mark.parametrize("params, top_k", [({"top_k": 5}, 5), ({}, 3), ({"top_k": "7"}, 7)])
def test_stored_top_k(recorded, params, top_k):
    calls, _, _ = recorded
    PatchCoreInspector().inspect(IMAGE, stored(params=params), with_overlay=False)
    assert calls["image_score"] == [top_k]


def test_without_overlay(recorded):
    calls, state, _ = recorded
    state["scores"] = [0.7]
    result = PatchCoreInspector().inspect(IMAGE, stored(), with_overlay=False)
    assert result.overlay is None and result.verdict == Verdict.NG and calls["overlay"] == []


def test_inspection_uses_the_extractors_device_and_stored_settings(recorded):
    calls, _, fake = recorded
    params = {"model_name": "m/x", "img_size": "98", "layers": [-1, -2], "neighborhood": 2, "device": "cpu",
              "n_good": 4}
    PatchCoreInspector().inspect(IMAGE, stored(params=params))
    assert calls["get_extractor"] == [("m/x",)]
    assert fake.calls == [((), {"img_size": 98, "layers": (-1, -2), "neighborhood": 2})]
    assert calls["patch_scores"] == [((2, 2, 4), (3, 4), "cuda")]


# -------------------------------------------------------------- configuration

DEFAULT_ITEMS = [("model_name", "facebook/dinov2-small"), ("img_size", 224), ("layers", [-1]),
                 ("neighborhood", 3), ("coreset_ratio", 0.25), ("coreset_max", 8000), ("top_k", 3), ("sigma", 3.0)]


@pytest.mark.parametrize("config, state_params, expected", [
    ({}, None, DEFAULT_ITEMS),
    ({"top_k": None, "sigma": 2.5}, None, DEFAULT_ITEMS[:7] + [("sigma", 2.5)]),
    ({"line": 7, "product_id": "P1"}, None, DEFAULT_ITEMS + [("line", 7), ("product_id", "P1")]),
    ({}, {"sigma": 1.0, "n_good": 4, "device": "cuda", "calibration": {}, "img_size": 98},
     DEFAULT_ITEMS[:1] + [("img_size", 98)] + DEFAULT_ITEMS[2:7] + [("sigma", 1.0)]),
    ({"img_size": 140, "top_k": None}, {"img_size": 98, "top_k": 9},
     DEFAULT_ITEMS[:1] + [("img_size", 140)] + DEFAULT_ITEMS[2:6] + [("top_k", 9), ("sigma", 3.0)]),
])
def test_cfg_precedence_and_order(config, state_params, expected):
    assert list(PatchCoreInspector()._cfg(config, state_params).items()) == expected


def test_cfg_shares_no_mutable_default():
    cfg = PatchCoreInspector()._cfg({})
    cfg["layers"].append(5)
    assert inspector._DEFAULTS["layers"] == [-1] and PatchCoreInspector()._cfg({})["layers"] == [-1]


def test_cfg_of_none_raises_the_hosts_error():
    with pytest.raises(AttributeError):
        PatchCoreInspector()._cfg(None)


# ----------------------------------------------------------------- teaching

def test_teach_params_and_state(recorded):
    calls, state, fake = recorded
    state["scores"] = [0.2, 0.4, 0.3]
    config = {"product_id": "P1", "line": 7, "device": "cpu", "top_k": None, "sigma": 2.5, "layers": [-1]}
    images = [np.full((6, 6), v, np.uint8) for v in (1, 2, 3)]
    result = PatchCoreInspector().teach(images, config)
    assert (result.module, result.product_id, result.threshold) == ("patchcore", "P1", 0.5)
    assert calls["auto_threshold"] == [([0.2, 0.4, 0.3], 2.5)]
    assert list(result.params.items()) == DEFAULT_ITEMS[:7] + [
        ("sigma", 2.5), ("product_id", "P1"), ("line", 7), ("device", "cuda"), ("n_good", 3), ("bank_size", 3),
        ("feature_dim", 4), ("good_score_mean", pytest.approx(0.3)), ("good_score_max", 0.4)]
    assert fake.calls == [((), {"img_size": 224, "layers": (-1,), "neighborhood": 3})] * 3


@pytest.mark.parametrize("config, product_id", [({}, "unknown"), ({"product_id": None}, None)])
def test_teach_product_id(recorded, config, product_id):
    result = PatchCoreInspector().teach([IMAGE], config)
    assert result.product_id == product_id and result.params["product_id"] == product_id


def test_teach_refuses_an_empty_list_first(recorded):
    calls, _, _ = recorded
    with pytest.raises(ValueError, match=r"^teach: good samples are required \(5-10 recommended\)$"):
        PatchCoreInspector().teach([], None)
    assert calls["get_extractor"] == []


def test_teach_validates_every_image_before_extracting(recorded):
    _, _, fake = recorded
    with pytest.raises(TypeError, match="image must be an np.ndarray"):
        PatchCoreInspector().teach([IMAGE, [[1, 2]]], {})
    assert fake.calls == []


@pytest.mark.parametrize("threshold", [math.nan, math.inf])
def test_teach_never_stores_a_non_finite_threshold(recorded, threshold):
    _, state, _ = recorded
    state["threshold"] = threshold
    with pytest.raises(ValueError, match="not a finite number"):
        PatchCoreInspector().teach([IMAGE, IMAGE], {})


def test_teach_goes_through_overridden_helpers(recorded):
    seen = []

    class Mine(PatchCoreInspector):
        def _cfg(self, config, state_params=None):
            seen.append("cfg")
            return super()._cfg(config, state_params)

        def _extract_all(self, images, cfg):
            seen.append("extract")
            return super()._extract_all(images, cfg)

    Mine().teach([IMAGE], {})
    Mine().inspect(IMAGE, stored())
    assert seen == ["cfg", "extract", "cfg", "extract"]


# --------------------------------------------------------------- calibration

def test_calibration_in_place_and_repeated(recorded):
    calls, state, fake = recorded
    model = stored(params={"sigma": 3.0, "n_good": 5, "bank_size": 3})
    old_params = model.params
    state["scores"] = [0.1, 0.2, 0.9]
    assert PatchCoreInspector().calibrate_threshold(model, [IMAGE, IMAGE], [IMAGE]) is model
    assert calls["calibrate"] == [([0.1, 0.2], [0.9])]
    assert model.threshold == 0.7 and old_params == {"sigma": 3.0, "n_good": 5, "bank_size": 3}
    assert list(model.params.items()) == [("sigma", 3.0), ("n_good", 5), ("bank_size", 3),
                                          ("calibration", {"method": "youden_j"}), ("n_defect", 1)]
    assert fake.calls == [((224, (-1,), 3), {})] * 3

    state["calibration"] = (0.4, {"method": "auto(sigma)"})
    PatchCoreInspector().calibrate_threshold(model, [IMAGE], [])
    assert model.threshold == 0.4
    assert list(model.params.items())[-2:] == [("calibration", {"method": "auto(sigma)"}), ("n_defect", 0)]
    assert model.arrays["bank"].shape == (3, 4)


@pytest.mark.parametrize("result, error", [
    ((0.1, {}, "extra"), "too many values to unpack"),
    ((0.1,), "not enough values to unpack"),
    ((math.nan, {}), "not a finite number"),
])
def test_calibration_result_is_checked_before_the_state_is_touched(recorded, result, error):
    _, state, _ = recorded
    state["calibration"] = result
    model = stored(threshold=0.5, params={"n_good": 2})
    params = model.params
    with pytest.raises(ValueError, match=error):
        PatchCoreInspector().calibrate_threshold(model, [IMAGE], [IMAGE])
    assert model.threshold == 0.5 and model.params is params and params == {"n_good": 2}


def test_calibration_without_a_bank(recorded):
    with pytest.raises(KeyError):
        PatchCoreInspector().calibrate_threshold(ModelState(arrays={"mean": 1}), [IMAGE], [])
