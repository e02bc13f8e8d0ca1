"""Records: `hv.dumps` writes a vector's wire record and `hv.loads` reads
back any record of the package, a vector of any kind, a block or a counting
bundle. Reading dispatches on what a record holds, so this module sits
above every kind it can answer.
"""

from __future__ import annotations

# _composites registers the class of every kind with the native module, so
# that `wrap` answers objects of the package's classes.
from . import _budget, _composites, _functions, _native_ext  # noqa: F401
from ._base import Scope, call
from ._block import BLOCK_MAGIC, Block
from ._counting import COUNTING_MAGIC, CountingBundle
from ._search import INDEX_MAGIC, SearchIndex, load_index
from ._vectors import HyperBinary, _as_vector, set_record_reader, wrap

__all__ = ["loads", "dumps"]


def loads(data: bytes | bytearray | memoryview, *, max_bytes: int | None = None,
          max_members: int | None = None,
          max_depth: int | None = None) -> HyperBinary | Block | CountingBundle | SearchIndex:
    """The vector that a wire record holds (the bytes that `bytes(x)` gives),
    the `hv.Block` of a block's record, the `hv.CountingBundle` of a
    counting bundle's record or the `hv.SearchIndex` of an index's record
    (built again from its rows; the budget's `max_bytes` counts the index
    beside them).

    The record is an `orvane.api.HyperBinaryProto` message in the standard
    Protocol Buffers encoding. The vector is rebuilt from it and checked
    against the recorded stable hash.

    Before anything is built, the record is measured against the load
    budget (`hv.LoadBudget`): the memory its objects would take
    (`max_bytes`, 1 GiB by default), its member records (`max_members`) and
    its nesting (`max_depth`). The keywords replace the limits of the
    current budget (see `hv.load_budget`); a record over budget raises
    `hv.ResourceExhausted` and builds nothing.
    """
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"loads() takes bytes, not {type(data).__name__}")
    data = bytes(data)  # a copy of a caller's buffer, taken once
    budget = _budget.resolve(max_bytes, max_members, max_depth)
    if data[:8] == BLOCK_MAGIC:
        block: Block = _native_ext.block_load(Block, data, budget.max_bytes)
        return block
    if data[:8] == INDEX_MAGIC:
        return load_index(data, budget.max_bytes)
    if data[:8] == COUNTING_MAGIC:
        bundle: CountingBundle = _native_ext.counting_load(CountingBundle, data, budget.max_bytes)
        return bundle
    with Scope() as s:
        ctx = 0
        if budget != _budget.DEFAULT:
            ctx = s(call(_native_ext.load_budget_context, 0, budget.max_bytes, budget.max_members,
                         budget.max_depth))
        raw = s(call(_functions.Slice_byte_from_bytes, data))
        record = s(call(_functions.hv_UnmarshalHyperBinaryProto, raw))
        return wrap(call(_functions.hv_UnloadHyperBinary, ctx, record))


def dumps(vector: HyperBinary) -> bytes:
    """The wire record of a vector as bytes; the same as `bytes(vector)`."""
    return bytes(_as_vector(vector, "dumps' argument"))


# A learner changes in place, so it pickles as its record, which `loads`
# reads back.
set_record_reader(loads)
