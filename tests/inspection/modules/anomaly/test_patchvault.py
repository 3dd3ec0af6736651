import numpy as np
import pytest

from oxbel.inspection.modules.anomaly import detector
from oxbel.inspection.modules.anomaly.patchvault import STD_FLOOR, Patchvault

pytestmark = pytest.mark.emulated


def _features(count=5, side=16, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.random((side, side), dtype=np.float32) for _ in range(count)]


def test_build_holds_mean_and_population_std():
    maps = _features()
    bank = Patchvault.build(maps)
    stack = np.stack(maps).astype(np.float64)
    assert bank.mean.dtype == bank.std.dtype == np.float32
    np.testing.assert_allclose(bank.mean, stack.mean(axis=0), rtol=1e-6)
    np.testing.assert_allclose(bank.std, stack.std(axis=0, ddof=0), rtol=1e-6)


def test_round_trip_through_arrays():
    bank = Patchvault.build(_features())
    again = Patchvault.from_arrays({k: v.copy() for k, v in bank.to_arrays().items()})
    np.testing.assert_array_equal(again.mean, bank.mean)
    np.testing.assert_array_equal(again.std, bank.std)


def test_a_pixel_that_never_varied_still_flags_a_defect_there():
    maps = _features()
    for m in maps:
        m[4:8, 4:8] = 0.5  # the same grey in every good sample
    bank = Patchvault.build(maps)
    assert bank.std.min() >= np.float32(STD_FLOOR)
    good_scores = [detector.image_score(detector.heatfield(m, bank)) for m in maps]
    threshold = detector.auto_threshold(good_scores)
    defect = maps[0].copy()
    defect[4:8, 4:8] = 0.9
    score = detector.image_score(detector.heatfield(defect, bank))
    assert np.isfinite(score) and score > threshold


def test_stored_zero_deviation_is_floored_on_load():
    bank = Patchvault.from_arrays({"mean": np.zeros((4, 4)), "std": np.zeros((4, 4))})
    assert (bank.std == np.float32(STD_FLOOR)).all()


@pytest.mark.parametrize("arrays, match", [
    ({"mean": np.zeros((4, 4))}, "lack std"),
    ({"mean": np.zeros((4, 4)), "std": np.ones((4, 5))}, "must match"),
    ({"mean": np.zeros(4), "std": np.ones(4)}, "2-D"),
    ({"mean": np.full((2, 2), np.nan), "std": np.ones((2, 2))}, "finite"),
])
def test_unusable_stored_arrays_are_refused(arrays, match):
    with pytest.raises(ValueError, match=match):
        Patchvault.from_arrays(arrays)


def test_build_needs_a_sample():
    with pytest.raises(ValueError):
        Patchvault.build([])
