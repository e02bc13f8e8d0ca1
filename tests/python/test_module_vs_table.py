"""The module against its function table: names, docstrings, keyword
lists, and the rule of which functions keep the interpreter lock."""

import re

import pytest

DOC_TYPES = {"int64_t", "int32_t", "int16_t", "int8_t", "uint64_t", "uint32_t", "uint16_t",
             "uint8_t", "int", "double", "float", "bool", "char *", "PyObject *"}


def module_functions(hv):
    return {n for n in dir(hv) if not n.startswith("__")}


def test_module_has_exactly_the_functions_of_the_table(hv, table):
    assert module_functions(hv) == set(table.by_name())


def expected_docstring(name, params):
    if not params:
        return f"{name}()\n\n"
    head = f"{name}({', '.join(p for p, _ in params)})\n"
    return head + "".join(f"\ntype: {p}: {t}" for p, t in params)


def test_docstrings_follow_the_rule(hv, table):
    for f in table.functions:
        params = [(p.name, p.c_type) for p in f.params]
        assert all(t in DOC_TYPES for _, t in params), f.name
        assert getattr(hv, f.name).__doc__ == expected_docstring(f.name, params), f.name


@pytest.mark.parametrize("name,doc", [
    ("hv_Width", "hv_Width(model)\n\ntype: model: int32_t"),
    ("hv_Background", "hv_Background()\n\n"),
    ("Slice_int_subslice",
     "Slice_int_subslice(handle, st, ed)\n\ntype: handle: int64_t\ntype: st: int\ntype: ed: int"),
    ("Slice_byte_from_bytes", "Slice_byte_from_bytes(o)\n\ntype: o: PyObject *"),
    ("Slice_string_append", "Slice_string_append(handle, value)\n\ntype: handle: int64_t\ntype: value: char *"),
])
def test_docstring_examples(hv, name, doc):
    assert getattr(hv, name).__doc__ == doc


SAMPLE = {"int64_t": -1, "int32_t": 1, "int16_t": 1, "int8_t": 1, "uint64_t": 1,
          "uint32_t": 1, "uint16_t": 1, "uint8_t": 1, "int": 0, "double": 0.5, "float": 0.5,
          "bool": True, "char *": "x", "PyObject *": b"x"}
PARSE_ERROR = re.compile(r"keyword argument|required argument|takes (no|at most)")


def test_every_function_takes_its_keywords(hv, table):
    """Calling with every parameter as a keyword gets past argument parsing;
    an unknown keyword does not."""
    for f in table.functions:
        fn = getattr(hv, f.name)
        if not f.params:
            fn()
            continue
        kwargs = {p.name: SAMPLE[p.c_type] for p in f.params}
        try:
            fn(**kwargs)
        except Exception as e:  # the frame may refuse the sample handles
            assert not PARSE_ERROR.search(str(e)), (f.name, e)
        with pytest.raises(TypeError, match=PARSE_ERROR):
            fn(**kwargs, not_a_parameter=1)


def test_functions_that_keep_the_interpreter_lock(table):
    """The frame functions, constructors, field accessors and containers
    keep the lock; every other function releases it."""
    frame = {"ModuleInit", "IncRef", "DecRef", "NumHandles"}
    for f in table.functions:
        keeps = (f.name in frame or f.name.endswith("_CTor") or f.family is not None
                 or f.name.startswith("Slice_") or re.search(r"_(Get|Set)$", f.name))
        assert f.releases_gil == (not keeps), f.name


def test_receivers_are_named_after_their_role(table):
    for f in table.functions:
        for i, p in enumerate(f.params):
            if p.role == "receiver":
                assert i == 0, f.name
                # Containers and field accessors name their handle "handle".
                plain = f.family is not None or re.search(r"_(Get|Set)$", f.name)
                assert p.name == ("handle" if plain else "_handle"), f.name


def test_api_reference_is_generated_from_the_table():
    """docs/api.md must be what tools/gen_reference.py writes from the table
    (run it after changing ext/functions.tbl)."""
    import gen_reference
    from conftest import ROOT
    assert (ROOT / "docs" / "api.md").read_text(encoding="utf-8") == \
        gen_reference.render(gen_reference.functable.parse())


def _parse_text(tmp_path, text, kinds="HV_KIND(Thing, THING)\n"):
    import functable

    (tmp_path / "hv" / "kinds").mkdir(parents=True)
    (tmp_path / "ext").mkdir()
    (tmp_path / "hv" / "kinds" / "kinds.inc").write_text(kinds)
    path = tmp_path / "ext" / "functions.tbl"
    path.write_text(text)
    return functable.parse(path)


TEMPLATES = """
kind Other = ns::Other
method Name(_handle: ^$) -> str, release
  = self->Name()
  : The name of the $.
method Sized.Count(_handle: ^$, n: int32_t) -> @$, hold
  = std::make_shared<$type>(n)
  : A $ of n.
"""


def test_methods_lines_expand_their_templates_per_kind(tmp_path):
    table = _parse_text(tmp_path, TEMPLATES + "methods Thing: Name Sized.Count\n"
                                              "methods Other: Name\n")
    got = {f.name: (", ".join(f"{p.name}: {p.type_text}" for p in f.params), f.result,
                    f.releases_gil, f.call, f.doc) for f in table.functions}
    assert got == {
        "hv_Thing_Name": ("_handle: ^Thing", "str", True, "self->Name()", "The name of the Thing."),
        "hv_Thing_Count": ("_handle: ^Thing, n: int32_t", "@Thing", False,
                           "std::make_shared<hv::Thing>(n)", "A Thing of n."),
        "hv_Other_Name": ("_handle: ^Other", "str", True, "self->Name()", "The name of the Other."),
    }
    assert table.kinds == {"Thing": "hv::Thing", "Other": "ns::Other"}


@pytest.mark.parametrize("text, message", [
    ("methods Thing: Missing\n", "unknown method 'Missing'"),
    ("methods Nobody: Name\n", "unknown kind 'Nobody'"),
    ("methods Thing: Name Name\n", "hv_Thing_Name is declared twice"),
    ("kind Thing = hv::Thing\n", "kind Thing is declared twice"),
    ("method Name(_handle: ^$) -> str, release\n  = x\n  : y\n", "method Name is declared twice"),
    ("method Bare(_handle: ^$) -> str, release\n  = x\n", "Bare needs a '= call' line"),
])
def test_table_mistakes_are_refused(tmp_path, text, message):
    import functable

    with pytest.raises(functable.TableError, match=re.escape(message)):
        _parse_text(tmp_path, TEMPLATES + text)
