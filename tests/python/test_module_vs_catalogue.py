"""The module's functions against the hand-written catalogue: names, keyword
lists, docstrings and which functions let go of the interpreter lock."""

import re

import pytest

from catalogue import CATALOGUE, CONSTRUCTORS, CTYPES, FIELD_ACCESSORS, RELEASES_LOCK

NAMES = sorted(CATALOGUE)
NO_PARAMS = sorted(name for name, params in CATALOGUE.items() if not params)
WITH_PARAMS = sorted(name for name, params in CATALOGUE.items() if params)

# Harmless argument values by C type: handles that name nothing, small
# numbers, an empty bytes object.
SAMPLE = {
    "int64_t": -1,
    "int32_t": 1,
    "int16_t": 0,
    "int8_t": 0,
    "uint64_t": 1,
    "uint32_t": 0,
    "uint16_t": 0,
    "uint8_t": 0,
    "int": 0,
    "double": 0.5,
    "float": 0.5,
    "bool": False,
    "char *": "x",
    "PyObject *": b"",
}

# What the interpreter's argument parser says when a call does not fit the
# keyword list or the declared C types.
PARSE_ERROR = re.compile(
    r"keyword argument|required argument|positional argument|takes no arguments"
    r"|takes (at most|exactly|at least) \d+|given by name|argument .{0,40}must be"
    r"|must be real number|cannot be interpreted as an integer|embedded null")


def expected_doc(name):
    params = CATALOGUE[name]
    head = "%s(%s)\n\n" % (name, ", ".join(p for p, _ in params))
    return head + "\n".join("type: %s: %s" % (p, t) for p, t in params)


def call_parses(fn, *args, **kwargs):
    """Calls fn and reports the parser's complaint, or None when the
    arguments got past parsing (whatever the call itself then did)."""
    try:
        fn(*args, **kwargs)
    except (TypeError, OverflowError) as exc:
        if isinstance(exc, OverflowError) or PARSE_ERROR.search(str(exc)):
            return "%s: %s" % (type(exc).__name__, exc)
    except Exception:  # noqa: BLE001 - failures of the operation are fine here
        pass
    return None


# --------------------------------------------------------------------------
# The catalogue itself.

def test_catalogue_has_every_function_and_the_lock_set():
    assert len(CATALOGUE) == 389
    assert len(RELEASES_LOCK) == 230
    assert RELEASES_LOCK <= set(CATALOGUE)


def test_catalogue_uses_only_docstring_ctypes():
    bad = {(name, p, t) for name, params in CATALOGUE.items()
           for p, t in params if t not in CTYPES}
    assert bad == set()


def test_constructors_are_the_named_kinds():
    kinds = ["SparseSegmented", "Sparkle", "SparseOperation", "Cyclone", "Seed128",
             "Sequence", "WeightedSet", "Dart", "Domain", "Exp", "Learner", "Parcel",
             "Replacement", "Knot", "Octopus", "Pod", "Set", "UniformSet"]
    assert CONSTRUCTORS == {"hv_%s_CTor" % k for k in kinds}
    assert all(CATALOGUE[name] == () for name in CONSTRUCTORS)


# --------------------------------------------------------------------------
# The module against the catalogue.

def test_module_names_equal_catalogue(hv):
    public = {name for name in dir(hv) if not name.startswith("_")}
    assert sorted(public - set(CATALOGUE)) == [], "functions not in the catalogue"
    assert sorted(set(CATALOGUE) - public) == [], "catalogued functions missing"
    assert all(callable(getattr(hv, name)) for name in public)


@pytest.mark.parametrize("name", NAMES)
def test_docstring(hv, name):
    fn = getattr(hv, name, None)
    assert fn is not None, "missing " + name
    assert fn.__doc__ == expected_doc(name)


@pytest.mark.parametrize("name", WITH_PARAMS)
def test_accepts_its_keywords(hv, name):
    fn = getattr(hv, name, None)
    assert fn is not None, "missing " + name
    kwargs = {p: SAMPLE[t] for p, t in CATALOGUE[name]}
    assert call_parses(fn, **kwargs) is None


@pytest.mark.parametrize("name", WITH_PARAMS)
def test_accepts_its_parameters_in_order(hv, name):
    fn = getattr(hv, name, None)
    assert fn is not None, "missing " + name
    args = [SAMPLE[t] for _, t in CATALOGUE[name]]
    assert call_parses(fn, *args) is None
    # one argument too many is refused by the parser
    assert call_parses(fn, *args, SAMPLE["int64_t"]) is not None


@pytest.mark.parametrize("name", WITH_PARAMS)
def test_refuses_unknown_keyword(hv, name):
    fn = getattr(hv, name, None)
    assert fn is not None, "missing " + name
    kwargs = {p: SAMPLE[t] for p, t in CATALOGUE[name]}
    kwargs["no_such_parameter"] = 0
    with pytest.raises(TypeError):
        fn(**kwargs)


@pytest.mark.parametrize("name", NO_PARAMS)
def test_no_parameter_functions_refuse_arguments(hv, name):
    fn = getattr(hv, name, None)
    assert fn is not None, "missing " + name
    with pytest.raises(TypeError):
        fn(0)
    with pytest.raises(TypeError):
        fn(handle=0)


# --------------------------------------------------------------------------
# The generated function table against the catalogue.

def test_table_names_equal_catalogue(table):
    names = [f.name for f in table.functions]
    assert len(names) == len(set(names)), "duplicate rows in the table"
    assert sorted(set(names) - set(CATALOGUE)) == []
    assert sorted(set(CATALOGUE) - set(names)) == []


def test_table_release_flags(table):
    releasing = {f.name for f in table.functions if f.releases_gil}
    assert sorted(releasing - RELEASES_LOCK) == [], "release the lock but should not"
    assert sorted(RELEASES_LOCK - releasing) == [], "should release the lock"


# --------------------------------------------------------------------------
# Spot checks named in the text.

@pytest.mark.parametrize("name, doc", [
    ("hv_Width", "hv_Width(model)\n\ntype: model: int32_t"),
    ("hv_NewSeed128", "hv_NewSeed128(high, low)\n\ntype: high: uint64_t\ntype: low: uint64_t"),
    ("hv_D0", "hv_D0()\n\n"),
    ("Slice_int_subslice",
     "Slice_int_subslice(handle, st, ed)\n\ntype: handle: int64_t\ntype: st: int\ntype: ed: int"),
    ("Slice_byte_from_bytes", "Slice_byte_from_bytes(o)\n\ntype: o: PyObject *"),
    ("hv_Learner_Revitalize",
     "hv_Learner_Revitalize(_handle, age, runDetached)\n\n"
     "type: _handle: int64_t\ntype: age: int32_t\ntype: runDetached: bool"),
    ("hv_Parcel_Power", "hv_Parcel_Power(_handle, p_)\n\ntype: _handle: int64_t\ntype: p_: int32_t"),
    ("hv_NewDart",
     "hv_NewDart(d, pod, origin, axisX, axisY, x, y)\n\ntype: d: int64_t\ntype: pod: int64_t\n"
     "type: origin: int64_t\ntype: axisX: int64_t\ntype: axisY: int64_t\n"
     "type: x: double\ntype: y: double"),
])
def test_docstrings_quoted_in_the_text(hv, name, doc):
    assert expected_doc(name) == doc
    assert getattr(hv, name).__doc__ == doc


# Methods that composites take over from their base part have no function
# under the composite's name; the cyclone has no text form with options and
# the learner no power of its own.
ABSENT = sorted(
    ["hv_%s_%s" % (kind, method)
     for kind in ("Sparkle", "Set", "Sequence", "Octopus", "Dart", "Knot", "Parcel",
                  "Cyclone", "Learner")
     for method in ("Model", "Width", "Cardinality", "Core", "StableHash")]
    + ["hv_%s_Clone" % kind
       for kind in ("Set", "Sequence", "Octopus", "Dart", "Knot", "Parcel", "Cyclone")]
    + ["hv_Cyclone_Repr", "hv_Learner_Power", "hv_Learner_Exponent",
       "hv_Replacement_String", "hv_HyperBinaryModel_String", "hv_Representer_String"])


@pytest.mark.parametrize("name", ABSENT)
def test_inherited_methods_have_no_function(hv, name):
    assert name not in CATALOGUE
    assert not hasattr(hv, name)


POWERS = sorted(name for name in CATALOGUE if name.endswith("_Power"))


@pytest.mark.parametrize("name", POWERS)
def test_power_keyword(hv, name):
    keyword = "p_" if name == "hv_Parcel_Power" else "p"
    other = "p" if keyword == "p_" else "p_"
    assert CATALOGUE[name] == (("_handle", "int64_t"), (keyword, "int32_t"))
    fn = getattr(hv, name)
    # A receiver that names nothing answers the no-object handle.
    assert fn(_handle=-1, **{keyword: 2}) == -1
    with pytest.raises(TypeError):
        fn(_handle=-1, **{other: 2})


@pytest.mark.parametrize("truth", [False, True, 0, 1, "", "yes", [], [1], None])
def test_revitalize_takes_any_truth_value(hv, truth):
    # The receiver names nothing, so nothing runs; only the parsing is tested.
    assert hv.hv_Learner_Revitalize(_handle=-1, age=5, runDetached=truth) is None


def test_revitalize_detached_on_a_learner(hv):
    learner = hv.hv_NewLearnerWithSeed(model=1, seed=hv.hv_NewSeed128(high=1, low=2))
    assert hv.hv_Learner_Revitalize(_handle=learner, age=7, runDetached=False) is None
    assert hv.hv_Learner_Age(_handle=learner) == 7


@pytest.mark.parametrize("name", sorted(FIELD_ACCESSORS))
def test_field_accessors_name_their_handle(hv, name):
    params = [p for p, _ in CATALOGUE[name]]
    assert params[0] == "handle"
    doc = getattr(hv, name).__doc__
    assert doc.startswith(name + "(handle")
    if name.endswith("_Set"):
        assert doc.endswith("type: val: int64_t")


@pytest.mark.parametrize("name, ctype", [
    ("Slice_bool_append", "bool"), ("Slice_byte_append", "uint8_t"),
    ("Slice_uint8_append", "uint8_t"), ("Slice_int8_append", "int8_t"),
    ("Slice_int16_append", "int16_t"), ("Slice_uint16_append", "uint16_t"),
    ("Slice_int32_append", "int32_t"), ("Slice_rune_append", "int32_t"),
    ("Slice_uint32_append", "uint32_t"), ("Slice_int_append", "int64_t"),
    ("Slice_int64_append", "int64_t"), ("Slice_uint_append", "uint64_t"),
    ("Slice_uint64_append", "uint64_t"), ("Slice_float32_append", "float"),
    ("Slice_float64_append", "double"), ("Slice_string_append", "char *"),
    ("Slice_error_append", "char *"), ("Slice_hv_HyperBinary_append", "int64_t"),
    ("Slice_hv_SparseSegmented_append", "int64_t"),
    ("Slice_hv_Replacement_append", "int64_t"),
    ("Slice_Ptr_api_HyperBinaryProto_append", "int64_t"),
    ("hv_UniformSet_append", "int64_t"),
])
def test_container_value_types(hv, name, ctype):
    doc = getattr(hv, name).__doc__
    assert doc == "%s(handle, value)\n\ntype: handle: int64_t\ntype: value: %s" % (name, ctype)
    set_name = name[: -len("_append")] + "_set"
    assert getattr(hv, set_name).__doc__.endswith("type: value: " + ctype)
