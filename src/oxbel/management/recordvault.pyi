import os
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np

from oxbel.schemas.common import InspectionResult as InspectionResult
from oxbel.schemas.common import Verdict as Verdict

_SYNC: bool

def _crop(image: np.ndarray, roi: dict[str, Any] | None) -> np.ndarray: ...

class _ReversedLines(Iterator[str]):
    def __iter__(self) -> _ReversedLines: ...
    def __next__(self) -> str: ...
    def close(self) -> None: ...

def _reversed_lines(path: str | os.PathLike[str], block: int = 65536) -> _ReversedLines: ...

class PictureNotKept(OSError):
    record_kept: bool

class Records(list[dict[str, Any]]):
    skipped: int

class Recordvault:
    _root: Path
    _lock: threading.Lock
    def __init__(self, root: str | os.PathLike[str]) -> None: ...
    def _log_dir(self, product_id: Any) -> Path: ...
    def append(self, product_id: Any, result: InspectionResult, image: np.ndarray | None = None) -> None: ...
    def tail(
        self, product_id: Any, limit: int = 100, since: float | None = None, until: float | None = None
    ) -> Records: ...
    def image_path(self, product_id: Any, filename: str) -> Path | None: ...
    def delete(self, product_id: Any) -> bool: ...
    def clear_logs(self, product_id: Any) -> int: ...
