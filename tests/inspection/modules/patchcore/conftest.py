import importlib.util
from pathlib import Path

import pytest

_spec = importlib.util.spec_from_file_location("vit_models", Path(__file__).with_name("vit_models.py"))
vit_models = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(vit_models)


@pytest.fixture
def weights_root(home):
    """The weights root the test's configuration points at."""
    from oxbel import config

    return Path(config.weights_root())


@pytest.fixture
def place_model(weights_root):
    """place_model(**tiny_vit options, model_file=...) writes a tiny model where the backbone looks."""

    def place(model_file=vit_models.MODEL_FILE, **options):
        return vit_models.tiny_vit(vit_models.model_path(weights_root, model_file), **options)

    return place


@pytest.fixture
def fresh_cache():
    """An empty extractor cache for the test; the module's own is restored afterwards."""
    from oxbel.inspection.modules.patchcore import backbone

    saved = dict(backbone._CACHE)
    backbone._CACHE.clear()
    yield backbone._CACHE
    backbone._CACHE.clear()
    backbone._CACHE.update(saved)
