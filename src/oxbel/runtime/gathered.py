"""The results the worker has handed to the result log's writer and that are not through it yet.

The worker inspects while the writer syncs: it hands each result over and takes the next frame, and the writer
takes whatever has gathered as one batch, whose pictures one sync round covers and whose lines the next. The
writer works in three stages: while one batch's lines are synced, the next batch's pictures are, and the batch
after that has its pictures written. What waits is bounded: while `room` parts the worker inspected wait for the
writer to take them, the worker waits before it hands over the next one, and the queue drops frames meanwhile as
on a line the chain cannot keep up with. A batch the writer has taken is on its way to the disk, not waiting: the
writer takes the next one only while fewer than `batches` (one a stage) are, each of at most `room` parts, so at
most `batches + 1` times `room` parts are held between the worker and the lanes. The record of a frame the queue
dropped never waits for room: it only travels with the parts around it.

Who calls what: the worker `put` and, when it ends, `end`; the writer `take`, then `through` once the oldest batch
it took is through it (its lines synced, its results handed on, or the stop's); the stop `end`, and `take` and
`through` once the writer has ended: one taker at a time. Every field is read and written under `_changed`'s lock.
"""
from __future__ import annotations

import collections
import threading

# How often a hand-over waiting for room looks whether it may still wait (a stop took over).
_LOOK_S = 0.05


class Gathered:
    def __init__(self, room: int, batches: int):
        self._room = max(1, int(room))
        self._batches = batches
        self._changed = threading.Condition(threading.Lock())
        self._items: collections.deque = collections.deque()  # (item, whether it is a part inspected)
        self._parts = 0  # parts handed over and not through the writer, those of its batches under way included
        self._waiting = 0  # ... of which the writer has not taken yet
        self._under_way: collections.deque = collections.deque()  # the parts of each batch taken, oldest first
        self._ended = False

    def put(self, items: list, parts: int, may_wait) -> bool:
        """Hands `items` over, in order, `parts` of them parts inspected (the last ones): while `room` parts wait
        for the writer to take them, waits for room as long as may_wait() says so. False when it stopped waiting
        (nothing was handed over)."""
        with self._changed:
            while parts and self._waiting + parts > self._room:
                if not may_wait():
                    return False
                self._changed.wait(_LOOK_S)
            first_part = len(items) - parts
            self._items.extend((item, index >= first_part) for index, item in enumerate(items))
            self._parts += parts
            self._waiting += parts
            self._changed.notify_all()
            return True

    @property
    def parts(self) -> int:
        """The parts handed over and not through the writer: on their way to the other sinks' lanes."""
        with self._changed:
            return self._parts

    def take(self, most: int) -> list:
        """Up to `most` of the items handed over, oldest first; waits for one until `end`, then [] once none is
        left; waits first while `batches` it gave are not through."""
        with self._changed:
            while (not self._items and not self._ended) or len(self._under_way) >= self._batches:
                self._changed.wait()
            batch, parts = [], 0
            while self._items and len(batch) < most:
                item, part = self._items.popleft()
                batch.append(item)
                parts += part
            if batch:
                self._waiting -= parts
                self._under_way.append(parts)
                self._changed.notify_all()
            return batch

    def through(self) -> None:
        """The oldest batch `take` gave and not through yet is through the writer."""
        with self._changed:
            self._parts -= self._under_way.popleft()
            self._changed.notify_all()

    def end(self) -> None:
        """Nothing more is handed over: the writer ends once it has taken what is left."""
        with self._changed:
            self._ended = True
            self._changed.notify_all()
