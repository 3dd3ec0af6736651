"""The result-sink contract: where a verdict goes."""

from __future__ import annotations


class SinkError(RuntimeError):
    """A failed send (or a failed strict open); the message begins with the class name and a colon."""


class PartialSend(SinkError):
    """The sink took the result, but not all of it: the result log kept the record, which names what it lacks
    (a picture the disk refused). A fault to show like any other, yet no result lost: the log holds the part."""


class ResultSink:
    def __init__(self, params=None):
        self.params = {} if params is None else (params if isinstance(params, dict) else dict(params))

    def open(self) -> None:
        pass

    def send(self, result, context) -> None:
        raise NotImplementedError(f"{type(self).__name__}: send() is not implemented")

    def close(self) -> None:
        pass
