import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest
import yaml

from oxbel import config as site_config
from oxbel import deps

SITE = """\
# kept by hand
site:
  artifacts_dir: {root}
  line: L3
io:
  camera: {{driver: file, params: {{folder: /img}}}}
unknown_block: [1, 2]
"""


@pytest.fixture
def site(tmp_path, monkeypatch) -> Path:
    path = tmp_path / "site.yaml"
    path.write_text(SITE.format(root=tmp_path / "art"), encoding="utf-8")
    monkeypatch.setenv("OXBEL_CONFIG", str(path))
    return path


@pytest.fixture
def ctx(site) -> deps.AppContext:
    context = deps.AppContext()
    context.init()
    return context


def members(context) -> tuple:
    return tuple(getattr(context, name) for name in ("config", "products", "recordvault", "inspection", "engine"))


def roots(context) -> set:
    return {Path(context.config.artifacts_dir), context.products.root, context.recordvault._root,
            context.inspection.root, context.engine.products.root}


class StandInEngine:
    def __init__(self, running: bool):
        self.running, self.stops, self.configs = running, 0, []

    def is_running(self):
        return self.running

    def stop(self):
        self.stops += 1
        self.running = False

    def update_config(self, cfg):
        self.configs.append(cfg)


def test_the_context_of_a_fresh_process_is_empty_and_one():
    script = ("from oxbel import deps; c = deps.get_context(); "
              "assert c is deps._ctx is deps.get_context(); "
              "assert [c.config, c.products, c.recordvault, c.inspection, c.engine] == [None] * 5; print('ok')")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(Path(deps.__file__).parents[1])))
    assert done.stdout.strip() == "ok", done.stderr


def test_init_binds_every_member_from_one_root(ctx, tmp_path):
    assert roots(ctx) == {tmp_path / "art"}
    assert ctx.engine.config is ctx.config and ctx.engine.inspection is ctx.inspection
    assert ctx.engine.recordvault is ctx.recordvault


@pytest.mark.parametrize("call", [lambda c: c.update_io({}), lambda c: c.update_artifacts_dir("/x")])
def test_rewiring_before_init_is_refused(call, site):
    with pytest.raises(RuntimeError, match="^configuration is not initialised$"):
        call(deps.AppContext())


@pytest.mark.parametrize("running", [False, True])
def test_update_io_saves_the_block_and_hands_it_to_the_engine(ctx, site, running):
    stand_in = StandInEngine(running)
    ctx.engine = stand_in
    before = ctx.config
    block = {"camera": {"driver": "usb", "params": {"index": 1}}, "sinks": [{"type": "textdrain"}]}

    assert ctx.update_io(block) == site
    saved = yaml.safe_load(site.read_text(encoding="utf-8"))
    assert saved["io"] == block
    assert saved["site"]["line"] == "L3" and saved["unknown_block"] == [1, 2]
    assert ctx.config.io == block and before.io["camera"]["driver"] == "file"
    assert stand_in.configs == [ctx.config]
    assert stand_in.stops == 0


def test_update_io_on_the_real_engine(ctx):
    ctx.update_io({"trigger": {"source": "software"}})
    assert ctx.engine.config is ctx.config


def test_a_block_that_does_not_reload_leaves_file_and_context_as_they_were(ctx, site):
    text, before = site.read_bytes(), members(ctx)
    with pytest.raises(site_config.ConfigError, match="'io' must be a mapping"):
        ctx.update_io([1])
    assert yaml.safe_load(site.read_bytes()) == yaml.safe_load(text)
    assert site_config.load_config().io == before[0].io
    assert members(ctx) == before


@pytest.mark.parametrize("given, expect", [
    ("~/moved", lambda home: home / "moved"),
    ("{tmp}/new/deep", lambda home: None),
])
def test_update_artifacts_dir_moves_every_store(ctx, site, tmp_path, home, given, expect):
    old = members(ctx)
    target = expect(home) or tmp_path / "new" / "deep"
    assert ctx.update_artifacts_dir(given.format(tmp=tmp_path)) == site
    assert target.is_dir()
    saved = yaml.safe_load(site.read_text(encoding="utf-8"))
    assert saved["site"] == {"artifacts_dir": str(target), "line": "L3"}
    assert roots(ctx) == {target}
    assert all(new is not was for new, was in zip(members(ctx), old))


def test_an_existing_root_keeps_its_content(ctx, tmp_path):
    ctx.products.create("p1", {"modules": ["anomaly"]})
    elsewhere = tmp_path / "elsewhere"
    ctx.update_artifacts_dir(str(elsewhere))
    assert ctx.products.list() == []
    ctx.update_artifacts_dir(str(tmp_path / "art"))
    assert ctx.products.list() == ["p1"]


@pytest.mark.parametrize("site_text", ["io: {}\n", "site:\nio: {}\n"])
def test_a_missing_or_empty_site_entry_is_added(site, site_text, tmp_path):
    site.write_text(site_text, encoding="utf-8")
    context = deps.AppContext()
    context.init()
    context.update_artifacts_dir(str(tmp_path / "r"))
    assert yaml.safe_load(site.read_text(encoding="utf-8"))["site"] == {"artifacts_dir": str(tmp_path / "r")}


@pytest.mark.parametrize("given, running, message", [
    ("data", False, "artifacts path must be absolute: data"),
    ("~nosuchuser_oxbel/x", False, "artifacts path must be absolute: ~nosuchuser_oxbel/x"),
    ("data", True, "cannot change the artifacts path while a run is active; stop the run first"),
    ("/anywhere", True, "cannot change the artifacts path while a run is active; stop the run first"),
])
def test_refused_root_changes_create_and_write_nothing(ctx, site, tmp_path, monkeypatch, given, running, message):
    monkeypatch.chdir(tmp_path)
    ctx.engine = StandInEngine(running)
    text, before, listing = site.read_bytes(), members(ctx), sorted(tmp_path.rglob("*"))
    with pytest.raises(ValueError) as caught:
        ctx.update_artifacts_dir(given)
    assert str(caught.value) == message
    assert site.read_bytes() == text and members(ctx) == before
    assert sorted(tmp_path.rglob("*")) == listing


def test_a_failing_constructor_puts_the_previous_file_back(ctx, site, tmp_path, monkeypatch):
    from oxbel.runtime import engine as engine_module

    def broken(*args):
        raise OSError("engine cannot start")

    monkeypatch.setattr(engine_module, "RuntimeEngine", broken)
    before, loaded = members(ctx), yaml.safe_load(site.read_bytes())
    with pytest.raises(OSError, match="engine cannot start") as caught:
        ctx.update_artifacts_dir(str(tmp_path / "other" / "root"))
    assert yaml.safe_load(site.read_bytes()) == loaded
    assert members(ctx) == before
    assert not getattr(caught.value, "__notes__", None)
    assert not (tmp_path / "other").exists()  # the folders it made went with it


def test_a_failed_restore_is_told_as_a_note_on_the_first_error(ctx, site, tmp_path, monkeypatch):
    real_save, calls = site_config.save_raw, []

    def save_once(raw):
        calls.append(raw)
        if len(calls) > 1:
            raise PermissionError("disk went read-only")
        return real_save(raw)

    monkeypatch.setattr(site_config, "save_raw", save_once)
    before = members(ctx)
    with pytest.raises(site_config.ConfigError) as caught:
        ctx.update_io("not a mapping")
    assert any("disk went read-only" in note for note in caught.value.__notes__)
    assert members(ctx) == before


@pytest.mark.parametrize("engine, stops", [(None, None), (StandInEngine(False), 0), (StandInEngine(True), 1)])
def test_shutdown_stops_only_a_running_engine(ctx, engine, stops):
    ctx.engine = engine
    ctx.shutdown()
    ctx.shutdown()
    assert engine is None or engine.stops == stops


def test_readers_under_the_lock_always_see_one_root(ctx, tmp_path):
    first, second = str(tmp_path / "one"), str(tmp_path / "two")
    done, seen, failures = threading.Event(), [], []

    def switch():
        try:
            for index in range(30):
                ctx.update_artifacts_dir(second if index % 2 == 0 else first)
        except Exception as exc:  # reported below, after the reader stops
            failures.append(exc)
        finally:
            done.set()

    switcher = threading.Thread(target=switch)
    switcher.start()
    while not done.is_set():
        with ctx.lock:
            seen.append(roots(ctx))
    switcher.join()
    assert not failures
    assert seen and all(len(found) == 1 for found in seen)
