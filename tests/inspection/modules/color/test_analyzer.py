import cv2
import numpy as np
import pytest

from oxbel.inspection.modules.color import analyzer


def test_delta_e_is_cie76_in_opencv_lab():
    image = np.random.default_rng(0).integers(0, 256, (12, 9, 3), dtype=np.uint8)
    ref = (52.0, 10.0, -20.0)
    demap = analyzer.delta_e_map(image, ref)
    lab = cv2.cvtColor(image.astype(np.float32) / 255.0, cv2.COLOR_BGR2Lab)
    assert demap.dtype == np.float32 and demap.shape == (12, 9)
    np.testing.assert_allclose(demap, np.linalg.norm(lab - np.float32(ref), axis=2), rtol=1e-6)


def test_grey_image_and_its_own_colour():
    grey = np.full((5, 7), 128, np.uint8)
    lab = cv2.cvtColor(np.full((1, 1, 3), 128 / 255.0, np.float32), cv2.COLOR_BGR2Lab)[0, 0]
    np.testing.assert_allclose(analyzer.delta_e_map(grey, lab), np.zeros((5, 7)), atol=1e-4)


@pytest.mark.parametrize("bgr", [(0, 0, 255), (30, 200, 90), (128, 128, 128)])
def test_swatch_round_trips_the_colour(bgr, side=28):
    lab = cv2.cvtColor(np.array([[bgr]], np.float32) / 255.0, cv2.COLOR_BGR2Lab)[0, 0]
    swatch = analyzer.lab_to_bgr_swatch(lab, side)
    assert swatch.dtype == np.uint8 and swatch.shape == (side, side, 3)
    assert np.abs(swatch.astype(int) - np.array(bgr)).max() <= 1
    assert (swatch == swatch[0, 0]).all()
