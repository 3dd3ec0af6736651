import os
from pathlib import Path

import pytest

_MOVED = {
    "OXBEL_CONFIG_DIR": ".config/oxbel",
    "OXBEL_CACHE_DIR": ".cache/oxbel",
    "OXBEL_ARTIFACTS_DIR": "artifacts",
    "OXBEL_WEIGHTS_DIR": "weights",
}


@pytest.fixture(autouse=True)
def home(tmp_path_factory, monkeypatch) -> Path:
    """Every test runs with a home of its own and never sees the machine's real folders."""
    home = tmp_path_factory.mktemp("home")
    for name in list(os.environ):
        if name.startswith(("OXBEL_", "TOLVARK_", "XDG_")) or name in ("LOCALAPPDATA", "APPDATA"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("HOME", str(home))
    for name, relative in _MOVED.items():
        monkeypatch.setenv(name, str(home / relative))
    return home
