"""SHA-256 of a weight file: oxbel.weights.sha256 against hashlib over the
same 1 MiB blocks, in the same run, page cache warm.

Prints both medians and the ratio (reference time / oxbel time; 1.0 = same
speed), then hashes once more beside a busy Python thread: that thread must
keep running, and the hash should not slow down for it.

    python bench/bench_sha256.py            # 1 GiB file
    python bench/bench_sha256.py --quick    # 32 MiB, a few seconds
"""

import argparse
import hashlib
import os
import statistics
import tempfile
import threading
import time

from oxbel import weights

BLOCK = 1 << 20


def make_file(path: str, size: int) -> None:
    pattern = os.urandom(BLOCK)
    with open(path, "wb") as f:
        for _ in range(size // BLOCK):
            f.write(pattern)
    with open(path, "rb") as f:  # warm the page cache
        while f.read(BLOCK * 16):
            pass


def reference(path: str) -> str:
    digest = hashlib.sha256()
    buffer = bytearray(BLOCK)
    view = memoryview(buffer)
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buffer):
            digest.update(view[:n])
    return digest.hexdigest()


def timed(fn, path: str, repeats: int) -> float:
    fn(path)  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn(path)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def ticks_during(fn, path: str) -> tuple[int, float]:
    """How often a pure-Python loop in another thread advanced while fn ran."""
    ticks = 0
    stop = threading.Event()

    def spin():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    thread = threading.Thread(target=spin)
    thread.start()
    start = time.perf_counter()
    fn(path)
    elapsed = time.perf_counter() - start
    stop.set()
    thread.join()
    return ticks, elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="32 MiB file, few repeats")
    parser.add_argument("--repeats", type=int, default=None)
    args = parser.parse_args()
    size = (32 if args.quick else 1024) * BLOCK
    repeats = args.repeats or (3 if args.quick else 5)

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "weights.bin")
        make_file(path, size)
        ours, theirs = weights.sha256(path), reference(path)
        if ours != theirs:
            raise SystemExit(f"digest differs: oxbel {ours} != hashlib {theirs}")
        t_ref = timed(reference, path, repeats)
        t_ours = timed(weights.sha256, path, repeats)
        ratio = t_ref / t_ours
        mib = size / BLOCK
        print(f"file {mib:.0f} MiB, block {BLOCK} bytes, median of {repeats}")
        print(f"hashlib reference   {t_ref * 1000:9.1f} ms  {mib / t_ref:8.1f} MiB/s")
        print(f"oxbel.weights       {t_ours * 1000:9.1f} ms  {mib / t_ours:8.1f} MiB/s")
        print(f"ratio (reference / oxbel): {ratio:.3f}  (target >= 0.95: {'met' if ratio >= 0.95 else 'NOT met'})")

        for label, fn in (("oxbel.weights", weights.sha256), ("hashlib reference", reference)):
            ticks, elapsed = ticks_during(fn, path)
            print(f"with a busy Python thread: {label:<17} took {elapsed * 1000:7.0f} ms; the thread advanced "
                  f"{ticks} times ({'kept running' if ticks > 1000 else 'starved'})")


if __name__ == "__main__":
    main()
