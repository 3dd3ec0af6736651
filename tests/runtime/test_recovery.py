"""Retry with back-off: attempts, doubling pauses capped at 30 s, the stop
event looked at before every attempt and during every pause, and the log."""

import logging
import threading
import time

import pytest

from oxbel.runtime.recovery import retry_with_backoff


class Step:
    """A reconnect step that fails `failures` times, then succeeds."""

    def __init__(self, failures=0, error=OSError("camera gone"), on_call=None):
        self.failures = failures
        self.error = error
        self.calls = 0
        self.on_call = on_call

    def __call__(self):
        self.calls += 1
        if self.on_call:
            self.on_call()
        if self.calls <= self.failures:
            raise self.error
        return "ignored"


@pytest.fixture
def pauses(monkeypatch):
    """time.sleep replaced: the pauses are recorded instead of slept."""
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    return slept


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger="oxbel.recovery")
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "oxbel.recovery"]


@pytest.mark.parametrize("max_retries", [0, -3])
def test_no_attempt_below_one(max_retries, pauses, logs):
    step = Step()
    stop = threading.Event()
    stop.set()
    assert retry_with_backoff(step, max_retries, stop_event=stop) is False
    assert step.calls == 0 and pauses == [] and logs() == []


def test_first_attempt_success_logs_nothing(pauses, logs):
    assert retry_with_backoff(Step()) is True
    assert pauses == [] and logs() == []


def test_success_at_the_third_attempt(pauses, logs):
    step = Step(failures=2)
    assert retry_with_backoff(step, label="camera") is True
    assert step.calls == 3 and pauses == [1.0, 2.0]
    assert logs() == [
        ("WARNING", "camera failed (attempt 1/5): camera gone"),
        ("WARNING", "camera failed (attempt 2/5): camera gone"),
        ("INFO", "camera recovered (after 3 attempts)"),
    ]


def test_single_attempt_fails_without_a_pause(pauses, logs):
    step = Step(failures=1, error=ConnectionError())
    assert retry_with_backoff(step, max_retries=1, label="plc") is False
    assert step.calls == 1 and pauses == []
    # An exception without a message leaves the text after the colon empty.
    assert logs() == [("WARNING", "plc failed (attempt 1/1): "),
                      ("ERROR", "plc could not be recovered: retries exhausted")]


@pytest.mark.parametrize("backoff_s,max_retries,expected", [
    (1.0, 5, [1.0, 2.0, 4.0, 8.0]),
    (10, 6, [10, 20, 30.0, 30.0, 30.0]),
    (45.0, 3, [30.0, 30.0]),
    (0, 4, [0, 0, 0]),
    (-2.0, 3, [0, 0]),  # outside the contract: no pause rather than a failing sleep
])
def test_pauses_double_and_each_is_capped_at_thirty_seconds(pauses, logs, backoff_s, max_retries, expected):
    step = Step(failures=100)
    assert retry_with_backoff(step, max_retries, backoff_s) is False
    assert pauses == expected and step.calls == max_retries
    assert logs()[-1] == ("ERROR", "operation could not be recovered: retries exhausted")
    assert len(logs()) == max_retries + 1


def test_pauses_wait_on_the_stop_event_when_one_is_given(pauses):
    waits = []

    class Stop:
        def is_set(self):
            return False

        def wait(self, timeout):
            waits.append(timeout)
            return False

    assert retry_with_backoff(Step(failures=3), 4, 0.5, Stop()) is True
    assert waits == [0.5, 1.0, 2.0] and pauses == []


def test_stop_already_set_means_no_attempt(logs):
    stop = threading.Event()
    stop.set()
    step = Step()
    assert retry_with_backoff(step, stop_event=stop) is False
    assert step.calls == 0 and logs() == []


def test_stop_during_a_pause_ends_it_at_once(logs):
    stop = threading.Event()
    # The stop comes 0.1 s after the first attempt, not after the test began: a process slowed down (the
    # sanitizers) reached the first attempt after the stop and made none.
    step = Step(failures=100, on_call=lambda: threading.Timer(0.1, stop.set).start())
    began = time.monotonic()
    assert retry_with_backoff(step, 5, 20.0, stop, "camera") is False
    assert time.monotonic() - began < 10  # far from the 20 s pause
    assert step.calls == 1
    assert logs() == [("WARNING", "camera failed (attempt 1/5): camera gone")]


def test_stop_set_meanwhile_is_seen_before_the_next_attempt(logs):
    stop = threading.Event()
    step = Step(failures=100, on_call=stop.set)
    assert retry_with_backoff(step, 5, 0, stop) is False
    assert step.calls == 1 and len(logs()) == 1


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2)])
def test_interrupts_and_exits_leave_at_once(error, pauses, logs):
    step = Step(failures=1, error=error)
    with pytest.raises(type(error)):
        retry_with_backoff(step)
    assert step.calls == 1 and pauses == [] and logs() == []


def test_failing_stop_event_is_not_caught():
    class Broken:
        def is_set(self):
            raise RuntimeError("event broken")

    with pytest.raises(RuntimeError, match="event broken"):
        retry_with_backoff(Step(), stop_event=Broken())


def test_keyword_arguments():
    assert retry_with_backoff(action=Step(failures=1), max_retries=2, backoff_s=0, stop_event=None, label="x")
