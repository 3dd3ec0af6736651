"""Split files, the module download, readiness, offline import and purge,
against the loopback HTTP server and real folders."""

import collections
import hashlib
import http.client
import io
import os
import pathlib
import tarfile

import pytest

from oxbel import weights

A = b"alpha" * 300
PARTS = [b"1" * 700, b"2" * 700, b"3" * 300]
BIG = b"".join(PARTS)


def _sha(data):
    return hashlib.sha256(data).hexdigest()


def _entry(data, **extra):
    return {"sha256": _sha(data), "size": len(data), **extra}


def _parts_entry(**extra):
    parts = [{"name": f"big.bin.{i:03d}", "sha256": _sha(p), "size": len(p)} for i, p in enumerate(PARTS, 1)]
    return _entry(BIG, parts=parts, **extra)


def _targz(files: dict) -> bytes:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as t:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


@pytest.fixture
def mirror(server, monkeypatch):
    monkeypatch.setenv("OXBEL_WEIGHTS_BASE_URL", server.url("/mirror/"))
    return server


@pytest.fixture
def module(use_manifest, cache):
    """Installs a manifest with one module 'm' of the given files; returns its cache folder."""
    def make(files, **more_modules):
        modules = {"m": {"files": files}, **{k: {"files": v} for k, v in more_modules.items()}}
        use_manifest({"sets": {"v1": {"repo": "acme/w", "tag": "t1", "modules": modules}}})
        return cache / "v1" / "m"
    return make


def _requested(server):
    return [r["path"] for r in server.log]


# ------------------------------------------------------------ split files

@pytest.mark.parametrize("name", ["", "x/y", ".", ".."])
def test_part_names_stay_in_the_folder(tmp_path, name):
    with pytest.raises(ValueError):
        weights._part_path(tmp_path / "big.bin", {"name": name})


def test_parts_fetched_verified_joined(mirror, tmp_path, capsys):
    for i, p in enumerate(PARTS, 1):
        mirror.serve(f"/mirror/big.bin.{i:03d}", p)
    dest = tmp_path / "big.bin"
    weights._fetch_parts(mirror.url("/mirror//"), dest, _parts_entry(), True)
    assert dest.read_bytes() == BIG and os.listdir(tmp_path) == ["big.bin"]
    base = mirror.url("/mirror")
    assert capsys.readouterr().err == "".join(f"    part {i}/3  <- {base}/big.bin.{i:03d}\n\n" for i in (1, 2, 3))


def test_parts_on_disk_reused_or_refetched(mirror, tmp_path, capsys):
    for i, p in enumerate(PARTS, 1):
        mirror.serve(f"/mirror/big.bin.{i:03d}", p)
    (tmp_path / "big.bin.001").write_bytes(PARTS[0])
    (tmp_path / "big.bin.002").write_bytes(PARTS[1][:-1] + b"X")  # damaged: refetched
    weights._fetch_parts(mirror.url("/mirror"), tmp_path / "big.bin", _parts_entry(), True)
    assert (tmp_path / "big.bin").read_bytes() == BIG and os.listdir(tmp_path) == ["big.bin"]
    assert _requested(mirror) == ["/mirror/big.bin.002", "/mirror/big.bin.003"]
    assert capsys.readouterr().err.startswith("    part 1/3  big.bin.001  already present\n    part 2/3  <- ")


def test_interrupted_parts_resume_at_part_granularity(mirror, tmp_path, capsys):
    mirror.serve("/mirror/big.bin.001", PARTS[0])
    mirror.serve("/mirror/big.bin.002", PARTS[1], "cut", 100)
    mirror.serve("/mirror/big.bin.003", PARTS[2])
    with pytest.raises(http.client.IncompleteRead):
        weights._fetch_parts(mirror.url("/mirror"), tmp_path / "big.bin", _parts_entry(), False)
    assert os.listdir(tmp_path) == ["big.bin.001"]
    mirror.routes["/mirror/big.bin.002"].mode = "plain"
    weights._fetch_parts(mirror.url("/mirror"), tmp_path / "big.bin", _parts_entry(), False)
    assert _requested(mirror) == ["/mirror/big.bin.001", "/mirror/big.bin.002",
                                  "/mirror/big.bin.002", "/mirror/big.bin.003"]
    assert capsys.readouterr().err == ""


def test_bad_join_keeps_parts_and_no_final_file(tmp_path):
    for i, p in enumerate(PARTS, 1):
        (tmp_path / f"big.bin.{i:03d}").write_bytes(p)
    meta = _parts_entry()
    meta["parts"].reverse()  # every part is right, the order is not
    with pytest.raises(weights.ChecksumMismatch):
        weights._fetch_parts("http://unused", tmp_path / "big.bin", meta, False)
    assert sorted(os.listdir(tmp_path)) == ["big.bin.001", "big.bin.002", "big.bin.003"]


def test_interrupt_while_cleaning_up_parts_is_not_swallowed(tmp_path, monkeypatch):
    for i, p in enumerate(PARTS, 1):
        (tmp_path / f"big.bin.{i:03d}").write_bytes(p)

    def interrupted(self, missing_ok=False):
        raise KeyboardInterrupt
    monkeypatch.setattr(pathlib.Path, "unlink", interrupted)
    with pytest.raises(KeyboardInterrupt):
        weights._fetch_parts("http://unused", tmp_path / "big.bin", _parts_entry(), False)


# ------------------------------------------------------------ module download

def test_origin_404_then_mirror(mirror, module, capsys):
    folder = module({"a.bin": _entry(A, origin=mirror.url("/pub/a.bin"))})
    mirror.serve("/mirror/a.bin", A)
    assert weights.download_module("m") == [folder / "a.bin"]
    assert (folder / "a.bin").read_bytes() == A
    assert capsys.readouterr().err == (
        f"  a.bin  <- {mirror.url('/pub/a.bin')}  [origin]\n\n"
        f"  a.bin  <- {mirror.url('/mirror/a.bin')}  [mirror]  (retrying elsewhere)\n\n")


def test_every_source_failing_lists_each(mirror, module, capsys, closed_port):
    origin = f"http://127.0.0.1:{closed_port}/a.bin"
    module({"a.bin": _entry(A, origin=origin)})
    mirror.serve("/mirror/a.bin", A[::-1])
    with pytest.raises(weights.WeightsError) as info:
        weights.download_module("m", show=False)
    lines = str(info.value).split("\n")
    assert lines[0] == "could not fetch 'a.bin' from any source:"
    assert lines[1].startswith(f"        {origin} -> [Errno ") and "refused" in lines[1]
    assert lines[2].startswith(f"        {mirror.url('/mirror/a.bin')} -> a.bin.{os.getpid()}.part: sha256 ")
    assert lines[3] == "        offline? use `oxbel models import <folder>`"
    assert capsys.readouterr().err == ""
    assert not (weights.cache_dir("m") / "a.bin").exists()


def test_no_source_at_all(module, monkeypatch):
    module({"a.bin": _entry(A)})
    monkeypatch.setattr(weights, "_sources", lambda *a: [])
    with pytest.raises(weights.WeightsError) as info:
        weights.download_module("m", show=False)
    assert str(info.value) == ("could not fetch 'a.bin' from any source:\n        \n"
                               "        offline? use `oxbel models import <folder>`")


def test_credentials_never_shown(server, module, monkeypatch, capsys):
    monkeypatch.setenv("OXBEL_WEIGHTS_BASE_URL", server.url("/mirror").replace("//", "//u:s3cret@"))
    module({"a.bin": _entry(A, origin=server.url("/pub/a.bin").replace("//", "//tok3n@"))})
    with pytest.raises(weights.WeightsError) as info:
        weights.download_module("m")
    shown = str(info.value) + capsys.readouterr().err
    assert "s3cret" not in shown and "tok3n" not in shown
    assert f"http://u:***@127.0.0.1:{server.server_address[1]}/mirror/a.bin -> HTTP 404" in shown
    assert f"http://***@127.0.0.1:{server.server_address[1]}/pub/a.bin -> HTTP 404" in shown
    assert [r["auth"] for r in server.log] == ["Basic dG9rM246", "Basic dTpzM2NyZXQ="]


def test_a_password_with_an_unencoded_slash_is_neither_shown_nor_taken_for_a_port(server, module, monkeypatch,
                                                                                    capsys):
    monkeypatch.setenv("OXBEL_WEIGHTS_BASE_URL", server.url("/mirror").replace("//", "//ops:s3cr/et@"))
    module({"a.bin": _entry(A)})
    with pytest.raises(weights.WeightsError) as info:
        weights.download_module("m", show=True)
    shown = str(info.value) + capsys.readouterr().err
    assert "s3cr" not in shown
    assert f"http://ops:***@127.0.0.1:{server.server_address[1]}/mirror/a.bin -> HTTP 404" in shown
    assert [r["auth"] for r in server.log] == ["Basic b3BzOnMzY3IvZXQ="]  # "ops:s3cr/et"


def test_broken_transfer_ends_the_download(mirror, module):
    module({"a.bin": _entry(A, origin=mirror.url("/pub/a.bin"))})
    mirror.serve("/pub/a.bin", A, "cut", 10)
    mirror.serve("/mirror/a.bin", A)
    with pytest.raises(http.client.IncompleteRead):
        weights.download_module("m", show=False)
    assert _requested(mirror) == ["/pub/a.bin"]


def test_split_file_from_mirror_with_a_corrupt_part(mirror, module, capsys):
    folder = module({"big.bin": _parts_entry(origin=mirror.url("/pub/big.bin"))})
    for i, p in enumerate(PARTS, 1):
        mirror.serve(f"/mirror/big.bin.{i:03d}", p)
    mirror.serve("/mirror/big.bin.002", b"garbage" * 100)
    with pytest.raises(weights.WeightsError) as info:
        weights.download_module("m", show=False)
    lines = str(info.value).split("\n")
    assert lines[1] == f"        {mirror.url('/pub/big.bin')} -> HTTP 404"
    assert lines[2].startswith(f"        {mirror.url('/mirror/big.bin')} -> big.bin.002.{os.getpid()}.part: sha256 ")
    assert sorted(os.listdir(folder)) == ["big.bin.001"]
    mirror.serve("/mirror/big.bin.002", PARTS[1])  # the mirror is repaired
    mirror.log.clear()
    assert weights.download_module("m", show=False) == [folder / "big.bin"]
    assert _requested(mirror) == ["/pub/big.bin", "/mirror/big.bin.002", "/mirror/big.bin.003"]
    assert sorted(os.listdir(folder)) == ["big.bin"]


@pytest.mark.parametrize("address, size, parts, called", [
    ("http://h/f.bin", 268435455, False, "_place"),
    ("http://h/f.bin", 268435456, False, "_place_resumable"),
    ("https://h/f.bin", 1 << 40, False, "_place_resumable"),
    ("HTTP://h/f.bin", 1 << 40, False, "_place"),
    ("file:///srv/f.bin", 1 << 30, False, "_place"),
    ("http://h/f.bin", 1 << 40, True, "_fetch_parts"),
])
def test_placement_choice(module, monkeypatch, address, size, parts, called):
    monkeypatch.setenv("OXBEL_WEIGHTS_BASE_URL", address.rsplit("/", 1)[0])
    meta = {"sha256": "0" * 64, "size": size}
    if parts:
        meta["parts"] = [{"name": "f.bin.001", "sha256": "0" * 64, "size": 1}]
    module({"f.bin": meta})
    calls = []
    monkeypatch.setattr(weights, "check_disk", lambda *a: None)
    for name in ("_place", "_place_resumable", "_fetch_parts"):
        monkeypatch.setattr(weights, name, lambda *a, _n=name: calls.append((_n, a[0])))
    weights.download_module("m", show=False)
    expected_first = {"_place": None, "_place_resumable": address,
                      "_fetch_parts": address.rsplit("/", 1)[0]}[called]
    assert [c[0] for c in calls] == [called]
    if expected_first is not None:
        assert calls[0][1] == expected_first


def test_parts_taken_whole_from_the_origin(module, monkeypatch):
    module({"f.bin": {"sha256": "0" * 64, "size": 5, "origin": "http://pub/f.bin",
                      "parts": [{"name": "f.bin.001", "sha256": "0" * 64, "size": 5}]}})
    calls = []
    monkeypatch.setattr(weights, "_place", lambda *a: calls.append("_place"))
    monkeypatch.setattr(weights, "_fetch_parts", lambda *a: calls.append("_fetch_parts"))
    weights.download_module("m", show=False)
    weights.download_module("m", show=False, force=True, mirror_first=True)
    assert calls == ["_place", "_fetch_parts"]


def test_present_files_archives_notices_and_selection(mirror, module, wroot, capsys):
    tarball = _targz({"img/0.png": b"png"})
    folder = module({
        "a.bin": _entry(A, license={"name": "MIT"}),
        "set.tar.gz": _entry(tarball, archive={"extract_to": "images"}, license={"name": "CC-BY"}),
        "train.bin": _entry(b"t", needs="training", license={"name": "T"}),
    })
    mirror.serve("/mirror/set.tar.gz", tarball)
    (wroot / "m").mkdir(parents=True)
    (wroot / "m" / "a.bin").write_bytes(b"not even the right content")
    out = weights.download_module("m", needs="inference")
    assert out == [wroot / "m" / "a.bin", folder / "set.tar.gz"]
    assert (folder / "images" / "img" / "0.png").read_bytes() == b"png"
    notices = (folder / "LICENSES.txt").read_text()
    assert "set.tar.gz" in notices and "train.bin" not in notices
    assert _requested(mirror) == ["/mirror/set.tar.gz"]
    capsys.readouterr()
    assert weights.download_module("m", needs="inference") == out
    assert capsys.readouterr().err == (
        "  a.bin  already present\n"
        "  set.tar.gz  already present\n"
        f"    already extracted -> {folder / 'images'}\n")
    mirror.serve("/mirror/a.bin", A)
    out = weights.download_module("m", needs="inference", force=True, show=False)
    assert out == [folder / "a.bin", folder / "set.tar.gz"]
    assert (wroot / "m" / "a.bin").read_bytes() == b"not even the right content"


def test_notices_written_when_all_files_are_in_the_weights_root(module, wroot):
    folder = module({"a.bin": _entry(A, license={"name": "MIT"})})
    (wroot / "m").mkdir(parents=True)
    (wroot / "m" / "a.bin").write_bytes(A)
    weights.download_module("m", show=False)
    assert (folder / "LICENSES.txt").read_text().startswith("Third-party assets used by the 'm' module")


# ------------------------------------------------------------ disk check

Usage = collections.namedtuple("Usage", "total used free")


@pytest.mark.parametrize("free, fails", [(10_000, False), (9_999, True)])
def test_disk_check_demands_twice_the_size(module, monkeypatch, home, free, fails):
    module({"a.bin": {"sha256": "0" * 64, "size": 5_000}})
    asked = []
    monkeypatch.setattr("shutil.disk_usage", lambda p: asked.append(p) or Usage(0, 0, free))
    if fails:
        with pytest.raises(weights.WeightsError) as info:
            weights.check_disk("m")
        assert str(info.value) == (
            f"not enough disk space for 'm': need about 0.0GB free, 0.0GB available at {home}\n"
            "        (twice the download size - the temporary file and the final one exist together"
            " while it is being verified)")
    else:
        weights.check_disk("m")
    assert asked == [home]  # the nearest existing ancestor of the module cache


def test_disk_check_figures_and_skips(module, monkeypatch):
    module({"a.bin": {"sha256": "0" * 64, "size": 157_286_400}, "b.bin": {"sha256": "0" * 64}},
           empty={})
    monkeypatch.setattr("shutil.disk_usage", lambda p: Usage(0, 0, 100_000_000))
    with pytest.raises(weights.WeightsError, match=r"need about 0\.3GB free, 0\.1GB available at "):
        weights.download_module("m")
    monkeypatch.setattr("shutil.disk_usage", lambda p: pytest.fail("need 0 asks nothing"))
    weights.check_disk("empty")

    def unreadable(p):
        raise PermissionError(p)
    monkeypatch.setattr("shutil.disk_usage", unreadable)
    weights.check_disk("m")


# ------------------------------------------------------------ status, ensure

def test_status_reports_existence_only(module, wroot, cache):
    folder = module({"a.bin": _entry(A), "t.bin": _entry(b"t", needs="training")}, empty={})
    folder.mkdir(parents=True)
    (folder / "a.bin").write_bytes(b"short")
    (wroot / "m").mkdir(parents=True)
    (wroot / "m" / "a.bin").write_bytes(b"x")
    assert weights.status() == {
        "empty": {"ready": True, "files": []},
        "m": {"ready": False, "files": [
            {"name": "a.bin", "size": len(A), "present": True, "path": str(wroot / "m" / "a.bin")},
            {"name": "t.bin", "size": 1, "present": False, "path": None}]},
    }


def test_ensure(module, monkeypatch):
    folder = module({"a.bin": _entry(A), "b.bin": _entry(b"b"), "c.bin": _entry(b"c")})
    folder.mkdir(parents=True)
    (folder / "b.bin").write_bytes(b"b")
    calls = []
    monkeypatch.setattr(weights, "download_module", lambda *a, **k: calls.append((a, k)))
    message = "'m' weights are missing: a.bin, c.bin\n        fix: oxbel models download --module m"
    with pytest.raises(weights.WeightsNotFound) as info:
        weights.ensure("m", download=False)
    assert str(info.value) == message
    monkeypatch.setenv("OXBEL_MODEL_DIR", "/models")
    with pytest.raises(weights.WeightsNotFound):
        weights.ensure("m")
    monkeypatch.setenv("OXBEL_MODEL_DIR", "")
    weights.ensure("m")
    assert calls == [(("m", None), {})]
    for name in ("a.bin", "c.bin"):
        (folder / name).write_bytes(b"?")
    monkeypatch.setenv("OXBEL_MODEL_DIR", "/models")
    assert weights.ensure("m", None, False) is None


# ------------------------------------------------------------ offline import

@pytest.mark.parametrize("layout", ["flat", "per-module", "both"])
def test_import_either_layout(module, tmp_path, layout, capsys):
    folder = module({"a.bin": _entry(A)})
    stick = tmp_path / "stick"
    (stick / "m").mkdir(parents=True)
    if layout in ("flat", "both"):
        (stick / "a.bin").write_bytes(A)
    if layout in ("per-module", "both"):
        (stick / "m" / "a.bin").write_bytes(A if layout == "per-module" else b"wrong")
    assert weights.import_module_files("m", stick) == [folder / "a.bin"]
    assert (folder / "a.bin").read_bytes() == A
    source = stick / "a.bin" if layout != "per-module" else stick / "m" / "a.bin"
    assert capsys.readouterr().err == f"  a.bin  <- {source}\n\n"


def test_import_missing_file_even_when_cached(module, tmp_path):
    folder = module({"a.bin": _entry(A)})
    folder.mkdir(parents=True)
    (folder / "a.bin").write_bytes(A)
    with pytest.raises(weights.WeightsNotFound) as info:
        weights.import_module_files("m", tmp_path / "stick")
    stick = tmp_path / "stick"
    assert str(info.value) == (f"'m' file not found: a.bin\n"
                               f"        looked in: {stick / 'a.bin'} \u00b7 {stick / 'm' / 'a.bin'}")


def test_import_present_force_and_mismatch(module, tmp_path, capsys):
    tarball = _targz({"x.txt": b"x"})
    folder = module({"a.bin": _entry(A), "s.tar.gz": _entry(tarball, archive={"x": 1})})
    stick = tmp_path / "stick"
    stick.mkdir()
    (stick / "a.bin").write_bytes(A)
    (stick / "s.tar.gz").write_bytes(tarball)
    folder.mkdir(parents=True)
    (folder / "a.bin").write_bytes(b"old")
    (folder / "s.tar.gz").write_bytes(tarball)
    out = weights.import_module_files("m", stick, show=False)
    assert out == [folder / "a.bin", folder / "s.tar.gz"]
    assert (folder / "s.tar" / "x.txt").read_bytes() == b"x"  # present, never unpacked: unpacked now
    assert (folder / "a.bin").read_bytes() == A  # present but not what the manifest says: replaced
    (stick / "a.bin").write_bytes(A + b"!")
    weights.import_module_files("m", stick, show=False)
    assert (folder / "a.bin").read_bytes() == A  # present and sound: kept, the stick's copy never read
    with pytest.raises(weights.ChecksumMismatch) as err:
        weights.import_module_files("m", stick, force=True, show=False)
    # The file and where it came from; never the temporary it went through, which is gone.
    assert str(err.value) == f"a.bin from {stick / 'a.bin'}: size 1501 != expected 1500"
    assert (folder / "a.bin").read_bytes() == A
    assert sorted(os.listdir(folder)) == ["a.bin", "s.tar", "s.tar.extracted", "s.tar.gz"]
    assert capsys.readouterr().err == ""


# ------------------------------------------------------------ purge

def test_purge_frees_only_the_module_cache(module, wroot, cache):
    folder = module({"a.bin": _entry(A)}, other={})
    (folder / "sub").mkdir(parents=True)
    (folder / "a.bin").write_bytes(b"12345")
    (folder / "sub" / "x").write_bytes(b"123")
    (folder / "a.bin.99.part").write_bytes(b"12")
    (folder / "link").symlink_to(wroot)
    other = cache / "v1" / "other"
    other.mkdir()
    (other / "o").write_bytes(b"1")
    (wroot / "m").mkdir(parents=True)
    (wroot / "m" / "a.bin").write_bytes(A)
    assert weights.purge(["gone"]) == 0
    assert weights.purge([]) == 0
    assert weights.purge(["m"]) == 10
    assert not folder.exists() and (other / "o").exists() and (wroot / "m" / "a.bin").exists()
    stale = cache / "v1" / "stale"
    stale.mkdir()
    (stale / "s").write_bytes(b"12")
    assert weights.purge() == 1  # every module the manifest lists; 'stale' is not one
    assert weights.purge(("stale",), "") == 2


@pytest.mark.parametrize("modules, model_set", [
    ([""], None), (["."], None), ([".."], None), (["a/b"], None), (["../v1"], None),
    (["m", "/etc"], None), (["m"], ".."), (["m"], "a/b"), (["m"], "."), ([None], None),
])
def test_purge_refuses_keys_that_are_not_plain_names(module, cache, modules, model_set):
    folder = module({})
    folder.mkdir(parents=True)
    (folder / "keep").write_bytes(b"k")
    with pytest.raises(ValueError):
        weights.purge(modules, model_set)
    assert (folder / "keep").exists()


def test_purge_refuses_a_single_key_given_as_text(module, cache):
    folder = module({})
    folder.mkdir(parents=True)
    with pytest.raises(TypeError, match="modules must be a list"):
        weights.purge("m")
    assert folder.exists()


@pytest.mark.parametrize("variable, inside", [
    ("OXBEL_WEIGHTS_DIR", "."), ("OXBEL_WEIGHTS_DIR", "hand"), ("OXBEL_WEIGHTS_DIR", ".."),
    ("OXBEL_ARTIFACTS_DIR", "."), ("OXBEL_ARTIFACTS_DIR", "products"), ("OXBEL_ARTIFACTS_DIR", ".."),
])
def test_purge_leaves_weights_placed_by_hand_and_products_that_share_the_cache(module, cache, monkeypatch,
                                                                              variable, inside):
    """A weights folder or an artefact root set inside the cache: purging the module folder that holds it (or is
    one of its module folders) would delete what the cache does not own."""
    folder = module({})
    root = (folder / inside).resolve()
    monkeypatch.setenv(variable, str(root))
    (root / "m").mkdir(parents=True, exist_ok=True)
    (root / "m" / "precious").write_bytes(b"p")
    with pytest.raises(ValueError, match=f"refusing to purge {folder}: "):
        weights.purge(["m"])
    assert (root / "m" / "precious").read_bytes() == b"p"


def test_purge_refuses_a_module_folder_leading_out_of_the_cache(module, cache, tmp_path):
    module({})
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "precious").write_bytes(b"p")
    (cache / "v1").mkdir(parents=True)
    (cache / "v1" / "m").symlink_to(elsewhere)
    with pytest.raises(ValueError, match="not inside"):
        weights.purge(["m"])
    assert (elsewhere / "precious").exists()
