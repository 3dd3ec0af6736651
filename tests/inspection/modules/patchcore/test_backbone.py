"""The DINOv2 backbone on real ONNX Runtime sessions of tiny models: one load
per key, the provider read back, and features bit-identical to the cv2/NumPy
formulation."""

import logging
import threading
import time

import cv2
import numpy as np
import pytest

from oxbel import weights
from oxbel.inspection.modules.patchcore import backbone
from oxbel.inspection.modules.patchcore.backbone import (BackboneError, DinoV2Extractor, _avg_pool_same,
                                                         get_extractor, onnx_filename)

from ....conftest import threads_started_on_one_processor

MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float32)
STD = np.array([0.229, 0.224, 0.225], dtype=np.float32)
LOGGER = "oxbel.patchcore.backbone"


def reference_preprocess(image, img_size):
    code = cv2.COLOR_BGR2RGB if image.ndim == 3 else cv2.COLOR_GRAY2RGB
    rgb = cv2.resize(cv2.cvtColor(image, code), (img_size, img_size), interpolation=cv2.INTER_AREA)
    x = rgb.astype(np.float32) / 255.0
    x = (x - MEAN) / STD
    return x.transpose(2, 0, 1)[None]


def reference_pool(fmap, k):
    pad = k // 2
    padded = np.pad(fmap, ((pad, pad), (pad, pad), (0, 0)))
    acc = np.zeros_like(fmap)
    h, w = fmap.shape[:2]
    for dy in range(k):
        for dx in range(k):
            acc += padded[dy:dy + h, dx:dx + w]
    return acc / float(k * k)


def reference_extract(ext, image, img_size=224, layers=(-1,), neighborhood=3):
    grid = img_size // 14
    x = reference_preprocess(image, img_size).astype(ext._input_dtype, copy=False)
    hs = ext.session.run(None, {ext._input: x})[0].astype(np.float32, copy=False)
    n = grid * grid
    feat = np.stack([hs[li][:, -n:, :] for li in layers]).mean(axis=0)
    feat = feat.reshape(grid, grid, feat.shape[-1])
    if neighborhood and int(neighborhood) > 1:
        feat = reference_pool(feat, int(neighborhood))
    return np.ascontiguousarray(feat, dtype=np.float32)


def frame(h, w, grey=False, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, (h, w) if grey else (h, w, 3), dtype=np.uint8)


@pytest.fixture
def cpu_extractor(place_model, fresh_cache):
    place_model()
    return get_extractor(device="cpu")


def test_a_session_computes_only_on_the_processors_the_process_may_use(place_model, fresh_cache):
    place_model()
    one, started = threads_started_on_one_processor(lambda: get_extractor(device="cpu").extract(frame(32, 32)))
    assert all(allowed <= one for allowed in started), started


# ---------------------------------------------------------------- file names

@pytest.mark.parametrize("name, expected", [
    ("facebook/dinov2-small", "facebook__dinov2-small.onnx"),
    ("hub:org/model", "hub__org__model.onnx"),
    ("plain", "plain.onnx"),
])
def test_onnx_filename(name, expected):
    assert onnx_filename(name) == expected


def test_is_available_follows_the_file(place_model):
    assert backbone.is_available() is False
    place_model()
    assert backbone.is_available() is True and backbone.is_available("other/model") is False


# ------------------------------------------------------------ construction

def test_missing_model_raises_the_weights_text_and_caches_nothing(place_model, fresh_cache):
    with pytest.raises(BackboneError) as caught:
        get_extractor()
    assert isinstance(caught.value.__cause__, weights.WeightsNotFound)
    assert str(caught.value) == str(caught.value.__cause__)
    # This build's manifest lists no backbone: the way that works is to place the file by hand.
    assert "facebook__dinov2-small.onnx" in str(caught.value) and "fix: place the file by hand" in str(caught.value)
    assert fresh_cache == {}
    place_model()
    assert get_extractor() is fresh_cache[("facebook/dinov2-small", "auto")]


def test_corrupt_model_raises_onnx_runtimes_error(place_model, weights_root, fresh_cache):
    path = place_model()
    path.write_bytes(b"not a model")
    with pytest.raises(Exception) as caught:
        get_extractor(device="cpu")
    assert not isinstance(caught.value, BackboneError)
    assert fresh_cache == {}


def test_without_onnx_runtime_the_module_loads_and_the_constructor_says_so(child):
    script = (
        "import sys\n"
        "sys.modules['onnxruntime'] = None\n"
        "from oxbel.inspection.modules.patchcore import backbone\n"
        "try:\n"
        "    backbone.DinoV2Extractor()\n"
        "except backbone.BackboneError as e:\n"
        "    print(type(e.__cause__).__name__, '|', e)\n"
    )
    assert child(script) == "ModuleNotFoundError | onnxruntime is required. Reinstall: pip install oxbel"


@pytest.mark.emulated
def test_members(cpu_extractor):
    ext = cpu_extractor
    assert (ext.model_name, ext.provider, ext.device) == ("facebook/dinov2-small", "CPUExecutionProvider", "cpu")
    assert (ext._input, ext._input_dtype, ext.patch_size, ext.hidden) == ("pixels", np.float32, 14, 8)
    assert ext.grid_for(224) == 16 and ext.grid_for(230) == 16


@pytest.mark.parametrize("options, hidden", [
    ({"last_dim": "none"}, 384),
    ({"input_dtype": "float16"}, 8),
])
def test_declared_width_and_input_type(place_model, fresh_cache, options, hidden):
    place_model(**options)
    ext = get_extractor(device="cpu")
    assert ext.hidden == hidden
    assert ext._input_dtype == (np.float16 if options.get("input_dtype") == "float16" else np.float32)


def test_symbolic_width_fails_construction(place_model, fresh_cache):
    place_model(last_dim="symbolic")
    with pytest.raises(ValueError):
        get_extractor(device="cpu")
    assert fresh_cache == {}


# ------------------------------------------------------------------ the cache

def test_cache_keys(place_model, fresh_cache):
    place_model()
    auto = get_extractor()
    assert get_extractor(device=None) is auto and get_extractor(device="") is auto
    assert get_extractor("facebook/dinov2-small", "auto") is auto
    cpu = get_extractor(device="cpu")
    upper = get_extractor(device="CUDA")
    assert len({id(auto), id(cpu), id(upper)}) == 3 and auto.session is not cpu.session
    assert list(fresh_cache) == [("facebook/dinov2-small", "auto"), ("facebook/dinov2-small", "cpu"),
                                 ("facebook/dinov2-small", "CUDA")]


def test_eight_threads_load_once(place_model, fresh_cache, monkeypatch):
    place_model()
    built = []

    class Counting(DinoV2Extractor):
        def __init__(self, *args):
            built.append(args)
            time.sleep(0.05)
            super().__init__(*args)

    monkeypatch.setattr(backbone, "DinoV2Extractor", Counting)
    got = []
    threads = [threading.Thread(target=lambda: got.append(get_extractor())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert built == [("facebook/dinov2-small", None)]
    assert len(got) == 8 and all(e is got[0] for e in got) and type(got[0]) is Counting


def test_failed_construction_releases_the_lock(place_model, fresh_cache):
    with pytest.raises(BackboneError):
        get_extractor()
    assert backbone._LOCK.acquire(blocking=False)
    backbone._LOCK.release()


# ---------------------------------------------------------------- providers

def test_cpu_never_asks_for_available_providers(place_model, fresh_cache, monkeypatch, caplog):
    import onnxruntime

    def refuse():
        raise AssertionError("asked for available providers")

    monkeypatch.setattr(onnxruntime, "get_available_providers", refuse)
    place_model()
    with caplog.at_level(logging.INFO, LOGGER):
        ext = get_extractor(device="cpu")
    assert ext.provider == "CPUExecutionProvider"
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    assert [(r.msg, r.args) for r in caplog.records] == [
        ("DINOv2 ONNX loaded: %s (%s)", ("facebook__dinov2-small.onnx", "CPUExecutionProvider"))]


def test_offered_cuda_that_does_not_run_warns_and_reads_back_the_cpu(place_model, fresh_cache, monkeypatch,
                                                                     caplog):
    import onnxruntime

    monkeypatch.setattr(onnxruntime, "get_available_providers",
                        lambda: ["CUDAExecutionProvider", "CPUExecutionProvider"])
    place_model()
    with caplog.at_level(logging.WARNING, LOGGER), pytest.warns(UserWarning):
        ext = get_extractor()
    assert (ext.provider, ext.device) == ("CPUExecutionProvider", "cpu")
    assert [(r.msg, r.args) for r in caplog.records] == [
        ("%s requested but %s is in use \u2014 CUDA runtime (cuBLAS/cuDNN) may be missing",
         ("CUDAExecutionProvider", "CPUExecutionProvider"))]


@pytest.mark.parametrize("device, warnings", [
    ("cuda", ["CUDA requested but onnxruntime-gpu is not installed; running on CPU"]),
    ("CUDA", []),
    (None, []),
])
def test_cuda_requests_on_a_cpu_runtime(place_model, fresh_cache, caplog, device, warnings):
    place_model()
    with caplog.at_level(logging.WARNING, LOGGER):
        ext = get_extractor(device=device)
    assert ext.device == "cpu"
    assert [r.getMessage() for r in caplog.records] == warnings


# ---------------------------------------------------------------- extraction

@pytest.mark.emulated
@pytest.mark.parametrize("h, w, grey", [
    (480, 640, False),     # non-integer factors
    (2048, 2448, False),   # camera size
    (448, 448, False),     # integer factor
    (100, 150, False),     # upscale
    (480, 640, True),
    (896, 448, True),
])
def test_extract_equals_the_reference(cpu_extractor, h, w, grey, assert_identical):
    image = frame(h, w, grey)
    assert_identical(backbone, cpu_extractor.extract(image), reference_extract(cpu_extractor, image))


@pytest.mark.emulated
@pytest.mark.parametrize("kwargs", [
    {"img_size": 230},
    {"img_size": 98, "neighborhood": 0},
    {"layers": [-1, -2]},
    {"layers": [-1, -1]},
    {"layers": (0, 2, 1)},
    {"neighborhood": 1},
    {"neighborhood": 2},
    {"neighborhood": None},
])
def test_extract_options_equal_the_reference(cpu_extractor, kwargs):
    image = frame(333, 517, seed=3)
    out = cpu_extractor.extract(image, **kwargs)
    assert out.dtype == np.float32 and out.flags.c_contiguous
    np.testing.assert_array_equal(out, reference_extract(cpu_extractor, image, **kwargs))


@pytest.mark.emulated
def test_layers_minus_one_twice_equals_minus_one(cpu_extractor):
    image = frame(300, 400)
    np.testing.assert_array_equal(cpu_extractor.extract(image, layers=[-1, -1]),
                                  cpu_extractor.extract(image, layers=[-1]))


@pytest.mark.emulated
def test_grey_equals_bgr_with_equal_channels(cpu_extractor):
    grey = frame(480, 640, grey=True)
    np.testing.assert_array_equal(cpu_extractor.extract(grey), cpu_extractor.extract(np.dstack([grey] * 3)))


@pytest.mark.emulated
@pytest.mark.parametrize("options", [{"input_dtype": "float16"}, {"registers": 4}, {"size": 224}])
def test_model_variants(place_model, fresh_cache, options, assert_identical):
    place_model(**options)
    ext = get_extractor(device="cpu")
    image = frame(480, 640)
    out = ext.extract(image)
    assert out.shape == (16, 16, 8) and out.dtype == np.float32
    assert_identical(backbone, out, reference_extract(ext, image))


@pytest.mark.parametrize("options, kwargs, error", [
    ({}, {"layers": [3]}, IndexError),
    ({}, {"layers": [-4]}, IndexError),
    ({}, {"layers": []}, ValueError),
    ({"drop_tokens": 2}, {}, ValueError),             # fewer tokens than grid^2
    ({"size": 224}, {"img_size": 230}, Exception),    # ONNX Runtime's own refusal
])
def test_extract_errors(place_model, fresh_cache, options, kwargs, error):
    place_model(**options)
    with pytest.raises(error):
        get_extractor(device="cpu").extract(frame(200, 300), **kwargs)


@pytest.mark.emulated
def test_threads_share_one_extractor(cpu_extractor):
    images = [frame(480, 640, seed=s) for s in range(6)]
    expected = [cpu_extractor.extract(im) for im in images]
    got = [None] * 6

    def run(i):
        for _ in range(3):
            got[i] = cpu_extractor.extract(images[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)


@pytest.mark.emulated
@pytest.mark.parametrize("h, w, side", [
    (480, 640, 224), (2048, 2448, 224), (301, 300, 230), (225, 500, 98), (229, 1111, 224), (17, 3000, 14),
    (1000, 230, 224),                       # one axis unchanged, the other not an integer factor
    (448, 672, 224), (224, 224, 224),       # integer factors: cv2's own path
    (100, 100, 224), (100, 400, 224),       # upscales on one or both axes
])
@pytest.mark.parametrize("grey", [False, True])
def test_preprocess_is_bit_identical_to_cv2(h, w, side, grey, assert_identical):
    image = frame(h, w, grey, seed=h + w)
    out = DinoV2Extractor._preprocess(None, image, side)
    expected = reference_preprocess(image, side)
    assert out.flags.c_contiguous
    assert_identical(backbone, out, expected)


@pytest.mark.emulated
@pytest.mark.parametrize("view", [
    lambda im: im[13:413, 21:600],          # a region: rows longer than the pixels they hold
    lambda im: im[:, ::2],                  # pixels not adjacent
    lambda im: im[::-1],                    # rows backwards
    lambda im: np.asfortranarray(im[..., 1]),
], ids=["roi", "strided", "flipped", "fortran-grey"])
def test_preprocess_of_views(view, assert_identical):
    image = view(frame(480, 640, seed=5))
    assert_identical(backbone, DinoV2Extractor._preprocess(None, image, 224), reference_preprocess(image, 224))


@pytest.mark.emulated
def test_preprocess_leaves_the_image_alone(cpu_extractor):
    image = frame(480, 640)
    copy = image.copy()
    x = cpu_extractor._preprocess(image, 224)
    assert x.shape == (1, 3, 224, 224) and x.dtype == np.float32
    np.testing.assert_array_equal(image, copy)


# ------------------------------------------------------------------- pooling

@pytest.mark.emulated
def test_pooling_a_constant_map():
    out = _avg_pool_same(np.full((5, 6, 2), 9.0, dtype=np.float32), 3)
    assert out[2, 2, 0] == 9.0 and out[0, 2, 1] == 6.0 and out[0, 0, 0] == 4.0 and out[4, 5, 1] == 4.0


@pytest.mark.emulated
def test_pooling_with_an_even_window_looks_up_and_left():
    fmap = np.arange(12, dtype=np.float32).reshape(3, 4, 1)
    out = _avg_pool_same(fmap, 2)
    assert out[1, 1, 0] == (fmap[0, 0, 0] + fmap[0, 1, 0] + fmap[1, 0, 0] + fmap[1, 1, 0]) / 4


@pytest.mark.emulated
@pytest.mark.parametrize("k", [0, 1, 2, 3, 4, 5])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_pooling_equals_the_reference(k, dtype, assert_identical):
    fmap = np.random.default_rng(k).standard_normal((7, 9, 33)).astype(dtype)
    with np.errstate(invalid="ignore"):  # k = 0 divides by zero
        expected = reference_pool(fmap, k)
        out = _avg_pool_same(fmap, k)
    assert_identical(backbone, out, expected)
