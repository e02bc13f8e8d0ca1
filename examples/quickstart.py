"""A first look at hv from Python.

Everything inside the `_hv` module is reached through integer handles: a
function that makes an object registers it and answers its handle; Python
takes a reference with IncRef while it keeps the handle and drops it with
DecRef. This script shows the models, a list container and a call context,
and releases every handle it took.
"""

import _hv

MODEL_NAMES = {1: "MODEL_64K_8BIT", 2: "MODEL_1M_10BIT", 3: "MODEL_16M_12BIT",
               4: "MODEL_256M_14BIT", 5: "MODEL_4G_16BIT"}


def main() -> None:
    _hv.ModuleInit()
    start = _hv.NumHandles()
    print("The five vector models:")
    print(f"  {'model':<18} {'width (bits)':>14} {'segments':>9} {'offset bits':>11} {'packed bytes':>12}")
    for model, name in MODEL_NAMES.items():
        width = _hv.hv_Width(model) or 2**32  # 2^32 does not fit the 32-bit answer
        print(f"  {name:<18} {width:>14,} {_hv.hv_Cardinality(model):>9,} "
              f"{_hv.hv_SparsityOffset(model):>11} {_hv.hv_OffsetsTotalByte(model):>12,}")

    words = _hv.Slice_string_CTor()
    _hv.IncRef(words)
    for word in ("cat", "dog", "cow"):
        _hv.Slice_string_append(words, word)
    print(f"\nA list container (handle {words}) holds {_hv.Slice_string_len(words)} words:",
          [_hv.Slice_string_elem(words, i) for i in range(_hv.Slice_string_len(words))])

    packed = _hv.Slice_byte_from_bytes(b"\x01\x02\x03\x04")
    _hv.IncRef(packed)
    print(f"Bytes go in and out through byte lists: {_hv.Slice_byte_to_bytes(packed)!r}")

    ctx = _hv.hv_Background()
    _hv.IncRef(ctx)
    print(f"A call context for record conversions has handle {ctx}.")

    for handle in (words, packed, ctx):
        _hv.DecRef(handle)
    print(f"\nAll handles released: {_hv.NumHandles() - start} left over.")


if __name__ == "__main__":
    main()
