// Binding and raising of packed offsets: the kernels under the binding of
// vectors (hv/ops/bind.h) and every power of a plain vector.
//
// Binding adds offsets segment by segment modulo the segment size. The
// identity vector (every offset 0) is neutral and a vector's inverse is its
// power -1, so binding with x^-1 undoes binding with x. Binding is
// commutative and associative: a result depends only on the multiset of its
// operands.
//
// Every function here is pure: it reads its operands, never changes them,
// and may run on any number of threads at once.
#ifndef HV_CORE_PACKED_BIND_H_
#define HV_CORE_PACKED_BIND_H_

#include <cstdint>
#include <vector>

#include "base/status.h"
#include "hv/core/bit_ops.h"
#include "hv/core/sparse_segmented.h"

namespace hv {

// The binding kernel: the segment-wise sum, modulo 2^s, of the packed
// offsets of model m. A null buffer is an identity operand and is skipped;
// every other buffer must hold OffsetsTotalByte(m) bytes. Allocates only
// the result, a fresh buffer of OffsetsTotalByte(m) bytes (and the list of
// the operands present); the operands are not touched. Runs the kernel of
// the active SIMD target (hv/simd/kernels.h). Fails with
// "unknown model" outside the five models.
base::StatusOr<PackedBytes> BindPacked(hv::Model m, const std::vector<const uint8_t*>& buffers);

// The binding of plain vectors, in the model of the first operand. Fails
// with "no operands?" for an empty list and "inconsistent model, %s vs. %s"
// (the first operand's model, then the other) for mixed models. A result
// whose offsets are all 0 is the identity vector.
base::StatusOr<SparseSegmented> BindDirect(const std::vector<SparseSegmented>& operands);

// The power kernel: writes into `target` every offset of `source` times p,
// modulo 2^s. Both buffers hold OffsetsTotalByte(m) bytes and may not
// overlap. Fails with "unknown model" outside the five models (nothing is
// written then).
base::Status RaiseOffsets(hv::Model m, const uint8_t* source, int32_t p, uint8_t* target);

}  // namespace hv

#endif  // HV_CORE_PACKED_BIND_H_
