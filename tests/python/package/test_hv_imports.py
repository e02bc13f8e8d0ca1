"""The modules of the package import one way: read from the source (every
import statement, at module level, inside functions and under
TYPE_CHECKING alike), the graph of which module imports which has no
cycle, and no module of the package is imported inside a function (a
deferred import is how a cycle hides)."""

import ast
import pathlib

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[3] / "python" / "hv"
PACKAGE = "hv"
# Loaded from _hv's file by _native_ext_loader, not from a source file here.
NATIVE = {"hv._native_ext"}


def _module_name(path):
    return PACKAGE if path.name == "__init__.py" else f"{PACKAGE}.{path.stem}"


MODULES = {_module_name(path): path for path in sorted(SOURCE.glob("*.py"))}


def _imports(module, tree):
    """(imported module, line, whether inside a function) for every import
    of a module of the package in `tree`."""
    def walk(node, in_function):
        for child in ast.iter_child_nodes(node):
            inside = in_function or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda))
            if isinstance(child, ast.Import):
                for alias in child.names:
                    if alias.name == PACKAGE or alias.name.startswith(PACKAGE + "."):
                        yield alias.name, child.lineno, inside
            elif isinstance(child, ast.ImportFrom):
                if child.level:
                    base = PACKAGE if module == PACKAGE else module.rpartition(".")[0]
                    for _ in range(child.level - 1):
                        base = base.rpartition(".")[0]
                    target = f"{base}.{child.module}" if child.module else base
                elif child.module and (child.module == PACKAGE or child.module.startswith(PACKAGE + ".")):
                    target = child.module
                else:
                    continue
                if target == PACKAGE:
                    # `from . import x`: module x when it is one, else a name of the package.
                    for alias in child.names:
                        name = f"{PACKAGE}.{alias.name}"
                        yield (name if name in MODULES or name in NATIVE else PACKAGE), child.lineno, inside
                else:
                    yield target, child.lineno, inside
            yield from walk(child, inside)
    yield from walk(tree, False)


@pytest.fixture(scope="module")
def imports():
    found = {}
    for module, path in MODULES.items():
        tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
        found[module] = [(target, line, inside) for target, line, inside in _imports(module, tree)
                         if target not in NATIVE and target != module]
    return found


def _cycle(graph):
    """One cycle of the graph as a list of modules (first == last), or None."""
    state = {}  # module -> "open" while on the path, "done" after

    def visit(module, path):
        state[module] = "open"
        path.append(module)
        for target in sorted(graph.get(module, ())):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state:
                found = visit(target, path)
                if found:
                    return found
        path.pop()
        state[module] = "done"
        return None

    for module in sorted(graph):
        if module not in state:
            found = visit(module, [])
            if found:
                return found
    return None


def test_every_import_names_a_module_of_the_package(imports):
    unknown = {(module, target) for module, found in imports.items() for target, _, _ in found
               if target not in MODULES}
    assert not unknown


def test_the_modules_import_one_way(imports):
    graph = {module: {target for target, _, _ in found} for module, found in imports.items()}
    cycle = _cycle(graph)
    assert cycle is None, "import cycle: " + " -> ".join(cycle)


def test_no_module_of_the_package_is_imported_inside_a_function(imports):
    deferred = [f"{MODULES[module].name}:{line} imports {target}" for module, found in imports.items()
                for target, line, inside in found if inside]
    assert not deferred


@pytest.mark.parametrize("graph, expected", [
    ({"a": {"b"}, "b": {"c"}, "c": set()}, None),
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, ["a", "b", "c", "a"]),
    ({"a": {"b", "c"}, "b": set(), "c": {"c"}}, ["c", "c"]),
    ({"a": {"b"}, "b": set(), "c": {"d"}, "d": {"c"}}, ["c", "d", "c"]),
], ids=["chain", "circle", "self", "second-component"])
def test_the_cycle_finder_finds_what_there_is(graph, expected):
    assert _cycle(graph) == expected


def test_a_deferred_import_is_seen_as_one():
    tree = ast.parse("from . import _a\n\ndef f():\n    from ._b import x\n    return x\n")
    assert list(_imports("hv._c", tree)) == [("hv", 1, False), ("hv._b", 4, True)]
