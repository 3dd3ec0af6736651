from pathlib import Path

import pytest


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
