import numpy as np
from numpy.typing import ArrayLike, NDArray

def greedy_coreset(
    features: ArrayLike,
    ratio: float = 0.25,
    max_size: int = 8000,
    device: str = "cpu",
    seed: int = 0,
) -> np.ndarray: ...
def _dist_to(feats: NDArray[np.float32], point: NDArray[np.float32]) -> NDArray[np.float32]: ...
def _threads(cap: int | None = None) -> int: ...
