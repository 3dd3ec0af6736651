import hashlib
import os
import threading

import pytest

from oxbel import weights


def _put(path, data=b"w"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def test_search_order_and_folders(cache, wroot, monkeypatch, tmp_path):
    cached = cache / "v1" / "detect" / "m.onnx"
    assert weights.search_paths("detect", "m.onnx") == [wroot / "detect" / "m.onnx", cached]
    assert weights.cache_dir("detect", "") == weights.cache_dir("detect") == cached.parent
    assert weights.cache_dir("detect", "v9") == cache / "v9" / "detect"
    # No weights root on disk: the cache is still found.
    _put(cached)
    assert weights.model_path("detect", "m.onnx") == cached
    # The weights root wins, even over a newer cached copy.
    _put(wroot / "detect" / "m.onnx")
    os.utime(cached)
    assert weights.model_path("detect", "m.onnx") == wroot / "detect" / "m.onnx"
    # Roots are asked at every call.
    monkeypatch.setenv("OXBEL_WEIGHTS_DIR", str(tmp_path / "elsewhere"))
    assert weights.model_path("detect", "m.onnx") == cached


def test_folder_is_no_hit_but_a_link_is(cache, wroot):
    (wroot / "detect" / "m.onnx").mkdir(parents=True)
    assert not weights.available("detect", "m.onnx")
    target = _put(cache.parent / "real.onnx")
    link = cache / "v1" / "detect" / "m.onnx"
    link.parent.mkdir(parents=True)
    link.symlink_to(target)
    assert weights.available("detect", "m.onnx")
    assert weights.model_path("detect", "m.onnx") == link


DOWNLOAD_OR_IMPORT = ("        fix: oxbel models download --module m\n"
                      "          or oxbel models import <folder>")
BY_HAND = ("        fix: place the file by hand at one of these paths (a file placed there counts as present;\n"
           "          this build's weights manifest lists no download or import of it)")


@pytest.mark.parametrize("manifest, fix", [
    (None, BY_HAND),
    ({}, BY_HAND),
    ({"m": {"files": {"other.onnx": {"sha256": "0" * 64, "size": 1}}}}, BY_HAND),
    ({"m": {"files": {"x.onnx": {"sha256": "0" * 64, "size": 1}}}}, DOWNLOAD_OR_IMPORT),
], ids=["no manifest", "no module", "another file", "listed"])
def test_not_found_message_names_a_step_that_can_bring_the_file(cache, wroot, use_manifest, manifest, fix):
    """A download or an import is named only for a file the manifest lists: for any other neither can succeed."""
    if manifest is not None:
        use_manifest({"sets": {"v1": {"repo": "a/b", "tag": "t", "modules": manifest}}})
    assert not weights.available("m", "x.onnx")
    with pytest.raises(weights.WeightsNotFound) as info:
        weights.model_path("m", "x.onnx", "")
    assert str(info.value) == (
        "'m' weights not found: x.onnx\n"
        "        looked in:\n"
        f"          {wroot}/m/x.onnx\n"
        f"          {cache}/v1/m/x.onnx\n" + fix)
    # Placed by hand at the first place, the file is found as it is.
    _put(wroot / "m" / "x.onnx")
    assert weights.model_path("m", "x.onnx") == wroot / "m" / "x.onnx"


def test_a_weights_root_that_is_not_utf8_is_named_in_the_error(monkeypatch, tmp_path):
    root = tmp_path / os.fsdecode(b"w\xff")
    monkeypatch.setenv("OXBEL_WEIGHTS_DIR", str(root))
    with pytest.raises(weights.WeightsNotFound) as info:
        weights.model_path("detect", "a.onnx")
    assert f"{root}/detect/a.onnx" in str(info.value)


@pytest.mark.parametrize("call", [
    lambda: weights.cache_dir(None),
    lambda: weights.model_path(None, "a.onnx"),
    lambda: weights.search_paths("detect", None),
])
def test_a_missing_name_is_the_hosts_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_hand_placed_file_needs_no_manifest_entry(wroot):
    placed = _put(wroot / "detect" / "dfine_m_coco.onnx", b"onnx")
    assert weights.model_path("detect", "dfine_m_coco.onnx") == placed


@pytest.mark.parametrize("data", [b"", b"x", b"0123456789" * 1000])
@pytest.mark.parametrize("chunk", [1, 7, 4096, 1 << 20])
def test_sha256_any_block_size(tmp_path, data, chunk):
    path = _put(tmp_path / "f", data)
    assert weights.sha256(path, chunk) == hashlib.sha256(data).hexdigest()


def test_sha256_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        weights.sha256(tmp_path / "gone")
    with pytest.raises(ValueError):
        weights.sha256(_put(tmp_path / "f"), 0)


def test_sha256_of_a_file_object_without_descriptor(tmp_path, monkeypatch):
    """Such a file is read through readinto, still in the given block size."""
    sizes = []
    real_open = open

    class Spy:
        def __init__(self, f):
            self.f = f

        def readinto(self, buffer):
            sizes.append(len(buffer))
            return self.f.readinto(buffer)

        def close(self):
            self.f.close()

    monkeypatch.setattr("builtins.open", lambda *a, **k: Spy(real_open(*a, **k)))
    assert weights.sha256(_put(tmp_path / "f", b"x" * 10), 4) == hashlib.sha256(b"x" * 10).hexdigest()
    assert sizes == [4, 4, 4, 4]


def test_other_threads_run_while_hashing(tmp_path):
    path = tmp_path / "big"
    with open(path, "wb") as f:
        f.truncate(16 << 20)
    ticks = 0
    stop = threading.Event()

    def spin():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        weights.sha256(path)
        during = ticks
    finally:
        stop.set()
        thread.join()
    assert during > 1000


@pytest.mark.parametrize("size, expected, message", [
    (0, None, "f.bin: size 3 != expected 0"),
    (4, None, "f.bin: size 3 != expected 4"),
    (3, "ABC", "f.bin: sha256 ba7816bf8f01cfea\u2026 != expected ABC\u2026"),
    (None, "0" * 64, "f.bin: sha256 ba7816bf8f01cfea\u2026 != expected 0000000000000000\u2026"),
    (3, hashlib.sha256(b"abc").hexdigest().upper(),
     "f.bin: sha256 ba7816bf8f01cfea\u2026 != expected BA7816BF8F01CFEA\u2026"),
])
def test_verify_mismatch(tmp_path, monkeypatch, size, expected, message):
    path = _put(tmp_path / "f.bin", b"abc")
    hashed = []
    real = weights.sha256
    monkeypatch.setattr(weights, "sha256", lambda p: hashed.append(p) or real(p))
    with pytest.raises(weights.ChecksumMismatch) as info:
        weights.verify(path, expected or hashlib.sha256(b"abc").hexdigest(), size)
    assert str(info.value) == message
    assert hashed == ([] if "size" in message else [path])  # a wrong size costs no read
    assert path.read_bytes() == b"abc"  # verify never touches the file


def test_verify_match_and_missing(tmp_path):
    path = _put(tmp_path / "f.bin", b"abc")
    assert weights.verify(str(path), hashlib.sha256(b"abc").hexdigest(), 3) is None
    assert weights.verify(path, hashlib.sha256(b"abc").hexdigest()) is None
    with pytest.raises(FileNotFoundError):
        weights.verify(tmp_path / "gone", "0" * 64, 3)
