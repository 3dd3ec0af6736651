import base64
import types

import cv2
import numpy as np
import pytest

from oxbel.inspection.modules.color import overlay

OK, NG, GREY = (90, 220, 90), (90, 90, 255), (240, 240, 240)
REF_BGR, MEAS_BGR = (10, 20, 30), (200, 100, 50)


def decode(text):
    return cv2.imdecode(np.frombuffer(base64.b64decode(text), np.uint8), cv2.IMREAD_UNCHANGED)


def jet(levels):
    return cv2.applyColorMap(np.asarray(levels, np.uint8).reshape(-1, 1), cv2.COLORMAP_JET)


@pytest.fixture
def stub(monkeypatch):
    """An analyzer whose map is set per test and whose swatches are solid colours."""
    calls = types.SimpleNamespace(maps=[], swatches=[], demap=None)

    def delta_e_map(image, ref_lab):
        calls.maps.append(image)
        return calls.demap if calls.demap is not None else np.zeros(image.shape[:2], np.float32)

    def lab_to_bgr_swatch(lab, size):
        calls.swatches.append((lab, size))
        return np.full((size, size, 3), REF_BGR if lab == "ref" else MEAS_BGR, np.uint8)

    monkeypatch.setattr(overlay, "analyzer", types.SimpleNamespace(delta_e_map=delta_e_map,
                                                                   lab_to_bgr_swatch=lab_to_bgr_swatch))
    return calls


def render(image, de=2.34, tolerance=3.0, passed=True):
    return decode(overlay.render_overlay(image, "ref", "meas", de, tolerance, passed))


@pytest.mark.emulated
def test_ramp_levels_on_a_black_canvas(stub):
    image = np.zeros((200, 300, 3), np.uint8)
    demap = np.zeros((200, 300), np.float32)
    demap[100:, :60] = [0.0, 3.0, 6.0, 9.0, -1.0, np.nan] * 10
    stub.demap = demap
    out = render(image, tolerance=3)
    heat = jet([0, 127, 255, 255, 0, 0])
    expected = cv2.addWeighted(np.zeros_like(heat), 0.65, heat, 0.35, 0)
    np.testing.assert_array_equal(out[150, :6], expected[:, 0])


@pytest.mark.emulated
@pytest.mark.parametrize("passed, frame", [(True, OK), ("yes", OK), (False, NG), (0, NG)])
def test_swatches_and_frames(stub, passed, frame):
    out = render(np.zeros((480, 640, 3), np.uint8), passed=passed)
    assert stub.swatches == [("ref", 64), ("meas", 64)]
    # Swatches replace the pixels inside their frames; frames sit on their edges.
    assert (out[7:70, 7:70] == REF_BGR).all() and (out[8:69, 78:139] == MEAS_BGR).all()
    assert tuple(out[6, 30]) == GREY and tuple(out[70, 30]) == GREY
    assert tuple(out[6, 100]) == frame and tuple(out[70, 100]) == frame and tuple(out[40, 140]) == frame


@pytest.mark.parametrize("h, w, drawn, side", [(40, 100, True, 28), (33, 100, False, 28), (40, 73, False, 28),
                                               (300, 400, True, 40), (300, 1000, True, 64)])
def test_swatches_only_where_they_fit(stub, h, w, drawn, side):
    out = render(np.zeros((h, w, 3), np.uint8), passed=False)
    assert stub.swatches == [("ref", side), ("meas", side)]  # both asked for either way
    assert (tuple(out[8, 8]) == REF_BGR) is drawn
    assert (out[: min(h, 40), : 2 * side + 18] == GREY).all(axis=-1).any() is np.bool_(drawn)


@pytest.mark.emulated
@pytest.mark.parametrize("shape, dtype", [((240, 317, 3), np.float32), ((240, 317), np.float32),
                                          ((241, 333, 3), np.float64), ((200, 300, 3), np.float16),
                                          # past a million pixels: rows shared out among threads
                                          ((1001, 1003, 3), np.float32)])
def test_heat_pixels_equal_opencv_blend(stub, shape, dtype, assert_identical):
    rng = np.random.default_rng(sum(shape))
    image = rng.integers(0, 256, shape, dtype=np.uint8)
    before = image.copy()
    stub.demap = (rng.random(shape[:2]) * 8 - 1).astype(dtype)
    out = render(image, tolerance=2.5)
    canvas = image if image.ndim == 3 else cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
    norm = np.clip(stub.demap / 5.0 * 255.0, 0, 255).astype(np.uint8)
    expected = cv2.addWeighted(canvas, 0.65, cv2.applyColorMap(norm, cv2.COLORMAP_JET), 0.35, 0)
    # Below the swatch labels and above the value line.
    assert_identical(overlay, out[100:-40], expected[100:-40])
    assert out.shape == (*shape[:2], 3)
    np.testing.assert_array_equal(image, before)
    assert stub.maps[0] is image  # the image as given, grey stays grey


@pytest.mark.emulated
def test_zero_tolerance_puts_any_difference_on_top(stub):
    stub.demap = np.full((100, 100), 1e-3, np.float32)
    out = render(np.zeros((100, 100, 3), np.uint8), tolerance=0)
    top = cv2.addWeighted(np.zeros((1, 1, 3), np.uint8), 0.65, jet([255]), 0.35, 0)
    assert tuple(out[60, 50]) == tuple(top[0, 0])


@pytest.mark.parametrize("de, tolerance, passed, label", [
    (2.34, 3.0, True, "dE=2.3 / tol=3"), (0.25, 2.5, False, "dE=0.2 / tol=2"), (2, 3.5, True, "dE=2.0 / tol=4"),
])
def test_value_line(stub, monkeypatch, de, tolerance, passed, label):
    drawn = []
    real = cv2.putText
    monkeypatch.setattr(cv2, "putText", lambda img, text, org, *a: (drawn.append((text, org, a[2])),
                                                                   real(img, text, org, *a))[1])
    render(np.zeros((480, 640, 3), np.uint8), de, tolerance, passed)
    colour = OK if passed else NG
    assert drawn == [("REF", (6, 84), GREY), ("MEAS", (76, 84), colour), (label, (8, 470), colour)]


@pytest.mark.parametrize("demap, swatch, de, tolerance, error", [
    (np.zeros((10, 10), np.float32), 64, 1.0, 1.0, cv2.error),   # map of the wrong shape
    (None, 30, 1.0, 1.0, ValueError),                            # swatch of the wrong size
    (None, 64, "x", 1.0, ValueError),                            # de that is not a number
    (None, 64, 1.0, "x", ValueError),                            # tolerance that is not a number
])
def test_errors_pass_through(stub, monkeypatch, demap, swatch, de, tolerance, error):
    stub.demap = demap
    monkeypatch.setattr(overlay.analyzer, "lab_to_bgr_swatch",
                        lambda lab, size: np.zeros((swatch, swatch, 3), np.uint8))
    with pytest.raises(error):
        overlay.render_overlay(np.zeros((480, 640, 3), np.uint8), "ref", "meas", de, tolerance, True)


def test_four_channel_image_fails_in_the_blend(stub):
    with pytest.raises(cv2.error):
        overlay.render_overlay(np.zeros((100, 100, 4), np.uint8), "ref", "meas", 1.0, 1.0, True)


@pytest.mark.emulated
def test_real_analyzer_end_to_end():
    image = np.zeros((120, 200, 3), np.uint8)
    image[:, 100:] = (0, 0, 200)
    out = decode(overlay.render_overlay(image, (0.0, 0.0, 0.0), (50.0, 60.0, 40.0), 55.0, 3.0, False))
    assert out.shape == (120, 200, 3)
    # Black matches the reference (blue end of the map); the red half is far from it (red end).
    assert out[80, 50, 0] > out[80, 50, 2] and out[80, 150, 2] > out[80, 150, 0]


def test_process_with_row_helpers_exits_cleanly(exits_cleanly):
    # Frames past a million pixels run on the kept helper threads, which
    # must not stand in the way of the interpreter's exit.
    exits_cleanly(
        "import numpy as np\n"
        "from oxbel.inspection.modules.color import overlay\n"
        "img = np.zeros((1200, 1000, 3), np.uint8)\n"
        "for _ in range(5): overlay.render_overlay(img, (0, 0, 0), (1, 1, 1), 1.0, 2.0, True)\n"
        "print('exiting')\n")
