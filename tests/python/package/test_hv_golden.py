"""The bytes of a record and the text forms of an object of every kind in
every model, pinned: reshaping the code must not move a bit of them. The
expected digests live in golden/records.json; after a change that is meant
to alter records (there should be none), regenerate them with

    python tests/python/package/test_hv_golden.py --write
"""

import hashlib
import json
import pathlib
import sys

import pytest

import hv

GOLDEN = pathlib.Path(__file__).resolve().parent / "golden" / "records.json"


def objects(model):
    """One object of every kind of the model, composites of composites among them."""
    w = lambda *names: [hv.sparkle(n, domain="golden", model=model) for n in names]  # noqa: E731
    a, b, c = w("a", "b", "c")
    learner = hv.learner(domain="zoo", pod="keeper", model=model)
    for v, weight in ((a, 1), (b, 3), (c, 2)):
        learner.bundle(v, weight)
    s = hv.set_of(a, b, c, domain="sets", pod="p")
    knot = hv.Knot([s, c ** 3], domain="knots", pod="k")
    parcel = hv.Parcel([knot, a], weights=[1, 3], domain="parcels", pod="w")
    return {
        "plain": hv.SparseOperation(model, seed=(3, 4)).random_vector(),
        "sparkle": a ** -7,
        "prewired": hv.sparkle(prewired=hv.Prewired.TRUE, model=model),
        "learner": learner,
        "set": s,
        "sequence": hv.sequence_of(c, b, a, start=5, domain="seqs"),
        "octopus": hv.record([("name", a), ("friend", s)], domain="people", pod="card"),
        "knot": knot,
        "parcel": parcel,
        "bundle": hv.bundle(a, b, c, seed=7),
        "template": hv.template(a, b, seed=(1, 2)),
        "cyclone": hv.cyclone(16, domain="clock", pod="tick", model=model) ** 5,
        "sawtooth": hv.cyclone(4, model=model),
        "dart": hv.point(parcel, b, c, 0.25, 0.75, domain="map"),
    }


def digests():
    out = {}
    for model in hv.Model:
        for name, x in objects(model).items():
            out[f"{model.name}/{name}"] = {
                "record": hashlib.sha256(bytes(x)).hexdigest(),
                "str": str(x),
                "repr": repr(x),
            }
    return out


@pytest.fixture(scope="module")
def current():
    return digests()


def test_every_record_and_text_form_is_as_pinned(current):
    pinned = json.loads(GOLDEN.read_text(encoding="utf-8"))
    assert sorted(current) == sorted(pinned)
    changed = [key for key in pinned if current[key] != pinned[key]]
    assert not changed, f"records or text forms changed: {changed}"


if __name__ == "__main__" and sys.argv[1:] == ["--write"]:
    GOLDEN.write_text(json.dumps(digests(), indent=1, ensure_ascii=False, sort_keys=True) + "\n",
                      encoding="utf-8")
