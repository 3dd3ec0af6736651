"""docs/site.md against the code: its examples load and build, its tables name what the code has."""

import re
from pathlib import Path

import pytest
import yaml

from oxbel import config, weights
from oxbel.io import factory
from oxbel.config import RUNTIME_DEFAULTS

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


@pytest.mark.parametrize("kind, word", [(kind, word) for kind, words in factory.READS.items() for word in words])
def test_each_settings_table_names_what_a_save_checks_against(kind, word):
    # A save warns of every key outside the factory's list: no key given here may be warned of, none left out.
    titles = [title for title in re.findall(r"^### (.*)$", TEXT, re.M) if title.lower().startswith(f"{kind} `{word}`")]
    table = rows(section(titles[0]))
    assert [key for first, *_ in table for key in re.split(r",\s*", first)] == list(factory.READS[kind][word])
    assert [first for first, default, *_ in table if default == "required"] == \
        list(factory.REQUIRED.get((kind, word), ()))


def test_the_module_settings_table_gives_the_inspectors_defaults():
    # The sensitivity section tells a user which sigma teaching used when none was given: it must be the code's.
    from oxbel.inspection.modules.anomaly import inspector as anomaly
    from oxbel.inspection.modules.patchcore import inspector as patchcore

    documented = {}
    for module, keys, defaults, _ in rows(section("Products: `product.json`").split("Settings of the modules")[1]):
        for key, default in zip(keys.split(", "), re.split(r", (?![^\[]*\])", defaults)):
            documented[(module, key)] = None if default == "none" else yaml.safe_load(default)
    from oxbel.inspection import registry

    registry.load_builtin_modules()
    code = {(name, key): value for name, defaults in (("anomaly", anomaly._DEFAULTS),
                                                      ("patchcore", patchcore._DEFAULTS))
            for key, value in defaults.items()}
    for name in ("barcode", "ocr", "count", "color", "object_detect", "detect"):
        code.update({(name, key): spec.default for key, spec in registry.get(name).SETTINGS.items()})
    documented = {(module, key): value for (modules, key), value in documented.items()
                  for module in modules.split(", ")}
    assert documented == code


def test_the_sensitivity_section_holds(tmp_path):
    """What it tells a user to do: a sigma in product.json and a teach; and where the threshold is kept, which a
    restart reads."""
    import importlib.util
    import json

    from oxbel import paths
    from oxbel.inspection.registry import load_builtin_modules
    from oxbel.inspection.service import InspectionService
    from oxbel.management.product import ProductStore

    text = section("Sensitivity: how strict the check is")
    assert '"sigma": 20' in text and "models/<module>.json" in text
    spec = importlib.util.spec_from_file_location("oxbel_demo_script", TREE / "scripts" / "demo.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    goods = [demo.part(seed, False) for seed in range(200, 206)]
    load_builtin_modules()
    store = ProductStore(tmp_path)
    taught = {}
    for sigma in (None, 20):
        product = f"sigma{sigma}"
        store.create(product, {"modules": [{"type": "anomaly", **({"sigma": sigma} if sigma else {})}]})
        InspectionService(store, tmp_path).teach(product, goods)
        state = paths.product_models_dir(product, tmp_path) / "anomaly.json"
        taught[sigma] = json.loads(state.read_text(encoding="utf-8"))
    assert (taught[None]["params"]["sigma"], taught[20]["params"]["sigma"]) == (3.0, 20)
    assert taught[20]["threshold"] > taught[None]["threshold"]  # less strict

    state = paths.product_models_dir("sigma20", tmp_path) / "anomaly.json"
    state.write_text(json.dumps({**taught[20], "threshold": 0.5}), encoding="utf-8")
    restarted = InspectionService(store, tmp_path)
    assert restarted.inspect("sigma20", goods[0]).threshold == 0.5


def test_the_runtime_table_gives_the_engine_defaults():
    documented = {key: yaml.safe_load(default) for key, default, *_ in rows(section("`runtime`: the run loop"))}
    assert documented == RUNTIME_DEFAULTS


# ------------------------------------------------ routes named in texts

TREE = REFERENCE.parents[1]
# Where a reader meets a route: the docs, the server's messages and help texts, the dashboard, the scripts.
TEXTS = [TREE / "README.md", *sorted((TREE / "docs").glob("*.md")), *sorted((TREE / "scripts").glob("*.*")),
         *sorted(p for p in (TREE / "src" / "oxbel").rglob("*")
                 if p.suffix in (".py", ".pyi", ".cpp", ".hpp", ".js", ".html"))]
NAMED_ROUTE = re.compile(r"\b(GET|POST|PUT|DELETE|PATCH) (/[\w{}<>./%-]*)")
# Any method: a URL of this server (curl's -X on the same line gives the method), or a call of the dashboard.
SERVER_URL = re.compile(r"(?:-X (\w+) .*?)?https?://(?:127\.0\.0\.1|localhost|<[^>]+>)(?::\d+)?(/[\w{}<>./%-]*)")
DASHBOARD_CALL = re.compile(r"""\bapi\("(\w+)", "(/[^"]*)"[,)]""")
QUOTED_PATH = re.compile(r"`()(/(?:api|io|runtime|system)\b[\w{}<>./-]*)")


def named_routes() -> list[tuple[str, str, str]]:
    """(where, method or None, path) of every route the texts name."""
    named = []
    for path in TEXTS:
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            where = f"{path.relative_to(TREE)}:{number}"
            found = [*NAMED_ROUTE.findall(line), *DASHBOARD_CALL.findall(line), *SERVER_URL.findall(line),
                     *QUOTED_PATH.findall(line)]
            for method, route in found:
                named.append((where, method or None, route.rstrip(".,:;")))
    return named


def served(app, method: str | None, path: str) -> bool:
    """Whether the app's own router takes `path` with `method` (any method when None)."""
    from starlette.routing import Match

    scope = {"type": "http", "method": method or "GET", "path": path, "root_path": "", "headers": [],
             "query_string": b""}
    enough = (Match.FULL,) if method else (Match.FULL, Match.PARTIAL)
    return any(route.matches(scope)[0] in enough for route in app.router.routes)


def test_every_route_a_text_names_is_served():
    from oxbel.api.app import create_app

    app = create_app()
    named = named_routes()
    assert ("src/oxbel/io/camera/gentlgrab.cpp", "GET", "/io/cameras") in {
        (where.split(":")[0], method, route) for where, method, route in named}
    assert not [(where, method, route) for where, method, route in named if not served(app, method, route)]


def test_the_weights_commands_it_gives_bring_their_files_in_this_build():
    # A file the weights manifest does not list is placed by hand: no command brings it.
    known = weights.known_modules()
    for command, rest in re.findall(r"oxbel models (download|import)\b([^`]*)", TEXT):
        modules = re.findall(r"--module (\S+)", rest)
        assert known and set(modules) <= set(known), f"`oxbel models {command}{rest}` brings nothing here"


def test_the_readme_says_where_the_two_commands_keep_their_environment():
    # The scripts take the environment's folder from one variable: who keeps it elsewhere (a shared one, a
    # faster disk) finds the variable where the two commands are given.
    scripts = TREE / "scripts"
    variables = {name for script in ("bootstrap.sh", "test.sh", "run.sh")
                 for name in re.findall(r"\$\{(\w+):-\$here/\.venv\}", (scripts / script).read_text(encoding="utf-8"))}
    assert len(variables) == 1, variables
    readme = (TREE / "README.md").read_text(encoding="utf-8")
    commands = re.search(r"^## Two commands\n(.*?)(?=^## )", readme, re.S | re.M).group(1)
    assert f"`{variables.pop()}=" in commands
