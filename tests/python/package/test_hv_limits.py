"""Limits that keep hostile or unlucky input from exhausting the process:
the load budget, records of shared parts, text forms, and deep records on
small thread stacks."""

import pickle
import struct
import threading

import pytest

import _hv
import hv
from hv_fixtures import words

GIB = 1 << 30


# A few records written by hand, as a hostile peer would send them.
def _varint(value):
    out = bytearray()
    while True:
        low, value = value & 0x7F, value >> 7
        out.append(low | 0x80 if value else low)
        if not value:
            return bytes(out)


def _field(number, payload):
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def _number(number, value):
    return _varint(number << 3) + _varint(value)


def _members(model, n):
    # Sparkle member records of a few bytes each; the collection gives the model.
    pod = lambda i: _field(5, _varint(3 << 3 | 1) + struct.pack("<Q", i + 1))  # noqa: E731
    return _number(2, model) + b"".join(_field(3, pod(i)) for i in range(n))


def set_record(model, n):
    return _number(1, 3) + _field(13, _field(1, _members(model, n)))


def sequence_record(model, n):
    return _number(1, 4) + _field(14, _field(1, _members(model, n)))


def nested_record(levels):
    record = _field(5, _varint(3 << 3 | 1) + struct.pack("<Q", 7))
    for _ in range(levels):
        record = _number(1, 3) + _field(13, _field(1, _number(2, 1) + _field(3, record)))
    return record


LARGEST = hv.Model.MODEL_4G_16BIT.value


# ---- the load budget -------------------------------------------------------------


@pytest.mark.parametrize("record, message", [
    (sequence_record(LARGEST, 3000), "record needs about 1.5 GiB to load, more than the load "
                                     "budget's max_bytes of 1.0 GiB? (raise max_bytes; in Python: "
                                     "hv.loads(data, max_bytes=n) or hv.load_budget(max_bytes=n))"),
    (set_record(LARGEST, 9000), "record needs about 2.2 GiB to load, more than the load budget's "
                                "max_bytes of 1.0 GiB? (raise max_bytes; in Python: "
                                "hv.loads(data, max_bytes=n) or hv.load_budget(max_bytes=n))"),
], ids=["sequence", "set"])
def test_small_records_of_large_vectors_are_refused_by_default(record, message):
    assert len(record) < 150_000
    with pytest.raises(hv.ResourceExhausted) as caught:
        hv.loads(record)
    assert caught.value.message == message
    assert caught.value.code == 8 and caught.value.code_name == "ResourceExhausted"


@pytest.mark.parametrize("limits, start", [
    ({"max_bytes": 1 << 20}, "record needs about 5.7 MiB to load, more than the load budget's "
                             "max_bytes of 1.0 MiB?"),
    ({"max_members": 99}, "record holds 100 member records, more than the load budget's "
                          "max_members of 99?"),
])
def test_loads_takes_the_limits_as_keywords(limits, start):
    record = set_record(hv.Model.MODEL_256M_14BIT.value, 100)
    assert hv.loads(record).cardinality == 16384
    with pytest.raises(hv.ResourceExhausted, match="^" + start.replace("?", r"\?")):
        hv.loads(record, **limits)


def test_depth_is_a_limit_too():
    record = nested_record(3)
    assert hv.loads(record, max_depth=3).cardinality == 256
    with pytest.raises(hv.ResourceExhausted, match=r"^record nests deeper than 2 levels, "):
        hv.loads(record, max_depth=2)
    with pytest.raises(hv.FailedPrecondition, match=r"^nesting too deep \(more than 500 levels\)"):
        hv.loads(nested_record(501))


@pytest.mark.parametrize("limits, error, message", [
    ({"max_bytes": 0}, ValueError, "max_bytes must be at least 1, not 0"),
    ({"max_members": -1}, ValueError, "max_members must be at least 1, not -1"),
    ({"max_depth": 501}, ValueError, "max_depth must be at most 500 (no composite nests deeper), "
                                     "not 501"),
    ({"max_bytes": 1 << 63}, ValueError, "max_bytes and max_members must be below 2**63"),
    ({"max_depth": 2.5}, TypeError, "max_depth must be an integer, not float"),
    ({"max_bytes": True}, TypeError, "max_bytes must be an integer, not bool"),
])
def test_limits_that_cannot_hold_are_refused(limits, error, message):
    data = bytes(words("a")[0])
    with pytest.raises(error) as caught:
        hv.loads(data, **limits)
    assert str(caught.value) == message
    with pytest.raises(error):
        with hv.load_budget(**limits):
            pass


def test_the_budget_of_a_block_covers_its_loads_and_ends_with_it():
    data = bytes(hv.set_of(*words("a", "b", "c")))
    seen = []
    with hv.load_budget(max_members=2) as budget:
        assert budget == hv.LoadBudget(max_members=2)
        with pytest.raises(hv.ResourceExhausted, match="max_members of 2"):
            hv.loads(data)
        # A keyword replaces one limit and keeps the others of the block.
        with pytest.raises(hv.ResourceExhausted, match="max_members of 2"):
            hv.loads(bytes(hv.set_of(*words("a", "b", "c"))), max_bytes=GIB)
        # Another thread has the default budget.
        worker = threading.Thread(target=lambda: seen.append(hv.loads(data)))
        worker.start()
        worker.join()
    assert seen and len(seen[0]) == 3
    assert len(hv.loads(data)) == 3


def test_a_learner_unpickles_through_its_record_within_the_budget():
    learner = hv.learner(hv.Model.MODEL_4G_16BIT)
    learner.bundle(hv.sparkle("a", model=hv.Model.MODEL_4G_16BIT))
    data = pickle.dumps(learner)
    with hv.load_budget(max_bytes=1 << 16):
        with pytest.raises(hv.ResourceExhausted, match="max_bytes"):
            pickle.loads(data)
    assert pickle.loads(data) == learner


def test_the_budget_context_is_a_context_of_the_module():
    # A handle made by the package's own native module serves _hv's loader.
    from hv import _native_ext
    record = bytes(hv.set_of(*words("a", "b")))
    raw = _hv.Slice_byte_from_bytes(record)
    proto = _hv.hv_UnmarshalHyperBinaryProto(raw)
    ctx = _native_ext.load_budget_context(0, GIB, 1, 10)
    with pytest.raises(RuntimeError, match="max_members of 1"):
        _hv.hv_UnloadHyperBinary(ctx, proto)
    roomy = _native_ext.load_budget_context(_hv.hv_Background(), GIB, 2, 10)
    loaded = _hv.hv_UnloadHyperBinary(roomy, proto)
    assert _hv.hv_HyperBinary_Cardinality(loaded) == 256
    with pytest.raises(RuntimeError, match="^load budget: max_depth must be 1 to 500, not 0: "
                                           "InvalidArgument$"):
        _native_ext.load_budget_context(0, 1, 1, 0)
    for handle in (raw, proto, ctx, roomy, loaded):
        _hv.IncRef(handle)
        _hv.DecRef(handle)


# ---- shared parts ------------------------------------------------------------------


def doubled(levels):
    x = words("a")[0]
    for _ in range(levels):
        x = x * x
    return x


def test_records_of_shared_parts_are_refused_before_they_are_built():
    x = doubled(30)
    message = ("record would take up to 294.0 GiB, more than the largest record written "
               "(1.0 GiB)? (a record writes every use of a shared part in full)")
    for write in (bytes, hv.dumps):
        with pytest.raises(hv.ResourceExhausted) as caught:
            write(x)
        assert caught.value.message == message
    # A few levels are written in full and come back.
    y = doubled(5)
    assert hv.loads(bytes(y)) == y
    # A pickle writes each shared part once.
    data = pickle.dumps(x)
    assert len(data) < 10_000
    back = pickle.loads(data)
    assert back == x and back.parts[0] is back.parts[1]


def pair():
    return hv.set_of(*words("a", "b"))


P = "🫧{✨:🔗tests,🌱a, ✨:🔗tests,🌱b}"


@pytest.mark.parametrize("build, want", [
    (lambda part: part() * part(), f"🪢{{{P} x {P}}}"),
    (lambda part: hv.bundle(part(), part(), seed=(1, 2)), f"🧺:{P} + {P}"),
    (lambda part: hv.template(part(), seed=(1, 2)), f"🧺:🪢{{{P} x {P}}}"),
    (lambda part: hv.sequence_of(part(), part(), start=2), f"⛓️,🏁:2[{P}, {P}]🏁:2"),
    (lambda part: hv.record({"k": part(), "l": part()}), f"🐙{{k:({P}), l:({P})}}"),
    (lambda part: hv.set_of(hv.set_of(part(), part()), part()), f"🫧{{🫧{{{P}, {P}}}, {P}}}"),
], ids=["knot", "bundle", "template", "sequence", "record", "nested"])
def test_text_forms_show_repeated_parts_in_full(build, want):
    one = pair()
    shared, distinct = build(lambda: one), build(pair)
    assert str(shared) == str(distinct) == want
    assert repr(shared) == repr(distinct)


def test_text_forms_of_shared_parts_show_each_part_once_past_64_kib():
    full = "✨:🔗tests,🌱a"
    for _ in range(11):
        full = f"🪢{{{full} x {full}}}"
    assert len(full.encode()) <= 64 * 1024
    assert str(doubled(11)) == full
    # One level more would pass 64 KiB: each repeated composite shows once.
    bounded = "🪢{✨:🔗tests,🌱a x ✨:🔗tests,🌱a}"
    for _ in range(11):
        bounded = f"🪢{{{bounded} x 🪢…}}"
    assert str(doubled(12)) == bounded
    x = doubled(64)
    assert str(x).startswith("🪢{🪢{") and str(x).endswith(" x 🪢…}")
    assert len(repr(x)) < 2000


def test_long_text_forms_stop_near_64_kib():
    many = hv.set_of(*words(*(f"w{i}" for i in range(5000))))
    for text in (str(many), repr(many)):
        assert 64 * 1024 <= len(text.encode()) < 65 * 1024
        assert text.endswith(", …}")


# ---- deep records on small stacks ---------------------------------------------------


def on_small_stack(fn, size=256 * 1024):
    """Runs fn on a thread with a stack of `size` bytes; answers what it returns."""
    out = []
    previous = threading.stack_size(size)
    try:
        worker = threading.Thread(target=lambda: out.append(fn()))
        worker.start()
    finally:
        threading.stack_size(previous)
    worker.join(timeout=120)
    assert not worker.is_alive()
    return out[0]


def test_the_deepest_record_loads_writes_and_shows_on_a_256_kib_thread():
    record = nested_record(500)
    assert len(record) < 7000

    def work():
        x = hv.loads(record)
        assert hv.loads(bytes(x)) == x
        assert pickle.loads(pickle.dumps(x)) == x
        assert len(x.members) == 1
        return x.cardinality, len(str(x)), len(repr(x))

    cardinality, short, detailed = on_small_stack(work)
    assert cardinality == 256 and short > 500 and detailed > 500
