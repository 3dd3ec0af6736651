"""Image helpers on a camera frame: the native module against the same
OpenCV/NumPy calls made from Python, in the same run.

    python bench/bench_imaging.py            2448 x 2048 BGR frame
    python bench/bench_imaging.py --quick    small frame, a few seconds

Prints, per path, the median time of each side, their ratio native / Python
(1.00 means the native path costs what the Python calls cost) and the median
of the ratios of back-to-back pairs, which shrugs off load from elsewhere.
"""

import argparse
import base64
import statistics
import sys
import time

import cv2
import numpy as np

from oxbel.management.roi import apply_roi
from oxbel.utils.imaging import encode_png_b64, to_gray_resized


def camera_frame(height, width, seed=0):
    """Smooth shading plus sensor noise: compresses like a real frame, not like pure noise."""
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[0:height, 0:width].astype(np.float32)
    base = 96 + 64 * np.sin(rows / 157.0) * np.cos(cols / 211.0)
    channels = [base + 20 * k + rng.normal(0, 6, (height, width)) for k in range(3)]
    return np.clip(np.dstack(channels), 0, 255).astype(np.uint8)


def python_gray(img, size=256):
    gray = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY) if img.ndim == 3 else img
    return cv2.resize(gray, (size, size), interpolation=cv2.INTER_AREA).astype(np.float32) / 255.0


def python_roi_png(img, roi):
    h, w = img.shape[:2]
    x = max(0, int(roi.get("x", 0)))
    y = max(0, int(roi.get("y", 0)))
    x2 = min(w, x + int(roi.get("w", w)))
    y2 = min(h, y + int(roi.get("h", h)))
    cut = img if x2 <= x or y2 <= y else img[y:y2, x:x2]
    ok, buf = cv2.imencode(".png", cut)
    if not ok:
        raise ValueError("PNG encode failed")
    return base64.b64encode(buf).decode("ascii")


def native_roi_png(img, roi):
    return encode_png_b64(apply_roi(img, roi))


def timed(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def compare(name, native, python, args, warmup, repeats):
    for _ in range(warmup):
        native(*args)
        python(*args)
    native_times, python_times = [], []
    for i in range(repeats):
        # Back to back, alternating which side runs first, so that load from
        # elsewhere on the machine hits both sides of a pair alike.
        if i % 2:
            python_times.append(timed(python, *args))
            native_times.append(timed(native, *args))
        else:
            native_times.append(timed(native, *args))
            python_times.append(timed(python, *args))
    n, p = statistics.median(native_times), statistics.median(python_times)
    paired = statistics.median(a / b for a, b in zip(native_times, python_times))
    print(f"{name:28s} native {n * 1e3:9.3f} ms   python {p * 1e3:9.3f} ms   "
          f"ratio {n / p:5.3f}   paired {paired:5.3f}")
    return paired


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small frame and few repeats")
    args = parser.parse_args(argv)

    height, width = (256, 320) if args.quick else (2048, 2448)
    warmup, gray_repeats, png_repeats = (2, 10, 5) if args.quick else (5, 101, 31)
    frame = camera_frame(height, width)
    roi = {"x": width // 8, "y": height // 8, "w": width * 3 // 4, "h": height * 3 // 4}
    print(f"frame {width} x {height} BGR, roi {roi}, OpenCV {cv2.__version__}, NumPy {np.__version__}")

    native_gray, reference_gray = to_gray_resized(frame), python_gray(frame)
    if native_gray.dtype != reference_gray.dtype or native_gray.tobytes() != reference_gray.tobytes():
        sys.exit("to_gray_resized differs from the Python reference")
    if native_roi_png(frame, roi) != python_roi_png(frame, roi):
        sys.exit("apply_roi + encode_png_b64 differs from the Python reference")

    compare("to_gray_resized", to_gray_resized, python_gray, (frame,), warmup, gray_repeats)
    compare("apply_roi + encode_png_b64", native_roi_png, python_roi_png, (frame, roi), warmup, png_repeats)


if __name__ == "__main__":
    main()
