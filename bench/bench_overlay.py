"""The colour overlay's composition (heat map, blend, swatches, value line)
on camera frames: the native module against the same steps in NumPy and cv2
from Python, in the same run. On both sides the difference map is
precomputed and the PNG encoder is replaced by a capture of the picture, so
the composition is what is timed; the pictures must be identical. The full
call with the real encoder is printed apart (the PNG dominates it).

    python bench/bench_overlay.py            2448 x 2048 BGR and grey frames
    python bench/bench_overlay.py --quick    a small frame, a few seconds
"""

import argparse
import statistics
import sys
import time
import types

import cv2
import numpy as np

from bench_imaging import camera_frame
from oxbel.inspection.modules.color import analyzer, overlay
from pairs import paired_times

REF_LAB, MEAS_LAB = (52.0, 10.0, -8.0), (55.0, 14.0, -2.0)


def python_overlay(image, ref_lab, measured_lab, de, tolerance, passed, demap, swatch, encode):
    canvas = image.copy()
    if canvas.ndim == 2:
        canvas = cv2.cvtColor(canvas, cv2.COLOR_GRAY2BGR)
    h, w = canvas.shape[:2]
    color = (90, 220, 90) if passed else (90, 90, 255)
    scale = max(2.0 * float(tolerance), 1e-6)
    norm = np.clip(demap / scale * 255.0, 0, 255).astype(np.uint8)
    heat = cv2.applyColorMap(norm, cv2.COLORMAP_JET)
    blended = cv2.addWeighted(canvas, 0.65, heat, 0.35, 0)
    sw = max(28, min(64, w // 10))
    ref_sw, meas_sw = swatch(ref_lab, sw), swatch(measured_lab, sw)
    pad = 6
    if pad + sw <= h and 2 * sw + 3 * pad <= w:
        blended[pad:pad + sw, pad:pad + sw] = ref_sw
        blended[pad:pad + sw, 2 * pad + sw:2 * pad + 2 * sw] = meas_sw
        cv2.rectangle(blended, (pad, pad), (pad + sw, pad + sw), (240, 240, 240), 1)
        cv2.rectangle(blended, (2 * pad + sw, pad), (2 * pad + 2 * sw, pad + sw), color, 2)
        cv2.putText(blended, "REF", (pad, pad + sw + 14), cv2.FONT_HERSHEY_SIMPLEX, 0.45, (240, 240, 240), 1,
                    cv2.LINE_AA)
        cv2.putText(blended, "MEAS", (2 * pad + sw, pad + sw + 14), cv2.FONT_HERSHEY_SIMPLEX, 0.45, color, 1,
                    cv2.LINE_AA)
    label = f"dE={de:.1f} / tol={tolerance:.0f}"
    cv2.putText(blended, label, (8, h - 10), cv2.FONT_HERSHEY_SIMPLEX, 0.7, color, 2, cv2.LINE_AA)
    return encode(blended)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small frame, a few seconds")
    args = parser.parse_args(argv)
    h, w = (480, 640) if args.quick else (2048, 2448)
    repeats = 7 if args.quick else 21
    colour = camera_frame(h, w)
    ok = True
    for name, image in (("BGR", colour), ("grey", cv2.cvtColor(colour, cv2.COLOR_BGR2GRAY))):
        demap = analyzer.delta_e_map(image, REF_LAB)
        captured = {}

        def capture(side):
            def keep(picture):
                captured[side] = picture
                return "captured"
            return keep

        stub = types.SimpleNamespace(delta_e_map=lambda img, lab: demap,
                                     lab_to_bgr_swatch=analyzer.lab_to_bgr_swatch)
        real_analyzer, real_encode = overlay.analyzer, overlay.encode_png_b64
        overlay.analyzer, overlay.encode_png_b64 = stub, capture("native")
        try:
            def native():
                overlay.render_overlay(image, REF_LAB, MEAS_LAB, 4.26, 3.0, False)

            def python():
                python_overlay(image, REF_LAB, MEAS_LAB, 4.26, 3.0, False, demap, analyzer.lab_to_bgr_swatch,
                               capture("python"))

            native()
            python()
            same = np.array_equal(captured["native"], captured["python"])
            ok &= same
            t_native, t_python, paired = paired_times(native, python, repeats)
            overlay.encode_png_b64 = real_encode
            full = statistics.median(timed(native) for _ in range(3))
        finally:
            overlay.analyzer, overlay.encode_png_b64 = real_analyzer, real_encode
        print(f"{w}x{h} {name:4s}: identical {same}   native {t_native * 1e3:7.2f} ms   "
              f"python {t_python * 1e3:7.2f} ms   python/native {paired:5.2f}x (paired)   "
              f"full call with PNG {full * 1e3:7.1f} ms")
    if not ok:
        print("MISMATCH between native and reference", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
