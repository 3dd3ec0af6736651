import logging
from dataclasses import dataclass
from types import ModuleType
from typing import Any, Iterable

import numpy as np

_log: logging.Logger
_GROUPS: tuple[str, str, str]
_DMTX_TIMEOUT_MS: int
_DMTX_SHRINK_LONG_SIDE: int
_HAS_CV2_QR: bool
_HAS_CV2_BARCODE: bool
_HAS_PYZBAR: bool
_HAS_PYDMTX: bool
_pyzbar: ModuleType | None
_pydmtx: ModuleType | None

@dataclass
class DecodedCode:
    text: str
    symbology: str = "UNKNOWN"
    backend: str = ""
    points: list[list[int]] | None = None

def available_backends() -> list[str]: ...
def groups() -> tuple[str, str, str]: ...
def normalize_groups(values: Iterable[Any] | None) -> set[str] | None: ...
def _group_of(symbology: str | None) -> str: ...
def decode(image: np.ndarray, groups: Iterable[Any] | None = None) -> list[DecodedCode]: ...
def _to_points(arr: Any) -> list[list[int]] | None: ...
def _decode_cv2_qr(image: np.ndarray) -> list[DecodedCode]: ...
def _decode_cv2_barcode(image: np.ndarray) -> list[DecodedCode]: ...
def _decode_pyzbar(image: np.ndarray) -> list[DecodedCode]: ...
def _decode_pylibdmtx(image: np.ndarray) -> list[DecodedCode]: ...
