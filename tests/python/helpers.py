"""Small builders shared by the Python tests."""


def hb_list(hv, vectors):
    """A Slice_hv_HyperBinary list of the vectors."""
    lst = hv.Slice_hv_HyperBinary_CTor()
    for v in vectors:
        hv.Slice_hv_HyperBinary_append(lst, v)
    return lst


def float_list(hv, values):
    lst = hv.Slice_float64_CTor()
    for v in values:
        hv.Slice_float64_append(lst, v)
    return lst


def words(hv, model, *names, domain=0):
    return [hv.hv_NewSparkleWithWord(model, domain, n) for n in names]


def offsets(hv, v):
    lst = hv.hv_SparseSegmented_Offsets(v)
    return [hv.Slice_uint32_elem(lst, i) for i in range(hv.Slice_uint32_len(lst))]


def vector_from_offsets(hv, model, values):
    from pcg_reference import pack
    bits = 8 + 2 * (model - 1)
    return hv.hv_NewSparseSegmented(model, hv.Slice_byte_from_bytes(pack(values, bits)))
