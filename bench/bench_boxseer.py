"""The object detector's own work around the model: pre-processing (Pillow's
bilinear stretch to 640 x 640, RGB, / 255) and post-processing of the model's
outputs, native against the Pillow + NumPy steps from Python, in the same run.
Then the same native work against one run of a detector-shaped cost model
(random-weight convolutions, ~50 GFLOPs at 640 x 640, 300 queries).

    python bench/bench_boxseer.py            1920 x 1080 and 2448 x 2048 BGR frames
    python bench/bench_boxseer.py --quick    a small model and frame, a few seconds
"""

import argparse
import os
import sys
import tempfile
from pathlib import Path

import cv2
import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper
from PIL import Image

from bench_imaging import camera_frame
from pairs import median_time, paired_times
from oxbel.inspection.detect import boxseer

QUERIES = 300


def cost_model(width_scale=1.0, seed=0):
    """Convolutions with random weights shaped like a detector backbone, and
    D-FINE's two inputs and three outputs. Returns (model bytes, GFLOPs)."""
    rng = np.random.default_rng(seed)
    # (in, out, stride) per 3 x 3 convolution
    plan = [(3, 32, 2), (32, 64, 2), (64, 128, 1)] + [(128, 128, 1)] * 5 + [(128, 256, 2), (256, 256, 1)]
    plan = [(c_in if i == 0 else max(4, int(c_in * width_scale)), max(4, int(c_out * width_scale)), s)
            for i, (c_in, c_out, s) in enumerate(plan)]
    nodes, inits = [], []
    x, side, flops = "images", 640, 0
    for i, (c_in, c_out, stride) in enumerate(plan):
        w = rng.normal(0, (2.0 / (9 * c_in)) ** 0.5, (c_out, c_in, 3, 3)).astype(np.float32)
        inits.append(helper.make_tensor(f"w{i}", TensorProto.FLOAT, w.shape, w.ravel().tolist()))
        side //= stride
        flops += 2 * c_in * c_out * 9 * side * side
        nodes.append(helper.make_node("Conv", [x, f"w{i}"], [f"c{i}"], pads=[1, 1, 1, 1], strides=[stride] * 2))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
        x = f"r{i}"
    channels = plan[-1][1]
    head_b = rng.random((channels, QUERIES * 4)).astype(np.float32) / channels
    head_s = rng.normal(0, 1, (channels, QUERIES)).astype(np.float32)
    labels = rng.integers(0, 80, (1, QUERIES)).astype(np.int64)
    inits += [helper.make_tensor("head_b", TensorProto.FLOAT, head_b.shape, head_b.ravel().tolist()),
              helper.make_tensor("head_s", TensorProto.FLOAT, head_s.shape, head_s.ravel().tolist()),
              helper.make_tensor("labels_c", TensorProto.INT64, labels.shape, labels.ravel().tolist()),
              helper.make_tensor("reps", TensorProto.INT64, [2], [1, 2]),
              helper.make_tensor("box_shape", TensorProto.INT64, [3], [1, QUERIES, 4]),
              helper.make_tensor("wh_shape", TensorProto.INT64, [3], [1, 1, 4])]
    nodes += [
        helper.make_node("GlobalAveragePool", [x], ["pooled"]),
        helper.make_node("Flatten", ["pooled"], ["feat"]),
        helper.make_node("MatMul", ["feat", "head_b"], ["rel"]),
        helper.make_node("Reshape", ["rel", "box_shape"], ["rel3"]),
        helper.make_node("Cast", ["orig_target_sizes"], ["sizes_f"], to=TensorProto.FLOAT),
        helper.make_node("Tile", ["sizes_f", "reps"], ["whwh"]),
        helper.make_node("Reshape", ["whwh", "wh_shape"], ["whwh3"]),
        helper.make_node("Mul", ["rel3", "whwh3"], ["boxes"]),
        helper.make_node("MatMul", ["feat", "head_s"], ["logits"]),
        helper.make_node("Sigmoid", ["logits"], ["scores"]),
        helper.make_node("Identity", ["labels_c"], ["labels"]),
    ]
    graph = helper.make_graph(
        nodes, "cost_model",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 640, 640]),
         helper.make_tensor_value_info("orig_target_sizes", TensorProto.INT64, [1, 2])],
        [helper.make_tensor_value_info("labels", TensorProto.INT64, [1, QUERIES]),
         helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, QUERIES, 4]),
         helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, QUERIES])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 8
    return model.SerializeToString(), flops / 1e9


class Recorded:
    """A session stand-in that returns recorded outputs at once."""

    def __init__(self, outputs):
        self.outputs = outputs
        self.feed = None

    def run(self, names, feed):
        self.feed = feed
        return self.outputs


def reference_preprocess(image):
    h, w = image.shape[:2]
    rgb = cv2.cvtColor(image, cv2.COLOR_BGR2RGB if image.ndim == 3 else cv2.COLOR_GRAY2RGB)
    resized = Image.fromarray(rgb).resize((640, 640), Image.BILINEAR)
    tensor = np.asarray(resized, dtype=np.float32) / 255.0
    return np.ascontiguousarray(tensor.transpose(2, 0, 1)[None]), np.array([[w, h]], dtype=np.int64)


def reference_detect(session, names, image, conf):
    tensor, sizes = reference_preprocess(image)
    labels, boxes, scores = session.run(None, {"images": tensor, "orig_target_sizes": sizes})
    labels, boxes, scores = labels[0], boxes[0], scores[0]
    keep = scores >= float(conf)
    found = []
    for label, box, score in zip(labels[keep], boxes[keep], scores[keep]):
        cls_id = int(label)
        found.append(boxseer.Detection(cls_id, names.get(cls_id, str(cls_id)), float(score),
                                       tuple(int(v) for v in box)))
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small model and frame, a few seconds")
    args = parser.parse_args(argv)
    quick = args.quick
    frames = [(480, 640)] if quick else [(1080, 1920), (2048, 2448)]
    repeats = 5 if quick else 20
    conf = 0.25

    data, gflops = cost_model(width_scale=0.125 if quick else 1.0)
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["OXBEL_WEIGHTS_DIR"] = tmp
        (Path(tmp) / "detect").mkdir()
        (Path(tmp) / "detect" / "cost_model.onnx").write_bytes(data)
        det = boxseer.DfineDetector("cost_model.onnx", "cpu")
    real = det.session
    ort_threads = real.get_session_options().intra_op_num_threads
    print(f"cost model: {gflops:.1f} GFLOPs at 640 x 640, {QUERIES} queries; onnxruntime {ort.__version__}, "
          f"intra-op threads {ort_threads or 'default (one per physical core)'}; "
          f"native pre-processing uses up to {min(os.cpu_count() or 1, 8)} threads")

    ok = True
    for h, w in frames:
        image = camera_frame(h, w)
        tensor, sizes = reference_preprocess(image)
        outputs = real.run(None, {"images": tensor, "orig_target_sizes": sizes})
        stand_in = Recorded(outputs)

        det.session = stand_in
        native = det.detect(image, conf)
        native_feed = stand_in.feed
        reference = reference_detect(stand_in, det.names, image, conf)
        same = (native == reference and np.array_equal(native_feed["images"], stand_in.feed["images"])
                and np.array_equal(native_feed["orig_target_sizes"], stand_in.feed["orig_target_sizes"]))
        ok &= same
        for _ in range(2):
            det.detect(image, conf)
            reference_detect(stand_in, det.names, image, conf)
        t_native, t_ref, paired = paired_times(lambda: det.detect(image, conf),
                                               lambda: reference_detect(stand_in, det.names, image, conf), repeats)

        det.session = real
        feed = {"images": tensor, "orig_target_sizes": sizes}
        real.run(None, feed)
        t_run = median_time(lambda: real.run(None, feed), 3 if not quick else 2, warmup=False)
        print(f"{w}x{h}: {len(native)} detections, identical {same}   native {t_native * 1e3:7.2f} ms   "
              f"reference {t_ref * 1e3:7.2f} ms   reference/native {paired:5.2f}x (paired)   "
              f"cost model run {t_run * 1e3:8.1f} ms   native/run {100 * t_native / t_run:5.2f} %")
    if not ok:
        print("MISMATCH between native and reference", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
