from typing import Any

import numpy as np

from oxbel.inspection.base import BaseInspector, ModelState
from oxbel.inspection.modules.patchcore.backbone import get_extractor as get_extractor
from oxbel.inspection.modules.patchcore.patchvault import PatchPatchvault as PatchPatchvault
from oxbel.inspection.registry import register as register
from oxbel.schemas.common import InspectionResult
from oxbel.schemas.common import Verdict as Verdict
from oxbel.utils.imaging import validate_image as validate_image

_DEFAULTS: dict[str, Any]

class PatchCoreInspector(BaseInspector):
    """PatchCore on DINOv2 patch features: a coreset memory bank of good patches, nearest-neighbour
    patch scores, NG when the image score is strictly above the threshold."""

    name: str
    SETTINGS: dict[str, Any]
    def _cfg(self, config: dict[str, Any], state_params: dict[str, Any] | None = None) -> dict[str, Any]: ...
    def _extract_all(self, images: list[np.ndarray], cfg: dict[str, Any]) -> tuple[list[np.ndarray], Any]: ...
    def check_ready(self, settings: dict[str, Any]) -> None: ...
    def teach(self, images: list[np.ndarray], config: dict[str, Any]) -> ModelState: ...
    def _loo_scores(self, feats: list[np.ndarray], cfg: dict[str, Any], device: str) -> list[float]: ...
    def inspect(self, image: np.ndarray, model_state: ModelState | None, *, with_overlay: bool = True) -> InspectionResult: ...
    def calibrate_threshold(
        self, model_state: ModelState, good_images: list[np.ndarray], defect_images: list[np.ndarray]
    ) -> ModelState: ...
    @classmethod
    def taught_otherwise(cls, settings: dict[str, Any], params: dict[str, Any]) -> str | None: ...
    @classmethod
    def largest_arrays(cls, settings: dict[str, Any]) -> dict[str, tuple[int, int]]: ...
    @classmethod
    def stored_types(cls, settings: dict[str, Any]) -> dict[str, str]: ...
