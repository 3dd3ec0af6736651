import base64

import cv2
import numpy as np
import pytest

from oxbel.management import roi as roi_module
from oxbel.management.roi import apply_roi, render_zone_map
from oxbel.utils import imaging

pytestmark = pytest.mark.emulated

H, W = 480, 640
ALL = slice(None)


@pytest.fixture
def frame():
    """640 x 480 BGR frame whose pixels tell where they came from."""
    rows, cols = np.mgrid[0:H, 0:W]
    return np.dstack([rows % 256, cols % 256, (rows + cols) % 256]).astype(np.uint8)


# ----------------------------------------------------------------- apply_roi

@pytest.mark.parametrize("roi, rows, cols", [
    ({"x": 100, "y": 50, "w": 200, "h": 100}, slice(50, 150), slice(100, 300)),
    ({"x": 600, "w": 100}, ALL, slice(600, 640)),             # clamped at the right edge
    ({"y": 430, "h": 100}, slice(430, 480), ALL),             # ... and at the bottom
    ({"x": -10, "w": 100}, ALL, slice(0, 100)),               # full width counted from column 0
    ({"y": -10, "h": 20}, slice(0, 20), ALL),
    ({"x": -50, "w": 30}, ALL, slice(0, 30)),                 # wholly left: moved to column 0
    ({"y": -500, "h": 5}, slice(0, 5), ALL),
    ({"x": 639, "y": 479}, slice(479, 480), slice(639, 640)),
    ({"x": 0, "y": 0, "w": 640, "h": 480}, ALL, ALL),
    ({"label": "no keys"}, ALL, ALL),
    ({"x": "10", "y": 5.9}, slice(5, 480), slice(10, 640)),   # host's int(): text and truncation
    ({"x": -3.7, "w": 10.9}, ALL, slice(0, 10)),
    ({"x": True, "w": 2}, ALL, slice(1, 3)),
    ({"x": -10**40, "w": 10**40, "h": 10**30}, ALL, ALL),     # beyond 64 bits
])
def test_region_is_a_view_of_the_frame(frame, roi, rows, cols):
    out = apply_roi(frame, roi)
    assert out is not frame
    assert np.shares_memory(out, frame)
    assert np.array_equal(out, frame[rows, cols])


@pytest.mark.parametrize("roi", [
    None, {}, 0, "",
    {"x": 700}, {"x": 640}, {"y": 480}, {"x": 10**40},        # at or past the right/bottom edge
    {"w": 0}, {"w": -5}, {"h": 0}, {"y": 10, "h": -10**40},   # empty box
])
def test_falsy_or_empty_region_returns_the_frame_itself(frame, roi):
    assert apply_roi(frame, roi) is frame


def test_falsy_region_does_not_look_at_the_image():
    sentinel = object()
    assert apply_roi(sentinel, None) is sentinel
    assert apply_roi(image=sentinel, roi={}) is sentinel


def test_writes_into_the_region_reach_the_frame(frame):
    out = apply_roi(frame, {"x": 100, "y": 50, "w": 200, "h": 100})
    out[:] = 7
    assert np.all(frame[50:150, 100:300] == 7)
    assert frame[49, 100, 0] != 7 and frame[50, 300, 1] != 7


def test_grey_frame_stays_two_dimensional(frame):
    grey = np.ascontiguousarray(frame[:, :, 2])
    out = apply_roi(grey, {"x": 600, "y": -5, "w": 100, "h": 10})
    assert out.shape == (10, 40)
    assert np.array_equal(out, grey[0:10, 600:640])


@pytest.mark.parametrize("image, roi, error", [
    ("frame", {"w": None}, TypeError),                       # present None is not the default
    ("frame", {"x": "abc"}, ValueError),
    ("frame", {"y": "5.5"}, ValueError),
    ("frame", {"x": float("nan")}, ValueError),
    ("frame", {"h": float("inf")}, OverflowError),
    ("frame", [("x", 1)], AttributeError),                   # truthy but not a dictionary
    (np.zeros(5, np.uint8), {"x": 1}, IndexError),           # fewer than two dimensions
])
def test_bad_regions_fail_with_the_hosts_own_errors(frame, image, roi, error):
    with pytest.raises(error):
        apply_roi(frame if isinstance(image, str) else image, roi)


# ------------------------------------------------------------ render_zone_map

NG, OK, ERROR, GREY = (90, 90, 255), (0, 255, 255), (71, 181, 255), (200, 200, 200)


def _decoded(text):
    return imaging.decode_image(base64.b64decode(text, validate=True))


def _drawn(canvas, *marks):
    """The canvas with each (pt1, pt2, colour, label) drawn by hand, in order."""
    canvas = canvas.copy()
    for pt1, pt2, color, label in marks:
        cv2.rectangle(canvas, pt1, pt2, color, 2)
        cv2.putText(canvas, label, (pt1[0] + 4, pt1[1] + 18), cv2.FONT_HERSHEY_SIMPLEX, 0.55, color, 2, cv2.LINE_AA)
    return canvas


def test_verdict_colours():
    assert roi_module._VERDICT_COLOR == {"OK": OK, "NG": NG, "ERROR": ERROR}
    assert roi_module.encode_png_b64 is imaging.encode_png_b64


@pytest.mark.parametrize("zones, marks", [
    ([{"name": "A", "verdict": "NG", "roi": {"x": 100, "y": 100, "w": 200, "h": 100}}],
     [((100, 100), (300, 200), NG, "A: NG")]),
    ([{"name": "cap", "roi": {"x": 10, "y": 20, "w": 50, "h": 60}}],          # no verdict: yellow, empty text
     [((10, 20), (60, 80), OK, "cap: ")]),
    ([{"name": 3, "verdict": "MAYBE", "roi": {"x": 5, "y": 5}}],              # unknown verdict: grey
     [((5, 5), (640, 480), GREY, "3: MAYBE")]),
    ([{"verdict": "ERROR"}], [((1, 1), (639, 479), ERROR, ": ERROR")]),       # no roi: whole canvas
    ([{"name": "z", "verdict": "OK", "roi": {}}], [((1, 1), (639, 479), OK, "z: OK")]),
    ([{"name": "far", "verdict": "NG", "roi": {"x": 700, "y": 10, "w": 50, "h": 50}}],  # drawn, clipped
     [((700, 10), (640, 60), NG, "far: NG")]),
    ([{"name": "L", "verdict": "NG", "roi": {"x": -20, "y": -5, "w": 80, "h": 40}}],    # clamped corner
     [((0, 0), (80, 40), NG, "L: NG")]),
    ([{"name": "a", "verdict": "NG", "roi": {"x": 50, "y": 50, "w": 200, "h": 200}},    # later on top
      {"name": "b", "verdict": "OK", "roi": {"x": 40, "y": 40, "w": 100, "h": 100}}],
     [((50, 50), (250, 250), NG, "a: NG"), ((40, 40), (140, 140), OK, "b: OK")]),
])
def test_zone_map_geometry_colours_and_labels(frame, zones, marks):
    before = frame.copy()
    picture = _decoded(render_zone_map(frame, zones))
    assert np.array_equal(picture, _drawn(frame, *marks))
    assert np.array_equal(frame, before)


def test_zone_map_pixels_on_a_black_frame():
    black = np.zeros((H, W, 3), np.uint8)
    picture = _decoded(render_zone_map(black, [
        {"name": "A", "verdict": "NG", "roi": {"x": 100, "y": 100, "w": 200, "h": 100}},
        {"name": "B", "verdict": "ERROR", "roi": {"x": 300, "y": 150, "w": 100, "h": 100}},
        {"name": "C", "verdict": "OK"},
    ]))
    assert tuple(picture[150, 100]) == NG and tuple(picture[100, 200]) == NG
    assert tuple(picture[200, 300]) == ERROR          # B's left edge is over A's right edge
    assert tuple(picture[1, 320]) == OK and tuple(picture[240, 639]) == OK
    assert not picture[240, 320].any()                # inside, nothing drawn
    label = picture[100:120, 104:160]                 # "A: NG" sits on the baseline at y + 18
    assert (label == NG).all(axis=2).any()
    assert not picture[121:140, 104:160].any()


def test_zone_map_of_a_grey_image_is_bgr_and_leaves_the_input_alone(frame):
    grey = np.ascontiguousarray(frame[:, :, 1])
    before = grey.copy()
    assert np.array_equal(_decoded(render_zone_map(grey, [])), cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR))
    picture = _decoded(render_zone_map(image=grey, zones=iter([{"name": "g", "verdict": "NG"}])))
    assert np.array_equal(picture, _drawn(cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR), ((1, 1), (639, 479), NG, "g: NG")))
    assert np.array_equal(grey, before)


def test_zone_map_of_no_zones_is_the_frame(frame):
    assert render_zone_map(frame, []) == imaging.encode_png_b64(frame)


def test_zone_map_is_encoded_by_the_name_imported_into_the_module(frame, monkeypatch):
    canvases = []
    monkeypatch.setattr(roi_module, "encode_png_b64", lambda img: canvases.append(img) or "png")
    assert render_zone_map(frame, [{"verdict": "NG"}]) == "png"
    (canvas,) = canvases
    assert canvas is not frame and tuple(canvas[1, 320]) == NG


@pytest.mark.parametrize("zones, error", [
    ([{"verdict": "NG"}, {"roi": {"x": None}}], TypeError),
    ([{"roi": {"w": "wide"}}], ValueError),
    ([["not", "a", "zone"]], AttributeError),
    ([{"verdict": ["unhashable"]}], TypeError),
])
def test_bad_zones_fail_with_the_hosts_own_errors(frame, zones, error):
    before = frame.copy()
    with pytest.raises(error):
        render_zone_map(frame, zones)
    assert np.array_equal(frame, before)
