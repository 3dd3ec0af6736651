"""The kit's hard-to-see properties, checked directly: exception chaining,
guarded callbacks, waiting without the GIL, C++ classes with Python bases."""

import dataclasses
import logging
import os
import pathlib
import textwrap
import threading
import time

import pytest

from oxbel import _kitcheck as kc
from oxbel import weights
from oxbel.io.camera import uvcgrab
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


def test_a_daemon_thread_still_logging_a_caught_error_at_exit_ends_quietly(exits_cleanly):
    # The interpreter ends the thread while its log handler runs: were the
    # error still being caught then, the C++ runtime would abort the process.
    exits_cleanly(textwrap.dedent("""
        import logging, threading, time
        from oxbel import _kitcheck as kc

        class Slow(logging.Handler):
            def handle(self, record):  # without the handler's lock, which logging takes at exit
                entered.set()
                while True:
                    time.sleep(0.001)

        entered = threading.Event()
        logging.getLogger("oxbel.kitcheck").addHandler(Slow())

        def fail():
            raise ValueError("boom")

        threading.Thread(target=kc.call_guarded, args=(fail,), daemon=True).start()
        entered.wait()
        print("exiting")
    """), runs=20)


def test_a_wait_neither_holds_the_exit_up_nor_runs_on_after_it(exits_cleanly):
    # Two daemon threads wait inside a module: one on an event set only by the
    # last exit handler, which runs after the exit gate closed, one on an
    # event never set. Neither may hold the exit for the gate's grace period,
    # and the one woken late must park instead of running on into teardown.
    exits_cleanly(textwrap.dedent("""
        import atexit, sys, threading, time

        def last():
            late.set()
            time.sleep(0.2)
            took = time.monotonic() - ended
            print("exiting" if took < 8 else f"exit took {took:.1f} s")
        atexit.register(last)

        from oxbel import _kitcheck as kc
        late, never = threading.Event(), threading.Event()
        ran_on = lambda: print("ran on after the gate closed", flush=True)
        for event in (late, never):
            threading.Thread(target=kc.wait_then, args=(event.wait, ran_on), daemon=True).start()
        time.sleep(0.1)
        ended = time.monotonic()
    """), runs=10)


def test_a_wait_that_ends_while_the_interpreter_tears_down_parks_the_thread(exits_cleanly):
    # A finaliser of the main module's teardown, when the interpreter already finalises, ends the wait:
    # taking the GIL back ends the thread by a forced unwind, which the kit must stop and park, in every
    # build. What the thread runs is built apart from the main module: a function of the main module would
    # keep its globals, and so the finaliser, alive.
    exits_cleanly(textwrap.dedent("""
        import _thread, functools, threading, time
        from oxbel import _kitcheck as kc

        class Teardown:
            def __init__(self):
                self.ends_wait = _thread.allocate_lock()
                self.ends_wait.acquire()

            def __del__(self, sleep=time.sleep):
                self.ends_wait.release()
                sleep(0.5)

        teardown, waiting = Teardown(), _thread.allocate_lock()
        waiting.acquire()
        wait = eval("lambda: (waiting.release(), ends_wait.acquire())",
                    {"waiting": waiting, "ends_wait": teardown.ends_wait})
        ran_on = functools.partial(print, "ran on after the gate closed", flush=True)
        threading.Thread(target=kc.wait_then, args=(wait, ran_on), daemon=True).start()
        waiting.acquire()
        print("exiting")
    """), runs=10)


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

    thread = kc.spawn("rx-Probe", target)  # a Python callable, as a bound method would be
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


# ------------------------------------------------------------------ text

def test_messages_stay_python_text():
    name = os.fsdecode(b"cam\xff")
    with pytest.raises(kc.ProbeError) as caught:
        kc.raise_for(kc.ProbeSink(), pathlib.Path(name))
    assert str(caught.value) == f"ProbeSink: {name}"


def test_join_is_the_hosts_slash_operator():
    assert kc.join(pathlib.PurePosixPath("/a"), "b", pathlib.PurePosixPath("c")) == pathlib.PurePosixPath("/a/b/c")
    with pytest.raises(TypeError):
        kc.join(pathlib.Path("/a"), None)


class _Counted:
    """Iterable without __contains__: `in` walks it."""

    def __iter__(self):
        return iter([1, 2])


class _Broken:
    def __contains__(self, item):
        raise LookupError("broken container")

    @property
    def node(self):
        raise RuntimeError("device gone")

    present = 1


@pytest.mark.parametrize("container, item, expected", [
    ({"a": 1}, "a", True), ({"a": 1}, 1, False), ("abc", "bc", True), (_Counted(), 2, True), (_Counted(), 3, False),
    (_Broken(), 1, LookupError), (5, 1, TypeError),
])
def test_contains_is_the_hosts_in(container, item, expected):
    if isinstance(expected, bool):
        assert kc.contains(container, item) is expected
    else:
        with pytest.raises(expected):
            kc.contains(container, item)


@pytest.mark.parametrize("name, expected", [("present", 1), ("missing", "fallback"), ("node", RuntimeError)])
def test_attr_or_takes_only_a_missing_attribute_as_missing(name, expected):
    if expected is RuntimeError:
        with pytest.raises(RuntimeError, match="device gone"):
            kc.attr_or(_Broken(), name, "fallback")
    else:
        assert kc.attr_or(_Broken(), name, "fallback") == expected


@pytest.mark.parametrize("text, limit, expected", [
    ("abc", 3, "abc"), ("abc", 2, "ab"), ("가나", 5, "가"), ("가", 2, ""), ("abc", -4, ""),
    (os.fsdecode(b"ab\xff"), 3, os.fsdecode(b"ab\xff")),  # an undecodable byte is one byte on disk
])
def test_fit_name_cuts_at_a_character_boundary(text, limit, expected):
    assert kc.fit_name(text, limit) == expected


# One masker serves every module that shows an address.
MASKERS = [weights._redact, uvcgrab._masked]


@pytest.mark.parametrize("mask", MASKERS, ids=["weights", "uvcgrab"])
@pytest.mark.parametrize("text, shown", [
    ("rtsp://admin:secret@10.0.0.5:554/stream1", "rtsp://admin:***@10.0.0.5:554/stream1"),
    ("RTSP://admin:secret@cam", "RTSP://admin:***@cam"),
    ("rtsp://admin:p@ss:w@cam/live", "rtsp://admin:***@cam/live"),
    ("rtsp://:secret@cam/live", "rtsp://:***@cam/live"),
    ("admin:secret@cam/live", "admin:***@cam/live"),
    ("https://user:tok@host/a@b", "https://user:***@host/a@b"),
    # A login without a password may be a token: hidden whole.
    ("rtsp://admin@cam/live", "rtsp://***@cam/live"),
    ("http://tok@host:8080/x?q=a@b", "http://***@host:8080/x?q=a@b"),
    ("rtsp://u@[::1]:554/x", "rtsp://***@[::1]:554/x"),
    # Unencoded delimiters in the password must not let it through.
    ("rtsp://admin:Pass#1@10.0.0.5/live", "rtsp://admin:***@10.0.0.5/live"),
    ("rtsp://admin:who?me@cam", "rtsp://admin:***@cam"),
    ("rtsp://admin:pa/ss@cam/live", "rtsp://admin:***@cam/live"),
    ("http://ops:s3cr/et@127.0.0.1:9/mirror", "http://ops:***@127.0.0.1:9/mirror"),
    # No login: unchanged.
    ("rtsp://cam:554/live?user=a@b:c", "rtsp://cam:554/live?user=a@b:c"),
    ("http://[::1]:8080/mjpg", "http://[::1]:8080/mjpg"),
    ("https://host/path", "https://host/path"),
    ("file:///srv/a@b", "file:///srv/a@b"),
    ("not a url", "not a url"),
    ("cam1", "cam1"),
    ("", ""),
    (os.fsdecode(b"rtsp://a:p\xff@cam\xfe/"), os.fsdecode(b"rtsp://a:***@cam\xfe/")),
])
def test_one_masker_hides_every_login(mask, text, shown):
    assert mask(text) == shown


@pytest.mark.parametrize("text, parts", [
    ("http://ops:s3cr/et@host:9/m", ("http://host:9/m", "ops:s3cr/et")),
    ("http://tok@host/m", ("http://host/m", "tok")),
    ("http://host/m@x", ("http://host/m@x", None)),
])
def test_split_login_ends_where_the_masker_does(text, parts):
    assert kc.split_login(text) == parts


# -------------------------------------------------------------- settings

@pytest.mark.parametrize("reader, value, error, message", [
    ("int_setting", "x", ValueError, "ProbeSink: setting 'v' must be a whole number, got 'x'"),
    ("int_setting", None, TypeError, "ProbeSink: setting 'v' must be a whole number, got None"),
    ("float_setting", "fast", ValueError, "ProbeSink: setting 'v' must be a number, got 'fast'"),
    ("list_setting", ".png", TypeError, "ProbeSink: setting 'v' must be a list such as ['.png'], got '.png'"),
    ("list_setting", b".png", TypeError, "ProbeSink: setting 'v' must be a list such as [b'.png'], got b'.png'"),
    ("list_setting", 5, TypeError, "ProbeSink: setting 'v' must be a list such as [5], got 5"),
])
def test_a_setting_of_the_wrong_shape_is_refused_by_name(reader, value, error, message):
    with pytest.raises(error) as caught:
        getattr(kc.ProbeSink({"v": value}), reader)("v")
    assert str(caught.value) == message


@pytest.mark.parametrize("reader, value, expected", [
    ("int_setting", "7", 7), ("int_setting", 7.9, 7), ("float_setting", "2.5", 2.5),
    ("list_setting", (".png", ".jpg"), [".png", ".jpg"]), ("list_setting", {".png"}, [".png"]),
    ("list_setting", None, None), ("list_setting", [], None),
])
def test_settings_convert_as_the_host_does(reader, value, expected):
    assert getattr(kc.ProbeSink({"v": value}), reader)("v") == expected


# ------------------------------------------------------- locks and exit

@pytest.mark.parametrize("lock", [threading.Lock, threading.RLock, threading.Condition])
def test_held_releases_whatever_leaves_the_scope(lock):
    held = lock()

    def inside():
        taken = []
        probe = threading.Thread(target=lambda: taken.append(held.acquire(blocking=False)))
        probe.start()
        probe.join()
        assert taken == [False]
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        kc.held_while(held, inside)
    assert held.acquire(blocking=False)
    held.release()


class Stoppable:
    def __init__(self, log, name):
        self.log, self.name = log, name

    def stop(self):
        self.log.append(self.name)


def test_exit_hook_registry_is_weak_and_forgets_on_request():
    import oxbel
    log = []
    kept, dropped = Stoppable(log, "kept"), Stoppable(log, "dropped")
    kc.stop_at_exit(kept, "stop")
    kc.stop_at_exit(dropped, "stop")
    kc.forget_at_exit(dropped)
    keys = list(oxbel._exit_registry.keys())
    assert (id(kept), "stop") in keys and (id(dropped), "stop") not in keys
    del kept
    assert all(type(owner) is not Stoppable for owner in oxbel._exit_registry.values())


def test_exit_hook_stops_what_is_still_registered_most_recent_first():
    import subprocess
    import sys
    import textwrap

    import oxbel

    script = textwrap.dedent("""
        from oxbel import _kitcheck as kc

        class Owner:
            def __init__(self, name):
                self.name = name
            def stop(self):
                print("stopped", self.name, flush=True)
            def fail(self):
                raise OSError("stuck")

        owners = [Owner("a"), Owner("b"), Owner("c"), Owner("d")]
        kc.stop_at_exit(owners[0], "stop")
        kc.stop_at_exit(owners[1], "fail")
        kc.stop_at_exit(owners[2], "stop")
        kc.stop_at_exit(owners[3], "stop")
        kc.forget_at_exit(owners[3])
        print("exiting", flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(oxbel.__file__).resolve().parents[1]))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:-1] == ["exiting", "stopped c", "stopped a"]
    assert "stopping an object at interpreter exit failed" in done.stderr and "OSError: stuck" in done.stderr
