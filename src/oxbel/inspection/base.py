"""The contract of every inspection module."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any


@dataclass
class ModelState:
    product_id: str = "unknown"
    module: str = ""
    threshold: float = 0.0
    params: dict = field(default_factory=dict)
    arrays: dict = field(default_factory=dict)


class BaseInspector:
    name: str = ""

    def teach(self, good_images, config) -> ModelState:
        raise NotImplementedError(f"{type(self).__name__}: teach() is not implemented")

    def inspect(self, image, model_state, *, with_overlay: bool = True):
        raise NotImplementedError(f"{type(self).__name__}: inspect() is not implemented")

    def calibrate_threshold(self, model_state, good_images, defect_images) -> Any:
        raise NotImplementedError(f"{type(self).__name__}: calibrate_threshold() is not implemented")
