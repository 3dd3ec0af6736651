"""Generated parts for the inspection tests: a bright disc on a grey table, with sensor noise."""

import cv2
import numpy as np


def part(seed: int, shape=(120, 160), defect: bool = False) -> np.ndarray:
    rng = np.random.default_rng(seed)
    image = np.full(shape + (3,), 90, np.uint8)
    cv2.circle(image, (shape[1] // 2, shape[0] // 2), min(shape) // 3, (200, 190, 180), -1)
    if defect:
        cv2.line(image, (shape[1] // 2 - 25, shape[0] // 2 - 10), (shape[1] // 2 + 20, shape[0] // 2 + 15),
                 (20, 20, 20), 5)
    noise = rng.normal(0, 3, image.shape)
    return np.clip(image + noise, 0, 255).astype(np.uint8)


def goods(count: int = 20, **kw) -> list:
    return [part(seed, **kw) for seed in range(count)]
