"""Every object of the hv package owns one handle of the native module and
gives it back when it is collected: whatever is done with the objects, the
registry returns to where it started."""

import gc
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _hv
import hv
from hv_fixtures import ALL, COLLECTIONS, VECTORS, kind_id, words


def settled():
    gc.collect()
    return _hv.NumHandles()


@pytest.mark.parametrize("cls", ALL, ids=kind_id)
def test_an_object_releases_its_handle_when_collected(cls):
    start = settled()
    obj = ALL[cls]()
    assert type(obj) is cls
    handle = obj.handle
    assert settled() > start
    del obj
    assert settled() == start
    # A released handle names nothing: IncRef of it is ignored.
    _hv.IncRef(handle)
    assert settled() == start


def test_a_handle_lives_exactly_as_long_as_its_object():
    x = hv.sparkle("cat")
    h = x.handle
    assert _hv.hv_HyperBinary_Cardinality(h) == 256
    del x
    gc.collect()
    # A method on a released handle answers the zero result.
    assert _hv.hv_HyperBinary_Cardinality(h) == 0


def test_a_reference_of_the_callers_own_keeps_the_handle():
    x = hv.sparkle("cat")
    h = x.handle
    _hv.IncRef(h)
    del x
    gc.collect()
    assert _hv.hv_HyperBinary_Cardinality(h) == 256
    _hv.DecRef(h)
    assert _hv.hv_HyperBinary_Cardinality(h) == 0


def _exercise_vector(x):
    other = hv.sparkle("other", model=x.model)
    str(x), repr(x), x.text(hv.ReprOptions.OMIT_VALUES)
    x.model, x.hint, x.exponent, x.stable_hash, x.is_identity, x.offset(3), x.is_on(5)
    x.core, x.clone(), x ** 2, ~x, x * other, x / other, x @ other, x == other
    x.offsets, x.domain, x.pod
    hv.loads(bytes(x))
    pickle.loads(pickle.dumps(x))
    hv.overlaps(x, [other, x]), hv.nearest(x, [other, x])
    hv.hamming(x, other), hv.jaccard_index(x, other), hv.equal(x, other)
    hv.bundle(x, other, seed=5, weights=[1, 2]), hv.set_of(x, other), hv.record({"k": x})
    hv.SparseSegmented.from_offsets(x.offsets, x.model)


OWN_ACCESSORS = {
    hv.Set: lambda x: (list(x), x[0], x[-1:], x.members, x.weights, x[0] in x),
    hv.Sequence: lambda x: (list(x), x.start, x.members),
    hv.Octopus: lambda x: (x["name"], x.get("nothing"), x.items(), list(x), "name" in x),
    hv.Knot: lambda x: (x.parts, list(x), x.domain),
    hv.Parcel: lambda x: (x.parts, x.weights, list(x)),
    hv.Cyclone: lambda x: (x.period,),
    hv.Dart: lambda x: (x.origin, x.x_axis, x.y_axis, x.coords),
    hv.Learner: lambda x: (x.age, x.weight(x), x.bundle(x), x.bundle_set([x, x.core]),
                           x.clone(), x.revitalize(2)),
    hv.Sparkle: lambda x: (x.word, x.seed, x.prewired),
}


@pytest.mark.parametrize("cls", VECTORS, ids=kind_id)
def test_operations_on_a_vector_leave_no_handle_behind(cls):
    start = settled()

    def run():
        x = VECTORS[cls]()
        _exercise_vector(x)
        OWN_ACCESSORS.get(cls, lambda x: None)(x)
        # The same on a vector read back from its record, whose parts are
        # read from the record.
        y = hv.loads(bytes(x))
        OWN_ACCESSORS.get(cls, lambda x: None)(y)

    run()
    assert settled() == start


@pytest.mark.parametrize("cls", COLLECTIONS, ids=kind_id)
def test_operations_on_a_collection_leave_no_handle_behind(cls):
    start = settled()

    def run():
        c = COLLECTIONS[cls]()
        probe = words("u")[0]
        list(c), c[0], c[-1], c[:2], c.weights, str(c), repr(c), c.model, c.cardinality
        c.inner_product(probe), c.clone(), probe in c, c == c.clone(), hash(c)
        pickle.loads(pickle.dumps(c))
        hv.frame_inner_product(c, c), hv.frame_cross(c, [probe]), hv.frame_coefficient(c, probe)
        hv.frame_correlation([probe], c), hv.frame_cross_noise(c, c)
        hv.set_of(*c), hv.Parcel(c), hv.Set(c).members

    run()
    assert settled() == start


def test_naming_and_random_sources_leave_no_handle_behind():
    start = settled()

    def run():
        d, p, s = hv.Domain("d"), hv.Pod("w"), hv.Seed128(1, 2)
        d.id, d.name, p.seed, p.word, p.prewired, s.high, int(s), str(d), repr(p), str(s)
        pickle.loads(pickle.dumps((d, p, s)))
        op = hv.SparseOperation(hv.Model.MODEL_1M_10BIT, seed=s)
        op.uint64(), op.random_vector(), op.random_sparkle("d"), op.random_learner(), op.random_seed()
        op.seed, str(op), repr(op)
        pickle.loads(pickle.dumps(op))
        hv.hash64("x"), hv.hash64(b"x")

    run()
    assert settled() == start


FAILING = {
    "empty set": lambda: hv.set_of(),
    "point out of bounds": lambda: hv.point(*words("o", "x", "y"), 1.5, 0),
    "bad period": lambda: hv.cyclone(3),
    "weights of another length": lambda: hv.WeightedSet(words("a", "b"), [1]),
    "undecodable bytes": lambda: hv.loads(b"\xff\xff\xff"),
    "mixed models": lambda: hv.UniformSet(words("a") + words("b", model=hv.Model.MODEL_1M_10BIT)),
    "overlap across models": lambda: words("a")[0] @ words("b", model=hv.Model.MODEL_1M_10BIT)[0],
    "learner of another model": lambda: hv.learner().bundle(words("a", model=hv.Model.MODEL_1M_10BIT)[0]),
    "bind of a non-vector": lambda: hv.bind(words("a")[0], "b"),
    "bad offsets": lambda: hv.SparseSegmented.from_offsets(np.full(256, 999)),
    "missing key": lambda: hv.record({"a": words("a")[0]})["b"],
}


@pytest.mark.parametrize("make", FAILING.values(), ids=FAILING.keys())
def test_a_failed_call_leaves_no_handle_behind(make):
    start = settled()
    with pytest.raises(Exception):
        make()
    assert settled() == start


def test_objects_alive_at_interpreter_exit_end_quietly():
    code = textwrap.dedent("""
        import hv
        KEEP = [hv.sparkle("cat"), hv.set_of(hv.sparkle("a"), hv.sparkle("b")), hv.learner()]
        class Holder:
            vector = hv.record({"k": hv.sparkle("v")})
        cycle = [hv.UniformSet([hv.sparkle("u")])]
        cycle.append(cycle)
        KEEP[2].bundle(KEEP[0])
        print("done")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"
    assert result.stderr == ""
