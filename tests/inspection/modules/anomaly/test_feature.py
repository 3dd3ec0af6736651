import cv2
import numpy as np
import pytest

from oxbel.inspection.modules.anomaly import feature

pytestmark = pytest.mark.emulated


def _reference(image, size=128):
    gray = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY) if image.ndim == 3 else image
    gray = cv2.resize(gray, (size, size), interpolation=cv2.INTER_AREA).astype(np.float32) / 255.0
    return cv2.GaussianBlur(gray, (5, 5), 0)


BGR = np.random.default_rng(0).integers(0, 256, (480, 640, 3), dtype=np.uint8)


@pytest.mark.parametrize("image, size", [
    (BGR, None),
    (cv2.cvtColor(BGR, cv2.COLOR_BGR2GRAY), None),
    (BGR[:50, :70], 64),
    (BGR[:10, :10], 32),  # upscale
])
def test_feature_map_is_grey_fixed_size_and_smoothed(image, size, assert_identical):
    before = image.copy()
    result = feature.extract_feature(image) if size is None else feature.extract_feature(image, size=size)
    side = size or feature.FEATURE_SIZE
    assert result.shape == (side, side) and result.dtype == np.float32
    assert 0.0 <= result.min() and result.max() <= 1.0
    assert_identical(feature, result, _reference(image, side))
    np.testing.assert_array_equal(image, before)


def test_feature_size_is_128():
    assert feature.FEATURE_SIZE == 128


@pytest.mark.parametrize("size", [0, -4])
def test_bad_size_is_the_libraries_error(size):
    with pytest.raises(cv2.error):
        feature.extract_feature(BGR, size)
