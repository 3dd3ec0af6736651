"""docs/site.md against the code: its examples load and build, its tables name what the code has."""

import re
from pathlib import Path

import pytest
import yaml

from oxbel import config
from oxbel.io import factory
from oxbel.runtime.engine import RUNTIME_DEFAULTS

REFERENCE = Path(__file__).resolve().parents[1] / "docs" / "site.md"
TEXT = REFERENCE.read_text(encoding="utf-8")
BLOCKS = [yaml.safe_load(block) for block in re.findall(r"```yaml\n(.*?)```", TEXT, re.S)]


def section(title: str) -> str:
    """The text under the heading `title` (any level), up to the next heading."""
    found = re.search(rf"^#+ {re.escape(title)}\n(.*?)(?=^#)", TEXT + "\n#", re.S | re.M)
    assert found, f"docs/site.md has no heading {title!r}"
    return found.group(1)


def rows(text: str) -> list[list[str]]:
    """The cells of every table row below the header, backquotes removed."""
    lines = [line for line in text.splitlines() if line.startswith("|")]
    return [[cell.strip().replace("`", "") for cell in line.strip("|").split("|")] for line in lines[2:]]


def class_path(obj) -> str:
    return f"{type(obj).__module__}.{type(obj).__name__}"


@pytest.fixture
def load_site(tmp_path, monkeypatch):
    """`raw` written as the site.yaml the server reads, then read back through the configuration layer."""
    def load(raw: dict):
        path = tmp_path / "site.yaml"
        path.write_text(yaml.safe_dump(raw), encoding="utf-8")
        monkeypatch.setenv("OXBEL_CONFIG", str(path))
        return config.load_config()
    return load


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{n}" for n in range(len(BLOCKS))])
def test_every_example_loads_and_builds(block, load_site):
    site = load_site(block)
    camera = factory.build_camera(site.io)
    trigger = factory.build_trigger(site.io)
    sinks = factory.build_sinks(site.io)
    assert camera.params == site.io["camera"].get("params", {})
    assert len(sinks) == len(site.io.get("sinks") or [])
    assert set(block.get("runtime", {})) <= set(RUNTIME_DEFAULTS)
    if "site" in block:
        assert site.artifacts_dir == Path(block["site"]["artifacts_dir"])


@pytest.mark.parametrize("camera, trigger, sinks", [
    ("Gentlgrab", "CoilwatchTrigger", ["PlcwireSink", "Textdrain"]),
    ("HotdirCamera", "SoftwareTrigger", ["Textdrain"]),
])
def test_the_two_complete_examples(camera, trigger, sinks, load_site):
    complete = [block for block in BLOCKS if "site" in block]
    built = []
    for block in complete:
        io = load_site(block).io
        built.append((type(factory.build_camera(io)).__name__, type(factory.build_trigger(io)).__name__,
                      [type(sink).__name__ for sink in factory.build_sinks(io)]))
    assert (camera, trigger, sinks) in built


@pytest.mark.parametrize("block, key, build", [
    ("camera.driver", "driver", lambda word: factory.build_camera({"camera": {"driver": word}})),
    ("trigger.source", "source", lambda word: factory.build_trigger({"trigger": {"source": word}})),
    ("sinks[].type", "type", lambda word: factory.build_sink({"type": word})),
])
def test_the_words_table_names_every_word_and_its_class(block, key, build):
    table = {word: target for kind, word, _, target in rows(section("The words and what they start"))
             if kind == block}
    assert {word: class_path(build(word)) for word in table} == table
    # The factory's refusal lists every word it knows: the table must hold them all.
    with pytest.raises(ValueError, match="use one of: ") as refused:
        build("no-such-word")
    assert set(str(refused.value).split("use one of: ")[1].split(", ")) == set(table)


def test_the_runtime_table_gives_the_engine_defaults():
    documented = {key: yaml.safe_load(default) for key, default, *_ in rows(section("`runtime`: the run loop"))}
    assert documented == RUNTIME_DEFAULTS
