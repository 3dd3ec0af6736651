import os
from pathlib import Path
from typing import Any

MANIFEST_NAME: str
FORMAT_VERSION: int
_SKIP_DIRS: set[str]

class PortabilityError(RuntimeError): ...

class ImportedFolder(Path):
    kept_log: Path | None

def _sha256(path: str | os.PathLike[str], chunk: int = 1048576) -> str: ...
def _collect(product_dir: str | os.PathLike[str], with_images: bool) -> list[Path]: ...
def export_product(
    product_id: str,
    dest: str | os.PathLike[str],
    *,
    with_images: bool = False,
    root: str | os.PathLike[str] | None = None,
) -> dict[str, Any]: ...
def peek(archive: str | os.PathLike[str]) -> dict[str, Any]: ...
def modules_in(manifest_or_dir: str | os.PathLike[str] | dict[str, Any]) -> list[str]: ...
def _check_version(archive: str | os.PathLike[str]) -> None: ...
def _sweep_stages(root: str | os.PathLike[str] | None = None) -> int: ...
def import_product(
    archive: str | os.PathLike[str],
    *,
    product_id: str | None = None,
    force: bool = False,
    root: str | os.PathLike[str] | None = None,
) -> ImportedFolder: ...
