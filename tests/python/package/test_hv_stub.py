"""The type information of the package: the stub of the native module is
generated from the function table and up to date, and the package is typed."""

import ast
import importlib.resources
import pathlib
import runpy

import pytest

import _hv
import hv

ROOT = pathlib.Path(__file__).resolve().parents[3]
SOURCE = ROOT / "python" / "hv"


@pytest.fixture(scope="module")
def generator():
    """The stub generator, which the wheel does not ship, from the source tree."""
    return runpy.run_path(str(ROOT / "tools" / "gen_stub.py"))


@pytest.fixture(scope="module")
def stub():
    return ast.parse((SOURCE / "_functions.pyi").read_text(encoding="utf-8"))


def test_the_stub_is_generated_from_the_current_table(generator, table):
    assert (SOURCE / "_functions.pyi").read_text(encoding="utf-8") == generator["render"](table)


def test_the_stub_declares_every_module_function_with_its_parameters(stub):
    declared = {node.name: [a.arg for a in node.args.args]
                for node in stub.body if isinstance(node, ast.FunctionDef)}
    functions = {name for name in dir(_hv) if not name.startswith("_") and callable(getattr(_hv, name))}
    assert set(declared) == functions
    for name, params in declared.items():
        # The docstring's first line is the call: name(a, b, ...).
        signature = getattr(_hv, name).__doc__.splitlines()[0]
        assert signature == f"{name}({', '.join(params)})"


@pytest.mark.parametrize("c_type, expected", [("int64_t", "int"), ("double", "float"), ("char *", "str"),
                                              ("PyObject *", "bytes")])
def test_parameter_types(stub, table, c_type, expected):
    declared = {node.name: node for node in stub.body if isinstance(node, ast.FunctionDef)}
    for f in table.functions:
        for param, arg in zip(f.params, declared[f.name].args.args):
            if param.role == "scalar" and param.c_type == c_type:
                assert ast.unparse(arg.annotation) == expected


def test_the_re_export_is_the_native_module():
    from hv import _functions
    assert _functions.hv_Width is _hv.hv_Width
    assert _functions.NumHandles() == _hv.NumHandles()


def test_the_installed_package_is_typed():
    files = importlib.resources.files("hv")
    assert files.joinpath("py.typed").is_file()
    assert files.joinpath("_functions.pyi").read_text(encoding="utf-8") == \
        (SOURCE / "_functions.pyi").read_text(encoding="utf-8")


def _public_callables():
    for name in hv.__all__:
        obj = getattr(hv, name)
        if isinstance(obj, type) and not issubclass(obj, BaseException) and not hasattr(obj, "__members__"):
            for attr, member in vars(obj).items():
                if not attr.startswith("_") or attr == "__init__":
                    fn = member.fget if isinstance(member, property) else getattr(member, "__func__", member)
                    if callable(fn) and hasattr(fn, "__code__"):
                        yield f"{name}.{attr}", fn
        elif callable(obj) and hasattr(obj, "__code__"):
            yield name, obj


@pytest.mark.parametrize("name, fn", list(_public_callables()), ids=lambda v: v if isinstance(v, str) else "")
def test_public_functions_are_annotated(name, fn):
    code = fn.__code__
    params = code.co_varnames[:code.co_argcount + code.co_kwonlyargcount]
    if code.co_flags & 0x04:  # *args
        params += (code.co_varnames[code.co_argcount + code.co_kwonlyargcount],)
    assert "return" in fn.__annotations__, name
    for param in params:
        if param not in ("self", "cls"):
            assert param in fn.__annotations__, f"{name}: {param}"


def test_the_package_type_checks():
    # mypy --strict (as pyproject.toml sets it) reads the package's own
    # annotations and the stub of _hv; a signature that drifts from its
    # callers fails here.
    api = pytest.importorskip("mypy.api")
    out, err, status = api.run(["--no-incremental", "--config-file", str(ROOT / "pyproject.toml"),
                                str(SOURCE)])
    assert status == 0, out + err
