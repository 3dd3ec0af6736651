import logging
import threading
import time

import pytest

from oxbel.io.camera import push
from oxbel.io.camera.base import CameraError, TriggerCoupledCamera
from oxbel.io.camera.push import PushCamera, _FrameQueue


class Scripted(PushCamera):
    """Emits the frames it is given, then fails or idles until stopped."""

    def __init__(self, params=None, frames=(), fail=None):
        super().__init__(params)
        self.frames = list(frames)
        self.fail = fail
        self.released = 0
        self.emitted = threading.Event()

    def _receive_loop(self):
        for frame in self.frames:
            self._emit(*frame)
        self.emitted.set()
        if self.fail is not None:
            raise self.fail
        while not self._rx_stop.wait(0.01):
            pass

    def _release(self):
        self.released += 1


@pytest.fixture
def short_join(monkeypatch):
    monkeypatch.setattr(push, "_JOIN_TIMEOUT_S", 0.2)


def test_classes_and_frame_alias():
    assert issubclass(PushCamera, TriggerCoupledCamera)
    assert PushCamera.__module__ == "oxbel.io.camera.push"
    assert push.CameraError is CameraError
    assert push.Frame.__origin__ is tuple


@pytest.mark.parametrize(
    "given, capacity",
    [({}, 4), ({"max_queue": 0}, 1), ({"max_queue": -3}, 1), ({"max_queue": "6"}, 6), ({"max_queue": 2.9}, 2)],
)
def test_capacity(given, capacity):
    assert PushCamera(given)._queue._max == capacity


@pytest.mark.parametrize("bad, error", [("six", ValueError), (None, TypeError)])
def test_unconvertible_capacity_is_the_host_error(bad, error):
    with pytest.raises(error):
        PushCamera({"max_queue": bad})


def test_full_queue_drops_the_oldest_and_counts(caplog):
    queue = _FrameQueue(4)
    with caplog.at_level(logging.WARNING, logger="oxbel.camera.push"):
        for n in range(1, 7):
            queue.put((n, {}))
    assert [frame[0] for frame in queue._dq] == [3, 4, 5, 6]
    assert queue.dropped == 2
    assert [r.args for r in caplog.records] == [(1,), (2,)]
    assert caplog.records[0].getMessage() == "push queue full - dropping the oldest frame, 1 total"
    queue.clear()
    assert len(queue._dq) == 0 and queue.dropped == 2


def test_get_times_out_with_none():
    queue = _FrameQueue()
    started = time.monotonic()
    assert queue.get(0.2) is None
    assert 0.15 <= time.monotonic() - started < 10


@pytest.mark.parametrize("action, expected", [("put", ("late", {})), ("wake", None)])
def test_get_returns_at_once_on_put_or_wake(action, expected):
    queue = _FrameQueue()
    returned = threading.Event()

    def act():
        # Again until the consumer returns: a wake that comes before its wait wakes nobody.
        while not returned.wait(0.05):
            queue.put(("late", {})) if action == "put" else queue.wake()

    actor = threading.Thread(target=act)
    actor.start()
    started = time.monotonic()
    try:
        assert queue.get(10.0) == expected
        assert time.monotonic() - started < 5.0  # woken, not timed out
    finally:
        returned.set()
        actor.join()


def test_emit_without_metadata_gives_an_empty_dict():
    camera = Scripted()
    image = object()
    camera._emit(image)
    camera._emit(image, {"k": 1})
    assert list(camera._queue._dq) == [(image, {}), (image, {"k": 1})]


def test_receive_needs_an_open_camera():
    camera = Scripted()
    with pytest.raises(CameraError, match=r"^Scripted: call open\(\) first$"):
        camera._receive(0.01)
    camera.open()
    camera.close()
    with pytest.raises(CameraError, match=r"^Scripted: call open\(\) first$"):
        camera._receive(0.01)


def test_python_subclass_receives_through_grab():
    camera = Scripted({"timeout_s": 2}, frames=[("a", {"n": 1}), ("b",)])
    camera.open()
    try:
        thread = camera._rx_thread
        assert thread.name == "rx-Scripted" and thread.daemon
        assert camera.grab() == "a" and camera.last_metadata == {"n": 1}
        assert camera.grab() == "b" and camera.last_metadata == {}
    finally:
        camera.close()
    assert not thread.is_alive() and camera._rx_thread is None and camera._rx_stop.is_set()
    assert camera.released == 1 and camera._opened is False


@pytest.mark.parametrize("text", ["boom", ""])
def test_receiver_crash_reaches_the_consumer(text, caplog):
    camera = Scripted(frames=[("a",), ("b",)], fail=ValueError(text))
    with caplog.at_level(logging.ERROR, logger="oxbel.camera.push"):
        camera.open()
        camera._rx_thread.join(2)
    try:
        assert camera._receive(0.01)[0] == "a"
        assert camera._receive(0.01)[0] == "b"
        for _ in range(2):
            with pytest.raises(CameraError) as raised:
                camera._receive(0.01)
            assert str(raised.value) == "Scripted: receiver stopped - " + text
        (record,) = caplog.records
        assert record.getMessage() == "Scripted 수신 스레드 중단" and record.exc_info[0] is ValueError
        camera.close()
        camera.fail = None
        camera.open()
        assert camera._rx_error is None
        assert camera._receive(1.0)[0] == "a"
    finally:
        camera.close()


def test_crash_wakes_a_waiting_consumer():
    gate = threading.Event()

    class Late(PushCamera):
        def _receive_loop(self):
            gate.wait(5)
            raise RuntimeError("link lost")

    camera = Late()
    camera.open()
    try:
        threading.Timer(0.05, gate.set).start()
        started = time.monotonic()
        with pytest.raises(CameraError, match="link lost"):
            camera._receive(10.0)
        assert time.monotonic() - started < 2.0
    finally:
        camera.close()


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text for this error")


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_failure_without_text_still_wakes_the_consumer():
    gate = threading.Event()

    class Late(PushCamera):
        def _receive_loop(self):
            gate.wait(5)
            raise Unprintable()

    camera = Late()
    camera.open()
    try:
        threading.Timer(0.05, gate.set).start()
        started = time.monotonic()
        assert camera._receive(10.0) is None
        assert time.monotonic() - started < 2.0
    finally:
        camera.close()


def test_close_releases_a_consumer_blocked_in_grab():
    camera = Scripted({"timeout_s": 30})
    camera.open()
    result = {}
    consumer = threading.Thread(target=lambda: result.setdefault("frame", camera.grab()))
    consumer.start()
    time.sleep(0.05)
    started = time.monotonic()
    camera.close()
    consumer.join(2)
    assert not consumer.is_alive() and result == {"frame": None}
    assert time.monotonic() - started < 2.0


def test_close_drops_frames_and_the_pending_frame():
    camera = Scripted(frames=[("old",)])
    camera.open()
    assert camera.emitted.wait(2)
    camera._pending = ("held", {})
    camera.close()
    assert camera._pending is None and len(camera._queue._dq) == 0
    camera.frames = [("new",)]
    camera.open()
    try:
        assert camera.grab() == "new"
    finally:
        camera.close()


def test_close_without_open_runs_release_every_time():
    camera = Scripted()
    camera.close()
    camera.close()
    assert camera.released == 2 and camera._opened is False and camera._rx_thread is None


def test_failing_release_still_closes():
    class Leaky(Scripted):
        def _release(self):
            raise OSError("socket stuck")

    camera = Leaky()
    camera.open()
    camera._emit("x")
    with pytest.raises(OSError, match="socket stuck"):
        camera.close()
    assert camera._opened is False and len(camera._queue._dq) == 0


def test_failing_prepare_starts_nothing():
    class NoPort(Scripted):
        def _prepare(self):
            raise CameraError("NoPort: port 5000 in use")

    camera = NoPort()
    with pytest.raises(CameraError, match="port 5000"):
        camera.open()
    assert camera._opened is False and camera._rx_thread is None
    assert not [t for t in threading.enumerate() if t.name == "rx-NoPort"]


def test_dropped_counts_over_the_life_of_the_object():
    camera = Scripted({"max_queue": 1}, frames=[("a",), ("b",), ("c",)])
    camera.open()
    assert camera.emitted.wait(2)
    camera.close()
    camera.open()
    assert camera.emitted.wait(2)
    camera.close()
    assert camera.dropped == 4


def test_open_while_open_keeps_one_receiver():
    camera = Scripted()
    camera.open()
    first = camera._rx_thread
    camera.open()
    try:
        assert not first.is_alive() and camera._rx_thread is not first
        assert [t for t in threading.enumerate() if t.name == "rx-Scripted"] == [camera._rx_thread]
    finally:
        camera.close()


class Stubborn(PushCamera):
    """Finishes its current item whatever close says, then looks at the stop signal."""

    def __init__(self, params=None):
        super().__init__(params)
        self.busy = threading.Event()
        self.release = threading.Event()
        self.running = 0
        self.most = 0
        self.lock = threading.Lock()

    def _receive_loop(self):
        with self.lock:
            self.running += 1
            self.most = max(self.most, self.running)
        try:
            while not self._rx_stop.is_set():
                self.busy.set()
                self.release.wait(10)
                time.sleep(0.01)
        finally:
            with self.lock:
                self.running -= 1


def test_abandoned_receiver_never_runs_beside_a_new_one(short_join, monkeypatch):
    camera = Stubborn()
    camera.open()
    assert camera.busy.wait(2)
    old = camera._rx_thread
    started = time.monotonic()
    camera.close()
    assert 0.15 <= time.monotonic() - started < 10  # the receiver would hold it for good
    assert camera._rx_thread is None and old.is_alive()

    # Still busy: the new open refuses rather than start a second loop.
    with pytest.raises(CameraError, match="^Stubborn: the receiver of the previous open"):
        camera.open()
    assert camera._opened is False and camera.most == 1

    # Once it finishes its item it sees its own stop signal, not the new one. The open's wait for it
    # is long enough for a loaded machine to let it finish.
    monkeypatch.setattr(push, "_JOIN_TIMEOUT_S", 10)
    threading.Timer(0.05, camera.release.set).start()
    camera.open()
    try:
        old.join(2)
        assert not old.is_alive()
        assert camera._rx_thread.is_alive() and camera.most == 1
    finally:
        camera.close()


class InterruptedStart(threading.Thread):
    """Ctrl-C inside Thread.start: before the thread runs, or once it runs."""

    launch = False

    def start(self):
        if self.launch:
            super().start()
        raise KeyboardInterrupt


@pytest.mark.parametrize("launched", [False, True])
def test_an_interrupted_open_leaves_the_camera_closed_and_openable(monkeypatch, launched):
    camera = Scripted()
    monkeypatch.setattr(InterruptedStart, "launch", launched)
    monkeypatch.setattr(threading, "Thread", InterruptedStart)
    with pytest.raises(KeyboardInterrupt):
        camera.open()
    monkeypatch.undo()
    assert camera._opened is False and camera._rx_thread is None and camera.released == 1
    assert not [t for t in threading.enumerate() if t.name == "rx-Scripted"]
    camera.close()
    camera.open()
    try:
        assert [t for t in threading.enumerate() if t.name == "rx-Scripted"] == [camera._rx_thread]
    finally:
        camera.close()
    assert camera.released == 3


def test_a_close_interrupted_while_it_waits_is_finished_by_the_next():
    camera = Stubborn()
    camera.open()
    assert camera.busy.wait(2)
    thread = camera._rx_thread
    # What Ctrl-C inside the wait for the receiver does: the wait raises.
    real_done = camera._rx_done

    class Interrupted:
        def is_set(self):
            return False

        def wait(self, timeout=None):
            raise KeyboardInterrupt

    camera._rx_done = Interrupted()
    with pytest.raises(KeyboardInterrupt):
        camera.close()
    camera._rx_done = real_done
    # The receiver is still on record, whatever Thread.is_alive says now.
    assert camera._rx_thread is thread and thread.is_alive()
    threading.Timer(0.05, camera.release.set).start()
    camera.close()
    assert camera._rx_thread is None and not thread.is_alive() and camera.running == 0


class SlowToEnd(threading.Thread):
    """A thread whose last steps, after its target returned, wait for the processor (a loaded machine)."""

    def run(self):
        super().run()
        time.sleep(0.4)


def test_a_receiver_thread_still_ending_when_close_gives_up_stays_on_record(monkeypatch, short_join):
    camera = Scripted()
    with monkeypatch.context() as patched:
        patched.setattr(threading, "Thread", SlowToEnd)
        camera.open()
    thread = camera._rx_thread
    camera.close()
    # The close had 0.2 s: a thread it could not see end is still waited for by the next open and at exit.
    assert not thread.is_alive() or camera._rx_abandoned is thread
    thread.join(5)
    camera.open()
    camera.close()
    assert camera._rx_abandoned is None
