import base64

import cv2
import numpy as np
import pytest

from oxbel.inspection import registry
from oxbel.inspection.base import ModelState
from oxbel.inspection.modules.anomaly.inspector import AnomalyInspector
from oxbel.schemas.common import Verdict

from ...parts import goods, part

pytestmark = pytest.mark.emulated


@pytest.fixture(scope="module")
def taught():
    inspector = AnomalyInspector()
    return inspector, inspector.teach(goods(20), {"product_id": "p"})


def test_registered_under_its_key():
    assert registry.get("anomaly") is AnomalyInspector


def test_teach_keeps_the_bank_and_a_threshold(taught):
    _, state = taught
    assert state.module == "anomaly" and state.product_id == "p" and state.threshold > 0
    assert state.arrays["mean"].shape == state.arrays["std"].shape == (128, 128)
    mean, largest = state.params["good_score_mean"], state.params["good_score_max"]
    assert state.params == {"feature_size": 128, "top_percent": 1.0, "sigma": 3.0, "good_score_mean": mean,
                            "good_score_max": largest}
    assert 0 < mean < largest < state.threshold


def test_good_part_passes_and_a_drawn_defect_fails(taught):
    inspector, state = taught
    good = inspector.inspect(part(100), state)
    bad = inspector.inspect(part(101, defect=True), state)
    assert good.verdict == Verdict.OK and good.score <= state.threshold
    assert bad.verdict == Verdict.NG and bad.score > state.threshold
    overlay = cv2.imdecode(np.frombuffer(base64.b64decode(bad.overlay), np.uint8), cv2.IMREAD_COLOR)
    assert overlay.shape == (120, 160, 3)
    assert inspector.inspect(part(101, defect=True), state, with_overlay=False).overlay is None


def test_calibration_with_defects_moves_the_threshold(taught):
    inspector, state = taught
    state = ModelState(**{**state.__dict__, "params": dict(state.params)})
    metrics = inspector.calibrate_threshold(state, goods(4), [part(s, defect=True) for s in (200, 201, 202)])
    assert metrics["method"] == "youden_j" and metrics["youden_j"] == 1.0
    assert state.threshold == metrics["threshold"] and state.params["calibration"] == metrics


@pytest.mark.parametrize("state", [None, ModelState(module="anomaly")])
def test_untaught(state):
    result = AnomalyInspector().inspect("not even an image", state)
    assert result.verdict == Verdict.ERROR and result.error_message == "product is not taught yet (run teach first)"


def _nan_frame():
    frame = part(100).astype(np.float32)
    frame[40:60, 60:90] = np.nan
    return frame


@pytest.mark.parametrize("frame, threshold, named", [
    (_nan_frame, None, "image score is nan"),
    (lambda: part(100), float("nan"), "stored threshold is nan"),
])
def test_a_non_finite_score_or_threshold_is_an_error_never_ok(taught, frame, threshold, named):
    inspector, state = taught
    state = ModelState(**{**state.__dict__, "threshold": state.threshold if threshold is None else threshold})
    result = inspector.inspect(frame(), state)
    assert result.verdict == Verdict.ERROR and named in result.error_message and "'p'" in result.error_message


def test_calibration_refuses_a_non_finite_threshold_before_touching_the_state(taught):
    inspector, state = taught
    state = ModelState(**{**state.__dict__, "params": dict(state.params)})
    before = (state.threshold, state.params)
    with pytest.raises(ValueError, match="not a finite number"):
        inspector.calibrate_threshold(state, [_nan_frame()], [_nan_frame()])
    assert (state.threshold, state.params) == before and "calibration" not in state.params
