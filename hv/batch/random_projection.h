// Block codes of dense feature vectors: the signs of random projections.
//
// Row i, segment s of ProjectionRows holds (o_s + c_is) mod S, where o_s
// is segment s's offset in `base` and c_is the code of `bits` signs:
//
//   c_is = sum over b < bits of [p_ibs > 0] << b,
//   p_ibs = (...((0 + x_i0 * w_0bs) + x_i1 * w_1bs) + ...) + x_i(f-1) * w_(f-1)bs
//
// x_ij being feature j of row i and w_jbs the coefficient of feature j in
// plane b of segment s. Every product and every sum is one float64
// operation, rounded once, in this order (the file is compiled without
// fused multiply-adds, and nothing reassociates the sums), so the signs
// and the bits are the same on every machine. Two inputs at an angle θ fall
// on the same side of a random plane with probability 1 - θ/π.
//
// Thread-safe: reads its operands only; `threads` works as in
// hv/batch/block_ops.h, with the same bits for any number.
#ifndef HV_BATCH_RANDOM_PROJECTION_H_
#define HV_BATCH_RANDOM_PROJECTION_H_

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "hv/batch/block.h"
#include "hv/core/sparse_segmented.h"

namespace hv {

// The projection's operands, owned by the caller for the call.
struct Projection {
  const double* x = nullptr;  // rows x features, row-major
  int64_t rows = 0;
  int32_t features = 0;            // at least 1
  const double* planes = nullptr;  // features x bits x C, row-major
  int32_t bits = 0;                // 1 to the model's offset bits
  size_t x_size = 0;               // elements at x: rows * features
  size_t planes_size = 0;          // elements at planes: features * bits * C
};

// One row per input row, as above, in the model of `base`. Fails with
// InvalidArgument for a shape that does not fit ("features %d is not
// positive?", "bits %d is outside [1, %d]?", "%d values are not %d rows of
// %d features?", "%d coefficients are not %d features x %d bits x %d
// segments?"), for a feature that is not finite ("feature %d of row %d is
// not finite?"), threads < 1, and "unknown model".
base::StatusOr<Block> ProjectionRows(const Projection& p, const SparseSegmented& base,
                                     int threads = 1);

}  // namespace hv

#endif  // HV_BATCH_RANDOM_PROJECTION_H_
