from collections.abc import Mapping, Sequence
from typing import TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .coreset import greedy_coreset as greedy_coreset

_V = TypeVar("_V", bound="PatchPatchvault")

class PatchPatchvault:
    """Representative patch-embedding set (M, C), float32."""

    bank: NDArray[np.float32]
    def __init__(self, bank: ArrayLike) -> None: ...
    @classmethod
    def build(
        cls: type[_V],
        feature_maps: Sequence[np.ndarray],
        coreset_ratio: float = 0.25,
        coreset_max: int = 8000,
        device: str = "cpu",
    ) -> _V: ...
    def to_arrays(self) -> dict[str, NDArray[np.float32]]: ...
    @classmethod
    def from_arrays(cls: type[_V], arrays: Mapping[str, ArrayLike]) -> _V: ...
