import os
import sys
from pathlib import Path

import pytest

from oxbel import config, paths


@pytest.mark.parametrize("product_id, expected", [
    ("abc", "abc"),
    ("a/b", "b"),
    ("a/b/", "b"),
    ("a/b/.", "b"),
    ("../../etc", "etc"),
    ("/abs/x", "x"),
    ("한글 제품 1", "한글 제품 1"),
    (" padded ", " padded "),
    (7, "7"),
    ("a\\b", "a\\b"),
])
def test_safe_id_on_posix(monkeypatch, product_id, expected):
    monkeypatch.setattr(sys, "platform", "linux")
    assert paths.safe_id(product_id) == expected


@pytest.mark.parametrize("product_id, expected", [
    ("a\\b", "b"),
    ("C:x", "x"),
    ("a/b\\c", "c"),
    ("\\\\server\\share\\p", "p"),
])
def test_safe_id_on_windows(monkeypatch, product_id, expected):
    monkeypatch.setattr(sys, "platform", "win32")
    assert paths.safe_id(product_id) == expected


@pytest.mark.parametrize("platform, product_id", [
    ("linux", ""), ("linux", "."), ("linux", ".."), ("linux", "a/.."), ("linux", "/"),
    ("linux", "a\0b"), ("win32", "C:"), ("win32", "C:\\"), ("win32", "a\\.."),
    ("linux", "line\udcff7"),                 # bytes that were no UTF-8: no listing could show it
])
def test_safe_id_refuses(monkeypatch, platform, product_id):
    monkeypatch.setattr(sys, "platform", platform)
    with pytest.raises(ValueError) as caught:
        paths.safe_id(product_id)
    assert str(caught.value) == "invalid product id: " + repr(product_id)


def test_safe_id_message_for_dots():
    with pytest.raises(ValueError, match=r"^invalid product id: '\.\.'$"):
        paths.safe_id("..")


def test_layout_under_a_given_root(monkeypatch):
    monkeypatch.setattr(config, "artifacts_root", lambda: pytest.fail("configuration asked"))
    root = Path("rel/root")
    assert paths.products_root(root) == root / "products"
    assert paths.product_dir("x/p", root) == root / "products" / "p"
    assert paths.product_def_path("p", root=root) == root / "products" / "p" / "product.json"
    assert paths.product_models_dir(product_id="p", root=root) == root / "products" / "p" / "models"
    assert paths.product_logs_dir("p", str(root)) == root / "products" / "p" / "logs"
    assert paths.product_bundle_dir("p", "duduz", root) == root / "products" / "p" / "duduz"
    assert paths.train_cache_dir("duduz", root) == root / "_train" / "duduz"


@pytest.mark.parametrize("call", [
    lambda: paths.product_bundle_dir("p", "..", "/r"),
    lambda: paths.train_cache_dir("..", "/r"),
])
def test_module_names_are_refused_like_ids(call):
    with pytest.raises(ValueError, match=r"^invalid product id: '\.\.'$"):
        call()


def test_without_root_the_configuration_is_asked_each_call(monkeypatch, tmp_path):
    monkeypatch.setenv("OXBEL_ARTIFACTS_DIR", str(tmp_path / "one"))
    assert paths.train_cache_dir("duduz") == tmp_path / "one" / "_train" / "duduz"
    monkeypatch.setenv("OXBEL_ARTIFACTS_DIR", str(tmp_path / "two"))
    assert paths.product_logs_dir("p") == tmp_path / "two" / "products" / "p" / "logs"
    assert paths.product_dir("p", "") == tmp_path / "two" / "products" / "p"
    assert not (tmp_path / "two").exists()


def test_iter_product_ids(tmp_path):
    products = tmp_path / "products"
    assert paths.iter_product_ids(tmp_path) == []
    for name in ("b", "B", "가", "a"):
        (products / name).mkdir(parents=True)
        (products / name / "product.json").write_text("{}")
    (products / "no-def").mkdir()
    (products / "def-is-dir" / "product.json").mkdir(parents=True)
    (products / "plain-file").write_text("")
    (products / "linked").mkdir()
    (products / "linked" / "product.json").symlink_to(products / "a" / "product.json")
    (products / "dangling").mkdir()
    (products / "dangling" / "product.json").symlink_to(tmp_path / "missing")
    no_utf8 = os.fsencode(products) + b"/line\xff7"  # made by hand or by an older import
    os.makedirs(no_utf8)
    open(no_utf8 + b"/product.json", "w").close()
    assert paths.iter_product_ids(tmp_path) == ["B", "a", "b", "linked", "가"]


def test_iter_product_ids_lists_folder_names_not_given_ids(tmp_path):
    folder = paths.product_dir("line/one", tmp_path)
    folder.mkdir(parents=True)
    (folder / paths.PRODUCT_DEF_FILENAME).write_text("{}")
    assert paths.iter_product_ids(root=tmp_path) == ["one"]


def test_constants():
    assert (paths.PRODUCTS_DIRNAME, paths.TRAIN_DIRNAME, paths.MODELS_DIRNAME, paths.LOGS_DIRNAME,
            paths.PRODUCT_DEF_FILENAME) == ("products", "_train", "models", "logs", "product.json")
