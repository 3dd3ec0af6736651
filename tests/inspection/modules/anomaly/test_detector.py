import fractions
import types
import warnings

import cv2
import numpy as np
import pytest

from oxbel.inspection.modules.anomaly import detector

# --------------------------------------------------------------- references
# The NumPy formulation of each function; the native module must agree bit
# for bit (the image score averages the k values in ascending order).


def ref_heatfield(feature, bank):
    return cv2.GaussianBlur(np.abs(feature - bank.mean) / bank.std, (7, 7), 0)


def ref_image_score(score_map, top_percent=1.0):
    flat = np.ravel(score_map)
    k = max(1, int(flat.size * top_percent / 100))
    return float(np.sort(np.partition(flat, -k)[-k:]).astype(np.float64).mean())


def ref_auto_threshold(good, sigma=3.0):
    g = np.asarray(good, dtype=np.float64)
    if g.size == 0:
        return 1.0
    a = g.mean() + sigma * g.std()
    b = g.max() * 1.5
    return float(b if b > a else a)


def ref_calibrate(good, defect):
    g, d = np.asarray(good, dtype=np.float64), np.asarray(defect, dtype=np.float64)
    best_t, best_j = float(np.unique(np.concatenate([g, d]))[0]), -1.0
    for c in np.unique(np.concatenate([g, d])):
        j = float((d > c).mean()) - float((g > c).mean())
        if j > best_j:
            best_j, best_t = j, float(c)
    return best_t, {"method": "youden_j", "threshold": best_t, "youden_j": round(best_j, 4),
                    "good_max": float(g.max()), "defect_min": float(d.min())}


def same(a, b):
    return a == b or (np.isnan(a) and np.isnan(b))


def bank(mean, std):
    return types.SimpleNamespace(mean=mean, std=std)


# ---------------------------------------------------------------- constants

def test_constants():
    assert detector._TOP_PERCENT == 1.0 and detector._GOOD_MAX_MARGIN == 1.5


# ---------------------------------------------------------------- heatfield

RNG = np.random.default_rng(7)
F32 = RNG.random((32, 32), dtype=np.float32)
M32 = RNG.random((32, 32), dtype=np.float32)
S32 = RNG.random((32, 32), dtype=np.float32) + 0.05


@pytest.mark.emulated
@pytest.mark.parametrize("feature, mean, std", [
    (F32, M32, S32),                                   # the native case
    (F32, M32.astype(np.float64), S32),                # float64 promotes the map
    (F32, M32[:1], S32[:, :1]),                        # broadcasting rows and columns
    (F32[::2, ::2], M32[::2, ::2], S32[::2, ::2]),     # strided views
    (F32, M32, np.float32(0.5)),
])
def test_heatfield_follows_numpy(feature, mean, std, assert_identical):
    result = detector.heatfield(feature, bank(mean, std))
    expected = ref_heatfield(feature, bank(mean, std))
    assert_identical(detector, result, expected)


@pytest.mark.emulated
def test_heatfield_of_the_mean_itself_is_zero():
    np.testing.assert_array_equal(detector.heatfield(M32, bank(M32, S32)), np.zeros_like(M32))


@pytest.mark.emulated
def test_heatfield_divides_by_std_as_stored():
    std = S32.copy()
    std[5, 5] = 0.0
    feature = M32.copy()
    feature[20, 20] += 1.0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = detector.heatfield(feature, bank(M32, std))
    assert any("invalid value" in str(w.message) for w in caught)  # 0/0 at the unvaried pixel
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(result, ref_heatfield(feature, bank(M32, std)))


@pytest.mark.parametrize("the_bank, error", [
    (bank(M32[:5], S32), ValueError),
    (types.SimpleNamespace(mean=M32), AttributeError),
])
def test_heatfield_bad_bank(the_bank, error):
    with pytest.raises(error):
        detector.heatfield(F32, the_bank)


# -------------------------------------------------------------- image score

@pytest.mark.emulated
@pytest.mark.parametrize("n", [1, 7, 8, 9, 127, 128, 129, 1000, 16384, 20000])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("top_percent", [1.0, 12.5, 100])
def test_image_score_against_numpy(n, dtype, top_percent):
    rng = np.random.default_rng(n)
    values = (rng.random(n) * rng.choice([1e-3, 1.0, 1e5], n)).astype(dtype)
    assert detector.image_score(values, top_percent) == ref_image_score(values, top_percent)


@pytest.mark.emulated
def test_image_score_selects_the_top_percent():
    score_map = np.arange(128 * 128, dtype=np.float32).reshape(128, 128)
    assert detector.image_score(score_map) == float(np.arange(16384 - 163, 16384).mean())
    assert detector.image_score(np.arange(25.0).reshape(5, 5)) == 24.0
    assert detector.image_score(score_map, 100) == float(np.arange(16384).mean())


@pytest.mark.emulated
@pytest.mark.parametrize("score_map, top_percent", [
    (np.full(1000, 2.0, np.float32), 1.0),                             # ties across the boundary
    (np.r_[np.zeros(500), np.full(500, -0.0)].astype(np.float32), 10),
    (np.array([3.0, np.nan, 1.0, 2.0], np.float32), 50),               # NaN counts as largest
    (np.array([np.inf, -np.inf, 5.0]), 100),
    (np.arange(300, dtype=np.int64), 5),                               # other types through NumPy
    (np.arange(300, dtype=np.float16), 5),
    ([[1.0, 9.0], [4.0, 2.0]], 50),                                    # a nested list
    (np.arange(400.0), 0),                                             # k of 0 or less gives the maximum
    (np.arange(400.0), -5),
    (np.arange(400.0), fractions.Fraction(3, 2)),                      # k by the host's int()
])
def test_image_score_edge_cases(score_map, top_percent):
    with np.errstate(invalid="ignore"):
        expected = ref_image_score(score_map, top_percent)
    assert same(detector.image_score(score_map, top_percent), expected)


@pytest.mark.parametrize("score_map, top_percent", [(np.zeros(0, np.float32), 1.0), (np.ones(10), 110)])
def test_image_score_more_values_than_the_map_holds(score_map, top_percent):
    with pytest.raises(ValueError, match="top_percent"):
        detector.image_score(score_map, top_percent)


# ----------------------------------------------------------- auto threshold

@pytest.mark.emulated
@pytest.mark.parametrize("good, sigma, expected", [
    ([], 3.0, 1.0),
    ([0.2], 3.0, 0.2 * 1.5),
    ([1, 2, 3], 3.0, 4.5),
    ([0, 1], 3.0, 2.0),
    (np.array([0.1, 0.1, 0.1, 0.1, 10.0]), 3.0, 15.0),  # the largest score's margin wins
    ([1, 2, 3], 10, 2 + 10 * np.sqrt(2 / 3)),
])
def test_auto_threshold_cases(good, sigma, expected):
    assert detector.auto_threshold(good, sigma) == pytest.approx(expected, rel=1e-15)


@pytest.mark.emulated
@pytest.mark.parametrize("n", [1, 2, 7, 8, 9, 50, 127, 128, 129, 1000])
def test_auto_threshold_against_numpy(n):
    rng = np.random.default_rng(n)
    good = list(rng.random(n) * 10.0 ** rng.integers(-3, 4, n))
    assert detector.auto_threshold(good) == ref_auto_threshold(good)
    assert detector.auto_threshold(np.array(good), 2.5) == ref_auto_threshold(good, 2.5)


@pytest.mark.parametrize("good, sigma", [
    ([1.0, np.nan], 3.0),
    (["0.5", "1.5"], 3.0),          # NumPy converts text
    ((True, False), 3.0),
    ([0.1, 0.4], np.float32(2.0)),  # NumPy's promotion of the factor
    ([2**70, 1], 3.0),
])
def test_auto_threshold_conversions(good, sigma):
    assert same(detector.auto_threshold(good, sigma), ref_auto_threshold(good, sigma))


@pytest.mark.parametrize("good", [["x"], [None, "y"], [[1, 2], [3]]])
def test_scores_that_do_not_convert(good):
    with pytest.raises((ValueError, TypeError)):
        detector.auto_threshold(good)
    with pytest.raises((ValueError, TypeError)):
        detector.calibrate_with_defects(good, [1.0])


# -------------------------------------------------------------- calibration

@pytest.mark.emulated
@pytest.mark.parametrize("good, defect, threshold, j", [
    ([0.1, 0.2], [0.8, 0.9], 0.2, 1.0),
    ([1, 3], [2, 4], 1.0, 0.5),
    ([5, 6], [1, 2], 6.0, 0.0),
    ([0.5], [0.5], 0.5, 0.0),
    ([1, 2, 3], [2.5, 3], 2.0, 0.6667),
])
def test_calibration_cases(good, defect, threshold, j):
    result, metrics = detector.calibrate_with_defects(good, defect)
    assert result == threshold
    assert metrics == {"method": "youden_j", "threshold": threshold, "youden_j": j,
                       "good_max": float(max(good)), "defect_min": float(min(defect))}
    assert list(metrics) == ["method", "threshold", "youden_j", "good_max", "defect_min"]


@pytest.mark.parametrize("good, defect, threshold", [([0.2, 0.4], [], detector.auto_threshold([0.2, 0.4])),
                                                     ([], [0.3], 1.0), ([], [], 1.0)])
def test_calibration_falls_back_without_both_kinds(good, defect, threshold):
    assert detector.calibrate_with_defects(good, defect) == (threshold, {"method": "auto(sigma)", "note": "분포 부족"})


@pytest.mark.emulated
@pytest.mark.parametrize("seed, n_good, n_defect, levels", [
    (0, 50, 10, 8), (1, 300, 40, 1000), (2, 1000, 100, None), (3, 7, 9, 3), (4, 1, 1, None)])
def test_calibration_against_the_candidate_loop(seed, n_good, n_defect, levels):
    rng = np.random.default_rng(seed)
    draw = (lambda n, lo: rng.integers(lo, lo + levels, n) / levels) if levels else (lambda n, lo: rng.random(n) + lo)
    good, defect = draw(n_good, 0), draw(n_defect, 0.3 if levels is None else levels // 3)
    assert detector.calibrate_with_defects(good, defect) == ref_calibrate(good, defect)


@pytest.mark.emulated
@pytest.mark.parametrize("good, defect", [
    ([0.1, np.nan, 0.3], [0.5, 0.2]),
    ([0.1, 0.3], [np.nan, 0.2]),
    ([np.nan], [np.nan]),
    ([-np.inf, 0.0, np.inf], [-0.0, 1.0]),
])
def test_calibration_with_nan_and_infinities(good, defect):
    (t, metrics), (t_ref, ref) = detector.calibrate_with_defects(good, defect), ref_calibrate(good, defect)
    assert same(t, t_ref)
    assert metrics.keys() == ref.keys()
    assert all(same(metrics[k], ref[k]) for k in ("threshold", "youden_j", "good_max", "defect_min"))


# -------------------------------------------------------------------- load

def test_does_not_load_without_the_bank_module(child):
    script = ("import sys; sys.modules['oxbel.inspection.modules.anomaly.patchvault'] = None\n"
              "try:\n    import oxbel.inspection.modules.anomaly.detector\n"
              "except ImportError:\n    print('refused')\n")
    assert child(script) == "refused"
