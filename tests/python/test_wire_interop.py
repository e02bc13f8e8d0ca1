"""Wire records between the module and PyPI's Protocol Buffers runtime.

Python message classes are generated from the schema files while the tests
run (wire_modules). Records that the module writes are decoded with them and
compared field by field with records built independently here; records
built here are loaded by the module; records broken on purpose give the
module's exact error texts. Finally the published validator (protovalidate)
and the library's own record validator, run through the helper program
hv_validate_tool, must give the same verdicts and violations.
"""

import os
import pathlib
import re
import subprocess

import pytest

import wire_modules
from helpers import float_list, hb_list, offsets, vector_from_offsets, words
from pcg_reference import pack

ROOT = pathlib.Path(__file__).resolve().parents[2]
MASK64 = (1 << 64) - 1

# Hint numbers of HyperBinaryProto.
SPARKLE, PLAIN, LEARNER, SET, SEQUENCE, OCTOPUS, KNOT, PARCEL, CYCLONE, DART = range(10)
WEIGHTED_SET = 1


@pytest.fixture(scope="session")
def wire(tmp_path_factory):
    return wire_modules.generate(tmp_path_factory.mktemp("wire_modules"))


@pytest.fixture
def pb(wire):
    return wire.hv


# ---- helpers -------------------------------------------------------------------

def strings(hv, values):
    lst = hv.Slice_string_CTor()
    for v in values:
        hv.Slice_string_append(lst, v)
    return lst


def to_bytes(hv, handle):
    """The module's encoding of the record of a vector."""
    record = hv.hv_HyperBinary_ToProto(handle, hv.hv_Background())
    return hv.Slice_byte_to_bytes(hv.hv_MarshalHyperBinaryProto(record))


def decode(hv, raw):
    return hv.hv_UnmarshalHyperBinaryProto(hv.Slice_byte_from_bytes(raw))


def load(hv, raw):
    return hv.hv_UnloadHyperBinary(hv.hv_Background(), decode(hv, raw))


def reencode(hv, raw):
    """Bytes decoded and encoded again by the module."""
    return hv.Slice_byte_to_bytes(hv.hv_MarshalHyperBinaryProto(decode(hv, raw)))


def h64(hv, handle):
    return hv.hv_HyperBinary_StableHash(handle)


def checksum(hv, members):
    return sum(h64(hv, m) for m in members) % (1 << 64)


def be64(v):
    return v.to_bytes(8, "big")


def uniform(pb, hv, model, handles, records, **extra):
    """The collection record of `handles`, whose member records are `records`."""
    return pb.HyperBinarySetProto(model=model, contains=records, checksum=checksum(hv, handles), **extra)


def word_member(pb, word, domain=None, exponent=None):
    """The member record of a word sparkle: no model, no hash."""
    fields = {"pod": pb.Pod(word=word)}
    if domain is not None:
        fields["domain"] = pb.Domain(name=domain)
    if exponent is not None:
        fields["exponent"] = exponent
    return pb.HyperBinaryProto(**fields)


def word_record(pb, hv, handle, word, domain=None):
    """The complete record of a word sparkle of exponent 1."""
    record = word_member(pb, word, domain)
    record.model = hv.hv_HyperBinary_Model(handle)
    record.stable_hash = h64(hv, handle)
    return record


# ---- module records read with PyPI's protobuf ------------------------------------
# Each case builds a vector with the module and, independently, the record
# the module must write for it.

RECORD_CASES = []


def record_case(fn):
    RECORD_CASES.append(pytest.param(fn, id=fn.__name__))
    return fn


@record_case
def sparkle_named_domain_and_word(hv, pb):
    s = hv.hv_NewSparkleWithWord(1, hv.hv_NewDomainByName("d"), "w")
    return s, pb.HyperBinaryProto(model=1, stable_hash=h64(hv, s), domain=pb.Domain(name="d"),
                                  pod=pb.Pod(word="w"))


@record_case
def sparkle_exponent_minus_one(hv, pb):
    s = hv.hv_Sparkle_Power(hv.hv_NewSparkleWithWord(2, 0, "w"), -1)
    return s, pb.HyperBinaryProto(model=2, stable_hash=h64(hv, s), pod=pb.Pod(word="w"), exponent=-1)


@record_case
def sparkle_exponent_zero(hv, pb):
    s = hv.hv_Sparkle_Power(hv.hv_NewSparkleWithWord(1, hv.hv_NewDomainByName("d"), "w"), 0)
    return s, pb.HyperBinaryProto(model=1, stable_hash=h64(hv, s), domain=pb.Domain(name="d"),
                                  pod=pb.Pod(word="w"), exponent=0)


@record_case
def sparkle_exponent_back_to_one(hv, pb):
    s = hv.hv_Sparkle_Power(hv.hv_Sparkle_Power(hv.hv_NewSparkleWithWord(1, 0, "w"), -1), -1)
    return s, pb.HyperBinaryProto(model=1, stable_hash=h64(hv, s), pod=pb.Pod(word="w"))


@record_case
def sparkle_prewired_exponent_two(hv, pb):
    s = hv.hv_Sparkle_Power(hv.hv_NewSparkleWithPrewired(2, 0, 3), 2)
    return s, pb.HyperBinaryProto(model=2, stable_hash=h64(hv, s), pod=pb.Pod(prewired=3), exponent=2)


@record_case
def sparkle_domain_id_and_pod_seed(hv, pb):
    s = hv.hv_NewSparkleWithSeed(3, hv.hv_NewDomainByID(77), 12345)
    return s, pb.HyperBinaryProto(model=3, stable_hash=h64(hv, s), domain=pb.Domain(id=77),
                                  pod=pb.Pod(seed=12345))


@record_case
def sparkle_identity_of_default_naming(hv, pb):
    s = hv.hv_NewSparkleIdentity(1, 0, 0)
    return s, pb.HyperBinaryProto(model=1, stable_hash=h64(hv, s), exponent=0)


@record_case
def plain_vector(hv, pb):
    values = [(7 * i + 3) % 256 for i in range(256)]
    v = vector_from_offsets(hv, 1, values)
    return v, pb.HyperBinaryProto(hint=PLAIN, model=1, stable_hash=h64(hv, v), offsets=pack(values, 8))


@record_case
def plain_vector_ten_bits(hv, pb):
    values = [(37 * i + 11) % 1024 for i in range(1024)]
    v = vector_from_offsets(hv, 2, values)
    return v, pb.HyperBinaryProto(hint=PLAIN, model=2, stable_hash=h64(hv, v), offsets=pack(values, 10))


@record_case
def plain_vector_raised(hv, pb):
    values = [(5 * i + 1) % 256 for i in range(256)]
    v = hv.hv_SparseSegmented_Power(vector_from_offsets(hv, 1, values), 3)
    return v, pb.HyperBinaryProto(hint=PLAIN, model=1, stable_hash=h64(hv, v),
                                  offsets=pack([(3 * o) % 256 for o in values], 8))


@record_case
def plain_identity(hv, pb):
    v = hv.hv_NewSparseSegmentedIdentity(2)
    return v, pb.HyperBinaryProto(hint=PLAIN, model=2, stable_hash=h64(hv, v))


@record_case
def learner_fresh_from_seed(hv, pb):
    high, low = 0x0102030405060708, 0x1112131415161718
    learner = hv.hv_NewLearnerWithSeed(1, hv.hv_NewSeed128(high, low))
    return learner, pb.HyperBinaryProto(
        hint=LEARNER, model=1, stable_hash=h64(hv, learner), domain=pb.Domain(id=high),
        pod=pb.Pod(seed=low),
        learner=pb.HyperBinaryProto.LearnerPayload(rng_state=b"pcg:" + be64(high) + be64(low)))


@record_case
def learner_fresh_named(hv, pb):
    d, pod = hv.hv_NewDomainByName("d"), hv.hv_NewPodByWord("p")
    learner = hv.hv_NewLearner(2, d, pod)
    state = b"pcg:" + be64(hv.hv_Domain_ID(d)) + be64(hv.hv_Pod_Seed(pod))
    return learner, pb.HyperBinaryProto(
        hint=LEARNER, model=2, stable_hash=h64(hv, learner), domain=pb.Domain(name="d"),
        pod=pb.Pod(word="p"), learner=pb.HyperBinaryProto.LearnerPayload(rng_state=state))


@record_case
def learner_restored(hv, pb):
    d, pod = hv.hv_NewDomainByName("d"), hv.hv_NewPodByWord("p")
    buffer = bytes(range(256))
    learner = hv.hv_NewLearnerFull(1, d, pod, 3, hv.hv_Seed128_NewPCG(hv.hv_NewSeed128(1, 2)),
                                   hv.Slice_byte_from_bytes(buffer))
    return learner, pb.HyperBinaryProto(
        hint=LEARNER, model=1, stable_hash=h64(hv, learner), domain=pb.Domain(name="d"),
        pod=pb.Pod(word="p"),
        learner=pb.HyperBinaryProto.LearnerPayload(rng_state=b"pcg:" + be64(1) + be64(2), age=3,
                                                   buffer=buffer))


@record_case
def learner_after_one_observation(hv, pb):
    learner = hv.hv_NewLearnerWithSeed(1, hv.hv_NewSeed128(5, 6))
    x = words(hv, 1, "x")[0]
    assert hv.hv_Learner_Bundle(learner, x) == ""
    # The first observation draws nothing: the generator state is the seed.
    return learner, pb.HyperBinaryProto(
        hint=LEARNER, model=1, stable_hash=h64(hv, learner), domain=pb.Domain(id=5),
        pod=pb.Pod(seed=6),
        learner=pb.HyperBinaryProto.LearnerPayload(rng_state=b"pcg:" + be64(5) + be64(6), age=1,
                                                   buffer=pack(offsets(hv, x), 8)))


@record_case
def set_of_three(hv, pb):
    d, pod = hv.hv_NewDomainByName("d"), hv.hv_NewPodByWord("p")
    a = words(hv, 1, "a")[0]
    b = words(hv, 1, "b", domain=d)[0]
    c = hv.hv_Sparkle_Power(words(hv, 1, "c")[0], 2)
    s = hv.hv_NewSet(d, pod, hb_list(hv, [a, b, c]))
    members = uniform(pb, hv, 1, [a, b, c], [word_member(pb, "a"), word_member(pb, "b", domain="d"),
                                             word_member(pb, "c", exponent=2)])
    return s, pb.HyperBinaryProto(hint=SET, model=1, stable_hash=h64(hv, s), domain=pb.Domain(name="d"),
                                  pod=pb.Pod(word="p"),
                                  set=pb.HyperBinaryProto.SetPayload(members=members))


@record_case
def set_raised(hv, pb):
    a, b = words(hv, 2, "a", "b")
    s = hv.hv_Set_Power(hv.hv_NewSet(0, hv.hv_NewPodByWord("p"), hb_list(hv, [a, b])), -1)
    members = uniform(pb, hv, 2, [a, b], [word_member(pb, "a"), word_member(pb, "b")])
    return s, pb.HyperBinaryProto(hint=SET, model=2, stable_hash=h64(hv, s), pod=pb.Pod(word="p"),
                                  exponent=-1, set=pb.HyperBinaryProto.SetPayload(members=members))


@record_case
def set_of_weighted_members(hv, pb):
    a, b = words(hv, 1, "a", "b")
    s = hv.hv_NewSetFull(0, 0, hv.hv_NewWeightedSet(float_list(hv, [0.75, 0.25]), hb_list(hv, [a, b])))
    members = uniform(pb, hv, 1, [a, b], [word_member(pb, "a"), word_member(pb, "b")],
                      hint=WEIGHTED_SET, weights=[0.75, 0.25])
    return s, pb.HyperBinaryProto(hint=SET, model=1, stable_hash=h64(hv, s),
                                  set=pb.HyperBinaryProto.SetPayload(members=members))


@record_case
def sequence_negative_start(hv, pb):
    d = hv.hv_NewDomainByName("d")
    a, b = words(hv, 1, "a", "b")
    s = hv.hv_NewSequenceFull(d, 0, -2, hv.hv_NewUniformSet(hb_list(hv, [a, b])))
    members = uniform(pb, hv, 1, [a, b], [word_member(pb, "a"), word_member(pb, "b")])
    return s, pb.HyperBinaryProto(
        hint=SEQUENCE, model=1, stable_hash=h64(hv, s), domain=pb.Domain(name="d"),
        sequence=pb.HyperBinaryProto.SequencePayload(members=members, start=-2))


@record_case
def sequence_start_zero(hv, pb):
    a, b = words(hv, 1, "a", "b")
    s = hv.hv_NewSequence(0, hv.hv_NewPodByWord("p"), hb_list(hv, [a, b]))
    members = uniform(pb, hv, 1, [a, b], [word_member(pb, "a"), word_member(pb, "b")])
    return s, pb.HyperBinaryProto(hint=SEQUENCE, model=1, stable_hash=h64(hv, s), pod=pb.Pod(word="p"),
                                  sequence=pb.HyperBinaryProto.SequencePayload(members=members))


@record_case
def octopus(hv, pb):
    d = hv.hv_NewDomainByName("d")
    values = words(hv, 2, "v1", "v2", "v3")
    keys = ["k", "", "other"]
    o = hv.hv_NewOctopus(d, 0, strings(hv, keys), hb_list(hv, values))
    value_records = uniform(pb, hv, 2, values, [word_member(pb, n) for n in ("v1", "v2", "v3")])
    return o, pb.HyperBinaryProto(
        hint=OCTOPUS, model=2, stable_hash=h64(hv, o), domain=pb.Domain(name="d"),
        octopus=pb.HyperBinaryProto.OctopusPayload(keys=keys, values=value_records))


@record_case
def knot_hides_its_naming(hv, pb):
    a, b = words(hv, 1, "a", "b")
    k = hv.hv_NewKnot(hv.hv_NewDomainByName("d"), hv.hv_NewPodByWord("p"), hb_list(hv, [a, b]))
    parts = uniform(pb, hv, 1, [a, b], [word_member(pb, "a"), word_member(pb, "b")])
    return k, pb.HyperBinaryProto(hint=KNOT, model=1, stable_hash=h64(hv, k),
                                  knot=pb.HyperBinaryProto.KnotPayload(parts=parts))


@record_case
def knot_raised(hv, pb):
    a, b = words(hv, 1, "a", "b")
    k = hv.hv_Knot_Power(hv.hv_NewKnot(0, 0, hb_list(hv, [a, b])), 3)
    parts = uniform(pb, hv, 1, [a, b], [word_member(pb, "a"), word_member(pb, "b")])
    return k, pb.HyperBinaryProto(hint=KNOT, model=1, stable_hash=h64(hv, k), exponent=3,
                                  knot=pb.HyperBinaryProto.KnotPayload(parts=parts))


@record_case
def parcel_uniform(hv, pb):
    a, b = words(hv, 1, "a", "b")
    p = hv.hv_NewParcel(hv.hv_NewDomainByName("d"), hv.hv_NewPodByWord("p"), hb_list(hv, [a, b]))
    parts = uniform(pb, hv, 1, [a, b], [word_member(pb, "a"), word_member(pb, "b")])
    return p, pb.HyperBinaryProto(hint=PARCEL, model=1, stable_hash=h64(hv, p), domain=pb.Domain(name="d"),
                                  pod=pb.Pod(word="p"),
                                  parcel=pb.HyperBinaryProto.ParcelPayload(parts=parts))


@record_case
def parcel_weighted_normalised(hv, pb):
    a, b = words(hv, 1, "a", "b")
    p = hv.hv_NewWeightedParcel(0, hv.hv_NewPodByWord("p"), float_list(hv, [3.0, 1.0]), hb_list(hv, [a, b]))
    parts = uniform(pb, hv, 1, [a, b], [word_member(pb, "a"), word_member(pb, "b")],
                    hint=WEIGHTED_SET, weights=[0.75, 0.25])
    return p, pb.HyperBinaryProto(hint=PARCEL, model=1, stable_hash=h64(hv, p), pod=pb.Pod(word="p"),
                                  parcel=pb.HyperBinaryProto.ParcelPayload(parts=parts))


@record_case
def parcel_raised(hv, pb):
    a, b, c = words(hv, 2, "a", "b", "c")
    p = hv.hv_Parcel_Power(hv.hv_NewParcel(0, 0, hb_list(hv, [a, b, c])), -1)
    parts = uniform(pb, hv, 2, [a, b, c], [word_member(pb, n) for n in "abc"])
    return p, pb.HyperBinaryProto(hint=PARCEL, model=2, stable_hash=h64(hv, p), exponent=-1,
                                  parcel=pb.HyperBinaryProto.ParcelPayload(parts=parts))


@record_case
def cyclone(hv, pb):
    c = hv.hv_NewCyclone(1, hv.hv_NewDomainByName("d"), 0, 8)
    return c, pb.HyperBinaryProto(hint=CYCLONE, model=1, stable_hash=h64(hv, c), domain=pb.Domain(name="d"),
                                  cyclone=pb.HyperBinaryProto.CyclonePayload(period=8))


@record_case
def cyclone_raised(hv, pb):
    c = hv.hv_Cyclone_Power(hv.hv_NewCyclone(2, 0, hv.hv_NewPodByWord("w"), 4), 3)
    return c, pb.HyperBinaryProto(hint=CYCLONE, model=2, stable_hash=h64(hv, c), pod=pb.Pod(word="w"),
                                  exponent=3, cyclone=pb.HyperBinaryProto.CyclonePayload(period=4))


def _dart(hv, pb):
    d = hv.hv_NewDomainByName("d")
    o = words(hv, 1, "o", domain=d)[0]
    x, y = words(hv, 1, "x", "y")
    dart = hv.hv_NewDart(0, hv.hv_NewPodByWord("p"), o, x, y, 0.5, 0.25)
    payload = pb.HyperBinaryProto.DartPayload(
        origin=word_record(pb, hv, o, "o", domain="d"), axis_x=word_record(pb, hv, x, "x"),
        axis_y=word_record(pb, hv, y, "y"), coord_x=0.5, coord_y=0.25)
    return dart, payload


@record_case
def dart(hv, pb):
    handle, payload = _dart(hv, pb)
    return handle, pb.HyperBinaryProto(hint=DART, model=1, stable_hash=h64(hv, handle), pod=pb.Pod(word="p"),
                                       dart=payload)


@record_case
def set_holding_a_dart(hv, pb):
    """The dart's origin and axes stay complete inside a member record."""
    inner, payload = _dart(hv, pb)
    a = words(hv, 1, "a")[0]
    s = hv.hv_NewSet(0, 0, hb_list(hv, [inner, a]))
    dart_member = pb.HyperBinaryProto(hint=DART, pod=pb.Pod(word="p"), dart=payload)
    members = uniform(pb, hv, 1, [inner, a], [dart_member, word_member(pb, "a")])
    return s, pb.HyperBinaryProto(hint=SET, model=1, stable_hash=h64(hv, s),
                                  set=pb.HyperBinaryProto.SetPayload(members=members))


@record_case
def sequence_holding_a_set(hv, pb):
    d, pod = hv.hv_NewDomainByName("d"), hv.hv_NewPodByWord("p")
    a, b, c = words(hv, 1, "a", "b", "c")
    inner = hv.hv_NewSet(d, pod, hb_list(hv, [a, b]))
    seq = hv.hv_NewSequenceFull(0, 0, 1, hv.hv_NewUniformSet(hb_list(hv, [inner, c])))
    inner_members = uniform(pb, hv, 1, [a, b], [word_member(pb, "a"), word_member(pb, "b")])
    inner_member = pb.HyperBinaryProto(hint=SET, domain=pb.Domain(name="d"), pod=pb.Pod(word="p"),
                                       set=pb.HyperBinaryProto.SetPayload(members=inner_members))
    members = uniform(pb, hv, 1, [inner, c], [inner_member, word_member(pb, "c")])
    return seq, pb.HyperBinaryProto(hint=SEQUENCE, model=1, stable_hash=h64(hv, seq),
                                    sequence=pb.HyperBinaryProto.SequencePayload(members=members, start=1))


@pytest.mark.parametrize("case", RECORD_CASES)
def test_module_records_decode_with_pypi_protobuf(hv, pb, case):
    handle, expected = case(hv, pb)
    raw = to_bytes(hv, handle)
    got = pb.HyperBinaryProto.FromString(raw)
    assert got == expected
    assert got.HasField("exponent") == expected.HasField("exponent")
    assert got.hint == hv.hv_HyperBinary_Hint(handle)
    assert got.model == hv.hv_HyperBinary_Model(handle)
    assert got.stable_hash == hv.hv_HyperBinary_StableHash(handle)
    # The module writes the canonical encoding, and the same record twice.
    assert got.SerializeToString() == raw
    assert to_bytes(hv, handle) == raw


@pytest.mark.parametrize("power,present,value", [
    (None, False, 0),
    (1, False, 0),
    (0, True, 0),
    (-1, True, -1),
    (2, True, 2),
    (-300, True, -300),
])
def test_exponent_presence(hv, pb, power, present, value):
    s = hv.hv_NewSparkleWithWord(1, 0, "w")
    if power is not None:
        s = hv.hv_Sparkle_Power(s, power)
    raw = to_bytes(hv, s)
    got = pb.HyperBinaryProto.FromString(raw)
    assert got.HasField("exponent") is present
    assert got.exponent == value
    # Field 6 (sint32): tag 0x30 and the zigzag varint, written even for 0.
    zigzag = (value << 1) ^ (value >> 31)
    tail = b""
    while True:
        byte, zigzag = zigzag & 0x7F, zigzag >> 7
        tail += bytes([byte | (0x80 if zigzag else 0)])
        if not zigzag:
            break
    assert raw.endswith(b"\x30" + tail) is present


# ---- records built in Python, loaded by the module ------------------------------

def _member_set(pb, model, names, **extra):
    return pb.HyperBinarySetProto(model=model, contains=[word_member(pb, n) for n in names], **extra)


def _plain_values():
    return [(11 * i + 5) % 256 for i in range(256)]


def _plain_text(hv, ref):
    return f"🍡H0x..{h64(hv, ref) & 0xFFFF:04x}"


def _seed_pcg(hv, high, low):
    return hv.hv_Seed128_NewPCG(hv.hv_NewSeed128(high, low))


LOAD_CASES = [
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(model=1, domain=pb.Domain(name="d"), pod=pb.Pod(word="w")),
        lambda hv: hv.hv_NewSparkleWithWord(1, hv.hv_NewDomainByName("d"), "w"),
        SPARKLE, 1, "✨:🔗d,🌱w", id="sparkle_domain_name_and_word"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(
            model=1, domain=pb.Domain(name="d"), pod=pb.Pod(word="w"),
            stable_hash=h64(hv, hv.hv_NewSparkleWithWord(1, hv.hv_NewDomainByName("d"), "w"))),
        lambda hv: hv.hv_NewSparkleWithWord(1, hv.hv_NewDomainByName("d"), "w"),
        SPARKLE, 1, "✨:🔗d,🌱w", id="sparkle_with_its_hash"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(model=1, domain=pb.Domain(name="d"), pod=pb.Pod(word="w"),
                                           exponent=0),
        lambda hv: hv.hv_Sparkle_Power(hv.hv_NewSparkleWithWord(1, hv.hv_NewDomainByName("d"), "w"), 0),
        SPARKLE, 0, "✨:🔗d,🌱w", id="sparkle_exponent_zero"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(model=1, pod=pb.Pod(prewired=3), exponent=-1),
        lambda hv: hv.hv_Sparkle_Power(hv.hv_NewSparkleWithPrewired(1, 0, 3), -1),
        SPARKLE, -1, "✨:🍀✅💪-1", id="sparkle_prewired_exponent"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(model=1, pod=pb.Pod(word="w", prewired=3, seed=5)),
        lambda hv: hv.hv_NewSparkleWithPrewired(1, 0, 3),
        SPARKLE, 1, "✨:🍀✅", id="pod_prewired_wins"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(model=1, domain=pb.Domain(name="d", id=5),
                                           pod=pb.Pod(word="w", seed=5)),
        lambda hv: hv.hv_NewSparkleWithWord(1, hv.hv_NewDomainByName("d"), "w"),
        SPARKLE, 1, "✨:🔗d,🌱w", id="domain_name_and_pod_word_win"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(model=2, domain=pb.Domain(id=77), pod=pb.Pod(seed=0xABCDEF)),
        lambda hv: hv.hv_NewSparkleWithSeed(2, hv.hv_NewDomainByID(77), 0xABCDEF),
        SPARKLE, 1, "✨:🌐0x..004d,🫛0x..cdef", id="sparkle_domain_id_and_pod_seed"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(hint=PLAIN, model=1, offsets=pack(_plain_values(), 8)),
        lambda hv: vector_from_offsets(hv, 1, _plain_values()),
        PLAIN, 1, _plain_text, id="plain_offsets_without_hash"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(hint=PLAIN, model=1, offsets=pack(_plain_values(), 8),
                                           domain=pb.Domain(name="d"), pod=pb.Pod(word="w"), exponent=5),
        lambda hv: vector_from_offsets(hv, 1, _plain_values()),
        PLAIN, 1, _plain_text, id="plain_ignores_naming_and_exponent"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(hint=PLAIN, model=3),
        lambda hv: hv.hv_NewSparseSegmentedIdentity(3),
        PLAIN, 1, "🍡IDENT", id="plain_without_offsets"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(
            hint=SET, domain=pb.Domain(name="d"),
            set=pb.HyperBinaryProto.SetPayload(members=_member_set(pb, 2, "ab"))),
        lambda hv: hv.hv_NewSet(hv.hv_NewDomainByName("d"), 0, hb_list(hv, words(hv, 2, "a", "b"))),
        SET, 1, "🫧{✨:🌱a, ✨:🌱b}🔗d", id="set_of_member_records_without_checksum"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(
            hint=SET,
            set=pb.HyperBinaryProto.SetPayload(members=_member_set(pb, 1, "ab", weights=[0.5, 0.5]))),
        lambda hv: hv.hv_NewSet(0, 0, hb_list(hv, words(hv, 1, "a", "b"))),
        SET, 1, "🫧{✨:🌱a, ✨:🌱b}", id="uniform_collection_ignores_stray_weights"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(
            hint=SET, set=pb.HyperBinaryProto.SetPayload(members=pb.HyperBinarySetProto(
                model=1, contains=[pb.HyperBinaryProto(model=3, stable_hash=h64(hv, words(hv, 1, "a")[0]),
                                                       pod=pb.Pod(word="a"))]))),
        lambda hv: hv.hv_NewSet(0, 0, hb_list(hv, words(hv, 1, "a"))),
        SET, 1, "🫧{✨:🌱a}", id="member_model_yields_to_the_collection"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(
            hint=SEQUENCE,
            sequence=pb.HyperBinaryProto.SequencePayload(members=_member_set(pb, 1, "ab"), start=2)),
        lambda hv: hv.hv_NewSequenceFull(0, 0, 2, hv.hv_NewUniformSet(hb_list(hv, words(hv, 1, "a", "b")))),
        SEQUENCE, 1, "⛓️,🏁:2[✨:🌱a, ✨:🌱b]🏁:2", id="sequence_start_two"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(
            hint=OCTOPUS, pod=pb.Pod(word="p"),
            octopus=pb.HyperBinaryProto.OctopusPayload(
                keys=["k", ""], values=_member_set(pb, 1, ["v1", "v2"]))),
        lambda hv: hv.hv_NewOctopus(0, hv.hv_NewPodByWord("p"), strings(hv, ["k", ""]),
                                    hb_list(hv, words(hv, 1, "v1", "v2"))),
        OCTOPUS, 1, "🐙{k:(✨:🌱v1), :(✨:🌱v2)}", id="octopus"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(
            hint=KNOT, exponent=2, knot=pb.HyperBinaryProto.KnotPayload(parts=_member_set(pb, 1, "ab"))),
        lambda hv: hv.hv_Knot_Power(hv.hv_NewKnot(0, 0, hb_list(hv, words(hv, 1, "a", "b"))), 2),
        KNOT, 2, "🪢{✨:🌱a x ✨:🌱b,💪2}", id="knot_raised"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(
            hint=PARCEL, parcel=pb.HyperBinaryProto.ParcelPayload(
                parts=_member_set(pb, 1, "ab", hint=WEIGHTED_SET, weights=[0.25, 0.75]))),
        lambda hv: hv.hv_NewWeightedParcel(0, 0, float_list(hv, [0.25, 0.75]),
                                           hb_list(hv, words(hv, 1, "a", "b"))),
        PARCEL, 1, "🧺:✨:🌱a (0.25) + ✨:🌱b (0.75)", id="parcel_weighted"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(
            hint=PARCEL, parcel=pb.HyperBinaryProto.ParcelPayload(
                parts=_member_set(pb, 1, "ab", hint=WEIGHTED_SET, weights=[1.0, 3.0]))),
        lambda hv: hv.hv_NewWeightedParcel(0, 0, float_list(hv, [0.25, 0.75]),
                                           hb_list(hv, words(hv, 1, "a", "b"))),
        PARCEL, 1, "🧺:✨:🌱a (0.25) + ✨:🌱b (0.75)", id="parcel_weights_normalised"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(hint=CYCLONE, model=1,
                                           cyclone=pb.HyperBinaryProto.CyclonePayload(period=4)),
        lambda hv: hv.hv_NewCyclone(1, 0, 0, 4),
        CYCLONE, 1, "🌀(p=4, sawtooth)", id="cyclone"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(hint=CYCLONE, model=1, exponent=3, domain=pb.Domain(name="d"),
                                           cyclone=pb.HyperBinaryProto.CyclonePayload(period=8)),
        lambda hv: hv.hv_Cyclone_Power(hv.hv_NewCyclone(1, hv.hv_NewDomainByName("d"), 0, 8), 3),
        CYCLONE, 3, "🌀(p=8, exp=3)", id="cyclone_raised"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(
            hint=LEARNER, model=1, domain=pb.Domain(name="d"), pod=pb.Pod(word="p"),
            learner=pb.HyperBinaryProto.LearnerPayload(rng_state=b"abc")),
        lambda hv: hv.hv_NewLearner(1, hv.hv_NewDomainByName("d"), hv.hv_NewPodByWord("p")),
        LEARNER, 1, "💫{,age=0}", id="learner_fresh_with_any_state"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(
            hint=LEARNER, model=1,
            learner=pb.HyperBinaryProto.LearnerPayload(rng_state=b"pcg:" + be64(1) + be64(2), age=3,
                                                       buffer=bytes(range(256)))),
        lambda hv: hv.hv_NewLearnerFull(1, 0, 0, 3, _seed_pcg(hv, 1, 2),
                                        hv.Slice_byte_from_bytes(bytes(range(256)))),
        LEARNER, 1, lambda hv, ref: f"💫{{📝0x..{h64(hv, ref) & 0xFFFF:04x},age=3}}",
        id="learner_restored"),
    pytest.param(
        lambda pb, hv: pb.HyperBinaryProto(
            hint=DART, pod=pb.Pod(word="p"),
            dart=pb.HyperBinaryProto.DartPayload(
                origin=pb.HyperBinaryProto(model=1, pod=pb.Pod(word="o")),
                axis_x=pb.HyperBinaryProto(model=1, pod=pb.Pod(word="x")),
                axis_y=pb.HyperBinaryProto(model=1, pod=pb.Pod(word="y")), coord_x=0.5, coord_y=0.25)),
        lambda hv: hv.hv_NewDart(0, hv.hv_NewPodByWord("p"), *words(hv, 1, "o", "x", "y"), 0.5, 0.25),
        DART, 1, "?O'✨:🌱o'?", id="dart"),
]


@pytest.mark.parametrize("build,reference,hint,exponent,text", LOAD_CASES)
def test_python_records_load_in_the_module(hv, pb, build, reference, hint, exponent, text):
    raw = build(pb, hv).SerializeToString()
    loaded = load(hv, raw)
    ref = reference(hv)
    assert hv.hv_HyperBinary_Hint(loaded) == hint
    assert hv.hv_HyperBinary_Exponent(loaded) == exponent
    assert hv.hv_HyperBinary_Model(loaded) == hv.hv_HyperBinary_Model(ref)
    assert h64(hv, loaded) == h64(hv, ref)
    assert hv.hv_Equal(loaded, ref)
    assert hv.hv_HyperBinary_String(loaded) == (text(hv, ref) if callable(text) else text)
    assert hv.hv_HyperBinary_String(loaded) == hv.hv_HyperBinary_String(ref)
    # The module encodes the decoded record back to the very same bytes.
    assert reencode(hv, raw) == raw


def test_restored_learner_goes_on_like_the_original(hv, pb):
    original = hv.hv_NewLearnerWithSeed(1, hv.hv_NewSeed128(9, 10))
    x, y, z = words(hv, 1, "x", "y", "z")
    hv.hv_Learner_Bundle(original, x)
    hv.hv_Learner_BundleMultiple(original, y, 2)
    record = pb.HyperBinaryProto.FromString(to_bytes(hv, original))
    assert record.learner.age == 3
    restored = load(hv, record.SerializeToString())
    assert hv.hv_Learner_Bundle(original, z) == "" and hv.hv_Learner_Bundle(restored, z) == ""
    assert to_bytes(hv, restored) == to_bytes(hv, original)
    assert hv.hv_Equal(restored, original)


# Encoded unknown fields: (field number << 3 | wire type) and the value.
UNKNOWN_VARINT_99 = bytes([0x98, 0x06, 0x07])           # field 99, varint 7
UNKNOWN_BYTES_8 = b"\x42\x03xyz"                         # field 8 (unassigned), "xyz"
UNKNOWN_FIXED64_5 = b"\x29" + bytes(range(1, 9))         # field 5, fixed64
UNKNOWN_VARINT_40 = bytes([0xC0, 0x02, 0x01])            # field 40, varint 1
UNKNOWN_FIXED32_9 = b"\x4d\x01\x02\x03\x04"              # field 9, fixed32


def _sparkle_a(pb):
    return pb.HyperBinaryProto(model=1, pod=pb.Pod(word="a"))


def _with_unknown(message, unknown):
    return type(message).FromString(message.SerializeToString() + unknown)


@pytest.mark.parametrize("build,unknown", [
    pytest.param(lambda pb: _with_unknown(_sparkle_a(pb), UNKNOWN_VARINT_99),
                 UNKNOWN_VARINT_99, id="top_level_number_99"),
    pytest.param(lambda pb: _with_unknown(_sparkle_a(pb), UNKNOWN_BYTES_8),
                 UNKNOWN_BYTES_8, id="unassigned_number_8"),
    pytest.param(lambda pb: pb.HyperBinaryProto(model=1,
                                                pod=_with_unknown(pb.Pod(word="a"), UNKNOWN_FIXED64_5)),
                 UNKNOWN_FIXED64_5, id="inside_the_pod"),
    pytest.param(lambda pb: pb.HyperBinaryProto(hint=SET, set=pb.HyperBinaryProto.SetPayload(
        members=pb.HyperBinarySetProto(model=1, contains=[
            _with_unknown(word_member(pb, "a"), UNKNOWN_VARINT_40)]))),
        UNKNOWN_VARINT_40, id="inside_a_member_record"),
    pytest.param(lambda pb: pb.HyperBinaryProto(hint=SET, set=pb.HyperBinaryProto.SetPayload(
        members=_with_unknown(_member_set(pb, 1, "a"), UNKNOWN_FIXED32_9))),
        UNKNOWN_FIXED32_9, id="inside_a_collection_record"),
])
def test_unknown_fields_survive_the_module(hv, pb, build, unknown):
    record = build(pb)
    raw = record.SerializeToString()
    assert unknown in raw
    again = reencode(hv, raw)
    assert again == raw
    assert pb.HyperBinaryProto.FromString(again).SerializeToString() == raw
    # The record still loads; the unknown field changes nothing.
    loaded = load(hv, raw)
    a = words(hv, 1, "a")[0]
    expected = a if record.hint == SPARKLE else hv.hv_NewSet(0, 0, hb_list(hv, [a]))
    assert hv.hv_HyperBinary_Hint(loaded) == record.hint
    assert h64(hv, loaded) == h64(hv, expected)


# ---- broken records: the module's exact errors ------------------------------------

def _set_of(pb, members):
    return pb.HyperBinaryProto(hint=SET, set=pb.HyperBinaryProto.SetPayload(members=members))


def _learner(pb, **payload):
    return pb.HyperBinaryProto(hint=LEARNER, model=1, learner=pb.HyperBinaryProto.LearnerPayload(**payload))


def _dart_payload(pb, **fields):
    axes = {name: pb.HyperBinaryProto(model=1, pod=pb.Pod(word=name))
            for name in ("origin", "axis_x", "axis_y")}
    axes.update(coord_x=0.5, coord_y=0.5)
    axes.update(fields)
    return pb.HyperBinaryProto.DartPayload(**{k: v for k, v in axes.items() if v is not None})


def _plain_wrong_hash_text(hv):
    expected = h64(hv, vector_from_offsets(hv, 1, _plain_values()))
    return f"inconsistent hash? expect 0x{expected:016x}, found 0x0000000000000001: FailedPrecondition"


def _one_byte_changed(pb, hv):
    record = pb.HyperBinaryProto.FromString(to_bytes(hv, vector_from_offsets(hv, 1, _plain_values())))
    changed = bytearray(record.offsets)
    changed[10] ^= 0x01
    record.offsets = bytes(changed)
    return record


def _one_byte_changed_text(hv):
    values = _plain_values()
    recorded = h64(hv, vector_from_offsets(hv, 1, values))
    changed = bytearray(pack(values, 8))
    changed[10] ^= 0x01
    computed = h64(hv, hv.hv_NewSparseSegmented(1, hv.Slice_byte_from_bytes(bytes(changed))))
    return f"inconsistent hash? expect 0x{computed:016x}, found 0x{recorded:016x}: FailedPrecondition"


def _wrong_checksum_text(hv):
    total = checksum(hv, words(hv, 1, "a", "b"))
    return f"inconsistent checksum? expect 0x{total:016x}, found 0x0000000000000005: FailedPrecondition"


def _wrong_set_hash_text(hv):
    actual = h64(hv, hv.hv_NewSet(0, 0, hb_list(hv, words(hv, 1, "a", "b"))))
    return f"inconsistent hash? expect 0x{actual:016x}, found 0x0000000000000007: FailedPrecondition"


NIL_PAYLOAD = "nil payload?: FailedPrecondition"
DECODER = "proto: cannot parse invalid wire-format data"

ERROR_CASES = [
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=SET, model=1), NIL_PAYLOAD,
                 id="set_without_payload"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=SEQUENCE, model=1), NIL_PAYLOAD,
                 id="sequence_without_payload"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=OCTOPUS, model=1), NIL_PAYLOAD,
                 id="octopus_without_payload"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=PARCEL, model=1), NIL_PAYLOAD,
                 id="parcel_without_payload"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=CYCLONE, model=1), NIL_PAYLOAD,
                 id="cyclone_without_payload"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=LEARNER, model=1), NIL_PAYLOAD,
                 id="learner_without_payload"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(
        hint=SET, model=1, parcel=pb.HyperBinaryProto.ParcelPayload(parts=_member_set(pb, 1, "a"))),
        NIL_PAYLOAD, id="payload_in_another_kinds_field"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=KNOT, model=1),
                 "empty Knot payload: InvalidArgument",
                 id="knot_without_payload"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=DART, model=1),
                 "nil Dart payload?: FailedPrecondition", id="dart_without_payload"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=DART, dart=_dart_payload(pb, axis_y=None)),
                 "nil Dart axes/origin?: FailedPrecondition", id="dart_without_axis_y"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=DART, dart=_dart_payload(pb, origin=None)),
                 "nil Dart axes/origin?: FailedPrecondition", id="dart_without_origin"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=DART, dart=_dart_payload(pb, coord_x=1.5)),
                 "out-of-bound value (1.500000) found: OutOfRange", id="dart_coordinate_out_of_range"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=DART, dart=_dart_payload(
        pb, axis_x=pb.HyperBinaryProto(pod=pb.Pod(word="x")))),
        "unknown model: FailedPrecondition", id="dart_axis_without_model"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=10, model=1),
                 "hv.UnloadHyperBinary: unknown hint (10): FailedPrecondition", id="hint_10"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=12, model=1),
                 "hv.UnloadHyperBinary: unknown hint (12): FailedPrecondition", id="hint_12"),
    pytest.param(lambda pb, hv: _set_of(pb, _member_set(pb, 1, "ab", hint=5)),
                 "hv.UnloadHyperBinarySet: unknown hint (5): FailedPrecondition", id="collection_hint_5"),
    pytest.param(lambda pb, hv: _set_of(pb, _member_set(pb, 1, "ab", hint=WEIGHTED_SET, weights=[1.0])),
                 "malformed api.HyperBinarySetProto: Internal", id="weighted_two_members_one_weight"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=PARCEL, parcel=pb.HyperBinaryProto.ParcelPayload(
        parts=_member_set(pb, 1, "a", hint=WEIGHTED_SET, weights=[0.5, 0.5]))),
        "malformed api.HyperBinarySetProto: Internal", id="weighted_one_member_two_weights"),
    pytest.param(lambda pb, hv: _set_of(pb, _member_set(pb, 1, "", hint=WEIGHTED_SET)),
                 "member validation failed?: FailedPrecondition", id="weighted_without_members"),
    pytest.param(lambda pb, hv: _set_of(pb, pb.HyperBinarySetProto(model=1)),
                 "member validation failed?: FailedPrecondition", id="collection_without_members"),
    pytest.param(lambda pb, hv: _set_of(pb, pb.HyperBinarySetProto(model=1, contains=[
        pb.HyperBinaryProto(hint=SET, set=pb.HyperBinaryProto.SetPayload(members=_member_set(pb, 2, "a"))),
        word_member(pb, "b")])),
        "member validation failed?: FailedPrecondition", id="member_set_of_another_model"),
    pytest.param(lambda pb, hv: _set_of(pb, _member_set(pb, 0, "ab")),
                 "unknown model: FailedPrecondition", id="collection_model_zero"),
    pytest.param(lambda pb, hv: _set_of(pb, _member_set(pb, 1, "ab", checksum=5)), _wrong_checksum_text,
                 id="wrong_checksum"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(
        hint=SET, stable_hash=7, set=pb.HyperBinaryProto.SetPayload(members=_member_set(pb, 1, "ab"))),
        _wrong_set_hash_text, id="set_with_wrong_hash"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(model=1, pod=pb.Pod(word="w"), stable_hash=1),
                 "inconsistent hash?: FailedPrecondition", id="sparkle_with_wrong_hash"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(pod=pb.Pod(word="w")),
                 "unknown model: FailedPrecondition", id="sparkle_without_model"),
    pytest.param(lambda pb, hv: b"", "unknown model: FailedPrecondition", id="empty_record"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=PLAIN, model=1, offsets=pack(_plain_values(), 8),
                                                    stable_hash=1),
                 _plain_wrong_hash_text, id="plain_with_wrong_hash"),
    pytest.param(_one_byte_changed, _one_byte_changed_text, id="plain_offsets_byte_changed"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=PLAIN, model=1, offsets=bytes(255)),
                 "offsets size mismatch?: FailedPrecondition", id="plain_offsets_one_byte_short"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=OCTOPUS, octopus=pb.HyperBinaryProto.OctopusPayload(
        keys=["k"], values=_member_set(pb, 1, "ab"))),
        "mismatched keys-values?: FailedPrecondition", id="octopus_keys_and_values_differ"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=CYCLONE, model=1,
                                                    cyclone=pb.HyperBinaryProto.CyclonePayload(period=0)),
                 "period==0?: InvalidArgument", id="cyclone_period_zero"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=CYCLONE, model=1,
                                                    cyclone=pb.HyperBinaryProto.CyclonePayload(period=3)),
                 "impossible periodic vector: InvalidArgument", id="cyclone_period_three"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(
        hint=LEARNER, model=1, exponent=1, learner=pb.HyperBinaryProto.LearnerPayload(rng_state=b"pcg:")),
        "exponent not nil?: FailedPrecondition", id="learner_with_exponent"),
    pytest.param(lambda pb, hv: _learner(pb, rng_state=b"pcg:" + bytes(15), age=3, buffer=bytes(256)),
                 "invalid rng_state?: FailedPrecondition", id="learner_rng_state_19_bytes"),
    pytest.param(lambda pb, hv: _learner(pb, rng_state=b"PCG:" + bytes(16), age=3, buffer=bytes(256)),
                 "invalid rng_state?: FailedPrecondition", id="learner_rng_state_without_prefix"),
    pytest.param(lambda pb, hv: _learner(pb, rng_state=b"pcg:" + bytes(16), age=3, buffer=bytes(255)),
                 "buffer size mismatch?: FailedPrecondition", id="learner_buffer_short"),
    pytest.param(lambda pb, hv: _learner(pb, rng_state=b"pcg:" + bytes(16), buffer=bytes(256)),
                 "buffer not empty?: FailedPrecondition", id="fresh_learner_with_buffer"),
    pytest.param(lambda pb, hv: pb.HyperBinaryProto(hint=LEARNER, learner=pb.HyperBinaryProto.LearnerPayload(
        rng_state=b"pcg:" + bytes(16))), "unknown model: FailedPrecondition", id="learner_without_model"),
    pytest.param(lambda pb, hv: b"\xff", DECODER, id="not_an_encoding"),
    pytest.param(lambda pb, hv: b"\x22\x02\x0a\xff", DECODER, id="domain_name_not_utf8"),
    pytest.param(lambda pb, hv: b"\x0a\x05ab", DECODER, id="truncated_field"),
]


@pytest.mark.parametrize("build,message", ERROR_CASES)
def test_broken_records_fail_with_the_module_error(hv, pb, build, message):
    record = build(pb, hv)
    raw = record if isinstance(record, bytes) else record.SerializeToString()
    with pytest.raises(RuntimeError) as e:
        load(hv, raw)
    assert str(e.value) == (message(hv) if callable(message) else message)


# ---- the published validator and ours agree -----------------------------------------

TOOL_NAME = "hv_validate_tool"


def find_validate_tool():
    given = os.environ.get("HV_VALIDATE_TOOL")
    if given:
        return pathlib.Path(given) if pathlib.Path(given).is_file() else None
    candidates = [ROOT / "build" / "release" / "tests" / "tools" / TOOL_NAME]
    candidates += sorted((ROOT / "build").glob(f"*/tests/tools/{TOOL_NAME}"))
    candidates += [ROOT / "build" / "tests" / "tools" / TOOL_NAME]
    for path in candidates:
        if path.is_file() and os.access(path, os.X_OK):
            return path
    return None


@pytest.fixture(scope="session")
def validate_tool():
    tool = find_validate_tool()
    if tool is None:
        pytest.skip(f"{TOOL_NAME} is not built: run scripts/install.sh (it builds with HV_BUILD_TESTS=ON)")
    return tool


@pytest.fixture(scope="session")
def published(wire):
    """protovalidate's validator, once it has shown that it reads our rules."""
    try:
        import protovalidate
    except Exception as e:  # noqa: BLE001 - any import failure means "not available"
        pytest.skip(f"protovalidate is not usable here: {type(e).__name__}: {e}")
    try:
        validator = protovalidate.Validator()
        found = validator.collect_violations(wire.hv.HyperBinarySetProto())
        paths = sorted(str(v.proto.field.elements[0].field_name) for v in found)
    except Exception as e:  # noqa: BLE001
        pytest.skip(f"protovalidate does not work with this protobuf runtime: {type(e).__name__}: {e}")
    if paths != ["checksum", "contains", "model"]:
        pytest.skip(f"protovalidate does not read our rules (violations on {paths})")
    return protovalidate, validator


def published_verdict(published, record):
    """(valid, sorted (path, rule id, message) triples); an evaluation error
    is a violation of the rule named in it, with no message."""
    protovalidate, validator = published
    try:
        found = validator.collect_violations(record)
    except protovalidate.EvaluationError as e:
        rule = re.search(r"error evaluating (\S+):", str(e))
        return False, [("?", rule.group(1) if rule else str(e), None)]
    triples = []
    for v in found:
        path = []
        for element in v.proto.field.elements:
            sub = element.subscript
            path.append(element.field_name + (f"[{sub.value}]" if sub is not None else ""))
        triples.append((".".join(path), v.proto.rule_id, v.proto.message))
    return not triples, sorted(triples)


TOOL_LINE = re.compile(r"^ - (?:(?P<path>\S+): )?(?P<message>.*?) \[(?P<id>[^\]]+)\]"
                       r"(?P<error> \(evaluation error: .*\))?$")


def tool_verdict(tool, raw):
    """(valid, sorted (path, rule id, message) triples, rule ids that could
    not be evaluated) from the helper program's output."""
    done = subprocess.run([str(tool)], input=raw, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    out = done.stdout.decode()
    if out == "ok\n":
        return True, [], []
    lines = out.rstrip("\n").split("\n")
    assert lines[0] == "validation error:", out
    triples, unevaluated = [], []
    for line in lines[1:]:
        match = TOOL_LINE.match(line)
        assert match, line
        triples.append((match["path"] or "", match["id"], match["message"]))
        if match["error"]:
            unevaluated.append(("?", match["id"], None))
    return False, sorted(triples), sorted(unevaluated)


def _module_record(hv, pb, handle):
    return pb.HyperBinaryProto.FromString(to_bytes(hv, handle))


def _module_set(hv, pb):
    return _module_record(hv, pb, hv.hv_NewSet(hv.hv_NewDomainByName("d"), 0,
                                               hb_list(hv, words(hv, 1, "a", "b", "c"))))


def _module_weighted_parcel(hv, pb):
    return _module_record(hv, pb, hv.hv_NewWeightedParcel(
        0, 0, float_list(hv, [0.5, 0.25, 0.25]), hb_list(hv, words(hv, 1, "a", "b", "c"))))


def _module_octopus(hv, pb):
    return _module_record(hv, pb, hv.hv_NewOctopus(0, 0, strings(hv, ["k", "l"]),
                                                   hb_list(hv, words(hv, 2, "v", "w"))))


def _changed(build, change):
    def make(hv, pb):
        record = build(hv, pb)
        change(record)
        return record
    return make


def _clear(path, field):
    def change(record):
        holder = record
        for name in path:
            holder = getattr(holder, name)
        holder.ClearField(field)
        holder.SetInParent()
    return change


def _set_value(path, field, value):
    def change(record):
        holder = record
        for name in path:
            holder = getattr(holder, name)
        setattr(holder, field, value)
    return change


def _module_case(fn):
    return lambda hv, pb: fn(hv, pb)[1]


def _dart_with_broken_origin(hv, pb):
    record = _module_record(hv, pb, _dart(hv, pb)[0])
    record.dart.origin.CopyFrom(pb.HyperBinaryProto(hint=SET, model=1, set=pb.HyperBinaryProto.SetPayload()))
    return record


def _set_with_broken_member_set(hv, pb):
    record = _module_record(hv, pb, sequence_holding_a_set(hv, pb)[0])
    record.sequence.members.contains[0].set.members.model = 0
    return record


VALIDATION_CASES = [
    # valid records written by the module
    pytest.param(_module_case(sparkle_named_domain_and_word), True, id="sparkle"),
    pytest.param(_module_case(plain_vector), True, id="plain"),
    pytest.param(_module_case(learner_fresh_named), True, id="learner_fresh"),
    pytest.param(_module_case(learner_after_one_observation), True, id="learner_used"),
    pytest.param(_module_set, True, id="set"),
    pytest.param(_module_case(sequence_negative_start), True, id="sequence"),
    pytest.param(_module_octopus, True, id="octopus"),
    pytest.param(_module_case(knot_raised), True, id="knot"),
    pytest.param(_module_case(parcel_uniform), True, id="parcel_uniform"),
    pytest.param(_module_weighted_parcel, True, id="parcel_weighted"),
    pytest.param(_module_case(cyclone), True, id="cyclone"),
    pytest.param(_module_case(dart), True, id="dart"),
    pytest.param(_module_case(set_holding_a_dart), True, id="set_holding_a_dart"),
    pytest.param(_module_case(sequence_holding_a_set), True, id="sequence_holding_a_set"),
    # valid records made by hand
    pytest.param(lambda hv, pb: pb.HyperBinaryProto(), True, id="empty_record"),
    pytest.param(lambda hv, pb: pb.HyperBinaryProto(hint=SET, model=1), True, id="set_without_payload"),
    pytest.param(lambda hv, pb: _set_of(pb, pb.HyperBinarySetProto(
        model=1, checksum=1, contains=[pb.HyperBinaryProto(), pb.HyperBinaryProto()])), True,
        id="member_records_without_fields"),
    pytest.param(lambda hv, pb: _set_of(pb, pb.HyperBinarySetProto(
        hint=WEIGHTED_SET, model=1, checksum=1, contains=[pb.HyperBinaryProto()], weights=[0.0])), True,
        id="weighted_with_a_zero_weight"),
    # broken on purpose
    pytest.param(_changed(_module_set, lambda r: r.set.members.weights.append(1.0)), False,
                 id="uniform_with_weights"),
    pytest.param(_changed(_module_weighted_parcel, lambda r: r.parcel.parts.weights.pop()), False,
                 id="weighted_with_a_weight_missing"),
    pytest.param(_changed(_module_weighted_parcel, lambda r: r.parcel.parts.weights.append(0.5)), False,
                 id="weighted_with_a_weight_too_many"),
    pytest.param(_changed(_module_weighted_parcel, _clear(["parcel", "parts"], "weights")), False,
                 id="weighted_without_weights"),
    pytest.param(_changed(_module_set, _clear(["set"], "members")), False, id="set_without_members"),
    pytest.param(_changed(_module_case(sequence_negative_start), _clear(["sequence"], "members")), False,
                 id="sequence_without_members"),
    pytest.param(_changed(_module_case(knot_raised), _clear(["knot"], "parts")), False,
                 id="knot_without_parts"),
    pytest.param(_changed(_module_case(parcel_uniform), _clear(["parcel"], "parts")), False,
                 id="parcel_without_parts"),
    pytest.param(_changed(_module_octopus, _clear(["octopus"], "values")), False,
                 id="octopus_without_values"),
    pytest.param(_changed(_module_octopus, _clear(["octopus"], "keys")), False, id="octopus_without_keys"),
    pytest.param(_changed(_module_octopus, lambda r: r.octopus.keys.append("m")), False,
                 id="octopus_keys_and_values_differ"),
    pytest.param(_changed(_module_case(learner_fresh_named), _clear(["learner"], "rng_state")), False,
                 id="learner_without_rng_state"),
    pytest.param(_changed(_module_set, _set_value(["set", "members"], "model", 0)), False,
                 id="collection_model_zero"),
    pytest.param(_changed(_module_set, _clear(["set", "members"], "contains")), False, id="empty_contains"),
    pytest.param(_changed(_module_set, _set_value(["set", "members"], "checksum", 0)), False,
                 id="checksum_zero"),
    pytest.param(_changed(_module_set, _set_value(["set", "members"], "hint", 7)), False,
                 id="collection_hint_7"),
    pytest.param(lambda hv, pb: _set_of(pb, pb.HyperBinarySetProto(hint=WEIGHTED_SET)), False,
                 id="weighted_collection_with_nothing"),
    pytest.param(_dart_with_broken_origin, False, id="dart_origin_without_members"),
    pytest.param(_set_with_broken_member_set, False, id="member_set_with_model_zero"),
    pytest.param(lambda hv, pb: pb.HyperBinaryProto(model=1, parcel=pb.HyperBinaryProto.ParcelPayload()),
                 False,
                 id="stray_payload_without_parts"),
]


@pytest.mark.parametrize("build,valid", VALIDATION_CASES)
def test_published_and_own_validators_agree(hv, pb, published, validate_tool, build, valid):
    record = build(hv, pb)
    raw = record.SerializeToString()
    theirs_valid, theirs = published_verdict(published, record)
    ours_valid, ours, unevaluated = tool_verdict(validate_tool, raw)
    assert theirs_valid is valid, theirs
    assert ours_valid is valid, ours
    if theirs and theirs[0][0] == "?":
        # protovalidate stops at a rule it cannot evaluate; ours reports it
        # as a violation of that rule.
        assert unevaluated == theirs
    else:
        assert unevaluated == []
        assert ours == theirs
