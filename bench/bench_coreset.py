"""Greedy coreset selection: the native module against the plain NumPy loop
(einsum distances, argmax, in-place minimum) on the same input, in one run.

    python bench/bench_coreset.py            N = 32,768, C = 384, M = 2,000
    python bench/bench_coreset.py --quick    a small input, a few seconds

Two inputs: patch-like features as teaching feeds them (128 images of a
16 x 16 grid; each cell a base vector drawn N(0, 1), each image adding
N(0, 0.33^2), then the 3 x 3 neighbourhood mean) and structureless N(0, 1)
noise. For each: the rows of both sides must be identical; the ratio
reference / native is printed for one thread and for every CPU this process
may use, and the peak extra memory of each side is taken from the peak
resident size of a child process that runs it alone.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from oxbel.inspection.modules.patchcore import coreset


def reference(features, ratio=0.25, max_size=8000, seed=0):
    feats = np.ascontiguousarray(features, dtype=np.float32)
    n = feats.shape[0]
    m = min(int(max_size), max(1, round(n * float(ratio))))
    if n <= m:
        return features

    def dist_to(point):
        diff = feats - point
        return np.sqrt(np.einsum("ij,ij->i", diff, diff))

    chosen = [int(np.random.default_rng(seed).integers(0, n))]
    min_dist = dist_to(feats[chosen[0]])
    for _ in range(m - 1):
        i = int(np.argmax(min_dist))
        chosen.append(i)
        np.minimum(min_dist, dist_to(feats[i]), out=min_dist)
    return features[np.array(chosen, dtype=np.int64)]


def pool3(maps):
    g = maps.shape[1]
    padded = np.pad(maps, ((0, 0), (1, 1), (1, 1), (0, 0)))
    acc = np.zeros_like(maps)
    for dy in range(3):
        for dx in range(3):
            acc += padded[:, dy:dy + g, dx:dx + g]
    return acc / np.float32(9.0)


def patch_like(images, grid, channels, seed=0):
    rng = np.random.default_rng(seed)
    base = rng.standard_normal((grid, grid, channels), dtype=np.float32)
    maps = base + rng.normal(0.0, 0.33, (images, grid, grid, channels)).astype(np.float32)
    return np.ascontiguousarray(pool3(maps).reshape(-1, channels))


def noise(rows, channels, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, channels), dtype=np.float32)


def make_input(kind, rows, channels):
    if kind == "patch":
        return patch_like(rows // 256, 16, channels)
    return noise(rows, channels)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def child_peak(x, size, side):
    """Peak resident size of a child running one side, beyond its size once the input is in (Linux)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "features.npy")
        np.save(path, x)
        script = (
            "import sys\n"
            "sys.path[:0] = [%r]\n"
            "import numpy as np\n"
            "import bench_coreset as b\n"
            "x = np.load(%r)\n"
            "def status(key):\n"
            "    for line in open('/proc/self/status'):\n"
            "        if line.startswith(key):\n"
            "            return int(line.split()[1])\n"
            "open('/proc/self/clear_refs', 'w').write('5')  # peak := current\n"
            "before = status('VmRSS:')\n"
            "fn = b.coreset.greedy_coreset if %r == 'native' else b.reference\n"
            "fn(x, max_size=%d)\n"
            "after = status('VmHWM:')\n"
            "print(after - before)\n"
        ) % (os.path.dirname(os.path.abspath(__file__)), path, side, size)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    return int(done.stdout.strip()) / 1024.0  # KiB


def run(kind, rows, channels, size, repeats, memory):
    x = make_input(kind, rows, channels)
    cpus = coreset._threads(0)
    ref_t, ref_rows = timed(lambda: reference(x, max_size=size))
    line = [f"{kind:6s} N={x.shape[0]} C={channels} M={size}: reference {ref_t * 1e3:9.1f} ms"]
    for threads in sorted({1, cpus}):
        coreset._threads(threads)
        times = []
        for _ in range(repeats):
            t, rows_ = timed(lambda: coreset.greedy_coreset(x, max_size=size))
            if not np.array_equal(rows_, ref_rows):
                sys.exit(f"{kind}: native rows differ from the reference with {threads} thread(s)")
            times.append(t)
        best = min(times)
        line.append(f"native {threads} thr {best * 1e3:8.1f} ms (x{ref_t / best:5.1f})")
    coreset._threads(0)
    print("   ".join(line))
    if memory:
        native = child_peak(x, size, "native")
        python = child_peak(x, size, "reference")
        print(f"{'':6s} peak extra memory: native {native:7.1f} MiB, reference {python:7.1f} MiB "
              f"(input {x.nbytes / 2**20:.1f} MiB)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small input, a few seconds")
    args = parser.parse_args()
    if args.quick:
        rows, channels, size, repeats = 4096, 64, 200, 2
    else:
        rows, channels, size, repeats = 32768, 384, 2000, 3
    print(f"CPUs this process may use: {coreset._threads(0)}")
    for kind in ("patch", "noise"):
        run(kind, rows, channels, size, repeats, memory=not args.quick)


if __name__ == "__main__":
    main()
