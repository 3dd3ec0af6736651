import cv2
import numpy as np
import pytest

from oxbel.inspection.detect import Detection
from oxbel.inspection.modules.object_detect import crop

pytestmark = pytest.mark.emulated


def frame(h=100, w=100, channels=None):
    shape = (h, w) if channels is None else (h, w, channels)
    return (np.arange(np.prod(shape)) % 251).astype(np.uint8).reshape(shape)


@pytest.mark.parametrize("xyxy, pad, rows, cols", [
    ((10, 10, 20, 30), 0.25, (5, 35), (8, 22)),          # 2.5 -> 2 (half-even), 5
    ((10, 10, 24, 20), 0.25, (8, 22), (6, 28)),           # 3.5 -> 4
    ((0.9, 0.9, 10.9, 10.9), 0, (0, 10), (0, 10)),         # truncated toward zero
    ((-5, -5, 10, 10), 0, (0, 10), (0, 10)),               # clamped at the top-left
    ((-1.7, 0, 10, 10), 0, (0, 10), (0, 10)),
    ((10, 10, 12, 20), 0, (10, 20), (10, 12)),             # 2 px wide: kept
    ((10, 10, 30, 30), -0.25, (15, 25), (15, 25)),         # a negative pad shrinks
    ((-10**300, -10**300, 10**300, 10**300), 0, (0, 100), (0, 100)),
    ((-1e300, -1e300, 1e300, 1e300), 0.5, (0, 100), (0, 100)),
])
def test_crop_bbox_table(xyxy, pad, rows, cols):
    for image in (frame(), frame(channels=3)):
        patch = crop.crop_bbox(image, xyxy, pad)
        np.testing.assert_array_equal(patch, image[rows[0]:rows[1], cols[0]:cols[1]])
        assert patch.dtype == image.dtype and not np.shares_memory(patch, image)


@pytest.mark.parametrize("xyxy", [(10, 10, 11, 20), (100, 0, 120, 10), (0, 100, 10, 120), (20, 0, 10, 10),
                                  (10**300, 0, 10**301, 10)])
def test_crop_bbox_too_small_is_none(xyxy):
    assert crop.crop_bbox(frame(), xyxy) is None


@pytest.mark.parametrize("xyxy, pad, error", [
    ((1, 2, 3), 0, ValueError), ((1, 2, 3, 4, 5), 0, ValueError),
    ((float("nan"), 0, 10, 10), 0, ValueError), ((0, 0, float("inf"), 10), 0, OverflowError),
    ((0, 0, 10, 10), float("nan"), ValueError), ((0, 0, 10, 10), float("inf"), OverflowError),
])
def test_crop_bbox_bad_numbers(xyxy, pad, error):
    with pytest.raises(error):
        crop.crop_bbox(frame(), xyxy, pad)


SQUARE = [(0, 0), (10, 0), (10, 10), (0, 10)]


@pytest.mark.parametrize("corners", [SQUARE, SQUARE[::-1], SQUARE[2:] + SQUARE[:2], [v for p in SQUARE for v in p]])
def test_crop_obb_square_in_any_order(corners):
    image = frame(40, 40, 3)
    patch = crop.crop_obb(image, corners)
    src = np.float32(SQUARE)
    dst = np.float32([(0, 0), (9, 0), (9, 9), (0, 9)])
    expected = cv2.warpPerspective(image, cv2.getPerspectiveTransform(src, dst), (10, 10))
    np.testing.assert_array_equal(patch, expected)


def test_crop_obb_pad_grows_about_the_mean():
    image = np.full((40, 40), 200, np.uint8)
    patch = crop.crop_obb(image, SQUARE, 0.2)
    assert patch.shape == (12, 12)
    assert (patch[0] == 0).all() and (patch[:, 0] == 0).all() and patch[6, 6] == 200
    # A pad at or below zero leaves the oriented box alone.
    assert crop.crop_obb(image, SQUARE, -0.25).shape == (10, 10)


def test_crop_obb_outside_and_collapsed():
    far = [(500, 500), (520, 500), (520, 510), (500, 510)]
    patch = crop.crop_obb(frame(channels=3), far)
    assert patch.shape == (10, 20, 3) and not patch.any()
    assert crop.crop_obb(frame(), [(5, 5)] * 4) is None


@pytest.mark.parametrize("corners, error", [
    ([(0, 0), (1e6, 0), (1e6, 1e6), (0, 1e6)], "1000000 \u00d7 1000000"),  # a corrupt box
    ([(0, 0), (40000, 0), (40000, 2), (0, 2)], "40000 \u00d7 2"),           # one side too long
    ([(0, 0), (3000, 0), (3000, 3000), (0, 3000)], "3000 \u00d7 3000"),      # over 4 x a small frame
])
def test_crop_obb_refuses_giant_boxes(corners, error):
    with pytest.raises(ValueError, match=error):
        crop.crop_obb(frame(), corners)


def test_crop_obb_large_frame_allows_large_box():
    image = np.zeros((1100, 1100), np.uint8)
    assert crop.crop_obb(image, [(0, 0), (2000, 0), (2000, 2000), (0, 2000)]).shape == (2000, 2000)


@pytest.mark.parametrize("corners, pad, error", [
    ([0] * 6, 0, ValueError), ([(float("nan"), 0), (10, 0), (10, 10), (0, 10)], 0, ValueError),
    ([(float("inf"), 0), (10, 0), (10, 10), (0, 10)], 0, (ValueError, OverflowError)),
    (SQUARE, float("nan"), ValueError), (SQUARE, float("inf"), (ValueError, OverflowError)),
])
def test_crop_obb_bad_numbers(corners, pad, error):
    with pytest.raises(error):
        crop.crop_obb(frame(), corners, pad)


def test_scale_and_order_helpers():
    pts = np.float32(SQUARE)
    assert crop._scale_about_center(pts, 0) is pts and crop._scale_about_center(pts, -1) is pts
    scaled = crop._scale_about_center(pts, 0.2)
    assert scaled.dtype == np.float32
    np.testing.assert_array_equal(scaled, np.float32([(-1, -1), (11, -1), (11, 11), (-1, 11)]))
    shuffled = np.float32([(10, 10), (0, 10), (10, 0), (0, 0)])
    np.testing.assert_array_equal(crop._order_corners(shuffled), pts)
    # At 45 degrees the extremes tie: the first point in input order wins, and may fill two roles.
    diamond = np.float32([(5, 0), (10, 5), (5, 10), (0, 5)])
    np.testing.assert_array_equal(crop._order_corners(diamond), np.float32([(5, 0), (5, 0), (10, 5), (5, 10)]))


def test_crop_detection_switch():
    image = frame(channels=3)
    det = Detection(0, "person", 0.9, (10, 10, 30, 20))
    np.testing.assert_array_equal(crop.crop_detection(image, det, "obb"), image[10:20, 10:30])
    rotated = Detection(0, "person", 0.9, (10, 10, 30, 20), obb=SQUARE)
    assert crop.crop_detection(image, rotated, "obb").shape == (10, 10, 3)
    for mode in ("bbox", "OBB", "other"):
        assert crop.crop_detection(image, rotated, mode, pad=0.0).shape == (10, 20, 3)
    with pytest.raises(ValueError):
        crop.crop_detection(image, Detection(0, "p", 0.9, (10, 10, 30, 20), obb=[0] * 6), "obb")

    class NoObb:
        xyxy = (10, 10, 30, 20)

        @property
        def obb(self):
            raise AssertionError("obb read in bbox mode")

    assert crop.crop_detection(image, NoObb()).shape == (10, 20, 3)
