"""The counts of one run, as status shows them, and who writes each.

One writer each, no lock needed:
- the acquisition thread: `triggers`, `frames`;
- the worker (and the stop, once the worker has ended): `counts`, `error_counts`, `last_result`;
- the stop, once the run's threads are done: `dropped`, `not_inspected`.

Under the ledger's lock, because several threads write them: `sink_failures` (the worker for the result log,
each sink's lane, the stop) and `last_error` (any thread that meets a fault).
"""

from __future__ import annotations

import threading

from oxbel.schemas.common import Verdict


class Ledger:
    def __init__(self, sink_names=()):
        self.counts = {v.value: 0 for v in Verdict}
        # The reasons of the ERROR results among counts["ERROR"].
        self.error_counts = {"no_frame": 0, "dropped": 0, "inspection": 0, "not_taught": 0}
        self.last_result: dict | None = None
        self.frames = 0
        self.triggers = 0
        self.dropped = 0
        self.not_inspected = 0
        self._lock = threading.Lock()
        self.sink_failures = {name: 0 for name in sink_names}
        self.last_error: str | None = None

    def sink_failed(self, name: str, count: int = 1) -> None:
        """`count` results that sink `name` did not get."""
        with self._lock:
            self.sink_failures[name] += count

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
