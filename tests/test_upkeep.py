"""`oxbel doctor`, `oxbel models` and `oxbel product` as child processes of the installed command."""

import argparse
import hashlib
import importlib.util
import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest
import yaml

from oxbel import cli
from oxbel.inspection import registry

from .conftest import child_env, oxbel_run


def with_manifest(manifest: Path, *args: str, stdout=subprocess.PIPE, **env: str) -> subprocess.CompletedProcess:
    """The command line with the weights manifest of the test (the installed one may list nothing)."""
    script = ("import pathlib, sys; from oxbel import weights; weights._MANIFEST_PATH = pathlib.Path(sys.argv[1]); "
              "from oxbel.cli import main; sys.exit(main(sys.argv[2:]))")
    return subprocess.run([sys.executable, "-c", script, str(manifest), *args], env=child_env(**env),
                          stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=60)


GOOD, CORRUPT = b"weights of the good file", b"weights of the other file"


@pytest.fixture
def manifest(tmp_path) -> Path:
    files = {name: {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
             for name, data in (("good.onnx", GOOD), ("other.onnx", CORRUPT))}
    path = tmp_path / "weights_manifest.json"
    path.write_text(json.dumps({"sets": {"v1": {"repo": "x/y", "tag": "t", "modules": {"detect": {"files": files}}}}}))
    return path


def test_doctor_reports_this_machine(tmp_path):
    done = oxbel_run("doctor", OXBEL_CONFIG=str(tmp_path / "site.yaml"))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    genicam = importlib.util.find_spec("harvesters") is not None
    assert any(line.startswith("[ok] genicam" if genicam else "[--] genicam") for line in lines)
    assert any(line.startswith(("[ok] ocr", "[--] ocr", "[!!] ocr")) for line in lines)
    assert f"site.yaml    {tmp_path / 'site.yaml'}" in done.stdout
    # This build does not train duduz: said as such, and no install is advised that could not make it train.
    assert "[--] train    duduz training, needs PyTorch: not part of this build (see duduz below)" in lines
    assert lines[-1] == f"duduz: {registry.NOT_IN_THIS_BUILD['duduz']}"
    assert "oxbel[train]" not in done.stdout and "models link" not in done.stdout
    # Nor are the folders of its training assets listed, as if they were looked for.
    assert "duduz assets" not in done.stdout and "MISSING" not in done.stdout


@pytest.fixture
def with_duduz(monkeypatch):
    """A build that holds the duduz training pipeline."""
    monkeypatch.delitem(registry.NOT_IN_THIS_BUILD, "duduz")


def test_doctor_sends_for_pytorch_itself_which_the_train_extra_leaves_out(tmp_path, monkeypatch, capsys, with_duduz):
    from oxbel import upkeep

    monkeypatch.setenv("OXBEL_CONFIG", str(tmp_path / "site.yaml"))
    monkeypatch.setitem(sys.modules, "torch", None)
    real_version = upkeep._version
    monkeypatch.setattr(upkeep, "_version", lambda name: None if name == "torch" else real_version(name))
    assert upkeep.cmd_doctor(None) == 0
    out = capsys.readouterr().out
    assert "fix: install a CUDA build of PyTorch from https://pytorch.org/get-started/locally/, " \
           'then: pip install "oxbel[train]"' in out, out
    assert "missing PyTorch (a CUDA build from https://pytorch.org/get-started/locally/)" in out


class _Tesseract:
    """pytesseract as the reader holds it, on a machine with Tesseract and its English data."""

    @staticmethod
    def get_tesseract_version():
        return "5.3.0"

    @staticmethod
    def get_languages(config=""):
        return ["eng", "osd"]


@pytest.mark.parametrize("distributions, easyocr, tesseract, shown", [
    (["pytesseract"], False, True,
     ["[ok] ocr      OCR: Tesseract 5.3.0 in use (language data: eng, osd)",
      "        optional: EasyOCR, which needs PyTorch: pip install easyocr"]),
    (["pytesseract", "easyocr"], True, True, ["[ok] ocr      OCR: EasyOCR 1.7.2 in use, Tesseract as well"]),
    (["easyocr"], True, False, ["[ok] ocr      OCR: EasyOCR 1.7.2 in use"]),
    (["pytesseract"], False, False,
     ["[!!] ocr      OCR: no engine answers: Tesseract is not installed or not on PATH",
      "        fix: install Tesseract with its English data (Debian: tesseract-ocr tesseract-ocr-eng)"]),
    ([], False, False, ["[--] ocr      OCR: not installed", '        fix: apt-get install tesseract-ocr '
                        'tesseract-ocr-eng, then pip install "oxbel[tesseract]" (EasyOCR instead, with PyTorch: '
                        'pip install "oxbel[ocr]")']),
])
def test_doctor_names_the_ocr_engine_in_use(tmp_path, monkeypatch, capsys, distributions, easyocr, tesseract, shown):
    from oxbel import upkeep
    from oxbel.inspection.modules.ocr import reader

    monkeypatch.setenv("OXBEL_CONFIG", str(tmp_path / "site.yaml"))
    real_version = upkeep._version
    versions = {"pytesseract": "0.3.13", "easyocr": "1.7.2"}
    monkeypatch.setattr(upkeep, "_version", lambda name: versions[name] if name in distributions
                        else None if name in versions else real_version(name))
    monkeypatch.setattr(reader, "_HAS_EASYOCR", easyocr)
    monkeypatch.setattr(reader, "_HAS_TESSERACT", tesseract)
    monkeypatch.setattr(reader, "_pytesseract", _Tesseract if tesseract else None)
    upkeep.cmd_doctor(None)
    lines = capsys.readouterr().out.splitlines()
    start = next(i for i, line in enumerate(lines) if line[5:].startswith("ocr "))
    assert lines[start:start + len(shown)] == shown
    assert not lines[start + len(shown)].startswith("        ")


@pytest.mark.parametrize("text, error", [
    ("io: [1]\n", "'io' must be a mapping"),
    ("site:\n  line: L3\nduduz: {sam_dir: [\n", "is not valid YAML"),
])
def test_doctor_fails_on_a_site_yaml_it_cannot_read(tmp_path, text, error):
    site = tmp_path / "site.yaml"
    site.write_text(text)
    done = oxbel_run("doctor", OXBEL_CONFIG=str(site))
    assert done.returncode == 1 and f"[!!] site.yaml    {site}" in done.stdout
    # Said once, where it is; everything else is still checked, to the end.
    assert (done.stdout + done.stderr).count(error) == 1 and done.stderr == ""
    assert "  artifacts    (unknown: site.yaml cannot be read)" in done.stdout
    assert "model weights:\n[--] not checked" in done.stdout and "[ok] core" in done.stdout
    assert done.stdout.rstrip().splitlines()[-1].startswith("duduz: this build holds no duduz training pipeline")


def assets(root: Path) -> Path:
    for folder in ("pretrained_models", "logic", "imagenette2/train", "models"):
        (root / folder).mkdir(parents=True)
    (root / "models" / "teacher_medium.pth").write_bytes(b"t")
    return root


def test_models_link_writes_nothing_in_this_build(tmp_path):
    site = tmp_path / "site.yaml"
    site.write_text("site:\n  line: L3\n")
    done = oxbel_run("models", "link", str(assets(tmp_path / "assets")), OXBEL_CONFIG=str(site))
    assert (done.returncode, done.stdout) == (1, "") and site.read_text() == "site:\n  line: L3\n"
    assert done.stderr == f"[!!] models link: nothing was written: {registry.NOT_IN_THIS_BUILD['duduz']}\n"


def test_models_link_writes_the_four_paths_and_doctor_says_where_they_came_from(tmp_path, monkeypatch, capsys,
                                                                                   with_duduz):
    from oxbel import upkeep

    site = tmp_path / "site.yaml"
    site.write_text("site:\n  line: L3\n")
    monkeypatch.setenv("OXBEL_CONFIG", str(site))
    root = assets(tmp_path / "assets")
    assert upkeep.cmd_models_link(argparse.Namespace(folder=str(root))) == 0
    saved = yaml.safe_load(site.read_text())
    assert saved["site"] == {"line": "L3"}
    assert saved["duduz"] == {"sam_dir": str(root / "pretrained_models"),
                              "teacher": str(root / "models" / "teacher_medium.pth"),
                              "imagenet_dir": str(root / "imagenette2" / "train"),
                              "logic_ckpt_dir": str(root / "logic")}

    monkeypatch.setenv("OXBEL_DUDUZ_CKPT", str(tmp_path))
    capsys.readouterr()
    upkeep.cmd_doctor(None)
    out = capsys.readouterr().out
    assert f"sam_dir         {root / 'pretrained_models'}  (from site.yaml)" in out
    assert f"logic_ckpt_dir  {tmp_path}  (from OXBEL_DUDUZ_CKPT)" in out
    assert "MISSING" not in out


def test_models_link_writes_nothing_when_an_asset_is_missing(tmp_path, monkeypatch, capsys, with_duduz):
    from oxbel import upkeep

    site = tmp_path / "site.yaml"
    site.write_text("site: {}\n")
    monkeypatch.setenv("OXBEL_CONFIG", str(site))
    root = assets(tmp_path / "assets")
    (root / "models" / "teacher_medium.pth").unlink()
    assert upkeep.cmd_models_link(argparse.Namespace(folder=str(root))) == 1
    assert site.read_text() == "site: {}\n"
    assert capsys.readouterr().err.strip() == f"[!!] models link: {root} lacks models/teacher*.pth; nothing was written"


def test_models_status_and_verify_find_a_corrupt_file(tmp_path, manifest):
    weights_root = tmp_path / "wroot"
    (weights_root / "detect").mkdir(parents=True)
    (weights_root / "detect" / "good.onnx").write_bytes(GOOD)
    (weights_root / "detect" / "other.onnx").write_bytes(b"damaged on the USB stick")
    env = {"OXBEL_WEIGHTS_DIR": str(weights_root), "OXBEL_CACHE_DIR": str(tmp_path / "cache")}

    status = with_manifest(manifest, "models", "status", **env)
    assert status.returncode == 0 and "[!!] detect: damaged files" in status.stdout
    assert f"other.onnx{24:>35,}  {weights_root / 'detect' / 'other.onnx'}  DAMAGED: the manifest says 25 bytes" \
        in status.stdout

    verify = with_manifest(manifest, "models", "verify", **env)
    assert verify.returncode == 1
    assert "[ok] detect/good.onnx" in verify.stdout
    assert verify.stderr.startswith(f"[!!] detect/other.onnx at {weights_root / 'detect' / 'other.onnx'}: ")
    assert "fix: oxbel models import <folder with the file>  or, online: oxbel models download --module detect " \
           "--force" in verify.stderr

    # The copy by hand is found before the cache: an import cannot mend it, and must not say it did.
    good = tmp_path / "stick"
    good.mkdir()
    (good / "good.onnx").write_bytes(GOOD)
    (good / "other.onnx").write_bytes(CORRUPT)
    imported = with_manifest(manifest, "models", "import", str(good), **env)
    assert imported.returncode == 1 and "[ok]" not in imported.stdout
    assert imported.stderr.startswith(f"[!!] detect: other.onnx at {weights_root / 'detect' / 'other.onnx'} is 24 "
                                      f"bytes where the manifest says 25")
    assert f"fix: replace or remove {weights_root / 'detect' / 'other.onnx'}" in imported.stderr


@pytest.mark.parametrize("damaged", [b"cut short", b"weights of the wrong file"], ids=["size", "digest"])
def test_a_damaged_file_in_the_cache_shows_and_an_offline_import_repairs_it(tmp_path, manifest, damaged):
    cached = tmp_path / "cache" / "models" / "v1" / "detect"
    cached.mkdir(parents=True)
    (cached / "good.onnx").write_bytes(GOOD)
    (cached / "other.onnx").write_bytes(damaged)
    env = {"OXBEL_WEIGHTS_DIR": str(tmp_path / "wroot"), "OXBEL_CACHE_DIR": str(tmp_path / "cache"),
           "OXBEL_CONFIG": str(tmp_path / "site.yaml")}
    if len(damaged) != len(CORRUPT):
        # Lookup stays cheap: a size that differs shows without hashing; the same size needs verify.
        status = with_manifest(manifest, "models", "status", **env)
        assert "[!!] detect: damaged files" in status.stdout
        assert f"other.onnx{len(damaged):>35,}  {cached / 'other.onnx'}  DAMAGED" in status.stdout
        doctor = with_manifest(manifest, "doctor", **env)
        assert f"[!!] detect: damaged: other.onnx at {cached / 'other.onnx'} is {len(damaged)} bytes where the " \
               f"manifest says 25\n        fix: oxbel models import <folder with the file>" in doctor.stdout

    stick = tmp_path / "stick"
    stick.mkdir()
    (stick / "good.onnx").write_bytes(GOOD)
    (stick / "other.onnx").write_bytes(CORRUPT)
    imported = with_manifest(manifest, "models", "import", str(stick), **env)
    assert imported.returncode == 0, imported.stderr
    assert (cached / "other.onnx").read_bytes() == CORRUPT
    assert imported.stdout == f"[ok] detect: imported into {cached} (replaced the damaged other.onnx)\n"
    assert with_manifest(manifest, "models", "verify", **env).returncode == 0


@pytest.mark.parametrize("brought, wrong", [
    (CORRUPT + b"!", "size 26 != expected 25"),
    (CORRUPT[:-1] + b"!", f"sha256 {hashlib.sha256(CORRUPT[:-1] + b'!').hexdigest()[:16]}\u2026 != expected "
                          f"{hashlib.sha256(CORRUPT).hexdigest()[:16]}\u2026"),
], ids=["size", "digest"])
def test_an_import_of_a_wrong_file_names_the_file_and_where_it_came_from(tmp_path, manifest, brought, wrong):
    stick = tmp_path / "stick"
    (stick / "detect").mkdir(parents=True)
    (stick / "good.onnx").write_bytes(GOOD)
    (stick / "detect" / "other.onnx").write_bytes(brought)
    done = with_manifest(manifest, "models", "import", str(stick), OXBEL_WEIGHTS_DIR=str(tmp_path / "wroot"),
                         OXBEL_CACHE_DIR=str(tmp_path / "cache"))
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"[!!] detect: other.onnx from {stick / 'detect' / 'other.onnx'}: {wrong}\n"


def test_models_download_from_a_mirror_folder(tmp_path, manifest):
    mirror = tmp_path / "mirror"
    mirror.mkdir()
    (mirror / "good.onnx").write_bytes(GOOD)
    (mirror / "other.onnx").write_bytes(CORRUPT)
    cache = tmp_path / "cache"
    env = {"OXBEL_WEIGHTS_DIR": str(tmp_path / "wroot"), "OXBEL_CACHE_DIR": str(cache),
           "OXBEL_WEIGHTS_BASE_URL": mirror.as_uri()}
    done = with_manifest(manifest, "models", "download", "--module", "detect", "--mirror", **env)
    assert done.returncode == 0, done.stderr
    placed = cache / "models" / "v1" / "detect"
    assert (placed / "good.onnx").read_bytes() == GOOD and (placed / "other.onnx").read_bytes() == CORRUPT
    assert with_manifest(manifest, "models", "verify", **env).returncode == 0


@pytest.mark.parametrize("args", [["download", "--mirror"], ["import", "MIRROR"], ["verify"]])
def test_models_commands_end_quietly_when_the_reader_has_gone(tmp_path, manifest, args):
    # `oxbel models verify | head -1`: each file is fine; none may be reported as failed.
    mirror = tmp_path / "mirror"
    mirror.mkdir()
    (mirror / "good.onnx").write_bytes(GOOD)
    (mirror / "other.onnx").write_bytes(CORRUPT)
    env = {"OXBEL_WEIGHTS_DIR": str(tmp_path / "wroot"), "OXBEL_CACHE_DIR": str(tmp_path / "cache"),
           "OXBEL_WEIGHTS_BASE_URL": mirror.as_uri()}
    if args[0] == "verify":
        assert with_manifest(manifest, "models", "download", **env).returncode == 0
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = with_manifest(manifest, "models", *[str(mirror) if a == "MIRROR" else a for a in args],
                             stdout=write_end, **env)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (cli.CLOSED_PIPE_STATUS, "")


@pytest.mark.parametrize("args, message", [
    (["download", "--module", "nope"], "[!!] models download: unknown module 'nope'; the manifest knows: detect\n"
                                       "        fix: place its files by hand in WROOT/nope; a file placed there "
                                       "counts as present"),
    (["import", "/nonexistent-weights"], "[!!] models import: no such folder: /nonexistent-weights"),
])
def test_models_refusals_say_what_works(tmp_path, manifest, args, message):
    done = with_manifest(manifest, "models", *args, OXBEL_CACHE_DIR=str(tmp_path / "cache"),
                         OXBEL_WEIGHTS_DIR=str(tmp_path / "wroot"))
    assert done.returncode == 1 and done.stderr.strip() == message.replace("WROOT", str(tmp_path / "wroot"))


def test_the_models_of_this_build_name_no_command_that_cannot_bring_them(tmp_path):
    """This build's manifest lists no module: neither a download nor an import brings a backbone or a detector,
    and each says where a file placed by hand goes instead."""
    stick = tmp_path / "stick"
    (stick / "patchcore").mkdir(parents=True)
    (stick / "patchcore" / "facebook__dinov2-small.onnx").write_bytes(b"onnx")
    wroot = tmp_path / "wroot"
    download = oxbel_run("models", "download", "--module", "patchcore", OXBEL_WEIGHTS_DIR=str(wroot))
    assert (download.returncode, download.stderr) == (1, (
        "[!!] models download: unknown module 'patchcore'; the manifest knows: none\n"
        f"        fix: place its files by hand in {wroot / 'patchcore'}; a file placed there counts as present\n"))
    imported = oxbel_run("models", "import", str(stick), OXBEL_WEIGHTS_DIR=str(wroot))
    assert (imported.returncode, imported.stderr) == (1, (
        f"[!!] models import: this build's weights manifest lists no module, so nothing can be imported from "
        f"{stick}\n        fix: place its files by hand in {wroot / '<module>'}; a file placed there counts as "
        f"present\n"))


def test_models_purge_empties_the_cache_and_leaves_what_was_placed_by_hand(tmp_path):
    cache, wroot = tmp_path / "cache", tmp_path / "wroot"
    env = {"OXBEL_CACHE_DIR": str(cache), "OXBEL_WEIGHTS_DIR": str(wroot)}
    sets = cache / "models" / "v1"
    for path, data in ((sets / "patchcore" / "a.onnx", b"12345"), (sets / "stale" / "sub" / "b", b"123"),
                       (wroot / "patchcore" / "a.onnx", b"12345")):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    assert oxbel_run("models", "purge", "--module", "gone", **env).stdout.startswith(
        f"[--] gone: 0 bytes freed (no folder {sets / 'gone'})\n")
    done = oxbel_run("models", "purge", **env)  # every module folder, also one the manifest never listed
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[:2] == ["[ok] patchcore: 5 bytes freed", "[ok] stale: 3 bytes freed"]
    assert list(sets.iterdir()) == [] and (wroot / "patchcore" / "a.onnx").read_bytes() == b"12345"
    assert oxbel_run("models", "purge", **env).stdout.startswith(f"[--] nothing to purge: {sets} holds no module")
    helped = oxbel_run("models", "purge", "--help")
    assert helped.returncode == 0 and "--module MODULE" in helped.stdout and "placed by hand" in helped.stdout


@pytest.mark.parametrize("args, hand, said", [
    (["--module", "../v1"], "wroot", "[!!] models purge: ../v1: invalid module key '../v1' for purge"),
    ([], "cache/models/v1/detect/hand", "[!!] models purge: detect: refusing to purge "),
])
def test_models_purge_refuses_what_the_cache_does_not_own(tmp_path, args, hand, said):
    cache = tmp_path / "cache"
    kept = tmp_path / hand / "detect" / "a.onnx"
    kept.parent.mkdir(parents=True)
    kept.write_bytes(b"w")
    done = oxbel_run("models", "purge", *args, OXBEL_CACHE_DIR=str(cache), OXBEL_WEIGHTS_DIR=str(tmp_path / hand))
    assert done.returncode == 1 and done.stderr.startswith(said), done.stderr
    assert kept.read_bytes() == b"w"


def test_models_download_from_an_unreachable_mirror(tmp_path, manifest):
    done = with_manifest(manifest, "models", "download", "--module", "detect",
                         OXBEL_CACHE_DIR=str(tmp_path / "cache"), OXBEL_WEIGHTS_DIR=str(tmp_path / "w"),
                         OXBEL_WEIGHTS_BASE_URL=(tmp_path / "no-such-mirror").as_uri())
    assert done.returncode == 1 and done.stderr.startswith("[!!] detect: could not fetch 'good.onnx' from any source:\n")
    # The reasons after the colon, and the way out for a PC without a network.
    assert f"{(tmp_path / 'no-such-mirror').as_uri()}/good.onnx" in done.stderr
    assert done.stderr.endswith("offline? use `oxbel models import <folder>`\n")
    assert not any((tmp_path / "cache").rglob("*.onnx"))


# ------------------------------------------------------------------ product packages

@pytest.fixture
def taught_root(tmp_path):
    from oxbel.inspection.registry import load_builtin_modules
    from oxbel.inspection.service import InspectionService
    from oxbel.management.product import ProductStore

    from .api.conftest import part

    load_builtin_modules()
    root = tmp_path / "root-a"
    store = ProductStore(root)
    store.create("p1", {"modules": ["anomaly"]})
    InspectionService(store, root).teach("p1", [part(seed) for seed in range(10, 22)])
    return root


def tree(root: Path) -> list:
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")) if root.exists() else []


def test_a_product_moves_to_a_second_root(tmp_path, taught_root):
    package = tmp_path / "line-a.zip"
    done = oxbel_run("product", "export", "p1", "-o", str(package), OXBEL_ARTIFACTS_DIR=str(taught_root))
    assert done.returncode == 0 and done.stdout.startswith(f"[ok] exported p1 to {package}"), done.stderr
    second = tmp_path / "root-b"
    done = oxbel_run("product", "import", str(package), "--as", "p2", OXBEL_ARTIFACTS_DIR=str(second))
    assert done.returncode == 0, done.stderr
    assert (second / "products" / "p2" / "models").is_dir()
    # The copy names the id it was imported under: the product list and the PLC's register read it there.
    assert json.loads((second / "products" / "p2" / "product.json").read_text())["id"] == "p2"
    again = oxbel_run("product", "import", str(package), "--as", "p2", OXBEL_ARTIFACTS_DIR=str(second))
    assert again.returncode == 1 and again.stderr.startswith("[!!] product import")
    forced = oxbel_run("product", "import", str(package), "--as", "p2", "--force", OXBEL_ARTIFACTS_DIR=str(second))
    assert forced.returncode == 0, forced.stderr


def test_an_import_under_an_id_with_a_control_character_is_refused(tmp_path, taught_root):
    package = tmp_path / "line-a.zip"
    exported = oxbel_run("product", "export", "p1", "-o", str(package), OXBEL_ARTIFACTS_DIR=str(taught_root))
    assert exported.returncode == 0, exported.stderr
    second = tmp_path / "root-b"
    done = oxbel_run("product", "import", str(package), "--as", "p2\tb", OXBEL_ARTIFACTS_DIR=str(second))
    assert done.returncode == 1 and "product id 'p2\\tb' holds the control character '\\t'" in done.stderr
    assert not (second / "products" / "p2\tb").exists()


def test_product_export_into_a_folder_writes_the_id_named_package(tmp_path, taught_root):
    shelf = tmp_path / "usb"
    shelf.mkdir()
    done = oxbel_run("product", "export", "p1", "-o", str(shelf), OXBEL_ARTIFACTS_DIR=str(taught_root))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"[ok] exported p1 to {shelf / 'p1.zip'} (")
    assert zipfile.ZipFile(shelf / "p1.zip").testzip() is None and [p.name for p in shelf.iterdir()] == ["p1.zip"]


@pytest.mark.parametrize("args, why", [
    (["export", "p1", "-o", ""], "argument -o/--output: must not be empty"),
    (["import", "{tmp}/p1.zip", "--as", ""], "argument --as: must not be empty"),
])
def test_product_empty_names_are_usage_errors(tmp_path, taught_root, args, why):
    (tmp_path / "p1.zip").write_bytes(b"")
    done = oxbel_run("product", *[a.format(tmp=tmp_path) for a in args], OXBEL_ARTIFACTS_DIR=str(taught_root))
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines()[-1] == f"oxbel product {args[0]}: error: {why}"


def hostile(path: Path) -> Path:
    """A well-formed package whose one listed file would land outside the product folder."""
    data = b"x"
    files = {"../../escaped.txt": {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}}
    manifest = {"format": 1, "oxbel": "0.1.0", "product_id": "evil", "with_images": False, "files": files}
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("oxbel-product.json", json.dumps(manifest, indent=2))
        archive.writestr("../../escaped.txt", data)
    return path


@pytest.mark.parametrize("args, fragment", [
    (["export", "nosuch", "-o", "{tmp}/x.zip"], "[!!] product export nosuch: "),
    (["import", "{tmp}/missing.zip"], "[!!] product import: no such file: {tmp}/missing.zip"),
    (["import", "{tmp}"], "[!!] product import: {tmp} is a folder: give the package file (.zip) that "
                          "`oxbel product export` wrote\n"),
    (["import", "{tmp}/damaged.zip"], "[!!] product import {tmp}/damaged.zip: "),
    (["import", "{tmp}/hostile.zip"], "[!!] product import {tmp}/hostile.zip: "),
])
def test_product_refusals_write_nothing(tmp_path, taught_root, args, fragment):
    (tmp_path / "damaged.zip").write_bytes(b"PK\x03\x04 this is not a whole zip")
    hostile(tmp_path / "hostile.zip")
    second = tmp_path / "root-b"
    before = tree(taught_root)
    done = oxbel_run("product", *[a.format(tmp=tmp_path) for a in args], OXBEL_ARTIFACTS_DIR=str(
        taught_root if args[0] == "export" else second))
    assert done.returncode == 1
    assert done.stderr.startswith(fragment.format(tmp=tmp_path))
    assert [line for line in done.stderr.splitlines() if not line.startswith("        ")] == [done.stderr.splitlines()[0]]
    assert tree(second) == [] or tree(second) == ["products"]
    assert tree(taught_root) == before and not (tmp_path / "x.zip").exists()
    assert not (tmp_path / "escaped.txt").exists()


def test_doctor_and_models_status_say_which_model_files_the_lookup_finds(tmp_path):
    wroot, cache = tmp_path / "wroot", tmp_path / "cache"
    (wroot / "detect").mkdir(parents=True)
    (wroot / "detect" / "dfine_m_coco.onnx").write_bytes(b"x" * 1234)
    (wroot / "detect" / "labels_v2.onnx").write_bytes(b"x")
    env = {"OXBEL_WEIGHTS_DIR": str(wroot), "OXBEL_CACHE_DIR": str(cache), "OXBEL_CONFIG": str(tmp_path / "site.yaml")}
    backbone = "facebook__dinov2-small.onnx"
    for args in (["doctor"], ["models", "status"]):
        lines = oxbel_run(*args, **env).stdout.splitlines()
        at = lines.index(f"[ok] detector: dfine_m_coco.onnx, 1,234 bytes, at {wroot / 'detect' / 'dfine_m_coco.onnx'}")
        assert lines[at + 1] == "        also placed there: labels_v2.onnx", lines
        at = lines.index(f"[--] patchcore backbone: {backbone} is not placed: the module patchcore cannot teach or "
                         f"inspect")
        assert lines[at + 1:at + 4] == ["        looked in:", f"          {wroot / 'patchcore' / backbone}",
                                        f"          {cache / 'models' / 'v1' / 'patchcore' / backbone}"], lines
        assert lines[at + 4].startswith("        fix: place the file by hand at one of these paths (see ")


@pytest.mark.parametrize("language, download, link", [
    ([], "nothing to download in this build", "links nothing in this build"),
    (["--ko"], "이 빌드에는 내려받을 것이 없다", "이 빌드에서는 아무것도 연결하지 않는다"),
])
def test_the_models_help_says_this_build_downloads_and_links_nothing(language, download, link):
    from oxbel import weights

    # This build lists no weights and holds no duduz pipeline: the commands say so, and so does their help.
    assert weights.known_modules() == [] and "duduz" in registry.NOT_IN_THIS_BUILD
    done = oxbel_run("models", "--help", *language, COLUMNS="300")
    actions = {line.split()[0]: line for line in done.stdout.splitlines() if line.startswith("    ")}
    assert download in actions["download"] and link in actions["link"], done.stdout
