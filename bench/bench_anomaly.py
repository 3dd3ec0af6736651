"""Heat-map overlay and simple anomaly statistics: the native modules against
the NumPy/OpenCV formulation of the same steps, in the same run.

    python bench/bench_anomaly.py            640 x 480 and 2448 x 2048 frames
    python bench/bench_anomaly.py --quick    a few seconds

Results are checked identical first. Prints per path the median time of each
side, their ratio native / reference and the median of back-to-back ratios.
"""

import argparse
import base64
import statistics
import sys
import time

import cv2
import numpy as np

from bench_imaging import camera_frame
from oxbel.inspection.modules.anomaly import detector, feature, heatfield
from oxbel.inspection.modules.anomaly.patchvault import Patchvault


# ---------------------------------------------------------------- references

def ref_overlay(image, score_map, threshold):
    h, w = image.shape[:2]
    resized = cv2.resize(score_map, (w, h), interpolation=cv2.INTER_LINEAR)
    norm = np.clip(resized / max(2.0 * threshold, 1e-6), 0.0, 1.0)
    heat = cv2.applyColorMap((norm * 255).astype(np.uint8), cv2.COLORMAP_JET)
    base = image if image.ndim == 3 else cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
    blend = cv2.addWeighted(base, 0.6, heat, 0.4, 0)
    ok, buf = cv2.imencode(".png", blend)
    return base64.b64encode(buf).decode("ascii")


def ref_feature(image, size=128):
    gray = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY) if image.ndim == 3 else image
    gray = cv2.resize(gray, (size, size), interpolation=cv2.INTER_AREA).astype(np.float32) / 255.0
    return cv2.GaussianBlur(gray, (5, 5), 0)


def ref_heatfield(feat, bank):
    return cv2.GaussianBlur(np.abs(feat - bank.mean) / bank.std, (7, 7), 0)


def ref_image_score(score_map, top_percent=1.0):
    flat = np.ravel(score_map)
    k = max(1, int(flat.size * top_percent / 100))
    return float(np.sort(np.partition(flat, -k)[-k:]).astype(np.float64).mean())


def ref_auto_threshold(good, sigma=3.0):
    g = np.asarray(good, dtype=np.float64)
    if g.size == 0:
        return 1.0
    a = g.mean() + sigma * g.std()
    b = g.max() * 1.5
    return float(b if b > a else a)


def ref_calibrate(good, defect):
    g, d = np.asarray(good, dtype=np.float64), np.asarray(defect, dtype=np.float64)
    cands = np.unique(np.concatenate([g, d]))
    best_t, best_j = float(cands[0]), -1.0
    for c in cands:
        j = float((d > c).mean()) - float((g > c).mean())
        if j > best_j:
            best_j, best_t = j, float(c)
    return best_t, {"method": "youden_j", "threshold": best_t, "youden_j": round(best_j, 4),
                    "good_max": float(g.max()), "defect_min": float(d.min())}


# ------------------------------------------------------------------- timing

def timed(fn, args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def compare(name, native, reference, args, repeats, inner=1):
    if native(*args) != reference(*args) if not isinstance(native(*args), np.ndarray) else \
            not np.array_equal(native(*args), reference(*args)):
        sys.exit(f"{name}: native result differs from the reference")
    run_n = (lambda fn: lambda *a: [fn(*a) for _ in range(inner)])
    native_n, reference_n = run_n(native), run_n(reference)
    for _ in range(2):
        native_n(*args)
        reference_n(*args)
    native_times, reference_times = [], []
    for i in range(repeats):
        pair = [(native_times, native_n), (reference_times, reference_n)]
        for times, fn in (pair if i % 2 == 0 else pair[::-1]):
            times.append(timed(fn, args) / inner)
    n, r = statistics.median(native_times), statistics.median(reference_times)
    paired = statistics.median(a / b for a, b in zip(native_times, reference_times))
    unit, scale = ("ms", 1e3) if r > 1e-3 else ("us", 1e6)
    print(f"{name:44s} native {n * scale:9.2f} {unit}  reference {r * scale:9.2f} {unit}  "
          f"ratio {n / r:6.3f}  paired {paired:6.3f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small inputs and few repeats")
    args = parser.parse_args(argv)
    quick = args.quick
    print(f"OpenCV {cv2.__version__}, NumPy {np.__version__}, cv2 threads {cv2.getNumThreads()}")

    rng = np.random.default_rng(1)
    frames = [(480, 640)] if quick else [(480, 640), (2048, 2448)]
    for h, w in frames:
        frame = camera_frame(h, w)
        grid = rng.random((16, 16), dtype=np.float32) * 0.8
        compare(f"render_overlay {w}x{h} BGR, 16x16 map", heatfield.render_overlay, ref_overlay,
                (frame, grid, 0.3), 5 if quick else 21)
        gray = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
        full = rng.random((h, w), dtype=np.float32)
        compare(f"render_overlay {w}x{h} grey, full-size map", heatfield.render_overlay, ref_overlay,
                (gray, full, 0.3), 5 if quick else 21)

    frame = camera_frame(480, 640)
    inner = 20 if quick else 200
    compare("extract_feature 640x480 BGR", feature.extract_feature, ref_feature, (frame,), 7 if quick else 31,
            inner=inner)
    goods = [feature.extract_feature(camera_frame(480, 640, seed)) for seed in range(4)]
    bank = Patchvault.build(goods)
    feat = feature.extract_feature(camera_frame(480, 640, 9))
    compare("heatfield 128x128", detector.heatfield, ref_heatfield, (feat, bank), 7 if quick else 31, inner=inner)
    score_map = detector.heatfield(feat, bank)
    compare("image_score 128x128", detector.image_score, ref_image_score, (score_map,), 7 if quick else 31,
            inner=inner)
    good50 = list(rng.random(50))
    compare("auto_threshold 50 scores", detector.auto_threshold, ref_auto_threshold, (good50,),
            7 if quick else 31, inner=inner)
    n_good, n_defect = (1000, 100) if quick else (10_000, 1_000)
    good = rng.random(n_good) * 0.5
    defect = rng.random(n_defect) * 0.5 + 0.3
    compare(f"calibrate_with_defects {n_good} good, {n_defect} defect", detector.calibrate_with_defects,
            ref_calibrate, (good, defect), 3 if quick else 5)


if __name__ == "__main__":
    main()
