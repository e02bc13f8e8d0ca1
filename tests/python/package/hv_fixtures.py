"""Objects of every kind of the hv package, made fresh on each call, for the
tests of the package."""

import hv

DOMAIN = "tests"


def words(*names, model=hv.Model.MODEL_64K_8BIT, domain=DOMAIN):
    return [hv.sparkle(n, domain=domain, model=model) for n in names]


def make_sparse_segmented():
    return hv.SparseOperation(hv.Model.MODEL_1M_10BIT, seed=(3, 4)).random_vector()


def make_sparkle():
    return hv.sparkle("cat", domain="animals") ** 3


def make_learner():
    learner = hv.learner(domain="zoo", pod="keeper")
    for v in words("a", "b", "c"):
        learner.bundle(v)
    return learner


def make_set():
    return hv.set_of(*words("a", "b", "c"), domain="sets", pod="p")


def make_sequence():
    return hv.sequence_of(*words("x", "y", "z"), start=2, domain="seqs")


def make_octopus():
    a, b = words("alice", "bob")
    return hv.record([("name", a), ("friend", b), ("", a)], domain="people", pod="card")


def make_knot():
    return hv.Knot(words("red", "apple"), domain="knots", pod="k")


def make_parcel():
    return hv.Parcel(words("p", "q"), weights=[1, 3], domain="parcels", pod="w")


def make_cyclone():
    return hv.cyclone(16, domain="clock", pod="tick") ** 5


def make_dart():
    origin, east, north = words("origin", "east", "north")
    return hv.point(origin, east, north, 0.25, 0.75, domain="map")


def make_uniform_set():
    return hv.UniformSet(words("u", "v", "w"))


def make_weighted_set():
    return hv.WeightedSet(words("u", "v"), [1, 3])


# Every vector kind, by class.
VECTORS = {
    hv.SparseSegmented: make_sparse_segmented,
    hv.Sparkle: make_sparkle,
    hv.Learner: make_learner,
    hv.Set: make_set,
    hv.Sequence: make_sequence,
    hv.Octopus: make_octopus,
    hv.Knot: make_knot,
    hv.Parcel: make_parcel,
    hv.Cyclone: make_cyclone,
    hv.Dart: make_dart,
}

COLLECTIONS = {
    hv.UniformSet: make_uniform_set,
    hv.WeightedSet: make_weighted_set,
}

OTHERS = {
    hv.Domain: lambda: hv.Domain("animals"),
    hv.Pod: lambda: hv.Pod(prewired=hv.Prewired.TRUE),
    hv.Seed128: lambda: hv.Seed128(1, 2),
    hv.SparseOperation: lambda: hv.SparseOperation(hv.Model.MODEL_64K_8BIT, seed=9),
}

# Every class of the package that owns a handle.
ALL = {**VECTORS, **COLLECTIONS, **OTHERS}


def kind_id(cls):
    return cls.__name__
