from types import ModuleType
from typing import Any, Callable

import numpy as np

_OK: tuple[int, int, int]
_NG: tuple[int, int, int]
analyzer: ModuleType
encode_png_b64: Callable[[np.ndarray], str]

def render_overlay(image: np.ndarray, ref_lab: Any, measured_lab: Any, de: float, tolerance: float,
                   passed: object) -> str: ...
