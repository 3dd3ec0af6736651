import os
import subprocess
import sys
from pathlib import Path

import pytest

import oxbel


@pytest.fixture(scope="session")
def viky() -> Path:
    """The simulated GenTL producer that the genicam wheel ships beside its package."""
    try:
        import genicam
    except ImportError:
        pytest.fail('the genicam package is missing: install the extra with pip install "oxbel[genicam]"')
    path = Path(genicam.__file__).with_name("viky.cti")
    if not path.is_file():
        pytest.fail(f'no simulated producer at {path}: install the extra with pip install "oxbel[genicam]"')
    return path


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter that imports this tree; extra keywords go into its environment."""

    def run(script: str, *args: str, text: bool = True, **env: str) -> subprocess.CompletedProcess:
        environment = dict(os.environ, PYTHONPATH=str(Path(oxbel.__file__).resolve().parents[1]), **env)
        return subprocess.run([sys.executable, "-c", script, *args], env=environment, capture_output=True,
                              text=text, timeout=60)

    return run
