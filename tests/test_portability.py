"""Product packages: export, peek, module list, import and its checks."""

import fcntl
import hashlib
import json
import os
import stat
import threading
import zipfile
import zlib
from pathlib import Path

import pytest

import oxbel
from oxbel import paths, portability
from oxbel.portability import (FORMAT_VERSION, MANIFEST_NAME, PortabilityError, _collect, _sha256, export_product,
                               import_product, modules_in, peek)

from .syscalls import first, needs_strace, synced_between, traced

INDENT = "\n        "


def make_product(root, product="p", files=None):
    folder = root / "products" / product
    for name, data in (files if files is not None else {"product.json": b'{"modules": ["patchcore"]}'}).items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(data)
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def tree(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def build(path, files, manifest=None, links=(), extra=(), **overrides):
    """A package as another program could have made it: `files` packed and listed, `extra` packed only."""
    listed = {name: {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)} for name, data in files.items()}
    body = {"format": 1, "oxbel": "0.1.0", "product_id": "p", "with_images": False, "files": listed}
    body.update(overrides)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in {**files, **dict(extra)}.items():
            z.writestr(name, data)
        for name, target in links:
            info = zipfile.ZipInfo(name)
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(info, target)
        z.writestr(MANIFEST_NAME, json.dumps(body if manifest is None else manifest))
    return path


@pytest.fixture
def root(tmp_path):
    return tmp_path / "site"


# ------------------------------------------------------------------ export

def test_round_trip(root, tmp_path):
    folder = make_product(root, "라인-1", {
        "product.json": "{\"name\": \"검사\"}".encode(),
        "models/bank.npy": os.urandom(5000),
        "a b/x": b"1", "a/x": b"2", ".keep": b"", "logs/results.jsonl": b"{}\n",
        "patchcore/모델.bin": b"\0" * 3000,
    })
    dest = tmp_path / "usb" / "deep" / "line.zip"
    manifest = export_product("라인-1", dest, root=root)
    with zipfile.ZipFile(dest) as z:
        infos = z.infolist()
        names = [i.filename for i in infos]
        assert names == [".keep", "a/x", "a b/x", "logs/results.jsonl", "models/bank.npy", "patchcore/모델.bin",
                         "product.json", MANIFEST_NAME]
        assert {i.compress_type for i in infos} == {zipfile.ZIP_DEFLATED}
        assert [bool(i.flag_bits & 0x800) for i in infos] == [n == "patchcore/모델.bin" for n in names]
        text = z.read(MANIFEST_NAME).decode("utf-8")
    assert text == json.dumps(manifest, indent=2, ensure_ascii=False) and "라인-1" in text
    assert list(manifest) == ["format", "oxbel", "product_id", "with_images", "files"]
    assert (manifest["format"], manifest["oxbel"], manifest["product_id"], manifest["with_images"]) == (
        1, oxbel.__version__, "라인-1", False)
    assert list(manifest["files"]) == names[:-1]
    assert manifest["files"]["models/bank.npy"] == {
        "sha256": hashlib.sha256((folder / "models/bank.npy").read_bytes()).hexdigest(), "size": 5000}
    assert peek(dest) == manifest
    assert not dest.with_name("line.zip.part").exists()

    other = tmp_path / "other"
    assert import_product(dest, root=other) == other / "products" / "라인-1"
    assert tree(other / "products" / "라인-1") == tree(folder)


def test_only_the_definition(root, tmp_path):
    make_product(root)
    manifest = export_product("p", tmp_path / "p.zip", root=root)
    assert list(manifest["files"]) == ["product.json"]
    assert zipfile.ZipFile(tmp_path / "p.zip").namelist() == ["product.json", MANIFEST_NAME]


KEPT = ["Good/a.png", "goods/a.png", "images.txt", "product.json"]
LEFT_OUT = ["_train/cache.bin", "duduz/ng/b.png", "good/a.png", "images", "models/samples/x.npz"]


@pytest.mark.parametrize("with_images, expected", [(False, KEPT), (True, sorted(KEPT + LEFT_OUT))])
def test_collection(root, with_images, expected):
    folder = make_product(root, files={name: b"x" for name in KEPT + LEFT_OUT})
    got = _collect(folder, with_images)
    assert [p.relative_to(folder).as_posix() for p in got] == expected
    assert all(p.is_absolute() == folder.is_absolute() for p in got)


def test_collection_follows_file_links_only(root, tmp_path):
    outside = tmp_path / "outside"
    (outside / "sub").mkdir(parents=True)
    (outside / "model.bin").write_bytes(b"model")
    (outside / "sub" / "f").write_bytes(b"f")
    folder = make_product(root)
    (folder / "linked.bin").symlink_to(outside / "model.bin")
    (folder / "linked-dir").symlink_to(outside / "sub")
    (folder / "dangling").symlink_to(tmp_path / "missing")
    (folder / "locked").mkdir()
    (folder / "locked" / "f").write_bytes(b"x")
    (folder / "locked").chmod(0)
    try:
        got = [p.relative_to(folder).as_posix() for p in _collect(folder, False)]
        expected = ["linked.bin", "product.json"] if os.geteuid() != 0 else ["linked.bin", "locked/f", "product.json"]
        assert got == expected
    finally:
        (folder / "locked").chmod(0o755)
    manifest = export_product("p", tmp_path / "p.zip", root=root)
    with zipfile.ZipFile(tmp_path / "p.zip") as z:
        assert z.read("linked.bin") == b"model"
        assert not stat.S_ISLNK(z.getinfo("linked.bin").external_attr >> 16)
    assert manifest["files"]["linked.bin"]["size"] == 5


def test_a_file_from_1970_is_packed(root, tmp_path):
    folder = make_product(root)
    os.utime(folder / "product.json", (0, 0))
    export_product("p", tmp_path / "p.zip", root=root)
    assert zipfile.ZipFile(tmp_path / "p.zip").getinfo("product.json").date_time == (1980, 1, 1, 0, 0, 0)


def test_export_refusals(root, tmp_path):
    dest = tmp_path / "usb" / "p.zip"
    with pytest.raises(PortabilityError) as caught:
        export_product("nope", dest, root=root)
    assert str(caught.value) == f"no such product: nope{INDENT}looked in {root / 'products' / 'nope'}"

    folder = make_product(root, "only-images", {"images/a.png": b"x", "good/b.png": b"y"})
    with pytest.raises(PortabilityError) as caught:
        export_product("only-images", dest, root=root)
    assert str(caught.value) == f"product 'only-images' has no files to export: {folder}"

    make_product(root, "bundle", {"duduz/weights.bin": b"w"})
    with pytest.raises(PortabilityError) as caught:
        export_product("bundle", dest, root=root)
    assert str(caught.value) == (
        "product 'bundle' has no product.json - there is a trained bundle here but no product definition."
        f"{INDENT}The receiving machine would unpack it and still not list the product."
        f"{INDENT}Create the product in the dashboard (or via the API) first, then export.")
    assert not (tmp_path / "usb").exists()

    with pytest.raises(ValueError, match="invalid product id"):
        export_product("..", dest, root=root)


def test_export_replaces_the_destination(root, tmp_path):
    make_product(root)
    dest = tmp_path / "p.zip"
    dest.write_bytes(b"old")
    export_product("p", dest, root=root)
    assert peek(dest)["product_id"] == "p"


def test_failure_while_packing_leaves_the_destination(root, tmp_path, monkeypatch):
    folder = make_product(root)
    dest = tmp_path / "p.zip"
    dest.write_bytes(b"old package")
    monkeypatch.setattr(portability, "_collect", lambda d, w: [folder / "product.json", folder / "gone.bin"])
    with pytest.raises(FileNotFoundError):
        export_product("p", dest, root=root)
    assert dest.read_bytes() == b"old package"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.zip", "site"]


def test_a_running_export_is_not_joined(root, tmp_path):
    make_product(root)
    dest = tmp_path / "p.zip"
    part = tmp_path / "p.zip.part"
    with open(part, "wb") as held:  # another export, alive and writing
        held.write(b"half")
        held.flush()
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(PortabilityError) as caught:
            export_product("p", dest, root=root)
        assert str(part) in str(caught.value) and str(dest) in str(caught.value)
        assert part.read_bytes() == b"half" and not dest.exists()
    # Nobody holds it any more: a killed export's leftover is cleared away.
    export_product("p", dest, root=root)
    assert peek(dest)["product_id"] == "p" and not part.exists()


def test_exports_at_once(root, tmp_path):
    make_product(root, files={"product.json": b"{}", "models/big.bin": os.urandom(3 << 20)})
    dest = tmp_path / "p.zip"
    outcomes = []

    def run():
        try:
            outcomes.append(export_product("p", dest, root=root))
        except PortabilityError as error:
            outcomes.append(error)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert any(isinstance(o, dict) for o in outcomes)
    assert all(isinstance(o, dict) or "is in use" in str(o) for o in outcomes)
    assert not (tmp_path / "p.zip.part").exists()
    import_product(dest, root=tmp_path / "other")


def test_export_while_the_log_grows(root, tmp_path):
    folder = make_product(root, files={"product.json": b"{}", "models/big.bin": os.urandom(2 << 20)})
    history = folder / "logs" / "results.jsonl"
    history.parent.mkdir()
    history.write_bytes(b'{"ts": 0}\n' * 50000)
    stop = threading.Event()

    def grow():  # far faster than a line ever writes, and bounded
        with open(history, "ab") as f:
            for _ in range(20000):
                if stop.is_set():
                    break
                f.write(b'{"ts": 1}\n' * 100)
                f.flush()

    writer = threading.Thread(target=grow)
    writer.start()
    try:
        for _ in range(3):
            export_product("p", tmp_path / "p.zip", root=root)
    finally:
        stop.set()
        writer.join()
    got = import_product(tmp_path / "p.zip", root=tmp_path / "other")
    packed = peek(tmp_path / "p.zip")["files"]["logs/results.jsonl"]["size"]
    assert (got / "logs" / "results.jsonl").stat().st_size == packed >= 500000


# -------------------------------------------------------------------- peek

def test_peek_refusals(tmp_path):
    text = tmp_path / "notes.zip"
    text.write_text("not a zip")
    with pytest.raises(PortabilityError) as caught:
        peek(text)
    assert str(caught.value) == "notes.zip is not a readable zip file"
    assert isinstance(caught.value.__cause__, zipfile.BadZipFile)

    bare = tmp_path / "sub" / "bare.zip"
    bare.parent.mkdir()
    with zipfile.ZipFile(bare, "w") as z:
        z.writestr("product.json", "{}")
    with pytest.raises(PortabilityError) as caught:
        peek(bare)
    assert str(caught.value) == "bare.zip is not an oxbel product package (no oxbel-product.json inside)"
    assert isinstance(caught.value.__cause__, KeyError)

    with pytest.raises(FileNotFoundError):
        peek(tmp_path / "missing.zip")
    with zipfile.ZipFile(tmp_path / "bad.zip", "w") as z:
        z.writestr(MANIFEST_NAME, "{broken")
    with pytest.raises(ValueError):
        peek(tmp_path / "bad.zip")


# -------------------------------------------------------------- modules_in

def test_modules_in(tmp_path):
    definition = {"modules": ["patchcore", {"type": "ocr"}, {"name": "no type"}, ""],
                  "regions": [{"modules": ["patchcore", "count"]}, {"name": "none"}]}
    assert modules_in(definition) == ["count", "ocr", "patchcore"]
    assert modules_in({"modules": None, "regions": []}) == []
    folder = tmp_path / "product"
    assert modules_in(folder) == []
    folder.mkdir()
    (folder / "product.json").write_text("{not json")
    assert modules_in(str(folder)) == []
    (folder / "product.json").write_text(json.dumps(definition))
    assert modules_in(folder) == ["count", "ocr", "patchcore"]
    (folder / "product.json").write_bytes(b'{"modules": ["\xff"]}')
    with pytest.raises(UnicodeDecodeError):
        modules_in(folder)


@pytest.mark.parametrize("definition, error", [
    ({"modules": "patchcore"}, TypeError),
    ({"regions": {"modules": []}}, TypeError),
    ({"regions": ["region"]}, AttributeError),
    ({"modules": [5]}, AttributeError),
])
def test_modules_in_refuses_other_shapes(definition, error):
    with pytest.raises(error):
        modules_in(definition)


def test_sha256(tmp_path):
    data = os.urandom(3 << 20 | 17)
    (tmp_path / "f").write_bytes(data)
    assert _sha256(tmp_path / "f") == _sha256(str(tmp_path / "f"), chunk=7) == hashlib.sha256(data).hexdigest()
    with pytest.raises(FileNotFoundError):
        _sha256(tmp_path / "missing")


# ------------------------------------------------------------------ import

PACKAGE = {"product.json": b'{"modules": []}', "models/bank.npy": b"bank", "logs/results.jsonl": b"{}\n"}


@pytest.mark.parametrize("links, extra, shown", [
    ((), {"../x": b"x"}, "'../x'"),
    ((), {"/abs/x": b"x"}, "'/abs/x'"),
    ((), {"a/../b": b"x"}, "'a/../b'"),
    ((), {"a/../../b": b"x"}, "'a/../../b'"),
    ((("models/link", "/etc/passwd"),), {}, "'models/link'"),
])
def test_hostile_packages_write_nothing(root, tmp_path, links, extra, shown):
    archive = build(tmp_path / "evil.zip", PACKAGE, links=links, extra=extra)
    with pytest.raises(PortabilityError) as caught:
        import_product(archive, root=root)
    assert str(caught.value) == f"package entry escapes the product folder: {shown}"
    assert not root.exists()
    assert not (tmp_path / "x").exists() and not (tmp_path / "b").exists()


def test_a_link_already_in_the_folder_is_not_followed_out(root, tmp_path):
    folder = make_product(root)
    outside = tmp_path / "outside"
    outside.mkdir()
    (folder / "models").symlink_to(outside)
    archive = build(tmp_path / "p.zip", PACKAGE)
    with pytest.raises(PortabilityError, match="escapes the product folder: 'models/bank.npy'"):
        import_product(archive, root=root, force=True)
    assert list(outside.iterdir()) == [] and sorted(p.name for p in folder.iterdir()) == ["models", "product.json"]


@pytest.fixture
def working(root):
    """A product that runs on the line, with a result log the package does not carry."""
    return make_product(root, files={"product.json": b'{"old": true}', "models/bank.npy": b"old bank",
                                     "logs/results.jsonl": b'{"ts": 1}\n', "logs/1_NG.jpg": b"jpeg"})


def test_forced_import_merges(root, tmp_path, working):
    archive = build(tmp_path / "p.zip", {"product.json": b"{}", "models/bank.npy": b"new bank",
                                         "models/extra/new.bin": b"n"})
    assert import_product(archive, root=root, force=True) == working
    assert tree(working) == {"product.json": b"{}", "models/bank.npy": b"new bank", "models/extra/new.bin": b"n",
                             "logs/results.jsonl": b'{"ts": 1}\n', "logs/1_NG.jpg": b"jpeg"}
    assert sorted(p.name for p in working.parent.iterdir()) == ["p"]  # no staging left


# The taught states that no entry of the imported chain names stay out, the package's own and, forced, the
# former product's: a chain that gains an entry later must not take one for that entry's teaching.
def test_an_import_keeps_no_taught_state_its_chain_does_not_name(root, tmp_path, working):
    (working / "models" / "anomaly.2.json").write_bytes(b'{"threshold": 99}')
    archive = build(tmp_path / "p.zip", {"product.json": b'{"modules": [{"type": "anomaly", "sigma": 3}]}',
                                         **{f"models/{name}": b"{}" for name in (
                                             "anomaly.json", "color.json", "left__anomaly.json", "notes.txt")}})
    import_product(archive, root=root, force=True)
    assert sorted(p.name for p in (working / "models").iterdir()) == ["anomaly.json", "bank.npy", "notes.txt"]


def test_damaged_forced_import_leaves_the_product(root, tmp_path, working):
    before = tree(working)
    listed = {"product.json": b"{}", "models/bank.npy": b"new bank"}
    archive = build(tmp_path / "p.zip", listed, manifest={
        "format": 1, "product_id": "p",
        "files": {"product.json": {"sha256": hashlib.sha256(b"{}").hexdigest(), "size": 2},
                  "models/bank.npy": {"sha256": "0" * 64, "size": 8}}})
    with pytest.raises(PortabilityError) as caught:
        import_product(archive, root=root, force=True)
    assert str(caught.value) == (f"1 file(s) did not survive the transfer: models/bank.npy{INDENT}"
                                 "copy the package again - it was damaged on the way")
    assert tree(working) == before
    assert sorted(p.name for p in working.parent.iterdir()) == ["p"]


def test_interrupted_forced_import_leaves_the_product(root, tmp_path, working, monkeypatch):
    before = tree(working)
    archive = build(tmp_path / "p.zip", {"product.json": b"{}", "models/bank.npy": b"new bank"})

    def interrupted(path, chunk=1 << 20):
        raise KeyboardInterrupt

    monkeypatch.setattr(portability, "_sha256", interrupted)
    with pytest.raises(KeyboardInterrupt):
        import_product(archive, root=root, force=True)
    assert tree(working) == before
    assert sorted(p.name for p in working.parent.iterdir()) == ["p"]


def test_forced_import_that_cannot_move_puts_everything_back(root, tmp_path, working):
    before = tree(working)
    (working / "models" / "zz").mkdir()  # the package has a file where the product has a folder
    archive = build(tmp_path / "p.zip", {"models/bank.npy": b"new", "models/zz": b"file", "product.json": b"{}"})
    with pytest.raises(IsADirectoryError):
        import_product(archive, root=root, force=True)
    assert tree(working) == before and (working / "models" / "zz").is_dir()
    assert sorted(p.name for p in working.parent.iterdir()) == ["p"]


@pytest.mark.parametrize("existing", [False, True])
def test_damaged_import_of_a_new_product_leaves_nothing(root, tmp_path, existing):
    if existing:
        (root / "products" / "p").mkdir(parents=True)
    archive = build(tmp_path / "p.zip", PACKAGE, manifest={
        "format": 1, "product_id": "p",
        "files": {name: {"sha256": "f" * 64, "size": 100} for name in sorted(PACKAGE)}})
    for _ in range(2):  # nothing is left that would make the second attempt need force
        with pytest.raises(PortabilityError) as caught:
            import_product(archive, root=root)
        assert str(caught.value).startswith(
            "3 file(s) did not survive the transfer: logs/results.jsonl, models/bank.npy, product.json" + INDENT)
        assert os.listdir(root / "products") == (["p"] if existing else [])
        assert paths.iter_product_ids(root) == []


def test_import_choices(root, tmp_path, monkeypatch):
    archive = build(tmp_path / "p.zip", PACKAGE, extra={"notes/unlisted.txt": b"u"},
                    manifest={"format": 1, "product_id": "from-manifest", "files": {
                        "product.json": {"sha256": hashlib.sha256(PACKAGE["product.json"]).hexdigest(), "size": 999},
                        "models/bank.npy": {"sha256": hashlib.sha256(b"bank").hexdigest(), "size": 4},
                        "logs/results.jsonl": {"sha256": hashlib.sha256(b"{}\n").hexdigest(), "size": 3}}})
    assert import_product(archive, root=root, product_id="") == root / "products" / "from-manifest"
    assert tree(root / "products" / "from-manifest") == PACKAGE  # what the manifest does not list stays out
    got = import_product(archive, root=root, product_id="a/b")
    assert got == root / "products" / "b"
    assert (got / "product.json").read_bytes() == PACKAGE["product.json"]
    (root / "products" / "empty").mkdir()
    assert import_product(archive, root=root, product_id="empty") == root / "products" / "empty"
    monkeypatch.chdir(tmp_path)
    relative = import_product(archive, root="rel", product_id="x")
    assert relative == Path("rel") / "products" / "x" and not relative.is_absolute()
    assert relative == paths.product_dir("x", "rel")
    with pytest.raises(ValueError, match="invalid product id"):
        import_product(archive, root=root, product_id="..")


@pytest.mark.parametrize("manifest, message", [
    ({"format": 2, "oxbel": "9.9", "files": {}},
     f"unsupported package format 2 (this oxbel reads 1).{INDENT}The package was made by oxbel 9.9"),
    ({"format": 2, "files": {}}, f"unsupported package format 2 (this oxbel reads 1).{INDENT}The package was made by oxbel ?"),
    ({"files": {}}, f"unsupported package format None (this oxbel reads 1).{INDENT}The package was made by oxbel ?"),
    ({"format": "1", "oxbel": None, "files": {}},
     f"unsupported package format '1' (this oxbel reads 1).{INDENT}The package was made by oxbel None"),
    ({"format": 1, "product_id": "p", "files": {name: {"sha256": "0", "size": 1} for name in "edcba"}},
     "package is incomplete - 5 file(s) listed but not present: a, b, c"),
    ([1, 2], "p.zip is not a usable oxbel product package: oxbel-product.json is not a JSON object"),
])
def test_refused_before_anything_is_written(root, tmp_path, manifest, message):
    archive = build(tmp_path / "p.zip", {"product.json": b"{}"} if isinstance(manifest, list) else {},
                    manifest=manifest)
    with pytest.raises(PortabilityError) as caught:
        import_product(archive, root=root)
    assert str(caught.value) == message
    assert not root.exists()


def listed(**files):
    return {name.replace("__", "/"): {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
            for name, data in files.items()}


# Damaged or malformed packages: each refused with a sentence naming what is
# wrong, before anything is written.
@pytest.mark.parametrize("manifest, entries, message", [
    ({"format": 1, "files": {}}, {}, "p.zip is not a usable oxbel product package: its oxbel-product.json names no "
                                     "product id; import it under an id of your choice"),
    ({"format": 1, "product_id": ["p"], "files": {}}, {}, "names no product id"),
    ({"format": 1, "product_id": "p"}, {}, 'its oxbel-product.json lists no files ("files" is missing)'),
    ({"format": 1, "product_id": "p", "files": ["product.json"]}, {"product.json": b"{}"},
     '"files" in its oxbel-product.json is not an object of file names'),
    ({"format": 1, "product_id": "p", "files": {"product.json": {"sha256": "0" * 64}}}, {"product.json": b"{}"},
     "the oxbel-product.json member 'product.json' has no text \"sha256\" and whole \"size\""),
    ({"format": 1, "product_id": "p", "files": {"product.json": "0" * 64}}, {"product.json": b"{}"},
     "member 'product.json' has no text"),
    ({"format": 1, "product_id": "p", "files": listed(**{".": b"x"})}, {".": b"x"},
     "package entry '.' is not a path of file names"),
    ({"format": 1, "product_id": "p", "files": listed(**{"a__": b""})}, {"a/": b""},
     "package entry 'a/' is not a path of file names"),
    ({"format": 1, "product_id": "p", "files": listed(**{"m__" + "x" * 300: b"x"})}, {"m/" + "x" * 300: b"x"},
     "has a name longer than 255 bytes, which no file system here holds"),
    ({"format": 1, "product_id": "p", "files": listed(a=b"1", a__b=b"2")}, {"a": b"1", "a/b": b"2"},
     "package entry 'a' is both a file and the folder of other entries"),
    ({"format": 1, "product_id": "p", "files": {"big": {"sha256": "0" * 64, "size": 10}}}, {"big": b"x" * 1000},
     "package entry 'big' holds 1000 bytes, more than the 10 its manifest lists"),
    ({"format": 1, "product_id": "p", "files": listed(product_json=b"{}", d__duduz_meta_json=b"")},
     {"product_json": b"{}", "d/duduz_meta_json": b"",
      "d/duduz_meta.json": b'{"requires_oxbel": "999", "branches": 7}'},
     "p.zip is not a usable oxbel product package: \"branches\" in d/duduz_meta.json is not a list of branch names"),
])
def test_damaged_packages_are_refused_with_a_sentence(root, tmp_path, manifest, entries, message):
    archive = tmp_path / "p.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)
        z.writestr(MANIFEST_NAME, json.dumps(manifest))
    with pytest.raises(PortabilityError) as caught:
        import_product(archive, root=root)
    assert message in str(caught.value)
    assert not (root / "products" / "p").exists() and paths.iter_product_ids(root) == []


# Small zips whose metadata entries unpack to far more than they take are
# refused by that size before anything is read.
@pytest.mark.parametrize("entry, message", [
    (MANIFEST_NAME, "oxbel-product.json holds 67108864 bytes, far more than such a file ever does"),
    ("duduz/duduz_meta.json", "duduz/duduz_meta.json holds 67108864 bytes, far more than such a file ever does"),
])
def test_metadata_bombs(root, tmp_path, entry, message):
    archive = tmp_path / "p.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        if entry != MANIFEST_NAME:
            z.writestr(MANIFEST_NAME, json.dumps({"format": 1, "product_id": "p", "files": {}}))
        with z.open(entry, "w") as out:
            for _ in range(64):
                out.write(b" " * (1 << 20))
    assert archive.stat().st_size < 1 << 20
    with pytest.raises(PortabilityError) as caught:
        import_product(archive, root=root)
    assert str(caught.value) == f"p.zip is not a usable oxbel product package: {message}"


def test_a_killed_import_leaves_no_staging_behind(root, tmp_path):
    # A staging folder that nobody holds is what a killed import left; one whose import still runs stays.
    products = root / "products"
    (products / ".import-dead" / "new" / "models").mkdir(parents=True)
    (products / ".import-dead" / "new" / "models" / "bank.npy").write_bytes(b"x" * 1000)
    (products / ".import-busy").mkdir()
    held = os.open(products / ".import-busy", os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        import_product(build(tmp_path / "p.zip", PACKAGE), root=root)
        assert sorted(os.listdir(products)) == [".import-busy", "p"]
    finally:
        os.close(held)
    (products / ".import-dead").mkdir()
    from oxbel.management.product import ProductStore

    ProductStore(root)
    assert sorted(os.listdir(products)) == ["p"]


def test_a_staging_folder_swept_before_it_was_locked_is_made_again(root, tmp_path, monkeypatch):
    # Another import's sweep sees a new staging folder that is not locked yet, and takes it.
    import tempfile

    made = []

    def mkdtemp_then_swept(*args, **kwargs):
        path = real_mkdtemp(*args, **kwargs)
        made.append(path)
        if len(made) == 1:
            portability._sweep_stages(root)
        return path

    real_mkdtemp = tempfile.mkdtemp
    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp_then_swept)
    import_product(build(tmp_path / "p.zip", PACKAGE), root=root)
    assert len(made) == 2 and sorted(os.listdir(root / "products")) == ["p"]


def test_existing_product_needs_force(root, tmp_path, working):
    archive = build(tmp_path / "p.zip", PACKAGE)
    with pytest.raises(PortabilityError) as caught:
        import_product(archive, root=root)
    assert str(caught.value) == (f"product 'p' already exists here: {working}{INDENT}replace it (?force=true over "
                                 "HTTP, --force for `oxbel product import`), or import it under a different id")


REFUSED_TAIL = f"{INDENT}Upgrade oxbel on this machine, then import it again."
NO_LOGICAL = " It has no logical branch, which older versions require."


@pytest.mark.parametrize("running, meta, refused", [
    ("0.3", {"requires_oxbel": "0.3.0"}, "this package needs oxbel 0.3.0 or newer (this is 0.3)." + NO_LOGICAL),
    ("0.3.0", {"requires_oxbel": "0.3"}, None),
    ("1.0.0", {"requires_oxbel": "1.0.0rc1", "branches": ["logical"]},
     "this package needs oxbel 1.0.0rc1 or newer (this is 1.0.0)."),
    ("1.0.31", {"requires_oxbel": "1.0.3rc1"}, None),
    ("0.1.dev4", {"requires_oxbel": "0.1.4"}, None),
    ("2", {"requires_oxbel": 2.5, "branches": ["student"]}, "this package needs oxbel 2.5 or newer (this is 2)." + NO_LOGICAL),
    ("0.1", {"requires_oxbel": ""}, None),
    ("0.1", {"requires_oxbel": None}, None),
    ("0.1", {"requires_oxbel": 0}, None),
    ("0.1", {"branches": []}, None),
    ("0.1", b"\xff not utf-8", None),
    ("0.1", b"{not json", None),
    ("0.1", [1], "p.zip is not a usable oxbel product package: duduz/x_duduz_meta.json is not a JSON object"),
])
def test_version_check(root, tmp_path, monkeypatch, running, meta, refused):
    monkeypatch.setattr(oxbel, "__version__", running)
    data = meta if isinstance(meta, bytes) else json.dumps(meta).encode()
    archive = build(tmp_path / "p.zip", {"product.json": b"{}", "duduz/x_duduz_meta.json": data,
                                         "later/duduz_meta.json": b'{"requires_oxbel": "99"}'})
    if refused is None:
        import_product(archive, root=root)
        return
    with pytest.raises(PortabilityError) as caught:
        import_product(archive, root=root)
    assert str(caught.value) == (refused + REFUSED_TAIL if "needs" in refused else refused)
    assert not root.exists()


def test_version_check_comes_after_the_format(root, tmp_path, monkeypatch):
    monkeypatch.setattr(portability, "_check_version", lambda archive: pytest.fail("checked"))
    with pytest.raises(PortabilityError, match="unsupported package format 2"):
        import_product(build(tmp_path / "p.zip", {}, format=2), root=root)


@pytest.mark.parametrize("stored", [False, True])
def test_damaged_member_data(root, tmp_path, stored):
    # One flipped byte: the zip reader's own check finds it, and the import says the package was damaged.
    archive = build(tmp_path / "p.zip", {"product.json": b"{}", "models/bank.npy": bytes(range(256)) * 4})
    if stored:
        with zipfile.ZipFile(archive) as z, zipfile.ZipFile(tmp_path / "s.zip", "w", zipfile.ZIP_STORED) as out:
            for item in z.infolist():
                out.writestr(item.filename, z.read(item))
        archive = tmp_path / "s.zip"
    data = bytearray(archive.read_bytes())
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo("models/bank.npy")
        start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    data[start + info.compress_size // 2] ^= 0xFF
    archive.write_bytes(bytes(data))
    with pytest.raises(PortabilityError) as caught:
        import_product(archive, root=root)
    assert str(caught.value) == (f"1 file(s) did not survive the transfer: models/bank.npy{INDENT}"
                                 "copy the package again - it was damaged on the way")
    assert os.listdir(root / "products") == []


# -------------------------------------------------------- killed at each step

# How the product folder lies: among the others (swapped by one exchange, or by two renames where the file system
# cannot exchange), linked to another disk (swapped where it lies), or a disk mounted on it (what it holds swapped).
@pytest.mark.parametrize("exchange, lies", [(True, "among"), (False, "among"), (True, "linked"), (False, "linked"),
                                            (True, "mounted")],
                         ids=["exchanged", "two-renames", "linked-exchanged", "linked-two-renames",
                              "product-on-a-disk-of-its-own"])
def test_a_forced_import_killed_at_any_step_or_note_byte_or_with_a_tampered_note_leaves_every_product_whole(
        tmp_path, exchange, lies):
    import shutil
    import threading

    from oxbel.management import staging
    from oxbel.management.product import ProductStore, note_import

    from .killpoints import B_OVER_A, PACKAGE_A, PACKAGE_B, assert_all_whole, assert_whole, cut_at_every_rename, \
        dateless

    old_site = tmp_path / "template"
    import_product(build(tmp_path / "a.zip", PACKAGE_A, product_id="px"), root=old_site / "art")
    note_import("px", old_site / "art")
    # Another product, which a tampered note names.
    import_product(build(tmp_path / "y.zip", PACKAGE_A, product_id="py"), root=old_site / "art")
    archive = build(tmp_path / "b.zip", PACKAGE_B, product_id="px")
    # The import note holds the time of the import; it is written once the product is in place.
    states = {"former product": PACKAGE_A, "new product": B_OVER_A}
    tops = {name.split("/")[0] for name in B_OVER_A}

    def prepare(site):
        shutil.copytree(old_site, site, dirs_exist_ok=True)
        (site / "tmp").mkdir()
        if lies == "linked":
            (site / "disk").mkdir()
            folder = site / "art" / "products" / "px"
            folder.rename(site / "disk" / "px")
            folder.symlink_to(site / "disk" / "px")
        return {"OXBEL_ARTIFACTS_DIR": str(site / "art"), "TMPDIR": str(site / "tmp"),
                "OXBEL_TEST_OTHER": str(site / "art" / "products" / "py")}

    def check(site):
        folder = site / "art" / "products" / "px"
        store = ProductStore(site / "art")  # the next start
        for thread in threading.enumerate():
            if thread.name == "sweep-product-shares":
                thread.join()  # what it clears on the product's own disk
        if lies == "mounted":
            staging.sweep(folder)  # what the start sweeps on the product's own disk
        assert not set(os.listdir(folder)) - tops, f"work entries at the product's top: {sorted(os.listdir(folder))}"
        assert_whole(site, site / "art", "px", states, leave_out={"logs/imported.json"}, read=dateless)
        assert_whole(site, site / "art", "py", {"other product": PACKAGE_A})
        assert sorted(os.listdir(site / "art" / "products")) == sorted(store.list()) == ["px", "py"]

    script = f"""
        import os
        from pathlib import Path
        from oxbel.cli import main
        from oxbel.management import staging
        if not {exchange}:  # a file system that cannot exchange two folders
            staging.exchange = lambda a, b: False
        if {lies == "mounted"}:  # a disk mounted on the product's folder: its work folders are made within it
            staging.home = lambda folder: Path(os.path.realpath(folder))
        arm()
        assert main(["product", "import", "--force", {str(archive)!r}]) == 0
    """
    assert_all_whole(cut_at_every_rename(script, prepare, check, tmp_path / "cuts", notes=True, tampers=True),
                     f"forced import ({lies}, {'exchange' if exchange else 'two renames'})")


def test_an_export_while_the_product_is_taught_again_packs_one_teaching(root, tmp_path, monkeypatch):
    import numpy as np

    from oxbel.inspection.base import ModelState
    from oxbel.management.product import ProductStore

    store = ProductStore(root)
    store.create("p", {"modules": ["anomaly"]})

    def teach(generation):
        store.save_state("p", ModelState(product_id="p", module="anomaly", threshold=generation,
                                         arrays={"mean": np.full((1, 3), generation)}))

    teach(1)
    real = zipfile.ZipInfo.from_file
    taught = []

    def pack_then_teach(cls, path, name, **kwargs):
        if name == "models/anomaly.npz" and not taught:  # its threshold is packed already
            taught.append(teach(2))
        return real(path, name, **kwargs)

    monkeypatch.setattr(zipfile.ZipInfo, "from_file", classmethod(pack_then_teach))
    export_product("p", tmp_path / "p.zip", root=root)
    import_product(tmp_path / "p.zip", root=tmp_path / "other")
    state = ProductStore(tmp_path / "other").load_state("p", "anomaly")
    assert taught and (state.threshold, list(state.arrays["mean"][0])) == (2, [2, 2, 2])


# ------------------------------------------------------------------ power cut

@needs_strace
def test_an_export_is_on_the_disk_under_its_name_when_it_returns(root, tmp_path):
    """"Exported" lets an operator pull the stick: the package is synced before its rename, the folder after."""
    make_product(root, files={"product.json": b"{}", "models/m.npz": os.urandom(1 << 16)})
    dest = tmp_path / "stick" / "p.zip"
    calls = traced(f"""
        from oxbel.portability import export_product
        mark("start")
        export_product("p", {str(dest)!r}, root={str(root)!r})
        mark("end")
    """, tmp_path)
    part = f"{dest}.part"
    renamed = first(calls, "the rename into place", lambda c: c.name.startswith("rename") and c.on(dest))
    last_write = max(i for i, c in enumerate(calls[:renamed]) if c.name == "write" and c.on(part))
    assert synced_between(calls, part, last_write, renamed), "the package was renamed into place unsynced"
    assert synced_between(calls, dest.parent, renamed, len(calls)), "the package's name was not synced"
    assert peek(dest)["product_id"] == "p"


def test_an_export_clears_what_killed_exports_left_where_it_writes(root, tmp_path):
    make_product(root)
    zip_start = b"PK\x03\x04" + os.urandom(64)
    files = {"killed.zip.part": zip_start, "killed-at-once.zip.part": b"", "live.zip.part": zip_start,
             "download.zip.part": b"<html>not a package", "other.tar.part": zip_start, "notes.part": b""}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    with open(tmp_path / "live.zip.part", "rb") as live:
        fcntl.flock(live, fcntl.LOCK_EX)  # another export, still writing
        export_product("p", tmp_path / "p.zip", root=root)
    left = {p.name for p in tmp_path.iterdir() if p.name.endswith(".part")}
    assert left == {"live.zip.part", "download.zip.part", "other.tar.part", "notes.part"}
