"""The results the worker has handed to the result log's writer and that are not through it yet.

The worker inspects while the writer syncs: it hands each result over and takes the next frame, and the writer
takes whatever has gathered as one batch, whose lines one sync covers. What waits is bounded: while `room` parts
the worker inspected are handed over and not through the writer (their lines not yet synced), the worker waits
before it hands over the next one, and the queue drops frames meanwhile as on a line the chain cannot keep up
with. The record of a frame the queue dropped never waits for room: it only travels with the parts around it.

Who calls what: the worker `put` and, when it ends, `end`; the writer `take`, then `through` once that batch is
through it (its lines synced, its results handed on, or the stop's); the stop `end`, and `take` and `through` once
the writer has ended: one taker at a time. Every field is read and written under `_changed`'s lock.
"""

from __future__ import annotations

import collections
import threading

# How often a hand-over waiting for room looks whether it may still wait (a stop took over).
_LOOK_S = 0.05


class Gathered:
    def __init__(self, room: int):
        self._room = max(1, int(room))
        self._changed = threading.Condition(threading.Lock())
        self._items: collections.deque = collections.deque()  # (item, whether it is a part inspected)
        self._parts = 0  # parts handed over and not through the writer, those of its batch under way included
        self._under_way = 0  # the parts of the batch under way
        self._ended = False

    def put(self, items: list, parts: int, may_wait) -> bool:
        """Hands `items` over, in order, `parts` of them parts inspected (the last ones): while the writer holds
        `room` parts, waits for room as long as may_wait() says so. False when it stopped waiting (nothing was
        handed over)."""
        with self._changed:
            while parts and self._parts + parts > self._room:
                if not may_wait():
                    return False
                self._changed.wait(_LOOK_S)
            first_part = len(items) - parts
            self._items.extend((item, index >= first_part) for index, item in enumerate(items))
            self._parts += parts
            self._changed.notify_all()
            return True

    @property
    def parts(self) -> int:
        """The parts handed over and not through the writer: on their way to the other sinks' lanes."""
        with self._changed:
            return self._parts

    def take(self, most: int) -> list:
        """Up to `most` of the items handed over, oldest first; waits for one until `end`, then [] once none is
        left."""
        with self._changed:
            while not self._items and not self._ended:
                self._changed.wait()
            batch = []
            while self._items and len(batch) < most:
                item, part = self._items.popleft()
                batch.append(item)
                self._under_way += part
            return batch

    def through(self) -> None:
        """The batch `take` gave last is through the writer: its parts make room."""
        with self._changed:
            self._parts -= self._under_way
            self._under_way = 0
            self._changed.notify_all()

    def end(self) -> None:
        """Nothing more is handed over: the writer ends once it has taken what is left."""
        with self._changed:
            self._ended = True
            self._changed.notify_all()
