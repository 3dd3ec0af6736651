"""Frame queue: native BackpressureQueue against a plain-Python reference of the
same policy (a deque guarded by a threading.Condition).

Two checks, then the timing:
  * replay: one seeded sequence of puts and gets, run on both queues of each
    policy on one thread; the put results, the items handed out and the drop
    counts must be identical;
  * threaded: one producer and one consumer pass N items through each queue;
    nothing may be lost or handed out twice, every missing item must be counted
    as a drop, and under "block" nothing is dropped at all.
The threaded runs are timed (warm-up, repeats, median) and the throughput
ratio printed. Under the dropping policies the drop counts of a threaded run
depend on the scheduler, so there only the accounting is compared; the replay
compares the counts exactly.

    python bench/bench_backpressure.py [--quick] [--items N] [--capacity K]
"""

from __future__ import annotations

import argparse
import logging
import random
import statistics
import sys
import threading
import time
from collections import deque

from oxbel.runtime.backpressure import BackpressureQueue

POLICIES = ("drop_oldest", "drop_newest", "block")
_log = logging.getLogger("bench.backpressure.reference")


class ReferenceQueue:
    """The same queue in plain Python, drop warnings included."""

    def __init__(self, max_queue=4, policy="drop_oldest"):
        self._max = max(int(max_queue), 1)
        self._policy = policy
        self._dq = deque()
        self._lock = threading.Condition()
        self._dropped = 0
        self._closed = False

    @property
    def dropped(self):
        return self._dropped

    def put(self, item):
        with self._lock:
            if len(self._dq) >= self._max:
                if self._policy == "drop_newest":
                    self._dropped += 1
                    _log.warning("backpressure: dropping the new frame (queue full), %d total", self._dropped)
                    return False
                if self._policy == "drop_oldest":
                    self._dq.popleft()
                    self._dropped += 1
                    _log.warning("backpressure: dropping the oldest frame, %d total", self._dropped)
                else:
                    while len(self._dq) >= self._max and not self._closed:
                        self._lock.wait(1.0)
            self._dq.append(item)
            self._lock.notify()
            return True

    def get(self, timeout=0.5):
        with self._lock:
            if not self._dq:
                if timeout > 0:
                    self._lock.wait(timeout)
                if not self._dq:
                    return None
            item = self._dq.popleft()
            self._lock.notify()
            return item

    def close(self):
        with self._lock:
            self._closed = True
            self._lock.notify_all()


def replay(make, policy, ops, capacity):
    q = make(capacity, policy)
    out = []
    for i, op in enumerate(ops):
        if op:
            out.append(q.put(i))
        else:
            out.append(q.get(0))
    return out, q.dropped


def replay_ops(n, capacity, policy, seed=7):
    """Puts outnumber gets 3:2, except under "block" where a put never meets a full queue."""
    rng = random.Random(seed)
    ops, size = [], 0
    for _ in range(n):
        put = rng.random() < 0.6
        if policy == "block" and size >= capacity:
            put = False
        ops.append(put)
        size = min(size + 1, capacity) if put else max(size - 1, 0)
    return ops


def threaded(make, policy, n, capacity):
    q = make(capacity, policy)
    received = []
    done = threading.Event()
    refused = 0

    def produce():
        nonlocal refused
        put = q.put
        for i in range(n):
            if not put(i):
                refused += 1
        done.set()

    def consume():
        get, keep = q.get, received.append
        while True:
            item = get(0.05)
            if item is not None:
                keep(item)
            elif done.is_set():
                item = get(0)
                if item is None:
                    return
                keep(item)

    threads = [threading.Thread(target=consume), threading.Thread(target=produce)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start

    assert all(a < b for a, b in zip(received, received[1:])), f"{policy}: items out of order or duplicated"
    assert len(received) + q.dropped == n, f"{policy}: {n - len(received) - q.dropped} items lost uncounted"
    if policy == "drop_newest":
        assert refused == q.dropped, f"{policy}: put() reported {refused} refusals, dropped says {q.dropped}"
    else:
        assert refused == 0, f"{policy}: put() refused an item"
    if policy == "block":
        assert q.dropped == 0, f"{policy}: dropped {q.dropped}"
    return elapsed, q.dropped


def timed(make, policy, n, capacity, repeats):
    threaded(make, policy, max(n // 10, 100), capacity)  # warm-up
    runs = [threaded(make, policy, n, capacity) for _ in range(repeats)]
    return statistics.median(t for t, _ in runs), statistics.median(d for _, d in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="tiny sizes, a few seconds")
    parser.add_argument("--items", type=int, default=None, help="items per run (default 200000)")
    parser.add_argument("--capacity", type=int, default=4, help="queue capacity (default 4)")
    parser.add_argument("--repeats", type=int, default=None)
    args = parser.parse_args()
    n = args.items or (5_000 if args.quick else 200_000)
    repeats = args.repeats or (3 if args.quick else 5)
    cap = args.capacity

    # Both queues warn on every drop; the handlers' output would be timed, not the queues.
    for name in ("oxbel.backpressure", _log.name):
        logging.getLogger(name).setLevel(logging.ERROR)

    print(f"items {n}, capacity {cap}, repeats {repeats} (median), one producer and one consumer")
    for policy in POLICIES:
        ops = replay_ops(n, cap, policy)
        native = replay(BackpressureQueue, policy, ops, cap)
        reference = replay(ReferenceQueue, policy, ops, cap)
        assert native == reference, f"{policy}: replay differs from the reference"
        print(f"replay {policy:12s} identical: {sum(ops)} puts, {len(ops) - sum(ops)} gets, "
              f"dropped {native[1]} (native) == {reference[1]} (reference)")

    ratios = {}
    for policy in POLICIES:
        t_native, d_native = timed(BackpressureQueue, policy, n, cap, repeats)
        t_ref, d_ref = timed(ReferenceQueue, policy, n, cap, repeats)
        ratios[policy] = t_ref / t_native
        print(f"threaded {policy:12s} native {n / t_native / 1e3:8.0f} k items/s   "
              f"reference {n / t_ref / 1e3:8.0f} k items/s   ratio {ratios[policy]:5.2f}x   "
              f"dropped (median) native {d_native:.0f} reference {d_ref:.0f}")
    # "block" is the lossless hand-over (identical drop counts: none); under the
    # dropping policies the producer outruns the consumer and the time is the producer's.
    headline = ratios["block"]
    print(f"ratio (native / reference throughput, block, 0 == 0 dropped): {headline:.2f}x  "
          + ("target 2x met" if headline >= 2 else "target 2x NOT met")
          + "   [" + ", ".join(f"{p} {r:.2f}x" for p, r in ratios.items()) + "]")


if __name__ == "__main__":
    main()
