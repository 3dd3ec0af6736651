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


# A site that takes pictures of at most 1,000 pixels: a 40 x 40 file is then over its bound.
BOUND_TEXT = "image of 40 x 40 pixels is larger than this site takes (0.001 megapixels; site.yaml: " \
             "site.max_image_megapixels)"


@pytest.fixture
def small_pixel_bound(tmp_path, monkeypatch) -> str:
    """The site's max_image_megapixels at 0.001; gives the refusal of a 40 x 40 picture."""
    site = tmp_path / "site.yaml"
    site.write_text("site:\n  max_image_megapixels: 0.001\n", encoding="utf-8")
    monkeypatch.setenv("OXBEL_CONFIG", str(site))
    return BOUND_TEXT
