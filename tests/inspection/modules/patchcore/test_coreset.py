"""Greedy coreset selection: the rows must be exactly those of the plain NumPy
loop, whatever the input, the threads or the concurrency."""

import textwrap
import threading

import numpy as np
import pytest

from oxbel.inspection.modules.patchcore import coreset
from oxbel.inspection.modules.patchcore.coreset import _dist_to, greedy_coreset


def einsum_dist(feats, point):
    with np.errstate(invalid="ignore"):
        diff = feats - point
    return np.sqrt(np.einsum("ij,ij->i", diff, diff))


def numpy_coreset(features, ratio=0.25, max_size=8000, seed=0):
    feats = np.ascontiguousarray(features, dtype=np.float32)
    n = feats.shape[0]
    m = min(int(max_size), max(1, round(n * float(ratio))))
    if n <= m:
        return features
    chosen = [int(np.random.default_rng(seed).integers(0, n))]
    min_dist = einsum_dist(feats, feats[chosen[0]])
    for _ in range(m - 1):
        i = int(np.argmax(min_dist))
        chosen.append(i)
        np.minimum(min_dist, einsum_dist(feats, feats[i]), out=min_dist)
    return features[np.array(chosen, dtype=np.int64)]


@pytest.fixture
def threads():
    """Sets the pool's cap for one test and restores the default afterwards."""
    yield coreset._threads
    coreset._threads(0)


def rows(n, c=2):
    return np.arange(n * c, dtype=np.float32).reshape(n, c) ** 1.5


# ----------------------------------------------------------------- target size

@pytest.mark.emulated
@pytest.mark.parametrize("n, ratio, max_size, expected", [
    (6, 0.25, 8000, 2),      # 1.5 -> 2
    (10, 0.25, 8000, 2),     # 2.5 -> 2: halves go to the even integer
    (14, 0.25, 8000, 4),     # 3.5 -> 4
    (18, 0.25, 8000, 4),     # 4.5 -> 4
    (5, 0.25, 8000, 1),      # 1.25 -> 1
    (8, 0.0, 8000, 1),
    (8, -2.0, 8000, 1),
    (8, 0.5, 0, 1),          # M = 0: the start row alone
    (8, 0.5, -3, 1),
    (8, 1.0, 3.9, 3),        # truncated toward zero
    (8, "0.5", "3", 3),      # the host's float() and int()
    (8, 0.5, 10**30, 4),     # beyond 64 bits: no cap
    (8, 0.5, -10**30, 1),
])
def test_target_size(n, ratio, max_size, expected, assert_identical):
    out = greedy_coreset(rows(n), ratio, max_size)
    assert out.shape == (expected, 2)
    assert_identical(coreset, out, numpy_coreset(rows(n), float(ratio), int(max_size)))


@pytest.mark.slow
@pytest.mark.parametrize("n, expected", [(31_997, 7_999), (31_998, 8_000)])
def test_default_cap(n, expected):
    assert greedy_coreset(np.arange(n, dtype=np.float32)[:, None]).shape == (expected, 1)


def test_fractional_max_size_is_truncated():
    assert greedy_coreset(rows(8_001, 1), 1.0, 8000.9).shape == (8000, 1)


@pytest.mark.emulated
@pytest.mark.parametrize("features", [
    rows(4).astype(np.float64),
    [[1.0, 2.0], [3.0, 4.0]],             # not even an array
    np.zeros((0, 5), dtype=np.float16),   # no patches at all
    rows(1),
])
def test_n_not_above_m_returns_the_callers_object(features):
    assert greedy_coreset(features, 1.0) is features


@pytest.mark.parametrize("kwargs, error", [
    ({"ratio": float("nan")}, ValueError),
    ({"ratio": float("inf")}, OverflowError),
    ({"max_size": float("nan")}, ValueError),
    ({"max_size": float("inf")}, OverflowError),
    ({"max_size": "many"}, ValueError),
    ({"ratio": None}, TypeError),
])
def test_unconvertible_sizes_raise_the_hosts_error(kwargs, error):
    with pytest.raises(error):
        greedy_coreset(rows(8), **kwargs)


# ---------------------------------------------------- rows against the NumPy loop

def gaussian():
    return np.random.default_rng(3).standard_normal((1500, 96), dtype=np.float32) * 7


def integer_ties():
    # Small integers: many rows share the largest distance, so the tie rule decides.
    return np.random.default_rng(4).integers(0, 3, (900, 8)).astype(np.float32)


def few_distinct():
    # Five distinct rows and M = 40: once all five are chosen, row 0 is chosen again and again.
    return np.repeat(np.random.default_rng(5).standard_normal((5, 16), dtype=np.float32), 40, axis=0)


def nan_row():
    x = np.random.default_rng(6).standard_normal((700, 20), dtype=np.float32)
    x[333, 7] = np.nan
    return x


def inf_row():
    x = np.random.default_rng(7).standard_normal((700, 20), dtype=np.float32)
    x[50, 3] = np.inf
    return x


def float64_input():
    return np.random.default_rng(8).standard_normal((800, 33)) * 1e3


def strided_input():
    return np.random.default_rng(9).standard_normal((1200, 80), dtype=np.float32)[::2, 1::2]


def clustered():
    # Tight clusters far apart: most rows are skipped at most steps.
    rng = np.random.default_rng(10)
    centres = rng.standard_normal((40, 64), dtype=np.float32) * 20
    return (centres[rng.integers(0, 40, 4000)] + rng.standard_normal((4000, 64), dtype=np.float32) * 0.01)


INPUTS = [gaussian, integer_ties, few_distinct, nan_row, inf_row, float64_input, strided_input, clustered]


@pytest.mark.emulated
@pytest.mark.parametrize("cap", [1, 2, 0])
@pytest.mark.parametrize("make", INPUTS, ids=lambda f: f.__name__)
def test_rows_equal_the_numpy_loop(make, cap, threads, assert_identical):
    threads(cap)
    features = make()
    expected = numpy_coreset(features, 0.05 if len(features) > 1000 else 0.2, seed=11)
    out = greedy_coreset(features, 0.05 if len(features) > 1000 else 0.2, seed=11)
    assert out.dtype == features.dtype
    assert_identical(coreset, out, expected)


@pytest.mark.emulated
def test_device_changes_nothing():
    x = gaussian()
    np.testing.assert_array_equal(greedy_coreset(x, 0.02, device="cuda"), greedy_coreset(x, 0.02, device="cpu"))


@pytest.mark.emulated
def test_four_threads_at_once_get_the_sequential_rows():
    inputs = [make() for make in (gaussian, integer_ties, clustered, nan_row)]
    expected = [numpy_coreset(x, 0.05) for x in inputs]
    results = [None] * 4

    def select(i):
        results[i] = greedy_coreset(inputs[i], 0.05)

    workers = [threading.Thread(target=select, args=(i,)) for i in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)


@pytest.mark.emulated
def test_result_indexes_the_callers_array():
    x = float64_input()
    out = greedy_coreset(x, 0.01)
    assert out.dtype == np.float64 and not np.shares_memory(out, x)
    assert all(any((x == r).all(axis=1)) for r in out)


# ------------------------------------------------------------------- distances

@pytest.mark.emulated
@pytest.mark.parametrize("width", [1, 3, 15, 16, 17, 384, 385])
def test_dist_to_is_bit_equal_to_the_einsum_formula(width, assert_identical):
    # This pins NumPy's summation order: should an upgrade change it, this
    # fails instead of teaching models that differ from earlier ones.
    rng = np.random.default_rng(width)
    feats = (rng.standard_normal((301, width)) * rng.uniform(1e-3, 1e3, (301, 1))).astype(np.float32)
    point = rng.standard_normal(width).astype(np.float32)
    assert_identical(coreset, _dist_to(feats, point), einsum_dist(feats, point))


@pytest.mark.emulated
def test_dist_to_other_types_follow_numpy():
    feats = np.arange(6.0).reshape(3, 2)
    out = _dist_to(feats, np.array([1.0, 1.0]))
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, einsum_dist(feats, np.array([1.0, 1.0])))


# ------------------------------------------------------------------- bad input

@pytest.mark.parametrize("features, error", [
    (np.zeros((40, 2, 2), dtype=np.float32), ValueError),
    (np.arange(40, dtype=np.float32), ValueError),
    (np.array([["a", "b"]] * 9), ValueError),
])
def test_inputs_that_are_not_numeric_matrices(features, error):
    with pytest.raises(error):
        greedy_coreset(features)


@pytest.mark.emulated
def test_zero_width_rows_are_valid():
    out = greedy_coreset(np.zeros((12, 0), dtype=np.float32), 0.5)
    np.testing.assert_array_equal(out, numpy_coreset(np.zeros((12, 0), dtype=np.float32), 0.5))
    assert out.shape == (6, 0)


# ------------------------------------------------------------ GIL and exiting

def test_python_threads_run_during_a_selection(threads):
    threads(1)
    x = np.random.default_rng(1).standard_normal((6000, 256), dtype=np.float32)
    counted = []
    done = threading.Event()

    def count():
        n = 0
        while not done.is_set():
            n += 1
        counted.append(n)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        greedy_coreset(x, max_size=300)
    finally:
        done.set()
        counter.join()
    assert counted[0] > 10_000


def test_interpreter_exits_cleanly_during_a_selection(exits_cleanly):
    exits_cleanly(textwrap.dedent("""
        import threading, time
        import numpy as np
        from oxbel.inspection.modules.patchcore.coreset import greedy_coreset
        x = np.random.default_rng(0).standard_normal((20000, 384), dtype=np.float32)
        for _ in range(2):
            threading.Thread(target=greedy_coreset, args=(x,), kwargs={"max_size": 5000}, daemon=True).start()
        time.sleep(0.3)
        print("exiting")
    """))
