import functools
from typing import Any, Callable

from fastapi import APIRouter

router: APIRouter
_GPU_PREFIXES: tuple[str, ...]

def system() -> dict[str, Any]: ...
def _onnx_device() -> dict[str, Any]: ...
def _provider_probes() -> list[Callable[[], str]]: ...
def _about() -> dict[str, str]: ...

_torch: functools._lru_cache_wrapper[dict[str, Any]]
