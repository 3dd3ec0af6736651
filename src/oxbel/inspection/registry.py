"""Inspection modules by key."""

from __future__ import annotations

import importlib
import logging

_log = logging.getLogger("oxbel.inspection")

_REGISTRY: dict[str, type] = {}

# Modules that register a built-in inspector when imported.
BUILTIN_MODULES: tuple[str, ...] = (
    "oxbel.inspection.modules.anomaly.inspector",
    "oxbel.inspection.modules.patchcore.inspector",
    "oxbel.inspection.modules.barcode.inspector",
    "oxbel.inspection.modules.ocr.inspector",
    "oxbel.inspection.modules.count.inspector",
    "oxbel.inspection.modules.color.inspector",
    "oxbel.inspection.modules.object_detect.inspector",
)


# Module keys a product may name that this build does not serve: why, and what a line can use instead.
NOT_IN_THIS_BUILD: dict[str, str] = {
    "duduz": ("this build holds no duduz training pipeline (its training and segmentation preview need PyTorch on "
              "a CUDA GPU besides) and no inspector that reads a trained duduz bundle, so it neither trains duduz "
              "models nor inspects with them; for anomalies taught from good samples on this PC, without a GPU, "
              "use the module patchcore or anomaly"),
}


def not_served(key) -> str | None:
    """Why this build cannot serve the module `key`, or None when that is not known to be so."""
    why = NOT_IN_THIS_BUILD.get(key) if isinstance(key, str) else None
    return None if why is None else f"inspection module {key!r} is not part of this build: {why}"


def register(cls):
    key = getattr(cls, "name", "")
    if not key:
        raise ValueError(f"{cls.__name__}: an inspector needs a non-empty class attribute 'name'")
    _REGISTRY[key] = cls
    return cls


def get(key: str) -> type:
    try:
        return _REGISTRY[key]
    except KeyError:
        known = ", ".join(sorted(_REGISTRY)) or "none"
        raise KeyError(f"unknown inspection module {key!r}; registered: {known}") from None


def registered() -> list[str]:
    return sorted(_REGISTRY)


def load_builtin_modules() -> None:
    """Imports each built-in module; one that cannot load is skipped with a warning, the others still register."""
    for name in BUILTIN_MODULES:
        try:
            importlib.import_module(name)
        except Exception as exc:  # a missing extra or a broken module must not stop the server
            _log.warning("inspection module %s skipped: %s: %s", name, type(exc).__name__, exc)
