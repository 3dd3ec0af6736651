"""A lane per sink that is not the result log: a thread of its own hands that sink the run's results and
heartbeat beats, in order, so a PLC that hangs holds up nothing but its own records.

The lane owns, for its sink:
- the items waiting (results, and at most one beat or link check) and the thread that sends them; from the
  run's start on only that thread uses the sink, and it closes the sink at the end;
- the numbering of what the sink never gets: a result dropped because the sink lags, refused because the run
  is ending, or forgotten at a stop, and a trigger the stop counted as not inspected, uses up its number
  through the sink's `skip`, in its turn, so the PLC sees a gap where a record is missing and every record it
  holds is its own part's;
- the accounting: every result handed to the lane ends as sent or as one failure in the ledger, decided
  once, and for all of them when the stop answers; what waits (`backlog`, in status) and what it let go for want
  of room (an overflow) are counted where status shows them;
- the hand-over of its PLC block: a lane that goes on from the last run's lane of the same block (`after`)
  writes nothing before that lane's thread has ended, and with it every earlier run's lane that one was still
  waiting for when it was given up, so a write any run left under way ends (answered, or past its own
  time-out) before the first write of this run.

Who calls what: the worker `wait_for_room`; the result log's writer `put`; the heartbeat `beat`; the stop
`drain` (the run is ending: an inspected part's record waits for room only while the stop's time lasts), `forgo`
(the triggers it counted as not inspected), `finish` (send what waits, then close) and, when its time is up,
`give_up`; the next run of the same PLC block `sequence` (after the stop).
Every field that changes is read and written under `_lock`.
"""

from __future__ import annotations

import collections
import logging
import threading
import time

_log = logging.getLogger("oxbel.engine")

# Results a lane may hold, the one under way included. When that many wait for a sink that is slow but
# answering (a PLC at its scan rate), the worker waits for room before it inspects the next frame: a burst
# loses no record, and the PLC paces the inspection. A sink whose link is down, or one of whose requests has
# waited longer than the sink's own timeout_s (HUNG_S without one), loses the oldest instead, so that it never
# holds up the inspection for longer.
BACKLOG = 64
HUNG_S = 1.0
# Once the back-log was full, the line outruns the sink: a dropped frame's record is then sent only while fewer
# than OUTRUN_ROOM records wait, so it takes only the sink's time that inspected parts leave and holds up an
# inspected one by at most that many records; the others are skipped. The line keeps outrunning the sink until
# no such record was skipped for KEEPS_UP_S: the skipping begins and ends once, not with each wave of drops.
OUTRUN_ROOM = 4
KEEPS_UP_S = 5.0
# How often a lane waiting for the last run's lane of its block says so on the console.
_AFTER_NOTE_S = 10.0

RUNNING, DRAINING, FINISHING, GIVEN_UP = range(4)


class SinkLane:
    def __init__(self, sink, name: str, ledger, send, beat, check, link_up, after: SinkLane | None = None):
        """`send(result, context)` -> True once the sink took it; `beat(value)` writes the heartbeat and
        `check()` asks whether the PLC answers; `link_up()` says whether the sink's link is up; `after` is the
        last run's lane of the sink's PLC block, if it had one."""
        self.sink, self.name, self.ledger = sink, name, ledger
        self._send, self._beat, self._check, self._link_up = send, beat, check, link_up
        self._after = after
        self.hung_s = _hung_s(sink)
        self._numbered = callable(getattr(sink, "skip", None))
        self._lock = threading.Lock()
        self._ready = threading.Condition(self._lock)  # items to send, for the lane's thread
        self._room = threading.Condition(self._lock)  # room for a result, for the worker
        self._items = collections.deque()
        self._state = RUNNING
        self._room_until: float | None = None  # while draining: until when an inspected result waits for room
        self._beat_waiting = False
        self._sending = False  # a result is under way in the sink
        self._busy_since: float | None = None  # when the item under way was taken
        self._unnumbered = 0  # results the sink never got whose numbers it has not skipped yet
        # The line outran the sink: its back-log was full, and a dropped part's record was skipped less than
        # KEEPS_UP_S ago.
        self._outrun = False
        self._outrun_skipped = 0  # dropped parts' records skipped since then
        self._last_skip = 0.0  # when the last of them was skipped (or the outrun began)
        self.thread = threading.Thread(target=self._loop, name=f"engine-sink-{name}", daemon=True)

    # ------------------------------------------------------------ the worker and the heartbeat

    def put(self, result, context, inspected: bool = True) -> None:
        """Hands the sink a result. One of a part nobody inspected (a frame the queue dropped) never waits for
        room, nor takes the sink's time from inspected parts while the line outruns the sink: its number is
        skipped in its turn instead, an overflow. So a burst that fits the back-log loses no record, and a line
        that outruns its PLC for good spends the PLC's pace on the parts it inspects first. So does a stop: there
        an inspected part's record takes the place of a dropped frame's record still waiting (whose number is
        then skipped in its turn), or else waits for room while the time `drain` gave it lasts."""
        with self._lock:
            if inspected and self._state == DRAINING and self._full():
                self._displace_a_dropped_record()
            while inspected and (patience := self._still_to_wait()) > 0:
                self._room.wait(patience)
            if self._state >= FINISHING:  # a writer that a stop gave up on, ending the part it was sending
                self._lose(f"the result of frame {result.frame_id}", "the run ended before it was sent")
                return
            self._caught_up()
            if not inspected and (self._full() or self._outrun and self._waiting() >= OUTRUN_ROOM):
                self._skip_outrun()
                return
            if self._full():
                if self._state != RUNNING:  # a stop that no longer waits: the bound still holds
                    why = "the sink lags behind"
                    if self._room_until is not None and time.monotonic() >= self._room_until:
                        why = "the stop's time was up before it found room"
                    self._lose(f"the result of frame {result.frame_id}", why, overflow=True, in_turn=True)
                    return
                self._drop_oldest()
            self._items.append(("result", (result, context, inspected)))
            if self._full() and not self._outrun:
                self._outrun, self._outrun_skipped, self._last_skip = True, 0, time.monotonic()
            self._ready.notify()

    def wait_for_room(self, timeout: float, ahead: int = 0) -> bool:
        """Whether an inspected result would find room now without waiting (or would no longer wait for it: a
        stop, a link down or hung), behind `ahead` others on their way to the lane; waits up to `timeout` for
        that."""
        with self._lock:
            deadline = time.monotonic() + timeout
            while (patience := self._still_to_wait(ahead)) > 0:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._room.wait(min(left, patience))
            return True

    def beat(self, value: int, kind: str = "beat") -> None:
        """A beat (or a check of the link) waits for the sink like a result; one that is waiting already
        stands for the next."""
        with self._lock:
            if self._state >= FINISHING or self._beat_waiting:
                return
            self._beat_waiting = True
            self._items.append((kind, value))
            self._ready.notify()

    @property
    def given_up(self) -> bool:
        """The stop gave up on the lane: a write that fails from here on was cut short by it, not by the PLC."""
        with self._lock:
            return self._state == GIVEN_UP

    def idle(self) -> bool:
        """Nothing waits and nothing is under way."""
        with self._lock:
            return not self._items and self._busy_since is None

    def _full(self) -> bool:
        return self._waiting() >= BACKLOG

    def _waiting(self) -> int:
        return sum(1 for kind, _ in self._items if kind == "result") + self._sending

    def _still_to_wait(self, ahead: int = 0) -> float:
        """How long an inspected result (behind `ahead` others on their way) should still wait for room: 0 when
        it finds room, or waits no more."""
        if self._waiting() + ahead < BACKLOG:
            return 0.0
        if self._state == RUNNING:
            return self._patience()
        if self._state == DRAINING and self._room_until is not None:
            return min(self._patience(), self._room_until - time.monotonic())
        return 0.0

    def _patience(self) -> float:
        """How much longer a result may wait for room: none while the link is down, or once one request of
        the send under way has waited hung_s. A sink that says when its request under way went out is judged
        by that request alone, so a slow PLC that answers each one in time is never taken for a hung one, nor one
        whose sink holds a record back until the last has stood long enough to be read (no request is out then)."""
        if not self._link_up():
            return 0.0
        since = self._busy_since
        if since is not None and hasattr(self.sink, "request_started"):
            since = self.sink.request_started
        return self.hung_s if since is None else self.hung_s - (time.monotonic() - since)

    def backlog(self) -> int:
        """Results handed to the lane that the sink has not taken yet, the one under way included."""
        with self._lock:
            return self._waiting()

    def _drop_oldest(self) -> None:
        for position, (kind, item) in enumerate(self._items):
            if kind == "result":
                del self._items[position]
                self._lose(f"the result of frame {item[0].frame_id}", "the sink lags behind", overflow=True)
                return

    def _lose(self, what: str, why: str, count: int = 1, overflow: bool = False, in_turn: bool = False) -> None:
        """`count` results the sink will not get (under the lock): each a failure, each a number skipped, at once
        or, `in_turn`, after what waits."""
        if in_turn:
            self._skip_in_turn(count)
        else:
            self._unnumbered += count
        self.ledger.sink_failed(self.name, count, overflow)
        _log.warning("sink %s: %s not sent: %s", self.name, what, why)

    def _displace_a_dropped_record(self) -> None:
        """The oldest dropped frame's record still waiting gives its room to an inspected part's (under the lock):
        its number is skipped where it stood, an overflow like the dropped records skipped while the line
        outruns the sink."""
        for position, (kind, item) in enumerate(self._items):
            if kind == "result" and not item[2]:
                self._items[position] = ("skip", 1)
                self.ledger.sink_failed(self.name, 1, overflow=True)
                return

    def _skip_outrun(self) -> None:
        """A dropped part's record skipped while the line outruns the sink (under the lock): said once when it
        begins and once when it ends, not for each of the many it may be every second."""
        if not self._outrun:  # a back-log full of dropped parts' records: the line outruns the sink from here
            self._outrun, self._outrun_skipped = True, 0
        if not self._outrun_skipped:
            _log.warning("sink %s: the line outruns it (%d results wait): the records of parts the queue dropped "
                         "are sent to it only in the time the parts inspected leave, the others' numbers are "
                         "skipped", self.name, self._waiting())
        self._outrun_skipped += 1
        self._last_skip = time.monotonic()
        self._skip_in_turn(1)
        self.ledger.sink_failed(self.name, 1, overflow=True)

    def _caught_up(self) -> None:
        """No dropped part's record had to be skipped for KEEPS_UP_S since the line outran the sink: it keeps
        up again (under the lock)."""
        if self._outrun and time.monotonic() - self._last_skip >= KEEPS_UP_S:
            if self._outrun_skipped:
                _log.warning("sink %s: it keeps up again; %d record(s) of dropped parts were not sent to it",
                             self.name, self._outrun_skipped)
            self._outrun, self._outrun_skipped = False, 0

    # ------------------------------------------------------------ the stop

    def drain(self, until: float | None = None) -> None:
        """The run is ending: the worker delivers the results it still holds (at most the queue's frames, and
        the ERROR records of dropped ones). A dropped frame's record never waits for room; an inspected part's
        waits until `until` (time.monotonic()) at most, the time the stop leaves for it, and without one not at
        all: the worker ends in time."""
        with self._lock:
            if self._state < DRAINING:
                self._state, self._room_until = DRAINING, until
            self._room.notify_all()

    def withhold(self) -> None:
        """A result this sink must not get (the result log could not keep it): not sent, and its number is
        skipped in its turn."""
        with self._lock:
            self.ledger.sink_failed(self.name)
            self._skip_in_turn(1)

    def forgo(self, count: int) -> None:
        """`count` more triggers of the run that the stop counted as not inspected: their numbers are skipped
        after every result already waiting, as no failure of this sink's."""
        if count > 0:
            with self._lock:
                self._skip_in_turn(count)

    def _skip_in_turn(self, count: int) -> None:
        if self._state == GIVEN_UP:
            self._unnumbered += count
        elif self._items and self._items[-1][0] == "skip":  # one entry for a run of them: no room taken
            self._items[-1] = ("skip", self._items[-1][1] + count)
        else:
            self._items.append(("skip", count))
            self._ready.notify()

    def finish(self) -> None:
        """No more results: the lane sends what waits, then closes its sink."""
        with self._lock:
            self._state = max(self._state, FINISHING)
            self._ready.notify()
            self._room.notify_all()

    def give_up(self) -> int:
        """The stop's time is up: what waits counts as not sent, now, and so does the result under way unless
        its record is complete at the sink already (its last register out); the sink's writes under way end
        before their next register, and the lane's thread closes it then. Decided here once: how the write
        under way ends changes no count. How many results were given up."""
        cancel = getattr(self.sink, "cancel", None)
        if callable(cancel):
            cancel()  # first: from here on a record under way can no more become complete
        with self._lock:
            if self._state == GIVEN_UP:
                return 0
            self._state = GIVEN_UP
            waiting = sum(1 for kind, _ in self._items if kind == "result")
            self._unnumbered += sum(count for kind, count in self._items if kind == "skip")
            self._items.clear()
            under_way = 1 if self._sending and not getattr(self.sink, "sequence_sent", False) else 0
            if waiting:
                self._lose(f"{waiting} result(s) waiting", "the run stopped first", waiting)
            if under_way:  # its number is used up by the sink already
                self.ledger.sink_failed(self.name)
            self._ready.notify()
            self._room.notify_all()
        return waiting + under_way

    def join(self, timeout: float | None) -> bool:
        """True once the lane's thread has ended (the sink closed, every number skipped)."""
        self.thread.join(timeout)
        return not self.thread.is_alive()

    def writes_ended(self, timeout: float) -> bool:
        """True once nothing this lane or a last run it went on from wrote to the block is still under way.
        A lane given up while it waited for its last run ends before that run's write does: the wait is
        handed on to whoever goes on from it, however many runs start and stop meanwhile."""
        deadline = time.monotonic() + timeout
        lane = self
        while lane is not None:
            if not lane.join(max(0.0, deadline - time.monotonic())):
                return False
            lane = lane._after
        return True

    def sequence(self) -> tuple[int, bool] | None:
        """(last number used, whether it is based on the PLC's own), for the next sink of the same block;
        None for a sink that does not number its records."""
        if not self._numbered:
            return None
        with self._lock:
            last, known = self.sink.sequence()
            return (last + self._unnumbered) & 0xFFFF, known

    # ------------------------------------------------------------ the lane's thread

    def _loop(self) -> None:
        self._wait_for_the_last_run()
        while (item := self._next()) is not None:
            kind, value = item
            if kind == "result":
                result, context, _ = value
                sent = self._send(result, context)
                with self._lock:
                    decided = self._state == GIVEN_UP  # give_up decided what became of it
                    self._sending, self._busy_since = False, None
                    self._caught_up()
                    self._room.notify()
                if not sent and not decided:
                    self.ledger.sink_failed(self.name)
            else:
                if kind == "beat":
                    self._beat(value)
                else:
                    self._check()
                with self._lock:
                    self._busy_since = None
        with self._lock:
            self._skip_unnumbered()
        try:
            self.sink.close()
        except Exception as exc:
            _log.warning("closing sink %s failed: %s: %s", self.name, type(exc).__name__, exc)

    def _wait_for_the_last_run(self) -> None:
        """Nothing goes to the PLC block before the last run's lane of it has ended: its write under way ends
        within its own time-out, however short the stop that gave up on it was."""
        after, since = self._after, time.monotonic()
        if after is None:
            return
        told = 0.0
        while not after.writes_ended(0.05):
            with self._lock:
                if self._state == GIVEN_UP:
                    return  # _after stays: the next run's lane waits for it in this one's place
            waited = time.monotonic() - since
            if waited - told >= _AFTER_NOTE_S or (not told and waited >= 1.0):
                told = waited
                _log.warning("sink %s: waiting for the last run's write to its PLC to end (%.0f s so far) before "
                             "writing this run's records", self.name, waited)
        self._after = None  # the last runs' lanes and their sinks are no longer held

    def _next(self):
        """The next item to send (numbers of results dropped before it skipped first); None at the end."""
        with self._lock:
            while True:
                while not self._items and self._state < FINISHING:
                    self._ready.wait()
                if not self._items or self._state == GIVEN_UP:
                    return None
                if self._items[0][0] != "skip":
                    break
                self._unnumbered += self._items.popleft()[1]
                self._skip_unnumbered()
            kind, value = self._items.popleft()
            if kind == "result":
                self._skip_unnumbered()
                self._sending = True
                if hasattr(self.sink, "sequence_sent"):
                    # From here on its word is about this record: a stop that gives up before the send begins
                    # must not read the last record's sequence going out as this one's.
                    self.sink.sequence_sent = False
            else:
                self._beat_waiting = False
            self._busy_since = time.monotonic()
            self._room.notify()
            return kind, value

    def _skip_unnumbered(self) -> None:
        if self._unnumbered and self._numbered:
            self.sink.skip(self._unnumbered)
        self._unnumbered = 0


def _hung_s(sink) -> float:
    """A send is hung once it has taken longer than the sink's own request time-out (HUNG_S without one)."""
    params = getattr(sink, "params", None) or {}
    try:
        return max(HUNG_S, float(params.get("timeout_s", HUNG_S)))
    except (TypeError, ValueError, OverflowError):
        return HUNG_S
