import re
import threading
from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

DEFAULT_MODEL: str
_MODULE: str
_MEAN: NDArray[np.float32]
_STD: NDArray[np.float32]
_CACHE: dict[tuple[str, str], DinoV2Extractor]
_LOCK: threading.Lock
_FEATURE_WIDTHS: dict[str, int]
_SIZED_NAME: re.Pattern[str]

class BackboneError(RuntimeError): ...

class DinoV2Extractor:
    """DINOv2 patch features of one image, from an ONNX model."""

    model_name: str
    session: Any
    provider: str
    device: str
    _input: str
    _input_dtype: type[np.floating[Any]]
    patch_size: int
    hidden: int
    def __init__(self, model_name: str = "facebook/dinov2-small", device: str | None = None) -> None: ...
    def _preprocess(self, image: np.ndarray, img_size: int) -> NDArray[np.float32]: ...
    def extract(
        self,
        image: np.ndarray,
        img_size: int = 224,
        layers: Sequence[int] = (-1,),
        neighborhood: int | None = 3,
    ) -> NDArray[np.float32]: ...
    def grid_for(self, img_size: int) -> int: ...

def onnx_filename(model_name: str) -> str: ...
def feature_width(model_name: str) -> int | None: ...
def is_available(model_name: str = "facebook/dinov2-small") -> bool: ...
def _requested_providers(device: str | None) -> list[str]: ...
def _avg_pool_same(fmap: np.ndarray, k: int) -> np.ndarray: ...
def get_extractor(model_name: str = "facebook/dinov2-small", device: str | None = None) -> DinoV2Extractor: ...
def _threads(cap: int | None = None) -> int: ...
