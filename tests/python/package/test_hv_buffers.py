"""Vectors built from a caller's buffer do not follow later writes to it.

The native module's vectors keep a view of the byte list they are built
from; the package copies every caller buffer it builds from, so a vector
it hands out never changes. Each case builds a vector, overwrites the
buffer it came from, and checks bits and hash.
"""

import array

import numpy as np
import pytest

import hv

M = hv.Model.MODEL_64K_8BIT
OFFSETS = [(7 * i + 3) % 256 for i in range(M.cardinality)]


def _from_numpy():
    buf = np.array(OFFSETS, dtype=np.uint16)
    return buf, hv.SparseSegmented.from_offsets(buf, M)


def _from_numpy_view():
    base = np.repeat(np.array(OFFSETS, dtype=np.int64), 2)
    buf = base[::2]  # a strided view into a larger array
    return base, hv.SparseSegmented(buf)


def _from_list():
    buf = list(OFFSETS)
    return buf, hv.SparseSegmented.from_offsets(buf, M)


def _from_array_module():
    buf = array.array("H", OFFSETS)
    return buf, hv.SparseSegmented.from_offsets(buf, M)


def _from_memoryview_of_offsets():
    buf = array.array("i", OFFSETS)
    return buf, hv.SparseSegmented.from_offsets(memoryview(buf), M)


def _record():
    return bytes(hv.SparseSegmented.from_offsets(OFFSETS, M))


def _loads_bytearray():
    buf = bytearray(_record())
    return buf, hv.loads(buf)


def _loads_memoryview():
    buf = bytearray(_record())
    return buf, hv.loads(memoryview(buf))


def _overwrite(buf):
    for i in range(len(buf)):
        buf[i] = 0 if not isinstance(buf, list) else 1


BUILDERS = {
    "numpy array": _from_numpy,
    "numpy strided view": _from_numpy_view,
    "list": _from_list,
    "array.array": _from_array_module,
    "memoryview of offsets": _from_memoryview_of_offsets,
    "loads bytearray": _loads_bytearray,
    "loads memoryview": _loads_memoryview,
}


@pytest.mark.parametrize("build", BUILDERS.values(), ids=BUILDERS.keys())
def test_writing_the_buffer_leaves_the_vector_alone(build):
    buf, vector = build()
    offsets, stable, hashed = vector.offsets.tolist(), vector.stable_hash, hash(vector)
    assert offsets == OFFSETS
    _overwrite(buf)
    assert (vector.offsets.tolist(), vector.stable_hash, hash(vector)) == (offsets, stable, hashed)
    assert hv.loads(bytes(vector)) == vector
