"""The trigger contract: when to look."""

from __future__ import annotations

import threading

from oxbel.schemas.common import TriggerEvent


class TriggerError(RuntimeError):
    """A trigger that cannot work; the message begins with the class name and a colon."""


class TriggerSource:
    def __init__(self, params=None):
        self.params = {} if params is None else (params if isinstance(params, dict) else dict(params))
        self._stop = threading.Event()

    def open(self) -> None:
        # A trigger closed at the end of one run is opened again for the next.
        self._stop.clear()

    def close(self) -> None:
        self.stop()

    def stop(self) -> None:
        self._stop.set()

    def wait_for_trigger(self):
        raise NotImplementedError(f"{type(self).__name__}: wait_for_trigger() is not implemented")

    def _next_event(self, metadata=None) -> TriggerEvent:
        return TriggerEvent(metadata=metadata)


class CameraCoupledTrigger(TriggerSource):
    """The arrival of a frame from the bound camera is the trigger."""

    def __init__(self, params=None):
        super().__init__(params)
        self._camera = None

    def bind_camera(self, camera) -> None:
        self._camera = camera

    def wait_for_trigger(self):
        slice_s = float(self.params.get("poll_timeout_s", 0.5))
        while not self._stop.is_set():
            camera = self._camera
            if camera is None:
                raise TriggerError(f"{type(self).__name__}: no camera bound - call bind_camera() first")
            frame = camera._receive(slice_s)
            if frame is None:
                continue
            camera._pending = frame
            return self._next_event(frame[1])
        return None
