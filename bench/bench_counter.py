"""Blob counting on frames holding a few hundred objects: the native module
against the same cv2 calls and the same filtering made from Python, in the
same run and with the same cv2.setNumThreads.

    python bench/bench_counter.py            1920 x 1080 and 2448 x 2048 frames
    python bench/bench_counter.py --quick    a small frame, a few seconds

Prints the medians and the median of back-to-back ratios native / Python
(the target is at most 1.05: the native side adds no cost to OpenCV's).
"""

import argparse
import sys

import cv2
import numpy as np

from oxbel.inspection.modules.count import counter
from pairs import paired_times


def parts_frame(height, width, count, seed=0):
    """Dark discs and boxes of varied size on a lit tray, with sensor noise."""
    rng = np.random.default_rng(seed)
    image = np.full((height, width, 3), 200, np.uint8)
    for _ in range(count):
        x, y = int(rng.integers(10, width - 10)), int(rng.integers(10, height - 10))
        r = int(rng.integers(4, 18))
        shade = tuple(int(v) for v in rng.integers(10, 70, 3))
        if rng.random() < 0.5:
            cv2.circle(image, (x, y), r, shade, -1)
        else:
            cv2.rectangle(image, (x - r, y - r), (x + r, y + r // 2), shade, -1)
    noise = rng.normal(0, 4, image.shape)
    return np.clip(image + noise, 0, 255).astype(np.uint8)


def python_blobs(image, polarity="auto", min_area_frac=0.001, max_area_frac=0.5):
    gray = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY) if image.ndim == 3 else image
    gray = cv2.GaussianBlur(gray, (5, 5), 0)
    p = (polarity or "auto").lower()
    if p == "dark":
        _, mask = cv2.threshold(gray, 0, 255, cv2.THRESH_BINARY_INV + cv2.THRESH_OTSU)
    else:
        _, mask = cv2.threshold(gray, 0, 255, cv2.THRESH_BINARY + cv2.THRESH_OTSU)
        if p != "light" and 2 * cv2.countNonZero(mask) > mask.size:
            mask = cv2.bitwise_not(mask)
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (3, 3))
    mask = cv2.morphologyEx(mask, cv2.MORPH_OPEN, kernel, iterations=1)
    total = gray.shape[0] * gray.shape[1]
    min_area = min_area_frac * total if min_area_frac * total > 1.0 else 1.0
    max_area = max_area_frac * total
    n, _, stats, centroids = cv2.connectedComponentsWithStats(mask, connectivity=8)
    blobs = []
    for i in range(1, n):
        area = int(stats[i, cv2.CC_STAT_AREA])
        if area < min_area or area > max_area:
            continue
        x, y, w, h = (int(stats[i, k]) for k in (cv2.CC_STAT_LEFT, cv2.CC_STAT_TOP, cv2.CC_STAT_WIDTH,
                                                  cv2.CC_STAT_HEIGHT))
        cx, cy = centroids[i]
        blobs.append(counter.Blob(area, (x, y, w, h), (int(cx), int(cy))))
    return blobs


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small frame, a few seconds")
    args = parser.parse_args(argv)
    frames = [(480, 640, 60)] if args.quick else [(1080, 1920, 300), (2048, 2448, 400)]
    repeats = 7 if args.quick else 31
    print(f"cv2.setNumThreads: {cv2.getNumThreads()} (both sides)")
    ok = True
    for h, w, count in frames:
        image = parts_frame(h, w, count)
        native = counter.detect_blobs(image, min_area_frac=0.00002)
        reference = python_blobs(image, min_area_frac=0.00002)
        same = native == reference
        ok &= same
        for _ in range(2):
            counter.detect_blobs(image, min_area_frac=0.00002)
            python_blobs(image, min_area_frac=0.00002)
        t_native, t_python, ratio = paired_times(lambda: counter.detect_blobs(image, min_area_frac=0.00002),
                                                 lambda: python_blobs(image, min_area_frac=0.00002), repeats)
        print(f"{w}x{h}: {len(native)} blobs, identical {same}   native {t_native * 1e3:7.2f} ms   "
              f"python {t_python * 1e3:7.2f} ms   native/python {1 / ratio:5.3f} (paired)")
    if not ok:
        print("MISMATCH between native and reference", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
