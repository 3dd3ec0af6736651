"""The contract of every inspection module."""

from __future__ import annotations

from typing import Any

# The record lives with the other shared records, so that the product store
# can keep it without importing the inspection layer.
from oxbel.schemas.common import ModelState

__all__ = ["BaseInspector", "ModelState"]


class BaseInspector:
    name: str = ""
    # The settings a chain entry may give (oxbel.inspection.settings.Setting by key), or None where the
    # inspector reads its settings itself.
    SETTINGS: dict | None = None

    @classmethod
    def check_settings(cls, settings: dict) -> dict:
        """The entry's settings with their defaults; SettingError naming the key no teach or run could use."""
        if cls.SETTINGS is None:
            return dict(settings)
        from oxbel.inspection.settings import check

        return check(settings, cls.SETTINGS, cls.name)

    @classmethod
    def needs_teaching(cls, settings: dict) -> bool:
        """Whether the entry learns from good images; one that does not runs on its settings alone."""
        return True

    def teach(self, good_images, config) -> ModelState:
        raise NotImplementedError(f"{type(self).__name__}: teach() is not implemented")

    def inspect(self, image, model_state, *, with_overlay: bool = True):
        raise NotImplementedError(f"{type(self).__name__}: inspect() is not implemented")

    def calibrate_threshold(self, model_state, good_images, defect_images) -> Any:
        raise NotImplementedError(f"{type(self).__name__}: calibrate_threshold() is not implemented")
