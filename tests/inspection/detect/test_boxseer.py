import logging
import sys
import threading
import time
import types

import cv2
import numpy as np
import pytest
from PIL import Image

ort = pytest.importorskip("onnxruntime")

onnx = pytest.importorskip("onnx")
from onnx import TensorProto, helper  # noqa: E402

from ...conftest import threads_started_on_one_processor  # noqa: E402

pytestmark = pytest.mark.emulated

# Per query: fractions of [w, h, w, h]; fractional, negative and beyond-frame boxes.
FRACTIONS = np.array([[0.0101, 0.02, 0.5, 0.75],
                      [-0.0123, -0.5, 1.25, 1.5],
                      [0.25, 0.25, 0.2501, 0.2599],
                      [0.9, 0.1, 0.95, 0.3]], dtype=np.float32)
LABELS = np.array([0, 79, 80, -1], dtype=np.int64)


def detector_model(half: bool = False, outputs: int = 3) -> bytes:
    """Labels are LABELS; boxes are FRACTIONS x [w, h, w, h] of orig_target_sizes;
    scores are the means of the red, green and blue input planes plus 0.25, then 0.25."""
    image_type = TensorProto.FLOAT16 if half else TensorProto.FLOAT
    q = len(LABELS)
    nodes = [
        helper.make_node("Cast", ["orig_target_sizes"], ["sizes_f"], to=TensorProto.FLOAT),
        helper.make_node("Tile", ["sizes_f", "reps"], ["whwh"]),
        helper.make_node("Reshape", ["whwh", "box_shape"], ["whwh3"]),
        helper.make_node("Mul", ["fractions", "whwh3"], ["boxes"]),
        helper.make_node("ReduceMean", ["images", "axes"], ["means_in"], keepdims=0),
        helper.make_node("Cast", ["means_in"], ["means"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["means", "quarter"], ["means_q"]),
        helper.make_node("Concat", ["means_q", "quarter"], ["scores"], axis=1),
        helper.make_node("Identity", ["labels_c"], ["labels"]),
    ]
    init = [
        helper.make_tensor("reps", TensorProto.INT64, [2], [1, 2]),
        helper.make_tensor("box_shape", TensorProto.INT64, [3], [1, 1, 4]),
        helper.make_tensor("fractions", TensorProto.FLOAT, [1, q, 4], FRACTIONS.ravel().tolist()),
        helper.make_tensor("axes", TensorProto.INT64, [2], [2, 3]),
        helper.make_tensor("quarter", TensorProto.FLOAT, [1, 1], [0.25]),
        helper.make_tensor("labels_c", TensorProto.INT64, [1, q], LABELS.tolist()),
    ]
    outs = [helper.make_tensor_value_info("labels", TensorProto.INT64, [1, q]),
            helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, q, 4]),
            helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, q])][:outputs]
    graph = helper.make_graph(
        nodes, "dfine_stub",
        [helper.make_tensor_value_info("images", image_type, [1, 3, 640, 640]),
         helper.make_tensor_value_info("orig_target_sizes", TensorProto.INT64, [1, 2])],
        outs, init)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


@pytest.fixture
def detect_dir(home):
    from oxbel import config

    folder = config.weights_root() / "detect"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


@pytest.fixture
def place_model(detect_dir):
    def place(name="dfine_m_coco.onnx", **kwargs):
        path = detect_dir / name
        path.write_bytes(detector_model(**kwargs))
        return path
    return place


@pytest.fixture
def boxseer(monkeypatch):
    """The module with an empty cache of its own for each test."""
    from oxbel.inspection.detect import boxseer as module

    monkeypatch.setattr(module, "_CACHE", {})
    return module

LOGGER = "oxbel.detect.dfine"


def reference_preprocess(image):
    h, w = image.shape[:2]
    rgb = cv2.cvtColor(image, cv2.COLOR_BGR2RGB if image.ndim == 3 else cv2.COLOR_GRAY2RGB)
    resized = Image.fromarray(rgb).resize((640, 640), Image.BILINEAR)
    tensor = np.asarray(resized, dtype=np.float32) / 255.0
    return np.ascontiguousarray(tensor.transpose(2, 0, 1)[None]), np.array([[w, h]], dtype=np.int64)


def red(h, w):
    image = np.zeros((h, w, 3), np.uint8)
    image[..., 2] = 255
    return image


def expected_boxes(w, h):
    scale = np.array([w, h, w, h], dtype=np.float32)
    return [tuple(int(v) for v in row * scale) for row in FRACTIONS]


# ------------------------------------------------------------- records


def test_detection_record_and_names(boxseer):
    det = boxseer.Detection(3, "car", 0.5, (1, 2, 3, 4))
    assert det.obb is None
    assert boxseer.Detection(cls_id=1, cls_name="x", conf=0.1, xyxy=(0, 0, 1, 1), obb=[0.0] * 8).obb == [0.0] * 8
    assert issubclass(boxseer.DetectError, RuntimeError)
    assert len(boxseer.COCO80) == 80 and boxseer.COCO80[0] == "person" and boxseer.COCO80[79] == "toothbrush"


# ------------------------------------------------------- pre-processing


@pytest.mark.parametrize("shape", [(1080, 1920, 3), (480, 640, 3), (640, 640, 3), (301, 199, 3),
                                   (7, 5, 3), (1, 1, 3), (333, 777), (1000, 10), (1000, 100, 3), (660, 650, 3), (2048, 2448, 3)])
def test_preprocess_equals_pillow_path(boxseer, shape, assert_identical):
    image = np.random.default_rng(sum(shape)).integers(0, 256, shape, dtype=np.uint8)
    det = object.__new__(boxseer.DfineDetector)
    tensor, sizes = det._preprocess(image)
    ref_tensor, ref_sizes = reference_preprocess(image)
    assert tensor.dtype == np.float32 and tensor.flags.c_contiguous
    assert_identical(boxseer, tensor, ref_tensor)
    assert_identical(boxseer, sizes, ref_sizes)
    assert sizes.dtype == np.int64


def test_preprocess_strided_view_and_library_path(boxseer):
    det = object.__new__(boxseer.DfineDetector)
    base = np.random.default_rng(1).integers(0, 256, (300, 800, 3), dtype=np.uint8)
    view = base[::2, ::3]
    np.testing.assert_array_equal(det._preprocess(view)[0], reference_preprocess(view)[0])
    # Anything but 8-bit H x W x 3 or H x W is the libraries' to take or refuse.
    with pytest.raises(cv2.error):
        det._preprocess(np.zeros((10, 10, 2), np.uint8))
    with pytest.raises(cv2.error):
        det._preprocess(np.zeros((10, 10, 3), np.float64))


# ----------------------------------------------------------- loading


def test_get_detector_loads_once_per_key(boxseer, place_model, caplog):
    place_model()
    caplog.set_level(logging.INFO, LOGGER)
    first = boxseer.get_detector()
    assert boxseer.get_detector() is first
    assert boxseer.get_detector(device="") is first and boxseer.get_detector(device="auto") is first
    cpu = boxseer.get_detector(device="cpu")
    assert cpu is not first
    assert set(boxseer._CACHE) == {("dfine_m_coco.onnx", "auto"), ("dfine_m_coco.onnx", "cpu")}
    loaded = [r for r in caplog.records if r.msg == "D-FINE ONNX loaded: %s (%s)"]
    assert [r.args for r in loaded] == [("dfine_m_coco.onnx", "CPUExecutionProvider")] * 2
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert (first.model, first.provider, first.device) == ("dfine_m_coco.onnx", "CPUExecutionProvider", "cpu")
    assert first.names == dict(enumerate(boxseer.COCO80))
    assert first._image_dtype == np.float32
    assert isinstance(first.session, ort.InferenceSession)


def test_a_session_computes_only_on_the_processors_the_process_may_use(boxseer, place_model):
    place_model()
    image = np.zeros((48, 64, 3), np.uint8)
    one, started = threads_started_on_one_processor(lambda: boxseer.get_detector(device="cpu").detect(image))
    assert all(allowed <= one for allowed in started), started


def test_cuda_request_on_cpu_build_warns_once(boxseer, place_model, caplog):
    place_model()
    caplog.set_level(logging.INFO, LOGGER)
    det = boxseer.get_detector(device="cuda")
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["CUDA requested but onnxruntime-gpu is not installed; running on CPU"]
    assert (det.provider, det.device) == ("CPUExecutionProvider", "cpu")


def test_two_threads_one_key_share_one_load(boxseer, place_model, monkeypatch, caplog):
    place_model()
    caplog.set_level(logging.INFO, LOGGER)
    built = []

    class Slow(boxseer.DfineDetector):
        def __init__(self, model, device):
            time.sleep(0.2)
            super().__init__(model, device)
            built.append((model, device))

    monkeypatch.setattr(boxseer, "DfineDetector", Slow)
    got = []
    threads = [threading.Thread(target=lambda: got.append(boxseer.get_detector())) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got[0] is got[1] and isinstance(got[0], Slow)
    assert built == [("dfine_m_coco.onnx", None)]
    assert len([r for r in caplog.records if r.msg.startswith("D-FINE ONNX loaded")]) == 1


def test_missing_model_gives_weights_text(boxseer, home):
    from oxbel import weights

    with pytest.raises(weights.WeightsNotFound) as expected:
        weights.model_path("detect", "dfine_m_coco.onnx")
    with pytest.raises(boxseer.DetectError) as err:
        boxseer.get_detector()
    assert str(err.value) == str(expected.value)
    assert isinstance(err.value.__cause__, weights.WeightsNotFound)
    assert boxseer._CACHE == {}
    assert boxseer.available() is False and boxseer.is_available() is False


def test_damaged_model_is_ort_error_and_not_cached(boxseer, detect_dir):
    (detect_dir / "dfine_m_coco.onnx").write_bytes(b"not a model at all")
    assert boxseer.available() is True
    with pytest.raises(Exception) as err:
        boxseer.get_detector()
    assert not isinstance(err.value, boxseer.DetectError)
    assert type(err.value).__module__.startswith("onnxruntime")
    assert boxseer._CACHE == {}


def test_onnxruntime_missing(boxseer, place_model, monkeypatch):
    place_model()
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    with pytest.raises(boxseer.DetectError, match=r"^onnxruntime is required\. Reinstall: pip install oxbel$") as err:
        boxseer.get_detector()
    assert isinstance(err.value.__cause__, ImportError)
    assert boxseer.available() is True and boxseer._CACHE == {}


@pytest.mark.parametrize("name", ["../dfine_m_coco.onnx", "../../x", "sub/m.onnx", "sub\\m.onnx", "",
                                  ".", "..", "m\x00.onnx"])
def test_model_name_must_be_a_file_name(boxseer, place_model, detect_dir, name):
    place_model()
    (detect_dir / "sub").mkdir()
    place_model("sub/m.onnx")
    assert boxseer.is_available(name) is False
    with pytest.raises(boxseer.DetectError) as err:
        boxseer.get_detector(name)
    assert repr(name) in str(err.value) and str(detect_dir) in str(err.value)
    assert err.value.__cause__ is None
    assert boxseer._CACHE == {}


# ------------------------------------------------- providers (GPU builds)


class FakeSession:
    def __init__(self, path, sess_options, providers):
        self.requested = providers

    def get_providers(self):
        return list(FakeSession.in_use)

    def get_inputs(self):
        return [types.SimpleNamespace(type="tensor(float)")]


@pytest.fixture
def gpu_ort(monkeypatch, place_model):
    place_model()
    fake = types.ModuleType("onnxruntime")
    fake.get_available_providers = lambda: ["TensorrtExecutionProvider", "CUDAExecutionProvider",
                                            "CPUExecutionProvider"]
    fake.InferenceSession = FakeSession
    fake.SessionOptions = types.SimpleNamespace
    monkeypatch.setitem(sys.modules, "onnxruntime", fake)
    return fake


@pytest.mark.parametrize("device, in_use, requested, provider, dev, warning", [
    ("cuda", ["CUDAExecutionProvider", "CPUExecutionProvider"], "CUDAExecutionProvider",
     "CUDAExecutionProvider", "cuda", None),
    (None, ["TensorrtExecutionProvider"], "CUDAExecutionProvider", "TensorrtExecutionProvider", "cuda",
     ("CUDAExecutionProvider", "TensorrtExecutionProvider")),
    ("cuda", ["CPUExecutionProvider"], "CUDAExecutionProvider", "CPUExecutionProvider", "cpu",
     ("CUDAExecutionProvider", "CPUExecutionProvider")),
    ("auto", [], "CUDAExecutionProvider", "CPUExecutionProvider", "cpu",
     ("CUDAExecutionProvider", "CPUExecutionProvider")),
    ("CUDA", ["CUDAExecutionProvider"], "CUDAExecutionProvider", "CUDAExecutionProvider", "cuda", None),
    ("cpu", ["CPUExecutionProvider"], "CPUExecutionProvider", "CPUExecutionProvider", "cpu", None),
])
def test_provider_read_back(boxseer, gpu_ort, caplog, device, in_use, requested, provider, dev, warning):
    caplog.set_level(logging.INFO, LOGGER)
    FakeSession.in_use = in_use
    det = boxseer.get_detector(device=device)
    assert det.session.requested[0] == requested
    assert (det.provider, det.device) == (provider, dev)
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    if warning is None:
        assert warnings == []
    else:
        [record] = warnings
        assert record.msg == "%s requested but %s is in use \u2014 CUDA runtime (cuBLAS/cuDNN) may be missing"
        assert record.args == warning
    key_device = "auto" if device in (None, "") else device
    assert list(boxseer._CACHE) == [("dfine_m_coco.onnx", key_device)]


def test_providers_rule(boxseer, gpu_ort):
    assert boxseer._providers("cpu") == ["CPUExecutionProvider"]
    assert boxseer._providers("anything") == ["CUDAExecutionProvider", "CPUExecutionProvider"]


# ------------------------------------------------------------ inference


@pytest.mark.parametrize("half", [False, True])
def test_detect_end_to_end(boxseer, place_model, half):
    place_model(half=half)
    det = boxseer.get_detector()
    assert det._image_dtype == (np.float16 if half else np.float32)
    h, w = 480, 700
    found = det.detect(red(h, w), conf=0.25)
    names = ["person", "toothbrush", "80", "-1"]
    boxes = expected_boxes(w, h)
    assert [(d.cls_id, d.cls_name, d.xyxy) for d in found] == list(zip(LABELS.tolist(), names, boxes))
    # Red is the first plane, and 255 becomes exactly 1.0.
    assert [d.conf for d in found] == [1.25, 0.25, 0.25, 0.25]
    assert all(type(v) is int for d in found for v in (d.cls_id, *d.xyxy))
    assert all(type(d.conf) is float and d.obb is None for d in found)
    # Boxes are truncated toward zero and never clipped to the frame.
    assert found[1].xyxy[0] == int(np.float32(-0.0123) * np.float32(w)) == -8
    assert found[1].xyxy[2] > w and found[1].xyxy[3] > h


@pytest.mark.parametrize("conf, kept", [(0.25, 4), (0.2500001, 1), (1.25, 1), (1.26, 0), (0, 4)])
def test_detect_threshold(boxseer, place_model, conf, kept):
    place_model()
    assert len(boxseer.get_detector().detect(red(64, 64), conf, iou=None)) == kept


def test_detect_grey_input(boxseer, place_model):
    place_model()
    found = boxseer.get_detector().detect(np.full((50, 80), 255, np.uint8), conf=0.0)
    assert [d.conf for d in found] == [1.25, 1.25, 1.25, 0.25]
    assert found[0].xyxy == expected_boxes(80, 50)[0]


@pytest.mark.parametrize("image", [None, [[1, 2], [3, 4]], np.zeros((0, 5, 3), np.uint8),
                                   np.zeros((5, 0), np.uint8)])
def test_detect_refuses_non_arrays_and_empty(boxseer, place_model, image):
    place_model()
    with pytest.raises(boxseer.DetectError, match=r"^detect input is empty or not an ndarray$"):
        boxseer.get_detector().detect(image)


def test_inference_failure_wraps_cause(boxseer, place_model):
    place_model(outputs=2)
    det = boxseer.get_detector()
    with pytest.raises(boxseer.DetectError, match=r"^detect inference failed: not enough values") as err:
        det.detect(red(10, 10))
    assert isinstance(err.value.__cause__, ValueError)
    assert det.detect is not None  # the detector stays usable


class Recorded:
    """A session stand-in returning fixed outputs; records what it was fed."""

    def __init__(self, outputs):
        self.outputs = outputs

    def run(self, names, feed):
        self.feed = feed
        return self.outputs


@pytest.mark.parametrize("outputs", [
    # int64/float32 arrays take the direct path; other dtypes the host's ops.
    lambda lab, box, sc: [lab, box, sc],
    lambda lab, box, sc: [lab.astype(np.float64), box.astype(np.float64), sc.astype(np.float64)],
    lambda lab, box, sc: [lab.astype(np.int32), list(box), sc.astype(np.float16)],
])
def test_postprocess_paths_agree(boxseer, outputs):
    det = object.__new__(boxseer.DfineDetector)
    det.names = dict(enumerate(boxseer.COCO80))
    det._image_dtype = np.float32
    labels = np.array([[2, 91, -1, 5]], np.int64)
    boxes = np.array([[[12.9, -3.7, 700.2, 5.0], [1, 2, 3, 4], [0.5, 0.5, -0.5, 9.99], [1e30, -1e30, 0, 0]]],
                     np.float32)
    scores = np.array([[0.9, 0.25, 0.1, 0.5]], np.float32)
    det.session = Recorded(outputs(labels, boxes, scores))
    found = det.detect(np.zeros((4, 4, 3), np.uint8), 0.25)
    assert [(d.cls_id, d.cls_name) for d in found] == [(2, "car"), (91, "91"), (5, "bus")]
    assert found[0].xyxy == (12, -3, 700, 5)
    assert found[2].xyxy == (int(np.float32(1e30)), -int(np.float32(1e30)), 0, 0)
    assert set(det.session.feed) == {"images", "orig_target_sizes"}


def test_postprocess_nan_box_is_hosts_error(boxseer):
    det = object.__new__(boxseer.DfineDetector)
    det.names, det._image_dtype = {}, np.float32
    det.session = Recorded([np.array([[1]]), np.array([[[np.nan, 0, 0, 0]]], np.float32),
                            np.array([[1.0]], np.float32)])
    with pytest.raises(ValueError):
        det.detect(np.zeros((4, 4), np.uint8))
