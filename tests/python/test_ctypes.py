"""The C entries exported by the module's shared object, called directly."""

import ctypes
import subprocess

import pytest

import _hv


@pytest.fixture(scope="module")
def lib():
    # PyDLL keeps the interpreter lock held across the call, as the entries expect.
    return ctypes.PyDLL(_hv.__file__)


def test_exported_symbols_are_the_entry_point_and_the_c_entries(table):
    out = subprocess.run(["nm", "-D", "--defined-only", _hv.__file__], capture_output=True,
                         text=True, check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert exported == {f.name for f in table.functions} | {"PyInit__hv", "PyInit__native_ext"}


def test_scalar_entries(lib):
    lib.hv_Width.restype = ctypes.c_uint32
    lib.hv_Width.argtypes = [ctypes.c_int32]
    assert lib.hv_Width(1) == 65536
    assert lib.hv_Width(5) == 0
    lib.hv_Sparsity.restype = ctypes.c_double
    lib.hv_Sparsity.argtypes = [ctypes.c_int32]
    assert lib.hv_Sparsity(2) == 0.0009765625
    lib.NumHandles.restype = ctypes.c_int
    assert lib.NumHandles() == _hv.NumHandles()


def test_handle_and_text_entries(lib):
    lib.Slice_string_CTor.restype = ctypes.c_int64
    lib.Slice_string_append.argtypes = [ctypes.c_int64, ctypes.c_char_p]
    lib.Slice_string_elem.restype = ctypes.c_void_p  # newly allocated, freed by the caller
    lib.Slice_string_elem.argtypes = [ctypes.c_int64, ctypes.c_int]
    h = lib.Slice_string_CTor()
    assert _hv.Slice_string_len(h) == 0
    lib.Slice_string_append(h, "🫧".encode())
    assert _hv.Slice_string_elem(h, 0) == "🫧"
    text = lib.Slice_string_elem(h, 0)
    assert ctypes.string_at(text).decode() == "🫧"
    ctypes.CDLL(None).free(ctypes.c_void_p(text))


def test_bytes_entry(lib):
    lib.Slice_byte_from_bytes.restype = ctypes.c_int64
    lib.Slice_byte_from_bytes.argtypes = [ctypes.py_object]
    lib.Slice_byte_to_bytes.restype = ctypes.py_object
    lib.Slice_byte_to_bytes.argtypes = [ctypes.c_int64]
    h = lib.Slice_byte_from_bytes(b"\x00\xffabc")
    assert lib.Slice_byte_to_bytes(h) == b"\x00\xffabc"


def test_bool_double_void_and_status_entries(lib):
    lib.hv_NewSparkleWithWord.restype = ctypes.c_int64
    lib.hv_NewSparkleWithWord.argtypes = [ctypes.c_int32, ctypes.c_int64, ctypes.c_char_p]
    lib.hv_IsIdentity.restype = ctypes.c_bool
    lib.hv_IsIdentity.argtypes = [ctypes.c_int64]
    lib.hv_NewLearner.restype = ctypes.c_int64
    lib.hv_NewLearner.argtypes = [ctypes.c_int32, ctypes.c_int64, ctypes.c_int64]
    lib.hv_Learner_Bundle.restype = ctypes.c_void_p
    lib.hv_Learner_Bundle.argtypes = [ctypes.c_int64, ctypes.c_int64]
    lib.hv_Learner_Weight.restype = ctypes.c_double
    lib.hv_Learner_Weight.argtypes = [ctypes.c_int64, ctypes.c_int64]
    lib.hv_Learner_Revitalize.restype = None
    lib.hv_Learner_Revitalize.argtypes = [ctypes.c_int64, ctypes.c_int32, ctypes.c_bool]
    cat = lib.hv_NewSparkleWithWord(1, 0, b"cat")
    assert lib.hv_IsIdentity(cat) is False
    learner = lib.hv_NewLearner(1, 0, 0)
    assert lib.hv_IsIdentity(learner) is True
    outcome = lib.hv_Learner_Bundle(learner, cat)  # a status: "" on success
    assert ctypes.string_at(outcome) == b""
    ctypes.CDLL(None).free(ctypes.c_void_p(outcome))
    assert lib.hv_Learner_Weight(learner, cat) == 1.0
    assert lib.hv_Learner_Revitalize(learner, 7, False) is None
    assert _hv.hv_Learner_Age(learner) == 7
