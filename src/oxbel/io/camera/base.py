"""The camera contract: every frame source derives from CameraDriver."""

from __future__ import annotations

import enum


class CameraError(RuntimeError):
    """A camera failure; the message begins with the driver's class name and a colon."""


class FrameUnreadable(CameraError):
    """One picture could not be decoded (damaged, or larger than a picture may be): the camera is not lost, and
    its next grab goes on past that picture, so a run answers the trigger with the error and does not reconnect
    a camera that reopened would start over."""


class OriginalGone(CameraError):
    """The original of a frame whose result is written left its folder before it could be put away: its sender
    removed it, or wrote a new picture under its name. Nothing is inspected twice or lost from the result log;
    a sender that re-uses one name may do so to every picture, so a run says it on the console once."""


class CameraExhausted(CameraError):
    """The camera has given every frame its settings let it give (a folder replayed once): it is not lost, and
    opening it again would give the same frames again, so a run does not reconnect it."""


class TriggerMode(enum.Enum):
    CONTINUOUS = "continuous"
    SOFTWARE = "software"
    HARDWARE = "hardware"


def _as_params(params) -> dict:
    # A dict given by the caller is kept as it is: the hardware trigger adds
    # keys to the camera's own settings.
    if params is None:
        return {}
    return params if isinstance(params, dict) else dict(params)


class CameraDriver:
    def __init__(self, params=None):
        self.params = _as_params(params)
        self._opened = False

    @property
    def is_open(self) -> bool:
        return bool(self._opened)

    def open(self) -> None:
        raise NotImplementedError(f"{type(self).__name__}: open() is not implemented")

    def grab(self):
        raise NotImplementedError(f"{type(self).__name__}: grab() is not implemented")

    def close(self) -> None:
        raise NotImplementedError(f"{type(self).__name__}: close() is not implemented")


class TriggerCoupledCamera(CameraDriver):
    """A camera whose frame arrival is the trigger."""

    def __init__(self, params=None):
        super().__init__(params)
        self._pending = None
        self.last_metadata: dict = {}

    def _receive(self, timeout_s: float):
        raise NotImplementedError(f"{type(self).__name__}: _receive() is not implemented")

    # A run that answers every frame with a written result asks a source that holds each frame's original
    # (a picture in a watch folder) to keep it until then: a frame lost on the way (a stop, a kill) is taken
    # again from the original at the next open, and one answered is never taken twice.
    def keep_originals(self) -> bool:
        """True when the source holds originals and from now on lets go of a frame's original only at
        frame_done(), taking a new frame only when its queue has room (dropping none); False for a camera
        that holds none (a GenICam camera's frames are gone once fetched)."""
        return False

    def frame_done(self, metadata) -> None:
        """The result of the frame whose metadata this is has been written. Raises CameraError, naming what
        failed, when the original could not be put away (it is then never taken again)."""

    def grab(self):
        frame = self._pending
        if frame is not None:
            self._pending = None
        else:
            frame = self._receive(float(self.params.get("timeout_s", 5.0)))
            if frame is None:
                self.last_metadata = {}
                return None
        image, metadata = frame
        self.last_metadata = metadata or {}
        return image
