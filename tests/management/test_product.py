import json
import subprocess
import sys
import zipfile

import numpy as np
import pytest

from oxbel import paths
from oxbel.inspection.base import ModelState
from oxbel.management.product import ProductStore

from ..conftest import child_env


@pytest.fixture
def store(tmp_path):
    return ProductStore(tmp_path)


def test_the_store_does_not_load_the_inspection_layer():
    # The inspection service keeps its states in the store; the store must not reach back up.
    probe = "import sys, oxbel.management.product; print(sorted(m for m in sys.modules if m.startswith('oxbel.inspection')))"
    done = subprocess.run([sys.executable, "-c", probe], env=child_env(), capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "[]"), done.stderr


def test_create_get_list_delete(store, tmp_path):
    definition = {"modules": ["anomaly", {"type": "color", "tolerance": 3}], "roi": {"x": 1, "y": 2, "w": 30, "h": 40},
                  "regions": [{"name": "left", "roi": {"x": 0, "y": 0, "w": 10, "h": 10}, "modules": ["anomaly"]}],
                  "io": {"trigger": {"source": "interval", "interval_ms": 50}}}
    store.create("부품 A", definition)
    assert store.list() == ["부품 A"] and store.exists("부품 A")
    assert store.get("부품 A")["modules"] == definition["modules"]
    assert paths.product_def_path("부품 A", tmp_path).is_file()
    assert store.delete("부품 A") is True
    assert store.list() == [] and store.delete("부품 A") is False


def test_create_refuses_a_folder_that_exists(store):
    store.create("b", {"modules": ["anomaly"]})
    with pytest.raises(FileExistsError, match="product already exists: a/b"):
        store.create("a/b")  # the same folder name as "b"


def test_unknown_product(store):
    with pytest.raises(LookupError, match="^no such product: nope$"):
        store.get("nope")


@pytest.mark.parametrize("text, message", [
    ("{not json", "not valid JSON"),
    ("[1, 2]", "must be a JSON object"),
    ('{"modules": "anomaly"}', "'modules' must be a list"),
    ('{"modules": [3]}', r"'modules\[0\]' must be a module key"),
    ('{"modules": ["../x"]}', "cannot be used as a file name"),
    ('{"roi": [1, 2]}', "'roi' must be an object"),
    ('{"roi": {"x": "5"}}', "'roi.x' must be a whole number of pixels, got '5'"),
    ('{"roi": {"left": 10, "x": 1}}', "'roi' takes only x, y, w, h .*, not 'left'"),
    ('{"roi": {"w": 0.5}}', "'roi.w' must be a whole number of pixels, got 0.5"),
    ('{"roi": {"w": -3}}', "'roi.w' must be positive, got -3"),
    ('{"regions": [{"name": "a", "roi": {"y": -1}}]}', r"'regions\[0\].roi.y' must be 0 or more, got -1"),
    ('{"regions": [{"name": "..", "modules": []}]}', r"'regions\[0\].name'"),
    ('{"regions": [{"name": "a"}, {"name": "a"}]}', "used twice"),
    ('{"io": []}', "'io' must be an object"),
])
def test_bad_definition_names_file_and_key(store, tmp_path, text, message):
    folder = paths.product_dir("p", tmp_path)
    folder.mkdir(parents=True)
    (folder / "product.json").write_text(text, encoding="utf-8")
    with pytest.raises(ValueError, match=message) as caught:
        store.get("p")
    assert str(folder / "product.json") in str(caught.value)


def test_model_state_round_trip(store, tmp_path):
    store.create("p", {"modules": ["anomaly"]})
    state = ModelState(product_id="p", module="anomaly", threshold=0.25, params={"top_percent": 1.0},
                       arrays={"mean": np.arange(6, dtype=np.float32).reshape(2, 3), "std": np.ones((2, 3))})
    store.save_state("p", state)
    store.save_state("p", state, region="left")
    models = paths.product_models_dir("p", tmp_path)
    assert sorted(p.name for p in models.iterdir()) == ["anomaly.json", "anomaly.npz", "left__anomaly.json",
                                                       "left__anomaly.npz"]
    back = store.load_state("p", "anomaly", "left")
    assert (back.module, back.product_id, back.threshold, back.params) == ("anomaly", "p", 0.25, {"top_percent": 1.0})
    for key, array in state.arrays.items():
        np.testing.assert_array_equal(back.arrays[key], array)
    assert store.load_state("p", "color") is None


def test_stored_arrays_never_unpickle(store, tmp_path):
    store.create("p", {"modules": ["anomaly"]})
    models = paths.product_models_dir("p", tmp_path)
    models.mkdir()
    (models / "anomaly.json").write_text(json.dumps({"module": "anomaly", "arrays": ["bank"]}))
    np.savez(models / "anomaly.npz", bank=np.array([{"x": 1}], dtype=object))
    with pytest.raises(ValueError, match="unusable model state"):
        store.load_state("p", "anomaly")


@pytest.mark.parametrize("module, region", [("../x", None), ("anomaly", "../../etc"), ("a\\b", None)])
def test_state_names_stay_in_models(store, module, region):
    with pytest.raises(ValueError, match="cannot be used as a file name"):
        store.load_state("p", module, region)


def test_an_import_note_that_cannot_be_written_is_a_warning_not_a_failure(store, tmp_path, caplog):
    from oxbel.management.product import IMPORT_NOTE, note_import, package_until

    store.create("p1", {"modules": []})
    (paths.product_logs_dir("p1", tmp_path) / IMPORT_NOTE).mkdir(parents=True)  # no file can take its name
    assert note_import("p1", tmp_path) is False
    assert package_until("p1", tmp_path) is None
    assert "p1 was imported" in caplog.text


# -------------------------------------------------------- killed at each rename

TAUGHT = [("anomaly", None), ("color", None), ("anomaly", "left")]


def _teaching(generation: int) -> list:
    """States of every module and region of one teaching; each generation has its own arrays and thresholds."""
    return [(ModelState(product_id="px", module=module, threshold=generation + index / 10, params={"gen": generation},
                        arrays={"bank": np.full((4, 3), generation * 10 + index, dtype=np.float32)}), region)
            for index, (module, region) in enumerate(TAUGHT)]


def _arrays_read(files: dict) -> dict:
    """A product's files with each .npz as its arrays: the archive holds the time it was written."""
    import io

    out = {}
    for name, data in files.items():
        if name.endswith(".npz") and isinstance(data, bytes):
            with np.load(io.BytesIO(data)) as stored:
                data = {key: (stored[key].dtype.str, stored[key].shape, stored[key].tobytes()) for key in stored}
        out[name] = data
    return out


@pytest.mark.parametrize("exchange", [True, False], ids=["exchanged", "two-renames"])
def test_a_teaching_killed_at_any_rename_or_with_a_tampered_note_leaves_every_product_whole(tmp_path, exchange):
    import shutil

    from ..killpoints import assert_all_whole, assert_whole, cut_at_every_rename, tree

    definition = {"modules": ["anomaly", "color"], "regions": [{"name": "left", "modules": ["anomaly"]}]}
    states = {}
    for generation in (1, 2):
        store = ProductStore(tmp_path / f"gen{generation}")
        store.create("px", definition)
        for g in range(1, generation + 1):
            store.save_states("px", _teaching(g))
        states[("former", "new")[generation - 1] + " teaching"] = _arrays_read(tree(paths.product_dir("px", store.root)))
    # Another product, which a tampered note names.
    ProductStore(tmp_path / "gen1").create("py", definition)
    other = tree(paths.product_dir("py", tmp_path / "gen1"))

    def check(site):
        store = ProductStore(site / "art")  # the next start
        assert_whole(site, site / "art", "px", states, read=_arrays_read)
        assert_whole(site, site / "art", "py", {"other product": other})
        assert store.list() == ["px", "py"]
        loaded = [store.load_state("px", module, region) for module, region in TAUGHT]
        assert len({state.params["gen"] for state in loaded}) == 1, "the modules were taught at different times"

    def prepare(site):
        shutil.copytree(tmp_path / "gen1", site / "art")
        return {"SITE_ROOT": str(site / "art"), "OXBEL_TEST_OTHER": str(site / "art" / "products" / "py")}

    script = f"""
        import os
        import numpy as np
        from oxbel.inspection.base import ModelState
        from oxbel.management.product import ProductStore
        if not {exchange}:  # a file system that cannot exchange two folders
            from oxbel.management import staging
            staging.exchange = lambda a, b: False
        store = ProductStore(os.environ["SITE_ROOT"])
        states = [(ModelState(product_id="px", module=module, threshold=2 + index / 10, params={{"gen": 2}},
                              arrays={{"bank": np.full((4, 3), 20 + index, dtype=np.float32)}}), region)
                  for index, (module, region) in enumerate({TAUGHT!r})]
        arm()
        store.save_states("px", states)
    """
    # Only two renames note where the former teaching went.
    assert_all_whole(cut_at_every_rename(script, prepare, check, tmp_path / "cuts", tampers=not exchange),
                     f"teaching ({'exchange' if exchange else 'two renames'})")


def test_states_read_while_a_teaching_lands_are_of_one_teaching(store, monkeypatch):
    store.create("px", {"modules": ["anomaly", "color"], "regions": [{"name": "left", "modules": ["anomaly"]}]})
    store.save_states("px", _teaching(1))
    real_zip = zipfile.ZipFile
    landed = []

    def open_then_teach(*args, **kwargs):
        if not landed and "r" == kwargs.get("mode", "r"):  # the first state's threshold is read, its arrays not yet
            landed.append(store.save_states("px", _teaching(2)))
        return real_zip(*args, **kwargs)

    monkeypatch.setattr(zipfile, "ZipFile", open_then_teach)
    states = store.load_states("px", TAUGHT)
    assert landed and {(s.params["gen"], int(s.threshold), int(s.arrays["bank"][0, 0]) // 10) for s in states} == {
        (2, 2, 2)}
