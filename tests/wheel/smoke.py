"""A smoke test of an installed wheel, run by scripts/wheel_test.sh in a
fresh virtual environment from outside the source tree:

    python smoke.py GOLDEN_RECORDS_JSON

The package and the module come from the environment's site-packages, the
protobuf and xxHash runtimes the process maps are the wheel's own copies,
and a bind, a bundle and a key/value record written to bytes and read back
give the pinned bytes of tests/python/package/golden/records.json.
"""

import gc
import hashlib
import json
import os
import pathlib
import sys

import _hv
import hv


def mapped_libraries():
    """The shared objects mapped into this process, by path."""
    paths = set()
    with open("/proc/self/maps", encoding="utf-8") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and ".so" in fields[5]:
                paths.add(pathlib.Path(fields[5].strip()))
    return paths


def check_installed_copies(site):
    for module in (hv, _hv):
        path = pathlib.Path(module.__file__).resolve()
        assert path.is_relative_to(site), f"{module.__name__} imported from {path}, not from {site}"
    assert "LD_LIBRARY_PATH" not in os.environ, "the smoke test runs without LD_LIBRARY_PATH"
    libraries = mapped_libraries()
    for runtime in ("libprotobuf", "libxxhash"):
        found = [p for p in libraries if p.name.startswith(runtime)]
        assert found, f"no {runtime} mapped: {sorted(map(str, libraries))}"
        outside = [p for p in found if not p.resolve().is_relative_to(site)]
        assert not outside, f"{runtime} mapped from outside the wheel: {outside}"


def check_operations():
    cat, dog, cow = (hv.sparkle(w, domain="animals") for w in ("cat", "dog", "cow"))
    bound = cat * dog
    assert bound / dog == cat
    assert bound @ cat < 8, bound @ cat  # unrelated vectors share about one segment of 256
    bundle = hv.bundle(cat, dog, cow, seed=7)
    shares = [bundle @ v for v in (cat, dog, cow)]
    assert all(s > 50 for s in shares) and sum(shares) >= bundle.cardinality, shares
    assert hv.bundle(cat, dog, cow, seed=7) == bundle  # the same seed, the same bits
    assert _hv.hv_Width(1) == 65536


def check_records(golden):
    for model in hv.Model:
        a, b, c = (hv.sparkle(n, domain="golden", model=model) for n in "abc")
        friends = hv.set_of(a, b, c, domain="sets", pod="p")
        card = hv.record([("name", a), ("friend", friends)], domain="people", pod="card")
        data = bytes(card)
        pinned = golden[f"{model.name}/octopus"]
        assert hashlib.sha256(data).hexdigest() == pinned["record"], model.name
        back = hv.loads(data)
        assert back == card and str(back) == pinned["str"], model.name
        assert back["friend"] == friends and back.keys() == ("name", "friend")
        # A damaged record is refused with an error, never a crash.
        for bad in (data[: len(data) // 2], b"\xff" * 16):
            try:
                hv.loads(bad)
            except hv.HvError:
                pass
            else:
                raise AssertionError(f"{model.name}: a damaged record loaded")


def main():
    site = pathlib.Path(sys.prefix).resolve()
    golden = json.loads(pathlib.Path(sys.argv[1]).read_text(encoding="utf-8"))
    check_installed_copies(site)
    check_operations()
    check_records(golden)
    gc.collect()
    assert hv.live_handles() == 0, hv.live_handles()
    print(f"wheel smoke test passed: hv {hv.__version__} from {pathlib.Path(hv.__file__).parent}")


if __name__ == "__main__":
    main()
