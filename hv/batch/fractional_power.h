// Real powers of a vector: the rows of a fractional power encoding.
//
// Row i, segment s of FractionalPowerRows holds
//
//   floor(scaled[i] * b_s + u_s) mod S
//
// where b_s is segment s's offset in `base`, u_s = d_s / S (d_s the offset
// of segment s in `dither`, so u_s lies in [0, 1)) and S the segment size.
// The product and the sum are float64 operations, each rounded once (this
// file is compiled without contraction into fused multiply-adds), and
// floor is exact, so the bits are the same on every machine. At scaled = n
// (an integer) the row is base raised to n: u_s < 1 never carries into the
// integer part. Rows of scaled values x and y bound together give the row
// of x + y whenever x * b_s and y * b_s are integers.
//
// Thread-safe: reads its operands only; `threads` works as in
// hv/batch/block_ops.h, with the same bits for any number.
#ifndef HV_BATCH_FRACTIONAL_POWER_H_
#define HV_BATCH_FRACTIONAL_POWER_H_

#include <cstdint>
#include <vector>

#include "base/status.h"
#include "hv/batch/block.h"
#include "hv/core/sparse_segmented.h"

namespace hv {

// The largest |scaled| encoded: below it, |scaled * b_s| < 2^53 for every
// offset b_s < S, where float64 holds every integer exactly.
double FractionalPowerLimit(hv::Model m);

// One row per scaled value, as above. base and dither must share one
// model ("model mismatch (%s vs. %s)"); every value must be below
// FractionalPowerLimit in magnitude (NaN is not), otherwise InvalidArgument
// "value %d (%g) is too large to encode exactly?" for the first that is
// not; threads must be positive.
base::StatusOr<Block> FractionalPowerRows(const std::vector<double>& scaled,
                                          const SparseSegmented& base,
                                          const SparseSegmented& dither, int threads = 1);

}  // namespace hv

#endif  // HV_BATCH_FRACTIONAL_POWER_H_
