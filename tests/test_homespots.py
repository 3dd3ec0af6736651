import logging
import os
import sys
from pathlib import Path

import pytest

from oxbel import homespots


@pytest.fixture
def bare(monkeypatch, home):
    """No OXBEL_ folder overrides: the platform locations apply."""
    for name in ("OXBEL_CACHE_DIR", "OXBEL_CONFIG_DIR"):
        monkeypatch.delenv(name, raising=False)
    return home


def _all_folders():
    return homespots.cache_dir(), homespots.data_dir(), homespots.config_dir()


def test_env_path_expands_home_and_resolves(monkeypatch, home, tmp_path):
    monkeypatch.setenv("OXBEL_X", "~/cache/../data")
    assert homespots.env_path("X") == home / "data"
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("OXBEL_X", "rel/dir")
    assert homespots.env_path("X") == tmp_path.resolve() / "rel" / "dir"
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    monkeypatch.setenv("OXBEL_X", str(tmp_path / "link"))
    assert homespots.env_path("X") == (tmp_path / "real").resolve()


@pytest.mark.parametrize("current, legacy, expected, warned", [
    (None, None, None, False),
    ("", "", None, False),
    ("/cur", None, "/cur", False),
    ("/cur", "/old", "/cur", False),
    ("", "/old", "/old", True),
    (None, "/old", "/old", True),
])
def test_env_path_legacy_prefix(monkeypatch, caplog, current, legacy, expected, warned):
    for name, value in (("OXBEL_CACHE_DIR", current), ("TOLVARK_CACHE_DIR", legacy)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    with caplog.at_level(logging.DEBUG, logger="oxbel.homespots"):
        first = homespots.env_path("CACHE_DIR")
        homespots.env_path("CACHE_DIR")
    assert first == (Path(expected) if expected else None)
    messages = [r.getMessage() for r in caplog.records]
    if warned:
        assert messages == ["TOLVARK_CACHE_DIR is deprecated; use OXBEL_CACHE_DIR"] * 2
        assert caplog.records[0].levelno == logging.WARNING
        assert caplog.records[0].args == ("TOLVARK_", "CACHE_DIR", "CACHE_DIR")
    else:
        assert messages == []


def test_override_replaces_the_whole_folder(monkeypatch, tmp_path):
    monkeypatch.setenv("OXBEL_CACHE_DIR", str(tmp_path / "c"))
    monkeypatch.setenv("OXBEL_CONFIG_DIR", str(tmp_path / "k"))
    assert homespots.cache_dir() == tmp_path.resolve() / "c"
    assert homespots.config_dir() == tmp_path.resolve() / "k"


H = "{home}/"
# (platform, environment, expected cache, data and config folders)
PLATFORM_CASES = [
    ("linux", {}, H + ".cache/oxbel", H + ".local/share/oxbel", H + ".config/oxbel"),
    ("linux", {"XDG_CACHE_HOME": "/x/../c", "XDG_DATA_HOME": "/d", "XDG_CONFIG_HOME": "/k"},
     "/x/../c/oxbel", "/d/oxbel", "/k/oxbel"),
    ("linux", {"XDG_CACHE_HOME": "rel", "XDG_DATA_HOME": "~/d", "XDG_CONFIG_HOME": ""},
     H + ".cache/oxbel", H + ".local/share/oxbel", H + ".config/oxbel"),
    ("freebsd13", {}, H + ".cache/oxbel", H + ".local/share/oxbel", H + ".config/oxbel"),
    ("win32", {}, H + "AppData/Local/oxbel/Cache", H + "AppData/Local/oxbel", H + "AppData/Roaming/oxbel"),
    # Windows variables are taken as they stand: not tested for being absolute, not expanded.
    ("win32", {"LOCALAPPDATA": "L", "APPDATA": "~R"}, "L/oxbel/Cache", "L/oxbel", "~R/oxbel"),
    ("win32", {"LOCALAPPDATA": "", "APPDATA": ""},
     H + "AppData/Local/oxbel/Cache", H + "AppData/Local/oxbel", H + "AppData/Roaming/oxbel"),
    ("darwin", {"XDG_CACHE_HOME": "/ignored"}, H + "Library/Caches/oxbel",
     H + "Library/Application Support/oxbel", H + "Library/Application Support/oxbel"),
]


@pytest.mark.parametrize("platform, env, cache, data, config", PLATFORM_CASES)
def test_platform_locations(monkeypatch, bare, platform, env, cache, data, config):
    monkeypatch.setattr(sys, "platform", platform)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    expected = tuple(Path(p.format(home=bare)) for p in (cache, data, config))
    assert _all_folders() == expected
    assert not any(folder.exists() for folder in expected)


def test_macos_config_moves_alone(monkeypatch, bare, tmp_path):
    monkeypatch.setattr(sys, "platform", "darwin")
    assert homespots.data_dir() == homespots.config_dir()
    monkeypatch.setenv("OXBEL_CONFIG_DIR", str(tmp_path))
    assert homespots.config_dir() == tmp_path.resolve()
    assert homespots.data_dir() == bare / "Library" / "Application Support" / "oxbel"


def test_data_folder_ignores_the_environment(monkeypatch, bare, tmp_path):
    for name in ("OXBEL_DATA_DIR", "TOLVARK_DATA_DIR", "OXBEL_CACHE_DIR", "OXBEL_CONFIG_DIR"):
        monkeypatch.setenv(name, str(tmp_path))
    assert homespots.data_dir() == bare / ".local" / "share" / "oxbel"


def test_private_helpers_are_late_bound(monkeypatch, bare, tmp_path):
    monkeypatch.setattr(homespots, "_home", lambda: tmp_path)
    assert homespots.cache_dir() == tmp_path / ".cache" / "oxbel"


@pytest.mark.parametrize("marker, expected", [("file", True), ("dir", False), (None, False)])
def test_source_tree_root(monkeypatch, tmp_path, marker, expected):
    package = tmp_path / "tree" / "src" / "oxbel"
    package.mkdir(parents=True)
    module_file = package / "homespots.so"
    module_file.touch()
    if marker == "file":
        (tmp_path / "tree" / "pyproject.toml").write_text("")
    elif marker == "dir":
        (tmp_path / "tree" / "pyproject.toml").mkdir()
    # Reached through a link, the real location counts.
    (tmp_path / "elsewhere").symlink_to(package)
    monkeypatch.setattr(homespots, "__file__", str(tmp_path / "elsewhere" / "homespots.so"))
    assert homespots.source_tree_root() == ((tmp_path / "tree").resolve() if expected else None)


def test_package_right_below_the_filesystem_root_is_no_source_tree(monkeypatch):
    monkeypatch.setattr(homespots, "__file__", "/oxbel/homespots.so")
    assert homespots.source_tree_root() is None


def test_installed_copy_is_no_source_tree():
    installed = "site-packages" in homespots.__file__
    assert (homespots.source_tree_root() is None) == installed


def test_daemon_threads_looking_up_folders_at_exit(exits_cleanly, tmp_path):
    # Background workers find their weights and product folders while the
    # interpreter tears down; the lookups run Python code (environment,
    # pathlib, the site file) from C++ frames.
    exits_cleanly(
        "import os, sys, threading, time\n"
        "os.environ.pop('OXBEL_WEIGHTS_DIR', None)\n"
        "os.environ['OXBEL_CONFIG'] = os.path.join(sys.argv[1], 'none', 'site.yaml')\n"
        "from oxbel import config, paths\n"
        "def run():\n"
        "    while True:\n"
        "        config.weights_root()\n"
        "        paths.product_dir('p')\n"
        "for _ in range(4):\n"
        "    threading.Thread(target=run, daemon=True).start()\n"
        "time.sleep(0.05)\n"
        "print('exiting')\n", str(tmp_path), runs=10)
