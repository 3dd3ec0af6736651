"""The counts of one run, as status shows them, who writes each, and what became of each trigger.

What became of trigger n is decided here, once, under the fate lock: the acquisition numbers each trigger it
takes (`admit`); whoever delivers trigger n's result (the result log's writer, or the stop once the worker and
the writer have ended) claims it, has it logged, commits it (then hands it to the other sinks and counts it)
and settles it, in order, a run of numbers at a time (whose lines the result log syncs together); a stop takes
over all that is left in one step (`take_over`). From then on no trigger is admitted, no number is claimed, and
a delivery the stop gave up on cannot commit: what the stop answers is final, as a cancelled future can no
longer be set.

One writer each, no lock needed:
- whoever holds the claim of a trigger (the worker, or the stop): `counts`, `error_counts`, `last_result`;
- the stop, once the run's threads are done: `dropped`.

Under the fate lock: `triggers`, `settled`, `not_inspected`. Under the ledger's lock, because several threads
write them: `sink_failures` (the writer for the result log, each sink's lane, the stop), `sink_overflow` (each
sink's lane) and `last_error` (any
thread that meets a fault, and whoever delivers an ERROR part, with that part's reason).
"""

from __future__ import annotations

import logging
import threading

from oxbel.schemas.common import Verdict

_log = logging.getLogger("oxbel.engine")

# A delivery past its commit only hands its result to the lanes (which, once the stop drained them, wait for
# room no longer than the stop's time) and counts it: it waits on no peer past that, so the stop waits for it to
# settle, however long a busy machine keeps it from the CPU, and says so past this long. Cut short, the trigger
# would count as not inspected and then as a result too.
_COMMIT_WAIT_S = 5.0


class Ledger:
    def __init__(self, sink_names=()):
        self.counts = {v.value: 0 for v in Verdict}
        # The reasons of the ERROR results among counts["ERROR"].
        self.error_counts = {"no_frame": 0, "dropped": 0, "inspection": 0, "not_taught": 0}
        self.last_result: dict | None = None
        self.frames = 0
        self.dropped = 0
        self._lock = threading.Lock()
        self.sink_failures = {name: 0 for name in sink_names}
        self.sink_overflow = dict.fromkeys(self.sink_failures, 0)  # of the failures: results a sink's lane let go
        self.last_error: str | None = None
        self._fate = threading.Condition(threading.Lock())
        self.triggers = 0  # numbered so far: trigger n is the n-th
        self.settled = 0  # every trigger up to this one has its result
        self.not_inspected = 0
        self._claimed = 0  # the trigger whose result is on its way, 0 for none
        self._committed = False  # ... and past its commit
        self._closed = False  # a stop is taking over: nothing is admitted or claimed any more
        self._final = False  # the stop has decided: a delivery it gave up on cannot commit

    # ------------------------------------------------------------ what became of each trigger

    def admit(self) -> int | None:
        """The number of a trigger just taken; None once a stop has taken over (the trigger is not the run's)."""
        with self._fate:
            if self._closed:
                return None
            self.triggers += 1
            return self.triggers

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def final(self) -> bool:
        """The stop has decided: whatever a delivery it gave up on does now changes nothing."""
        return self._final

    def claim(self, number: int, last: int | None = None) -> bool:
        """The results of triggers `number` to `last` (`number` alone without it), the next in order, may go to
        the sinks: False once a stop has taken over."""
        with self._fate:
            if self._closed:
                return False
            self._claimed, self._committed = number if last is None else last, False
            return True

    def commit(self, number: int) -> bool:
        """The claimed triggers' records are in the result log: True while their results may go on to the
        other sinks and be counted; False when the stop gave up waiting for them and counted them as not
        inspected."""
        with self._fate:
            if self._final:
                self._release()
                return False
            self._committed = True
            return True

    def settle(self, number: int) -> None:
        """The claimed triggers up to `number` have their results (or, uncommitted, are the stop's)."""
        with self._fate:
            if self._committed:
                self.settled = number
            self._release()

    def _release(self) -> None:
        self._claimed, self._committed = 0, False
        self._fate.notify_all()

    def take_over(self, grace_s: float, accepted: int | None = None) -> int:
        """The stop's one step: no trigger is admitted or claimed any more; a result on its way is waited for
        `grace_s` at most (past its commit, until it is handed on); every trigger without a result then counts
        as not inspected, together with those of the `accepted` software triggers that were never taken. How
        many that is."""
        with self._fate:
            self._closed = True
            self._fate.wait_for(lambda: not self._claimed, grace_s)
            if self._committed and not self._fate.wait_for(lambda: not self._claimed, _COMMIT_WAIT_S):
                _log.warning("the stop waits for the result of trigger %d, which is in the result log and on its "
                             "way to the other sinks", self._claimed)
                self._fate.wait_for(lambda: not self._claimed)
            self._final = True
            if accepted is not None:
                self.triggers = max(self.triggers, accepted)
            self.not_inspected = self.triggers - self.settled
            return self.not_inspected

    def counted(self, verdict: str, error_kind: str | None, last_result: dict) -> None:
        """A committed result, by the holder of its claim."""
        self.counts[verdict] = self.counts.get(verdict, 0) + 1
        if error_kind is not None:
            self.error_counts[error_kind] += 1
        self.last_result = last_result

    # ------------------------------------------------------------ sinks and faults

    def sink_failed(self, name: str, count: int = 1, overflow: bool = False) -> None:
        """`count` results that sink `name` did not get; `overflow`: because its lane could hold no more."""
        with self._lock:
            self.sink_failures[name] += count
            if overflow:
                self.sink_overflow[name] += count

    def error(self, text: str | None) -> None:
        with self._lock:
            self.last_error = text

    def error_gone(self, text: str, replacement) -> None:
        """The fault `text` is over: last_error becomes replacement() (another fault still there, or None),
        unless a later fault took its place meanwhile."""
        with self._lock:
            if self.last_error == text:
                self.last_error = replacement()

    def failures(self) -> dict:
        with self._lock:
            return dict(self.sink_failures)

    def overflow(self) -> dict:
        with self._lock:
            return dict(self.sink_overflow)
