"""The bounded frame queue: the three policies for a full queue, the drop count
and its warnings, waits that end on time or on close, and real producer and
consumer threads that must neither lose nor duplicate an item."""

import gc
import logging
import signal
import threading
import time
import weakref

import pytest

from oxbel.runtime.backpressure import BackpressureQueue

from ..conftest import fastest

OLDEST = "backpressure: dropping the oldest frame, %d total"
NEWEST = "backpressure: dropping the new frame (queue full), %d total"


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.WARNING, logger="oxbel.backpressure")
    return lambda: [(r.msg, r.args) for r in caplog.records if r.name == "oxbel.backpressure"]


def started(fn, *args):
    """Runs fn on a thread; the returned list receives its result."""
    result = []
    thread = threading.Thread(target=lambda: result.append(fn(*args)), daemon=True)
    thread.start()
    return thread, result


def test_defaults():
    q = BackpressureQueue()
    assert (q._max, q._policy, q.dropped, q._closed, len(q._dq)) == (4, "drop_oldest", 0, False, 0)


@pytest.mark.parametrize("max_queue,capacity", [(0, 1), (-5, 1), (1, 1), (2.9, 2), ("3", 3), (True, 1), (10**30, 10**30)])
def test_capacity_is_an_integer_of_at_least_one(max_queue, capacity):
    q = BackpressureQueue(max_queue=max_queue)
    assert q._max == capacity and type(q._max) is int


@pytest.mark.parametrize("max_queue,error", [("x", ValueError), (None, TypeError), (float("nan"), ValueError)])
def test_unconvertible_capacity_fails_with_the_conversion_error(max_queue, error):
    with pytest.raises(error):
        BackpressureQueue(max_queue)


def test_drop_oldest_keeps_the_newest_and_counts_every_drop(warnings):
    q = BackpressureQueue(2, "drop_oldest")
    assert [q.put(x) for x in "abc"] == [True, True, True]
    assert q.dropped == 1 and warnings() == [(OLDEST, (1,))]
    assert [q.get(0), q.get(0), q.get(0)] == ["b", "c", None]
    for x in "defg":
        q.put(x)
    assert q.dropped == 3
    assert warnings()[1:] == [(OLDEST, (2,)), (OLDEST, (3,))]
    assert list(q._dq) == ["f", "g"]


def test_drop_newest_refuses_the_new_item(warnings):
    q = BackpressureQueue(2, policy="drop_newest")
    assert [q.put(x) for x in "abcd"] == [True, True, False, False]
    assert q.dropped == 2 and warnings() == [(NEWEST, (1,)), (NEWEST, (2,))]
    assert [q.get(0), q.get(0), q.get(0)] == ["a", "b", None]


def test_items_are_handed_out_unchanged():
    frame = bytearray(b"pixels")
    q = BackpressureQueue()
    q.put(frame)
    assert q.get(0) is frame


@pytest.mark.parametrize("policy", ["block", "Drop_Oldest", "DROP_NEWEST", "drop-oldest", "", None])
def test_any_other_policy_blocks_until_a_get_makes_room(policy):
    q = BackpressureQueue(1, policy)
    assert q.put("first")
    producer, result = started(q.put, "second")
    producer.join(0.1)
    assert producer.is_alive() and q.dropped == 0
    assert q.get(0) == "first"
    producer.join(2)
    assert result == [True]
    assert q.get(0) == "second"


def test_close_releases_a_blocked_producer_and_later_puts_do_not_wait():
    def released_after() -> float:
        q = BackpressureQueue(1, "block")
        q.put(1)
        producer, result = started(q.put, 2)
        producer.join(0.1)
        assert producer.is_alive()
        began = time.monotonic()
        q.close()
        producer.join(30)
        assert result == [True]
        return time.monotonic() - began

    assert fastest(released_after) < 0.5  # not at the end of the producer's 1 s slice
    q = BackpressureQueue(1, "block")
    q.put(1)
    producer, _ = started(q.put, 2)
    q.close()
    producer.join(30)
    assert q._closed and len(q._dq) == 2
    assert q.put(3) and q.put(4)
    assert [q.get(0) for _ in range(5)] == [1, 2, 3, 4, None]
    q.close()
    assert q._closed


def test_dropping_policies_ignore_close():
    q = BackpressureQueue(1, "drop_newest")
    q.close()
    assert q.put(1) and not q.put(2) and q.dropped == 1


def test_get_waits_at_most_its_timeout():
    q = BackpressureQueue()
    began = time.monotonic()
    assert q.get(0.2) is None
    assert 0.15 < time.monotonic() - began < 10

    def empty_gets() -> float:
        began = time.monotonic()
        assert q.get(0) is None and q.get(timeout=-1) is None
        return time.monotonic() - began

    assert fastest(empty_gets) < 0.1


def test_get_returns_an_item_put_during_its_wait_at_once():
    def handed_over_after() -> float:
        q = BackpressureQueue()
        consumer, result = started(q.get, 30)
        time.sleep(0.05)
        began = time.monotonic()
        q.put("frame")
        consumer.join(30)
        assert result == ["frame"]
        return time.monotonic() - began

    assert fastest(handed_over_after) < 0.5


def test_close_wakes_waiting_consumers_and_keeps_the_items():
    q = BackpressureQueue()
    consumers = [started(q.get, 30) for _ in range(3)]
    time.sleep(0.05)
    q.close()
    for thread, result in consumers:
        thread.join(2)
        assert result == [None]
    q.put("a")
    q.put("b")
    assert [q.get(0), q.get(0), q.get(0)] == ["a", "b", None]


@pytest.mark.parametrize("blocked", ["get", "put"])
def test_waits_release_the_gil(blocked):
    q = BackpressureQueue(1, "block")
    if blocked == "put":
        q.put(0)
    waiter, result = started(getattr(q, blocked), *((5,) if blocked == "get" else (1,)))
    waiter.join(0.02)
    spins, deadline = 0, time.monotonic() + 0.2
    while time.monotonic() < deadline:
        spins += 1
    assert spins > 1000 and waiter.is_alive()
    q.close()
    waiter.join(2)
    assert not waiter.is_alive()


@pytest.mark.parametrize("policy", ["drop_oldest", "drop_newest", "block"])
def test_threads_neither_lose_nor_duplicate_items(policy):
    producers, consumers, per_producer = 3, 2, 2000
    q = BackpressureQueue(3, policy)
    refused = []
    received = [[] for _ in range(consumers)]
    done = threading.Event()

    def produce(p):
        refused.append(sum(not q.put((p, i)) for i in range(per_producer)))

    def consume(c):
        while True:
            item = q.get(0.01)
            if item is not None:
                received[c].append(item)
            elif done.is_set() and not q._dq:
                return

    cthreads = [threading.Thread(target=consume, args=(c,)) for c in range(consumers)]
    pthreads = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]
    for t in cthreads + pthreads:
        t.start()
    for t in pthreads:
        t.join(20)
    done.set()
    for t in cthreads:
        t.join(20)

    everything = [item for got in received for item in got]
    assert len(everything) == len(set(everything)), "an item was handed out twice"
    assert len(everything) + q.dropped == producers * per_producer, "an item was lost without being counted"
    assert sum(refused) == (q.dropped if policy == "drop_newest" else 0)
    if policy == "block":
        assert q.dropped == 0
    for got in received:  # first in, first out, per producer
        for p in range(producers):
            sequence = [i for pp, i in got if pp == p]
            assert sequence == sorted(sequence)


def test_lock_is_a_condition_variable_that_refuses_misuse():
    q = BackpressureQueue()
    lock = q._lock
    with pytest.raises(RuntimeError):
        lock.release()
    with pytest.raises(RuntimeError):
        lock.wait(0)
    with pytest.raises(RuntimeError):
        lock.notify()
    with lock:
        q.put("inside")  # the lock is reentrant, as the host's Condition's is
        assert lock.wait(0.01) is False
    assert lock.acquire(blocking=False)
    lock.release()
    assert q.get(0) == "inside"


def test_item_that_refers_to_its_queue_is_collected():
    class Frame:
        pass

    q = BackpressureQueue()
    frame = Frame()
    frame.queue = q
    q.put(frame)
    alive = weakref.ref(frame)
    del q, frame
    gc.collect()
    assert alive() is None


@pytest.fixture
def interrupts():
    """Signals the main thread (where the test runs) every 20 ms; once armed, the
    next signal raises KeyboardInterrupt there."""
    armed, stop = threading.Event(), threading.Event()

    def handler(signum, frame):
        if armed.is_set():
            armed.clear()
            raise KeyboardInterrupt

    def ping():
        while not stop.wait(0.02):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, handler)
    pinger = threading.Thread(target=ping, daemon=True)
    pinger.start()
    yield armed
    stop.set()
    pinger.join()
    signal.signal(signal.SIGUSR1, previous)


@pytest.mark.parametrize("blocked", ["get", "put"])
def test_interrupt_ends_a_wait_on_the_main_thread_at_once(blocked, interrupts):
    q = BackpressureQueue(1, "block")
    if blocked == "put":
        q.put(0)
    began = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        interrupts.set()
        q.get(60) if blocked == "get" else q.put(1)
    assert time.monotonic() - began < 10  # far from the minute (or forever) it would wait otherwise
    assert q._lock.acquire(blocking=False)
    q._lock.release()
    assert len(q._dq) == (1 if blocked == "put" else 0)
