from typing import Any, Iterable, Mapping, Optional

import numpy as np

from oxbel.utils.imaging import encode_png_b64 as encode_png_b64

def apply_roi(image: np.ndarray, roi: Optional[Mapping[str, Any]]) -> np.ndarray: ...
def render_zone_map(image: np.ndarray, zones: Iterable[Mapping[str, Any]]) -> str: ...
