"""Damaged wire records.

A record of every vector kind is written with ToProto and marshalled; then
every single-bit flip of its bytes and every truncation of them is loaded
(unmarshal, then unload). Each damaged record must either load to an object
equal to the original, or raise RuntimeError: no other exception, no crash.
Equal means the same kind (hint), the same stable hash and the same text
forms (String and the full-value Repr). A damaged record that loads to an
object that differs from the original without any error is a silent
corruption; none of the ones seen is harmless (see the messages), so every
one of them fails its test, with the damaged field named.

Beyond that, an object that loads equal must also re-encode to the very
record it came from: otherwise it differs in a field that neither the hash
nor the text shows (a learner's random stream, a weight, a coordinate).

The damaged records are loaded in a child interpreter, so that a crash fails
the tests instead of the run.
"""

import json
import struct
import sys

import pytest

from conftest import run_python

# The records: one per kind, model 1, with fixed names so that every run
# damages the same bytes.
KINDS = ("sparkle", "plain", "learner_fresh", "learner_used", "set", "sequence", "octopus",
         "knot", "parcel_uniform", "parcel_weighted", "cyclone", "dart")

# Silent outcomes that the record format gives no way to detect, pinned
# exactly (kind -> {damaged field: bit ranges}) so that any new one fails:
# - a learner's age, random-stream state and naming records are outside its
#   stable hash (the hash covers the accumulated vector only): a flip in the
#   age or the stream state, or in the naming of a learner (which seeds a
#   fresh learner's stream), loads a learner that trains differently later,
#   or writes back other naming;
# - a parcel's weights and a dart's coordinates are checked only through the
#   vector drawn from them: flips in their low bits draw the same vector, so
#   the loaded object keeps the damaged numbers (a weight can even show 0.51
#   instead of 0.50);
# - a truncation that ends just before stable_hash leaves a shorter valid
#   record with nothing to check it against (sparkle, plain vector).
# A flip in a field's tag that turned a declared field into an "unknown" one
# used to load a set, cyclone or dart without its hash check; the decoder now
# refuses declared fields of the wrong wire type, so those raise.
UNDETECTABLE_FLIPS = {  # hint, hash or text differ
    "learner_used": {"learner.age (value)": "392-393, 395-398"},
    "parcel_weighted": {"parcel.parts.weights (value)": "679"},
}
UNDETECTABLE_RECORD_FLIPS = {  # only the re-encoded record differs
    "dart": {"dart.coord_x (value)": "768-811", "dart.coord_y (value)": "840-887"},
    "learner_fresh": {"domain (tag)": "107, 110", "domain.name (tag)": "124-126",
                      "domain.name (value)": "136-142", "pod (tag)": "147-148",
                      "pod.word (tag)": "165-166", "pod.word (value)": "176-182"},
    "learner_used": {"domain (tag)": "107, 110", "domain.name (tag)": "124-126",
                     "domain.name (value)": "136-142", "learner.rng_state (value)": "256-383",
                     "pod (tag)": "147-148", "pod.word (tag)": "165-166",
                     "pod.word (value)": "176-182"},
    "parcel_weighted": {"parcel.parts.weights (value)": "632-678, 696-742, 760-807"},
}
UNDETECTABLE_CUTS = {"sparkle": [2], "plain": [4]}  # lengths that load as another object

SWEEP = r'''
import json, sys
import _hv as hv
hv.ModuleInit()
M = 1


def hb_list(items):
    lst = hv.Slice_hv_HyperBinary_CTor()
    for v in items:
        hv.Slice_hv_HyperBinary_append(lst, v)
    return lst


def strings(items):
    lst = hv.Slice_string_CTor()
    for s in items:
        hv.Slice_string_append(lst, s)
    return lst


def floats(items):
    lst = hv.Slice_float64_CTor()
    for f in items:
        hv.Slice_float64_append(lst, f)
    return lst


d, pod = hv.hv_NewDomainByName("d"), hv.hv_NewPodByWord("p")
a, b, c = (hv.hv_NewSparkleWithWord(M, d, w) for w in "abc")
used = hv.hv_NewLearner(M, d, pod)
for v in (a, b, a, c):
    assert hv.hv_Learner_Bundle(used, v) == ""
OBJECTS = {
    "sparkle": hv.hv_Sparkle_Power(hv.hv_NewSparkleWithWord(M, d, "w"), 3),
    "plain": hv.hv_NewRandomSparseSegmented(hv.hv_NewSparseOperation(M, 1, 2)),
    "learner_fresh": hv.hv_NewLearner(M, d, pod),
    "learner_used": used,
    "set": hv.hv_NewSet(d, pod, hb_list([a, b, c])),
    "sequence": hv.hv_NewSequenceFull(d, pod, 2, hv.hv_NewUniformSet(hb_list([a, b, c]))),
    "octopus": hv.hv_NewOctopus(d, pod, strings(["k1", "k2"]), hb_list([a, b])),
    "knot": hv.hv_NewKnot(d, pod, hb_list([a, b])),
    "parcel_uniform": hv.hv_NewParcel(d, pod, hb_list([a, b, c])),
    "parcel_weighted": hv.hv_NewWeightedParcel(d, pod, floats([0.5, 0.3, 0.2]), hb_list([a, b, c])),
    "cyclone": hv.hv_NewCyclone(M, d, pod, 8),
    "dart": hv.hv_NewDart(d, pod, a, b, c, 0.5, 0.25),
}
assert tuple(OBJECTS) == KINDS


def encode(h):
    record = hv.hv_HyperBinary_ToProto(h, 0)
    return hv.Slice_byte_to_bytes(hv.hv_MarshalHyperBinaryProto(record))


def signature(h):
    return {"hint": hv.hv_HyperBinary_Hint(h), "hash": hv.hv_HyperBinary_StableHash(h),
            "text": [hv.hv_HyperBinary_String(h), hv.hv_HyperBinary_Repr(h, 1)],
            "record": encode(h).hex()}


def outcome(data, ref):
    """What loading data gives: ["equal"], ["raised", text], ["differs", parts, text],
    or ["other", exception type, text]."""
    try:
        raw = hv.Slice_byte_from_bytes(data)
        got = signature(hv.hv_UnloadHyperBinary(0, hv.hv_UnmarshalHyperBinaryProto(raw)))
    except RuntimeError as e:
        return ["raised", str(e)]
    except BaseException as e:  # noqa: B902 - any other kind is a finding
        return ["other", type(e).__name__, str(e)]
    parts = [k for k in ("hint", "hash", "text", "record") if got[k] != ref[k]]
    return ["differs", parts, got["text"][1]] if parts else ["equal"]


result = {}
for name, h in OBJECTS.items():
    data = encode(h)
    ref = signature(h)
    flips = []
    for bit in range(len(data) * 8):
        damaged = bytearray(data)
        damaged[bit // 8] ^= 1 << (bit % 8)
        flips.append(outcome(bytes(damaged), ref))
    result[name] = {
        "record": data.hex(), "text": ref["text"], "hash": ref["hash"],
        "baseline": outcome(data, ref),
        "flips": flips,
        "truncations": [outcome(data[:n], ref) for n in range(len(data))],
    }
print(json.dumps(result))
'''


def run_sweep():
    """Runs the sweep in a child interpreter; answers (returncode, stderr, results)."""
    proc = run_python(f"KINDS = {KINDS!r}\n" + SWEEP)
    results = json.loads(proc.stdout) if proc.returncode == 0 else None
    return proc.returncode, proc.stderr, results


# ---- where a damaged byte lies in the record ------------------------------------
# Field numbers of the wire schema, enough to name every byte of the records
# above: message -> {number: (name, type)}, type a message name or a scalar kind.
SCHEMA = {
    "HyperBinaryProto": {1: ("hint", "varint"), 2: ("model", "varint"), 3: ("stable_hash", "fixed64"),
                         4: ("domain", "Domain"), 5: ("pod", "Pod"), 6: ("exponent", "varint"),
                         7: ("offsets", "bytes"), 12: ("learner", "Learner"), 13: ("set", "Members"),
                         14: ("sequence", "Sequence"), 15: ("octopus", "Octopus"), 16: ("knot", "Parts"),
                         17: ("parcel", "Parts"), 18: ("cyclone", "Cyclone"), 19: ("dart", "Dart")},
    "Domain": {1: ("name", "bytes"), 2: ("id", "fixed64")},
    "Pod": {1: ("word", "bytes"), 2: ("prewired", "varint"), 3: ("seed", "fixed64")},
    "Learner": {1: ("rng_state", "bytes"), 3: ("age", "varint"), 4: ("buffer", "bytes")},
    "Members": {1: ("members", "HyperBinarySetProto")},
    "Sequence": {1: ("members", "HyperBinarySetProto"), 4: ("start", "varint")},
    "Octopus": {1: ("keys", "bytes"), 2: ("values", "HyperBinarySetProto")},
    "Parts": {1: ("parts", "HyperBinarySetProto")},
    "Cyclone": {1: ("period", "varint")},
    "Dart": {1: ("origin", "HyperBinaryProto"), 2: ("axis_x", "HyperBinaryProto"),
             3: ("axis_y", "HyperBinaryProto"), 4: ("coord_x", "fixed64"), 5: ("coord_y", "fixed64")},
    "HyperBinarySetProto": {1: ("hint", "varint"), 2: ("model", "varint"),
                            3: ("contains", "HyperBinaryProto"), 4: ("checksum", "fixed64"),
                            5: ("weights", "bytes")},
}


def _varint(data, i):
    value = shift = 0
    while True:
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, i


def field_map(data, message="HyperBinaryProto", prefix="", out=None, base=0):
    """Names every byte of a well-formed record: offset -> "path (tag|length|value)"."""
    out = {} if out is None else out
    seen = {}
    i = 0
    while i < len(data):
        start = i
        key, i = _varint(data, i)
        name, kind = SCHEMA[message][key >> 3]
        seen[name] = seen.get(name, 0) + 1
        path = prefix + name + (f"[{seen[name] - 1}]" if name in ("contains", "keys") else "")
        for j in range(start, i):
            out[base + j] = f"{path} (tag)"
        if kind == "varint":
            _, end = _varint(data, i)
        elif kind == "fixed64":
            end = i + 8
        else:
            length, body = _varint(data, i)
            for j in range(i, body):
                out[base + j] = f"{path} (length)"
            i, end = body, body + length
        if kind in SCHEMA:
            field_map(data[i:end], kind, path + ".", out, base + i)
        else:
            for j in range(i, end):
                out[base + j] = f"{path} (value)"
        i = end
    return out


def fields_before(data, n):
    """The top-level fields that a cut at byte n leaves whole."""
    names, i = [], 0
    while i < n:
        key, j = _varint(data, i)
        name, kind = SCHEMA["HyperBinaryProto"][key >> 3]
        if kind in ("varint",):
            _, end = _varint(data, j)
        elif kind == "fixed64":
            end = j + 8
        else:
            length, body = _varint(data, j)
            end = body + length
        if end > n:
            break
        names.append(name)
        i = end
    return names


# ---- fixtures and checks -----------------------------------------------------------

@pytest.fixture(scope="module")
def sweep():
    returncode, stderr, results = run_sweep()
    assert returncode == 0, f"the child interpreter failed (exit {returncode}):\n{stderr[-3000:]}"
    return results


def silent(entries, want):
    """Positions whose outcome is a silent difference of the wanted sort: "visible"
    (hint, hash or text differ) or "record" (only the re-encoded record differs)."""
    found = {}
    for pos, out in enumerate(entries):
        if out[0] != "differs":
            continue
        sort = "record" if out[1] == ["record"] else "visible"
        if sort == want:
            found[pos] = out
    return found


def ranges(positions):
    """ "3-7, 9" for [3, 4, 5, 6, 7, 9]."""
    out, run = [], []
    for p in sorted(positions):
        if run and p != run[-1] + 1:
            out.append(run)
            run = []
        run.append(p)
    out.append(run)
    return ", ".join(f"{r[0]}-{r[-1]}" if len(r) > 1 else f"{r[0]}" for r in out if r)


def groups(result, found):
    """Silent flips grouped by the field they hit: field -> "bit ranges"."""
    where = field_map(bytes.fromhex(result["record"]))
    hit = {}
    for bit in found:
        hit.setdefault(where[bit // 8], []).append(bit)
    return {field: ranges(bits) for field, bits in hit.items()}


def explain_flips(kind, result, found, heading="load silently to another object"):
    """Describes silent flips by the field they hit and by what differs."""
    data = bytes.fromhex(result["record"])
    where = field_map(data)
    by_field = {}
    for bit, out in sorted(found.items()):
        by_field.setdefault((where[bit // 8], "/".join(out[1])), []).append((bit, out[2]))
    lines = [f"{kind}: {len(found)} single-bit flips {heading} (original {result['text'][1]}):"]
    for (field, parts), hits in by_field.items():
        bit, text = hits[0]
        lines.append(f"  {field}: bits {ranges(b for b, _ in hits)}; {parts} differ; "
                     f"bit {bit} (byte 0x{data[bit // 8]:02x} -> 0x{data[bit // 8] ^ (1 << bit % 8):02x}) "
                     f"loads as {text}")
    return "\n".join(lines)


def explain_cuts(kind, result, found, heading="load silently to another object"):
    data = bytes.fromhex(result["record"])
    return "\n".join(
        [f"{kind}: truncations that {heading} (original {result['text'][1]}):"]
        + [f"  first {n} bytes (fields {', '.join(fields_before(data, n)) or 'none'}): "
           f"{'/'.join(out[1])} differ, loads as {out[2]}" for n, out in sorted(found.items())])


def test_the_sweep_covers_every_bit_and_every_cut(sweep):
    assert list(sweep) == list(KINDS)
    for kind, result in sweep.items():
        data = bytes.fromhex(result["record"])
        assert result["baseline"] == ["equal"], kind
        assert len(result["flips"]) == 8 * len(data), kind
        assert len(result["truncations"]) == len(data), kind
        # Every byte of the record lies in a field the map names.
        assert sorted(field_map(data)) == list(range(len(data))), kind


@pytest.mark.parametrize("kind", KINDS)
def test_damage_raises_nothing_but_runtime_error(sweep, kind):
    result = sweep[kind]
    others = {("flip", pos): out for pos, out in enumerate(result["flips"]) if out[0] == "other"}
    others.update({("cut", n): out for n, out in enumerate(result["truncations"]) if out[0] == "other"})
    assert others == {}


@pytest.mark.parametrize("kind", KINDS)
def test_every_bit_flip_loads_equal_or_raises(sweep, kind):
    result = sweep[kind]
    found = silent(result["flips"], "visible")
    if groups(result, found) != UNDETECTABLE_FLIPS.get(kind, {}):
        pytest.fail(explain_flips(kind, result, found), pytrace=False)


@pytest.mark.parametrize("kind", KINDS)
def test_every_truncation_loads_equal_or_raises(sweep, kind):
    result = sweep[kind]
    found = silent(result["truncations"], "visible")
    if sorted(found) != UNDETECTABLE_CUTS.get(kind, []):
        pytest.fail(explain_cuts(kind, result, found), pytrace=False)


@pytest.mark.parametrize("kind", KINDS)
def test_damage_that_loads_equal_keeps_every_recorded_field(sweep, kind):
    result = sweep[kind]
    found = silent(result["flips"], "record")
    cuts = silent(result["truncations"], "record")
    heading = "load equal in kind, hash and text but re-encode to another record"
    if groups(result, found) != UNDETECTABLE_RECORD_FLIPS.get(kind, {}) or cuts:
        pytest.fail("\n".join(([explain_flips(kind, result, found, heading)] if found else [])
                              + ([explain_cuts(kind, result, cuts, heading)] if cuts else [])),
                    pytrace=False)


# ---- exact errors of chosen damage --------------------------------------------------

def _flip_in(result, path, nth_bit=0):
    """The outcome of flipping bit nth_bit of the first byte of the field's value."""
    data = bytes.fromhex(result["record"])
    where = field_map(data)
    first = min(i for i, name in where.items() if name == f"{path} (value)")
    bit = first * 8 + nth_bit
    damaged = bytearray(data)
    damaged[first] ^= 1 << nth_bit
    return result["flips"][bit], bytes(damaged), first


def test_a_flip_in_the_offsets_names_both_hashes(sweep, hv):
    result = sweep["plain"]
    out, damaged, first = _flip_in(result, "offsets")
    data = bytes.fromhex(result["record"])
    length = len(data) - first  # the offsets are the last field
    computed = hv.hv_Hash64FromBytes(hv.Slice_byte_from_bytes(damaged[first:first + length]))
    assert out == ["raised", f"inconsistent hash? expect 0x{computed:016x}, "
                             f"found 0x{result['hash']:016x}: FailedPrecondition"]


@pytest.mark.parametrize("kind,path,bit,message", [
    ("sparkle", "stable_hash", 0, "inconsistent hash?: FailedPrecondition"),
    ("sparkle", "pod.word", 0, "inconsistent hash?: FailedPrecondition"),
    ("sparkle", "model", 3, "unknown model: FailedPrecondition"),               # 1 -> 9
    ("plain", "model", 2, "offsets size mismatch?: FailedPrecondition"),        # 1 -> 5
    ("learner_used", "learner.rng_state", 0, "invalid rng_state?: FailedPrecondition"),  # "pcg:"
    ("learner_used", "learner.buffer", 0, None),
    ("cyclone", "cyclone.period", 0, "impossible periodic vector: InvalidArgument"),  # 8 -> 9
    ("octopus", "octopus.keys[0]", 0, None),
    ("dart", "dart.origin.stable_hash", 0, "inconsistent hash?: FailedPrecondition"),
    ("set", "hint", 3, "hv.UnloadHyperBinary: unknown hint (11): FailedPrecondition"),  # 3 -> 11
    ("knot", "hint", 1, "nil payload?: FailedPrecondition"),                   # 6 -> 4: no sequence payload
])
def test_chosen_damage_raises_the_exact_error(sweep, kind, path, bit, message):
    out, _, _ = _flip_in(sweep[kind], path, bit)
    assert out[0] == "raised"
    if message is None:  # a vector that the hash check refuses: its message names the hashes
        assert out[1].startswith("inconsistent hash? expect 0x")
        assert out[1].endswith(f", found 0x{sweep[kind]['hash']:016x}: FailedPrecondition")
    else:
        assert out[1] == message


def test_a_weight_flip_above_the_rounding_tolerance_is_refused(sweep):
    """The weights are packed little-endian doubles. Flipping the top mantissa bit
    of the first (0.5 -> 0.75) moves their sum away from 1, so they are normalised
    again, the bundle is drawn anew and the hash check refuses it."""
    result = sweep["parcel_weighted"]
    data = bytes.fromhex(result["record"])
    first = min(i for i, name in field_map(data).items() if name == "parcel.parts.weights (value)")
    assert struct.unpack("<3d", data[first:first + 24]) == (0.5, 0.3, 0.2)
    damaged = bytearray(data)
    damaged[first + 6] ^= 0x08
    assert struct.unpack("<d", damaged[first:first + 8])[0] == 0.75
    out = result["flips"][(first + 6) * 8 + 3]
    assert out[0] == "raised"
    assert out[1].startswith("inconsistent hash? expect 0x")
    assert out[1].endswith(f", found 0x{result['hash']:016x}: FailedPrecondition")


@pytest.mark.parametrize("coord,message", [
    (float("nan"), "out-of-bound value (nan) found: OutOfRange"),
    (-float("nan"), "out-of-bound value (-nan) found: OutOfRange"),
    (float("inf"), "out-of-bound value (inf) found: OutOfRange"),
    (-0.25, "out-of-bound value (-0.250000) found: OutOfRange"),
    (1.5, "out-of-bound value (1.500000) found: OutOfRange"),
])
def test_a_dart_coordinate_rewritten_out_of_range_is_refused(sweep, hv, coord, message):
    """Damage no single flip of this record reaches: the first coordinate (0.5)
    replaced by values outside 0 to 1, NaN among them."""
    data = bytes.fromhex(sweep["dart"]["record"])
    first = min(i for i, name in field_map(data).items() if name == "dart.coord_x (value)")
    assert data[first:first + 8] == struct.pack("<d", 0.5)
    damaged = data[:first] + struct.pack("<d", coord) + data[first + 8:]
    record = hv.hv_UnmarshalHyperBinaryProto(hv.Slice_byte_from_bytes(damaged))
    with pytest.raises(RuntimeError) as raised:
        hv.hv_UnloadHyperBinary(0, record)
    assert str(raised.value) == message


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
