// Frame measures: how much two collections, or a collection and a probe
// vector, share beyond chance.
//
// A collection stands for the frame spanned by its members. For two sets A
// and B of one model with C segments of 2^s bits, let D = C x (1 - 2^-s) and
// P(A, B) the sum over B's members m (in order, through ForEach) of B's
// weight of m x A.InnerProd(m). With R the expected overlap of two
// unrelated vectors (RandomOverlap, 1 for every model):
//   FrameInnerProduct(A, B) = (P(A, B) - R) / D
//   FrameCross(A, B)        = (C - P(A, B)) / D
//   FrameCorrelation(A, B)  = FIP(A, B) / sqrt(FIP(A, A) x FIP(B, B))
//   FrameCrossNoise(A, B)   = |A| x |B| - FIP(A, B)
//   FrameCoefficient(A, x)  = (A.InnerProd(x) - R) / D
// Since C = 2^s, a frame compared with itself as a single vector scores 1
// for the inner product and 0 for the cross; unrelated frames score about 0
// and about 1.
//
// Every measure fails with "no members?" or "absent member %d?" for a set
// that has no usable members, and with "sparsity offset mismatch (%d vs %d)"
// (model numbers) when the two sides have different models.
#ifndef HV_OPS_FRAME_H_
#define HV_OPS_FRAME_H_

#include "base/status.h"
#include "hv/core/hyper_binary.h"
#include "hv/kinds/hyper_binary_set.h"

namespace hv {

// The mismatch names a's model first.
base::StatusOr<double> FrameInnerProduct(const HyperBinarySet& a, const HyperBinarySet& b);
base::StatusOr<double> FrameCross(const HyperBinarySet& a, const HyperBinarySet& b);
base::StatusOr<double> FrameCorrelation(const HyperBinarySet& a, const HyperBinarySet& b);
// The member counts are multiplied exactly (in 64 bits).
base::StatusOr<double> FrameCrossNoise(const HyperBinarySet& a, const HyperBinarySet& b);

// The mismatch names the probe's model first.
base::StatusOr<double> FrameCoefficient(const HyperBinarySet& set, const HyperBinary& probe);

}  // namespace hv

#endif  // HV_OPS_FRAME_H_
