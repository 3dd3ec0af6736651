"""The heartbeat: a daemon thread named "heartbeat" that beats at once and then
once per interval, a watchdog test on the wall clock, and a callback whose
failures are logged and swallowed."""

import logging
import threading
import time

import pytest

from oxbel.runtime.heartbeat import Heartbeat

from ..conftest import wait_for


class Beats:
    """A beat callback that tells the test when the n-th beat has come."""

    def __init__(self, fail=None, block=None):
        self.times = []
        self.fail = fail
        self.block = block
        self.cond = threading.Condition()
        self.threads = set()

    def __call__(self, t):
        with self.cond:
            self.times.append(t)
            self.threads.add(threading.current_thread().name)
            self.cond.notify_all()
        if self.block is not None:
            self.block.wait(10)
        if self.fail is not None:
            raise self.fail

    def wait_for(self, n, timeout=3.0):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.times) >= n, timeout), f"only {len(self.times)} beats"


@pytest.fixture
def clock(monkeypatch):
    """The wall clock, set by the test."""
    now = [1000.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    return now


@pytest.mark.parametrize("interval_s,interval", [
    (0, 0.2), (0.1, 0.2), (0.2, 0.2), (-3, 0.2), (float("nan"), 0.2), (0.25, 0.25), ("1.5", 1.5), (2, 2.0),
])
def test_interval_has_a_floor_of_a_fifth_of_a_second(interval_s, interval):
    assert Heartbeat(interval_s=interval_s)._interval == interval


def test_unconvertible_interval_fails_with_the_conversion_error():
    with pytest.raises(ValueError):
        Heartbeat("often")


def test_new_heartbeat_is_not_alive_whatever_the_limit(monkeypatch):
    def clock_must_not_be_read():
        raise AssertionError("the clock was read before any beat")

    monkeypatch.setattr(time, "time", clock_must_not_be_read)
    hb = Heartbeat()
    assert (hb._interval, hb._thread, hb.last_beat) == (2.0, None, 0.0)
    assert not hb._stop.is_set()
    for limit in (None, 0, 1e12):
        assert hb.is_alive(limit) is False


@pytest.mark.parametrize("age,max_age_s,alive", [
    (6.0, None, True),        # three beats of the default 2.0 s, the limit itself included
    (6.001, None, False),
    (0.0, 0, True),
    (0.001, 0, False),        # a limit of 0 is a limit, not "use the default"
    (-50.0, 0, True),         # a beat in the future (clock set back)
    (9.5, 10, True),
    (10.5, 10.0, False),
])
def test_is_alive_compares_the_age_of_the_last_beat(clock, age, max_age_s, alive):
    hb = Heartbeat()
    hb._last_beat = clock[0] - age
    assert hb.is_alive(max_age_s=max_age_s) is alive


def test_beats_at_once_on_a_daemon_thread_and_stops_mid_pause(clock):
    # The interval is long, so a beat seen within the test came without waiting for it.
    beats = Beats()
    hb = Heartbeat(60.0, beats)
    hb.start()
    try:
        beats.wait_for(1)
        assert hb._thread.name == "heartbeat" and hb._thread.daemon
        assert beats.threads == {"heartbeat"}
        assert beats.times == [1000.0] and hb.last_beat == 1000.0
        assert hb.is_alive()
        thread = hb._thread
        hb.start()  # running already: no second thread, no extra beat
        assert hb._thread is thread and beats.times == [1000.0]
    finally:
        began = time.monotonic()
        hb.stop()
    assert time.monotonic() - began < 10 and not thread.is_alive()  # far from the minute's pause
    assert hb._thread is thread and hb._stop.is_set()

    clock[0] = 1004.0  # after stop the last beat stays, and ages
    assert hb.last_beat == 1000.0 and hb.is_alive() is True and hb.is_alive(3) is False

    hb.start()  # a new thread, whose first beat comes at once
    try:
        beats.wait_for(2)
        assert hb._thread is not thread and beats.times[1] == 1004.0
    finally:
        hb.stop()


def test_beats_without_a_callback():
    hb = Heartbeat(0.2)
    hb.start()
    try:
        wait_for(lambda: hb.last_beat != 0.0, "the first beat")
        assert hb.is_alive()
    finally:
        hb.stop()
    assert not hb._thread.is_alive()


def test_failing_callback_is_logged_each_beat_and_beats_go_on(caplog):
    caplog.set_level(logging.ERROR, logger="oxbel.heartbeat")
    beats = Beats(fail=OSError("PLC unreachable"))
    hb = Heartbeat(0.2, beats)
    hb.start()
    try:
        beats.wait_for(2)
    finally:
        hb.stop()
    errors = [r for r in caplog.records if r.name == "oxbel.heartbeat"]
    assert len(errors) == len(beats.times) >= 2
    assert all(r.msg == "하트비트 콜백 오류" and r.exc_info[0] is OSError for r in errors)
    assert hb.last_beat == beats.times[-1] and beats.times[1] > beats.times[0]


def test_stop_before_start_only_sets_the_flag():
    hb = Heartbeat()
    hb.stop()
    assert hb._stop.is_set() and hb._thread is None
    beats = Beats()
    hb._beat_fn = beats
    hb.start()
    try:
        beats.wait_for(1)
    finally:
        hb.stop()


@pytest.mark.slow
def test_stop_gives_up_on_a_hanging_callback_after_two_seconds():
    release = threading.Event()
    beats = Beats(block=release)
    hb = Heartbeat(0.2, beats)
    hb.start()
    beats.wait_for(1)
    began = time.monotonic()
    hb.stop()
    assert 1.9 < time.monotonic() - began < 10  # the callback would hold it until released
    stuck = hb._thread
    assert stuck.is_alive()
    hb.start()  # the stuck thread is still alive: nothing happens
    assert hb._thread is stuck
    release.set()
    stuck.join(2)
    assert not stuck.is_alive() and len(beats.times) == 1
