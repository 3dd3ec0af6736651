import numpy as np

from oxbel.utils.imaging import encode_png_b64 as encode_png_b64

def render_overlay(image: np.ndarray, score_map: np.ndarray, threshold: float) -> str: ...
