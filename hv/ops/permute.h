// Permutation: the cyclic shift of a vector's segments.
//
// Permute(x, k) moves the offset of segment i to segment (i + k) mod C (C
// the model's cardinality): the whole vector turns by k segments. k is any
// integer, negative allowed, and counts modulo C, so Permute(x, -k) undoes
// Permute(x, k) and Permute(Permute(x, j), k) is Permute(x, j + k). Unlike
// binding, a shift does not change any offset, only where it sits: it
// commutes with binding (Permute(a * b, k) = Permute(a, k) * Permute(b, k))
// and keeps the overlap of two vectors shifted alike. Shifts of one vector
// by different amounts are nearly unrelated, which is what makes them
// useful to mark positions or roles.
//
// The kernels work on packed bytes, compiled once per model: a shift by a
// multiple of 4 moves whole groups of four segments as bytes; another shift
// builds each group from the two source groups it straddles. The functions
// only read their operands and may run on any number of threads at once.
// A block's rows turn at once with PermuteRows (hv/batch/block_ops.h).
#ifndef HV_OPS_PERMUTE_H_
#define HV_OPS_PERMUTE_H_

#include <cstdint>

#include "base/status.h"
#include "hv/core/model.h"
#include "hv/core/sparse_segmented.h"

namespace hv {

// The shift k reduced to [0, Cardinality(m)); m must be a known model.
int32_t ShiftOf(hv::Model m, int64_t k);

// Writes the packed offsets of `in` shifted by k into `out`. Both hold
// OffsetsTotalByte(m) bytes and must not overlap; `in` may be null for the
// identity (every offset 0), which gives zeros. m must be a known model.
void PermutePacked(hv::Model m, const uint8_t* in, int64_t k, uint8_t* out);

// x shifted by k segments, as a plain vector of x's model (the identity
// stays the identity). Fails with "unknown model" for a vector without one.
base::StatusOr<SparseSegmented> Permute(const SparseSegmented& x, int64_t k);

}  // namespace hv

#endif  // HV_OPS_PERMUTE_H_
