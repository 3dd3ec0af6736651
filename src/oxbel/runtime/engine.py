"""The run loop: trigger -> frame -> queue -> inspection -> every sink.

One run inspects one product with the I/O of the configuration current at
its start (the site's io block, overridden key by key by the product's own
"io"). Two daemon threads carry it: acquisition waits for the trigger, grabs
a frame and queues it; the worker inspects each queued frame and hands the
one result to every sink. Failures stay local: a sink that raises is counted
and the others still get the result; a lost camera or trigger is reopened
with back-off while the run waits in RECOVERING, and after the retries run
out it waits in ERROR and tries again after a pause.
"""

from __future__ import annotations

import atexit
import collections
import json
import logging
import math
import threading
import time
import weakref
from dataclasses import dataclass, field

from oxbel.io import factory
from oxbel.io.trigger.base import CameraCoupledTrigger
from oxbel.runtime.backpressure import BackpressureQueue
from oxbel.runtime.heartbeat import Heartbeat
from oxbel.runtime.phasekeeper import Phasekeeper
from oxbel.runtime.recovery import retry_with_backoff
from oxbel.schemas.common import InspectionResult, RuntimeState, Verdict

_log = logging.getLogger("oxbel.engine")

# The "runtime" block of site.yaml; every key optional.
RUNTIME_DEFAULTS = {
    "queue_size": 4,
    "queue_policy": "drop_oldest",
    "heartbeat_s": 2.0,
    "retries": 5,
    "backoff_s": 1.0,
    "recovery_pause_s": 10.0,
    "join_timeout_s": 10.0,
}


def _runtime_settings(config) -> dict:
    raw = getattr(config, "raw", None) or {}
    block = raw.get("runtime") if isinstance(raw, dict) else None
    block = block if isinstance(block, dict) else {}
    return {key: block.get(key, default) for key, default in RUNTIME_DEFAULTS.items()}


def _merged_io(site_io, product_io) -> dict:
    io = dict(site_io or {})
    io.update(product_io or {})
    return io


def _plain(value):
    """Metadata as JSON can hold it: nested mappings and lists kept, anything else as text.
    A NaN or an infinity becomes text too: as a bare token it would make the log line no JSON for other readers."""
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return str(value)


TRIGGER_METADATA_LIMIT = 64 * 1024

_RUNNING: weakref.WeakSet = weakref.WeakSet()


def _stop_at_exit() -> None:
    """Stops every active run while the interpreter is still whole.

    A run's threads spend their time inside OpenCV and the drivers; one still
    there when the interpreter tears down aborts the process.
    """
    for engine in list(_RUNNING):
        _quietly("stopping the run at interpreter exit", engine.stop)


def _quietly(what: str, fn) -> None:
    try:
        fn()
    except Exception as exc:
        _log.warning("%s failed: %s: %s", what, type(exc).__name__, exc)


@dataclass
class _Stats:
    counts: dict = field(default_factory=lambda: {v.value: 0 for v in Verdict})
    sink_failures: dict = field(default_factory=dict)
    last_result: dict | None = None
    last_error: str | None = None
    frames: int = 0
    dropped: int = 0


class _Frame:
    __slots__ = ("image", "metadata", "seq", "t_trigger", "t_grabbed", "t_queued")

    def __init__(self, image, metadata, seq, t_trigger, t_grabbed):
        self.image, self.metadata, self.seq = image, metadata, seq
        self.t_trigger, self.t_grabbed, self.t_queued = t_trigger, t_grabbed, 0.0


class _Run:
    def __init__(self, product_id, io, settings, camera, trigger, sinks):
        self.product_id = product_id
        self.io = io
        self.settings = settings
        self.camera = camera
        self.trigger = trigger
        self.trigger_source = (io.get("trigger") or {}).get("source") or "software"
        # One lock per sink keeps the heartbeat's writes apart from send.
        self.sinks = [(sink, threading.Lock(), f"{index}:{type(sink).__name__}") for index, sink in enumerate(sinks)]
        self.queue = BackpressureQueue(settings["queue_size"], settings["queue_policy"])
        self.stop = threading.Event()
        self.closing = threading.Event()
        self.done = threading.Event()
        self.stopping = False
        self.heartbeat = None
        self.beat_thread: threading.Thread | None = None
        self.winder: threading.Thread | None = None
        self.threads: list[threading.Thread] = []
        self.seq = 0
        self.beats = 0
        self.stats = _Stats(sink_failures={name: 0 for _, _, name in self.sinks})
        # (trigger, grabbed, queued, dequeued, inspected, sent) per frame, perf_counter seconds.
        self.timings = collections.deque(maxlen=4096)


class RuntimeEngine:
    def __init__(self, config, products, inspection, recordvault):
        self.config = config
        self.products = products
        self.inspection = inspection
        self.recordvault = recordvault
        self.phase = Phasekeeper()
        self._lock = threading.Lock()
        self._run: _Run | None = None
        self._teaching = False
        self._stats = _Stats()
        self._timings = collections.deque(maxlen=4096)

    # ------------------------------------------------------------- control

    def is_running(self) -> bool:
        return self._run is not None

    def update_config(self, cfg) -> None:
        """The configuration of the next run start; a running cycle keeps its I/O."""
        self.config = cfg

    def start(self, product_id) -> None:
        with self._lock:
            if self._run is not None:
                raise RuntimeError(f"a run is already active for product {self._run.product_id}; stop it first")
            if self._teaching:
                raise RuntimeError("teaching is in progress; start the run when it has finished")
            if not self.products.exists(product_id):
                raise LookupError(f"no such product: {product_id}")
            definition = self.products.get(product_id)
            settings = _runtime_settings(self.config)
            io = _merged_io(getattr(self.config, "io", None), definition.get("io"))
            camera = factory.build_camera(io)
            trigger = factory.build_trigger(io)
            sinks = factory.build_sinks(io)
            for sink in sinks:
                if callable(getattr(sink, "bind_store", None)):
                    sink.bind_store(self.recordvault)
            if callable(getattr(trigger, "bind_camera", None)):
                trigger.bind_camera(camera)
            # Made before anything opens: a bad run setting must not leave a camera or a PLC link held.
            run = _Run(product_id, io, settings, camera, trigger, sinks)
            run.heartbeat = Heartbeat(settings["heartbeat_s"], lambda beat_time: self._beat(run))
            self._open(product_id, camera, trigger, sinks)

            self._stats = run.stats
            self._timings = run.timings
            self._run = run
            self.phase.transition(RuntimeState.RUNNING)
            for name, target in (("engine-inspect", self._work), ("engine-acquire", self._acquire)):
                thread = threading.Thread(target=target, args=(run,), name=name, daemon=True)
                run.threads.append(thread)
                thread.start()
            run.heartbeat.start()
            _RUNNING.add(self)
            # Exit hooks run last-registered first: moved to the top at every start, this one winds the run
            # down before the devices it opened are closed by their own hooks.
            atexit.unregister(_stop_at_exit)
            atexit.register(_stop_at_exit)
        _log.info("run started: product %s, camera %s, trigger %s, %d sink(s)", product_id,
                  type(camera).__name__, type(trigger).__name__, len(sinks))

    @staticmethod
    def _open(product_id, camera, trigger, sinks) -> None:
        """Opens sinks, camera, trigger in that order; on a failure closes what opened and raises."""
        opened = []
        devices = [("sink", sink) for sink in sinks] + [("camera", camera), ("trigger", trigger)]
        for kind, device in devices:
            try:
                device.open()
            except Exception as exc:
                for _, done in reversed(opened):
                    _quietly(f"closing {type(done).__name__}", done.close)
                raise RuntimeError(f"cannot start product {product_id}: the {kind} {type(device).__name__} "
                                   f"did not open: {exc}") from exc
            opened.append((kind, device))

    def stop(self) -> None:
        """Ends the run from any thread; returns once devices are closed. Idempotent.

        Called from the run's own threads (a sink, the trigger, a heartbeat write) it returns at once and
        the run winds down in a thread of its own.
        """
        with self._lock:
            run = self._run
            if run is None:
                return
            first = not run.stopping
            run.stopping = True
        current = threading.current_thread()
        if current is run.winder:
            return  # a sink or the trigger calling stop while the run winds down on this very thread
        if current in run.threads or current is run.beat_thread:
            # Called from a sink, the trigger or a heartbeat write: this thread holds a sink's lock or is
            # one of those the stop waits for, so the stop goes on in a thread of its own.
            if first:
                threading.Thread(target=self._wind_down, args=(run,), name="engine-stop", daemon=True).start()
            return
        if first:
            self._wind_down(run)
        else:
            run.done.wait()

    def _wind_down(self, run: _Run) -> None:
        run.winder = threading.current_thread()
        try:
            run.stop.set()
            _quietly("stopping the trigger", run.trigger.stop)
            run.queue.close()
            run.closing.set()
            timeout = float(run.settings["join_timeout_s"])
            worker, acquisition = run.threads
            worker.join(timeout)  # sends what was queued
            _quietly("closing the camera", run.camera.close)
            _quietly("closing the trigger", run.trigger.close)
            acquisition.join(timeout)
            # A frame queued while the worker was ending still gets its result.
            while (frame := run.queue.get(0)) is not None:
                self._handle(run, frame)
            _quietly("stopping the heartbeat", run.heartbeat.stop)
            for sink, lock, name in run.sinks:
                with lock:
                    _quietly(f"closing sink {name}", sink.close)
            run.stats.dropped = run.queue.dropped
        finally:
            # Whatever failed above, the engine must not stay "running" with a stop nobody finishes.
            self.phase.transition(RuntimeState.IDLE)
            with self._lock:
                self._run = None
            _RUNNING.discard(self)
            run.done.set()
        _log.info("run stopped: product %s", run.product_id)

    def teach(self, product_id, images, config: dict | None = None):
        with self._lock:
            if self._run is not None:
                raise RuntimeError(f"cannot teach while a run is active (product {self._run.product_id}); "
                                   f"stop the run first")
            if self._teaching:
                raise RuntimeError("teaching is already in progress")
            self._teaching = True
        self.phase.transition(RuntimeState.TEACHING)
        try:
            return self.inspection.teach(product_id, images, config)
        finally:
            self.phase.transition(RuntimeState.IDLE)
            self._teaching = False

    def fire(self, metadata=None) -> None:
        """Fires the software trigger of the active run with `metadata` (a dict, or None)."""
        if metadata is not None and not isinstance(metadata, dict):
            raise TypeError(f"fire: metadata must be a dict or None, got {type(metadata).__name__}")
        run = self._run
        if run is None:
            raise RuntimeError("fire: no run is active; start a run whose trigger source is 'software'")
        if run.trigger_source != "software" or not callable(getattr(run.trigger, "fire", None)):
            raise RuntimeError(f"fire: the active trigger source is '{run.trigger_source}', not 'software'")
        if metadata:
            # It goes into the result log line of this part: a huge one would make every read of the log slow.
            size = len(json.dumps(metadata, default=str))
            if size > TRIGGER_METADATA_LIMIT:
                raise ValueError(f"fire: the trigger metadata takes {size} bytes as JSON; at most "
                                 f"{TRIGGER_METADATA_LIMIT} travel with one trigger")
        run.trigger.fire(metadata)

    def status(self) -> dict:
        run = self._run
        stats = self._stats
        return {
            "state": self.phase.state.value,
            "running": run is not None,
            "product_id": run.product_id if run else None,
            "trigger": run.trigger_source if run else None,
            "frames": stats.frames,
            "counts": dict(stats.counts),
            "dropped": run.queue.dropped if run else stats.dropped,
            "sink_failures": dict(stats.sink_failures),
            "last_result": stats.last_result,
            "last_error": stats.last_error,
        }

    # ---------------------------------------------------------- the threads

    def _acquire(self, run: _Run) -> None:
        while not run.stop.is_set():
            try:
                event = run.trigger.wait_for_trigger()
            except Exception as exc:
                if not run.stop.is_set():
                    self._recover(run, "trigger", exc)
                continue
            if event is None:
                run.stop.wait(0.005)  # stopped, or a source that had nothing: never spin
                continue
            t_trigger = time.perf_counter()
            try:
                image = run.camera.grab()
            except Exception as exc:
                if not run.stop.is_set():
                    self._recover(run, "camera", exc)
                continue
            if image is None:
                continue
            metadata = {}
            if event.metadata:
                metadata["trigger"] = _plain(event.metadata)
            camera_metadata = getattr(run.camera, "last_metadata", None)
            if camera_metadata:
                metadata["frame"] = _plain(camera_metadata)
            run.seq += 1
            run.stats.frames = run.seq
            frame = _Frame(image, metadata, run.seq, t_trigger, time.perf_counter())
            frame.t_queued = time.perf_counter()
            run.queue.put(frame)

    def _recover(self, run: _Run, what: str, error: Exception) -> None:
        coupled = what == "trigger" and isinstance(run.trigger, CameraCoupledTrigger)
        device = run.camera if what == "camera" or coupled else run.trigger
        label = f"{'camera' if device is run.camera else 'trigger'} {type(device).__name__}"
        run.stats.last_error = f"{label}: {error}"
        _log.warning("%s failed: %s - reconnecting", label, error)
        last = [error]

        def reopen():
            _quietly(f"closing {label}", device.close)
            try:
                device.open()
            except Exception as exc:
                last[0] = exc
                raise

        settings = run.settings
        while not run.stop.is_set():
            self.phase.transition(RuntimeState.RECOVERING)
            if retry_with_backoff(reopen, settings["retries"], settings["backoff_s"], run.stop, label):
                if not run.stop.is_set():
                    self.phase.transition(RuntimeState.RUNNING)
                return
            if run.stop.is_set():
                return
            run.stats.last_error = f"{label} could not be recovered: {last[0]}"
            self.phase.transition(RuntimeState.ERROR)
            if run.stop.wait(float(settings["recovery_pause_s"])):
                return

    def _work(self, run: _Run) -> None:
        while True:
            frame = run.queue.get(0.1)
            if frame is None:
                if run.closing.is_set():
                    return
                continue
            self._handle(run, frame)

    def _handle(self, run: _Run, frame: _Frame) -> None:
        """One frame taken from the queue: exactly one result, to every sink."""
        t_dequeued = time.perf_counter()
        result = self._inspect(run, frame)
        t_inspected = time.perf_counter()
        self._deliver(run, result, frame.image)
        run.timings.append((frame.t_trigger, frame.t_grabbed, frame.t_queued, t_dequeued, t_inspected,
                            time.perf_counter()))

    def _inspect(self, run: _Run, frame: _Frame) -> InspectionResult:
        try:
            result = self.inspection.inspect(run.product_id, frame.image, frame.seq)
        except Exception as exc:
            _log.warning("inspection of frame %s failed: %s: %s", frame.seq, type(exc).__name__, exc)
            run.stats.last_error = f"inspection: {type(exc).__name__}: {exc}"
            result = InspectionResult.error("inspection", f"inspection failed: {type(exc).__name__}: {exc}")
            result.frame_id = frame.seq
        if frame.metadata:
            result.details.update(frame.metadata)
        return result

    def _deliver(self, run: _Run, result: InspectionResult, image) -> None:
        context = {"product_id": run.product_id, "image": image}
        for sink, lock, name in run.sinks:
            try:
                with lock:
                    sink.send(result, context)
            except Exception as exc:
                run.stats.sink_failures[name] += 1
                run.stats.last_error = f"sink {name}: {exc}"
                _log.warning("sink %s failed: %s: %s", name, type(exc).__name__, exc)
        verdict = getattr(result.verdict, "value", str(result.verdict))
        run.stats.counts[verdict] = run.stats.counts.get(verdict, 0) + 1
        run.stats.last_result = {"frame_id": result.frame_id, "verdict": verdict, "score": result.score,
                                 "module": result.module, "inspected_at": result.inspected_at}

    def _beat(self, run: _Run) -> None:
        run.beat_thread = threading.current_thread()
        run.beats += 1
        for sink, lock, name in run.sinks:
            write = getattr(sink, "write_heartbeat", None)
            if not callable(write):
                continue
            try:
                with lock:
                    write(run.beats)
            except Exception as exc:
                _log.warning("heartbeat to sink %s failed: %s: %s", name, type(exc).__name__, exc)
