"""Timing shared by the benchmarks."""

import statistics
import time


def paired_times(native, reference, repeats):
    """Medians of each side and of the back-to-back ratios reference / native.

    The sides alternate which runs first, so load from elsewhere on the
    machine hits both sides of a pair alike.
    """
    n_times, r_times = [], []
    for i in range(repeats):
        order = [(native, n_times), (reference, r_times)]
        for fn, times in (order if i % 2 else order[::-1]):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    paired = statistics.median(r / n for n, r in zip(n_times, r_times))
    return statistics.median(n_times), statistics.median(r_times), paired


def median_time(fn, repeats, warmup=True):
    """Median seconds of `repeats` calls, after one call that is not timed unless `warmup` is false."""
    if warmup:
        fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)
