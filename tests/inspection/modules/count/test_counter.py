import cv2
import numpy as np
import pytest

from oxbel.inspection.modules.count import counter

pytestmark = pytest.mark.emulated


def tray(h=256, w=256):
    """Dark squares on a light tray."""
    image = np.full((h, w), 230, np.uint8)
    for x, y in ((20, 20), (120, 30), (60, 150), (170, 170)):
        cv2.rectangle(image, (x, y), (x + 30, y + 30), 20, -1)
    return image


def test_blobs_of_a_tray_and_its_colour_copy():
    grey = tray()
    blobs = counter.detect_blobs(grey, "dark")
    assert len(blobs) == 4
    assert [b.bbox[:2] for b in blobs] == [(20, 20), (120, 30), (60, 150), (170, 170)]
    b = blobs[0]
    assert all(type(v) is int for v in (b.area, *b.bbox, *b.centroid))
    assert b == counter.Blob(b.area, b.bbox, b.centroid)
    colour = cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR)
    assert counter.detect_blobs(colour, "dark") == blobs
    # Auto finds the dark squares too: the light tray is the majority.
    assert counter.detect_blobs(grey) == blobs


def test_regions_touching_only_diagonally_are_one_blob(monkeypatch):
    cross = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (3, 3))

    def two_blocks(gap):
        # Squares grown by the opening's own element survive the opening
        # unchanged; with gap 0 they meet only diagonally (19,18)-(20,19).
        seeds = np.zeros((50, 50), np.uint8)
        seeds[12:19, 12:19] = 255
        seeds[20 + gap:27 + gap, 20 + gap:27 + gap] = 255
        return cv2.dilate(seeds, cross)

    for gap, count in ((0, 1), (1, 2)):
        mask = two_blocks(gap)
        assert cv2.connectedComponents(mask, connectivity=4)[0] - 1 == 2
        monkeypatch.setattr(counter, "_binarize", lambda gray, polarity, mask=mask: mask)
        assert len(counter.detect_blobs(np.zeros((50, 50), np.uint8), min_area_frac=0)) == count


def test_centroid_is_truncated():
    image = np.full((100, 100), 230, np.uint8)
    cv2.rectangle(image, (10, 20), (21, 40), 20, -1)  # columns 10..21: the mean column is 15.5
    [blob] = counter.detect_blobs(image, "dark")
    assert blob.centroid == (15, 30)


def test_area_limits_are_inclusive():
    image = tray()  # 256 x 256: area / total is exact in binary
    total = image.size
    area = counter.detect_blobs(image, "dark")[0].area
    areas = [b.area for b in counter.detect_blobs(image, "dark")]
    assert areas.count(area) == 4  # four equal squares

    def count(lo, hi):
        return counter.count_objects(image, polarity="dark", min_area_frac=lo, max_area_frac=hi)

    assert count(area / total, area / total) == 4
    assert count((area + 1) / total, 1.0) == 0
    assert count(0.0, (area - 1) / total) == 0
    assert count((area - 1) / total, (area + 1) / total) == 4
    # NaN limits: the lower one becomes 1 pixel, a NaN upper one keeps everything.
    assert count(float("nan"), float("nan")) == 4
    assert count(-5, float("inf")) == 4


def test_large_region_dropped_by_default_upper_limit():
    image = np.full((30, 30), 230, np.uint8)
    image[:, :20] = 20  # two thirds dark
    assert counter.detect_blobs(image, "dark") == []
    [blob] = counter.detect_blobs(image, "dark", max_area_frac=1.0)
    assert blob.area > 450


def halves(extra):
    """Half the pixels at 200, the rest at 10, plus `extra` more at 200."""
    image = np.full((10, 10), 10, np.uint8)
    image.flat[: 50 + extra] = 200
    return image


@pytest.mark.parametrize("extra, inverted", [(0, False), (1, True)])
def test_auto_inverts_only_a_strict_majority(extra, inverted, assert_identical):
    image = halves(extra)
    mask = counter._binarize(image, "auto")
    light = counter._binarize(image, "light")
    assert np.count_nonzero(light) == 50 + extra
    assert_identical(counter, mask, 255 - light if inverted else light)


@pytest.mark.parametrize("polarity, same_as", [("DARK", "dark"), ("Light", "light"), (" dark", "auto"),
                                                (None, "auto"), ("", "auto"), ("other", "auto")])
def test_polarity_words(polarity, same_as):
    image = halves(30)  # 80 % bright: auto and dark give the inverse of light
    np.testing.assert_array_equal(counter._binarize(image, polarity), counter._binarize(image, same_as))
    assert np.count_nonzero(counter._binarize(image, "light")) == 80  # light keeps its majority


def test_count_objects_forwards_and_refuses():
    image = tray()
    before = image.copy()
    assert counter.count_objects(image) == len(counter.detect_blobs(image)) == 4
    assert counter.count_objects(image=image, polarity="light") == len(counter.detect_blobs(image, "light"))
    with pytest.raises(TypeError):
        counter.count_objects(image, "dark")
    with pytest.raises(TypeError):
        counter.count_objects(image, colour="dark")
    with pytest.raises(TypeError):
        counter.detect_blobs(image, colour="dark")
    np.testing.assert_array_equal(image, before)
    assert counter._to_gray(image) is image


@pytest.mark.parametrize("image", [np.zeros((20, 20, 2), np.uint8), np.zeros((20, 20), np.float64)])
def test_odd_images_raise_opencv_errors(image):
    with pytest.raises(cv2.error):
        counter.detect_blobs(image)
