"""The contract of every inspection module."""

from __future__ import annotations

from typing import Any

# The record lives with the other shared records, so that the product store
# can keep it without importing the inspection layer.
from oxbel.schemas.common import ModelState

__all__ = ["BaseInspector", "ModelState", "differing"]


def differing(settings: dict, params: dict) -> str | None:
    """The first of `settings` that a taught state's `params` hold another value of, as "sigma 3.0, not the
    200 it gives now", or None. A setting left to teaching (None) and one the state does not record are not
    compared."""
    for key, value in settings.items():
        if value is not None and key in params and params[key] != value:
            return f"{key} {params[key]!r}, not the {value!r} it gives now"
    return None


def load_model(load, key: str, module: str, filename: str, own_error: type):
    """`load()`, which loads the model file `filename` of the weights folder `module` for a chain entry;
    SettingError under the entry's `key` when it is missing (`own_error`, whose message names where it was
    looked for) or when ONNX Runtime cannot load the file found (a truncated copy, a saved error page)."""
    from oxbel.inspection.settings import SettingError

    try:
        return load()
    except own_error as exc:
        raise SettingError(key, str(exc)) from None
    except Exception as exc:  # ONNX Runtime's own errors have no common base but Exception
        from oxbel import weights

        said = (str(exc).strip().splitlines() or ["no message"])[0]
        raise SettingError(key, f"{weights.model_path(module, filename)} cannot be loaded by ONNX Runtime "
                                f"({type(exc).__name__}: {said}): place there the model file that docs/weights.md "
                                f"describes") from None


class BaseInspector:
    name: str = ""
    # The settings a chain entry may give (oxbel.inspection.settings.Setting by key), or None where the
    # inspector reads its settings itself.
    SETTINGS: dict | None = None
    # Whether calibrate_threshold moves the threshold that frames are judged by: the calibration then weighs the
    # new threshold against the one before (oxbel.inspection.calibration).
    calibrates_threshold: bool = True

    @classmethod
    def check_settings(cls, settings: dict) -> dict:
        """The entry's settings with their defaults; SettingError naming the key no teach or run could use."""
        if cls.SETTINGS is None:
            return dict(settings)
        from oxbel.inspection.settings import check

        return check(settings, cls.SETTINGS, cls.name)

    def check_ready(self, settings: dict) -> None:
        """SettingError naming the key of checked `settings` that this PC cannot run with (a model file missing
        or not loadable, a class the model lacks): asked at teach and at a run's start, where loading is due."""

    @classmethod
    def needs_teaching(cls, settings: dict) -> bool:
        """Whether the entry learns from good images; one that does not runs on its settings alone."""
        return True

    @classmethod
    def taught_otherwise(cls, settings: dict, params: dict) -> str | None:
        """What a state taught with `params` was taught with that the entry's `settings` (checked) do not
        give, or None when it is the entry's teaching. An inspector that reads its own settings says so
        itself."""
        return None if cls.SETTINGS is None else differing(settings, params)

    @classmethod
    def largest_arrays(cls, settings: dict) -> dict | None:
        """Each array a teach of an entry with `settings` (checked) stores, by name, with the largest shape
        it can have; None where the inspector does not say."""
        return None

    @classmethod
    def stored_types(cls, settings: dict) -> dict | None:
        """The element type of each array a teach of an entry with `settings` (checked) stores, by name, for the
        arrays that a teach always stores in one type; the others may hold any real numbers."""
        return None

    def teach(self, good_images, config) -> ModelState:
        raise NotImplementedError(f"{type(self).__name__}: teach() is not implemented")

    def inspect(self, image, model_state, *, with_overlay: bool = True):
        raise NotImplementedError(f"{type(self).__name__}: inspect() is not implemented")

    def calibrate_threshold(self, model_state, good_images, defect_images) -> Any:
        raise NotImplementedError(f"{type(self).__name__}: calibrate_threshold() is not implemented")
