import threading
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np

DEFAULT_WEIGHTS: str
_MODULE: str
_INPUT_SIZE: int
COCO80: tuple[str, ...]
_CACHE: dict[tuple[str, str], DfineDetector]
_LOCK: threading.Lock

class DetectError(RuntimeError): ...

@dataclass
class Detection:
    cls_id: int
    cls_name: str
    conf: float
    xyxy: tuple[int, int, int, int]
    obb: Sequence[float] | None = None

class DfineDetector:
    model: str
    session: Any
    provider: str
    device: str
    names: dict[int, str]
    _image_dtype: type[np.floating[Any]]
    def __init__(self, model: str = "dfine_m_coco.onnx", device: str | None = None) -> None: ...
    def _preprocess(self, image: np.ndarray) -> tuple[np.ndarray, np.ndarray]: ...
    def detect(self, image: np.ndarray, conf: float = 0.25, iou: float | None = 0.45) -> list[Detection]: ...

def _providers(device: str | None) -> list[str]: ...
def get_detector(model: str = "dfine_m_coco.onnx", device: str | None = None) -> DfineDetector: ...
def is_available(model: str = "dfine_m_coco.onnx") -> bool: ...
def available() -> bool: ...
