"""The kit's hard-to-see properties, checked directly: exception chaining,
guarded callbacks, waiting without the GIL, C++ classes with Python bases."""

import dataclasses
import logging
import threading
import time

import pytest

from oxbel import _kitcheck as kc
from oxbel.io.sink.base import ResultSink


def _raiser(error):
    def fn():
        raise error
    return fn


def test_raise_from_keeps_cause_and_its_traceback():
    with pytest.raises(RuntimeError, match="^wrapped: boom$") as caught:
        kc.raise_chained(_raiser(ValueError("boom")))
    cause = caught.value.__cause__
    assert isinstance(cause, ValueError)
    assert cause.__traceback__ is not None
    assert caught.value.__suppress_context__


def test_guarded_logs_ordinary_errors_with_stack_trace(caplog):
    with caplog.at_level(logging.ERROR, logger="oxbel.kitcheck"):
        assert kc.call_guarded(_raiser(ValueError("bad"))) is False
    (record,) = caplog.records
    assert record.getMessage() == "callback failed"
    assert record.exc_info[0] is ValueError
    assert record.exc_info[2] is not None
    assert kc.call_guarded(lambda: None) is True


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_guarded_lets_interrupts_and_exits_pass(error, caplog):
    with pytest.raises(type(error)):
        kc.call_guarded(_raiser(error))
    assert not caplog.records


def test_native_wait_releases_the_gil():
    gate = kc.Gate()
    results = []
    waiter = threading.Thread(target=lambda: results.append(gate.wait(10.0)))
    waiter.start()
    # This thread must be able to run Python while the other waits in C++.
    deadline = time.monotonic() + 0.2
    spins = 0
    while time.monotonic() < deadline:
        spins += 1
    gate.open()
    waiter.join(5)
    assert results == [True]
    assert spins > 1000


def test_native_wait_times_out():
    started = time.monotonic()
    assert kc.Gate().wait(0.05) is False
    assert 0.04 <= time.monotonic() - started < 2


def test_thread_is_a_named_daemon_python_thread():
    ran = threading.Event()
    seen = {}

    def target():
        seen["name"] = threading.current_thread().name
        ran.set()

    thread = kc.spawn("rx-Probe", target)
    assert ran.wait(5)
    thread.join(5)
    assert isinstance(thread, threading.Thread)
    assert thread.daemon and seen["name"] == "rx-Probe"


@pytest.mark.parametrize(
    "value, expected",
    [(3.9, 3), (-3.9, -3), ("7", 7), (True, 1), ("x", ValueError), (None, TypeError), ("2.5", ValueError)],
)
def test_to_int_is_the_hosts_int(value, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            kc.to_int(value)
    else:
        assert kc.to_int(value) == expected


@pytest.mark.parametrize("value, expected", [("2.5", 2.5), (3, 3.0), ("nan", "nan"), ("x", ValueError)])
def test_to_float_is_the_hosts_float(value, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            kc.to_float(value)
    elif expected == "nan":
        assert kc.to_float(value) != kc.to_float(value)
    else:
        assert kc.to_float(value) == expected


def test_cpp_class_with_python_base_behaves_like_python():
    cls = kc.ProbeSink
    assert issubclass(cls, ResultSink)
    assert cls.__module__ == "oxbel._kitcheck" and cls.__qualname__ == "ProbeSink"
    sink = cls()
    assert sink.params == {} and sink.sent == []          # base __init__ ran through super()
    sink.send("r1", {})
    assert sink.sent == ["r1"] and sink.count == 1
    with pytest.raises(AttributeError):
        sink.count = 5
    assert cls.double("21") == 42


def test_python_subclass_overrides_reach_cpp_methods():
    class Recording(kc.ProbeSink):
        def __init__(self, params=None):
            super().__init__(params)
            self.extra = True

        def _record(self, item):
            super()._record(("seen", item))

    sink = Recording.make()
    assert type(sink) is Recording and sink.params == {"made": True} and sink.extra
    sink.send("r", {})
    assert sink.sent == [("seen", "r")]


def test_records_are_real_dataclasses():
    assert dataclasses.is_dataclass(kc.Point)
    assert kc.Point.__module__ == "oxbel._kitcheck"
    a, b = kc.Point(1), kc.Point(2, 3)
    a.tags.append("x")
    assert (a.y, b.tags) == (0, [])
    assert kc.Point(1, 0, ["x"]) == a


def test_module_exception_classes():
    assert issubclass(kc.ProbeError, RuntimeError)
    assert kc.ProbeError.__module__ == "oxbel._kitcheck"


def test_late_bound_calls_see_replacements(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 1234.5)
    assert kc.wall_time() == 1234.5
    assert kc.late_call("time", "time") == 1234.5
