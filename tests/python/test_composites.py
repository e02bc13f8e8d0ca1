"""Knots, templates, sets, sequences, key/value records, points and cyclic
vectors through the module."""

import math

import pytest

from helpers import float_list, hb_list, offsets, vector_from_offsets, words


def strings(hv, values):
    lst = hv.Slice_string_CTor()
    for v in values:
        hv.Slice_string_append(lst, v)
    return lst


# ---- binding -------------------------------------------------------------------

def test_binding_algebra(hv):
    a, b, c = words(hv, 2, "a", "b", "c")
    identity = hv.hv_NewSparseSegmentedIdentity(2)
    bind = lambda *vs: hv.hv_Bind(hb_list(hv, vs))  # noqa: E731
    assert hv.hv_Equal(bind(a), a) and hv.hv_Equal(bind(a, identity), a)
    assert hv.hv_IsIdentity(bind(a, hv.hv_Inverse(a)))
    assert hv.hv_Equal(bind(a, b), bind(b, a))
    assert hv.hv_Equal(bind(a, bind(b, c)), bind(a, b, c))
    assert hv.hv_Equal(bind(a, a), hv.hv_HyperBinary_Power(a, 2))
    assert hv.hv_Equal(hv.hv_Release(bind(a, b), b), a)


def test_offsets_add_modulo_the_segment_size(hv):
    x8, y8 = vector_from_offsets(hv, 1, [200] * 256), vector_from_offsets(hv, 1, [100] * 256)
    assert set(offsets(hv, hv.hv_Bind(hb_list(hv, [x8, y8])))) == {44}
    x16, y16 = vector_from_offsets(hv, 5, [65535] * 65536), vector_from_offsets(hv, 5, [1] * 65536)
    assert hv.hv_IsIdentity(hv.hv_Bind(hb_list(hv, [x16, y16])))
    plain = hv.Slice_hv_SparseSegmented_CTor()
    for v in (x8, y8):
        hv.Slice_hv_SparseSegmented_append(plain, v)
    assert hv.hv_Equal(hv.hv_BindDirect(plain), hv.hv_Bind(hb_list(hv, [x8, y8])))


def test_knots_keep_their_naming_but_do_not_show_it(hv):
    a, b = words(hv, 1, "a", "b")
    d, pod = hv.hv_NewDomainByName("d"), hv.hv_NewPodByWord("p")
    named = hv.hv_NewKnot(d, pod, hb_list(hv, [a, b]))
    assert hv.hv_Equal(named, hv.hv_Bind(hb_list(hv, [a, b])))
    assert hv.hv_Knot_String(named) == "🪢{✨:🌱a x ✨:🌱b}"
    assert hv.hv_Knot_String(hv.hv_Knot_Power(named, 3)) == "🪢{✨:🌱a x ✨:🌱b,💪3}"
    assert hv.hv_HyperBinary_Hint(hv.hv_HyperBinary_Clone(named)) == 1


def test_templates(hv):
    r1, r2, f, g = words(hv, 1, "r1", "r2", "f", "g")
    seed = hv.hv_NewSeed128(5, 6)
    tmpl = hv.hv_NewTemplate(seed, hb_list(hv, [r1, r2]))
    single = hv.hv_ReplaceSingle(tmpl, r1, f)
    expected = hv.hv_Bind(hb_list(hv, [tmpl, f, hv.hv_Inverse(r1)]))
    assert hv.hv_Equal(single, expected)
    rep = hv.hv_Replacement_CTor()
    assert hv.hv_Replacement_Old_Get(rep) == -1
    hv.hv_Replacement_Old_Set(rep, r1)
    hv.hv_Replacement_New_Set(rep, f)
    reps = hv.Slice_hv_Replacement_CTor()
    hv.Slice_hv_Replacement_append(reps, rep)
    assert hv.hv_Equal(hv.hv_Replace(tmpl, seed, reps), single)
    # The element handle refers to the record inside the list.
    element = hv.Slice_hv_Replacement_elem(reps, 0)
    hv.hv_Replacement_New_Set(element, g)
    assert hv.hv_Equal(hv.hv_Replace(tmpl, seed, reps), hv.hv_ReplaceSingle(tmpl, r1, g))
    hv.hv_Replacement_New_Set(element, 0)
    assert hv.hv_Replacement_New_Get(hv.Slice_hv_Replacement_elem(reps, 0)) == -1
    with pytest.raises(RuntimeError, match=r"absent replacement part\?"):
        hv.hv_Replace(tmpl, seed, reps)


@pytest.mark.parametrize("build,message", [
    (lambda hv: hv.hv_Bind(hv.Slice_hv_HyperBinary_CTor()), "no parts?: FailedPrecondition"),
    (lambda hv: hv.hv_NewTemplate(0, 0), "no members?: FailedPrecondition"),
    (lambda hv: hv.hv_Replace(words(hv, 1, "t")[0], 0, hv.Slice_hv_Replacement_CTor()),
     "no members?: FailedPrecondition"),
    (lambda hv: hv.hv_Bind(hb_list(hv, words(hv, 1, "a") + words(hv, 3, "b"))),
     "inconsistent model, MODEL_64K_8BIT vs. MODEL_16M_12BIT: FailedPrecondition"),
    (lambda hv: hv.hv_BindDirect(hv.Slice_hv_SparseSegmented_CTor()), "no operands?: FailedPrecondition"),
])
def test_binding_errors(hv, build, message):
    with pytest.raises(RuntimeError) as e:
        build(hv)
    assert str(e.value) == message


# ---- sets and sequences ------------------------------------------------------

def test_set_of_one_member_releases_to_it(hv):
    d = hv.hv_NewDomainByName("d")
    m = words(hv, 1, "m", domain=d)[0]
    s = hv.hv_NewSet(d, 0, hb_list(hv, [m]))
    marker = hv.hv_NewSparkleWithPrewired(1, d, 16)
    assert hv.hv_Equal(hv.hv_Release(s, marker), m)


def test_sequences(hv):
    d = hv.hv_NewDomainByName("d")
    m = words(hv, 1, "m")[0]
    marker = hv.hv_NewSparkleWithPrewired(1, d, 17)
    step = hv.hv_NewSparkleWithPrewired(1, d, 1)
    one = hv.hv_NewSequenceFull(d, 0, 0, hv.hv_NewUniformSet(hb_list(hv, [m])))
    assert hv.hv_Equal(hv.hv_Release(one, marker), m)
    shifted = hv.hv_NewSequenceFull(d, 0, 1, hv.hv_NewUniformSet(hb_list(hv, [m])))
    assert hv.hv_Equal(shifted, hv.hv_Bind(hb_list(hv, [m, step, marker])))
    a, b = words(hv, 1, "a", "b")
    assert hv.hv_Equal(hv.hv_NewSequence(d, 0, hb_list(hv, [a, b])),
                       hv.hv_NewSequenceFull(d, 0, 0, hv.hv_NewUniformSet(hb_list(hv, [a, b]))))
    assert not hv.hv_Equal(hv.hv_NewSequence(d, 0, hb_list(hv, [a, b])), hv.hv_NewSet(d, 0, hb_list(hv, [a, b])))
    assert hv.hv_Sequence_Start(hv.hv_Sequence_Power(shifted, 2)) == 1


def test_sequence_positions_are_recoverable(hv):
    d, pod = hv.hv_NewDomainByName("d"), hv.hv_NewPodByWord("p")
    members = words(hv, 2, "a", "b", "c", "d")
    seq = hv.hv_NewSequenceFull(d, pod, 3, hv.hv_NewUniformSet(hb_list(hv, members)))
    bundle = hv.hv_Release(seq, hv.hv_NewSparkleWithPrewired(2, d, 17))
    step = hv.hv_NewSparkleWithPrewired(2, d, 1)
    for i, m in enumerate(members):
        at = hv.hv_Bind(hb_list(hv, [m, hv.hv_Sparkle_Power(step, 3 + i)]))
        elsewhere = hv.hv_Bind(hb_list(hv, [m, hv.hv_Sparkle_Power(step, 9 + i)]))
        assert hv.hv_Overlap(bundle, at) > 150  # about a quarter of 1024
        assert hv.hv_Overlap(bundle, elsewhere) < 20


def test_weighted_members_keep_their_weights(hv):
    a, b = words(hv, 3, "a", "b")
    weighted = hv.hv_NewWeightedSet(float_list(hv, [0.75, 0.25]), hb_list(hv, [a, b]))
    s = hv.hv_NewSetFull(0, hv.hv_NewPodByWord("p"), weighted)
    bundle = hv.hv_Release(s, hv.hv_NewSparkleWithPrewired(3, 0, 16))
    share = hv.hv_Overlap(bundle, a) / 4096
    assert 0.7 < share < 0.8


def test_set_pods_matter_only_by_seed(hv):
    a, b = words(hv, 1, "a", "b")
    by_word = hv.hv_NewSet(0, hv.hv_NewPodByWord("w"), hb_list(hv, [a, b]))
    by_seed = hv.hv_NewSet(0, hv.hv_NewPodBySeed(hv.hv_Hash64FromString("w")), hb_list(hv, [a, b]))
    assert hv.hv_Equal(by_word, by_seed)


def test_set_and_sequence_text(hv):
    a, b = words(hv, 1, "a", "b")
    assert hv.hv_Set_String(hv.hv_NewSet(hv.hv_NewDomainByName("d"), 0, hb_list(hv, [a, b]))) == \
        "🫧{✨:🌱a, ✨:🌱b}🔗d"
    seq = hv.hv_NewSequenceFull(0, 0, 2, hv.hv_NewUniformSet(hb_list(hv, [a, b])))
    assert hv.hv_Sequence_String(seq) == "⛓️,🏁:2[✨:🌱a, ✨:🌱b]🏁:2"
    named = hv.hv_NewSequenceFull(hv.hv_NewDomainByName("d"), 0, -1, hv.hv_NewUniformSet(hb_list(hv, [a])))
    assert hv.hv_Sequence_String(named) == "⛓️,🏁:-1[✨:🌱a]🔗d,🏁:-1"


# ---- key/value records and points --------------------------------------------

def test_octopus_lookup_and_release(hv):
    d = hv.hv_NewDomainByName("d")
    values = words(hv, 2, "v1", "v2", "v3", "v4")
    keys = ["k", "k", "", "other"]
    o = hv.hv_NewOctopus(d, 0, strings(hv, keys), hb_list(hv, values))
    assert hv.hv_Equal(hv.hv_Octopus_ValueByKey(o, "k"), values[0])
    assert hv.hv_Equal(hv.hv_Octopus_ValueByKey(o, ""), values[2])
    assert hv.hv_Octopus_ValueByKey(o, "K") == -1
    bundle = hv.hv_Release(hv.hv_Release(o, hv.hv_NewSparkleWithPrewired(2, d, 18)),
                           hv.hv_NewSparkleWithWord(2, d, "other"))
    assert 180 < hv.hv_Overlap(bundle, values[3]) < 340  # about a quarter of 1024


def test_octopus_of_empty_keys_is_a_marked_bundle(hv):
    values = words(hv, 1, "a", "b")
    pod = hv.hv_NewPodByWord("p")
    o = hv.hv_NewOctopus(0, pod, strings(hv, ["", ""]), hb_list(hv, values))
    bundle = hv.hv_NewParcel(0, pod, hb_list(hv, values))
    assert hv.hv_Equal(o, hv.hv_Bind(hb_list(hv, [bundle, hv.hv_NewSparkleWithPrewired(1, 0, 18)])))
    assert not hv.hv_Equal(o, hv.hv_NewSet(0, pod, hb_list(hv, values)))
    assert hv.hv_Octopus_String(o) == "🐙{:(✨:🌱a), :(✨:🌱b)}"


@pytest.mark.parametrize("build,message", [
    (lambda hv: hv.hv_NewOctopus(0, 0, strings(hv, []), hb_list(hv, [])), "no values?: FailedPrecondition"),
    (lambda hv: hv.hv_NewOctopus(0, 0, strings(hv, ["a"]), hb_list(hv, words(hv, 1, "x", "y"))),
     "mismatched keys-values?: FailedPrecondition"),
    (lambda hv: hv.hv_NewDart(0, 0, *words(hv, 1, "o", "x", "y"), 1.5, 0.0),
     "out-of-bound value (1.500000) found: OutOfRange"),
    (lambda hv: hv.hv_NewDart(0, 0, *words(hv, 1, "o", "x", "y"), 0.5, -0.25),
     "out-of-bound value (-0.250000) found: OutOfRange"),
    (lambda hv: hv.hv_NewDart(0, 0, *words(hv, 1, "o", "x", "y"), math.nan, 0.0),
     "out-of-bound value (nan) found: OutOfRange"),
    (lambda hv: hv.hv_NewDart(0, 0, *words(hv, 1, "o", "x"), words(hv, 2, "y")[0], 0.5, 0.5),
     "inconsistent model, MODEL_64K_8BIT vs. MODEL_1M_10BIT: FailedPrecondition"),
])
def test_record_and_point_errors(hv, build, message):
    with pytest.raises(RuntimeError) as e:
        build(hv)
    assert str(e.value) == message


def test_dart_corners(hv):
    o, x, y = words(hv, 1, "o", "x", "y")
    oo, ox, oy = offsets(hv, o), offsets(hv, x), offsets(hv, y)

    def shares(px, py):
        d = offsets(hv, hv.hv_NewDart(0, hv.hv_NewPodByWord("p"), o, x, y, px, py))
        return (sum(a == b for a, b in zip(d, oo)), sum(a == b for a, b in zip(d, ox)),
                sum(a == b for a, b in zip(d, oy)))

    so, sx, sy = shares(0, 0)
    assert so >= 250  # all but the segments whose dial is 0
    so, sx, sy = shares(1, 1)
    assert so <= 8 and sx > 90 and sy > 90  # the origin takes (almost) no segment
    so, sx, sy = shares(1, 0)
    assert sy <= 8 and so > 90 and sx > 90
    near = hv.hv_Overlap(hv.hv_NewDart(0, 0, o, x, y, 0.5, 0.5), hv.hv_NewDart(0, 0, o, x, y, 0.52, 0.5))
    assert near > 200
    assert hv.hv_Dart_String(hv.hv_NewDart(0, 0, o, x, y, 0.5, 0.5)) == "?O'✨:🌱o'?"


# ---- cyclic vectors ----------------------------------------------------------

def test_cyclones(hv):
    d = hv.hv_NewDomainByName("d")
    c = hv.hv_NewCyclone(1, d, 0, 8)
    assert hv.hv_IsIdentity(hv.hv_Cyclone_Power(c, 8))
    assert hv.hv_Equal(hv.hv_Cyclone_Power(c, 3), hv.hv_Cyclone_Power(c, 11))
    assert hv.hv_Cyclone_Period(hv.hv_Cyclone_Power(c, 3)) == 8
    for period in (1, -1):
        assert hv.hv_IsIdentity(hv.hv_NewCyclone(1, d, 0, period))
    assert hv.hv_Equal(hv.hv_NewCyclone(1, d, hv.hv_NewPodByWord("w"), 256),
                       hv.hv_NewSparkleWithWord(1, d, "w"))
    assert set(offsets(hv, hv.hv_NewCyclone(1, d, 0, 2))) <= {0, 128}
    assert hv.hv_Equal(hv.hv_NewCyclone(1, d, 0, -2), hv.hv_NewCyclone(1, d, 0, 2))
    assert offsets(hv, hv.hv_NewCyclone(1, 0, 0, 256)) == list(range(256))
    assert offsets(hv, hv.hv_NewCyclone(1, 0, 0, 16)) == [(16 * n) % 256 for n in range(256)]
    assert hv.hv_Cyclone_String(hv.hv_NewCyclone(1, 0, 0, 4)) == "🌀(p=4, sawtooth)"
    assert hv.hv_Cyclone_String(hv.hv_Cyclone_Power(hv.hv_NewCyclone(1, 0, 0, 4), 3)) == "🌀(p=4, sawtooth, exp=3)"
    assert hv.hv_Cyclone_String(c) == "🌀(p=8)"
    assert hv.hv_HyperBinary_Repr(c, 0) == hv.hv_SparseSegmented_Repr(c, 0)


@pytest.mark.parametrize("model,period,message", [
    (1, 3, "impossible periodic vector: InvalidArgument"),
    (1, 512, "impossible periodic vector: InvalidArgument"),
    (1, 0, "period==0?: InvalidArgument"),
    (0, 4, "unknown model: FailedPrecondition"),
])
def test_cyclone_errors(hv, model, period, message):
    before = hv.NumHandles()
    with pytest.raises(RuntimeError) as e:
        hv.hv_NewCyclone(model, 0, 0, period)
    assert str(e.value) == message
    assert hv.NumHandles() == before


def test_composites_have_no_functions_of_their_base_part(hv):
    assert not hasattr(hv, "hv_Set_Model")
    s = hv.hv_NewSet(0, 0, hb_list(hv, words(hv, 4, "a")))
    assert hv.hv_HyperBinary_Model(s) == 4 and hv.hv_SparseSegmented_Model(s) == 4
    assert hv.hv_SparseSegmented_Width(s) == hv.hv_Width(4)
    with pytest.raises(TypeError, match="is a Set, not a Domain"):
        hv.hv_Domain_ID(s)


def test_composites_keep_their_own_lists(hv):
    """A composite shares the vectors it was made from, not the caller's
    lists: writing it into the list it came from makes no cycle, and its
    record still describes its core."""
    a, b, c = words(hv, 1, "a", "b", "c")
    parts = hb_list(hv, [a, b])
    knot = hv.hv_Bind(parts)
    hv.Slice_hv_HyperBinary_set(parts, 0, knot)
    assert hv.hv_Knot_String(knot) == "🪢{✨:🌱a x ✨:🌱b}"
    members = hv.hv_NewUniformSet(hb_list(hv, [a, b]))
    s = hv.hv_NewSetFull(0, 0, members)
    hv.hv_UniformSet_set(members, 0, s)
    hv.hv_UniformSet_append(members, c)
    assert hv.hv_Set_String(s) == "🫧{✨:🌱a, ✨:🌱b}"
    assert hv.hv_Set_ToProto(s, 0) > 0


def test_nesting_is_bounded_and_the_deepest_nesting_round_trips(hv):
    """Binding a result again and again nests it one level deeper each time;
    walking such a chain (text, records, release) must not exhaust the stack,
    so a composite may nest 500 levels and no more."""
    a = words(hv, 1, "a")[0]
    k = a
    for _ in range(500):
        k = hv.hv_Bind(hb_list(hv, [k, a]))
    with pytest.raises(RuntimeError) as e:
        hv.hv_Bind(hb_list(hv, [k, a]))
    assert str(e.value) == "nesting too deep (more than 500 levels)?: FailedPrecondition"
    assert hv.hv_Knot_String(k).count("🪢") == 500
    ctx = hv.hv_Background()
    data = hv.Slice_byte_to_bytes(hv.hv_MarshalHyperBinaryProto(hv.hv_Knot_ToProto(k, ctx)))
    back = hv.hv_UnloadHyperBinary(ctx, hv.hv_UnmarshalHyperBinaryProto(hv.Slice_byte_from_bytes(data)))
    assert hv.hv_Equal(back, k)
