"""Colour difference for the colour inspection and its overlay.

A Lab colour is three floats (L 0..100, a, b) as OpenCV converts float BGR in
0..1; the difference is CIE76, the Euclidean distance in Lab.
"""

from __future__ import annotations

import cv2
import numpy as np


def _lab(image) -> np.ndarray:
    bgr = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR) if image.ndim == 2 else image
    return cv2.cvtColor(bgr.astype(np.float32) / np.float32(255.0), cv2.COLOR_BGR2Lab)


def delta_e_map(image, ref_lab) -> np.ndarray:
    """Per-pixel CIE76 difference from `ref_lab`: float32, the image's height x width."""
    difference = _lab(image) - np.asarray(ref_lab, dtype=np.float32).reshape(1, 1, 3)
    return np.sqrt(np.einsum("ijk,ijk->ij", difference, difference))


def lab_to_bgr_swatch(lab, side: int) -> np.ndarray:
    """A side x side 8-bit BGR square of the Lab colour."""
    pixel = np.asarray(lab, dtype=np.float32).reshape(1, 1, 3)
    bgr = np.clip(cv2.cvtColor(pixel, cv2.COLOR_Lab2BGR) * 255.0, 0, 255)
    return np.full((int(side), int(side), 3), np.rint(bgr[0, 0]).astype(np.uint8), dtype=np.uint8)


def mean_lab(image) -> np.ndarray:
    """The image's mean colour in Lab (float64, three values)."""
    return _lab(image).reshape(-1, 3).mean(axis=0, dtype=np.float64)
