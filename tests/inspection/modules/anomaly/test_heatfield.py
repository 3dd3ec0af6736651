import base64

import cv2
import numpy as np
import pytest

from oxbel.inspection.modules.anomaly import heatfield

pytestmark = pytest.mark.emulated


def _reference(image, score_map, threshold):
    h, w = image.shape[:2]
    resized = cv2.resize(score_map, (w, h), interpolation=cv2.INTER_LINEAR)
    norm = np.clip(resized / max(2.0 * threshold, 1e-6), 0.0, 1.0)
    heat = cv2.applyColorMap((norm * 255).astype(np.uint8), cv2.COLORMAP_JET)
    base = image if image.ndim == 3 else cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
    return cv2.addWeighted(base, 0.6, heat, 0.4, 0)


def _decoded(text):
    return cv2.imdecode(np.frombuffer(base64.b64decode(text, validate=True), np.uint8), cv2.IMREAD_UNCHANGED)


def _image(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


def _map(shape, dtype=np.float32, seed=1, scale=1.0):
    return (np.random.default_rng(seed).random(shape) * scale).astype(dtype)


NAN_CELL = _map((8, 8))
NAN_CELL[3, 4] = np.nan


@pytest.mark.parametrize(
    "image, score_map, threshold",
    [
        (_image((48, 64, 3)), _map((48, 64)), 0.25),            # same size still goes through the resize
        (_image((64, 64, 3)), _map((4, 4)), 0.3),               # coarse grid stretched smoothly
        (_image((4, 6, 3)), _map((2, 3)), 0.5),
        (_image((40, 30)), _map((7, 5)), 0.2),                  # grey image gets three channels
        (_image((33, 47, 3)), _map((9, 9), np.float64), 0.4),   # computed in float64
        (_image((16, 16, 3)), _map((5, 5), np.float64) - 0.5, 0.1),  # negative scores: dark blue
        (_image((32, 32, 3)), NAN_CELL, 0.3),                   # a NaN draws 0, as NumPy's cast does here
        (_image((20, 24, 3)), _map((6, 6)), 0.0),               # floor 1e-6: everything full red
        (_image((20, 24, 3)), _map((6, 6)), -1.0),
        (_image((20, 24, 3)), _map((6, 6), scale=1e-6), 4e-7),
        (_image((20, 24, 3)), _map((6, 6)), np.float32(0.3)),   # NumPy scalars keep their promotion
        (_image((20, 24, 3)), _map((6, 6)), np.float64(0.3)),
        (_image((20, 24, 3)), _map((6, 6), np.uint8, scale=255), 40),  # integer map, integer threshold
    ],
)
def test_overlay_pixels_equal_the_opencv_chain(image, score_map, threshold, assert_identical):
    image_before, map_before = image.copy(), score_map.copy()
    with np.errstate(invalid="ignore"):
        expected = _reference(image, score_map, threshold)
    decoded = _decoded(heatfield.render_overlay(image, score_map, threshold))
    assert decoded.shape == image.shape[:2] + (3,)
    assert_identical(heatfield, decoded, expected)
    np.testing.assert_array_equal(image, image_before)
    np.testing.assert_array_equal(score_map, map_before)


@pytest.mark.parametrize("value, level", [(0.5, 127), (1.0, 255), (7.0, 255), (-3.0, 0), (0.2, 51)])
def test_threshold_sits_at_the_middle_of_the_scale(value, level):
    image = np.zeros((6, 5, 3), np.uint8)
    score_map = np.full((6, 5), value, np.float32)
    heat = cv2.applyColorMap(np.full((6, 5), level, np.uint8), cv2.COLORMAP_JET)
    expected = cv2.addWeighted(image, 0.6, heat, 0.4, 0)
    np.testing.assert_array_equal(_decoded(heatfield.render_overlay(image, score_map, threshold=0.5)), expected)


def test_threshold_is_taken_as_a_number_not_converted():
    with pytest.raises(TypeError):
        heatfield.render_overlay(_image((4, 4, 3)), _map((2, 2)), "0.5")


@pytest.mark.parametrize("image, score_map", [
    (_image((8, 8, 4)), _map((2, 2))),                       # base and heat differ in channels
    (_image((8, 8, 3)), np.zeros((0, 3), np.float32)),       # nothing to resize
])
def test_library_errors_reach_the_caller(image, score_map):
    with pytest.raises(cv2.error):
        heatfield.render_overlay(image, score_map, 0.5)


def test_encoder_is_looked_up_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(heatfield, "encode_png_b64", lambda img: seen.append(img.shape) or "captured")
    assert heatfield.render_overlay(_image((4, 6)), _map((2, 3)), 0.5) == "captured"
    assert seen == [(4, 6, 3)]
