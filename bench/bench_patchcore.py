"""PatchCore: the nearest-neighbour scoring against faiss and NumPy, and one
inspection end to end, in one run.

    python bench/bench_patchcore.py            full sizes
    python bench/bench_patchcore.py --quick    small sizes and a 2-layer model, a few seconds

Scoring: the whole `patch_scores` call on 256 x 8,000 x 384 and 1,369 x 20,000 x 384
(float32, half the queries near bank rows) against faiss-cpu's exact IndexFlatL2
search (k = 1, index built outside the timing, the same threads) and the NumPy
expansion on BLAS; every result is checked against a float64 reference
(rtol 1e-5, atol 1e-6). faiss is only imported here; without it the comparison
is with NumPy alone.

End to end: a ViT-S/14-sized random model, a 640 x 480 frame and a stored
8,000-row bank; `inspect(with_overlay=False)` minus `session.run` minus the
scoring call, as a share of `session.run` (target at most 10 %); the scoring's
share and the overlay's cost are printed beside it.
"""

import argparse
import importlib.util
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from pairs import median_time

HERE = Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location(
    "vit_models", HERE.parent / "tests" / "inspection" / "modules" / "patchcore" / "vit_models.py")
vit_models = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(vit_models)


def scoring_input(queries, rows, channels, seed=0):
    rng = np.random.default_rng(seed)
    bank = rng.standard_normal((rows, channels), dtype=np.float32)
    side = int(round(np.sqrt(queries)))
    grid = rng.standard_normal((side * side, channels), dtype=np.float32)
    near = side * side // 2
    grid[:near] = bank[rng.integers(0, rows, near)] + 0.05 * rng.standard_normal((near, channels), dtype=np.float32)
    return grid.reshape(side, side, channels), bank


def float64_nearest(queries, bank):
    b = bank.astype(np.float64)
    bn = (b * b).sum(1)
    out = []
    for start in range(0, len(queries), 256):
        q = queries[start:start + 256].astype(np.float64)
        d2 = (q * q).sum(1)[:, None] + bn[None] - 2.0 * q @ b.T
        out.append(np.sqrt(np.maximum(d2.min(axis=1), 0.0)))
    return np.concatenate(out)


def numpy_scores(grid, bank):
    q = grid.reshape(-1, grid.shape[-1])
    d2 = (q * q).sum(1)[:, None] + (bank * bank).sum(1)[None] - 2.0 * (q @ bank.T)
    return np.sqrt(np.maximum(d2.min(axis=1), 0.0)).reshape(grid.shape[:2])


def bench_scoring(cases, repeats):
    from oxbel.inspection.modules.patchcore import _knn
    from oxbel.inspection.modules.patchcore.detector import patch_scores

    threads = _knn._threads()
    try:
        import faiss
    except ImportError:
        faiss = None
        print("faiss is not installed: comparing with NumPy only (pip install faiss-cpu to compare with faiss)")
    else:
        faiss.omp_set_num_threads(threads)
    print(f"scoring threads: {threads}")
    for queries, rows, channels in cases:
        grid, bank = scoring_input(queries, rows, channels)
        expected = float64_nearest(grid.reshape(-1, channels), bank)
        ours = patch_scores(grid, bank, "cpu")
        np.testing.assert_allclose(ours.ravel(), expected, rtol=1e-5, atol=1e-6)
        native_s = median_time(lambda: patch_scores(grid, bank, "cpu"), repeats)
        numpy_s = median_time(lambda: numpy_scores(grid, bank), repeats)
        line = (f"{grid.shape[0] * grid.shape[1]:5d} x {rows:6d} x {channels}: native {native_s * 1e3:8.2f} ms   "
                f"numpy {numpy_s * 1e3:8.2f} ms (x{numpy_s / native_s:5.2f})")
        if faiss is not None:
            index = faiss.IndexFlatL2(channels)
            index.add(bank)
            flat = np.ascontiguousarray(grid.reshape(-1, channels))
            d2, _ = index.search(flat, 1)
            np.testing.assert_allclose(np.sqrt(np.maximum(d2[:, 0], 0)), expected, rtol=1e-3, atol=1e-3)
            faiss_s = median_time(lambda: index.search(flat, 1), repeats)
            line += f"   faiss {faiss_s * 1e3:8.2f} ms (faiss / native x{faiss_s / native_s:5.2f})"
        print(line)


def bench_end_to_end(depth, bank_rows, repeats):
    folder = tempfile.mkdtemp()
    os.environ["OXBEL_WEIGHTS_DIR"] = folder
    vit_models.vit_small(vit_models.model_path(folder), depth=depth)

    from oxbel.inspection.base import ModelState
    from oxbel.inspection.modules.patchcore import backbone, detector
    from oxbel.inspection.modules.patchcore.inspector import PatchCoreInspector

    extractor = backbone.get_extractor()
    rng = np.random.default_rng(1)
    frame = rng.integers(0, 256, (480, 640, 3), dtype=np.uint8)
    grid = extractor.extract(frame)
    bank = (grid.reshape(-1, grid.shape[-1])[rng.integers(0, grid.shape[0] ** 2, bank_rows)]
            + 0.1 * rng.standard_normal((bank_rows, grid.shape[-1]), dtype=np.float32))
    state = ModelState(module="patchcore", product_id="bench", threshold=1.0, params={},
                       arrays={"bank": bank.astype(np.float32)})
    inspector = PatchCoreInspector()

    # Each inspection times its own session run and scoring call, so the rest
    # is measured within the same call rather than from separate medians.
    spent = {}

    class TimedSession:
        def __init__(self, session):
            self.session = session

        def run(self, *args):
            start = time.perf_counter()
            out = self.session.run(*args)
            spent["run"] = time.perf_counter() - start
            return out

        def __getattr__(self, name):
            return getattr(self.session, name)

    real_scores = detector.patch_scores

    def timed_scores(*args):
        start = time.perf_counter()
        out = real_scores(*args)
        spent["scoring"] = time.perf_counter() - start
        return out

    extractor.session = TimedSession(extractor.session)
    detector.patch_scores = timed_scores
    rows = []
    try:
        for i in range(repeats + 1):
            start = time.perf_counter()
            inspector.inspect(frame, state, with_overlay=False)
            total = time.perf_counter() - start
            if i:
                rows.append((total, spent["run"], spent["scoring"], total - spent["run"] - spent["scoring"]))
        overlay_s = (median_time(lambda: inspector.inspect(frame, state, with_overlay=True), repeats)
                     - median_time(lambda: inspector.inspect(frame, state, with_overlay=False), repeats))
    finally:
        extractor.session = extractor.session.session
        detector.patch_scores = real_scores
    total, run, scoring, rest = (statistics.median(column) for column in zip(*rows))
    share = statistics.median(r[3] / r[1] for r in rows)
    print(f"end to end, {depth}-layer model, 640 x 480 frame, {bank_rows}-row bank (medians of {repeats} calls): "
          f"inspect {total * 1e3:.2f} ms = session.run {run * 1e3:.2f} ms + scoring {scoring * 1e3:.2f} ms "
          f"({scoring / total * 100:.1f} % of inspect) + the rest {rest * 1e3:.2f} ms ({share * 100:.1f} % of "
          f"session.run); the overlay adds {overlay_s * 1e3:.2f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, a few seconds")
    args = parser.parse_args()
    if args.quick:
        bench_scoring([(256, 2000, 64)], 3)
        bench_end_to_end(2, 2000, 3)
    else:
        bench_scoring([(256, 8000, 384), (1369, 20000, 384)], 7)
        bench_end_to_end(12, 8000, 9)


if __name__ == "__main__":
    sys.exit(main())
