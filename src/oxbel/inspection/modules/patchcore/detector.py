"""PatchCore scoring: nearest-neighbour patch scores, the image score and the thresholds.

Scores are Euclidean distances (not squared) from a patch feature to its
nearest memory-bank row, so the image score and the threshold share that
scale, and a frame is NG when its score is strictly above the threshold.
"""

from __future__ import annotations

import numpy as np

from oxbel.inspection.modules.patchcore import _knn


def patch_scores(grid, bank, device="cpu"):
    """(g, g) float32: each cell's distance to its nearest row of the (M, C) bank.

    `device` is accepted for the callers' sake; the search always runs on the CPU,
    on the worker pool without the GIL. The winning distance is computed from the
    differences, so an exact duplicate scores 0. NaN anywhere in a cell's distances
    gives NaN, as NumPy's min does: a corrupt bank row is never stepped over.
    Raises ValueError naming both shapes for a grid that is not (g, g, C), a bank
    that is not (M >= 1, C), or unequal widths.
    """
    grid = np.asarray(grid)
    bank = np.asarray(bank)
    if (grid.ndim != 3 or grid.shape[0] != grid.shape[1] or bank.ndim != 2 or bank.shape[0] < 1
            or grid.shape[-1] != bank.shape[-1]):
        raise ValueError(f"patch_scores: needs a (g, g, C) feature grid and an (M >= 1, C) bank of the same C, "
                         f"got grid {grid.shape} and bank {bank.shape}")
    queries = np.ascontiguousarray(grid.reshape(-1, grid.shape[-1]), dtype=np.float32)
    rows = np.ascontiguousarray(bank, dtype=np.float32)
    return _knn.nearest(queries, rows).reshape(grid.shape[0], grid.shape[1])


def image_score(score_map, top_k=3):
    """The float64 mean of the `top_k` largest values (below 1 means 1, above the cell count means all).

    NaN counts as largest, so a corrupt map gives NaN rather than a low score. The k values are
    summed in ascending order, so the result never depends on how a partition left them.
    """
    values = np.asarray(score_map, dtype=np.float64).ravel()
    if values.size == 0:
        raise ValueError("image_score: the score map is empty")
    k = min(max(int(top_k), 1), values.size)
    top = np.sort(np.partition(values, values.size - k)[values.size - k:])
    return float(np.mean(top))


def auto_threshold(scores, *, sigma=3.0):
    """mean + sigma x population standard deviation of the good scores, never below the largest one.

    Raises ValueError without scores: no threshold can be derived from nothing.
    """
    values = np.asarray(scores, dtype=np.float64).ravel()
    if values.size == 0:
        raise ValueError("auto_threshold: no good scores to derive a threshold from")
    threshold = float(values.mean() + float(sigma) * values.std())
    largest = float(values.max())
    return largest if largest > threshold else threshold


def calibrate_with_defects(good, defect):
    """(threshold, metrics) by Youden's J over the observed scores, as the simple anomaly module does.

    Without defect scores: auto_threshold(good, sigma=3.0) with the fallback metrics. Without good
    scores: ValueError, since a threshold from defects alone would be invented.
    """
    good = np.asarray(good, dtype=np.float64).ravel()
    defect = np.asarray(defect, dtype=np.float64).ravel()
    if good.size == 0:
        raise ValueError("calibrate_with_defects: no good scores; calibrate with good images as well")
    if defect.size == 0:
        return auto_threshold(good, sigma=3.0), {"method": "auto(sigma)", "note": "분포 부족"}
    from oxbel.inspection.modules.anomaly import detector

    return detector.calibrate_with_defects(good, defect)
