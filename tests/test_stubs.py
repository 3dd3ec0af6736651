"""Every built module ships a type stub beside it that names each of its
public names, and each public member of the classes it defines, with the
parameters the module really takes."""

import ast
import importlib
import inspect
import re
import types
from pathlib import Path

import pytest

PACKAGE_SOURCES = Path(__file__).resolve().parents[1] / "src" / "oxbel"
TEST_ONLY = {"oxbel._kitcheck", "oxbel.inspection.modules.ocr._passcheck"}
BUILT = sorted(
    name for name in (
        ".".join(("oxbel",) + source.relative_to(PACKAGE_SOURCES).with_suffix("").parts)
        for source in PACKAGE_SOURCES.rglob("*.cpp")
    ) if name not in TEST_ONLY
)


def stub_of(name: str) -> ast.Module:
    path = PACKAGE_SOURCES.joinpath(*name.split(".")[1:]).with_suffix(".pyi")
    assert path.is_file(), f"{name} has no stub at {path}"
    return ast.parse(path.read_text(encoding="utf-8"))


def names_in(body) -> dict:
    """Names a stub body defines: functions (with their parameters), classes (with their bodies), the rest."""
    found = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            args = node.args
            params = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
            params += [a.arg for a in (args.vararg, args.kwarg) if a is not None]
            found[node.name] = params
        elif isinstance(node, ast.ClassDef):
            found[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            found[node.target.id] = None
        elif isinstance(node, ast.Assign):
            found.update((t.id, None) for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            found.update(((a.asname or a.name).split(".")[0], None) for a in node.names)
    return found


def runtime_params(obj):
    """Parameter names from the signature line pybind11 writes first in a docstring, or None."""
    target = getattr(obj, "__func__", None) or getattr(obj, "fget", None) or obj
    doc = (getattr(target, "__doc__", None) or "").split("\n")[0]
    match = re.match(r"^\w+\((.*)\) -> ", doc)
    if not match:
        try:
            return [p for p in inspect.signature(target).parameters]
        except (TypeError, ValueError):
            return None
    names, depth, current = [], 0, ""
    for ch in match.group(1) + ",":
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            part = current.strip()
            # A bare * or / marks where keyword-only or positional-only names begin.
            if part and part not in ("*", "/"):
                names.append(re.match(r"\**(\w+)", part).group(1))
            current = ""
        else:
            current += ch
    return names


def public(mapping):
    return {k: v for k, v in mapping.items() if not k.startswith("_") and not isinstance(v, types.ModuleType)}


@pytest.mark.parametrize("name", BUILT)
def test_stub_names_every_public_name_with_its_parameters(name):
    module = importlib.import_module(name)
    stub = names_in(stub_of(name).body)
    missing = sorted(set(public(vars(module))) - set(stub))
    assert not missing, f"{name}.pyi lacks {missing}"
    problems = []
    for attr, value in public(vars(module)).items():
        if isinstance(value, type) and value.__module__ == name:
            members = names_in(stub[attr].body)
            for member, impl in public(vars(value)).items():
                if member not in members:
                    problems.append(f"{attr}.{member} missing")
                elif isinstance(members[member], list):
                    params = runtime_params(impl)
                    if params is not None and params != members[member] and params[1:] != members[member][1:]:
                        problems.append(f"{attr}.{member}{tuple(params)} != stub {tuple(members[member])}")
        elif isinstance(stub[attr], list) and callable(value):
            params = runtime_params(value)
            if params is not None and params != stub[attr]:
                problems.append(f"{attr}{tuple(params)} != stub {tuple(stub[attr])}")
    assert not problems, f"{name}.pyi: {problems}"


def test_the_package_says_it_is_typed():
    assert (PACKAGE_SOURCES / "py.typed").is_file()
