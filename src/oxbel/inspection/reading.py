"""The common frame of the inspections that read something in a picture (codes, text, counts, colour, objects)
and judge it against what the product's settings expect."""

from __future__ import annotations

from oxbel.inspection.base import BaseInspector, ModelState
from oxbel.inspection.settings import matches_whole
from oxbel.schemas.common import InspectionResult, Verdict
from oxbel.utils.imaging import validate_image

NOT_TAUGHT = "product is not taught yet (run teach first)"
# What a teaching hands every module beside the entry's own settings.
_TEACHING_KEYS = ("product_id",)


class ReadingInspector(BaseInspector):
    """A subclass gives SETTINGS and `_judge`; one that learns from good images gives `_learn` and
    `needs_teaching` too. Its state's params are the checked settings and what was learnt."""

    calibrates_threshold = False  # its rule is its settings

    @classmethod
    def needs_teaching(cls, settings: dict) -> bool:
        return False  # most read against their settings alone

    @classmethod
    def largest_arrays(cls, settings: dict) -> dict:
        return {}  # what it learns is in its params

    def _learn(self, images, settings: dict) -> dict:
        return {}

    def _judge(self, image, params: dict, with_overlay: bool) -> InspectionResult:
        raise NotImplementedError

    def teach(self, good_images, config) -> ModelState:
        config = dict(config or {})
        settings = self.check_settings({k: v for k, v in config.items() if k not in _TEACHING_KEYS})
        images = list(good_images or [])
        for image in images:
            validate_image(image)
        if not images and self.needs_teaching(settings):
            raise ValueError(f"{self.name}: teaching needs at least one good image")
        params = {**settings, **self._learn(images, settings)}
        return ModelState(product_id=str(config.get("product_id", "unknown")), module=self.name,
                          threshold=float(self._threshold(params)), params=params, arrays={})

    def _threshold(self, params: dict) -> float:
        return 0.0

    def inspect(self, image, model_state, *, with_overlay: bool = True) -> InspectionResult:
        if model_state is None:
            return InspectionResult.error(self.name, NOT_TAUGHT)
        validate_image(image)
        return self._judge(image, dict(model_state.params or {}), with_overlay)

    def calibrate_threshold(self, model_state, good_images, defect_images) -> dict:
        """How the entry's rule judges the samples; its rule is its settings, so nothing is moved."""
        def verdicts(images):
            return [self.inspect(image, model_state, with_overlay=False).verdict for image in images]

        good, defect = verdicts(good_images), verdicts(defect_images)
        return {"good": len(good), "good_ok": good.count(Verdict.OK), "defect": len(defect),
                "defect_ng": defect.count(Verdict.NG)}

    def _result(self, passed: bool, score: float, threshold: float, details: dict, overlay=None) -> InspectionResult:
        return InspectionResult(verdict=Verdict.OK if passed else Verdict.NG, score=round(float(score), 4),
                                threshold=round(float(threshold), 4), module=self.name, details=details,
                                overlay=overlay)


def text_matches(text: str, expected: list[str] | None, pattern: str | None) -> bool:
    """Whether `text` is one of `expected` (blanks at the ends and runs of blanks inside do not count) and
    matches `pattern` whole."""
    plain = " ".join(text.split())
    if expected is not None and plain not in {" ".join(e.split()) for e in expected}:
        return False
    return pattern is None or matches_whole(pattern, plain)
