"""hv end to end: words become vectors, a set of them is written to bytes,
read back, compared and shown.

Everything inside the `_hv` module is reached through integer handles: a
function that makes an object registers it and answers a new handle; this
script takes a reference on each handle it keeps (IncRef) and drops it when
done (DecRef), so the registry ends where it started.
"""

import _hv

MODEL_64K_8BIT = 1


class Handles:
    """Keeps the handles this script takes, to release them at the end."""

    def __init__(self):
        self.taken = []

    def keep(self, handle: int) -> int:
        _hv.IncRef(handle)
        self.taken.append(handle)
        return handle

    def release_all(self) -> None:
        for handle in reversed(self.taken):
            _hv.DecRef(handle)
        self.taken.clear()


def main() -> None:
    _hv.ModuleInit()
    start = _hv.NumHandles()
    h = Handles()

    words = ["cat", "dog", "cow"]
    domain = h.keep(_hv.hv_NewDomainByName("animals"))
    pod = h.keep(_hv.hv_NewPodByWord("farm"))
    print(f"1. Each word becomes an atomic vector of {_hv.hv_Width(MODEL_64K_8BIT):,} bits "
          f"({_hv.hv_Cardinality(MODEL_64K_8BIT)} segments, one bit on in each), "
          "drawn from the domain 'animals' and the word:")
    members = h.keep(_hv.Slice_hv_HyperBinary_CTor())
    sparkles = []
    for word in words:
        sparkle = h.keep(_hv.hv_NewSparkleWithWord(MODEL_64K_8BIT, domain, word))
        sparkles.append(sparkle)
        _hv.Slice_hv_HyperBinary_append(members, sparkle)
        print(f"     {word:>4} -> {_hv.hv_Sparkle_String(sparkle)}  "
              f"stable hash {_hv.hv_HyperBinary_StableHash(sparkle):016x}")

    farm = h.keep(_hv.hv_NewSet(domain, pod, members))
    print(f"2. The three vectors make a set: {_hv.hv_Set_String(farm)}")
    print("     A set is the bundle of its members (each segment taken from one of them),")
    print("     bound with the set marker, so it looks like none of them ...")
    for word, sparkle in zip(words, sparkles):
        print(f"     the set shares {_hv.hv_Overlap(farm, sparkle):3d} of 256 segments with '{word}'")
    set_marker = h.keep(_hv.hv_NewSparkleWithPrewired(MODEL_64K_8BIT, domain, 16))
    bundle = h.keep(_hv.hv_Release(farm, set_marker))
    print("     ... until the marker is released again:")
    for word, sparkle in zip(words, sparkles):
        print(f"     the bundle shares {_hv.hv_Overlap(bundle, sparkle):3d} of 256 segments with '{word}'")
    stranger = h.keep(_hv.hv_NewSparkleWithWord(MODEL_64K_8BIT, domain, "whale"))
    print(f"     and {_hv.hv_Overlap(bundle, stranger)} with 'whale', which is not in the set")

    ctx = h.keep(_hv.hv_Background())
    record = h.keep(_hv.hv_Set_ToProto(farm, ctx))
    data = _hv.Slice_byte_to_bytes(h.keep(_hv.hv_MarshalHyperBinaryProto(record)))
    print(f"3. Written as a Protocol Buffers record: {len(data)} bytes "
          "(names, seeds and a checksum, not the 256 bytes of offsets)")

    raw = h.keep(_hv.Slice_byte_from_bytes(data))
    decoded = h.keep(_hv.hv_UnmarshalHyperBinaryProto(raw))
    loaded = h.keep(_hv.hv_UnloadHyperBinary(ctx, decoded))
    print("4. Read back: the members, the set and its core are rebuilt from the record, "
          "and the stable hash and checksum are checked.")

    overlap = _hv.hv_Overlap(loaded, farm)
    print(f"5. The loaded set overlaps the original in {overlap} of 256 segments; "
          f"equal: {_hv.hv_Equal(loaded, farm)}")
    print(f"6. Its text form: {_hv.hv_HyperBinary_Repr(loaded, 0)}")

    h.release_all()
    print(f"\nAll handles released: {_hv.NumHandles() - start} left over.")


if __name__ == "__main__":
    main()
