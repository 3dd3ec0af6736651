import os
from pathlib import Path

import pytest

from oxbel import config


def test_missing_file_gives_an_empty_configuration(home):
    site = config.load_config()
    assert site.raw == {} and site.io == {}
    assert site.path == home / ".config" / "oxbel" / "site.yaml"
    assert site.artifacts_dir == home / "artifacts"
    assert not site.path.parent.exists()


def test_save_then_load_round_trip(monkeypatch, home, tmp_path):
    monkeypatch.delenv("OXBEL_ARTIFACTS_DIR")
    raw = {"site": {"artifacts_dir": str(tmp_path)},
           "io": {"camera": {"driver": "file", "params": {"path": "/imgs"}}, "sinks": []},
           "note": "한글"}
    written = config.save_raw(raw)
    assert written == home / ".config" / "oxbel" / "site.yaml"
    site = config.load_config()
    assert site.raw == raw
    assert site.io["camera"]["driver"] == "file"
    assert site.artifacts_dir == tmp_path and config.artifacts_root() == tmp_path
    assert os.listdir(written.parent) == ["site.yaml"]


def test_saved_artifacts_dir_wins_over_the_environment(home, tmp_path):
    # The environment names the root until the settings screen saves one.
    assert config.artifacts_root() == home / "artifacts"
    config.save_raw({"site": {"artifacts_dir": str(tmp_path)}})
    assert config.load_config().artifacts_dir == tmp_path and config.artifacts_root() == tmp_path


def test_oxbel_config_names_the_file(monkeypatch, tmp_path):
    target = tmp_path / "elsewhere.yaml"
    monkeypatch.setenv("OXBEL_CONFIG", str(target))
    assert config.save_raw({"io": {}}) == target
    assert config.load_config().path == target


@pytest.mark.parametrize("text, fragment", [
    ("io: [unclosed", "is not valid YAML"),
    ("- a\n- b\n", "must hold a mapping at the top level"),
    ("io: 5\n", "'io' must be a mapping"),
    ("site: text\n", "'site' must be a mapping"),
    (b"\xff\xfe", "cannot read the site configuration"),
])
def test_bad_file_names_itself_and_the_fix(home, text, fragment):
    path = home / ".config" / "oxbel" / "site.yaml"
    path.parent.mkdir(parents=True)
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    with pytest.raises(config.ConfigError) as caught:
        config.load_config()
    message = str(caught.value)
    assert str(path) in message and fragment in message
    assert "\n        fix: " in message


def test_save_raw_refuses_a_non_mapping():
    with pytest.raises(TypeError):
        config.save_raw(["io"])


def test_save_failure_leaves_the_old_file(monkeypatch, home):
    path = config.save_raw({"io": {"a": 1}})

    def broken_replace(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(config.os, "replace", broken_replace)
    with pytest.raises(OSError):
        config.save_raw({"io": {"a": 2}})
    assert config.load_config().raw == {"io": {"a": 1}}
    assert os.listdir(path.parent) == ["site.yaml"]


def test_the_start_removes_what_a_killed_save_left_and_nothing_else(home):
    import fcntl

    path = config.save_raw({"io": {}})
    folder = path.parent
    for name in (".site.yaml.4242.0badcafe.part", ".site.yaml.77.12345678.part", "site.yaml.part", "notes.txt"):
        (folder / name).write_bytes(b"x")
    live = os.open(folder / ".site.yaml.77.12345678.part", os.O_RDONLY)  # another process is saving right now
    try:
        fcntl.flock(live, fcntl.LOCK_EX)
        assert config.sweep_temporaries() == 1
    finally:
        os.close(live)
    assert sorted(os.listdir(folder)) == [".site.yaml.77.12345678.part", "notes.txt", "site.yaml", "site.yaml.part"]


def test_weights_root_and_training_assets(monkeypatch, home, tmp_path):
    assert config.weights_root() == home / "weights"
    monkeypatch.delenv("OXBEL_WEIGHTS_DIR")
    config.save_raw({"site": {"weights_dir": str(tmp_path / "w")}})
    assert config.weights_root() == tmp_path / "w"
    assets = config.duduz_train_assets()
    assert isinstance(assets["logic_ckpt_dir"], str)
    monkeypatch.setenv("OXBEL_DUDUZ_CKPT", str(tmp_path / "ckpt"))
    assert config.duduz_train_assets()["logic_ckpt_dir"] == str(tmp_path / "ckpt")


def test_save_keeps_the_file_readable_as_before(home):
    path = config.save_raw({"io": {}})
    assert path.stat().st_mode & 0o777 == 0o666 & ~_umask()
    path.chmod(0o640)
    config.save_raw({"io": {"a": 1}})
    assert path.stat().st_mode & 0o777 == 0o640


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
