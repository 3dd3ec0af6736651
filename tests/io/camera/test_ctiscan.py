import logging
import os
import sys
from pathlib import Path

import pytest

from oxbel.io.camera import ctiscan

ENV64, ENV32 = "GENICAM_GENTL64_PATH", "GENICAM_GENTL32_PATH"
SHIPPED = ctiscan._VENDOR_GLOBS


@pytest.fixture(autouse=True)
def clean(monkeypatch):
    """No registration variable and no vendor folders unless a test sets them."""
    monkeypatch.delenv(ENV64, raising=False)
    monkeypatch.delenv(ENV32, raising=False)
    monkeypatch.setattr(ctiscan, "_VENDOR_GLOBS", {})


def touch(path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"")
    return path


def records(*pairs):
    return [{"vendor": vendor, "path": str(path)} for vendor, path in pairs]


@pytest.fixture
def folder(tmp_path) -> Path:
    """b.cti, a.cti, notes.txt, a folder named d.cti and sub/c.cti."""
    root = tmp_path / "producers"
    for name in ("b.cti", "a.cti", "notes.txt", "sub/c.cti"):
        touch(root / name)
    (root / "d.cti").mkdir()
    return root


# ------------------------------------------------------------- explicit path


def test_explicit_folder_gives_its_own_cti_entries_in_order(folder, monkeypatch, tmp_path):
    monkeypatch.setenv(ENV64, str(touch(tmp_path / "env" / "e.cti").parent))
    # Entries of the folder are not tested for being files; its sub-folders are not searched.
    assert ctiscan.discover_producers(str(folder)) == records(
        ("config", folder / "a.cti"), ("config", folder / "b.cti"), ("config", folder / "d.cti"))


@pytest.mark.parametrize("name", ["x.cti", "producer.so", "no_extension"])
def test_explicit_file_of_any_extension_is_used_alone(name, tmp_path, monkeypatch, folder):
    monkeypatch.setenv(ENV64, str(folder))
    producer = touch(tmp_path / name)
    assert ctiscan.discover_producers(str(producer)) == records(("config", producer))


def test_explicit_path_text_is_the_hosts_normal_form(tmp_path, monkeypatch):
    producer = touch(tmp_path / "a" / "p.cti")
    monkeypatch.chdir(tmp_path)
    assert ctiscan.discover_producers("a//./p.cti") == records(("config", "a/p.cti"))
    # ".." is kept, not resolved.
    (tmp_path / "b").mkdir()
    assert ctiscan.discover_producers(f"{tmp_path}/b/../a/") == [
        {"vendor": "config", "path": f"{tmp_path}/b/../a/p.cti"}]
    assert producer.exists()


def broken_link(tmp_path):
    link = tmp_path / "dangling.cti"
    link.symlink_to(tmp_path / "gone.cti")
    return str(link)


@pytest.mark.parametrize("given", [
    lambda tmp: str(tmp / "missing.cti"),
    broken_link,
    lambda tmp: str(tmp) + "/nul\0.cti",
    lambda tmp: str(touch(tmp / "empty" / "readme.txt").parent),
])
def test_explicit_path_without_producer_warns_and_does_not_fall_back(given, tmp_path, folder, monkeypatch,
                                                                     caplog):
    monkeypatch.setenv(ENV64, str(folder))
    cti_path = given(tmp_path)
    with caplog.at_level(logging.WARNING, logger="oxbel.camera.gentl"):
        assert ctiscan.discover_producers(cti_path) == []
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        ("oxbel.camera.gentl", f"no producer found at the given cti_path: {cti_path}")]


@pytest.mark.parametrize("cti_path", [None, ""])
def test_no_explicit_path_searches_the_variable(cti_path, folder, monkeypatch):
    monkeypatch.setenv(ENV64, str(folder))
    assert [r["path"] for r in ctiscan.discover_producers(cti_path)] == [
        str(folder / n) for n in ("a.cti", "b.cti", "d.cti")]


# --------------------------------------------------------- registration variable


def test_variable_entries_are_stripped_skipped_and_kept_in_order(tmp_path, monkeypatch):
    first = touch(tmp_path / "one" / "z.cti")
    second = touch(tmp_path / "two words" / "a.cti")
    file_entry = touch(tmp_path / "direct.cti")
    value = os.pathsep.join([
        f'  "{first.parent}"  ', "", "   ", '""', str(file_entry), str(tmp_path / "missing"),
        f' "{second.parent}"',
    ])
    monkeypatch.setenv(ENV64, value)
    assert ctiscan.discover_producers() == records((f"env:{ENV64}", first), (f"env:{ENV64}", second))


@pytest.mark.parametrize("maxsize, read, ignored", [
    (2**63 - 1, ENV64, ENV32),
    (2**31 - 1, ENV32, ENV64),
])
def test_variable_of_the_process_bitness_is_read_at_call_time(maxsize, read, ignored, tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "maxsize", maxsize)
    monkeypatch.setenv(read, str(touch(tmp_path / "read" / "r.cti").parent))
    monkeypatch.setenv(ignored, str(touch(tmp_path / "ignored" / "i.cti").parent))
    assert ctiscan.discover_producers() == records((f"env:{read}", tmp_path / "read" / "r.cti"))


# ----------------------------------------------------------- vendor patterns


def test_vendor_patterns(tmp_path, monkeypatch):
    root = tmp_path / "opt"
    touch(root / "ids-peak1" / "top.cti")
    touch(root / "ids-peak1" / "lib" / "deep" / "low.cti")
    (root / "ids-peak1" / "folder.cti").mkdir()
    # A link loop under a "**" folder must not keep the walk going for ever.
    (root / "ids-peak1" / "loop").symlink_to(root / "ids-peak1")
    touch(root / "arena" / "sub" / "a.cti")
    touch(root / "arena" / "sub-2" / "b.cti")
    shared = touch(tmp_path / "shared" / "s.cti")
    monkeypatch.setenv(ENV64, str(shared.parent))
    monkeypatch.setattr(ctiscan, "_VENDOR_GLOBS", {
        "Windows only": ["C:/Program Files/X/*.cti", "relative/*.cti"],
        "IDS": [f"{root}/ids-peak*/**/*.cti"],
        "Broken": [f"{root}/a**b/*.cti", f"{root}/arena/*/*.cti"],
        "Shared": [f"{tmp_path}/shared/*.cti", f"{str(tmp_path).upper()}/SHARED/*.cti"],
    })
    found = ctiscan.discover_producers()
    assert found == records(
        (f"env:{ENV64}", shared),
        ("IDS", root / "ids-peak1" / "lib" / "deep" / "low.cti"),
        ("IDS", root / "ids-peak1" / "top.cti"),
        # A rejected pattern empties itself alone; ordering is by component, not by text.
        ("Broken", root / "arena" / "sub" / "a.cti"),
        ("Broken", root / "arena" / "sub-2" / "b.cti"),
    )


@pytest.mark.parametrize("failure", [OSError("unreadable"), ValueError("rejected"), IndexError("matcher")])
def test_a_failing_pattern_empties_only_itself(failure, tmp_path, monkeypatch):
    good = touch(tmp_path / "good" / "g.cti")
    real_glob = Path.glob

    def glob(self, pattern):
        if "bad" in pattern:
            raise failure
        return real_glob(self, pattern)

    monkeypatch.setattr(Path, "glob", glob)
    monkeypatch.setattr(ctiscan, "_VENDOR_GLOBS", {"V": [f"{tmp_path}/bad/*.cti", f"{tmp_path}/good/*.cti"]})
    assert ctiscan.discover_producers() == records(("V", good))


def test_shipped_table_labels_and_windows_rows_on_this_host(monkeypatch):
    monkeypatch.setattr(ctiscan, "_VENDOR_GLOBS", SHIPPED)
    assert ctiscan.producer_summary()["known_vendors"] == [
        "Allied Vision Vimba", "Balluff / MATRIX VISION ImpactAcquire", "Basler pylon", "Baumer GAPI",
        "Daheng Galaxy", "Euresys eGrabber", "Hikrobot MVS", "IDS peak", "JAI SDK", "Lucid Vision Arena",
        "OMRON Sentech", "Teledyne FLIR Spinnaker"]
    if sys.platform != "win32":
        assert ctiscan._expand(SHIPPED["OMRON Sentech"][0]) == []


def test_summary(tmp_path, monkeypatch):
    producer = touch(tmp_path / "p" / "p.cti")
    monkeypatch.setenv(ENV64, str(producer.parent))
    monkeypatch.setenv(ENV32, "")
    summary = ctiscan.producer_summary()
    assert list(summary) == ["producers", "count", "genicam_env", "known_vendors", "hint"]
    assert summary["producers"] == records((f"env:{ENV64}", producer))
    assert summary["count"] == 1
    assert summary["genicam_env"] == {ENV64: str(producer.parent), ENV32: ""}
    assert summary["hint"].startswith("If there are no producers, install the camera vendor SDK (runtime).")
    monkeypatch.delenv(ENV64)
    empty = ctiscan.producer_summary()
    assert (empty["count"], empty["genicam_env"], empty["hint"]) == (0, {ENV64: None, ENV32: ""}, summary["hint"])


# ------------------------------------------------------------- real producer


@pytest.mark.parametrize("how", ["file", "folder", "variable"])
def test_finds_the_simulated_producer(how, viky, monkeypatch):
    if how == "variable":
        monkeypatch.setenv(ENV64, str(viky.parent))
        expected = records((f"env:{ENV64}", viky))
        assert ctiscan.discover_producers() == expected
    else:
        expected = records(("config", viky))
        assert ctiscan.discover_producers(str(viky if how == "file" else viky.parent)) == expected
