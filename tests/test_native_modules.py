"""Every C++ source in the package must load as an extension module, so no
module silently becomes Python (or goes missing from the build)."""

import importlib
import importlib.machinery
from pathlib import Path

import pytest

pytestmark = pytest.mark.emulated

PACKAGE_SOURCES = Path(__file__).resolve().parents[1] / "src" / "oxbel"
NATIVE_MODULES = sorted(
    ".".join(("oxbel",) + source.relative_to(PACKAGE_SOURCES).with_suffix("").parts)
    for source in PACKAGE_SOURCES.rglob("*.cpp")
)


def test_sources_were_found():
    assert "oxbel.paths" in NATIVE_MODULES


@pytest.mark.parametrize("name", NATIVE_MODULES)
def test_is_extension_module(name):
    module = importlib.import_module(name)
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader), module.__file__
    assert module.__name__ == name
