from typing import Any, Mapping, Optional

import cv2 as cv2
import numpy as np

from oxbel.io.camera.base import CameraDriver as CameraDriver
from oxbel.io.camera.base import CameraError as CameraError
from oxbel.io.camera.base import CameraExhausted as CameraExhausted
from oxbel.io.camera.base import FrameUnreadable as FrameUnreadable

class Diskshot(CameraDriver):
    def __init__(self, params: Optional[Mapping[str, Any]] = None) -> None: ...
    def open(self) -> None: ...
    def grab(self) -> np.ndarray: ...
    def close(self) -> None: ...
