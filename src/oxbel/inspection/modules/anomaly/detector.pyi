from typing import Any, Iterable

import numpy as np

from oxbel.inspection.modules.anomaly.patchvault import Patchvault

_TOP_PERCENT: float
_GOOD_MAX_MARGIN: float

def heatfield(feature: np.ndarray, bank: Patchvault) -> np.ndarray: ...
def image_score(score_map: np.ndarray, top_percent: float = 1.0) -> float: ...
def auto_threshold(good_scores: Iterable[float] | np.ndarray, sigma: float = 3.0) -> float: ...
def calibrate_with_defects(
    good_scores: Iterable[float] | np.ndarray, defect_scores: Iterable[float] | np.ndarray
) -> tuple[float, dict[str, Any]]: ...
