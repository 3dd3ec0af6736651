"""GenICam frames: packed-pixel unpacking and conversion to BGR, native against
the NumPy/OpenCV calls made from Python, in the same run.

    python bench/bench_gentl_pixels.py            2448 x 2048 frame
    python bench/bench_gentl_pixels.py --quick    small frame, a few seconds

Unpacking is compared with the NumPy column formulation (widen, combine,
interleave); the conversion with cv2.cvtColor called directly on the same
view, after the reference's own NumPy shift or unpack for the wide and packed
formats. Every native output must equal its reference. Ratios are native /
reference (below 1.00: the native path is faster). Allocations per frame are
measured with tracemalloc, which NumPy reports to.
"""

import argparse
import os
import statistics
import sys
import time
import tracemalloc
from types import SimpleNamespace

import cv2
import numpy as np

from oxbel.io.camera import gentlgrab
from oxbel.io.camera.gentlgrab import Gentlgrab, _unpack


def numpy_unpack(data, bits, mode, count):
    """The column formulation: groups as rows, bytes widened to 16 bits before any shift."""
    if bits == 12:
        need = (count + 1) // 2 * 3
        g = data[:need].reshape(-1, 3).astype(np.uint16)
        if mode == "lsb":
            s0 = g[:, 0] | ((g[:, 1] & 15) << 8)
            s1 = (g[:, 1] >> 4) | (g[:, 2] << 4)
        else:
            s0 = (g[:, 0] << 4) | (g[:, 1] & 15)
            s1 = (g[:, 2] << 4) | (g[:, 1] >> 4)
        out = np.empty(2 * len(g), np.uint16)
        out[0::2], out[1::2] = s0, s1
        return out[:count]
    need = (count + 3) // 4 * 5
    g = data[:need].reshape(-1, 5).astype(np.uint16)
    out = np.empty(4 * len(g), np.uint16)
    out[0::4] = g[:, 0] | ((g[:, 1] & 3) << 8)
    out[1::4] = (g[:, 1] >> 2) | ((g[:, 2] & 15) << 6)
    out[2::4] = (g[:, 2] >> 4) | ((g[:, 3] & 63) << 4)
    out[3::4] = (g[:, 3] >> 6) | (g[:, 4] << 2)
    return out[:count]


def numpy_pack(samples, bits, mode):
    if bits == 12:
        s = samples.astype(np.uint32).reshape(-1, 2)
        a, b = s[:, 0], s[:, 1]
        first = a & 0xFF if mode == "lsb" else a >> 4
        second = ((a >> 8) if mode == "lsb" else (a & 0xF)) | ((b & 0xF) << 4)
        return np.stack([first, second, b >> 4], axis=1).astype(np.uint8).ravel()
    s = samples.astype(np.uint64).reshape(-1, 4)
    word = s[:, 0] | (s[:, 1] << 10) | (s[:, 2] << 20) | (s[:, 3] << 30)
    return np.stack([(word >> (8 * k)) & 0xFF for k in range(5)], axis=1).astype(np.uint8).ravel()


def timed(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def compare(name, native, reference, args, warmup, repeats):
    for _ in range(warmup):
        native(*args)
        reference(*args)
    native_times, reference_times = [], []
    for i in range(repeats):
        # Alternate which side runs first, so load from elsewhere hits both sides of a pair alike.
        if i % 2:
            reference_times.append(timed(reference, *args))
            native_times.append(timed(native, *args))
        else:
            native_times.append(timed(native, *args))
            reference_times.append(timed(reference, *args))
    n, r = statistics.median(native_times), statistics.median(reference_times)
    paired = statistics.median(a / b for a, b in zip(native_times, reference_times))
    print(f"  {name:26s} native {n * 1e3:8.3f} ms   reference {r * 1e3:8.3f} ms   "
          f"ratio {n / r:5.3f}   paired {paired:5.3f}   speed-up {r / n:5.2f}x")
    return paired


def allocated(fn, *args):
    """Peak bytes allocated while fn runs (its result included)."""
    fn(*args)
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        result = fn(*args)
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    return peak, result


def check(name, got, want):
    if got.dtype != want.dtype or got.shape != want.shape or not np.array_equal(got, want):
        sys.exit(f"{name}: the native result differs from the reference")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small frame and few repeats")
    args = parser.parse_args(argv)

    height, width = (256, 320) if args.quick else (2048, 2448)
    warmup, repeats = (2, 7) if args.quick else (5, 41)
    count = height * width
    cv2.setNumThreads(cv2.getNumThreads())  # the same OpenCV threading on both sides
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
    threads = min(4, len(cpus)) if cpus else min(4, os.cpu_count() or 1)
    print(f"frame {width} x {height}, OpenCV {cv2.__version__} ({cv2.getNumThreads()} threads), "
          f"NumPy {np.__version__}, unpacking threads {threads}")

    rng = np.random.default_rng(0)
    cam = Gentlgrab()

    print("_unpack against the NumPy column formulation")
    packed = {}
    for symbolic, bits, mode in (("Mono12p", 12, "lsb"), ("Mono12Packed", 12, "gvsp"), ("Mono10p", 10, "lsb")):
        samples = rng.integers(0, 1 << bits, count, dtype=np.uint16)
        raw = numpy_pack(samples, bits, mode)
        packed[symbolic] = (raw, samples)
        check(symbolic, _unpack(raw, bits, mode, count), numpy_unpack(raw, bits, mode, count))
        check(symbolic + " round trip", _unpack(raw, bits, mode, count), samples)
        compare(f"{symbolic} ({threads} threads)", _unpack, numpy_unpack, (raw, bits, mode, count), warmup, repeats)
        if threads > 1:
            gentlgrab._threads(1)
            try:
                compare(f"{symbolic} (1 thread)", _unpack, numpy_unpack, (raw, bits, mode, count), warmup, repeats)
            finally:
                gentlgrab._threads(0)

    print("_to_bgr against cv2.cvtColor on the same view")
    mono8 = rng.integers(0, 256, count, dtype=np.uint8)
    color3 = rng.integers(0, 256, count * 3, dtype=np.uint8)
    color4 = rng.integers(0, 256, count * 4, dtype=np.uint8)
    mono12 = rng.integers(0, 4096, count, dtype=np.uint16)
    raw12p, samples12p = packed["Mono12p"]

    def comp(data, fmt, ncomp=1):
        return SimpleNamespace(data=data, height=height, width=width, data_format=fmt,
                               num_components_per_pixel=float(ncomp))

    def gray(view):
        return cv2.cvtColor(view.reshape(height, width), cv2.COLOR_GRAY2BGR)

    cases = [
        ("Mono8", comp(mono8, "Mono8"), gray),
        ("BayerRG8", comp(mono8, "BayerRG8"),
         lambda d: cv2.cvtColor(d.reshape(height, width), cv2.COLOR_BayerRG2BGR)),
        ("RGB8", comp(color3, "RGB8", 3), lambda d: cv2.cvtColor(d.reshape(height, width, 3), cv2.COLOR_RGB2BGR)),
        ("RGBa8", comp(color4, "RGBa8", 4), lambda d: cv2.cvtColor(d.reshape(height, width, 4), cv2.COLOR_RGBA2BGR)),
        ("BGR8", comp(color3, "BGR8", 3), lambda d: d.reshape(height, width, 3).copy()),
        ("Mono12 in uint16", comp(mono12, "Mono12"), lambda d: gray((d >> 4).astype(np.uint8))),
        ("Mono12p raw bytes", comp(raw12p, "Mono12p"),
         lambda d: gray((numpy_unpack(d, 12, "lsb", count) >> 4).astype(np.uint8))),
        ("Mono12p expanded", comp(samples12p, "Mono12p"), lambda d: gray((d >> 4).astype(np.uint8))),
    ]
    worst = 0.0
    sizes = []
    for name, component, reference in cases:
        native = cam._to_bgr(component)
        check(name, native, reference(component.data))
        paired = compare(name, lambda c=component: cam._to_bgr(c), lambda c=component: reference(c.data), (),
                         warmup, repeats)
        worst = max(worst, paired)
        peak, image = allocated(cam._to_bgr, component)
        sizes.append((name, peak, image.nbytes))
    print(f"  worst paired cost ratio {worst:5.3f} (target <= 1.05)")

    print("bytes allocated per frame (output = the BGR image)")
    for name, peak, output in sizes:
        print(f"  {name:26s} {peak:>11,d} bytes   output {output:>11,d}   beyond the output {peak - output:>10,d}")


if __name__ == "__main__":
    main()
