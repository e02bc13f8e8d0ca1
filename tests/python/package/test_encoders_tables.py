"""Tables with categories: mixed columns (numbers, text, bools, pandas
categoricals), a kind per column, the Category and Sinusoid encoders, and
the scikit-learn surface of FeatureEncoder (feature names, set_output,
pickling)."""

import hashlib
import pickle
import threading
import warnings

import numpy as np
import pytest

import hv
from hv import encoders as E

M = hv.Model.MODEL_64K_8BIT


def digest(block):
    return hashlib.sha256(bytes(block.packed)).hexdigest()[:16]


def mixed_rows():
    """Rows of a number, a colour, a flag and an integer code."""
    return [[1.5, "red", True, 3], [4.0, "blue", False, 1], [2.5, "red", False, 2],
            [0.5, "green", True, 3], [3.0, "blue", True, 1]]


def one_at_a_time(enc, rows):
    """The bundle of each row's bound pairs, built vector by vector."""
    keys = [hv.sparkle(k, domain=enc.domain, model=enc.model_) for k in
            (enc.keys or [str(j) for j in range(enc.n_features_in_)])]
    group = [j for j, kind in enumerate(enc.kinds_) if kind == "sinusoid"]
    out = []
    for row in rows:
        operands = []
        for j, value in enumerate(row):
            if enc.kinds_[j] != "sinusoid":
                operands.append(keys[j] * enc.encoders_[j](value))
            elif j == group[0]:
                scaled = [(row[g] - enc.low_[g]) / (enc.high_[g] - enc.low_[g]) for g in group]
                operands.append(keys[j] * enc.encoders_[j](scaled))
        out.append(hv.bundle(*operands, seed=enc.seed))
    return out


# -- mixed tables

def test_a_mixed_table_is_the_bundle_of_levels_and_category_sparkles():
    rows = mixed_rows()
    enc = E.FeatureEncoder(model=M).fit(rows)
    assert enc.kinds_ == ["level", "category", "category", "level"]
    assert enc.categories_ == [None, ["blue", "green", "red"], [False, True], None]
    assert enc.levels_.tolist() == [5, 0, 0, 3]
    assert isinstance(enc.encoders_[1], E.Category)
    block = enc.transform(rows)
    assert list(block) == one_at_a_time(enc, rows)
    # a category is the sparkle of its word in values_domain
    assert enc.encoders_[1]("red") == hv.sparkle("str:red", domain="values", model=M)
    # rows sharing a colour share that feature's segments; bits pinned
    assert digest(block) == digest(E.FeatureEncoder(model=M).fit_transform(rows))


@pytest.mark.parametrize("value, word", [
    ("red", "str:red"), ("1", "str:1"), (True, "bool:True"), (np.bool_(False), "bool:False"),
    (3, "int:3"), (np.int64(3), "int:3"), (3.0, "int:3"), (np.float32(2.5), "float:2.5"),
    (float("inf"), "float:inf"), ("", "str:"),
])
def test_category_words_keep_the_kind_of_value(value, word):
    assert E.Category.word(value) == word


def test_numeric_arrays_strings_and_bools_choose_their_kinds():
    assert E.FeatureEncoder(model=M).fit(np.array([[True, False], [False, False]])).kinds_ == \
        ["category", "category"]
    assert E.FeatureEncoder(model=M).fit(np.array([["a", "b"], ["c", "d"]])).kinds_ == \
        ["category", "category"]
    # numbers in an object column stay numbers; text beside numbers in a list stays text
    enc = E.FeatureEncoder(model=M).fit(np.array([[1, 2.5], [2, None or 3]], dtype=object))
    assert enc.kinds_ == ["level", "level"]
    enc = E.FeatureEncoder(model=M).fit([[1, "x"], [2, 7]])
    assert enc.kinds_ == ["level", "category"] and enc.categories_[1] == [7, "x"]


# -- pandas

def frame():
    pd = pytest.importorskip("pandas")
    return pd.DataFrame({
        "size": [1.5, 4.0, 2.5, 0.5, 3.0],
        "colour": ["red", "blue", "red", "green", "blue"],
        "flag": [True, False, False, True, True],
        "code": pd.Categorical([3, 1, 2, 3, 1]),
        "count": pd.array([1, 2, 3, 4, 5], dtype="Int64"),
    })


def test_a_dataframe_gives_the_vectors_of_its_array():
    df = frame()
    enc = E.FeatureEncoder(model=M).fit(df)
    assert enc.kinds_ == ["level", "category", "category", "category", "level"]
    assert enc.feature_names_in_.tolist() == ["size", "colour", "flag", "code", "count"]
    assert enc.feature_names_in_.dtype == object
    block = enc.transform(df)
    as_array = df.to_numpy(dtype=object)
    assert E.FeatureEncoder(model=M, categorical=[3]).fit_transform(as_array) == block
    assert E.FeatureEncoder(model=M, categorical=[3]).fit_transform(as_array.tolist()) == block
    # keys name an array's columns as labels name a DataFrame's
    named = E.FeatureEncoder(model=M, keys=list(df.columns), categorical=["code"])
    assert named.fit_transform(as_array) == E.FeatureEncoder(model=M, keys=list(df.columns)).fit_transform(df)
    assert list(block) == one_at_a_time(enc, as_array.tolist())


def test_a_dataframe_refuses_missing_values_in_any_column():
    pd = pytest.importorskip("pandas")
    with pytest.raises(ValueError, match=r"^X must not hold NaN \(found at row 1, feature 0\)$"):
        E.FeatureEncoder().fit(pd.DataFrame({"a": pd.array([1, None], dtype="Int64")}))
    with pytest.raises(ValueError, match=r"^X must not hold missing values \(found (None|nan) at row 1, "
                                         r"feature 0\)$"):
        E.FeatureEncoder().fit(pd.DataFrame({"a": ["x", None]}))
    with pytest.raises(ValueError, match=r"^X must not hold missing values \(found nan at row 0, "
                                         r"feature 0\)$"):
        E.FeatureEncoder().fit(pd.DataFrame({"a": pd.Categorical([None, "x"])}))


def test_feature_names_are_checked_in_scikit_learns_words():
    pd = pytest.importorskip("pandas")
    df = frame()
    enc = E.FeatureEncoder(model=M).fit(df)
    reordered = df[["colour", "size", "flag", "code", "count"]]
    with pytest.raises(ValueError, match="^The feature names should match those that were passed "
                                         "during fit.\nFeature names must be in the same order"):
        enc.transform(reordered)
    renamed = df.rename(columns={"size": "weight"})
    with pytest.raises(ValueError, match="Feature names unseen at fit time:\n- weight\nFeature "
                                         "names seen at fit time, yet now missing:\n- size\n$"):
        enc.transform(renamed)
    with pytest.warns(UserWarning, match="^X does not have valid feature names, but FeatureEncoder "
                                         "was fitted with feature names$"):
        enc.transform(df.to_numpy(dtype=object))
    plain = E.FeatureEncoder(model=M).fit(np.zeros((2, 2)))
    assert not hasattr(plain, "feature_names_in_")
    with pytest.warns(UserWarning, match="^X has feature names, but FeatureEncoder was fitted "
                                         "without feature names$"):
        plain.transform(pd.DataFrame(np.zeros((1, 2)), columns=["a", "b"]))
    # a refit on an array forgets the names; labels that are not all text are no names
    assert not hasattr(enc.fit(df.to_numpy(dtype=object)), "feature_names_in_")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        E.FeatureEncoder(model=M).fit(pd.DataFrame(np.eye(2))).transform(np.eye(2))


# -- unseen categories

def test_an_unseen_category_encodes_as_a_vector_of_its_own():
    rows = mixed_rows()
    enc = E.FeatureEncoder(model=M).fit(rows)
    unseen = [[1.5, "purple", True, 3]]
    got = enc.transform(unseen)[0]
    assert got == one_at_a_time(enc, unseen)[0]
    # no table of categories decides it: a fit on rows without "purple" nor "red" gives it alike
    other = E.FeatureEncoder(model=M).fit(rows[1:2] + [[0, "x", True, 1]])
    assert other.encoders_[1]("purple") == enc.encoders_[1]("purple") == \
        E.Category(domain="values", model=M)("purple")
    # at chance against every seen colour
    colours = E.Category(domain="values", model=M).encode(["red", "blue", "green"])
    assert colours.overlaps(enc.encoders_[1]("purple")).max() < 8
    # an unseen bool or number in a categorical column is a category too
    assert enc.transform([[1.5, 7, True, 3]])[0] == one_at_a_time(enc, [[1.5, 7, True, 3]])[0]


# -- kinds per column

@pytest.mark.parametrize("params, kinds", [
    ({"kind": {"colour": "category", 0: "thermometer"}, "keys": ["size", "colour", "flag", "code"]},
     ["thermometer", "category", "category", "level"]),
    ({"kind": ["circular", "category", "category", "fractional"]},
     ["circular", "category", "category", "fractional"]),
    ({"kind": "thermometer", "categorical": [3]}, ["thermometer", "category", "category", "category"]),
    ({"kind": {3: "sinusoid", 0: "sinusoid"}}, ["sinusoid", "category", "category", "sinusoid"]),
    ({"kind": "category"}, ["category"] * 4),
    ({"kind": ["level", "category", "level", "level"]}, ["level", "category", "level", "level"]),
], ids=["dict", "list", "categorical", "sinusoid", "all-categories", "bools-as-numbers"])
def test_a_kind_per_column(params, kinds):
    rows = mixed_rows()
    enc = E.FeatureEncoder(model=M, **params).fit(rows)
    assert enc.kinds_ == kinds
    assert list(enc.transform(rows)) == one_at_a_time(enc, rows)


def test_sinusoid_features_make_one_operand():
    X = np.random.default_rng(0).uniform(0, 10, size=(6, 3))
    enc = E.FeatureEncoder(kind="sinusoid", model=M).fit(X)
    assert len(set(enc.choices_.tolist())) == 1  # one operand takes every segment
    assert enc.encoders_[0] is enc.encoders_[2] and isinstance(enc.encoders_[0], E.Sinusoid)
    assert enc.transform(X)[1] == hv.sparkle("0", domain="features", model=M) * enc.encoders_[0](
        (X[1] - enc.low_) / (enc.high_ - enc.low_))


# -- errors

@pytest.mark.parametrize("params, X, error, message", [
    ({"kind": "spiral"}, None, ValueError,
     "kind must be one of level, thermometer, circular, fractional, sinusoid, category, got 'spiral'$"),
    ({"kind": {"a": "spiral"}}, None, ValueError, "kind\\['a'\\] must be one of level, .*got 'spiral'$"),
    ({"kind": ["level", 3]}, None, ValueError, "kind\\[1\\] must be one of .*got 3$"),
    ({"categorical": "colour"}, None, TypeError,
     "categorical must be a sequence of columns \\(labels or indices\\), not str$"),
    ({"sinusoid_scale": 0}, None, ValueError, "sinusoid_scale must be positive, got 0$"),
    ({"kind": ["level"]}, mixed_rows(), ValueError, "kind must name one kind per feature \\(4\\), got 1$"),
    ({"kind": {"weight": "level"}}, mixed_rows(), ValueError,
     "kind names a column that X does not have: 'weight'$"),
    ({"kind": {4: "level"}}, mixed_rows(), ValueError, "kind names a column that X does not have: 4$"),
    ({"kind": {True: "level"}}, mixed_rows(), ValueError,
     "kind names a column that X does not have: True$"),
    ({"categorical": [9]}, mixed_rows(), ValueError,
     "categorical names a column that X does not have: 9$"),
    ({"kind": {0: "level"}, "categorical": [0]}, mixed_rows(), ValueError,
     "feature 0 is named in categorical but given kind 'level'$"),
    ({"kind": {1: "level"}}, mixed_rows(), TypeError,
     "feature 1 holds text \\('red'\\), which kind 'level' cannot encode: make it categorical$"),
    ({}, [["a", None], ["b", "c"]], ValueError, "X must not hold missing values \\(found None at row 0, feature 1\\)$"),
    ({}, [["a", float("nan")]], ValueError, "X must not hold NaN \\(found at row 0, feature 1\\)$"),
    ({"categorical": [0]}, [[float("nan")]], ValueError,
     "X must not hold missing values \\(found nan at row 0, feature 0\\)$"),
    ({}, [["a", {"b": 1}]], TypeError, "X must be real numbers"),
    ({}, [[1.0, 2j]], ValueError, "Complex data not supported: X must be real numbers$"),
    ({"categorical": [0]}, [[{"b": 1}]], TypeError,
     "categories must be str, bool or real numbers, not dict$"),
    ({}, [["a", b"b"]], TypeError, "feature 1 holds text \\(b'b'\\), which kind 'level' cannot encode"),
    ({"kind": "sinusoid"}, [[float("inf")]], ValueError,
     "every feature needs a finite range: give low and high, or fit on finite values$"),
])
def test_feature_encoder_refuses_what_it_cannot_encode(params, X, error, message):
    with pytest.raises(error, match=f"^{message}"):
        E.FeatureEncoder(**params).fit(mixed_rows() if X is None else X)


def test_transform_refuses_text_in_a_numeric_column_and_infinities_in_sinusoid_ones():
    enc = E.FeatureEncoder(model=M).fit(mixed_rows())
    with pytest.raises(TypeError, match="^feature 0 holds text \\('big'\\), which kind 'level'"):
        enc.transform([["big", "red", True, 3]])
    enc = E.FeatureEncoder(kind="sinusoid", model=M).fit([[0.0], [1.0]])
    with pytest.raises(ValueError, match="^sinusoid features must be finite \\(found inf at row 1, "
                                         "feature 0\\)$"):
        enc.transform([[0.5], [float("inf")]])


# -- the Sinusoid encoder

def test_sinusoid_is_pinned_and_deterministic():
    X = [[0.0, 1.0, -2.0], [0.5, 0.25, 3.0]]
    enc = E.Sinusoid(3, scale=0.5)
    assert enc.encode(X) == E.Sinusoid(3, scale=0.5).encode(X)
    assert digest(enc.encode(X)) == "e5063fd95ec011a3"
    assert enc(X[1]) == enc.encode(X)[1]
    assert E.Sinusoid(3, scale=0.5, domain="other").encode(X)[0] @ enc.encode(X)[0] < 16


def test_sinusoid_overlap_falls_with_distance_and_ignores_a_shift():
    rng = np.random.default_rng(2)
    enc = E.Sinusoid(8, model=hv.Model.MODEL_1M_10BIT)
    x = rng.normal(size=8)
    direction = rng.normal(size=8)
    direction /= np.linalg.norm(direction)
    distances = np.array([0.0, 0.1, 0.25, 0.5, 1.0, 2.0])
    rows = enc.encode(x + distances[:, None] * direction)
    got = rows.overlaps(rows[0]) / 1024
    assert got[0] == 1 and np.all(np.diff(got) < 0)
    z = np.random.default_rng(0).normal(size=200_000)
    sigma = 2 / np.sqrt(3)  # the coefficients' standard deviation over S
    want = [np.maximum(0, 1 - sigma * d * np.abs(z)).mean() for d in distances]
    assert np.abs(got - want).max() < 0.06, (got, want)
    # adding one vector to both inputs keeps their overlap about the same
    shift = 3 * rng.normal(size=8)
    moved = enc.encode(x + shift + distances[:, None] * direction)
    assert np.abs(moved.overlaps(moved[0]) / 1024 - got).max() < 0.06
    # scaling an input changes its code (unlike RandomProjection)
    assert enc(2 * x) @ enc(x) < 0.5 * 1024


@pytest.mark.parametrize("make, error, message", [
    (lambda: E.Sinusoid(0), ValueError, "n_features must be between 1 and"),
    (lambda: E.Sinusoid(2, scale=-1), ValueError, "scale must be positive, got -1.0$"),
    (lambda: E.Sinusoid(2, scale="1"), TypeError, "scale must be a number, not str$"),
    (lambda: E.Sinusoid(2).encode([[1.0, 2.0, 3.0]]), ValueError,
     "features must be an array of shape \\(n_samples, 2\\), got shape \\(1, 3\\)$"),
    (lambda: E.Sinusoid(2).encode([[1.0, np.nan]]), ValueError, "features must be finite"),
    (lambda: E.Sinusoid(2).encode([[1.0, 1e300]]), ValueError, "the phases of these features exceed"),
    (lambda: E.Sinusoid(2)([[1.0, 2.0], [3.0, 4.0]]), ValueError,
     "one row of features is encoded at a time, got 2$"),
])
def test_sinusoid_refuses_bad_arguments(make, error, message):
    with pytest.raises(error, match=f"^{message}"):
        make()


def test_category_encoder():
    enc = E.Category(domain="colour", model=M)
    block = enc.encode(["red", "blue", "red", 1, 1.0, True])
    assert block[0] == block[2] == hv.sparkle("str:red", domain="colour", model=M)
    assert block[3] == block[4] != block[5]
    assert enc("red") == block[0] and len(enc.encode([])) == 0
    assert enc.offsets(["blue"]).tolist() == [block[1].offsets.tolist()]
    with pytest.raises(ValueError, match=r"^categories must not be missing \(found None at index 1\)$"):
        enc.encode(["red", None])
    with pytest.raises(ValueError, match=r"^categories must be a one-dimensional array, got shape "
                                         r"\(1, 1\)$"):
        enc.encode([["red"]])


# -- scikit-learn surface

def test_feature_names_out_name_the_segments():
    enc = E.FeatureEncoder(model=M).fit(mixed_rows())
    names = enc.get_feature_names_out()
    assert names.dtype == object and len(names) == M.cardinality == enc.transform(mixed_rows()).offsets.shape[1]
    assert names[:2].tolist() == ["featureencoder0", "featureencoder1"]
    assert enc.get_feature_names_out(["a", "b", "c", "d"]).tolist() == names.tolist()
    with pytest.raises(ValueError, match=r"^input_features should have length equal to number of "
                                         r"features \(4\), got 2$"):
        enc.get_feature_names_out(["a", "b"])
    with pytest.raises(hv.learn.NotFittedError):
        E.FeatureEncoder().get_feature_names_out()


def test_set_output_leaves_the_block_and_lets_a_pipeline_configure_its_steps():
    pytest.importorskip("pandas")
    sklearn = pytest.importorskip("sklearn")
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import FunctionTransformer
    import hv.learn

    rows = mixed_rows()
    enc = E.FeatureEncoder(model=M)
    assert enc.set_output(transform="pandas") is enc
    assert enc.fit_transform(rows) == E.FeatureEncoder(model=M).fit_transform(rows)
    with pytest.raises(ValueError, match="^output config must be in \\{'default', 'pandas', "
                                         "'polars'\\}, got 'numpy'$"):
        enc.set_output(transform="numpy")
    df = frame()
    pipe = make_pipeline(FunctionTransformer(feature_names_out="one-to-one"), E.FeatureEncoder(model=M),
                         hv.learn.CentroidClassifier())
    pipe.set_output(transform="pandas")
    pipe.fit(df, [0, 1, 0, 1, 1])
    assert pipe[1].feature_names_in_.tolist() == list(df.columns)
    assert sklearn is not None


def test_a_fitted_encoder_pickles_with_its_categories_and_sinusoid():
    rows = mixed_rows()
    enc = E.FeatureEncoder(model=M, kind={0: "sinusoid", 3: "sinusoid"}).fit(rows)
    again = pickle.loads(pickle.dumps(enc))
    assert again.transform(rows) == enc.transform(rows)
    assert again.transform([[9, "unseen", False, 0]]) == enc.transform([[9, "unseen", False, 0]])
    assert again.categories_ == enc.categories_ and again.kinds_ == enc.kinds_


def test_clone_keeps_a_dict_of_kinds():
    base = pytest.importorskip("sklearn.base")
    kinds = {"colour": "category"}
    enc = E.FeatureEncoder(kind=kinds)
    assert base.clone(enc).kind is kinds or base.clone(enc).kind == kinds


@pytest.mark.parametrize("check", ["check_dataframe_column_names_consistency",
                                   "check_get_feature_names_out_error", "check_set_output_transform"])
def test_scikit_learns_checks_of_names_and_output(check):
    # parametrize_with_checks does not yield these for estimators outside scikit-learn
    checks = pytest.importorskip("sklearn.utils.estimator_checks")
    pytest.importorskip("pandas")
    from sklearn.pipeline import make_pipeline
    import hv.learn

    for estimator in (E.FeatureEncoder(model=M),
                      make_pipeline(E.FeatureEncoder(model=M), hv.learn.CentroidClassifier())):
        getattr(checks, check)(type(estimator).__name__, estimator)


def test_threads_sharing_one_fitted_encoder_get_the_serial_results():
    rows = mixed_rows() * 20
    enc = E.FeatureEncoder(model=M, kind={0: "sinusoid", 3: "sinusoid"}).fit(rows)
    expected = enc.transform(rows)
    got = []

    def work():
        for _ in range(5):
            got.append(enc.transform(rows) == expected)

    workers = [threading.Thread(target=work) for _ in range(3)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
    assert not any(w.is_alive() for w in workers)
    assert got == [True] * 15
