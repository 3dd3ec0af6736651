"""The package's Python modules import one another without a circle.

A circle works only while one of its imports stays inside a function, or
while the modules happen to load in one order; the arrow that closes it
usually points from a lower layer up. Imports inside functions count.
"""

import ast
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[1] / "src" / "oxbel"


def _module_name(path: Path) -> str:
    parts = ("oxbel",) + path.relative_to(PACKAGE).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _package_modules() -> set:
    """Every module of the package, Python or native (a native one imports nothing here)."""
    return {_module_name(path) for suffix in ("*.py", "*.cpp") for path in PACKAGE.rglob(suffix)}


def _imports(path: Path, modules: set) -> set:
    """The package's modules that the source at `path` imports, anywhere in it."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            # `from oxbel import cli` imports the module oxbel.cli; `from oxbel.cli import main`, oxbel.cli.
            found.update(f"{node.module}.{alias.name}" if f"{node.module}.{alias.name}" in modules else node.module
                         for alias in node.names)
    return found & modules


def _circle(graph: dict) -> list:
    """One circle of `graph` (module -> the modules it imports) as the path around it, or []."""
    done, path = set(), []

    def visit(module) -> list:
        if module in path:
            return path[path.index(module):] + [module]
        if module in done:
            return []
        path.append(module)
        for imported in sorted(graph.get(module, ())):
            if circle := visit(imported):
                return circle
        path.pop()
        done.add(module)
        return []

    for module in sorted(graph):
        if circle := visit(module):
            return circle
    return []


def test_no_module_of_the_package_imports_itself_round_a_circle():
    modules = _package_modules()
    graph = {_module_name(path): _imports(path, modules) for path in PACKAGE.rglob("*.py")}
    assert graph["oxbel.cli"], "no import found: the walk reads nothing"
    circle = _circle(graph)
    assert not circle, " -> ".join(circle)
