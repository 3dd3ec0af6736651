import base64

import cv2
import numpy as np
import pytest

from oxbel.utils import imaging

from ..conftest import png_of_zeros

pytestmark = pytest.mark.emulated

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _frame(shape, dtype=np.uint8, seed=0):
    rng = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.floating):
        return rng.random(shape, dtype=np.float32).astype(dtype)
    return rng.integers(0, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True)


def _reference_gray(img, size=256):
    gray = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY) if img.ndim == 3 else img
    return cv2.resize(gray, (size, size), interpolation=cv2.INTER_AREA).astype(np.float32) / 255.0


def _png_bytes(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


# ------------------------------------------------------------------ PNG text

@pytest.mark.parametrize("shape", [(48, 64, 3), (48, 64), (1, 1, 3)])
def test_png_text_round_trip(shape):
    img = _frame(shape)
    before = img.copy()
    text = imaging.encode_png_b64(img)
    assert type(text) is str
    assert text.isascii() and "\n" not in text and not text.startswith("data:")
    data = _png_bytes(text)  # strict standard alphabet with padding
    assert data.startswith(PNG_SIGNATURE)
    assert text == base64.b64encode(cv2.imencode(".png", img)[1].tobytes()).decode("ascii")
    assert np.array_equal(img, before)

    decoded = imaging.decode_image(data)
    assert decoded.dtype == np.uint8 and decoded.shape == shape[:2] + (3,)
    expected = img if img.ndim == 3 else np.repeat(img[:, :, None], 3, axis=2)
    assert np.array_equal(decoded, expected)


def test_png_with_alpha_decodes_to_three_channels():
    bgra = _frame((20, 30, 4))
    decoded = imaging.decode_image(_png_bytes(imaging.encode_png_b64(bgra)))
    assert np.array_equal(decoded, bgra[:, :, :3])


def test_encoder_failure_flag_is_reported(monkeypatch):
    monkeypatch.setattr(cv2, "imencode", lambda ext, img: (False, np.zeros(0, np.uint8)))
    with pytest.raises(ValueError, match=r"^PNG encode failed$"):
        imaging.encode_png_b64(_frame((4, 4)))


# -------------------------------------------------------------------- decode

@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8)])
def test_decode_accepts_any_byte_buffer(wrap):
    img = _frame((10, 12, 3))
    data = cv2.imencode(".bmp", img)[1].tobytes()
    assert np.array_equal(imaging.decode_image(wrap(data)), img)


def test_decode_reads_the_callers_buffer_in_place(monkeypatch):
    buf = bytearray(cv2.imencode(".png", _frame((8, 8, 3)))[1].tobytes())
    seen = []
    real = cv2.imdecode

    def spy(data, flags):
        seen.append((data, flags))
        return real(data, flags)

    monkeypatch.setattr(cv2, "imdecode", spy)
    imaging.decode_image(buf)
    ((data, flags),) = seen
    assert flags == cv2.IMREAD_COLOR
    assert data.dtype == np.uint8 and data.ndim == 1
    assert np.shares_memory(data, np.frombuffer(buf, np.uint8))


@pytest.mark.parametrize("data", [b"not an image at all", PNG_SIGNATURE + b"\0" * 40])
def test_decode_refuses_what_is_no_image(data):
    with pytest.raises(ValueError, match=r"^image decode failed: unsupported format or corrupt data$"):
        imaging.decode_image(data)


@pytest.mark.parametrize("decode", [imaging.decode_image, imaging.decode_bounded])
@pytest.mark.parametrize("empty", [b"", bytearray(), memoryview(b""), np.zeros(0, np.uint8)],
                         ids=["bytes", "bytearray", "memoryview", "array"])
def test_empty_bytes_are_a_value_error_not_the_decoders_assertion(decode, empty):
    with pytest.raises(ValueError, match=r"^the image is empty \(0 bytes\): there is nothing to decode$"):
        decode(empty)


def test_a_small_file_of_a_huge_picture_is_refused_before_decoding(monkeypatch):
    data = png_of_zeros(16000, 16000)
    assert len(data) < 1 << 20
    monkeypatch.setattr(cv2, "imdecode", lambda *a: pytest.fail("decoded"))
    with pytest.raises(ValueError, match=r"^image of 16000 x 16000 pixels is larger than this site takes "
                                         r"\(100 megapixels; site.yaml: site.max_image_megapixels\)$"):
        imaging.decode_image(data)


# Each format's header is read for the size, so the bound holds before the
# decoder allocates anything; one pixel below it the picture decodes.
@pytest.mark.parametrize("ext", [".png", ".jpg", ".bmp", ".webp", ".tiff", ".ppm", ".pgm", ".pbm", ".pam", ".pfm",
                                 ".ras", ".jp2", ".hdr"])
def test_pixel_limit_per_format(monkeypatch, ext):
    from oxbel import config

    img = _frame((60, 90, 3))
    if ext == ".pfm":
        img = img.astype(np.float32) / 255
    elif ext in (".pgm", ".pbm"):
        img = np.ascontiguousarray(img[:, :, 0])
    data = cv2.imencode(ext, img)[1].tobytes()
    monkeypatch.setattr(config, "limit", lambda key: 90 * 60 / 1e6)
    assert imaging.decode_image(data).shape == (60, 90, 3)
    monkeypatch.setattr(config, "limit", lambda key: 90 * 60 / 1e6 - 1e-6)
    monkeypatch.setattr(cv2, "imdecode", lambda *a: pytest.fail("decoded"))
    with pytest.raises(ValueError, match=r"^image of 90 x 60 pixels is larger than this site takes"):
        imaging.decode_image(data)


def test_pixel_limit_is_a_site_setting(tmp_path, monkeypatch):
    site = tmp_path / "site.yaml"
    site.write_text("site:\n  max_image_megapixels: 0.001\n")
    monkeypatch.setenv("OXBEL_CONFIG", str(site))
    with pytest.raises(ValueError, match=r"\(0.001 megapixels"):
        imaging.decode_image(cv2.imencode(".png", _frame((40, 40, 3)))[1])


# ----------------------------------------------------------- grey features

@pytest.mark.parametrize("shape, dtype, size", [
    ((480, 640, 3), np.uint8, 256),
    ((480, 640), np.uint8, 64),
    ((37, 53, 3), np.uint8, 101),     # enlarged, odd sizes
    ((480, 640, 4), np.uint8, 32),    # BGRA goes through the BGR conversion
    ((60, 80, 3), np.uint16, 16),
    ((60, 80), np.float32, 16),
])
def test_gray_features_match_the_opencv_numpy_formulation(shape, dtype, size, assert_identical):
    img = _frame(shape, dtype)
    before = img.copy()
    out = imaging.to_gray_resized(img, size)
    expected = _reference_gray(img, size)
    assert out.dtype == np.float32 and out.shape == (size, size)
    assert_identical(imaging, out, expected)
    assert np.array_equal(img, before)


def test_every_8bit_value_scales_exactly_as_numpy_does():
    ramp = np.arange(256, dtype=np.uint8).reshape(16, 16)
    out = imaging.to_gray_resized(ramp, 16)  # same size: the resize changes nothing
    assert out.tobytes() == (ramp.astype(np.float32) / 255.0).tobytes()


@pytest.mark.parametrize("value, expected", [(255, 1.0), (0, 0.0)])
def test_gray_features_of_flat_frames(value, expected):
    out = imaging.to_gray_resized(np.full((480, 640, 3), value, np.uint8))
    assert out.shape == (256, 256) and np.all(out == expected)


def test_arguments_by_keyword():
    img = _frame((30, 40, 3))
    assert imaging.to_gray_resized(img=img, size=8).shape == (8, 8)
    assert imaging.encode_png_b64(img=img) == imaging.encode_png_b64(img)
    assert imaging.decode_image(buf=cv2.imencode(".png", img)[1]).shape == (30, 40, 3)
    assert imaging.validate_image(img=img) is None


@pytest.mark.parametrize("call", [
    lambda: imaging.to_gray_resized(_frame((20, 20, 2)), 8),      # no BGR-to-grey for 2 channels
    lambda: imaging.to_gray_resized(_frame((20, 20, 3)), 0),
    lambda: imaging.to_gray_resized(_frame((20, 20, 3)), 8.5),
    lambda: imaging.to_gray_resized(_frame((20, 20, 3), np.float64), 8),
    lambda: imaging.encode_png_b64(_frame((20, 20, 2))),          # rejected outright by the encoder
    lambda: imaging.encode_png_b64(np.zeros((0, 4), np.uint8)),
])
def test_opencv_errors_reach_the_caller_unchanged(call):
    with pytest.raises(cv2.error):
        call()


# ---------------------------------------------------------------- validate

class _Frame(np.ndarray):
    pass


@pytest.mark.parametrize("img, error, message", [
    ([[1, 2], [3, 4]], TypeError, "image must be an np.ndarray, got <class 'list'>"),
    (None, TypeError, "image must be an np.ndarray, got <class 'NoneType'>"),
    (b"\x89PNG", TypeError, "image must be an np.ndarray, got <class 'bytes'>"),
    (np.zeros(5), ValueError, "bad image rank: ndim=1"),
    (np.zeros(0), ValueError, "bad image rank: ndim=1"),     # rank is tested before emptiness
    (np.zeros((2, 2, 2, 2)), ValueError, "bad image rank: ndim=4"),
    (np.float64(1.0), TypeError, "image must be an np.ndarray, got <class 'numpy.float64'>"),
    (np.array(3), ValueError, "bad image rank: ndim=0"),
    (np.zeros((0, 10)), ValueError, "empty image"),
    (np.zeros((10, 10, 0), np.uint8), ValueError, "empty image"),
])
def test_validate_image_refuses(img, error, message):
    with pytest.raises(error) as caught:
        imaging.validate_image(img)
    assert type(caught.value) is error and str(caught.value) == message


@pytest.mark.parametrize("img", [
    np.zeros((100, 100), np.float64),
    np.zeros((4, 4, 1), np.uint16),
    np.zeros((4, 4, 4), np.uint8),
    np.zeros((3, 5), np.uint8)[:, ::2],
    np.zeros((4, 4, 3), np.uint8).view(_Frame),
])
def test_validate_image_accepts_any_element_type_and_channel_count(img):
    assert imaging.validate_image(img) is None
