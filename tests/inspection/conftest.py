import math
import sys
import time
import types

import pytest

from oxbel.inspection import registry
from oxbel.inspection.base import BaseInspector, ModelState
from oxbel.schemas.common import InspectionResult, Verdict


class StubInspector(BaseInspector):
    """Scores every frame with `score` (from the teaching config); raises when taught with boom=True."""

    name = "stub"
    delay_s = 0.0

    def teach(self, good_images, config):
        return ModelState(module=self.name, threshold=float(config.get("threshold", 0.5)),
                          params={k: v for k, v in config.items() if k in ("score", "boom", "delay_s")},
                          arrays={"n": [len(good_images)]})

    def inspect(self, image, model_state, *, with_overlay=True):
        if model_state.params.get("boom"):
            raise RuntimeError("stub exploded")
        time.sleep(model_state.params.get("delay_s", 0.0))
        score = model_state.params.get("score", 0.1)
        verdict = Verdict.NG if score > model_state.threshold else Verdict.OK
        return InspectionResult(score=score, verdict=verdict, threshold=model_state.threshold, module=self.name,
                                details={"shape": list(image.shape)})

    def calibrate_threshold(self, model_state, good_images, defect_images):
        model_state.threshold = 0.9
        return {"method": "stub"}


@pytest.fixture
def stub_inspector(monkeypatch):
    monkeypatch.setitem(registry._REGISTRY, "stub", StubInspector)
    return StubInspector
