"""The run loop on real peers: folder camera, software and interval triggers, the fake PLC, the result log."""

import json
import logging
import shutil
import sys
import threading
import time
import types
import zlib

import cv2
import numpy as np
import pytest

from oxbel import paths
from oxbel.config import SiteConfig
from oxbel.inspection.service import InspectionService
from oxbel.io import factory
from oxbel.io.camera.base import TriggerMode
from oxbel.io.camera.gentlgrab import Gentlgrab
from oxbel.io.sink.base import SinkError
from oxbel.io.sink.modbus_sim import ModbusServerSim
from oxbel.management.product import ProductStore
from oxbel.runtime import engine as engine_module
from oxbel.runtime.engine import RuntimeEngine
from oxbel.schemas.common import RuntimeState

from ..inspection.conftest import StubInspector, stub_inspector  # noqa: F401
from ..inspection.parts import goods, part
from ..conftest import restartable_port, wait_for
from ..io.camera.conftest import viky  # noqa: F401
from ..io.conftest import plc, quiet_library  # noqa: F401

FAST = {"retries": 2, "backoff_s": 0.02, "recovery_pause_s": 0.05, "heartbeat_s": 0.2}


def config(tmp_path, io, runtime=None):
    return SiteConfig(raw={"io": io, "runtime": {**FAST, **(runtime or {})}}, path=tmp_path / "site.yaml",
                      artifacts_dir=tmp_path / "artifacts")


def write_images(folder, images):
    folder.mkdir(parents=True, exist_ok=True)
    for index, image in enumerate(images):
        cv2.imwrite(str(folder / f"{index:03d}.png"), image)


def one_dark_frame(tmp_path):
    """A folder camera's folder holding one small black picture: for tests whose frames do not matter."""
    frames = tmp_path / "frames"
    write_images(frames, [np.zeros((8, 8, 3), np.uint8)])
    return frames


class Recorder:
    """A sink that records every send; optionally raises, or detects calls that overlap."""

    instances = []
    engine = None  # stopped from inside send, write_heartbeat or close when params "stop_in" names that call

    def __init__(self, params=None):
        self.params = params or {}
        self.results, self.beats, self.overlaps, self.opened, self.closed = [], [], 0, 0, 0
        self.opening = False
        self._inside = threading.Lock()
        Recorder.instances.append(self)

    def open(self):
        self.opened += 1
        self.opening = True  # a PLC slow to answer the connect
        time.sleep(self.params.get("open_s", 0.0))
        self.opening = False
        if self.params.get("fail_open"):
            raise SinkError("Recorder: cannot open")

    def close(self):
        self.closed += 1
        if self.params.get("stop_in") == "close" and Recorder.engine is not None:
            Recorder.engine.stop()

    def _enter(self, hold_s):
        if not self._inside.acquire(blocking=False):
            self.overlaps += 1
            return False
        time.sleep(hold_s)
        self._inside.release()
        return True

    def send(self, result, context):
        self._enter(self.params.get("hold_s", 0.0))
        self.results.append((result, context["product_id"], getattr(context["image"], "shape", None)))
        if self.params.get("stop_in") == "send" and Recorder.engine is not None:
            Recorder.engine.stop()
        error = self.params.get("raise")
        if error == "sink":
            raise SinkError("Recorder: refused")
        if error == "value":
            raise ValueError("bad value")

    def write_heartbeat(self, value):
        self._enter(self.params.get("hold_s", 0.0))
        self.beats.append(value)
        if self.params.get("stop_in") == "beat" and Recorder.engine is not None:
            Recorder.engine.stop()


@pytest.fixture
def recorder_sink(monkeypatch):
    module = types.ModuleType("oxbel_test_sinks")
    module.Recorder = Recorder
    monkeypatch.setitem(sys.modules, "oxbel_test_sinks", module)
    monkeypatch.setitem(factory._SINKS, "recorder", ("oxbel_test_sinks", "Recorder"))
    Recorder.instances = []
    return Recorder


@pytest.fixture
def engines():
    made = []
    yield made
    for engine in made:
        engine.stop()


def make_engine(tmp_path, engines, io, runtime=None, recordvault=None):
    store = ProductStore(tmp_path / "artifacts")
    engine = RuntimeEngine(config(tmp_path, io, runtime), store, InspectionService(store, tmp_path / "artifacts"),
                           recordvault)
    engines.append(engine)
    return engine, store


def registers(plc, first=100, count=4):
    return [plc.get_register(first + i) for i in range(count)]


# --------------------------------------------------------------- main road

def test_folder_camera_anomaly_plc_and_result_log(tmp_path, engines, plc):
    recordvault = pytest.importorskip("oxbel.management.recordvault")
    vault = recordvault.Recordvault(tmp_path / "artifacts")
    frames = tmp_path / "frames"
    write_images(frames, [part(900), part(901, defect=True), part(902)])
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}},
          "trigger": {"source": "software"},
          "sinks": [{"type": "plcwire", "params": {"host": "127.0.0.1", "port": plc.port, "timeout_s": 5}},
                    {"type": "textdrain", "params": {}}]}
    engine, store = make_engine(tmp_path, engines, io, recordvault=vault)
    store.create("part-A", {"modules": ["anomaly"]})
    engine.teach("part-A", goods())
    engine.start("part-A")
    assert engine.is_running() and engine.phase.state == RuntimeState.RUNNING
    expected, seen = [], []
    product_hash = zlib.crc32("part-A".encode("utf-8")) & 0xFFFF
    for seq, (code, metadata) in enumerate([(1, {"lot": "L1"}), (2, None), (1, {})], start=1):
        engine.fire(metadata)
        wait_for(lambda: plc.get_register(102) == seq, what=f"register 102 == {seq}")
        seen.append(registers(plc))
        expected.append("OK" if code == 1 else "NG")
    engine.stop()
    assert not engine.is_running() and engine.phase.state == RuntimeState.IDLE

    status = engine.status()
    assert status["counts"] == {"OK": 2, "NG": 1, "ERROR": 0} and status["frames"] == 3
    log_dir = paths.product_logs_dir("part-A", tmp_path / "artifacts")
    records = [json.loads(line) for line in (log_dir / "results.jsonl").read_text(encoding="utf-8").splitlines()]
    assert [r["verdict"] for r in records] == expected
    assert seen == [[1 if r["verdict"] == "OK" else 2, min(65535, int(r["score"] * 1000)), seq, product_hash]
                    for seq, r in enumerate(records, start=1)]
    assert records[0]["details"]["trigger"] == {"lot": "L1"}
    ng = records[1]
    assert cv2.imread(str(log_dir / ng["image"])).shape == (120, 160, 3)


# ----------------------------------------------------------------- failures

def _stub_product(store, **settings):
    store.create("p", {"modules": [{"type": "stub", **settings}]})


def test_plc_restarted_mid_run(tmp_path, engines, stub_inspector):
    sim = ModbusServerSim(host="127.0.0.1", port=restartable_port()).start()
    port = sim.port
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}}, "trigger": {"source": "software"},
          "sinks": [{"type": "plcwire", "params": {"host": "127.0.0.1", "port": port, "timeout_s": 0.3,
                                                   "reconnect_s": 0}}]}
    engine, store = make_engine(tmp_path, engines, io)
    _stub_product(store, score=0.1)
    engine.teach("p", [np.zeros((8, 8), np.uint8)])
    engine.start("p")
    try:
        engine.fire()
        wait_for(lambda: sim.get_register(102) == 1, what="first result")
        sim.stop()
        engine.fire()
        wait_for(lambda: engine.status()["sink_failures"]["0:PlcwireSink"] == 1, what="a failed send")
        sim = ModbusServerSim(host="127.0.0.1", port=port).start()
        engine.fire()
        wait_for(lambda: sim.get_register(100) == 1 and sim.get_register(102) == 3, what="the PLC back")
        assert engine.is_running()
    finally:
        engine.stop()
        sim.stop()


@pytest.mark.parametrize("sinks, inspector, expect", [
    # a sink raising SinkError or ValueError stops neither the other sink nor the run
    ([{"type": "recorder", "params": {"raise": "sink"}}, {"type": "recorder"}], {"score": 0.1}, "OK"),
    ([{"type": "recorder", "params": {"raise": "value"}}, {"type": "recorder"}], {"score": 0.1}, "OK"),
    # an inspector raising gives an ERROR result to every sink
    ([{"type": "recorder"}, {"type": "recorder"}], {"boom": True}, "ERROR"),
])
def test_failures_stay_local(tmp_path, engines, recorder_sink, stub_inspector, sinks, inspector, expect):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}},
          "trigger": {"source": "software"}, "sinks": sinks}
    engine, store = make_engine(tmp_path, engines, io)
    _stub_product(store, **inspector)
    engine.teach("p", [np.zeros((8, 8), np.uint8)])
    engine.start("p")
    first, second = Recorder.instances
    # one trigger at a time: a slow machine must not turn parts into dropped frames, which are ERROR of their own
    for n in range(1, 4):
        engine.fire()
        wait_for(lambda: len(second.results) == n, what=f"result {n}")
    engine.stop()
    assert len(first.results) == len(second.results) == engine.status()["frames"]
    assert {r.verdict.value for r, _, _ in second.results} == {expect}
    failures = engine.status()["sink_failures"]
    assert failures["1:Recorder"] == 0
    assert failures["0:Recorder"] == (len(first.results) if "raise" in sinks[0].get("params", {}) else 0)


def test_plc_code_3_for_an_inspector_that_raises(tmp_path, engines, plc, stub_inspector):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}}, "trigger": {"source": "software"},
          "sinks": [{"type": "plcwire", "params": {"host": "127.0.0.1", "port": plc.port}}]}
    engine, store = make_engine(tmp_path, engines, io)
    _stub_product(store, boom=True)
    engine.teach("p", [np.zeros((8, 8), np.uint8)])
    engine.start("p")
    engine.fire()
    wait_for(lambda: plc.get_register(102) == 1, what="a result")
    assert plc.get_register(100) == 3


# An inspection slower than the trigger leaves frames queued when the camera is lost, as a busy machine does.
@pytest.mark.parametrize("inspection_s", [0.0, 0.05], ids=["at once", "slower than the trigger"])
def test_camera_lost_and_back(tmp_path, engines, recorder_sink, stub_inspector, inspection_s):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}},
          "trigger": {"source": "interval", "interval_ms": 5}, "sinks": [{"type": "recorder"}]}
    engine, store = make_engine(tmp_path, engines, io)
    _stub_product(store, score=0.1, delay_s=inspection_s)
    engine.teach("p", [np.zeros((8, 8), np.uint8)])
    states = []
    engine.phase._on_change = lambda prev, new: states.append(new)
    engine.start("p")
    sink = Recorder.instances[0]
    wait_for(lambda: len(sink.results) >= 2, what="frames")
    for file in frames.iterdir():
        file.unlink()  # emptied: reads fail, reopening fails until the retries run out
    wait_for(lambda: RuntimeState.ERROR in states, what="retries exhausted")
    # The frames dropped from the queue before the loss may be reported after it, each the last error for a while.
    wait_for(lambda: "could not be recovered" in engine.status()["last_error"], what="the loss as the last error")
    write_images(frames, [np.zeros((8, 8, 3), np.uint8)])  # plugged in again
    # The frames queued before the camera was lost are still inspected while it recovers: on a busy machine
    # they are results after the error, so only those after it runs again count.
    wait_for(lambda: engine.phase.state == RuntimeState.RUNNING, what="running again")
    count = len(sink.results)
    wait_for(lambda: len(sink.results) > count + 2, what="frames again")
    assert engine.phase.state == RuntimeState.RUNNING
    assert states[:3] == [RuntimeState.RUNNING, RuntimeState.RECOVERING, RuntimeState.ERROR]
    assert RuntimeState.RECOVERING in states[3:]  # a new round after the pause


def test_stop_is_prompt_mid_pause(tmp_path, engines, recorder_sink, stub_inspector):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}},
          "trigger": {"source": "interval", "interval_ms": 5}, "sinks": [{"type": "recorder"}]}
    engine, store = make_engine(tmp_path, engines, io, runtime={"backoff_s": 30.0, "retries": 5})
    _stub_product(store, score=0.1)
    engine.teach("p", [np.zeros((8, 8), np.uint8)])
    engine.start("p")
    wait_for(lambda: Recorder.instances[0].results, what="a frame")
    shutil.rmtree(frames)
    wait_for(lambda: engine.phase.state == RuntimeState.RECOVERING, what="recovering")
    time.sleep(0.1)
    started = time.monotonic()
    engine.stop()
    assert time.monotonic() - started < 10  # far from the 30 s pause
    assert engine.phase.state == RuntimeState.IDLE


def test_stop_with_frames_queued_sends_each_once_and_leaves_no_thread(tmp_path, engines, recorder_sink,
                                                                      stub_inspector):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}},
          "trigger": {"source": "interval", "interval_ms": 1}, "sinks": [{"type": "recorder"}, {"type": "recorder"}]}
    engine, store = make_engine(tmp_path, engines, io)
    _stub_product(store, score=0.1, delay_s=0.02)
    engine.teach("p", [np.zeros((8, 8), np.uint8)])
    engine.start("p")
    wait_for(lambda: engine.status()["dropped"] > 0, what="a full queue")
    engine.stop()
    engine.stop()  # idempotent
    status = engine.status()
    for sink in Recorder.instances:
        # A dropped frame's part gets an ERROR result of its own, in its place.
        assert [r.frame_id for r, _, _ in sink.results] == list(range(1, status["frames"] + 1))
        dropped = [r.error_message for r, _, _ in sink.results if r.verdict.value == "ERROR"]
        assert dropped == ["dropped: the frame queue was full"] * status["dropped"]
        assert sink.closed == 1
    assert status["error_counts"]["dropped"] == status["counts"]["ERROR"] == status["dropped"]
    names = {thread.name for thread in threading.enumerate()}
    assert not {"engine-acquire", "engine-inspect", "heartbeat"} & names


def test_a_stop_during_a_slow_start_cancels_it_without_waiting_for_the_connect(tmp_path, engines, recorder_sink,
                                                                                stub_inspector):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}}, "trigger": {"source": "software"},
          "sinks": [{"type": "recorder", "params": {"open_s": 1.0}}]}
    engine, store = make_engine(tmp_path, engines, io)
    _stub_product(store)
    outcome = []

    def start():
        try:
            engine.start("p")
        except Exception as exc:
            outcome.append(exc)

    starter = threading.Thread(target=start)
    starter.start()
    wait_for(lambda: Recorder.instances and Recorder.instances[0].opening, what="the sink connecting")
    assert engine.status()["running"] is True  # reads do not wait either
    assert engine.stop() == {"not_inspected": 0, "message": "the run was stopped while its devices opened"}
    sink = Recorder.instances[0]
    assert sink.opening  # the stop returned while the connect still went on
    starter.join()
    assert sink.opening  # the start was answered too, while the connect still went on
    assert [str(exc) for exc in outcome] == [
        "the run of product p was stopped while it started; the cancelled start of product p is still waiting on "
        "the sink Recorder (opening it); a run can start once that answers"]
    assert engine.status()["state"] == "STOPPING"
    wait_for(lambda: not engine.is_running(), what="the cancelled start to close what it opened")
    assert sink.closed == 1 and engine.phase.state == RuntimeState.IDLE
    engine.start("p")  # and the engine starts again
    assert engine.is_running()


# hangs: what holds the line; the first sink's settings; the trigger's interval; the results the other sink
# gets before the stop. A slow sink that answers holds the line back with many parts waiting to be sent.
@pytest.mark.parametrize("hangs, first_sink, interval_ms, results", [
    ("sink", {"hold_s": 5.0}, 20, 80),
    ("inspection", {}, 20, 1),
    ("slow sink", {"hold_s": 0.02}, 2, 100),
])
def test_a_stop_answers_in_time_whatever_hangs_and_accounts_each_trigger_once(tmp_path, engines, recorder_sink,
                                                                              stub_inspector, hangs, first_sink,
                                                                              interval_ms, results):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}},
          "trigger": {"source": "interval", "interval_ms": interval_ms},
          "sinks": [{"type": "recorder", "params": first_sink}, {"type": "recorder"}]}
    engine, store = make_engine(tmp_path, engines, io, runtime={"join_timeout_s": 0.5})
    _stub_product(store, score=0.1, delay_s=1.0 if hangs == "inspection" else 0.0)
    engine.teach("p", [np.zeros((8, 8), np.uint8)])
    engine.start("p")
    first, second = Recorder.instances
    # The other sink keeps the line's pace, however long the hung one holds its send, also once more results
    # wait for the hung one than it may hold.
    wait_for(lambda: len(second.results) >= results, what="results at the other sink")
    stopper = threading.Thread(target=engine.stop)
    started = time.monotonic()
    stopper.start()
    wait_for(lambda: engine.status()["state"] == "STOPPING" or not stopper.is_alive(), what="the stop under way")
    during = engine.status()["state"]
    stopper.join(10)
    took = time.monotonic() - started
    assert took < 0.5 + 2.0 and during == "STOPPING"
    answered = engine.status()
    time.sleep(1.2)  # the hung inspection or send ends meanwhile: it adds nothing after the stop
    status = engine.status()
    assert status == answered, "the counts changed after the stop had answered"
    frame_ids = [r.frame_id for r, _, _ in second.results]
    assert frame_ids == list(range(1, len(frame_ids) + 1))
    assert len(frame_ids) + status["not_inspected"] == status["triggers"] == \
        sum(status["counts"].values()) + status["not_inspected"]
    if hangs != "inspection":
        assert status["not_inspected"] == 0
        # The send under way when the stop gave up counts as not sent, however it ended.
        assert 0 <= len(first.results) + status["sink_failures"]["0:Recorder"] - status["triggers"] <= 1


class SlowLetGo:
    """A product hold that takes its time to let go, as a lock on a busy disk can."""

    def __init__(self, hold):
        self.hold = hold

    def release(self):
        time.sleep(0.5)
        self.hold.release()


@pytest.mark.parametrize("stop_in", ["send", "beat", "close"])
def test_stop_from_the_runs_own_threads(tmp_path, engines, recorder_sink, stub_inspector, monkeypatch, stop_in):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}},
          "trigger": {"source": "interval", "interval_ms": 5},
          "sinks": [{"type": "recorder", "params": {"stop_in": stop_in}}, {"type": "recorder"}]}
    engine, store = make_engine(tmp_path, engines, io, runtime={"heartbeat_s": 0.05})
    hold = store.hold
    monkeypatch.setattr(store, "hold", lambda *args, **kwargs: SlowLetGo(hold(*args, **kwargs)))
    Recorder.engine = engine
    _stub_product(store, score=0.1)
    engine.start("p")
    if stop_in == "close":  # a sink that stops the engine as it is closed, within a stop
        threading.Thread(target=engine.stop, daemon=True).start()
    wait_for(lambda: not engine.is_running(), what="the run to end")
    assert engine.phase.state == RuntimeState.IDLE
    assert [sink.closed for sink in Recorder.instances] == [1, 1]
    wait_for(lambda: not {"engine-acquire", "engine-inspect", "heartbeat"} & {t.name for t in threading.enumerate()},
             what="the run's threads to end")
    Recorder.engine = None
    engine.start("p")  # the engine is usable again, at once: a run that reads as stopped holds its product no more
    assert engine.is_running()


def test_heartbeat_never_overlaps_a_send(tmp_path, engines, recorder_sink, stub_inspector):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}},
          "trigger": {"source": "interval", "interval_ms": 1},
          "sinks": [{"type": "recorder", "params": {"hold_s": 0.002}}]}
    engine, store = make_engine(tmp_path, engines, io)
    _stub_product(store, score=0.1)
    engine.teach("p", [np.zeros((8, 8), np.uint8)])
    engine.start("p")
    sink = Recorder.instances[0]
    wait_for(lambda: len(sink.beats) >= 3, what="three beats")
    engine.stop()
    assert sink.overlaps == 0 and sink.beats[:3] == [1, 2, 3] and len(sink.results) > 10


def test_heartbeat_register_in_the_plc(tmp_path, engines, plc, stub_inspector):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}}, "trigger": {"source": "software"},
          "sinks": [{"type": "plcwire", "params": {"host": "127.0.0.1", "port": plc.port,
                                                   "heartbeat_register": 110}}]}
    engine, store = make_engine(tmp_path, engines, io)
    _stub_product(store)
    engine.start("p")
    wait_for(lambda: plc.get_register(110) >= 2, what="two beats in register 110")


# ------------------------------------------------------------ control and bad input

def test_start_refuses_an_unknown_product_and_opens_nothing(tmp_path, engines, recorder_sink):
    engine, _ = make_engine(tmp_path, engines, {"sinks": [{"type": "recorder"}]})
    with pytest.raises(LookupError, match="^no such product: ghost$"):
        engine.start("ghost")
    assert Recorder.instances == [] and not engine.is_running()


def test_a_device_that_does_not_open_closes_what_opened(tmp_path, engines, recorder_sink, stub_inspector):
    io = {"camera": {"driver": "file", "params": {"path": str(tmp_path / "missing")}},
          "sinks": [{"type": "recorder"}]}
    engine, store = make_engine(tmp_path, engines, io)
    _stub_product(store)
    with pytest.raises(RuntimeError, match="the camera file did not open: folder not found"):
        engine.start("p")
    sink = Recorder.instances[0]
    assert (sink.opened, sink.closed) == (1, 1) and not engine.is_running()
    assert engine.phase.state == RuntimeState.IDLE


class Unstartable(engine_module.Heartbeat):
    def start(self):
        raise RuntimeError("can't start new thread")


def test_a_start_that_fails_after_its_devices_opened_closes_them_and_frees_the_engine(tmp_path, engines,
                                                                                     recorder_sink, stub_inspector,
                                                                                     monkeypatch):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}}, "trigger": {"source": "software"},
          "sinks": [{"type": "recorder"}]}
    engine, store = make_engine(tmp_path, engines, io)
    _stub_product(store)
    with monkeypatch.context() as patched, pytest.raises(RuntimeError, match="can't start new thread"):
        patched.setattr(engine_module, "Heartbeat", Unstartable)
        engine.start("p")
    sink = Recorder.instances[0]
    wait_for(lambda: sink.closed, what="the sink closed")
    assert (sink.opened, sink.closed) == (1, 1)
    assert not engine.is_running() and engine.phase.state == RuntimeState.IDLE and engine.stop() is None
    wait_for(lambda: not {"engine-acquire", "engine-inspect"} & {t.name for t in threading.enumerate()},
             what="the threads the failed start had started ended")
    engine.start("p")  # the product and the engine were let go
    assert engine.is_running()


@pytest.mark.parametrize("key, value, wanted", [
    ("heartbeat_s", None, "a number"), ("queue_size", "four", "a whole number"), ("retries", [5], "a whole number"),
    ("recovery_pause_s", "soon", "a number"),
    # A value of the right kind that no run works with: the queue would take any other text for "block".
    ("queue_policy", "drop_odlest", "one of drop_oldest, drop_newest, block"),
    ("queue_size", 0, "a whole number of 1 or more"), ("heartbeat_s", 0, "a number of more than 0"),
    ("backoff_s", -1, "a number of 0 or more"), ("join_timeout_s", float("nan"), "a number of 0 or more"),
])
def test_a_bad_run_setting_is_named_and_leaves_no_device_open(tmp_path, engines, recorder_sink, stub_inspector, key,
                                                              value, wanted):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}}, "sinks": [{"type": "recorder"}]}
    engine, store = make_engine(tmp_path, engines, io, runtime={key: value})
    _stub_product(store)
    with pytest.raises(ValueError) as refused:
        engine.start("p")
    assert str(refused.value).startswith(f"{tmp_path / 'site.yaml'}: 'runtime.{key}' must be {wanted}, got {value!r}")
    assert all(sink.opened == sink.closed for sink in Recorder.instances) and not engine.is_running()
    assert engine.phase.state == RuntimeState.IDLE


def test_a_hardware_trigger_on_a_camera_without_a_trigger_input_is_refused_naming_both(tmp_path, engines,
                                                                                       recorder_sink, stub_inspector):
    # A product's own io block can make the pair that the saved site block could not.
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}}, "trigger": {"source": "hardware"},
          "sinks": [{"type": "recorder"}]}
    engine, store = make_engine(tmp_path, engines, io)
    _stub_product(store)
    with pytest.raises(ValueError, match="^HardwareTrigger: the camera Diskshot has no trigger input of its own"):
        engine.start("p")
    assert [sink.opened for sink in Recorder.instances] == [0] and not engine.is_running()


def test_untaught_product_runs_and_gives_error_results(tmp_path, engines, recorder_sink):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}}, "trigger": {"source": "software"},
          "sinks": [{"type": "recorder"}]}
    engine, store = make_engine(tmp_path, engines, io)
    store.create("p", {"modules": ["anomaly"]})
    engine.start("p")
    engine.fire({"button": 1})
    sink = Recorder.instances[0]
    wait_for(lambda: sink.results, what="a result")
    result, product_id, shape = sink.results[0]
    assert result.error_message == "product is not taught yet (run teach first)"
    assert result.details["trigger"] == {"button": 1} and product_id == "p" and shape == (8, 8, 3)


def test_teaching_and_firing_rules(tmp_path, engines, recorder_sink, stub_inspector):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}},
          "trigger": {"source": "interval", "interval_ms": 50}}
    engine, store = make_engine(tmp_path, engines, io)
    _stub_product(store)
    with pytest.raises(RuntimeError, match="no run is active"):
        engine.fire()
    engine.start("p")
    with pytest.raises(RuntimeError, match="start it first|already active"):
        engine.start("p")
    with pytest.raises(RuntimeError, match="cannot teach while a run is active"):
        engine.teach("p", [np.zeros((8, 8), np.uint8)])
    with pytest.raises(TypeError, match="metadata must be a dict or None, got list"):
        engine.fire([1])
    with pytest.raises(RuntimeError, match="the active trigger source is 'interval'"):
        engine.fire()


def test_a_running_cycle_keeps_its_io(tmp_path, engines, recorder_sink, stub_inspector):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}}, "trigger": {"source": "software"}}
    engine, store = make_engine(tmp_path, engines, io)
    _stub_product(store)
    engine.start("p")
    engine.update_config(config(tmp_path, {**io, "trigger": {"source": "interval", "interval_ms": 5}}))
    assert engine.status()["trigger"] == "software"
    engine.fire()
    engine.stop()
    engine.start("p")
    assert engine.status()["trigger"] == "interval"


def test_product_io_overrides_the_site_block(tmp_path, engines, recorder_sink, stub_inspector):
    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(tmp_path / "elsewhere")}},
          "trigger": {"source": "software"}}
    engine, store = make_engine(tmp_path, engines, io)
    store.create("p", {"modules": [{"type": "stub"}],
                       "io": {"camera": {"driver": "file", "params": {"path": str(frames)}}}})
    engine.start("p")
    assert engine.status()["trigger"] == "software"


EXIT_SCRIPT = """
import sys, tempfile, time
from pathlib import Path
import cv2, numpy as np
from oxbel.config import SiteConfig
from oxbel.inspection import registry
from oxbel.inspection.base import BaseInspector, ModelState
from oxbel.inspection.service import InspectionService
from oxbel.management.product import ProductStore
from oxbel.management.recordvault import Recordvault
from oxbel.runtime.engine import RuntimeEngine
from oxbel.schemas.common import InspectionResult, Verdict

@registry.register
class Always(BaseInspector):
    name = "always-ng"
    def teach(self, good_images, config):
        return ModelState(module=self.name, arrays={"n": np.zeros(1)})
    def inspect(self, image, model_state, *, with_overlay=True):
        return InspectionResult(score=1.0, verdict=Verdict.NG, threshold=0.5, module=self.name)

root = Path(tempfile.mkdtemp(dir=sys.argv[1]))  # each run a folder of its own, in the test's
(root / "frames").mkdir()
noise = np.random.default_rng(0).integers(0, 255, (480, 640, 3), np.uint8)
cv2.imwrite(str(root / "frames" / "a.png"), noise)  # a slow decode: the grab sits inside OpenCV
io = {"camera": {"driver": "file", "params": {"path": str(root / "frames")}},
      "trigger": {"source": "interval", "interval_ms": 1}, "sinks": [{"type": "textdrain"}]}
config = SiteConfig(raw={"io": io, "runtime": {"heartbeat_s": 0.01}}, path=root / "site.yaml",
                    artifacts_dir=root / "artifacts")
store = ProductStore(root / "artifacts")
store.create("p", {"modules": ["always-ng"]})
engine = RuntimeEngine(config, store, InspectionService(store, root / "artifacts"), Recordvault(root / "artifacts"))
engine.teach("p", [noise])
engine.start("p")
time.sleep(0.3)
print("exiting")
"""


def test_process_exits_cleanly_with_a_run_active(exits_cleanly, tmp_path):
    exits_cleanly(EXIT_SCRIPT, str(tmp_path), runs=8)


# ------------------------------------------------- a GenICam camera in the run

@pytest.fixture
def gentl_run(tmp_path, engines, recorder_sink, stub_inspector, viky):
    """An engine on the simulated GenTL producer (it runs freely at 20 frames/s and has no trigger nodes)."""

    def make(camera_params=None, trigger=None):
        io = {"camera": {"driver": "harvester", "params": {"cti_path": str(viky), "timeout_s": 2.0,
                                                           **(camera_params or {})}},
              "trigger": trigger or {"source": "software"}, "sinks": [{"type": "recorder"}]}
        engine, store = make_engine(tmp_path, engines, io)
        _stub_product(store, score=0.1)
        return engine

    return make


def test_a_software_trigger_gets_a_frame_taken_after_it(gentl_run):
    engine = gentl_run()
    engine.start("p")
    sink = Recorder.instances[0]
    pause_s, fps = 0.6, 20
    for count in range(1, 5):
        time.sleep(pause_s)  # the producer makes ~12 frames meanwhile
        engine.fire()
        wait_for(lambda: len(sink.results) == count, what=f"result {count}")
    engine.stop()
    ids = [r.details["frame"]["device_frame_id"] for r, _, _ in sink.results]
    # A frame buffered before the trigger would be the one after the last part's: ids stepping by 1. A loaded
    # machine may make fewer frames in the pause than the producer's rate promises, never as few as that.
    assert ids[0] >= pause_s * fps / 4, ids
    assert all(b - a >= pause_s * fps / 4 for a, b in zip(ids, ids[1:])), ids


@pytest.mark.parametrize("params, mode, said", [
    ({}, TriggerMode.SOFTWARE, "camera Gentlgrab in software mode: one frame per trigger"),
    ({"trigger_mode": "continuous"}, TriggerMode.CONTINUOUS,
     "camera Gentlgrab in continuous mode, as its settings ask: a frame may be older than its trigger"),
])
def test_the_run_chooses_the_cameras_mode_unless_the_site_did(gentl_run, caplog, params, mode, said):
    engine = gentl_run(params)
    with caplog.at_level(logging.INFO, logger="oxbel.engine"):
        engine.start("p")
    assert engine._run.camera._trigger_mode == mode
    assert said in [r.getMessage() for r in caplog.records]


def test_stops_with_triggers_in_flight_close_no_camera_under_a_fetch(gentl_run, caplog, monkeypatch):
    closed_under_fetch = []
    close = Gentlgrab.close

    def watched_close(camera):
        closed_under_fetch.append(camera._fetch_lock.locked())  # held from trigger to frame
        close(camera)

    monkeypatch.setattr(Gentlgrab, "close", watched_close)
    engine = gentl_run()
    caplog.set_level(logging.WARNING)
    for _ in range(10):
        engine.start("p")  # the camera opens again every time
        for _ in range(3):
            engine.fire()
        time.sleep(0.02)  # the acquisition waits inside the fetch now
        engine.stop()
    assert closed_under_fetch == [False] * 10
    assert [r.getMessage() for r in caplog.records if r.exc_info or r.levelno >= logging.ERROR] == []


# A drain of 5 s is the most a stop of join_timeout_s 10 gives; it ends as soon as every trigger is taken, and
# under the sanitizers on a loaded machine 8 frames of the producer have taken over 2 s.
@pytest.mark.parametrize("fired, drain_s", [(1, 5.0), (8, 5.0), (15, 0.1)])
def test_every_accepted_trigger_is_inspected_or_said_at_the_stop(gentl_run, monkeypatch, fired, drain_s):
    monkeypatch.setattr(engine_module, "_DRAIN_S", drain_s)
    engine = gentl_run()
    engine.start("p")
    for _ in range(fired):
        engine.fire()
    summary = engine.stop()
    lost = summary["not_inspected"]
    assert len(Recorder.instances[0].results) + lost == fired
    assert engine.status()["not_inspected"] == lost
    if drain_s < 1.0:  # the producer gives a frame every 50 ms: 15 of them take longer than that
        assert summary["message"] == f"{lost} triggers not inspected: the run stopped" and lost > 1
    else:
        assert summary == {"not_inspected": 0, "message": None}
    with pytest.raises(RuntimeError, match="no run is active"):
        engine.fire()


# ----------------------------------------------------------------- a stop is final

def _log_lines(tmp_path, product="p") -> list:
    log = paths.product_logs_dir(product, tmp_path / "artifacts") / "results.jsonl"
    return [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()] if log.exists() else []


def test_a_stop_that_gives_up_on_the_worker_is_final_and_every_trigger_keeps_its_number(tmp_path, engines, plc,
                                                                                       stub_inspector):
    # A burst far beyond a queue of one, each inspection 0.5 s, on a disk that takes 2 ms a line: after each,
    # the worker logs the records of hundreds of dropped frames, and it is in the middle of such a run of
    # records when the stop gives up on it. What the stop answers is what the log and the PLC hold, then and
    # later.
    recordvault = pytest.importorskip("oxbel.management.recordvault")

    class SlowDisk(recordvault.Recordvault):
        def append(self, *args, **kwargs):
            time.sleep(0.002)
            return super().append(*args, **kwargs)

    frames = one_dark_frame(tmp_path)
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}}, "trigger": {"source": "software"},
          "sinks": [{"type": "plcwire", "params": {"host": "127.0.0.1", "port": plc.port, "timeout_s": 5}},
                    {"type": "textdrain"}]}
    engine, store = make_engine(tmp_path, engines, io, runtime={"join_timeout_s": 1.0, "queue_size": 1},
                                recordvault=SlowDisk(tmp_path / "artifacts"))
    _stub_product(store, score=0.1, delay_s=0.5)
    engine.teach("p", [np.zeros((8, 8), np.uint8)])
    engine.start("p")
    fired = 3000
    for _ in range(fired):
        engine.fire()
    wait_for(lambda: len(_log_lines(tmp_path)) > 0, what="the first records")
    summary = engine.stop()
    answered = engine.status()
    time.sleep(1.5)  # a worker still busy would go on logging meanwhile
    logged = _log_lines(tmp_path)
    assert answered["triggers"] == fired
    counted = sum(answered["counts"].values())
    assert counted == fired - summary["not_inspected"]
    # The lines of the one run of records whose writes the stop gave up waiting for (a disk slower than the
    # grace, as under the sanitizers) land all the same; their triggers count as not inspected and their numbers
    # are skipped at the PLC.
    assert counted <= len(logged) <= counted + engine_module._BATCH
    assert summary["not_inspected"] == answered["not_inspected"] > 0
    assert [record["frame_id"] for record in logged] == list(range(1, len(logged) + 1))
    assert engine.status() == answered
    # Every trigger of the stopped run used up its number at the PLC: a record, or a number skipped.
    engine.start("p")
    engine.fire()
    wait_for(lambda: plc.get_register(102) == fired + 1, what=f"the next run's first record as number {fired + 1}")


class OverrunCamera:
    """A camera whose grab takes far longer than its own time-out says (a driver that hangs)."""

    grab_s = 0.0

    def __init__(self, params=None):
        self.params = params or {}
        self.last_metadata = None

    def open(self):
        pass

    def close(self):
        pass

    def grab(self):
        time.sleep(OverrunCamera.grab_s)
        return np.zeros((8, 8, 3), np.uint8)


def test_a_trigger_the_acquisition_still_holds_when_the_stop_decides_is_counted_once(tmp_path, engines,
                                                                                       recorder_sink, stub_inspector,
                                                                                       monkeypatch):
    module = types.ModuleType("oxbel_test_cameras")
    module.OverrunCamera = OverrunCamera
    monkeypatch.setitem(sys.modules, "oxbel_test_cameras", module)
    monkeypatch.setitem(factory._CAMERAS, "overrun", ("oxbel_test_cameras", "OverrunCamera"))
    monkeypatch.setattr(OverrunCamera, "grab_s", 0.0)
    io = {"camera": {"driver": "overrun", "params": {"timeout_s": 0.1}},
          "trigger": {"source": "interval", "interval_ms": 20}, "sinks": [{"type": "recorder"}]}
    engine, store = make_engine(tmp_path, engines, io, runtime={"join_timeout_s": 0.3})
    _stub_product(store, score=0.1)
    engine.teach("p", [np.zeros((8, 8), np.uint8)])
    engine.start("p")
    wait_for(lambda: len(Recorder.instances[0].results) >= 3, what="three results")
    OverrunCamera.grab_s = 2.5  # the next grab outlives the stop's wait for the camera (its time-out + 1 s)
    time.sleep(0.1)
    engine.stop()
    answered = engine.status()
    assert answered["triggers"] == sum(answered["counts"].values()) + answered["not_inspected"]
    assert answered["not_inspected"] == 1
    time.sleep(2.5)  # the grab ends: its trigger was decided by the stop
    assert engine.status() == answered
    assert len(Recorder.instances[0].results) == sum(answered["counts"].values())
