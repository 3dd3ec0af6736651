"""PatchCore scoring against float64 NumPy references."""

import numpy as np
import pytest

from oxbel.inspection.modules.patchcore import _knn
from oxbel.inspection.modules.patchcore.detector import (auto_threshold, calibrate_with_defects, image_score,
                                                         patch_scores)


def nearest_reference(queries, bank):
    """Float64 nearest distances, by differences (small inputs) or by the expansion (large ones)."""
    q = queries.astype(np.float64)
    b = bank.astype(np.float64)
    if q.shape[0] * b.shape[0] * q.shape[1] <= 5e6:
        return np.sqrt(((q[:, None, :] - b[None]) ** 2).sum(-1).min(axis=1))
    d2 = (q * q).sum(1)[:, None] + (b * b).sum(1)[None] - 2.0 * q @ b.T
    return np.sqrt(np.maximum(d2.min(axis=1), 0.0))


@pytest.fixture
def threads():
    yield _knn._threads
    _knn._threads(0)


@pytest.fixture(params=_knn._kernel())
def kernel(request):
    """Each dot-product kernel this machine can run, not only the best one."""
    _knn._kernel(request.param)
    yield request.param
    _knn._kernel("best")


@pytest.mark.emulated
def test_exact_duplicates_score_exactly_zero(kernel):
    rng = np.random.default_rng(0)
    bank = (rng.standard_normal((500, 384)) * 5 + 100 / np.sqrt(384)).astype(np.float32)
    grid = bank[rng.integers(0, 500, 16)].reshape(4, 4, 384)
    out = patch_scores(grid, bank, "cpu")
    assert out.shape == (4, 4) and out.dtype == np.float32
    assert (out == 0).all()


@pytest.mark.emulated
def test_near_duplicates_at_large_norms_keep_their_digits(kernel):
    # 1e-3 apart at norms near 100: the expansion |q|^2 + |b|^2 - 2 q.b in
    # float32 would be noise of order 1e-2 here.
    rng = np.random.default_rng(1)
    bank = (100 / np.sqrt(384) + rng.standard_normal((300, 384)) * 0.5).astype(np.float32)
    step = rng.standard_normal((64, 384)).astype(np.float32)
    step *= 1e-3 / np.linalg.norm(step, axis=1, keepdims=True)
    grid = (bank[:64] + step).reshape(8, 8, 384)
    out = patch_scores(grid, bank, "cpu").ravel()
    np.testing.assert_allclose(out, nearest_reference(grid.reshape(64, 384), bank), rtol=1e-5, atol=1e-6)
    assert np.all(np.abs(out - 1e-3) < 2e-5)


# At this size one case takes half a minute on the emulated AArch64
# interpreter: there it runs with every thread only.
@pytest.mark.parametrize("cap", [1, pytest.param(0, marks=pytest.mark.emulated)])
def test_random_search_matches_float64(cap, threads, kernel):
    threads(cap)
    rng = np.random.default_rng(2)
    bank = rng.standard_normal((8000, 384), dtype=np.float32)
    grid = rng.standard_normal((16, 16, 384), dtype=np.float32)
    grid[:8] = (bank[rng.integers(0, 8000, 128)] + rng.standard_normal((128, 384), dtype=np.float32) * 0.05
                ).reshape(8, 16, 384)
    out = patch_scores(grid, bank, "cpu")
    np.testing.assert_allclose(out.ravel(), nearest_reference(grid.reshape(-1, 384), bank), rtol=1e-5, atol=1e-6)


@pytest.mark.emulated
@pytest.mark.parametrize("width", [1, 5, 8, 13, 64])
def test_widths_and_block_edges(width, kernel):
    rng = np.random.default_rng(width)
    bank = rng.standard_normal((259, width)).astype(np.float32) * 3
    grid = rng.standard_normal((9, 9, width)).astype(np.float32) * 3
    np.testing.assert_allclose(patch_scores(grid, bank, "cuda").ravel(),
                               nearest_reference(grid.reshape(-1, width), bank), rtol=1e-5, atol=1e-6)


@pytest.mark.emulated
def test_float64_inputs_are_scored():
    bank = np.arange(12.0).reshape(4, 3)
    grid = np.full((1, 1, 3), 4.0)
    assert patch_scores(grid, bank, "cpu")[0, 0] == np.float32(np.sqrt(2.0))


@pytest.mark.emulated
@pytest.mark.parametrize("where, value", [("bank", np.nan), ("bank", np.inf), ("grid", np.nan), ("grid", -np.inf)])
def test_non_finite_values_propagate_as_numpys_min(where, value, kernel):
    rng = np.random.default_rng(3)
    bank = rng.standard_normal((40, 6)).astype(np.float32)
    grid = rng.standard_normal((3, 3, 6)).astype(np.float32)
    (bank[17] if where == "bank" else grid[1, 2])[4] = value
    out = patch_scores(grid, bank, "cpu")
    with np.errstate(invalid="ignore"):
        expected = np.sqrt(((grid.reshape(9, 1, 6).astype(np.float64) - bank[None]) ** 2).sum(-1).min(axis=1))
    np.testing.assert_array_equal(out.ravel(), expected.astype(np.float32))
    if where == "bank" and np.isnan(value):
        assert np.isnan(out).all()


@pytest.mark.emulated
def test_unknown_kernel():
    with pytest.raises(ValueError, match="not available"):
        _knn._kernel("gpu")


@pytest.mark.emulated
@pytest.mark.parametrize("grid_shape, bank_shape", [
    ((4, 4), (5, 4)),
    ((4, 5, 8), (5, 8)),
    ((4, 4, 8), (0, 8)),
    ((4, 4, 8), (5, 9)),
    ((4, 4, 8), (8,)),
])
def test_shape_errors_name_both_shapes(grid_shape, bank_shape):
    with pytest.raises(ValueError, match=rf"grid \({grid_shape[0]}.*bank \({bank_shape[0]}"):
        patch_scores(np.zeros(grid_shape, np.float32), np.zeros(bank_shape, np.float32), "cpu")


@pytest.mark.emulated
@pytest.mark.parametrize("values, top_k, expected", [
    ([1.0, 5.0, 3.0, 2.0], 2, 4.0),
    ([1.0, 5.0, 3.0, 2.0], 0, 5.0),        # below 1 means 1
    ([1.0, 5.0, 3.0, 2.0], -4, 5.0),
    ([1.0, 5.0, 3.0, 2.0], 99, 2.75),      # above the count means all
    ([1.0, 5.0, 3.0, 2.0], "2", 4.0),      # the host's int()
    ([[0.5, 0.25], [0.125, 1.0]], 3, (0.25 + 0.5 + 1.0) / 3),
])
def test_image_score(values, top_k, expected):
    assert image_score(np.array(values, dtype=np.float32), top_k) == expected


@pytest.mark.emulated
def test_image_score_counts_nan_largest():
    assert np.isnan(image_score(np.array([0.1, np.nan, 0.3, 0.2], np.float32), 2))
    assert np.isnan(image_score(np.array([0.1, np.nan, 0.3, 0.2], np.float32), 1))


@pytest.mark.emulated
def test_image_score_of_nothing():
    with pytest.raises(ValueError):
        image_score(np.zeros((0, 4)), 3)


@pytest.mark.emulated
@pytest.mark.parametrize("scores, sigma, expected", [
    ([1.0, 2.0, 3.0], 3.0, 2.0 + 3.0 * np.std([1.0, 2.0, 3.0])),
    ([1.0, 2.0, 3.0], 0.0, 3.0),           # never below the largest good score
    ([0.4], 3.0, 0.4),
    ([1.0, 2.0, 3.0], "1.5", 2.0 + 1.5 * np.std([1.0, 2.0, 3.0])),
])
def test_auto_threshold(scores, sigma, expected):
    assert auto_threshold(scores, sigma=sigma) == pytest.approx(expected, rel=1e-15)


@pytest.mark.emulated
def test_auto_threshold_without_scores():
    with pytest.raises(ValueError, match="no good scores"):
        auto_threshold([], sigma=3.0)


@pytest.mark.emulated
@pytest.mark.parametrize("good, defect, threshold, j", [
    ([0.1, 0.2], [0.8, 0.9], 0.2, 1.0),
    ([5, 6], [1, 2], 6.0, 0.0),
    ([0.5], [0.5], 0.5, 0.0),
    ([1, 2, 3], [2.5, 3], 2.0, 0.6667),
])
def test_calibration_by_youdens_j(good, defect, threshold, j):
    t, metrics = calibrate_with_defects(good, defect)
    assert t == threshold
    assert metrics["method"] == "youden_j" and metrics["youden_j"] == j
    assert metrics["good_max"] == max(good) and metrics["defect_min"] == min(defect)


@pytest.mark.emulated
def test_calibration_without_defects_falls_back_to_the_automatic_threshold():
    t, metrics = calibrate_with_defects([1.0, 2.0, 3.0], [])
    assert t == auto_threshold([1.0, 2.0, 3.0], sigma=3.0)
    assert metrics == {"method": "auto(sigma)", "note": "분포 부족"}


@pytest.mark.emulated
def test_calibration_without_good_scores_is_refused():
    with pytest.raises(ValueError, match="no good scores"):
        calibrate_with_defects([], [0.9])
