#include "hv/ops/frame.h"

#include <cmath>
#include <cstdint>

#include "hv/core/model.h"

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

Status SparsityMismatchError(hv::Model first, hv::Model second) {
  return HV_FAILED_PRECONDITION("sparsity offset mismatch (%d vs %d)", static_cast<int>(first),
                                static_cast<int>(second));
}

// Both sets have usable members of one model, which is returned.
StatusOr<hv::Model> CheckPair(const HyperBinarySet& a, const HyperBinarySet& b) {
  HV_RETURN_IF_ERROR(CheckMembers(a));
  HV_RETURN_IF_ERROR(CheckMembers(b));
  if (a.Model() != b.Model()) return SparsityMismatchError(a.Model(), b.Model());
  return a.Model();
}

// The overlap that two unrelated vectors share by chance is excess above
// RandomOverlap; D is the most excess one vector can have over that.
double Denominator(hv::Model m) {
  return static_cast<double>(Cardinality(m)) * (1.0 - Sparsity(m));
}

// P(A, B): B's members, weighted by B, projected onto A.
StatusOr<double> Projection(const HyperBinarySet& a, const HyperBinarySet& b) {
  double sum = 0;
  HV_RETURN_IF_ERROR(b.ForEach([&](const HyperBinaryPtr& member, double weight) -> Status {
    HV_ASSIGN_OR_RETURN(double ip, a.InnerProd(*member));
    sum += weight * ip;
    return base::OkStatus();
  }));
  return sum;
}

// FrameInnerProduct once the pair is known to be comparable.
StatusOr<double> InnerProductOf(const HyperBinarySet& a, const HyperBinarySet& b, hv::Model m) {
  HV_ASSIGN_OR_RETURN(double p, Projection(a, b));
  return (p - static_cast<double>(RandomOverlap(m))) / Denominator(m);
}

}  // namespace

StatusOr<double> FrameInnerProduct(const HyperBinarySet& a, const HyperBinarySet& b) {
  HV_ASSIGN_OR_RETURN(hv::Model m, CheckPair(a, b));
  return InnerProductOf(a, b, m);
}

StatusOr<double> FrameCross(const HyperBinarySet& a, const HyperBinarySet& b) {
  HV_ASSIGN_OR_RETURN(hv::Model m, CheckPair(a, b));
  HV_ASSIGN_OR_RETURN(double p, Projection(a, b));
  return (static_cast<double>(Cardinality(m)) - p) / Denominator(m);
}

StatusOr<double> FrameCorrelation(const HyperBinarySet& a, const HyperBinarySet& b) {
  HV_ASSIGN_OR_RETURN(hv::Model m, CheckPair(a, b));
  HV_ASSIGN_OR_RETURN(double ab, InnerProductOf(a, b, m));
  HV_ASSIGN_OR_RETURN(double aa, InnerProductOf(a, a, m));
  HV_ASSIGN_OR_RETURN(double bb, InnerProductOf(b, b, m));
  return ab / std::sqrt(aa * bb);
}

StatusOr<double> FrameCrossNoise(const HyperBinarySet& a, const HyperBinarySet& b) {
  HV_ASSIGN_OR_RETURN(hv::Model m, CheckPair(a, b));
  HV_ASSIGN_OR_RETURN(double fip, InnerProductOf(a, b, m));
  // Counts reach 2^31, so the product of two needs 64 bits.
  const int64_t pairs = int64_t{a.Count()} * int64_t{b.Count()};
  return static_cast<double>(pairs) - fip;
}

StatusOr<double> FrameCoefficient(const HyperBinarySet& set, const HyperBinary& probe) {
  HV_RETURN_IF_ERROR(CheckMembers(set));
  hv::Model m = set.Model();
  if (probe.Model() != m) return SparsityMismatchError(probe.Model(), m);
  HV_ASSIGN_OR_RETURN(double ip, set.InnerProd(probe));
  return (ip - static_cast<double>(RandomOverlap(m))) / Denominator(m);
}

}  // namespace hv
