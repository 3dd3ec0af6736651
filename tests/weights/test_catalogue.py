import json
import importlib.resources
import re
from pathlib import Path

import pytest

from oxbel import weights


def _manifest(wk):
    return {"sets": {
        "v1": {"repo": "acme/weights", "tag": "t1", "modules": {
            "patchcore": {"files": {
                "infer.onnx": wk.entry(b"abc", needs="inference"),
                "train.tar": wk.entry(b"abcdef", needs="training"),
                "any.bin": wk.entry(b"a"),
                "null.bin": {"sha256": "0" * 64, "size": 10, "needs": None},
            }},
            "detect": {"files": {"nosize.onnx": {"sha256": "0" * 64}}},
            "bare": {},
        }},
        "v2": {"repo": "acme/weights", "tag": "t2"},
    }}


@pytest.fixture
def catalogue(use_manifest, wk):
    use_manifest(_manifest(wk))


def test_error_classes():
    assert issubclass(weights.WeightsError, RuntimeError)
    for cls in (weights.WeightsNotFound, weights.ChecksumMismatch):
        assert cls.__bases__ == (weights.WeightsError,)
    for cls in (weights.WeightsError, weights.WeightsNotFound, weights.ChecksumMismatch):
        assert cls.__module__ == "oxbel.weights"
    assert weights.MODEL_SET == "v1" and weights._RESUME_MIN == 256 * 1024 * 1024


@pytest.mark.usefixtures("catalogue")
def test_model_set_selection():
    assert weights.manifest() is weights.manifest("") is weights.manifest(None)
    assert weights.manifest()["tag"] == "t1" and weights.manifest("v2")["tag"] == "t2"
    with pytest.raises(weights.WeightsError) as info:
        weights.manifest("beta")
    assert str(info.value) == "unknown model set 'beta'. known: ['v1', 'v2']"


@pytest.mark.usefixtures("catalogue")
@pytest.mark.parametrize("needs, names, size", [
    (None, ["infer.onnx", "train.tar", "any.bin", "null.bin"], 20),
    ("inference", ["infer.onnx", "any.bin"], 4),
    ("training", ["train.tar", "any.bin"], 7),
])
def test_selection_by_use_keeps_document_order(needs, names, size):
    assert list(weights.module_files_for("patchcore", needs)) == names
    assert weights.module_size("patchcore", needs) == size
    if needs is None:
        assert weights.module_files_for("patchcore") is weights.module_files("patchcore")


@pytest.mark.usefixtures("catalogue")
def test_module_queries_and_their_errors():
    assert weights.known_modules() == ["bare", "detect", "patchcore"]
    assert weights.known_modules("v2") == []
    assert weights.module_size("detect") == 0
    with pytest.raises(weights.WeightsError) as info:
        weights.module_files("x", "v2")
    assert str(info.value) == "unknown module 'x'. known: []"
    with pytest.raises(weights.WeightsError, match=re.escape("known: ['bare', 'detect', 'patchcore']")):
        weights.module_files("segment")
    with pytest.raises(KeyError, match="files"):
        weights.module_files("bare")


def test_missing_manifest(use_manifest):
    path = weights._MANIFEST_PATH
    with pytest.raises(weights.WeightsError) as info:
        weights.known_modules()
    assert str(info.value) == f"weights manifest is missing from the package: {path}"
    path.mkdir(parents=True)  # a folder is no manifest either
    with pytest.raises(weights.WeightsError, match="is missing from the package"):
        weights.manifest()


def test_failed_load_is_retried_and_good_load_kept(use_manifest, wk):
    path = use_manifest("{not json")
    with pytest.raises(json.JSONDecodeError):
        weights.manifest()
    assert weights._manifest_cache is None
    use_manifest(_manifest(wk))
    assert weights.manifest()["repo"] == "acme/weights"
    path.unlink()  # read once per process: later calls never touch the file
    assert weights.known_modules() == ["bare", "detect", "patchcore"]


def test_shipped_manifest_is_package_data_and_honest():
    """Checked where the package is imported from: in the installed suite this is
    the installed copy, so a manifest missing from the wheel fails here."""
    shipped = importlib.resources.files("oxbel") / "data" / "weights_manifest.json"
    assert Path(str(shipped)) == weights._MANIFEST_PATH
    assert weights._MANIFEST_PATH.parent.parent == Path(weights.__file__).resolve().parent
    data = json.loads(shipped.read_text(encoding="utf-8"))
    assert weights.MODEL_SET in data["sets"]
    for name, entry in data["sets"].items():
        assert entry["repo"] and entry["tag"], name
        for module in entry.get("modules", {}).values():
            for file_entry in module["files"].values():
                assert re.fullmatch(r"[0-9a-f]{64}", file_entry["sha256"])
                assert type(file_entry["size"]) is int and file_entry["size"] >= 0
