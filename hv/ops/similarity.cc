/*
 * Each measure unwraps both vectors to their cores through CoreRef and leaves the comparison to
 * the core; the Jaccard pair derives everything from one overlap count.
 */
#include "hv/ops/similarity.h"

#include "hv/core/sparse_segmented.h"

namespace hv {

using base::StatusOr;

bool Equal(const HyperBinary& x, const HyperBinary& y) { return CoreRef(x)->SameBits(*CoreRef(y)); }

StatusOr<int32_t> Overlap(const HyperBinary& x, const HyperBinary& y) {
  return CoreRef(x)->Overlap(*CoreRef(y));
}

StatusOr<int32_t> InnerProd(const HyperBinary& x, const HyperBinary& y) { return Overlap(x, y); }

StatusOr<int32_t> Hamming(const HyperBinary& x, const HyperBinary& y) {
  return CoreRef(x)->Hamming(*CoreRef(y));
}

StatusOr<double> JaccardDistance(const HyperBinary& x, const HyperBinary& y) {
  const CoreRef x_core(x), y_core(y);
  const SparseSegmented& a = *x_core;
  const SparseSegmented& b = *y_core;
  HV_ASSIGN_OR_RETURN(int32_t overlap, a.Overlap(b));
  // Derived here rather than by calling Hamming, so one overlap count serves both; e.g. 1024 +
  // 1024 - 2 × 1000 = 48 differing bits.
  int32_t hamming = a.Cardinality() + b.Cardinality() - 2 * overlap;
  return static_cast<double>(hamming) / static_cast<double>(overlap);
}

StatusOr<double> JaccardIndex(const HyperBinary& x, const HyperBinary& y) {
  HV_ASSIGN_OR_RETURN(double distance, JaccardDistance(x, y));
  return 1.0 - distance;
}

}  // namespace hv
