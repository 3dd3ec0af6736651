import io
import os
import stat
import tarfile
import zipfile

import pytest

from oxbel import weights

NOT_SAFE = "\n        refusing to extract. This archive is not safe."


def _zip(path, names):
    with zipfile.ZipFile(path, "w") as z:
        for name in names:
            z.writestr(name, b"zip:" + name.encode())
    return path


def _tar(path, members, mode="w:gz"):
    """members: (name, kind, payload) with kind file / dir / sym / link / chr / fifo."""
    with tarfile.open(path, mode) as t:
        for name, kind, payload in members:
            info = tarfile.TarInfo(name)
            if kind == "file":
                data = payload if isinstance(payload, bytes) else b"tar:" + name.encode()
                info.size = len(data)
                if isinstance(payload, int):
                    info.mode = payload
                t.addfile(info, io.BytesIO(data))
                continue
            info.type = {"dir": tarfile.DIRTYPE, "sym": tarfile.SYMTYPE, "link": tarfile.LNKTYPE,
                         "chr": tarfile.CHRTYPE, "fifo": tarfile.FIFOTYPE}[kind]
            if kind in ("sym", "link"):
                info.linkname = payload
            t.addfile(info)
    return path


@pytest.fixture
def box(tmp_path):
    """dest is the module folder; `outside` must never appear."""
    dest = tmp_path / "cache" / "mod"
    dest.mkdir(parents=True)
    return dest


@pytest.mark.parametrize("build", [
    lambda p: _zip(p, ["a.txt", "sub/b.txt"]),
    lambda p: _tar(p, [("a.txt", "file", None), ("sub/b.txt", "file", None)], "w:gz"),
    lambda p: _tar(p, [("a.txt", "file", None), ("sub/b.txt", "file", None)], "w:bz2"),
    lambda p: _tar(p, [("a.txt", "file", None), ("sub/b.txt", "file", None)], "w:xz"),
    lambda p: _tar(p, [("./", "dir", None), ("a.txt", "file", None), ("sub/b.txt", "file", None)], "w"),
], ids=["zip", "gz", "bz2", "xz", "plain-with-dot-entry"])
def test_formats_by_content_and_marker(box, build, capsys):
    archive = build(box / "set.bin")  # the name says nothing about the format
    weights._extract_archive(archive, box, {"sha256": "abc"}, True)
    out = box / "set"
    assert sorted(p.name for p in out.rglob("*.txt")) == ["a.txt", "b.txt"]
    assert (out / "sub" / "b.txt").read_bytes().endswith(b"sub/b.txt")
    assert (box / "set.extracted").read_text(encoding="utf-8") == "abc"
    (out / "a.txt").unlink()
    weights._extract_archive(archive, box, {"sha256": "abc"}, True)
    assert not (out / "a.txt").exists()  # skipped: the marker holds this archive's digest
    assert capsys.readouterr().err == f"    extracting -> {out}\n    already extracted -> {out}\n"


@pytest.mark.parametrize("marker, skipped", [("abc\n", True), ("old", False), (None, False)])
def test_marker_decides(box, marker, skipped):
    archive = _zip(box / "set.zip", ["a.txt"])
    out = box / "images"
    out.mkdir()
    (out / "keep.txt").write_text("mine")
    if marker is not None:
        (box / "images.extracted").write_text(marker, encoding="utf-8")
    weights._extract_archive(archive, box, {"extract_to": "images", "sha256": "abc"}, False)
    assert (out / "a.txt").exists() is not skipped
    assert (out / "keep.txt").read_text() == "mine"
    assert (box / "images.extracted").read_text(encoding="utf-8") == ("abc\n" if skipped else "abc")


def test_spec_without_digest_writes_empty_marker(box):
    archive = _tar(box / "a.tar.gz", [("x", "file", None)])
    weights._extract_archive(archive, box, {}, False)
    assert (box / "a.tar.extracted").read_text(encoding="utf-8") == ""
    (box / "a.tar" / "x").unlink()
    weights._extract_archive(archive, box, {}, False)
    assert not (box / "a.tar" / "x").exists()


def test_not_an_archive(box):
    (box / "x.bin").write_bytes(b"plain bytes" * 100)
    with pytest.raises(tarfile.ReadError):
        weights._extract_archive(box / "x.bin", box, {"sha256": "d"}, False)
    assert (box / "x").is_dir() and not (box / "x.extracted").exists()


HOSTILE = {
    "zip-parent": (lambda p: _zip(p, ["ok.txt", "../x"]), weights.WeightsError, "'../x'"),
    "zip-absolute": (lambda p: _zip(p, ["ok.txt", "/tmp/abs-x"]), weights.WeightsError, "'/tmp/abs-x'"),
    "tar-parent": (lambda p: _tar(p, [("ok.txt", "file", None), ("a/../../x", "file", None)]),
                   weights.WeightsError, "'a/../../x'"),
    "tar-absolute": (lambda p: _tar(p, [("ok.txt", "file", None), ("/tmp/abs-x", "file", None)]),
                     weights.WeightsError, "'/tmp/abs-x'"),
    "symlink-absolute": (lambda p: _tar(p, [("ok.txt", "file", None), ("l", "sym", "/etc")]),
                         tarfile.AbsoluteLinkError, None),
    "symlink-escaping": (lambda p: _tar(p, [("ok.txt", "file", None), ("sub/l", "sym", "../../x")]),
                         tarfile.LinkOutsideDestinationError, None),
    "hardlink-escaping": (lambda p: _tar(p, [("ok.txt", "file", None), ("h", "link", "../x")]),
                          tarfile.LinkOutsideDestinationError, None),
    "hardlink-absolute": (lambda p: _tar(p, [("ok.txt", "file", None), ("h", "link", "/etc/passwd")]),
                          tarfile.FilterError, None),
    "char-device": (lambda p: _tar(p, [("ok.txt", "file", None), ("dev", "chr", None)]),
                    tarfile.SpecialFileError, None),
    "fifo": (lambda p: _tar(p, [("ok.txt", "file", None), ("pipe", "fifo", None)]),
             tarfile.SpecialFileError, None),
    "link-then-through-it": (lambda p: _tar(p, [("ok.txt", "file", None), ("a", "sym", "/etc"),
                                                ("a/x", "file", None)]),
                             tarfile.AbsoluteLinkError, None),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_archive_refused_before_anything_is_written(box, case):
    build, error, quoted = HOSTILE[case]
    archive = build(box.parent / "hostile.bin")
    with pytest.raises(error) as info:
        weights._extract_archive(archive, box, {"sha256": "d"}, False)
    if quoted:
        assert str(info.value) == f"archive entry escapes the destination folder: {quoted}{NOT_SAFE}"
    assert os.listdir(box) == ["hostile"]  # the target folder, empty, and no marker
    assert os.listdir(box / "hostile") == []
    assert sorted(os.listdir(box.parent)) == ["hostile.bin", "mod"]


@pytest.mark.parametrize("case", [c for c in HOSTILE if not c.startswith("zip")])
def test_hostile_tar_refused_without_the_data_filter(box, case, monkeypatch):
    """An interpreter whose tarfile lacks the filter: the members are vetted here, never extracted unfiltered."""
    monkeypatch.delattr(tarfile, "data_filter")
    build, _, _ = HOSTILE[case]
    archive = build(box.parent / "hostile.bin")
    with pytest.raises(weights.WeightsError, match="This archive is not safe"):
        weights._extract_archive(archive, box, {"sha256": "d"}, False)
    assert os.listdir(box / "hostile") == [] and not (box / "hostile.extracted").exists()


@pytest.mark.parametrize("filtered, error", [(True, tarfile.LinkOutsideDestinationError),
                                              (False, weights.WeightsError)])
def test_link_chain_escape_is_caught_while_extracting(box, monkeypatch, filtered, error):
    # Each link looks harmless on its own; only once the first exists does the
    # second point out of the folder. The extraction itself catches it.
    if not filtered:
        monkeypatch.delattr(tarfile, "data_filter")
    archive = _tar(box.parent / "chain.tar", [("p/q/d", "sym", "../.."), ("p/q/e", "sym", "d/../.."),
                                              ("p/q/e/x", "file", None)], "w")
    with pytest.raises(error):
        weights._extract_archive(archive, box, {"sha256": "d"}, False)
    assert sorted(os.listdir(box.parent)) == ["chain.tar", "mod"]
    assert not (box / "chain.extracted").exists()


@pytest.mark.parametrize("filtered", [True, False])
def test_set_id_bits_dropped(box, monkeypatch, filtered):
    if not filtered:
        monkeypatch.delattr(tarfile, "data_filter")
    archive = _tar(box / "a.tar", [("run", "file", 0o6777)], "w")
    weights._extract_archive(archive, box, {}, False)
    mode = stat.S_IMODE((box / "a" / "run").stat().st_mode)
    assert not mode & (stat.S_ISUID | stat.S_ISGID | stat.S_ISVTX | stat.S_IWGRP | stat.S_IWOTH)


@pytest.mark.parametrize("names, ok", [
    ([".", "a/b", "a/../c"], True),
    (["a/../../x"], False),
    (["/etc/passwd"], False),
])
def test_safe_members(tmp_path, names, ok):
    if ok:
        assert weights._safe_members(names, tmp_path / "d") is None
    else:
        with pytest.raises(weights.WeightsError):
            weights._safe_members(names, tmp_path / "d")


def test_safe_members_quotes_names(tmp_path):
    with pytest.raises(weights.WeightsError) as info:
        weights._safe_members(["../it's\n"], tmp_path)
    assert str(info.value) == f'archive entry escapes the destination folder: "../it\'s\\n"{NOT_SAFE}'


def test_notices_layout(tmp_path):
    files = {
        "a.onnx": {"sha256": "x", "size": 1, "license": {"name": "Apache-2.0", "source": "https://ex/a",
                                                         "notice": "Copyright A"}},
        "b.bin": {"sha256": "x", "size": 1},
        "c.tar": {"sha256": "x", "size": 1, "license": {"source": "", "notice": "N"}},
        "d.bin": {"sha256": "x", "size": 1, "license": {}},
        "e.bin": {"sha256": "x", "size": 1, "license": {"name": 3}},
    }
    dest = tmp_path / "new" / "mod"
    weights._write_notices("patchcore", files, dest)
    assert (dest / "LICENSES.txt").read_text(encoding="utf-8") == (
        "Third-party assets used by the 'patchcore' module of oxbel.\n"
        "Each file below keeps the licence of its original author.\n"
        "\n"
        "a.onnx\n"
        "    licence : Apache-2.0\n"
        "    source  : https://ex/a\n"
        "    notice  : Copyright A\n"
        "\n"
        "c.tar\n"
        "    licence : see source\n"
        "    notice  : N\n"
        "\n"
        "e.bin\n"
        "    licence : 3\n")


def test_no_licences_no_notice_file(tmp_path):
    (tmp_path / "LICENSES.txt").write_text("earlier")
    weights._write_notices("m", {"a": {"sha256": "x", "size": 1}}, tmp_path)
    assert (tmp_path / "LICENSES.txt").read_text() == "earlier"
    weights._write_notices("m", {}, tmp_path / "none")
    assert not (tmp_path / "none").exists()
