"""The "anomaly" inspection: grey pixel statistics of good samples, no learned features.

Teaching keeps the per-pixel mean and deviation of the good samples' feature
maps and sets the threshold from their own scores; inspection scores the
z-score map of one frame against them. NG only when the score is above the
threshold.
"""

from __future__ import annotations

import math

import numpy as np

from oxbel.inspection.base import BaseInspector, ModelState
from oxbel.inspection.modules.anomaly import detector, feature, heatfield
from oxbel.inspection.modules.anomaly.patchvault import Patchvault
from oxbel.inspection.registry import register
from oxbel.inspection.settings import Setting
from oxbel.schemas.common import InspectionResult, Verdict
from oxbel.utils.imaging import validate_image

NOT_TAUGHT = "product is not taught yet (run teach first)"

_DEFAULTS = {"feature_size": feature.FEATURE_SIZE, "top_percent": detector._TOP_PERCENT, "sigma": 3.0}


def _settings(config) -> dict:
    config = config or {}
    return {
        "feature_size": int(config.get("feature_size", _DEFAULTS["feature_size"])),
        "top_percent": float(config.get("top_percent", _DEFAULTS["top_percent"])),
        "sigma": float(config.get("sigma", _DEFAULTS["sigma"])),
    }


@register
class AnomalyInspector(BaseInspector):
    name = "anomaly"
    SETTINGS = {
        "sigma": Setting("number", _DEFAULTS["sigma"], above=0, help="the teach margin, in standard deviations"),
        "feature_size": Setting("int", _DEFAULTS["feature_size"], low=8, high=1024,
                                help="pixels: the side of the grey map the region is scaled to"),
        "top_percent": Setting("number", _DEFAULTS["top_percent"], above=0, high=100,
                               help="percent: the image score is the mean of this highest share of the map"),
    }

    @classmethod
    def largest_arrays(cls, settings: dict) -> dict:
        side = settings["feature_size"]
        return {"mean": (side, side), "std": (side, side)}

    def _scores(self, images, bank: Patchvault, settings: dict) -> list[float]:
        scores = []
        for image in images:
            validate_image(image)
            feat = feature.extract_feature(image, settings["feature_size"])
            scores.append(detector.image_score(detector.heatfield(feat, bank), settings["top_percent"]))
        return scores

    def teach(self, good_images, config) -> ModelState:
        settings = _settings(config)
        images = list(good_images)
        if not images:
            raise ValueError("anomaly: teaching needs at least one good image")
        features = []
        for image in images:
            validate_image(image)
            features.append(feature.extract_feature(image, settings["feature_size"]))
        bank = Patchvault.build(features)
        scores = self._scores(images, bank, settings)
        threshold = detector.auto_threshold(scores, settings["sigma"])
        # Kept beside the settings, as the PatchCore module keeps them: whoever taught learns from them
        # whether the scores spread at all.
        statistics = {"good_score_mean": float(np.mean(scores)), "good_score_max": float(np.max(scores))}
        return ModelState(product_id=str((config or {}).get("product_id", "unknown")), module=self.name,
                          threshold=threshold, params={**settings, **statistics}, arrays=bank.to_arrays())

    def inspect(self, image, model_state, *, with_overlay: bool = True) -> InspectionResult:
        if model_state is None or not model_state.arrays:
            return InspectionResult.error(self.name, NOT_TAUGHT)
        validate_image(image)
        settings = _settings(model_state.params)
        bank = Patchvault.from_arrays(model_state.arrays)
        score_map = detector.heatfield(feature.extract_feature(image, settings["feature_size"]), bank)
        score = detector.image_score(score_map, settings["top_percent"])
        threshold = float(model_state.threshold)
        # "NaN > threshold" and "score > NaN" are both false: a frame or a
        # stored threshold that means nothing must not pass the part.
        if not math.isfinite(score):
            return InspectionResult.error(self.name, f"the image score is {score!r} for product "
                                                     f"{model_state.product_id!r}, not a finite number; check the "
                                                     f"frame (camera, lighting, region) or teach the product again")
        if not math.isfinite(threshold):
            return InspectionResult.error(self.name, f"the stored threshold is {threshold!r} for product "
                                                     f"{model_state.product_id!r}, not a finite number; teach the "
                                                     f"product again or recalibrate its threshold")
        verdict = Verdict.NG if score > threshold else Verdict.OK
        ratio = round(score / threshold, 3) if threshold else None
        overlay = heatfield.render_overlay(image, score_map, threshold) if with_overlay else None
        return InspectionResult(verdict=verdict, score=round(score, 4), threshold=round(threshold, 4),
                                module=self.name, details={"ratio_over_threshold": ratio}, overlay=overlay)

    def calibrate_threshold(self, model_state, good_images, defect_images) -> dict:
        """Moves the threshold to the best Youden's J over good and defect scores; returns the metrics."""
        if model_state is None or not model_state.arrays:
            raise ValueError(f"anomaly: {NOT_TAUGHT}")
        settings = _settings(model_state.params)
        bank = Patchvault.from_arrays(model_state.arrays)
        good = self._scores(list(good_images), bank, settings)
        defect = self._scores(list(defect_images), bank, settings)
        threshold, metrics = detector.calibrate_with_defects(good, defect)
        if not math.isfinite(threshold):
            raise ValueError(f"anomaly: the calibrated threshold is {threshold!r}, not a finite number; the model "
                             f"is left unchanged; check the calibration images")
        model_state.threshold = float(threshold)
        model_state.params = {**model_state.params, "calibration": metrics}
        return metrics
