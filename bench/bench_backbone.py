"""DINOv2 backbone: the native pre- and post-processing around the ONNX
Runtime session against the cv2/NumPy formulation of the same steps, and both
against the session itself, in one run.

    python bench/bench_backbone.py            ViT-S/14-sized random model (12 layers, C 384)
    python bench/bench_backbone.py --quick    a 2-layer model, a few seconds

For 640 x 480 and 2448 x 2048 BGR frames it prints the median time of
`session.run`, of the native steps (`extract` with the session's output
replayed) and of the reference steps; the features must be identical. The
targets: native steps at most 10 % of `session.run` and at least 2x faster
than the reference.
"""

import argparse
import importlib.util
import sys
import tempfile
from pathlib import Path

import cv2
import numpy as np

from pairs import median_time
from oxbel.inspection.modules.patchcore import backbone

HERE = Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location(
    "vit_models", HERE.parent / "tests" / "inspection" / "modules" / "patchcore" / "vit_models.py")
vit_models = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(vit_models)

MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float32)
STD = np.array([0.229, 0.224, 0.225], dtype=np.float32)


def reference_steps(run, image, img_size=224, layers=(-1,), neighborhood=3):
    code = cv2.COLOR_BGR2RGB if image.ndim == 3 else cv2.COLOR_GRAY2RGB
    rgb = cv2.resize(cv2.cvtColor(image, code), (img_size, img_size), interpolation=cv2.INTER_AREA)
    x = (rgb.astype(np.float32) / 255.0 - MEAN) / STD
    x = x.transpose(2, 0, 1)[None]
    hs = run(x).astype(np.float32, copy=False)
    grid = img_size // 14
    n = grid * grid
    feat = np.stack([hs[li][:, -n:, :] for li in layers]).mean(axis=0)
    feat = feat.reshape(grid, grid, feat.shape[-1])
    k = neighborhood
    pad = k // 2
    padded = np.pad(feat, ((pad, pad), (pad, pad), (0, 0)))
    acc = np.zeros_like(feat)
    for dy in range(k):
        for dx in range(k):
            acc += padded[dy:dy + grid, dx:dx + grid]
    return np.ascontiguousarray(acc / float(k * k), dtype=np.float32)


class Replay:
    """Stands in for the session: hands back one recorded output, so only the steps around it are timed."""

    def __init__(self, outputs):
        self.outputs = outputs

    def run(self, names, feed):
        return self.outputs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small model, few repeats")
    args = parser.parse_args()
    depth, repeats = (2, 5) if args.quick else (12, 20)

    with tempfile.TemporaryDirectory() as folder:
        path = vit_models.vit_small(Path(folder) / "model.onnx", depth=depth)
        import onnxruntime

        session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
        extractor = backbone.DinoV2Extractor.__new__(backbone.DinoV2Extractor)
        extractor.session = session
        extractor._input = session.get_inputs()[0].name
        extractor._input_dtype = np.float32
        extractor.patch_size = 14

        rng = np.random.default_rng(0)
        print(f"model: {depth} layers, C 384, input 224; threads for the native steps: {backbone._threads()}")
        for h, w in ((480, 640), (2048, 2448)):
            image = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
            x = extractor._preprocess(image, 224)
            outputs = session.run(None, {extractor._input: x})
            run_s = median_time(lambda: session.run(None, {extractor._input: x}), max(3, repeats // 4))

            extractor.session = Replay(outputs)
            native = extractor.extract(image)
            reference = reference_steps(lambda _x: outputs[0], image)
            if not np.array_equal(native, reference):
                sys.exit(f"{w} x {h}: native features differ from the reference")
            native_s = median_time(lambda: extractor.extract(image), repeats)
            reference_s = median_time(lambda: reference_steps(lambda _x: outputs[0], image), repeats)
            extractor.session = session
            print(f"{w:5d} x {h:<5d} session.run {run_s * 1e3:8.2f} ms   native steps {native_s * 1e3:7.2f} ms "
                  f"({native_s / run_s * 100:5.1f} % of run)   reference steps {reference_s * 1e3:7.2f} ms   "
                  f"reference / native x{reference_s / native_s:5.2f}")


if __name__ == "__main__":
    main()
