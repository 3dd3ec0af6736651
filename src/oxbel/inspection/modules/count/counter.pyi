from dataclasses import dataclass
from typing import Any

import numpy as np

DEFAULT_MIN_AREA_FRAC: float
DEFAULT_MAX_AREA_FRAC: float

@dataclass
class Blob:
    area: int
    bbox: tuple[int, int, int, int]
    centroid: tuple[int, int]

def detect_blobs(image: np.ndarray, polarity: str | None = "auto", min_area_frac: float = 0.001,
                 max_area_frac: float = 0.5) -> list[Blob]: ...
def count_objects(image: np.ndarray, **kwargs: Any) -> int: ...
def _binarize(gray: np.ndarray, polarity: str | None) -> np.ndarray: ...
def _to_gray(image: np.ndarray) -> np.ndarray: ...
