"""The run loop: trigger -> frame -> queue -> inspection -> every sink.

One run inspects one product with the I/O of the configuration current at
its start (the site's io block, overridden key by key by the product's own
"io"). Every trigger of a trigger source ends as exactly one result, in
trigger order: its verdict, or ERROR with the reason (no frame from the
camera, dropped by the full queue, inspection failed), so the PLC's sequence
steps once per part. Failures stay local: a sink that raises is counted and
the others still get the result. A lost camera or trigger is reopened with
back-off while the run waits in RECOVERING, and after the retries run out it
waits in ERROR and tries again after a pause. A camera that has given every
frame its settings let it give (a folder replayed once) is not lost: it is
not reopened, which would give the same frames again, and each later trigger
is an ERROR saying so. A link to a PLC that goes down
(a sink's, or a coil trigger's) shows in status and on the console, and so
does its return.

The threads of a run and their jobs:
- the start ("engine-start"): reads the product and the result log back, builds
  and opens the devices and starts the threads below; its caller waits for it
  or for a stop, which answers the caller at once and leaves this thread to
  end by itself (a disk or share that does not answer holds it in the kernel);
- acquisition ("engine-acquire"): waits for the trigger, grabs a frame, queues
  it; reopens a lost camera or trigger;
- the worker ("engine-inspect"): inspects each queued frame and hands the
  result, after the records of frames the queue dropped before it, to the
  result log's writer; before the next frame it waits for room in every lane
  (a PLC slower than the line paces the inspection), handing over the records
  of frames dropped meanwhile; it waits on no disk, only for room at the
  writer while one queue's worth of parts wait for the writer to take them;
- the result log's writer ("engine-log"): takes whatever has gathered and
  writes it to the result log's sinks; its pictures are then synced in one
  go ("engine-log-pictures", while the writer writes the next batch), then
  its lines in one go ("engine-log-lines", while the next batch's pictures
  are synced), then each result is handed to every other sink's lane
  (runtime/gathered.py holds what waits for it);
- a lane per other sink ("engine-sink-<n>:<name>", runtime/lane.py): sends
  that sink its results and heartbeat beats in order, so a PLC that hangs
  delays only what goes to it, and accounts for every result it was given;
- the heartbeat: every heartbeat_s hands each lane a beat (without a
  watchdog register: a check of the link, on an idle line or while it is
  down);
- the stop: the caller's thread, or "engine-stop" when the run's own thread
  asked; it winds the run down within join_timeout_s;
- the devices' own threads (a coil trigger's poll, a camera's driver).

The run's counts live in its ledger (runtime/ledger.py), which names the
writer of each and owns what became of each trigger: the acquisition numbers
a trigger as it takes it, results pass the hand-over in runs, in order (their
pictures kept and synced, then claim, sync the run's lines together, commit,
hand to the lanes, settle), and a stop that gives up on the worker or the
writer takes over all that is left in one step. The result log holds every record before any PLC is told of it: the
writer logs and syncs first, then hands the result to the lanes, then the
camera may put the frame's original away (_put_away).
"""

from __future__ import annotations

import atexit
import collections
import copy
import enum
import json
import logging
import math
import queue
import threading
import time
import weakref

from oxbel import paths
from oxbel.config import runtime_settings
from oxbel.inspection.service import NOT_TAUGHT
from oxbel.io import factory
from oxbel.io.camera.base import CameraExhausted, FrameUnreadable, OriginalGone, TriggerMode
from oxbel.io.sink.base import PartialSend
from oxbel.io.trigger.base import CameraCoupledTrigger
from oxbel.management.recordvault import synced_together
from oxbel.runtime.backpressure import BackpressureQueue
from oxbel.runtime.gathered import Gathered
from oxbel.runtime.heartbeat import Heartbeat
from oxbel.runtime.lane import SinkLane
from oxbel.runtime.ledger import Ledger
from oxbel.runtime.phasekeeper import Phasekeeper
from oxbel.runtime.recovery import retry_with_backoff
from oxbel.schemas.common import InspectionResult, RuntimeState, Verdict

_log = logging.getLogger("oxbel.engine")


class RunConflict(RuntimeError):
    """The engine is busy with something that excludes the request: a run, a start, a stop or teaching."""


class DeviceNotOpened(RuntimeError):
    """A camera, trigger or sink of the run did not open; nothing of the run stays open."""


class UnusableChain(ValueError):
    """The product's chain of inspection modules is one no run can use (a module this build does not serve,
    settings no inspector takes); nothing of the run was opened."""


class UnusableOwnIo(ValueError):
    """The product's own io block, in its product.json, is one no run can use; nothing of the run was opened."""


# How long a stop waits for the software triggers it had accepted to be taken, at most: never more than half
# of its join_timeout_s, so that what was taken still has time to reach the sinks.
_DRAIN_S = 2.0
# How long a stop that gives up on the worker waits for the result it is handing to the sinks: the margin of
# a stop beyond join_timeout_s.
_DELIVERY_GRACE_S = 0.5
_DROPPED = "dropped: the frame queue was full"
# Results whose lines in the result log one sync covers at most: a stop waits for those it finds under way.
_BATCH = 64
# Runs of results on their way through the result log's writer at most: one a stage (written, pictures synced,
# lines synced).
_STAGES = 3
# How often a worker that waits for a PLC's room hands over the records of the frames dropped meanwhile.
_LOG_DROPS_S = 0.05
# During a stop an inspected part's record waits for room at a PLC until this long before the stop's time is up:
# the worker then still delivers the frames it holds (their records skipped at that PLC) and ends by itself,
# rather than being given up with those frames not inspected.
_LAST_ROOM_S = 0.5
_NO_FRAME = "no frame from the camera: "


def _camera_mode(camera, trigger) -> tuple[int, str] | None:
    """Sets the mode of a camera that can take frames on command; gives what to log about it (level, text).

    A camera running freely fills its buffers between triggers, and the frame
    fetched after a trigger is then one taken long before it: a verdict for a
    part that passed earlier. So a trigger that is not the camera's own input
    line gets the camera in software mode, one frame per trigger, unless the
    site chose a mode in the camera's settings.
    """
    if isinstance(trigger, CameraCoupledTrigger) or not callable(getattr(camera, "set_trigger_mode", None)):
        return None
    name = type(camera).__name__
    chosen = (getattr(camera, "params", None) or {}).get("trigger_mode")
    if chosen is None:
        mode = TriggerMode.SOFTWARE
    else:
        try:
            mode = TriggerMode(str(chosen).lower())
        except ValueError:
            known = ", ".join(m.value for m in TriggerMode)
            raise ValueError(f"{name}: camera.params.trigger_mode must be one of {known}, got {chosen!r}") from None
    camera.set_trigger_mode(mode)
    if chosen is None:
        return logging.INFO, f"camera {name} in software mode: one frame per trigger"
    # The site's own choice is said where the console shows it: it may give frames older than their trigger.
    stale = ": a frame may be older than its trigger" if mode is TriggerMode.CONTINUOUS else ""
    return logging.WARNING, f"camera {name} in {mode.value} mode, as its settings ask{stale}"


def _merged_io(site_io, product_io) -> dict:
    io = dict(site_io or {})
    io.update(product_io or {})
    return io


def _own_io_checked(product_id, own: dict, definition_path) -> None:
    """The blocks of a product's own io, checked as a run builds them. One no run can use is named with the
    product and its product.json, in the words of the settings: the I/O screen shows the site's block, which is
    not the one at fault."""
    try:
        factory.check_values(own, by_word=True)
        for key, build in (("camera", factory.build_camera), ("trigger", factory.build_trigger),
                           ("sinks", factory.build_sinks)):
            if key in own:
                build(own)
    except ValueError as exc:
        raise _own_io_fault(product_id, own, definition_path, exc) from None


def _own_io_fault(product_id, own: dict, definition_path, exc: ValueError) -> UnusableOwnIo:
    blocks = ", ".join(key for key in own if key in factory.IO_KEYS) or "blocks"
    return UnusableOwnIo(f"product {product_id}: {definition_path}: {exc} (the product's own io block, which takes "
                         f"the place of the site's {blocks} in its runs: mend it there)")


def _part_fault(run, result: InspectionResult, kind: str | None = None) -> str:
    """What status says of an ERROR part (last_error): where it failed, named as the settings name it, and the
    part's own reason as its record in the result log holds it. Every part is ERROR in a run that cannot
    inspect, so status says why without a look into the result log."""
    message = result.error_message
    if result.module == "camera":  # said for the camera by its word, as its failures are
        return f"camera {factory.word_of(run.camera)}: {message.removeprefix(_NO_FRAME)}"
    if result.module == "queue":
        return f"queue: frame {result.frame_id} {message}"
    if result.module == "inspection":  # the inspection itself failed
        return f"inspection: product {run.product_id}: {message}"
    return f"{kind}: product {run.product_id}, module {result.module}: {message}"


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


# ------------------------------------------------- a camera that keeps its originals
#
# A push camera (a watch folder) holds each frame's original until the run has written the frame's result:
# the folder is the buffer, so a stop or a kill loses no picture and no picture is inspected twice. These
# are the run's side of it: the camera is asked to keep its originals, takes a frame only when the run can
# queue it, and hears when each result is written (_put_away).

def _keep_originals(run, recordvault) -> None:
    keep = getattr(run.camera, "keep_originals", None)
    run.keeps_originals = bool(keep()) if callable(keep) else False
    answered = getattr(run.camera, "answered_before", None)
    if run.keeps_originals and callable(answered):
        answered(_answered_pictures(recordvault, run.product_id))


# A picture leaves its folder right after its result is written, so a kill can leave at most the last few
# results' pictures behind; the log is read back this far for them.
_ANSWERED_WINDOW = 256


def _answered_pictures(recordvault, product_id) -> list[str]:
    """The identities of the pictures the last results of the log answered: the camera puts those still in
    its folder away at its open instead of having them inspected a second time."""
    try:
        records = recordvault.tail(product_id, _ANSWERED_WINDOW)
    except Exception as exc:  # an unreadable log must not stop the run; the pictures are then inspected
        _log.warning("product %s: cannot read the result log back for pictures answered before: %s",
                     product_id, exc)
        return []
    found = []
    for record in records:
        details = record.get("details") if isinstance(record, dict) else None
        frame = details.get("frame") if isinstance(details, dict) else None
        if isinstance(frame, dict) and frame.get("source_id"):
            found.append(str(frame["source_id"]))
    return found


def _room_for_a_frame(run) -> bool:
    """False after a short wait while the run cannot queue a frame of a camera-coupled trigger: the picture
    then waits in its folder instead of being dropped."""
    if not (run.keeps_originals and run.coupled) or run.queued - run.handed < run.settings["queue_size"]:
        return True
    run.stop.wait(0.005)
    return False


def _oldest_queued(run) -> int:
    """The number of the oldest frame the queue holds (the next to be queued when it holds none): every number
    below it that the worker has not handed over yet is a frame the queue dropped. Only the worker takes frames
    out, and the queue drops its oldest ones, so the number only grows while the worker looks. The last number
    queued is read first: one queued after it has a higher number, so an empty queue never passes for one that
    dropped it."""
    queued = run.queued
    try:
        return run.queue._dq[0].seq
    except IndexError:
        return queued + 1


def _unusable_frame(trigger_metadata, frame_metadata, image) -> str | None:
    """Why a frame that came cannot be that trigger's part: an unreadable picture, or a trigger that named
    another picture (None when it can)."""
    if not frame_metadata:
        return None
    if image is None and frame_metadata.get("error"):
        return str(frame_metadata["error"])
    named = trigger_metadata.get("source_file") if isinstance(trigger_metadata, dict) else None
    came = frame_metadata.get("source_file")
    if named is not None and came is not None and str(named) != str(came):
        return f"trigger named {named}, picture was {came}"
    return None


def _late_for(run, trigger_metadata, frame_metadata):
    """(trigger number, reason) when the picture that came is the late one of an earlier trigger that got no
    picture in time; None when it may be this trigger's. A trigger that names its picture takes that one: a
    picture named by a trigger that timed out is late; an unnamed trigger leaves to the camera which pictures
    came before it and after the time-out, and for which trigger (`late_for`)."""
    came = frame_metadata.get("source_file") if isinstance(frame_metadata, dict) else None
    if came is None or not run.late:
        return None
    named = trigger_metadata.get("source_file") if isinstance(trigger_metadata, dict) else None
    if named is not None and str(named) == str(came):
        return None
    owed = next((entry for entry in run.late if entry[1] == str(came)), None)
    if owed is None and frame_metadata.get("late"):
        owed = next((entry for entry in run.late
                     if entry[1] is None and entry[0] == frame_metadata.get("late_for", entry[0])), None)
    if owed is None:
        return None
    run.late.remove(owed)
    return owed[0], f"picture {came} came after the time-out of its trigger (frame {owed[0]}): not inspected"


def _waiting_note(run) -> str | None:
    """Pictures in the watch folder at the start are judged by the product just started, whatever the trigger:
    at once with the camera's own, by the first triggers of a trigger of its own. Said, naming them: at a
    changeover they may be the last product's."""
    waiting = getattr(run.camera, "waiting_at_open", None)
    if not waiting:
        return None
    many = len(waiting) != 1
    shown = ", ".join(str(name) for name in waiting[:5]) + (", ..." if len(waiting) > 5 else "")
    judged = "are judged" if many else "is judged"
    when = f"{judged} at once" if run.coupled else \
        f"take{'' if many else 's'} the first trigger{'s' if many else ''} and {judged}"
    note = (f"{len(waiting)} picture{'s' if many else ''} already in the watch folder {when} by product "
            f"{run.product_id}: {shown}; move another product's pictures out of the folder before a start")
    _log.warning("product %s: %s", run.product_id, note)
    return note

_RUNNING: weakref.WeakSet = weakref.WeakSet()  # engines that hold a run, from its start's claim on


def _stop_at_exit() -> None:
    """Stops every active run while the interpreter is still whole.

    A run's threads spend their time inside OpenCV and the drivers; one still
    there when the interpreter tears down aborts the process.
    """
    for engine in list(_RUNNING):
        # A start under way is cancelled: its thread, left behind, never begins the run.
        _quietly("stopping the run at interpreter exit", engine.stop)


atexit.register(_stop_at_exit)


def _quietly(what: str, fn) -> None:
    try:
        fn()
    except Exception as exc:
        _log.warning("%s failed: %s: %s", what, type(exc).__name__, exc)


class _Frame:
    __slots__ = ("image", "metadata", "seq", "t_trigger", "t_grabbed", "t_queued", "missing")

    def __init__(self, image, metadata, seq, t_trigger, t_grabbed, missing=None):
        self.image, self.metadata, self.seq = image, metadata, seq
        self.t_trigger, self.t_grabbed, self.t_queued = t_trigger, t_grabbed, 0.0
        self.missing = missing  # why a trigger has no image: its ERROR result's reason


class _Link:
    """One link of a run as status shows it: a sink's connection, the heartbeat over it, or the trigger's. It is
    shown by the word of the settings that made it (`plcwire`); `name` is its class, which its errors begin with;
    `counted` is the name its sink's counts go by (`0:PlcwireSink`), so that a link shown up is seen beside the
    records its sink did not send."""

    __slots__ = ("kind", "name", "word", "target", "up", "error", "counted")

    def __init__(self, kind, sink, up=True, error=None, counted=None):
        self.kind, self.name, self.target = kind, type(sink).__name__, _target_of(sink)
        self.word = factory.word_of(sink)
        self.up, self.error, self.counted = up, error, counted

    @property
    def label(self) -> str:
        return f"{self.word} {self.target}" if self.target else self.word

    def entry(self) -> dict:
        return {"kind": self.kind, "name": self.word, "target": self.target, "up": self.up, "error": self.error,
                "sink": self.counted}


def _target_of(sink) -> str | None:
    try:
        host, port = getattr(sink, "host", None), getattr(sink, "port", None)
    except Exception:  # a setting that does not convert: the link is still shown, without its address
        return None
    return None if host is None or port is None else f"{host}:{port}"


def _connects(device) -> bool:
    """Whether a sink or trigger talks to a peer of its own (it has a host)."""
    try:
        return hasattr(device, "host")
    except Exception:  # a host setting that does not convert is still a link, shown without its address
        return True


def _links_of(sink, counted: str) -> tuple[_Link | None, _Link | None]:
    """The sink's own link (a sink that connects somewhere, or the result log's: whether it keeps the records)
    and its heartbeat's, each None where it has none; `counted` is the name the sink's counts go by."""
    if _keeps_the_log(sink):
        return _Link("log", sink), None
    if not _connects(sink):
        return None, None
    link = _Link("sink", sink, counted=counted)
    if getattr(sink, "_connected", None) is False and getattr(sink, "_pymodbus_ok", True):
        link.up, link.error = False, f"not connected to {link.target} (retried in the background)"
    params = getattr(sink, "params", None) or {}
    beat = None
    if callable(getattr(sink, "write_heartbeat", None)) and params.get("heartbeat_register") is not None:
        beat = _Link("heartbeat", sink, link.up, link.error, counted)
    return link, beat


# What the console says when a link of each kind goes down (label, error) and when it is back (label). A trigger
# says its own loss and return.
_SAID = {
    "sink": ("%s: link down: %s", "%s: link is back"),
    "heartbeat": ("%s: heartbeat down: %s", "%s: heartbeat is back"),
    "log": ("%s: the result log is failing: %s; a part whose record it cannot keep is reported to no PLC (its "
            "number is skipped there)", "%s: the result log keeps every record again"),
}

# A trigger that polls a PLC reconnects inside its own loop and keeps whether its link is lost; status reads that.
TRIGGER_DOWN = "no answer from the PLC; reconnecting while polling"


def _trigger_link_of(trigger) -> _Link | None:
    """The link of a trigger that polls a peer (a PLC coil); None for the others."""
    if not _connects(trigger):
        return None
    link = _Link("trigger", trigger)
    if getattr(trigger, "_link_lost", False):
        link.up, link.error = False, TRIGGER_DOWN
    return link


def _block_of(sink) -> tuple | None:
    """The block a sink numbers its records in (host, port, unit, sequence register); None for any other."""
    try:
        return getattr(sink, "sequence_block", None)
    except Exception:  # a setting that does not convert: its sink does not open either
        return None


class Life(enum.Enum):
    """Where a run is in its life. It changes only under the engine's lock; each step of a start asks it before
    it begins, so nothing is read or opened for a start that a stop has answered, and status reads it."""

    CLAIMED = "claimed"  # a start holds the engine; nothing is read yet
    PREPARING = "preparing"  # the product, its models and the result log are read; the devices built
    OPENING = "opening"  # the devices open, one after the other
    RUNNING = "running"
    CANCELLED = "cancelled"  # a stop answered the start; the step it waited on may still be under way
    STOPPING = "stopping"  # the run winds down
    ENDED = "ended"  # the engine is free of it


_STARTING = (Life.CLAIMED, Life.PREPARING, Life.OPENING, Life.CANCELLED)
# What a stop that cancels a start says the start was doing, by where the start was.
_CANCELLED_WHILE = {Life.CLAIMED: "as its start began", Life.PREPARING: "while its product was being read",
                    Life.OPENING: "while its devices opened"}
_STOPPING = (Life.CANCELLED, Life.STOPPING, Life.ENDED)


class _Run:
    """One run, from the claim of its start on; its settings and devices once `equip` has them."""

    def __init__(self, product_id):
        self.product_id = product_id
        self.io: dict = {}
        self.settings: dict = {}
        self.camera = self.trigger = None
        self.trigger_source = None
        self.coupled = False
        self.sinks: list = []
        self.links: list = []  # (sink link, heartbeat link) each, once the sinks opened
        self.trigger_link: _Link | None = None  # once the trigger opened, for a trigger with a peer
        self.logs: list[int] = []
        self.lanes: list[SinkLane | None] = []
        self.link_lock = threading.Lock()
        self.queue: BackpressureQueue | None = None
        self.gathered: Gathered | None = None  # what the worker handed to the result log's writer
        self.handed = 0  # the last trigger number handed to the writer (by the worker, or the stop after it)
        self.stop = threading.Event()
        self.closing = threading.Event()
        self.done = threading.Event()
        self.life = Life.CLAIMED
        self.stop_reason: str | None = None  # what stopped a run that was starting, when the stop said
        self.cancelled_while = ""  # what a start that a stop cancelled was doing then, as the stop says it
        self.step = "its preparation"  # what a start under way waits on, as a refused start says it
        self.answered = threading.Event()  # the start is answered: it ended, or a stop cancelled it
        self.product_hold = None
        self.mode_note = None
        self.heartbeat = None
        self.beat_thread: threading.Thread | None = None
        self.winder: threading.Thread | None = None
        self.threads: list[threading.Thread] = []
        self.queued = 0  # the last trigger number handed to the queue
        self.pictures_refused = False  # the result log's fault under way is one of pictures only
        self.exhausted = False  # the camera has given all its frames; said once
        self.keeps_originals = False  # the camera puts a frame's original away once its result is written
        self.put_away_fault: str | None = None  # as said, while pictures wait in the watch folder for their put-away
        self.originals_gone = False  # a picture left the watch folder before its put-away; said once
        # Triggers that got no picture within the camera's time-out, as (number, picture named or None): a
        # picture of theirs that comes later answers none of the next parts.
        self.late: collections.deque = collections.deque(maxlen=16)
        # What each trigger brought (by trigger number) until its result is sent: a frame the full queue
        # dropped has only this left of its part.
        self.metadata: dict[int, dict] = {}
        self.beats = 0
        # Software triggers accepted (fired): those the acquisition never took count as not inspected.
        self.fire_lock = threading.Lock()
        self.accepting = True
        self.fired = 0
        self.summary: dict | None = None
        self.ledger = Ledger()
        # (trigger, grabbed, queued, dequeued, inspected, sent) per frame, perf_counter seconds.
        self.timings = collections.deque(maxlen=4096)

    def equip(self, io, settings, camera, trigger, sinks) -> None:
        self.io = io
        self.settings = settings
        self.camera = camera
        self.trigger = trigger
        self.trigger_source = (io.get("trigger") or {}).get("source") or "software"
        self.coupled = isinstance(trigger, CameraCoupledTrigger)
        # One lock per sink keeps a stop's close apart from a send of the worker (the result log's sinks).
        self.sinks = [(sink, threading.Lock(), f"{index}:{type(sink).__name__}") for index, sink in enumerate(sinks)]
        self.links = [(None, None)] * len(sinks)
        # The result log's sinks get each result on the worker, before any other sink; the others each
        # through a lane of their own (None in this list for a log's sink).
        self.logs = [index for index, sink in enumerate(sinks) if _keeps_the_log(sink)]
        self.queue = BackpressureQueue(settings["queue_size"], settings["queue_policy"])
        self.gathered = Gathered(settings["queue_size"], _STAGES)
        self.ledger = Ledger(name for _, _, name in self.sinks)

    @property
    def starting(self) -> bool:
        """The run never began: its start is under way, or a stop cancelled it."""
        return self.life in _STARTING

    @property
    def stopping(self) -> bool:
        return self.life in _STOPPING

    def all_links(self) -> list[_Link]:
        return [link for pair in [(self.trigger_link,), *self.links] for link in pair if link is not None]

    def result_log(self) -> dict | None:
        """Whether the result log keeps the records, as status shows it; None without a result log."""
        logs = [self.links[index][0] for index in self.logs if self.links[index][0] is not None]
        if not logs:
            return None
        failing = next((link for link in logs if not link.up), None)
        return {"up": failing is None, "error": failing.error if failing else None}

    def own_threads(self) -> list[threading.Thread]:
        return self.threads + [lane.thread for lane in self.lanes if lane is not None]


def _put_aways_waiting(run: _Run) -> int:
    """How many pictures wait in the watch folder to be put away (0 for a camera that keeps none)."""
    try:
        return int(getattr(run.camera, "put_aways_waiting", 0) or 0)
    except Exception:  # a camera that cannot tell: nothing is known to wait
        return 0


def _keeps_the_log(sink) -> bool:
    """A sink bound to the result log: the evidence of what every other sink was told."""
    return callable(getattr(sink, "bind_store", None))


def _busy(run: _Run) -> str:
    """Why a run cannot start while `run` holds the engine."""
    if run.stopping and run.starting:
        return (f"the cancelled start of product {run.product_id} is still waiting on {run.step}; a run can start "
                f"once that answers")
    if run.stopping:
        return f"the run of product {run.product_id} is stopping; start again once it has stopped"
    return f"a run is already active for product {run.product_id}; stop it first"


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
        self._ledger = Ledger()
        self._timings = collections.deque(maxlen=4096)
        # The last lane of each PLC block (host, port, unit, sequence register): the next run's sink of that
        # block goes on from its numbers, so the first record of a run changes the PLC's sequence register
        # and the records the last run could not write show as skipped numbers.
        self._sequences: dict[tuple, SinkLane] = {}

    # ------------------------------------------------------------- control

    def is_running(self) -> bool:
        """True from the start of a run's start until its stop has closed the devices."""
        return self._run is not None

    def run_trigger(self) -> dict | None:
        """The trigger block the active run was started with (a copy; a save since then applies from the next
        start), or None when no run is active."""
        run = self._run
        return None if run is None else copy.deepcopy(run.io.get("trigger") or {})

    def update_config(self, cfg) -> None:
        """The configuration of the next run start; a running cycle keeps its I/O."""
        self.config = cfg

    def start(self, product_id) -> str | None:
        """Builds and opens the run's devices and starts it; returns what the line must know before its first
        trigger (pictures already waiting for triggers of their own), or None.

        Only the claim is made under the engine's lock: what reads the disk (the product, the result log read
        back) and the devices' opening happen outside it, so a slow disk or a PLC that takes its time delays
        only this call, and a stop meanwhile cancels the start at once instead of waiting behind it. They run
        on a thread of their own ("engine-start"): a step that waits in the kernel on a disk or share that does
        not answer cannot be cut short, so a stop answers this call at once and that thread is left to finish
        (the engine reads as stopping until it has). A start that fails at any step closes what it opened and
        lets go of the product and the engine.
        """
        with self._lock:
            if self._run is not None:
                raise RunConflict(self.busy())
            if self._teaching:
                raise RunConflict("teaching is in progress; start the run when it has finished")
            run = self._run = _Run(product_id)  # claimed: a second start or a teach is refused from here on
            _RUNNING.add(self)
        outcome: dict = {}

        def starting() -> None:
            try:
                outcome["note"] = self._start(run)
            except BaseException as exc:
                outcome["error"] = exc
                if run.stopping:
                    _log.info("the cancelled start of product %s has ended: %s", product_id, exc)
            finally:
                run.answered.set()

        thread = threading.Thread(target=starting, name="engine-start", daemon=True)
        try:
            thread.start()
        except BaseException:
            self._end_claim(run)
            run.done.set()
            raise
        try:
            run.answered.wait()
        except BaseException:  # a caller that gives up (Ctrl+C) leaves no run behind it
            self.stop()
            raise
        if "error" in outcome:
            raise outcome.pop("error")
        if "note" not in outcome:  # stopped while a step still waits
            raise RunConflict(f"the run of product {product_id} was stopped while it started"
                              f"{': ' + run.stop_reason if run.stop_reason else ''}; {_busy(run)}")
        return outcome["note"]

    def busy(self) -> str | None:
        """Why no run can start now (a run, or a start or stop under way, holds the engine), or None."""
        run = self._run
        return None if run is None else _busy(run)

    def _start(self, run: _Run) -> str | None:
        opened = False
        try:
            self._prepare(run)
            last_lanes = self._carry_sequences_into(run)
            self._open(run)
            opened = True
            if not self._begin(run, last_lanes):
                raise RunConflict(f"the run of product {run.product_id} was stopped while its devices opened")
        except BaseException:
            if opened:
                self._close_devices(run)
            self._end_claim(run)
            run.done.set()
            raise
        if run.mode_note:
            level, note = run.mode_note
            _log.log(level, "%s", note)
        for link in run.all_links():
            if not link.up:
                self._link_failed(run, link, link.error, first=True)
        _log.info("run started: product %s, camera %s, trigger %s, %d sink(s)", run.product_id,
                  type(run.camera).__name__, type(run.trigger).__name__, len(run.sinks))
        try:
            return _waiting_note(run)
        except Exception as exc:  # the run has begun: what it could not say is no reason to deny it
            _log.warning("product %s: the pictures waiting in the watch folder could not be listed: %s",
                         run.product_id, exc)
            return None

    def _prepare(self, run: _Run) -> None:
        """The run's settings and devices, built and checked before anything opens: a bad setting must not
        leave a camera or a PLC link held."""
        product_id = run.product_id
        self._advance(run, Life.PREPARING, f"the disk or share of {paths.product_def_path(product_id, self.products.root)} "
                                           f"(reading it)")
        if not self.products.exists(product_id):
            raise LookupError(f"no such product: {product_id}")
        try:
            # A hand-edited product.json is named here, before any device opens.
            definition = self.products.get(product_id)
            self.inspection.check_modules(product_id, definition)
            # Every part would be ERROR without the models of the chain: said now, naming the file.
            self.inspection.check_ready(product_id, definition)
        except ValueError as exc:
            text = str(exc)
            raise UnusableChain(text if text.startswith(f"product {product_id}") else
                                f"product {product_id}: {text}") from None
        settings = runtime_settings(self.config)
        own = definition.get("io") or {}
        definition_path = paths.product_def_path(product_id, self.products.root)
        _own_io_checked(product_id, own, definition_path)
        io = _merged_io(getattr(self.config, "io", None), own)
        factory.check_values(io)
        camera = factory.build_camera(io)
        trigger = factory.build_trigger(io)
        sinks = factory.build_sinks(io)
        for sink in sinks:
            if callable(getattr(sink, "bind_store", None)):
                sink.bind_store(self.recordvault)
        try:
            factory.check_pair(camera, trigger)
        except ValueError as exc:
            if "camera" not in own and "trigger" not in own:
                raise
            raise _own_io_fault(product_id, own, definition_path, exc) from None
        if callable(getattr(trigger, "bind_camera", None)):
            trigger.bind_camera(camera)
        run.equip(io, settings, camera, trigger, sinks)
        run.mode_note = _camera_mode(camera, trigger)
        self._advance(run, Life.PREPARING, f"the disk or share of {paths.product_dir(product_id, self.products.root)} "
                                           f"(taking the product's lock)")
        # Until the run has ended, no other process imports or teaches this product under it.
        run.product_hold = self.products.hold(product_id)
        self._advance(run, Life.PREPARING, f"the disk or share of {paths.product_logs_dir(product_id, self.products.root)} "
                                           f"(reading back the result log)")
        _keep_originals(run, self.recordvault)
        run.heartbeat = Heartbeat(settings["heartbeat_s"], lambda beat_time: self._beat(run))

    def _advance(self, run: _Run, life: Life, step: str) -> None:
        """The start goes on to `step`, unless a stop has answered it: then nothing more is read or opened."""
        with self._lock:
            if run.stopping:
                raise RunConflict(f"the run of product {run.product_id} was stopped while it started")
            run.life = life
            run.step = step

    def _begin(self, run: _Run, last_lanes) -> bool:
        """The run's threads, started once its devices are open; False when a stop came first."""
        with self._lock:
            if run.stopping:
                return False
            run.links = [_links_of(sink, name) for sink, _, name in run.sinks]
            run.trigger_link = _trigger_link_of(run.trigger)
            run.lanes = [None if index in run.logs else self._lane(run, index, last_lanes[index])
                         for index in range(len(run.sinks))]
            threads = [lane.thread for lane in run.lanes if lane is not None]
            for name, target in (("engine-inspect", self._work), ("engine-acquire", self._acquire),
                                 ("engine-log", self._write)):
                run.threads.append(threading.Thread(target=target, args=(run,), name=name, daemon=True))
            try:
                for thread in threads + run.threads:
                    thread.start()
                run.heartbeat.start()
            except BaseException:
                self._end_threads(run)
                raise
            run.life = Life.RUNNING
            self._ledger = run.ledger
            self._timings = run.timings
            self.phase.transition(RuntimeState.RUNNING)
            _RUNNING.add(self)
            # Exit hooks run last-registered first: moved to the top at every start, this one winds the
            # run down before the devices it opened are closed by their own hooks.
            atexit.unregister(_stop_at_exit)
            atexit.register(_stop_at_exit)
        return True

    @staticmethod
    def _end_threads(run: _Run) -> None:
        """The threads a start that failed had started already: told to end, not waited for."""
        run.stop.set()
        run.queue.close()
        run.closing.set()
        run.gathered.end()
        lanes = [lane for lane in run.lanes if lane is not None and lane.thread.ident is not None]
        for lane in lanes:
            lane.drain()  # as at a stop: a delivery the take-over waits for never waits for room
        run.ledger.take_over(0.0)
        for lane in lanes:
            lane.finish()
            lane.give_up()  # nothing was sent: a lane still waiting for the last run's write waits no longer
        deadline = time.monotonic() + float(run.settings["join_timeout_s"])
        for lane in lanes:
            lane.join(max(0.0, deadline - time.monotonic()))
        _quietly("stopping the heartbeat", run.heartbeat.stop)

    def _end_claim(self, run: _Run) -> None:
        """The product is let go before the engine reads as free: a start that follows at once must not find
        its own engine's hold and take it for another process's run."""
        if run.product_hold is not None:
            _quietly(f"letting go of product {run.product_id}", run.product_hold.release)
        with self._lock:
            run.life = Life.ENDED
            self._run = None
            _RUNNING.discard(self)

    def _open(self, run: _Run) -> None:
        """Opens sinks, camera, trigger in that order; on a failure, or a stop that answered the start meanwhile,
        closes what opened and raises."""
        opened, product_id = [], run.product_id
        devices = [("sink", sink) for sink, _, _ in run.sinks] + [("camera", run.camera), ("trigger", run.trigger)]
        try:
            for kind, device in devices:
                self._advance(run, Life.OPENING, f"the {kind} {type(device).__name__} (opening it)")
                try:
                    device.open()
                except Exception as exc:
                    raise DeviceNotOpened(f"cannot start product {product_id}: the {kind} {factory.word_of(device)} "
                                          f"did not open: {factory.reason_of(exc, device)}") from exc
                opened.append(device)
        except BaseException:
            for done in reversed(opened):
                _quietly(f"closing {type(done).__name__}", done.close)
            raise

    @staticmethod
    def _close_devices(run: _Run) -> None:
        """The devices of a start that did not go on; a sink whose lane's thread started is closed by it."""
        _quietly("closing the camera", run.camera.close)
        _quietly("closing the trigger", run.trigger.close)
        for index, (sink, lock, name) in enumerate(run.sinks):
            lane = run.lanes[index] if index < len(run.lanes) else None
            if lane is not None and lane.thread.ident is not None:
                continue
            with lock:
                _quietly(f"closing sink {name}", sink.close)

    def _lane(self, run: _Run, index: int, after: SinkLane | None) -> SinkLane:
        sink, _, name = run.sinks[index]
        link, _ = run.links[index]
        return SinkLane(sink, name, run.ledger,
                        send=lambda result, context: self._send(run, index, result, context),
                        beat=lambda value: self._beat_sink(run, index, value),
                        check=lambda: self._check_link(run, index),
                        link_up=lambda: link is None or link.up, after=after)

    def _carry_sequences_into(self, run: _Run) -> list[SinkLane | None]:
        """Each sink of a PLC block goes on from the last lane of that block, whose numbers are final once its
        stop has answered; the last lanes, by sink. A write that lane still has under way (a stop that could not
        wait for it) is not waited for here: the new lane waits for it before its first write, so the records
        of two runs never interleave at the PLC, and the start answers at once."""
        last_lanes = []
        for sink, _, _ in run.sinks:
            previous = self._sequences.get(_block_of(sink))
            last_lanes.append(previous)
            carried = previous.sequence() if previous is not None else None
            if carried is not None:
                sink.continue_sequence(*carried)
        return last_lanes

    def _carry_sequences_from(self, run: _Run) -> None:
        for (sink, _, _), lane in zip(run.sinks, run.lanes):
            block = _block_of(sink)
            if lane is not None and block is not None:
                self._sequences[block] = lane

    def stop(self, reason: str | None = None) -> dict | None:
        """Ends the run from any thread; returns once devices are closed. Idempotent.

        A sink still inside a write after join_timeout_s (a PLC that does not answer) is not waited for: it
        closes when that write ends. Returns what the stop left undone: {"not_inspected": n, "message": text
        or None}, n being the triggers the run could not inspect before it ended (software triggers accepted
        and not taken, frames an inspection that did not end kept waiting); None when no run was active. A stop
        while the run still starts (its product read, its devices opened) cancels the start and returns at once,
        its message saying which of the two the start was doing.
        Called from the run's own threads (a sink, the trigger, a heartbeat write) it returns None at once
        and the run winds down in a thread of its own.
        """
        with self._lock:
            run = self._run
            if run is None:
                return None
            first = not run.stopping
            if run.starting:
                if first:
                    run.cancelled_while = _CANCELLED_WHILE[run.life]
                    run.life = Life.CANCELLED
                    run.stop_reason = reason
                run.answered.set()  # the start is answered now; its thread ends by itself
                return {"not_inspected": 0, "message": f"the run was stopped {run.cancelled_while}"}
            if first:
                run.life = Life.STOPPING
        current = threading.current_thread()
        if current is run.winder:
            return None  # a sink or the trigger calling stop while the run winds down on this very thread
        if current in run.own_threads() or current is run.beat_thread:
            # Called from a sink, the trigger or a heartbeat write: this thread holds a sink's lock or is
            # one of those the stop waits for, so the stop goes on in a thread of its own.
            if first:
                threading.Thread(target=self._wind_down, args=(run,), name="engine-stop", daemon=True).start()
            return None
        if first:
            self._wind_down(run)
        else:
            run.done.wait()
        return run.summary

    def _drain(self, run: _Run, deadline: float) -> None:
        """Lets the acquisition take the software triggers accepted so far, for a short while."""
        with run.fire_lock:
            run.accepting = False
        timeout = float(run.settings["join_timeout_s"])
        deadline = min(deadline - timeout / 2, time.monotonic() + _DRAIN_S)
        while (run.ledger.triggers < run.fired and time.monotonic() < deadline and run.threads[1].is_alive()
               and self.phase.state == RuntimeState.RUNNING):
            time.sleep(0.005)

    def _wind_down(self, run: _Run) -> None:
        """The stop: within join_timeout_s (the camera's own time-out + 1 s when that is longer), every trigger
        of the run is a result sent or counted as failed at each sink, or counted as not inspected."""
        run.winder = threading.current_thread()
        timeout = float(run.settings["join_timeout_s"])
        deadline = time.monotonic() + timeout
        try:
            self._drain(run, deadline)
            run.stop.set()
            _quietly("stopping the trigger", run.trigger.stop)
            worker, acquisition, writer = run.threads
            # The camera is closed only once no thread is inside it: a fetch cut short by a close fails
            # inside the vendor's library, or crashes there. A grab ends within the camera's time-out.
            grab_end = deadline
            camera_timeout = (getattr(run.camera, "params", None) or {}).get("timeout_s")
            if isinstance(camera_timeout, (int, float)):
                grab_end = max(deadline, time.monotonic() + float(camera_timeout) + 1.0)
            acquisition.join(max(0.0, grab_end - time.monotonic()))
            if acquisition.is_alive():
                _log.warning("the acquisition of product %s did not end within %.1f s; closing the camera "
                             "under it", run.product_id, timeout)
            run.queue.close()
            run.closing.set()
            for lane in run.lanes:
                if lane is not None:
                    lane.drain(deadline - _LAST_ROOM_S)
            worker.join(max(0.0, deadline - time.monotonic()))  # hands over what was queued
            writer.join(max(0.0, deadline - time.monotonic()))  # syncs it and hands it on
            _quietly("closing the camera", run.camera.close)
            _quietly("closing the trigger", run.trigger.close)
            lost = self._finish_results(run, worker.is_alive() or writer.is_alive())
            for lane in run.lanes:
                if lane is not None:
                    lane.forgo(lost)
            _quietly("stopping the heartbeat", run.heartbeat.stop)
            self._finish_sinks(run, deadline)
            self._carry_sequences_from(run)
            run.ledger.dropped = run.queue.dropped
            message = None
            if lost:
                message = f"{lost} trigger{'s' if lost != 1 else ''} not inspected: the run stopped"
                _log.warning("product %s: %s", run.product_id, message)
            run.summary = {"not_inspected": lost, "message": message}
        finally:
            # Whatever failed above, the engine must not stay "running" with a stop nobody finishes.
            self.phase.transition(RuntimeState.IDLE)
            self._end_claim(run)
            run.done.set()
        _log.info("run stopped: product %s", run.product_id)

    def _finish_results(self, run: _Run, busy: bool) -> int:
        """Results for the triggers the worker and the writer left, then the stop takes over the rest in one
        step; how many triggers stay without a result (not inspected).

        A worker and a writer that have ended left at most frames queued at the very end, or refused by the
        queue: they get their results here, in order. Either still `busy` (an inspection or the result log
        hanging) is given up: a result the writer is delivering gets a moment to reach the sinks (no lane waits
        for room by then), and every trigger without a result by then is not inspected, whatever either does
        later. So are the software triggers accepted and never taken, and a trigger the acquisition took before
        the stop and still holds (a grab past the camera's time-out).
        """
        if not busy:
            while (frame := run.queue.get(0)) is not None:
                self._handle(run, frame)
                self._write(run)
            self._hand_over(run, run.queued + 1)
            self._write(run)
        accepted = run.fired if run.trigger_source == "software" else None
        lost = run.ledger.take_over(_DELIVERY_GRACE_S if busy else 0.0, accepted)
        run.gathered.end()  # a writer still waiting for the worker given up on waits no more
        if busy and lost:
            _log.warning("product %s: the inspection did not end within %.1f s; %d trigger(s) after frame %d "
                         "get no result", run.product_id, float(run.settings["join_timeout_s"]), lost,
                         run.ledger.settled)
        return lost

    def _finish_sinks(self, run: _Run, deadline: float) -> None:
        """Lets each lane send what it holds until `deadline`, then closes the sinks.

        A lane still inside its sink by then (a PLC that does not answer) gives up: what waits behind it and
        the result under way count as not sent, and it closes its sink when its write under way ends.
        """
        for lane in run.lanes:
            if lane is not None:
                lane.finish()
        for index, (sink, lock, name) in enumerate(run.sinks):
            lane = run.lanes[index] if index < len(run.lanes) else None
            if lane is None:
                # The result log's sink is the worker's: a worker that still hangs inside it keeps it.
                if lock.acquire(timeout=max(0.0, deadline - time.monotonic())):
                    try:
                        _quietly(f"closing sink {name}", sink.close)
                    finally:
                        lock.release()
                else:
                    _log.warning("sink %s is still busy; it is left open", name)
            elif not lane.join(max(0.0, deadline - time.monotonic())):
                left = lane.give_up()
                _log.warning("sink %s did not finish within %.1f s: %d result(s) not sent to it; it is closed "
                             "when its write under way ends", name, float(run.settings["join_timeout_s"]), left)

    def teach(self, product_id, images, config: dict | None = None):
        with self._lock:
            if self._run is not None:
                raise RunConflict(f"cannot teach while a run is active (product {self._run.product_id}); "
                                  f"stop the run first")
            if self._teaching:
                raise RunConflict("teaching is already in progress")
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
            raise RunConflict("fire: no run is active; start a run whose trigger source is 'software'")
        if run.starting:
            raise RunConflict(f"fire: the run of product {run.product_id} is starting; the trigger was not accepted")
        if run.trigger_source != "software" or not callable(getattr(run.trigger, "fire", None)):
            raise RunConflict(f"fire: the active trigger source is '{run.trigger_source}', not 'software'")
        if metadata:
            # It goes into the result log line of this part: a huge one would make every read of the log slow.
            size = len(json.dumps(metadata, default=str))
            if size > TRIGGER_METADATA_LIMIT:
                raise ValueError(f"fire: the trigger metadata takes {size} bytes as JSON; at most "
                                 f"{TRIGGER_METADATA_LIMIT} travel with one trigger")
        with run.fire_lock:
            if run.starting or not run.accepting:
                raise RunConflict(f"fire: the run of product {run.product_id} is "
                                  f"{'starting' if run.starting else 'stopping'}; the trigger was not accepted")
            run.trigger.fire(metadata)
            run.fired += 1

    def status(self) -> dict:
        run = self._run
        ledger = self._ledger
        if run is not None and not run.starting:
            self._watch_trigger(run)
            self._watch_put_aways(run)
        live = run is not None and not run.starting
        links = [link.entry() for link in run.all_links() if link.kind != "log"] if live else []
        # A start or a stop under way says so (a stop: a sink still finishing, a cancelled start still waiting on a
        # disk): the run is neither idle nor running yet, or any more.
        state = self.phase.state.value
        if run is not None and run.stopping:
            state = "STOPPING"
        elif run is not None and run.starting:
            state = "STARTING"
        return {
            "state": state,
            "running": run is not None,
            "product_id": run.product_id if run else None,
            "trigger": run.trigger_source if run else None,
            "triggers": ledger.triggers,
            "frames": ledger.frames,
            "counts": dict(ledger.counts),
            "error_counts": dict(ledger.error_counts),
            "dropped": ledger.dropped if run is None else run.queue.dropped if run.queue is not None else 0,
            "not_inspected": ledger.not_inspected,
            "sink_failures": ledger.failures(),
            "sink_overflow": ledger.overflow(),
            "sink_backlog": {lane.name: lane.backlog() for lane in run.lanes if lane is not None} if live else {},
            "put_aways_waiting": getattr(run.camera, "put_aways_waiting", None) if run is not None else None,
            "links": links,
            "result_log": run.result_log() if live else None,
            "last_result": ledger.last_result,
            "last_error": ledger.last_error,
        }

    # ---------------------------------------------------------- the threads

    def _acquire(self, run: _Run) -> None:
        while not run.stop.is_set():
            if not _room_for_a_frame(run):
                continue
            try:
                event = run.trigger.wait_for_trigger()
            except Exception as exc:
                if not run.stop.is_set():
                    self._recover(run, "trigger", exc)
                continue
            if event is None:
                run.stop.wait(0.005)  # stopped, or a source that had nothing: never spin
                continue
            # A trigger of its own is a part of the run from the moment it is taken, whatever its grab does:
            # numbered now, it ends as a result or as not inspected. Once the stop has decided, it is not the
            # run's any more. A camera-coupled trigger is a part only once its picture is there.
            number = None
            if not run.coupled and (number := run.ledger.admit()) is None:
                return
            t_trigger = time.perf_counter()
            image, failure, camera_metadata = self._grab(run, event.metadata, number)
            if run.ledger.closed:
                return  # a grab that outlived the stop's wait: the stop counted its trigger as not inspected
            metadata = {}
            if event.metadata:
                metadata["trigger"] = _plain(event.metadata)
            if camera_metadata:
                metadata["frame"] = _plain(camera_metadata)
            unusable = _unusable_frame(event.metadata, camera_metadata, image)
            if image is None and unusable is None and not run.coupled:
                # A trigger of its own (not the camera's frame) stands for a part: it gets an ERROR result.
                why = factory.reason_of(failure, run.camera) if failure is not None else \
                    f"{type(run.camera).__name__} gave no frame within its time-out"
                unusable = f"{_NO_FRAME}{why}"
            if image is not None or unusable is not None:
                if number is None and (number := run.ledger.admit()) is None:
                    return  # a camera-coupled picture the stop did not wait for stays for the next run
                if unusable is None:
                    run.ledger.frames += 1
                # An unusable picture answers its trigger: an ERROR naming it, never the next part's picture.
                self._queue(run, _Frame(image, metadata, number, t_trigger, time.perf_counter(), missing=unusable))
            if failure is not None and not run.stop.is_set():
                self._recover(run, "camera", failure)

    def _grab(self, run: _Run, trigger_metadata, number: int | None):
        """This trigger's frame: (image, failure, camera metadata). A picture that comes late for an earlier
        trigger is answered on its own and the grab goes on: it never stands for this part."""
        while True:
            try:
                image = run.camera.grab()
            except Exception as exc:
                return None, exc, None
            camera_metadata = getattr(run.camera, "last_metadata", None)
            late = _late_for(run, trigger_metadata, camera_metadata) if run.keeps_originals else None
            if late is None:
                break
            self._answer_late(run, *late, camera_metadata)
        missed = getattr(run.camera, "frame_missed", None)
        if not callable(missed):
            # Pictures late for a trigger without a name come before the next trigger, or never; a camera told
            # of each miss says itself which trigger a late picture is for, however long after.
            for entry in [entry for entry in run.late if entry[1] is None]:
                run.late.remove(entry)
        if image is None and not camera_metadata and run.keeps_originals and not run.coupled:  # no picture came
            named = trigger_metadata.get("source_file") if isinstance(trigger_metadata, dict) else None
            run.late.append((number, None if named is None else str(named)))
            if callable(missed):
                missed(number)
        return image, None, camera_metadata

    def _answer_late(self, run: _Run, seq: int, reason: str, camera_metadata) -> None:
        """A late picture's own record, in the result log only (its trigger has had its result, and the PLC
        counts one per part); then it is put away like any other. Once a stop has decided, the run writes no
        more: the picture stays for the next run."""
        if run.ledger.closed:
            return
        _log.warning("%s", reason)
        result = InspectionResult.error("camera", reason)
        result.frame_id = seq
        run.ledger.error(_part_fault(run, result))
        result.details["frame"] = _plain(camera_metadata)
        context = {"product_id": run.product_id, "image": None}
        if all([self._send(run, index, result, context) for index in run.logs]):
            _quietly("putting away a late picture", lambda: run.camera.frame_done(result.details["frame"]))

    @staticmethod
    def _queue(run: _Run, frame: _Frame) -> None:
        if frame.metadata:
            run.metadata[frame.seq] = frame.metadata
        frame.t_queued = time.perf_counter()
        run.queue.put(frame)
        run.queued = frame.seq

    def _recover(self, run: _Run, what: str, error: Exception) -> None:
        coupled = what == "trigger" and run.coupled
        device = run.camera if what == "camera" or coupled else run.trigger
        # Said as the settings name it ("camera file"), the device's own error without its class name.
        label = f"{'camera' if device is run.camera else 'trigger'} {factory.word_of(device)}"
        said = factory.reason_of(error, device)
        if isinstance(error, CameraExhausted):
            # Reopened, it would start over: parts judged already would be judged, counted and sent again.
            if not run.exhausted:
                run.exhausted = True
                run.ledger.error(f"{label}: {said}")
                _log.warning("%s has given all its frames (%s): it is not reopened, and every further trigger "
                             "is an ERROR; stop the run", label, said)
            return
        if isinstance(error, FrameUnreadable):
            # The picture is at fault: the camera goes on past it, and reopened it would start over.
            run.ledger.error(f"{label}: {said}")
            _log.warning("%s: %s - its part is an ERROR and the next grab goes on past it", label, said)
            return
        run.ledger.error(f"{label}: {said}")
        _log.warning("%s failed: %s - reconnecting", label, said)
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
                    _log.warning("%s is back", label)
                return
            if run.stop.is_set():
                return
            run.ledger.error(f"{label} could not be recovered: {factory.reason_of(last[0], device)}")
            self.phase.transition(RuntimeState.ERROR)
            if run.stop.wait(float(settings["recovery_pause_s"])):
                return

    def _work(self, run: _Run) -> None:
        # Once a stop has taken over, no further frame is inspected: the stop counted those as not inspected,
        # and the next run may be inspecting already.
        try:
            while not run.ledger.closed:
                self._await_the_lanes(run)
                frame = run.queue.get(0.1)
                if frame is None:
                    if run.closing.is_set():
                        return
                    continue
                self._handle(run, frame)
        finally:
            run.gathered.end()

    def _write(self, run: _Run) -> None:
        """The result log's writer: whatever the worker has handed over, through the hand-over in runs of up to
        _BATCH, until the worker has ended and nothing is left, or a stop has taken over the rest. Three stages,
        each a run at a time and in order: here a run's pictures are written and its lines gathered, while the run
        before has its pictures synced in "engine-log-pictures" and the one before that its lines synced and
        handed on in "engine-log-lines", so the lines reach the disk in order and each after the pictures it
        names. A stage hands a run on once the next stage is through the one before, and takes its next run only
        then: meanwhile the parts the worker hands over gather into one run, and each sync covers them all. A
        stage that took the next run at once took a part or two, and paid a sync for each: on a disk 4 ms a sync
        the line kept 0.6 of its pace. The hand-over gives no further run while _STAGES are under way. The stop
        calls it too, once the writer's thread has ended, for what it hands over itself."""
        pictures: queue.Queue = queue.Queue(maxsize=1)
        lines: queue.Queue = queue.Queue(maxsize=1)
        stages = [threading.Thread(target=self._sync_pictures, args=(run, pictures, lines), name="engine-log-pictures",
                                   daemon=True),
                  threading.Thread(target=self._write_lines, args=(run, lines), name="engine-log-lines", daemon=True)]
        for stage in stages:
            stage.start()
        try:
            while not run.ledger.closed and (batch := run.gathered.take(_BATCH)):
                try:
                    written = self._log_pictures(run, batch)
                    pictures.join()  # the run before is through the pictures' stage
                except BaseException:
                    run.gathered.through()
                    raise
                pictures.put((batch, written))
        finally:
            pictures.put(None)
            for stage in stages:
                stage.join()

    @staticmethod
    def _sync_pictures(run: _Run, pictures: queue.Queue, lines: queue.Queue) -> None:
        """The writer's second stage: each run's pictures synced, then the run on to the third stage once that is
        through the run before."""
        try:
            while (job := pictures.get()) is not None:
                try:
                    _, (_, together, _) = job
                    try:
                        together.sync_pictures()
                        lines.join()
                    except BaseException:
                        run.gathered.through()
                        raise
                    lines.put(job)
                finally:
                    pictures.task_done()
        finally:
            lines.put(None)

    def _write_lines(self, run: _Run, lines: queue.Queue) -> None:
        """The writer's third stage: each run's lines synced, then its results handed on; a run the stop took
        over is not written."""
        while (job := lines.get()) is not None:
            try:
                self._deliver(run, *job)
            finally:
                run.gathered.through()
                lines.task_done()

    def _await_the_lanes(self, run: _Run) -> None:
        """Waits until every sink's lane has room for the next inspected result, behind those the writer still
        holds: a PLC slower than the line paces the inspection, and the writer never waits for a lane's room.
        Meanwhile the frames the queue drops get their records, so the result log keeps the line's pace whatever
        the PLC's."""
        for lane in run.lanes:
            while lane is not None and not lane.wait_for_room(_LOG_DROPS_S, run.gathered.parts):
                if run.ledger.closed or run.closing.is_set() or not self._hand_over(run, _oldest_queued(run)):
                    return

    def _handle(self, run: _Run, frame: _Frame) -> None:
        """One frame taken from the queue: exactly one result, handed to the result log's writer after those of the
        frames the queue dropped."""
        t_dequeued = time.perf_counter()
        if frame.missing is not None:
            outcome = self._error(frame.seq, "camera", frame.missing, frame.metadata), frame.image, "no_frame"
        else:
            outcome = self._inspect(run, frame)
        t_inspected = time.perf_counter()
        if self._hand_over(run, frame.seq, outcome):
            run.timings.append((frame.t_trigger, frame.t_grabbed, frame.t_queued, t_dequeued, t_inspected,
                                time.perf_counter()))

    def _hand_over(self, run: _Run, number: int, outcome=None) -> bool:
        """Hands the result log's writer an ERROR result for each trigger before `number` that the full queue
        dropped (numbers not handed over yet), then `outcome` (result, image, error kind), the result of trigger
        `number`, if given. A part waits for room while one queue's worth of parts wait for their lines' sync;
        False once a stop has taken over the rest."""
        items = [(each, self._dropped(run, each)) for each in range(run.handed + 1, number)]
        if outcome is not None:
            items.append((number, outcome))
        if not items:
            return not run.ledger.closed
        if not run.gathered.put(items, int(outcome is not None), lambda: not run.ledger.closed):
            return False
        run.handed = items[-1][0]
        return True

    def _dropped(self, run: _Run, number: int) -> tuple:
        return self._error(number, "queue", _DROPPED, run.metadata.get(number)), None, "dropped"

    @staticmethod
    def _error(number: int, module: str, message: str, metadata=None) -> InspectionResult:
        result = InspectionResult.error(module, message)
        result.frame_id = number
        if metadata:
            result.details.update(metadata)
        return result

    def _inspect(self, run: _Run, frame: _Frame) -> tuple:
        """(result, image, the kind of its error or None) of an inspected frame."""
        try:
            result = self.inspection.inspect(run.product_id, frame.image, frame.seq)
        except Exception as exc:
            _log.warning("inspection of frame %s failed: %s: %s", frame.seq, type(exc).__name__, exc)
            failed = self._error(frame.seq, "inspection", f"inspection failed: {type(exc).__name__}: {exc}",
                                 frame.metadata)
            return failed, frame.image, "inspection"
        kind = None
        if result.verdict == Verdict.ERROR:
            kind = "not_taught" if result.error_message == NOT_TAUGHT else "inspection"
        if frame.metadata:
            result.details.update(frame.metadata)
        return result, frame.image, kind

    def _deliver(self, run: _Run, batch: list, pictures) -> bool:
        """The results of a run of triggers, in order ((number, (result, image, error kind)), ...), through the
        hand-over together, their pictures kept and synced already (`pictures`, from _log_pictures): their lines
        synced at once; then, unless the stop gave up waiting for them meanwhile, each to every other sink's
        lane, and counted. Then the camera may put each frame's original away that every result log took. False
        when the stop owns them."""
        first, last = batch[0][0], batch[-1][0]
        if not run.ledger.claim(first, last):
            return False
        logged, committed = [], False
        try:
            logged = self._log_lines(run, [outcome[0] for _, outcome in batch], *pictures)
            committed = run.ledger.commit(last)
            if committed:
                for (_, (result, _, error_kind)), context, kept in zip(batch, pictures[0], logged):
                    self._hand_on(run, result, context, error_kind, kept)
        finally:
            run.ledger.settle(last)
        for (number, _), kept in zip(batch, logged):
            if committed and kept:
                self._put_away(run, number)
            run.metadata.pop(number, None)
        return committed

    def _hand_on(self, run: _Run, result: InspectionResult, context: dict, error_kind, logged: bool) -> None:
        """A committed result to each other sink's lane (a PLC gets no verdict the log does not hold: it sees a
        skipped number instead), and counted."""
        for lane in run.lanes:
            if lane is None:
                continue
            if logged:
                lane.put(result, context, inspected=error_kind != "dropped")
            else:
                lane.withhold()
        verdict = getattr(result.verdict, "value", str(result.verdict))
        run.ledger.counted(verdict, error_kind, {
            "product_id": run.product_id, "frame_id": result.frame_id, "verdict": verdict,
            "score": result.score, "module": result.module, "inspected_at": result.inspected_at})
        if result.verdict == Verdict.ERROR:
            run.ledger.error(_part_fault(run, result, error_kind))

    def _log_pictures(self, run: _Run, batch: list) -> tuple:
        """A run's results to the result log's sinks: their kept pictures written, for the batch's
        sync_pictures, and their lines gathered, for _log_lines. Its results' contexts, the batch, and what each
        send raised (None where it took the result)."""
        contexts = [{"product_id": run.product_id, "image": image} for _, (_, image, _) in batch]
        together = synced_together(later=True)
        with together:
            failures = [[self._try_send(run, index, result, context) for index in run.logs]
                        for (_, (result, _, _)), context in zip(batch, contexts)]
        return contexts, together, failures

    def _log_lines(self, run: _Run, results: list, contexts: list, together, failures: list) -> list[bool]:
        """Whether each result's record is in every result log, on the disk: the lines gathered by
        _log_pictures are written and synced together. A write or sync that fails then (or the pictures' sync
        before) leaves every line of the batch in doubt: none counts as kept. What each line's own send said
        counts only once the batch is on the disk: a picture refused is no fault of its own beside records
        lost."""
        try:
            together.sync_lines()
        except OSError as exc:
            for index in run.logs:
                link, _ = run.links[index]
                # A fault of pictures only that now costs whole records is said again.
                self._link_failed(run, link, f"{len(results)} result(s) of product {run.product_id} not kept: "
                                             f"{exc}", first=not link.up and run.pictures_refused)
                run.ledger.sink_failed(run.sinks[index][2], len(results))
            run.pictures_refused = False
            return [False] * len(results)
        return [all([self._logged(run, index, result, context, failure) for index, failure in zip(run.logs, sent)])
                for result, context, sent in zip(results, contexts, failures)]

    def _logged(self, run: _Run, index: int, result: InspectionResult, context: dict, failure) -> bool:
        """True once the result log holds the record, also one kept without its picture (`failure`: what its
        send raised, None when it took it); a record it could not keep is a counted failure. Either fault shows
        in status while it lasts, and on the console once, when it begins and when it ends."""
        link, _ = run.links[index]
        if run.ledger.final or run.done.is_set():
            # A write the stop gave up waiting for (a disk or share that did not answer) ended only now: its part
            # is not inspected, and what the stop answered stands.
            if failure is not None:
                _log.info("sink %s: the write the stop gave up on ended: %s", run.sinks[index][2], failure)
            return False
        if failure is not None:
            partial = isinstance(failure, PartialSend)
            # A fault that changes its kind (pictures only, whole records) while it lasts is said again.
            changed = not link.up and partial != run.pictures_refused
            self._link_failed(run, link, factory.without_class(failure, link.name), first=changed)
            run.pictures_refused = partial
            if not run.pictures_refused:
                run.ledger.sink_failed(run.sinks[index][2])
            return run.pictures_refused
        # A disk that refuses only pictures still takes the lines of good parts: only a kept picture ends that.
        if not run.pictures_refused or (context.get("image") is not None and result.verdict != Verdict.OK):
            run.pictures_refused = False
            self._link_ok(run, link)
        return True

    def _send(self, run: _Run, index: int, result: InspectionResult, context: dict) -> bool:
        """True once the sink took the result; a failure is shown (its caller counts it). A write the stop gave
        up on that ends after the stop has answered changes nothing of what status says."""
        name = run.sinks[index][2]
        link, _ = run.links[index]
        failure = self._try_send(run, index, result, context)
        if failure is not None:
            if run.done.is_set() or self._given_up(run, index):
                _log.info("sink %s: the write the stop gave up on ended: %s", name, failure)
                return False
            if link is not None:
                self._link_failed(run, link, factory.without_class(failure, link.name))
            else:
                run.ledger.error(f"sink {name}: {failure}")
            _log.warning("sink %s failed: %s: %s", name, type(failure).__name__, failure)
            return False
        if link is not None and not run.done.is_set():
            self._link_ok(run, link)
        return True

    @staticmethod
    def _given_up(run: _Run, index: int) -> bool:
        """The stop gave up on the sink's lane: its cancel, not the PLC, ended a write that fails now."""
        lane = run.lanes[index] if index < len(run.lanes) else None
        return lane is not None and lane.given_up

    @staticmethod
    def _try_send(run: _Run, index: int, result: InspectionResult, context: dict) -> Exception | None:
        """The sink's send under its lock (a stop's close waits for it); what it raised, None once it took it."""
        sink, lock, _ = run.sinks[index]
        try:
            with lock:
                sink.send(result, context)
        except Exception as exc:
            return exc
        return None

    def _put_away(self, run: _Run, seq: int) -> None:
        """The result of trigger `seq` is in the result log: the camera may now put the frame's original away
        (a picture leaves the watch folder only here). A failure shows in status and on the console; one whose
        picture waits to be put away later lasts in status until no picture waits."""
        metadata = run.metadata.get(seq) if run.keeps_originals else None
        if not metadata or not metadata.get("frame"):
            return
        try:
            run.camera.frame_done(metadata["frame"])
        except Exception as exc:
            text = f"camera {factory.word_of(run.camera)}: {factory.reason_of(exc, run.camera)}"
            run.ledger.error(text)
            if not isinstance(exc, OriginalGone):
                _log.warning("%s", text)
            elif not run.originals_gone:
                run.originals_gone = True
                _log.warning("%s; later pictures that go so are not said here again in this run (status names "
                             "the last, in last_error)", text)
            else:
                _log.debug("%s", text)
            if _put_aways_waiting(run):
                run.put_away_fault = text
        self._watch_put_aways(run)

    def _watch_put_aways(self, run: _Run) -> None:
        """A put-away fault is over once every picture that waited for it is put away."""
        fault = run.put_away_fault
        if fault is not None and not _put_aways_waiting(run):
            run.put_away_fault = None
            run.ledger.error_gone(fault, lambda: self._another_fault(run))

    def _beat(self, run: _Run) -> None:
        run.beat_thread = threading.current_thread()
        run.beats += 1
        for index, (sink, _, _) in enumerate(run.sinks):
            lane = run.lanes[index] if index < len(run.lanes) else None
            link, beat = run.links[index]
            if beat is None and link is not None and lane is not None and (not link.up or lane.idle()) \
                    and callable(getattr(sink, "check_link", None)):
                # No watchdog register: the beat asks the PLC all the same, on an idle line and while the
                # link is down, so status shows the PLC going and coming back without a part.
                lane.beat(run.beats, "check")
            if not callable(getattr(sink, "write_heartbeat", None)):
                continue
            if lane is None:
                self._beat_sink(run, index, run.beats)
            else:
                lane.beat(run.beats)

    def _check_link(self, run: _Run, index: int) -> None:
        sink, lock, name = run.sinks[index]
        link, _ = run.links[index]
        try:
            with lock:
                answered = sink.check_link()
        except Exception as exc:
            _log.warning("asking the PLC of sink %s failed: %s: %s", name, type(exc).__name__, exc)
            return
        if answered:
            self._link_ok(run, link)
        elif link.up:
            self._link_failed(run, link, f"no answer from {link.target} (retried in the background)")

    def _beat_sink(self, run: _Run, index: int, value: int) -> None:
        sink, lock, name = run.sinks[index]
        link, beat = run.links[index]
        try:
            with lock:
                sink.write_heartbeat(value)
        except Exception as exc:
            if self._given_up(run, index):
                _log.info("sink %s: the heartbeat the stop gave up on ended: %s", name, exc)
                return
            if beat is None:
                _log.warning("heartbeat to sink %s failed: %s: %s", name, type(exc).__name__, exc)
                return
            # The beat and the results share the sink's client: its link is down for both.
            self._link_failed(run, link, factory.without_class(exc, link.name), also=beat)
        else:
            if beat is not None:
                for good in (beat, link):
                    self._link_ok(run, good)

    # ----------------------------------------------------------- the links

    def _watch_trigger(self, run: _Run) -> None:
        """The trigger's link as the trigger last found it."""
        link = run.trigger_link
        if link is None:
            return
        lost = bool(getattr(run.trigger, "_link_lost", False))
        if lost and link.up:
            self._link_failed(run, link, TRIGGER_DOWN)
        elif not lost and not link.up:
            self._link_ok(run, link)

    def _link_failed(self, run: _Run, link: _Link, error: str, first: bool = False, also: _Link | None = None):
        """The link (and `also`, a link over the same connection) is down: status says so while it lasts,
        all at once, and the console once, when it goes."""
        links = [link] if also is None else [also, link]
        with run.link_lock:
            went_down = [one for one in links if one.up or first]
            for one in links:
                one.up, one.error = False, error
            run.ledger.error(f"{link.label}: {error}")
        for one in went_down:
            if one.kind in _SAID:
                _log.warning(_SAID[one.kind][0], one.label, error)

    @staticmethod
    def _another_fault(run: _Run) -> str | None:
        """A fault that still lasts, as last_error shows it once the one it showed is over; None when none."""
        still = [other for other in run.all_links() if not other.up]
        if still:
            return f"{still[0].label}: {still[0].error}"
        return run.put_away_fault

    def _link_ok(self, run: _Run, link: _Link) -> None:
        if link.up:
            return
        with run.link_lock:
            if link.up:
                return
            failed_text = f"{link.label}: {link.error}"
            link.up, link.error = True, None
            run.ledger.error_gone(failed_text, lambda: self._another_fault(run))
        if link.kind in _SAID:
            _log.warning(_SAID[link.kind][1], link.label)
