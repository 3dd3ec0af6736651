"""The bank of the simple anomaly inspection: per-pixel statistics of good feature maps."""

from __future__ import annotations

import numpy as np

# A pixel that never varied over the good samples would divide by zero in the
# z-score: 0/0 is NaN, the blur spreads it, the image score becomes NaN and
# "NaN > threshold" is false, so a defective part would pass. Every stored
# deviation is at least this; a grey level in 0..1 changes by 1/255.
STD_FLOOR = 1e-6


class Patchvault:
    """`mean` and population `std` (divisor n) per pixel position, float32.

    `std` is floored at STD_FLOOR, in `build` and again in `from_arrays`, so
    a bank never holds a zero deviation, whether taught here or imported.
    """

    def __init__(self, mean: np.ndarray, std: np.ndarray):
        mean = np.ascontiguousarray(mean, dtype=np.float32)
        std = np.ascontiguousarray(std, dtype=np.float32)
        if mean.ndim != 2 or mean.size == 0:
            raise ValueError(f"Patchvault: mean must be a non-empty 2-D map, got shape {mean.shape}")
        if std.shape != mean.shape:
            raise ValueError(f"Patchvault: std has shape {std.shape}, mean {mean.shape}; they must match")
        if not (np.isfinite(mean).all() and np.isfinite(std).all()):
            raise ValueError("Patchvault: mean and std must be finite")
        self.mean = mean
        self.std = np.maximum(std, np.float32(STD_FLOOR))

    @classmethod
    def build(cls, features) -> "Patchvault":
        """The bank of a sequence of equally shaped 2-D feature maps (at least one)."""
        stack = np.stack([np.asarray(f, dtype=np.float32) for f in features])
        if stack.ndim != 3 or stack.shape[0] == 0:
            raise ValueError(f"Patchvault: need at least one 2-D feature map, got shape {stack.shape}")
        return cls(stack.mean(axis=0, dtype=np.float64), stack.std(axis=0, dtype=np.float64))

    def to_arrays(self) -> dict:
        return {"mean": self.mean, "std": self.std}

    @classmethod
    def from_arrays(cls, arrays) -> "Patchvault":
        missing = [key for key in ("mean", "std") if key not in arrays]
        if missing:
            raise ValueError(f"Patchvault: stored arrays lack {', '.join(missing)}; teach the product again")
        return cls(arrays["mean"], arrays["std"])
