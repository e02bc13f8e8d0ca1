// Similarity measures between two vectors of any kinds.
//
// Every measure looks only at the cores, so a composite, an atomic vector
// and a plain vector with the same core compare alike. Equality is decided
// by stable hashes; the other measures count the segments in which the two
// cores have equal offsets. The collection-level measures built on these
// are in hv/ops/frame.h.
//
// All measures read immutable vectors and take no lock.
#ifndef HV_OPS_SIMILARITY_H_
#define HV_OPS_SIMILARITY_H_

#include <cstdint>

#include "base/status.h"
#include "hv/core/hyper_binary.h"

namespace hv {

// Returns true iff the cores have the same stable hash. Models and offsets
// are not compared, and vectors of different models simply compare unequal.
bool Equal(const HyperBinary& x, const HyperBinary& y);

// The number of segments in which the cores agree. Fails with "model
// mismatch (%s vs. %s)", x's model first, for vectors of different models.
base::StatusOr<int32_t> Overlap(const HyperBinary& x, const HyperBinary& y);

// The inner product of the bit vectors: with one bit on per segment this is
// the number of shared on bits, i.e. the overlap.
base::StatusOr<int32_t> InnerProd(const HyperBinary& x, const HyperBinary& y);

// Bits in which the cores differ: segments of x + segments of y - 2 x overlap.
base::StatusOr<int32_t> Hamming(const HyperBinary& x, const HyperBinary& y);

// Hamming distance divided by the overlap (not by the union of the on bits):
// 0 for equal cores, 2 when half the segments agree. With overlap 0 the IEEE
// division gives +inf; that is an answer, not an error.
base::StatusOr<double> JaccardDistance(const HyperBinary& x, const HyperBinary& y);

// 1 - JaccardDistance: 1 for equal cores, -inf with overlap 0.
base::StatusOr<double> JaccardIndex(const HyperBinary& x, const HyperBinary& y);

}  // namespace hv

#endif  // HV_OPS_SIMILARITY_H_
