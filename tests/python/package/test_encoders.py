"""Encoders of numbers: ordering of overlaps by value distance, determinism
(pinned bits), every model, input checks, and the feature encoder against
its one-at-a-time construction."""

import gc
import hashlib
import pickle
import threading
import weakref
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import hv
import hv.learn
from hv import encoders as E

MODELS = list(hv.Model)
C = hv.DEFAULT_MODEL.cardinality


def digest(block):
    return hashlib.sha256(bytes(block.packed)).hexdigest()[:16]


def profile(block):
    """Overlap of every row with row 0."""
    return block.overlaps(block[0]).astype(int)


# -- level and thermometer

@pytest.mark.parametrize("cls", [E.Level, E.Thermometer])
@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_ramps_fall_linearly_with_the_level_distance(cls, model):
    c = model.cardinality
    enc = cls(0.0, 8.0, levels=9, model=model)
    block = enc.encode(np.arange(9.0))
    assert block.model == model and len(block) == 9
    scores = block.overlaps(block).astype(int)
    for i in range(9):
        for j in range(9):
            differing = abs(i - j) * c // 8
            # the differing segments agree by chance now and then (1 in S)
            assert c - differing <= scores[i, j] <= c - differing + max(8, differing // 16), (i, j)
    assert scores[0, 8] < 12  # the ends are unrelated


def test_level_and_thermometer_differ_in_where_the_segments_change():
    th = E.Thermometer(0, 1, levels=5)
    lv = E.Level(0, 1, levels=5)
    low, quarter = th.offsets([0.0, 0.25])
    changed = np.flatnonzero(low != quarter)
    # the thermometer changes a run of segments from the first, the level a random quarter
    assert set(changed) <= set(range(C // 4)) and len(changed) > C // 4 - 8
    changed = np.flatnonzero(np.diff(lv.offsets([0.0, 0.25]), axis=0)[0])
    assert changed.max() > C // 2


def test_levels_clip_and_round_half_to_even():
    enc = E.Level(-1.0, 1.0, levels=5)  # steps of 0.5
    assert enc.level([-7, -1, -0.76, -0.75, -0.74, 0.25, 0.75, 1, np.inf, -np.inf]).tolist() == \
        [0, 0, 0, 0, 1, 2, 4, 4, 4, 0]
    assert enc(5.0) == enc(1.0) and enc(-0.3) == enc(-0.5)
    assert enc(0.0) == enc.encode([0.0])[0] and type(enc(0.0)) is hv.SparseSegmented


# -- circular

@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_circular_overlap_falls_with_circular_distance_and_wraps(model):
    c = model.cardinality
    enc = E.Circular(360.0, levels=12, model=model)
    block = enc.encode(np.arange(12) * 30.0)
    scores = profile(block)
    for k in range(12):
        distance = min(k, 12 - k)
        expected = c - distance * c // 6
        assert abs(scores[k] - expected) <= max(8, c // 64), (k, scores[k], expected)
    assert scores[6] < 12  # half a circle away: unrelated
    assert enc(0.0) == enc(360.0) == enc(-360.0) and enc(-30.0) == enc(330.0)
    assert abs(enc(330.0) @ enc(30.0) - enc(0.0) @ enc(60.0)) <= max(8, c // 64)  # across 0 as anywhere
    assert enc.position([0, 14.9, 15, 45, 359]).tolist() == [0, 0, 0, 2, 0]  # 15 / 30 rounds to 0


# -- fractional power

@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_fractional_power_binding_adds_values(model):
    enc = E.FractionalPower(model=model)
    for x, y in [(3, 4), (-5, 2), (1000, -999), (0, 7)]:
        assert enc(x) * enc(y) == enc(x + y)
    assert enc(5) == enc.base ** 5 and enc(0).is_identity
    halves = E.FractionalPower(0.5, model=model)
    assert halves(2) * halves(-6) == halves(-4)  # x * scale integers
    assert halves(1) * halves(1) != halves(2)  # 0.5 * b_i is not an integer for odd b_i


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_fractional_power_native_rows_equal_the_numpy_reference(model):
    rng = np.random.default_rng(4)
    values = np.concatenate([rng.normal(scale=50, size=40), rng.integers(-99, 99, 10), [0.0, -0.0, 1e-300]])
    for scale in (1.0, 0.37, 1 / 3000):
        enc = E.FractionalPower(scale, domain="native", model=model)
        assert (enc.encode(values).offsets == enc.offsets(values)).all()


def test_fractional_power_similarity_falls_with_distance():
    enc = E.FractionalPower(1 / 256)  # values 1 apart keep about half the segments
    for start in (0.0, 13.37, -1e6):
        scores = profile(enc.encode(start + np.array([0.0, 0.25, 1.0, 2.0, 8.0, 64.0])))
        assert list(scores) == sorted(scores, reverse=True)
        # expected: 1 - D / 2 up to D = 1, then 1 / (2 D)
        assert abs(scores[1] - 7 * C // 8) < 24 and abs(scores[2] - C // 2) < 24
        assert abs(scores[3] - C // 4) < 24 and scores[-1] < 12


def test_fractional_power_refuses_values_it_cannot_encode_exactly():
    enc = E.FractionalPower(1.0)
    with pytest.raises(ValueError, match="^values times scale must be finite and below 35184372088832 "
                                         "in magnitude to encode exactly$"):
        enc.encode([2.0**50])
    with pytest.raises(ValueError, match="values times scale must be finite"):
        enc(np.inf)


# -- random projection

def test_random_projection_tracks_cosine_similarity():
    rng = np.random.default_rng(0)
    base = rng.normal(size=32)
    other = rng.normal(size=32)
    other -= other @ base / (base @ base) * base  # orthogonal to base
    other *= np.linalg.norm(base) / np.linalg.norm(other)
    angles = np.linspace(0, np.pi, 7)
    rows = np.array([np.cos(a) * base + np.sin(a) * other for a in angles])
    for bits in (1, 2):
        enc = E.RandomProjection(32, bits=bits, model=hv.Model.MODEL_1M_10BIT)
        block = enc.encode(rows)
        got = profile(block) / 1024
        want = (1 - angles / np.pi) ** bits
        assert np.abs(got - want).max() < 0.08, (bits, got, want)
    enc = E.RandomProjection(32)
    assert enc(rows[1]) == enc(3.5 * rows[1])  # only the direction counts


# -- determinism: the same parameters give the same bits, pinned

PINNED = {
    "level": (lambda: E.Level(0, 10, levels=11).encode([0, 3.3, 10]), "ea6cc671ceef9b51"),
    "thermometer": (lambda: E.Thermometer(0, 10, levels=11).encode([0, 3.3, 10]), "b7edb69ee6867815"),
    "circular": (lambda: E.Circular(24, levels=24).encode([0, 7.5, 23]), "118f38cb7f664093"),
    "fractional": (lambda: E.FractionalPower(0.25).encode([0, 1.5, -7]), "2c2bd5f2196c3849"),
    "projection": (lambda: E.RandomProjection(3, bits=2).encode([[1, 2, 3], [-1, 0.5, 0]]), "ba876ef444305a58"),
    "features": (lambda: E.FeatureEncoder(levels=4).fit_transform([[0, 1.0], [2, 0.5], [1, 0.0]]),
                 "56b0f82931d9538f"),
}


@pytest.mark.parametrize("name", PINNED)
def test_the_bits_are_pinned(name):
    make, pinned = PINNED[name]
    assert make() == make()
    assert digest(make()) == pinned


@pytest.mark.parametrize("make", [
    lambda m, d: E.Level(0, 1, 4, domain=d, model=m),
    lambda m, d: E.Thermometer(0, 1, 4, domain=d, model=m),
    lambda m, d: E.Circular(1, 4, domain=d, model=m),
    lambda m, d: E.FractionalPower(1000.0, domain=d, model=m),
])
@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_domains_draw_their_own_vectors(make, model):
    a, b = make(model, "one"), make(model, "two")
    assert a(0.3) == make(model, "one")(0.3) and a(0.3).model == model
    assert a(0.3) @ b(0.3) < 12


# -- input checks

@pytest.mark.parametrize("make, error, message", [
    (lambda: E.Level(0, 1, levels=1), ValueError, "levels must be between 2 and 4294967296, got 1"),
    (lambda: E.Level(0, 1, levels=-5), ValueError, "levels must be between 2 and 4294967296, got -5"),
    (lambda: E.Level(0, 1, levels=2**32 + 1), ValueError, "levels must be between 2 and 4294967296, got 4294967297"),
    (lambda: E.Circular(1, levels=2**64), ValueError,
     "levels must be between 2 and 4294967296, got 18446744073709551616"),
    (lambda: E.Level(0, 1, levels=2.0), TypeError, "levels must be an integer, not float"),
    (lambda: E.Level(0, 1, levels=True), TypeError, "levels must be an integer, not bool"),
    (lambda: E.Thermometer(0, 1, levels=np.bool_(True)), TypeError, "levels must be an integer, not bool"),
    (lambda: E.Circular(1, levels="4"), TypeError, "levels must be an integer, not str"),
    (lambda: E.Level(0, 1, levels=None), TypeError, "levels must be an integer, not NoneType"),
    (lambda: E.Level(0, np.inf, levels=4), ValueError, "high must be finite, got inf"),
    (lambda: E.Thermometer(-np.inf, 0, levels=4), ValueError, "low must be finite, got -inf"),
    (lambda: E.Level(0, 10**400, levels=4), ValueError, "high must be finite, got inf"),
    (lambda: E.Level(0, 1j, levels=4), TypeError, "high must be a number, not complex"),
    (lambda: E.Level(0, np.complex128(1), levels=4), TypeError, "high must be a number, not complex128"),
    (lambda: E.Level(True, 2, levels=4), TypeError, "low must be a number, not bool"),
    (lambda: E.Level(np.array([0.0, 1.0]), 2, levels=4), TypeError, "low must be a number, not ndarray"),
    (lambda: E.Level(None, 2, levels=4), TypeError, "low must be a number, not NoneType"),
    (lambda: E.Circular(np.nan, levels=4), ValueError, "period must be finite, got nan"),
    (lambda: E.Circular(-24, levels=4), ValueError, "period must be positive, got -24.0"),
    (lambda: E.FractionalPower(np.inf), ValueError, "scale must be finite, got inf"),
    (lambda: E.FractionalPower("1"), TypeError, "scale must be a number, not str"),
    (lambda: E.FractionalPower(1, domain=3.5), TypeError, "a domain must be"),
    (lambda: E.RandomProjection(1.0), TypeError, "n_features must be an integer, not float"),
    (lambda: E.RandomProjection(2**31), ValueError, "n_features must be between 1 and 2147483647, got 2147483648"),
    (lambda: E.RandomProjection(3, bits=0), ValueError, "bits must be between 1 and 8, got 0"),
    (lambda: E.RandomProjection(3, bits=False), TypeError, "bits must be an integer, not bool"),
    (lambda: E.RandomProjection(3, bits=16, model=hv.Model.MODEL_1M_10BIT), ValueError,
     "bits must be between 1 and 10, got 16"),
    (lambda: E.bundle_choices(0), ValueError, "n must be between 1 and 16777216, got 0"),
    (lambda: E.bundle_choices(2**24 + 1), ValueError, "n must be between 1 and 16777216, got 16777217"),
    (lambda: E.bundle_choices(2**64), ValueError, "n must be between 1 and 16777216, got 18446744073709551616"),
    (lambda: E.bundle_choices(2.0), TypeError, "n must be an integer, not float"),
    (lambda: E.bundle_choices(2, seed=-1), ValueError, "a seed must"),
    (lambda: E.bundle_choices(2, seed=2**128), ValueError, "a seed must"),
    (lambda: E.Level(1, 1, levels=4), ValueError, "low must be below high, got low=1.0 and high=1.0"),
    (lambda: E.Thermometer(2, 1, levels=4), ValueError, "low must be below high, got low=2.0 and high=1.0"),
    (lambda: E.Level(0, np.nan, levels=4), ValueError, "high must be finite, got nan"),
    (lambda: E.Level(-1e308, 1e308, levels=4), ValueError,
     "the range from low=-1e\\+308 to high=1e\\+308 is too wide for float64"),
    (lambda: E.Level("0", 1, levels=4), TypeError, "low must be a number, not str"),
    (lambda: E.Level(0, 1, levels=4, model=7), ValueError, "unknown model 7: the models are 1 "
                                                           r"\(MODEL_64K_8BIT\) to 5 \(MODEL_4G_16BIT\)"),
    (lambda: E.Circular(24, levels=4, model="big"), TypeError,
     "a model must be a hv.Model or its number, not str"),
    (lambda: E.Circular(0, levels=4), ValueError, "period must be positive, got 0.0"),
    (lambda: E.FractionalPower(0), ValueError, "scale must not be 0"),
    (lambda: E.RandomProjection(0), ValueError, "n_features must be between 1 and 2147483647, got 0"),
    (lambda: E.RandomProjection(3, bits=9), ValueError, "bits must be between 1 and 8, got 9"),
])
def test_constructors_refuse_bad_parameters(make, error, message):
    with pytest.raises(error, match=f"^{message}"):
        make()


@pytest.mark.parametrize("make", [
    lambda: E.Level(np.float32(0), np.int64(3), levels=np.int16(4)),
    lambda: E.Level(Fraction(0), Decimal("3"), levels=4),
    lambda: E.Level(np.array(0.0), 3, levels=4),
], ids=["numpy scalars", "fraction and decimal", "0-d array"])
def test_constructors_take_any_real_number(make):
    assert make()(1.0) == E.Level(0, 3, levels=4)(1.0)


@pytest.mark.parametrize("params, error, message", [
    ({"low": 5, "high": 1}, ValueError, r"low must be below high, got low=5.0 and high=1.0$"),
    ({"low": [0, 5], "high": [1, 5]}, ValueError, r"low must be below high, got low=5.0 and high=5.0 \(feature 1\)$"),
    ({"low": [0, 1], "high": [1, 2, 3]}, ValueError, r"low and high must have one shape, got \(2,\) and \(3,\)$"),
    ({"low": np.nan}, ValueError, "low must be finite, got nan$"),
    ({"high": [1, np.inf]}, ValueError, r"high must be finite, got \[1, inf\]$"),
    ({"high": [[1, 2]]}, ValueError, r"high must be a number or one per feature, got shape \(1, 2\)$"),
    ({"low": "0"}, TypeError, "low must be real numbers, got an array of <U1$"),
    ({"low": 1j}, TypeError, "low must be real numbers, got an array of complex128$"),
    ({"levels": 1}, ValueError, "levels must be between 2 and 4294967296, got 1$"),
    ({"levels": 4.5}, TypeError, "levels must be an integer, not float$"),
    ({"levels": True}, TypeError, "levels must be an integer, not bool$"),
    ({"scale": 0}, ValueError, "scale must not be 0$"),
    ({"scale": np.nan}, ValueError, "scale must be finite, got nan$"),
    ({"kind": "spiral"}, ValueError,
     "kind must be one of level, thermometer, circular, fractional, sinusoid, category, got 'spiral'$"),
    ({"kind": ["level", ["level"]]}, ValueError,
     r"kind\[1\] must be one of level, thermometer, circular, fractional, sinusoid, category, "
     r"got \['level'\]$"),
    ({"keys": "abc"}, TypeError, "keys must be a sequence of str, one per feature, not str$"),
    ({"keys": ["a", 1]}, TypeError, "keys must be str, not int$"),
    ({"seed": -1}, ValueError, "a seed must"),
    ({"seed": 2**128}, ValueError, "a seed must"),
    ({"model": 0}, ValueError, "unknown model 0"),
    ({"values_domain": 1.5}, TypeError, "a domain must be"),
])
def test_feature_encoder_refuses_bad_parameters_when_made_and_when_fitted(params, error, message):
    with pytest.raises(error, match=f"^{message}"):
        E.FeatureEncoder(**params)
    enc = E.FeatureEncoder().set_params(**params)  # scikit-learn sets parameters one at a time
    with pytest.raises(error, match=f"^{message}"):
        enc.fit(np.zeros((2, 2)))
    assert not hasattr(enc, "encoders_")


@pytest.mark.parametrize("step", ["fit", "transform"])
def test_feature_encoder_refuses_complex_features_in_scikit_learns_words(step):
    enc = E.FeatureEncoder().fit(np.zeros((2, 2)))
    with pytest.raises(ValueError, match="^Complex data not supported"):
        getattr(enc, step)(np.array([[1 + 1j, 0], [0, 1]]))
    assert np.array_equal(enc.transform(np.zeros((1, 2))).offsets,
                          E.FeatureEncoder().fit(np.zeros((2, 2))).transform(np.zeros((1, 2))).offsets)


def test_feature_encoder_refuses_a_learnt_range_on_the_wrong_side_of_a_given_bound():
    X = np.array([[0.0], [3.0]])
    with pytest.raises(ValueError, match=r"^feature 0 has low=5.0 above high=3.0: give both, or fit on values "
                                         r"inside the given one$"):
        E.FeatureEncoder(low=5).fit(X)
    assert E.FeatureEncoder(low=3).fit(X).high_.tolist() == [4.0]  # a range of one value: width 1
    assert E.FeatureEncoder(kind="fractional", low=5).fit(X).transform(X) is not None  # no range needed


@pytest.mark.parametrize("enc", [E.Level(0, 1, 4), E.Thermometer(0, 1, 4), E.Circular(1, 4),
                                 E.FractionalPower(0.5)], ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("values, error, message", [
    ([0.1, np.nan], ValueError, r"values must not be NaN \(found at index 1\)"),
    ([[0.1, 0.2]], ValueError, r"values must be a one-dimensional array, got shape \(1, 2\)"),
    (["a"], TypeError, "values must be real numbers, got an array of <U1"),
    (["0.5"], TypeError, "values must be real numbers, got an array of <U3"),  # text is not parsed
    ([0.5 + 1j], TypeError, "values must be real numbers, got an array of complex128"),  # nor cast
    (np.array(["2020-01-01"], dtype="datetime64[D]"), TypeError,
     r"values must be real numbers, got an array of datetime64\[D\]"),
    (np.array([1.0, None], dtype=object), ValueError, r"values must not be NaN \(found at index 1\)"),
    (np.array([1.0, "x"], dtype=object), TypeError,
     r"values must be real numbers \(could not convert string to float: 'x'\)"),
    ([[1.0], [2.0, 3.0]], TypeError, "values must be real numbers"),  # ragged
    ((x for x in [1.0]), TypeError,
     r"values must be real numbers \(float\(\) argument must be a string or a real number, not 'generator'\)"),
])
def test_encode_refuses_bad_values(enc, values, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        enc.encode(values)
    with pytest.raises(error, match=f"^{message}$"):
        enc.offsets(values)


@pytest.mark.parametrize("enc", [E.Level(0, 1, 4), E.Thermometer(0, 1, 4), E.Circular(1, 4),
                                 E.FractionalPower(0.5)], ids=lambda e: type(e).__name__)
def test_encode_takes_odd_but_valid_arrays_alike(enc):
    values = np.array([0.0, 0.25, 0.5, 0.75, 1.0, 0.1])
    expected = enc.encode(values)
    assert enc.encode(np.repeat(values, 2)[::2]) == expected  # not contiguous
    assert enc.encode(values.astype(">f8")) == expected  # not native byte order
    assert enc.encode(values.astype(np.float32).astype(np.float64)) == enc.encode(values.astype(np.float32))
    assert enc.encode(np.array(values, dtype=object)) == expected
    assert enc.encode([Fraction(1, 4)]) == expected[1:2]
    assert enc.encode(np.array([False, True])) == enc.encode([0.0, 1.0])
    assert enc.encode(np.array(0.25)) == expected[1:2]  # 0-d: one row
    assert len(enc.encode(np.zeros(0, dtype=np.int8))) == 0
    assert len(enc.encode(np.zeros((0,)))) == 0


@pytest.mark.parametrize("enc, encoded_like", [
    (E.Level(0, 1, 4), [1.0, 0.0]), (E.Thermometer(0, 1, 4), [1.0, 0.0]),
], ids=["Level", "Thermometer"])
def test_infinite_values_clip_to_the_ends_of_a_range(enc, encoded_like):
    assert enc.encode([np.inf, -np.inf]) == enc.encode(encoded_like)


@pytest.mark.parametrize("enc, message", [
    (E.Circular(1, 4), "circular values must be finite"),
    (E.FractionalPower(0.5), "values times scale must be finite and below 35184372088832 in magnitude to encode "
                             "exactly"),
], ids=["Circular", "FractionalPower"])
def test_infinite_values_are_refused_where_they_have_no_place(enc, message):
    for values in ([np.inf], [0.0, -np.inf]):
        with pytest.raises(ValueError, match=f"^{message}$"):
            enc.encode(values)


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_random_projection_native_rows_equal_the_numpy_reference(model):
    X = np.random.default_rng(5).normal(size=(30, 7)) * np.logspace(-3, 3, 7)
    X[3] = 0.0
    for bits in (1, 3):
        enc = E.RandomProjection(7, bits=bits, model=model)
        assert (enc.encode(X).offsets == enc.offsets(X)).all()


def test_random_projection_refuses_bad_rows():
    enc = E.RandomProjection(3)
    with pytest.raises(ValueError, match=r"^features must be an array of shape \(n_samples, 3\), got shape "
                                         r"\(2, 2\)$"):
        enc.encode(np.zeros((2, 2)))
    with pytest.raises(ValueError, match=r"^features must be finite \(no NaN or infinity\)$"):
        enc.encode([[0, np.nan, 1]])
    with pytest.raises(ValueError, match="^one row of features is encoded at a time, got 2$"):
        enc(np.zeros((2, 3)))
    with pytest.raises(ValueError, match=r"^features must be an array of shape \(n_samples, 3\), got shape \(0,\)$"):
        enc.encode([])
    with pytest.raises(ValueError, match=r"^features must be an array of shape \(n_samples, 3\), got shape \(\)$"):
        enc.encode(1.0)
    with pytest.raises(TypeError, match="^features must be real numbers, got an array of complex128$"):
        enc.encode([[1, 2, 3j]])
    with pytest.raises(TypeError, match="^features must be real numbers, got an array of <U1$"):
        enc.offsets([["1", "2", "3"]])
    with pytest.raises(ValueError, match=r"^features must be finite \(no NaN or infinity\)$"):
        enc.offsets([[0, 1, -np.inf]])


def test_random_projection_takes_odd_but_valid_arrays_alike():
    enc = E.RandomProjection(3, bits=2)
    X = np.random.default_rng(2).normal(size=(8, 3))
    expected = enc.encode(X)
    assert enc.encode(np.asfortranarray(X)) == expected
    assert enc.encode(np.repeat(X, 2, axis=0)[::2]) == expected  # not contiguous
    assert enc.encode(X.astype(">f8")) == expected
    assert enc.encode(X[0]) == expected[:1]  # one row as a vector
    assert enc.encode(np.array([[1, 0, -2]], dtype=np.int8)) == enc.encode([[1.0, 0.0, -2.0]])
    assert len(enc.encode(np.zeros((0, 3), dtype=np.float32))) == 0


def test_random_projection_draws_its_planes_a_few_at_a_time_with_the_same_bits(monkeypatch):
    X = np.random.default_rng(3).normal(size=(5, 7))
    expected = E.RandomProjection(7, bits=3).encode(X)
    monkeypatch.setattr(E, "_PLANE_ELEMENTS", 1)  # one feature at a time
    assert E.RandomProjection(7, bits=3).encode(X) == expected


def test_random_projection_refuses_planes_that_cannot_fit_before_drawing_any():
    with pytest.raises(MemoryError, match=r"^the planes of 2147483647 features x 16 bits x 65536 segments "
                                          r"\(18014398501093376 bytes\) do not fit in memory$"):
        E.RandomProjection(2**31 - 1, bits=16, model=hv.Model.MODEL_4G_16BIT)


# -- memory: what an encoder holds, and what goes with it

def test_huge_level_counts_cost_nothing_until_used():
    enc = E.Level(0, 1, levels=2**32 - 1)  # level 2**31 - 1 of 2**32 - 1 is the middle: cut C // 2
    held = sum(v.nbytes for v in vars(enc).values() if isinstance(v, np.ndarray))
    assert held <= 3 * C * 8  # the two ends and the order of the segments, nothing per level
    assert enc.encode([0.0, 0.5, 1.0]) == E.Level(0, 1, levels=3).encode([0.0, 0.5, 1.0])
    assert enc.level([0.5, 1.0]).tolist() == [2**31 - 1, 2**32 - 2]
    assert enc._table is None  # too big to tabulate: encoded value by value
    assert E.Thermometer(0, 1, levels=2**32).encode([1.0]) == E.Thermometer(0, 1, levels=2).encode([1.0])
    assert E.Circular(1, levels=2**32)(0.5) == E.Circular(1, levels=2)(0.5)
    with pytest.raises(MemoryError, match="^a table of 4294967296 levels x 65536 segments does not fit in memory$"):
        E.Level(0, 1, levels=2**32, model=hv.Model.MODEL_4G_16BIT).table()


@pytest.mark.parametrize("make", [
    lambda: E.Level(0, 1, 4, domain="freed"),
    lambda: E.Circular(1, 4, domain="freed"),
    lambda: E.FractionalPower(2.0, domain="freed"),
    lambda: E.RandomProjection(5, bits=2, domain="freed", model=hv.Model.MODEL_1M_10BIT),
    lambda: E.FeatureEncoder(values_domain="freed").fit(np.zeros((2, 3))),
], ids=["level", "circular", "fractional", "projection", "features"])
def test_encoders_share_their_material_and_free_it_with_the_last_of_them(make):
    def material(enc):
        encoders = getattr(enc, "encoders_", [enc])
        return [v for e in encoders for v in vars(e).values() if isinstance(v, np.ndarray)]

    first, second = make(), make()
    refs = [weakref.ref(a) for a in material(first) + material(second)]
    assert len(E._shared) > 0
    shared = [a for a, b in zip(material(first), material(second)) if a is b or a.base is b.base is not None]
    assert shared and not any(a.flags.writeable for a in shared)  # shared, so nobody may write to it
    del shared
    del first
    gc.collect()
    assert len([r for r in refs if r() is not None]) >= len(material(second))
    del second
    gc.collect()
    assert [r for r in refs if r() is not None] == []
    assert [k for k in E._shared.keys() if "freed" in k] == []


def test_empty_input_gives_an_empty_block():
    assert len(E.Level(0, 1, 4).encode([])) == 0
    assert len(E.RandomProjection(2).encode(np.zeros((0, 2)))) == 0


@pytest.mark.parametrize("make, values", [
    (lambda: E.Level(0, 1, 50), np.linspace(-0.1, 1.1, 300)),
    (lambda: E.Level(0, 1, 2**30), np.linspace(-0.1, 1.1, 300)),  # no table
    (lambda: E.Circular(24, 96), np.linspace(0, 48, 300)),
    (lambda: E.FractionalPower(0.01), np.linspace(-100, 100, 300)),
    (lambda: E.RandomProjection(4, bits=2), np.random.default_rng(4).normal(size=(300, 4))),
    (lambda: E.FeatureEncoder(levels=8).fit(np.random.default_rng(4).normal(size=(30, 4))),
     np.random.default_rng(5).normal(size=(300, 4))),
], ids=["level", "level untabulated", "circular", "fractional", "projection", "features"])
def test_threads_sharing_one_encoder_get_the_serial_results(make, values):
    serial = make()
    encode = getattr(serial, "transform", None) or serial.encode
    expected = [encode(values[k::4]) for k in range(4)]
    enc = make()  # a fresh one: what it makes on first use is made under contention
    encode = getattr(enc, "transform", None) or enc.encode
    start = threading.Barrier(4)
    got: dict = {}

    def work(k):
        start.wait(timeout=30)
        got[k] = [encode(values[k::4]) for _ in range(3)]

    workers = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
    assert not any(w.is_alive() for w in workers)
    assert all(got[k] == [expected[k]] * 3 for k in range(4))


def test_encoders_pickle():
    enc = E.Circular(24, 24, domain="hours")
    assert pickle.loads(pickle.dumps(enc))(5) == enc(5)


# -- the feature encoder

def table(n=40, seed=0):
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.uniform(0, 10, n), rng.normal(size=n), rng.integers(0, 24, n)])


def one_at_a_time(fitted, X):
    keys = [hv.sparkle(k, domain=fitted.domain, model=fitted.model_) for k in
            (fitted.keys or [str(j) for j in range(X.shape[1])])]
    return [hv.bundle(*(keys[j] * fitted.encoders_[j](row[j]) for j in range(X.shape[1])),
                      seed=fitted.seed) for row in X]


@pytest.mark.parametrize("params", [
    {},
    {"kind": "thermometer", "levels": 5, "seed": 7},
    {"kind": "circular", "low": 0, "high": [10, 5, 24], "levels": 24},
    {"kind": "fractional", "scale": 0.01, "keys": ["a", "b", "c"], "domain": "cols"},
    {"model": hv.Model.MODEL_1M_10BIT, "seed": (3, 4)},
], ids=["level", "thermometer", "circular", "fractional", "model"])
def test_feature_encoder_equals_the_bundle_of_bound_pairs(params):
    X = table()
    enc = E.FeatureEncoder(**params)
    block = enc.fit_transform(X)
    assert len(block) == len(X) and block.model == enc.model_
    assert list(block) == one_at_a_time(enc, X)
    assert enc.transform(X[:5]) == block[:5]


def test_feature_encoder_with_many_features_equals_the_bundle():
    # more features than segments: some draw no segment at all
    X = np.random.default_rng(1).uniform(size=(3, 300))
    enc = E.FeatureEncoder(levels=8).fit(X)
    assert len(set(enc.choices_.tolist())) < 300
    assert list(enc.transform(X)) == one_at_a_time(enc, X)


def test_bundle_choices_rebuild_a_bundle():
    vs = [hv.sparkle(f"v{i}") for i in range(5)]
    choices = E.bundle_choices(5, seed=9)
    offsets = np.array([v.offsets for v in vs] + [np.zeros(C, dtype=np.uint8)])
    assert (hv.bundle(*vs, seed=9).offsets == offsets[choices, np.arange(C)]).all()


def test_feature_encoder_learns_ranges_and_keeps_given_ones():
    X = np.array([[0.0, 5.0], [4.0, 5.0], [2.0, 5.0]])
    enc = E.FeatureEncoder().fit(X)
    assert enc.low_.tolist() == [0.0, 5.0] and enc.high_.tolist() == [4.0, 6.0]  # constant: width 1
    enc = E.FeatureEncoder(low=-1, high=[8, 9]).fit(X)
    assert enc.low_.tolist() == [-1.0, -1.0] and enc.high_.tolist() == [8.0, 9.0]
    # values outside the fitted range clip to its ends
    assert enc.transform([[100.0, 5.0]])[0] == enc.transform([[8.0, 5.0]])[0]


def test_rows_closer_in_value_overlap_more():
    X = np.array([[5.0, 5.0], [5.5, 5.0], [7.0, 5.0], [10.0, 0.0]])
    enc = E.FeatureEncoder(low=0, high=10, levels=21).fit(X)
    scores = profile(enc.transform(X))
    assert scores[0] > scores[1] > scores[2] > scores[3]


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.transform(np.zeros((2, 3))), hv.learn.NotFittedError,
     "This FeatureEncoder instance is not fitted yet. Call 'fit' with appropriate arguments"),
    (lambda e: e.fit(np.zeros(3)), ValueError, r"X must be a two-dimensional array \(n_samples, n_features\), "
                                                r"got shape \(3,\). Reshape your data"),
    (lambda e: e.fit([[1.0, np.nan]]), ValueError, r"X must not hold NaN \(found at row 0, feature 1\)"),
    (lambda e: e.fit(np.zeros((2, 3))).transform(np.zeros((2, 2))), ValueError,
     "X has 2 features, but FeatureEncoder is expecting 3 features as input.$"),
    (lambda e: e.fit(np.zeros((2, 0))), ValueError,
     r"X has 0 feature\(s\) \(shape=\(2, 0\)\) while a minimum of 1 is required.$"),
    (lambda e: e.fit(np.array([[1.0, {"a": 1}]], dtype=object)), TypeError,
     "X must be real numbers .*argument must be a string or a (real )?number"),
    (lambda e: e.set_params(kind="spiral").fit(np.zeros((2, 3))), ValueError,
     "kind must be one of level, thermometer, circular, fractional, sinusoid, category, got 'spiral'"),
    (lambda e: e.set_params(levels=1).fit(np.zeros((2, 3))), ValueError,
     "levels must be between 2 and 4294967296, got 1"),
    (lambda e: e.set_params(low=[0, 1]).fit(np.zeros((2, 3))), ValueError,
     r"low must be a number or one per feature \(3\), got shape \(2,\)"),
    (lambda e: e.set_params(keys=["a"]).fit(np.zeros((2, 3))), ValueError,
     "keys must be 3 str, one per feature, got 1"),
    (lambda e: e.set_params(colour=1), ValueError, "Invalid parameter 'colour' for estimator FeatureEncoder"),
    (lambda e: e.fit(np.zeros((0, 3))), ValueError, "every feature needs a finite range: give low and high, "
                                                    "or fit on finite values"),
])
def test_feature_encoder_refuses_bad_input(call, error, message):
    with pytest.raises(error, match=f"^{message}"):
        call(E.FeatureEncoder())


def test_feature_encoder_says_that_it_takes_no_sparse_input():
    sparse = pytest.importorskip("scipy.sparse")
    with pytest.raises(TypeError, match="^Sparse data was passed for X, but dense data is required"):
        E.FeatureEncoder().fit(sparse.csr_matrix(np.eye(3)))


def test_feature_encoder_params_round_trip():
    enc = E.FeatureEncoder(kind="circular", levels=24, low=0, high=24)
    params = enc.get_params()
    assert params["kind"] == "circular" and params["levels"] == 24
    again = E.FeatureEncoder(**params)
    X = table()
    assert again.fit_transform(X) == enc.fit_transform(X)
    fitted = pickle.loads(pickle.dumps(enc))  # a fitted encoder pickles with what it learnt
    assert fitted.transform(X) == enc.transform(X) and fitted.low_.tolist() == enc.low_.tolist()
    assert enc.set_params(levels=8) is enc and enc.levels == 8
    assert repr(enc) == "FeatureEncoder(kind='circular', levels=8, low=0, high=24)"


def test_feature_encoder_works_with_scikit_learn():
    sklearn = pytest.importorskip("sklearn")
    from sklearn.base import clone
    from sklearn.pipeline import Pipeline, make_pipeline
    from sklearn.preprocessing import FunctionTransformer

    X = table()
    enc = E.FeatureEncoder(kind="thermometer", levels=9, seed=5)
    copy = clone(enc)
    assert copy is not enc and copy.get_params() == enc.get_params()
    assert not hasattr(copy, "encoders_")
    pipe = make_pipeline(FunctionTransformer(lambda a: a * 2.0), E.FeatureEncoder(levels=9))
    assert isinstance(pipe, Pipeline)
    out = pipe.fit_transform(X)
    assert out == E.FeatureEncoder(levels=9).fit_transform(X * 2.0)
    pipe.set_params(featureencoder__levels=5)
    assert pipe.fit(X).transform(X) == E.FeatureEncoder(levels=5).fit_transform(X * 2.0)
    assert sklearn.__version__


@pytest.mark.parametrize("make, step", [(lambda: E.Level(0, 1, 7), 1 / 6), (lambda: E.Thermometer(0, 1, 7), 1 / 6),
                                        (lambda: E.Circular(1, 7), 1 / 7)], ids=["level", "thermometer", "circular"])
def test_graded_encoders_give_the_same_rows_with_and_without_their_table(make, step, monkeypatch):
    values = np.linspace(-0.5, 1.5, 41)
    by_table = make().encode(values)
    assert list(make().table()) == [make()(i * step) for i in range(7)]
    monkeypatch.setattr(E, "_TABLE_BYTES", 0)
    assert make().encode(values) == by_table


def test_the_native_entries_refuse_bad_arguments_with_exceptions():
    from hv import _native_ext

    v = hv.sparkle("v")
    other = hv.sparkle("v", model=hv.Model.MODEL_1M_10BIT)
    cases = [
        (lambda: _native_ext.fractional_power_rows(int, np.zeros(1), v, v, 1), TypeError,
         "expected a subclass of hv._native_ext.Block"),
        (lambda: _native_ext.fractional_power_rows(hv.Block, np.zeros(1, np.float32), v, v, 1), ValueError,
         "the scaled values must be native float64 values"),
        (lambda: _native_ext.fractional_power_rows(hv.Block, np.zeros(1), v, "v", 1), TypeError,
         "the dither must be"),
        (lambda: _native_ext.fractional_power_rows(hv.Block, np.zeros(1), v, other, 1), hv.FailedPrecondition,
         r"model mismatch \(MODEL_64K_8BIT vs. MODEL_1M_10BIT\)"),
        (lambda: _native_ext.fractional_power_rows(hv.Block, np.array([np.inf]), v, v, 1), hv.InvalidArgument,
         r"value 0 \(inf\) is too large to encode exactly\?"),
        (lambda: _native_ext.projection_rows(hv.Block, np.zeros((1, 2), np.float32), 1, 2, np.zeros(512), 1, v, 1),
         ValueError, "the features must be native float64 values"),
        (lambda: _native_ext.projection_rows(hv.Block, np.zeros((1, 2)), 1, 2, np.zeros(511), 1, v, 1),
         hv.InvalidArgument, r"511 coefficients are not 2 features x 1 bits x 256 segments\?"),
        (lambda: _native_ext.bundle_choices(1, 0, 0, 0), ValueError, "a bundle needs at least one operand, got 0"),
        (lambda: _native_ext.bundle_choices(9, 0, 0, 2), hv.HvError, "unknown model"),
        (lambda: _native_ext.block_permute(3, 1, 1), TypeError, "the block must be a hv.Block, not int"),
        (lambda: _native_ext.block_permute(hv.sparkles(["a"]), 1, 0), hv.InvalidArgument,
         r"threads 0 is not positive\?"),
        (lambda: _native_ext.permute(3, 1), TypeError, "the vector to permute must be"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=f"^{message}"):
            call()
