"""The stub of the package's native module, `_native_ext.pyi`, is written by
hand; these tests hold it to the live module `hv._native_ext`.

The module's functions are C functions without signatures, so what each
accepts is read from how it refuses a wrong call: the count in its
TypeError, and, for the one that takes keywords, the name of the argument
it misses. Every wrong call must be a TypeError, never a crash.
"""

import ast
import pathlib
import re

import pytest

import hv
from hv import _native_ext

STUB = pathlib.Path(__file__).resolve().parents[3] / "python" / "hv" / "_native_ext.pyi"
_TREE = ast.parse(STUB.read_text(encoding="utf-8"))
FUNCTIONS = {node.name: node for node in _TREE.body if isinstance(node, ast.FunctionDef)}
CLASSES = {node.name: node for node in _TREE.body if isinstance(node, ast.ClassDef)}


def _type_check_only(node):
    return any(ast.unparse(d).split(".")[-1] == "type_check_only" for d in node.decorator_list)


# Classes the module has as attributes; the others are the types of values
# it returns, named in the stub for their users only.
RUNTIME_CLASSES = {name for name, node in CLASSES.items() if not _type_check_only(node)}


def _params(node):
    return [a.arg for a in node.args.posonlyargs + node.args.args]


def _accepted(message):
    """The number of arguments a refusal of a wrong count says the function takes."""
    for pattern, count in [(r"takes (\d+) arguments \(\d+ given\)", None),
                           (r"takes at most (\d+) arguments \(\d+ given\)", None),
                           (r"takes exactly one argument \(\d+ given\)", 1),
                           (r"takes no arguments \(\d+ given\)", 0)]:
        found = re.search(pattern, message)
        if found:
            return int(found.group(1)) if count is None else count
    raise AssertionError(f"not a refusal of the argument count: {message}")


def test_the_stub_declares_exactly_the_module_public_callables():
    public = {name for name in dir(_native_ext) if not name.startswith("_") and callable(getattr(_native_ext, name))}
    assert public == set(FUNCTIONS) | RUNTIME_CLASSES
    for name in set(CLASSES) - RUNTIME_CLASSES:
        assert not hasattr(_native_ext, name), f"{name} is in the module: declare it as a class of it"


def test_the_type_only_class_is_the_type_of_the_views_returned():
    view = _native_ext.offsets(hv.sparkle("a"))
    assert type(view).__name__ == "PackedView" and "PackedView" in CLASSES
    assert type(view).__module__ == _native_ext.__name__


@pytest.mark.parametrize("name", sorted(RUNTIME_CLASSES))
def test_class_members_match(name):
    cls = getattr(_native_ext, name)
    assert isinstance(cls, type)
    declared = {n.target.id if isinstance(n, ast.AnnAssign) else n.name for n in CLASSES[name].body
                if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
    own = {attr for attr in vars(cls) if not attr.startswith("__")}
    assert {attr for attr in declared if not attr.startswith("__")} == own


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_the_argument_count_is_the_one_the_module_takes(name):
    fn = getattr(_native_ext, name)
    params = _params(FUNCTIONS[name])
    keywords = bool(FUNCTIONS[name].args.args)  # a short call names what it misses instead
    for count in sorted({0, len(params) - 1, len(params) + 1, len(params) + 7} - {-1, len(params)}):
        with pytest.raises(TypeError) as refused:
            fn(*[None] * count)
        if count > len(params) or not keywords:
            assert _accepted(str(refused.value)) == len(params), refused.value


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_keywords_are_taken_exactly_where_the_stub_names_them(name):
    fn = getattr(_native_ext, name)
    node = FUNCTIONS[name]
    if node.args.args:
        # Keywords are taken: a short call names the first argument missing,
        # with the stub's name at the stub's position.
        params = _params(node)
        for given in range(len(params)):
            with pytest.raises(TypeError, match=rf"missing required argument '{params[given]}' "
                                                rf"\(pos {given + 1}\)"):
                fn(*[None] * given)
        with pytest.raises(TypeError, match="invalid keyword argument"):
            fn(not_an_argument=None)
    else:
        assert not node.args.kwonlyargs and node.args.vararg is None and node.args.kwarg is None
        with pytest.raises(TypeError, match="takes no keyword arguments"):
            fn(x=None)
