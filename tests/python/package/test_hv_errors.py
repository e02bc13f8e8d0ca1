"""Errors: failures of the library come back as the hv.HvError class of
their status code with the library's text; arguments that the library
cannot take are refused first with TypeError, ValueError, IndexError or
KeyError and a clear message; nothing crashes the interpreter."""

import pickle
import subprocess
import sys

import numpy as np
import pytest

import _hv
import hv
import wire_modules
from hv_fixtures import words


def other_model(word="b"):
    return hv.sparkle(word, model=hv.Model.MODEL_1M_10BIT)


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    return wire_modules.generate(tmp_path_factory.mktemp("wire_modules")).hv


def tampered_hash_record():
    v = hv.SparseSegmented.from_offsets(np.arange(256))
    return bytes(v) + bytes([3 << 3 | 1]) + (1).to_bytes(8, "little")  # stable_hash = 1


LIBRARY_FAILURES = [
    ("no members", lambda: hv.set_of(), hv.FailedPrecondition, 9, "no members?"),
    ("no values", lambda: hv.record({}), hv.FailedPrecondition, 9, "no values?"),
    ("period 3", lambda: hv.cyclone(3), hv.InvalidArgument, 3, "impossible periodic vector"),
    ("period 0", lambda: hv.cyclone(0), hv.InvalidArgument, 3, "period==0?"),
    ("coordinate above 1", lambda: hv.point(*words("o", "x", "y"), 1.5, 0), hv.OutOfRange, 11,
     "out-of-bound value (1.500000) found"),
    ("coordinate below 0", lambda: hv.point(*words("o", "x", "y"), 0.5, -0.25), hv.OutOfRange, 11,
     "out-of-bound value (-0.250000) found"),
    ("coordinate nan", lambda: hv.point(*words("o", "x", "y"), float("nan"), 0), hv.OutOfRange, 11,
     "out-of-bound value (nan) found"),
    ("overlap across models", lambda: words("a")[0] @ other_model(), hv.FailedPrecondition, 9,
     "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)"),
    ("learner of another model", lambda: hv.learner().bundle(other_model()), hv.FailedPrecondition, 9,
     "mismatched model, MODEL_1M_10BIT vs MODEL_64K_8BIT"),
    ("learner given a collection of another model", lambda: hv.learner().bundle_set([other_model()]),
     hv.FailedPrecondition, 9, "mismatched model?"),
    ("weights of another length", lambda: hv.WeightedSet(words("a", "b"), [1]), hv.FailedPrecondition, 9,
     "members and weights mismatch: 2 and 1"),
    ("members of two models", lambda: hv.UniformSet(words("a") + [other_model()]), hv.FailedPrecondition, 9,
     "inconsistent model, MODEL_64K_8BIT vs. MODEL_1M_10BIT"),
    ("frames of two models", lambda: hv.frame_cross(words("a"), [other_model()]), hv.FailedPrecondition, 9,
     "sparsity offset mismatch (1 vs 2)"),
    ("empty record", lambda: hv.loads(b""), hv.FailedPrecondition, 9, "unknown model"),
    ("unknown hint", lambda: hv.loads(bytes([1 << 3, 10])), hv.FailedPrecondition, 9,
     "hv.UnloadHyperBinary: unknown hint (10)"),
    ("set record without payload", lambda: hv.loads(bytes([1 << 3, 3])), hv.FailedPrecondition, 9,
     "nil payload?"),
    ("tampered hash", lambda: hv.loads(tampered_hash_record()), hv.FailedPrecondition, 9,
     "inconsistent hash? expect 0x%016x, found 0x0000000000000001"
     % hv.SparseSegmented.from_offsets(np.arange(256)).stable_hash),
]


@pytest.mark.parametrize("make, cls, code, message", [c[1:] for c in LIBRARY_FAILURES],
                         ids=[c[0] for c in LIBRARY_FAILURES])
def test_library_failures_raise_the_class_of_their_code(make, cls, code, message):
    with pytest.raises(hv.HvError) as caught:
        make()
    error = caught.value
    assert type(error) is cls
    assert str(error) == f"{message}: {cls.__name__}"
    assert (error.code, error.code_name, error.message) == (code, cls.__name__, message)


def test_a_malformed_collection_record_is_an_internal_error(pb):
    record = pb.HyperBinaryProto.FromString(bytes(hv.bundle(*words("a", "b"), weights=[1, 3])))
    del record.parcel.parts.weights[1]
    with pytest.raises(hv.Internal) as caught:
        hv.loads(record.SerializeToString())
    assert str(caught.value) == "malformed api.HyperBinarySetProto: Internal"
    assert caught.value.code == 13


def test_bytes_that_are_no_record_raise_an_unknown_error():
    with pytest.raises(hv.HvError) as caught:
        hv.loads(b"\xff\xff\xff")
    error = caught.value
    assert type(error) is hv.HvError
    assert str(error) == error.message == "proto: cannot parse invalid wire-format data"
    assert (error.code, error.code_name) == (2, "Unknown")


@pytest.mark.parametrize("cls", [hv.InvalidArgument, hv.FailedPrecondition, hv.OutOfRange, hv.Internal])
def test_the_hierarchy(cls):
    assert issubclass(cls, hv.HvError) and issubclass(hv.HvError, RuntimeError)
    with pytest.raises(RuntimeError):
        raise cls(f"something: {cls.__name__}")


@pytest.mark.parametrize("text, cls, code, code_name, message", [
    ("no parts?: FailedPrecondition", hv.FailedPrecondition, 9, "FailedPrecondition", "no parts?"),
    ("members and weights mismatch: 2 and 3: FailedPrecondition", hv.FailedPrecondition, 9,
     "FailedPrecondition", "members and weights mismatch: 2 and 3"),
    ("gone: NotFound", hv.HvError, 5, "NotFound", "gone"),
    ("odd: Code(17)", hv.HvError, 17, "Code(17)", "odd"),
    ("no code here", hv.HvError, 2, "Unknown", "no code here"),
    ("a: b: not a code", hv.HvError, 2, "Unknown", "a: b: not a code"),
])
def test_texts_are_parsed_into_code_and_message(text, cls, code, code_name, message):
    error = hv.HvError.from_text(text)
    assert type(error) is cls
    assert (str(error), error.code, error.code_name, error.message) == (text, code, code_name, message)


def test_the_module_error_carries_its_code():
    # _hv keeps RuntimeError and its text; the code rides along as an attribute.
    with pytest.raises(RuntimeError) as caught:
        _hv.hv_NewCyclone(1, 0, 0, 3)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "impossible periodic vector: InvalidArgument"
    assert caught.value.code == 3


@pytest.mark.parametrize("text, code, cls, message", [
    ("no parts?: FailedPrecondition", 9, hv.FailedPrecondition, "no parts?"),
    # The code decides, whatever the text ends with.
    ("ends like another: OutOfRange", 9, hv.FailedPrecondition, "ends like another: OutOfRange"),
    ("foreign text without a name", 2, hv.HvError, "foreign text without a name"),
    ("beyond the table: Code(40)", 40, hv.HvError, "beyond the table"),
])
def test_module_errors_are_translated_by_their_code(text, code, cls, message):
    from hv._errors import translate

    error = RuntimeError(text)
    error.code = code
    translated = translate(error)
    assert type(translated) is cls
    assert (str(translated), translated.code, translated.message) == (text, code, message)


def test_errors_pickle():
    error = hv.HvError.from_text("period==0?: InvalidArgument")
    back = pickle.loads(pickle.dumps(error))
    assert type(back) is hv.InvalidArgument
    assert (str(back), back.code, back.message) == (str(error), 3, "period==0?")


def learner_bundle(weight):
    return lambda: hv.learner().bundle(words("a")[0], weight=weight)


CALLER_ERRORS = [
    ("word of the wrong type", lambda: hv.sparkle(3), TypeError, "a sparkle's word must be a str, not int"),
    ("two names", lambda: hv.sparkle("a", seed=1), TypeError,
     "a sparkle is named by one of word, seed, prewired and pod; got word, seed"),
    ("unknown model", lambda: hv.sparkle("a", model=9), ValueError,
     "unknown model 9: the models are 1 (MODEL_64K_8BIT) to 5 (MODEL_4G_16BIT)"),
    ("model of the wrong type", lambda: hv.learner(model=1.0), TypeError,
     "a model must be a hv.Model or its number, not float"),
    ("domain of the wrong type", lambda: hv.sparkle("a", domain=1.5), TypeError,
     "a domain must be a hv.Domain, a name or an id, not float"),
    ("pod of the wrong type", lambda: hv.sparkle(pod=[1]), TypeError,
     "a pod must be a hv.Pod, a word or a seed, not list"),
    ("negative domain id", lambda: hv.Domain(-1), ValueError,
     "a domain id must be between 0 and 18446744073709551615, got -1"),
    ("seed too large", lambda: hv.sparkle(seed=2**64), ValueError,
     "a pod seed must be between 0 and 18446744073709551615, got 18446744073709551616"),
    ("NUL in a word", lambda: hv.sparkle("a\0b"), ValueError, "a pod's word must not contain a NUL character"),
    ("NUL in a domain name", lambda: hv.Domain("a\0"), ValueError,
     "a domain name must not contain a NUL character"),
    ("word and prewired", lambda: hv.Pod("w", prewired=3), TypeError,
     "give a pod either a word or seed, or a prewired symbol, not both"),
    ("seed of three words", lambda: hv.Seed128.of((1, 2, 3)), ValueError,
     "a seed pair must be (high, low), got 3 values"),
    ("seed of the wrong type", lambda: hv.bundle(words("a")[0], seed="s"), TypeError,
     "a seed must be an integer, not str"),
    ("bind of nothing", lambda: hv.bind(), TypeError, "bind() needs at least one vector"),
    ("bundle of nothing", lambda: hv.bundle(), TypeError, "bundle() needs at least one vector"),
    ("bind of a str", lambda: hv.bind(words("a")[0], "dog"), TypeError,
     "each of the operands of bind must be a hypervector, not str"),
    ("set of a list", lambda: hv.Set(words("a")[0]), TypeError,
     "members of a set must be an iterable of hypervectors, not Sparkle"),
    ("power too large", lambda: words("a")[0] ** 2**40, ValueError,
     "a power must be between -2147483648 and 2147483647, got 1099511627776"),
    ("record key of the wrong type", lambda: hv.record({1: words("a")[0]}), TypeError,
     "a record's keys must be str, not int"),
    ("record value of the wrong type", lambda: hv.record({"k": 1}), TypeError,
     "the value of key 'k' must be a hypervector, not int"),
    ("record of a str", lambda: hv.record("abc"), TypeError,
     "a record takes a mapping or (key, value) pairs, not str"),
    ("negative weight", lambda: hv.WeightedSet(words("a"), [-1]), ValueError,
     "weights must be finite and not negative, got -1.0"),
    ("infinite weight", lambda: hv.bundle(*words("a", "b"), weights=[1, float("inf")]), ValueError,
     "weights must be finite and not negative, got inf"),
    ("zero weights", lambda: hv.WeightedSet(words("a", "b"), [0, 0]), ValueError, "weights must not all be 0"),
    ("weights whose sum overflows", lambda: hv.bundle(*words("a", "b"), weights=[1e308, 1e308]), ValueError,
     "the sum of the weights must be finite, got inf"),
    ("NaN weight", lambda: hv.set_of(*words("a", "b"), weights=[1, float("nan")]), ValueError,
     "weights must be finite and not negative, got nan"),
    ("weight of the wrong type", lambda: hv.WeightedSet(words("a"), ["1"]), TypeError,
     "each of the weights must be a number, not str"),
    ("coordinate of the wrong type", lambda: hv.point(*words("o", "x", "y"), "0", 0), TypeError,
     "a point's coordinates must be numbers, not str"),
    ("loads of a str", lambda: hv.loads("data"), TypeError, "loads() takes bytes, not str"),
    ("segment out of range", lambda: words("a")[0].offset(256), IndexError,
     "segment 256 out of range for a vector of 256 segments"),
    ("bit out of range", lambda: words("a")[0].is_on(-1), IndexError,
     "bit -1 out of range for a vector of 65536 bits"),
    ("member out of range", lambda: hv.set_of(*words("a", "b"))[2], IndexError,
     "index 2 out of range for 2 members"),
    ("missing key", lambda: hv.record({"a": words("a")[0]})["b"], KeyError, "'b'"),
    ("key of the wrong type", lambda: hv.record({"a": words("a")[0]})[0], TypeError,
     "a record's keys must be str, not int"),
    ("observation weight 0", learner_bundle(0), ValueError, "an observation's weight must be at least 1, got 0"),
    ("negative age", lambda: hv.learner().revitalize(-1), ValueError, "an age must not be negative, got -1"),
    ("hash of a learner", lambda: hash(hv.learner()), TypeError, "unhashable type: 'Learner'"),
    ("the abstract base", lambda: hv.HyperBinary(), TypeError,
     "hv.HyperBinary is the base of the vector kinds; make vectors with hv.sparkle(), hv.set_of(), hv.bind(), ..."),
    ("parcel weights twice", lambda: hv.Parcel(hv.UniformSet(words("a")), weights=[1]), TypeError,
     "the weights of a parcel made from a collection are the collection's"),
    ("learner seeded twice", lambda: hv.learner(seed=1, domain="d"), TypeError,
     "a learner is seeded either by a seed or by a domain and pod, not both"),
    ("nearest of nothing", lambda: hv.nearest(words("a")[0], []), ValueError,
     "nearest() needs at least one candidate"),
    ("hash64 of an int", lambda: hv.hash64(5), TypeError, "hash64() takes a str or bytes, not int"),
]


@pytest.mark.parametrize("make, cls, message", [c[1:] for c in CALLER_ERRORS],
                         ids=[c[0] for c in CALLER_ERRORS])
def test_caller_errors_are_refused_with_a_clear_message(make, cls, message):
    with pytest.raises(cls) as caught:
        make()
    assert type(caught.value) is cls
    assert str(caught.value) == message


SWEEP = r'''
import itertools, math, pickle
import hv

cat, dog = hv.sparkle("cat"), hv.sparkle("dog")
other = hv.sparkle("x", model=hv.Model.MODEL_1M_10BIT)
JUNK = [None, "", "x\0", -1, 0, 2**70, 1.5, float("nan"), b"\xff", object(), [], [cat, other],
        (1, 2), cat, other, hv.learner(), hv.UniformSet([cat]), hv.Domain("d"), {"k": cat}]
ALLOWED = (TypeError, ValueError, IndexError, KeyError, OverflowError, hv.HvError)
refused = answered = 0
targets = [getattr(hv, name) for name in hv.__all__ if callable(getattr(hv, name))]
instances = [cat, hv.set_of(cat, dog), hv.sequence_of(cat), hv.record({"k": cat}), hv.bind(cat, dog),
             hv.bundle(cat, dog), hv.cyclone(4), hv.point(cat, dog, cat, 0.5, 0.5), hv.learner(),
             hv.UniformSet([cat]), hv.WeightedSet([cat], [1]), hv.SparseOperation(), hv.identity()]
for obj in instances:
    for name in dir(obj):
        if not name.startswith("_"):
            attr = getattr(obj, name)
            if callable(attr):
                targets.append(attr)
for fn in targets:
    for args in itertools.chain([()], ((j,) for j in JUNK), itertools.product(JUNK[:14], repeat=2)):
        try:
            fn(*args)
            answered += 1
        except ALLOWED:
            refused += 1
for a in JUNK:
    for op in ("__mul__", "__truediv__", "__matmul__", "__pow__", "__eq__", "__getitem__", "__contains__"):
        for obj in instances:
            try:
                getattr(obj, op, lambda x: None)(a)
            except ALLOWED:
                pass
print("swept", answered > 0, refused > 0)
'''


def test_junk_arguments_never_crash_the_interpreter():
    result = subprocess.run([sys.executable, "-c", SWEEP], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip().splitlines()[-1] == "swept True True"
