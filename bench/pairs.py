"""Timing shared by the benchmarks."""

import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path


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


def builds_turn_about(script, args, other, rounds, measure):
    """`measure` of what `script args` answers (its last line, as JSON) under this build and under the build in
    `other` (the folder that holds its `oxbel` package), turn about, each run in a fresh interpreter: the
    machine's load of the moment weighs on both sides of a turn alike. {"this build": [...], "other build":
    [...]}, one measure a turn."""
    here = str(Path(__import__("oxbel").__file__).resolve().parents[1])
    measures = {"this build": [], "other build": []}
    for _ in range(rounds):
        for name, path in (("this build", here), ("other build", other)):
            env = dict(os.environ, PYTHONPATH=path)
            out = subprocess.run([sys.executable, str(script), *args], env=env, check=True, capture_output=True,
                                 text=True).stdout
            measures[name].append(measure(json.loads(out.strip().splitlines()[-1])))
    return measures
