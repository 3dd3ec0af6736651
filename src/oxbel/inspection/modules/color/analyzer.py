"""Colour analysis shared by the colour inspection and its overlay.

A Lab colour is three floats (L 0..100, a, b), as OpenCV converts float BGR
in 0..1; the colour difference is CIE76, the Euclidean distance in Lab.
"""

import cv2
import numpy as np


def _lab_image(image: np.ndarray) -> np.ndarray:
    bgr = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR) if image.ndim == 2 else image
    return cv2.cvtColor(bgr.astype(np.float32) / 255.0, cv2.COLOR_BGR2Lab)


def delta_e_map(image: np.ndarray, ref_lab) -> np.ndarray:
    """Per-pixel CIE76 difference from `ref_lab`, float32 height x width."""
    diff = _lab_image(image) - np.asarray(ref_lab, dtype=np.float32).reshape(1, 1, 3)
    return np.sqrt(np.sum(diff * diff, axis=2, dtype=np.float32))


def lab_to_bgr_swatch(lab, size: int) -> np.ndarray:
    """A size x size 8-bit BGR square of the Lab colour."""
    pixel = np.asarray(lab, dtype=np.float32).reshape(1, 1, 3)
    bgr = cv2.cvtColor(pixel, cv2.COLOR_Lab2BGR)
    value = np.clip(np.rint(bgr[0, 0] * 255.0), 0, 255).astype(np.uint8)
    return np.tile(value, (size, size, 1))
