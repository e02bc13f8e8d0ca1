// Bundles and the composite that records one, the Parcel.
//
// A bundle takes, in every segment, the offset of one of its operands,
// chosen with a probability equal to the operand's share of the weight by a
// stream seeded with (domain id, pod seed): the set rule of the accumulator
// (hv/accumulate.h) applied once to a fresh accumulator. Equal seeds and
// operands always give equal bundles.
#ifndef HV_PARCEL_H_
#define HV_PARCEL_H_

#include <memory>
#include <vector>

#include "base/list.h"
#include "hv/composite.h"
#include "hv/hyper_binary_set.h"
#include "hv/pcg.h"

namespace hv {

class Parcel final : public Composite {
 public:
  // The empty parcel of the module's _CTor: every part zero, no parts.
  Parcel() = default;

  // The bundle of `parts` drawn with the generator seeded (domain id, pod
  // seed). Fails with "no members?" for an empty collection and
  // "inconsistent model, %s vs. %s" for members of different models.
  static base::StatusOr<std::shared_ptr<Parcel>> WithParts(const hv::Domain& domain,
                                                           const hv::Pod& pod,
                                                           HyperBinarySetPtr parts);

  // The parts as passed (null for the empty parcel).
  const HyperBinarySetPtr& parts() const { return parts_; }

  hv::Hint Hint() const override { return Hint::kParcel; }
  base::StatusOr<HyperBinaryPtr> Power(int32_t p) const override { return PowerOf(*this, p); }
  std::string Repr(ReprOptions opts) const override;
  base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr& ctx) const override;

 private:
  friend class Restorer;  // hv/restore.cc
  HyperBinarySetPtr parts_;
};

// The parcel of a uniform collection of parts.
base::StatusOr<std::shared_ptr<Parcel>> NewParcel(const hv::Domain& domain, const hv::Pod& pod,
                                                  base::List<HyperBinaryPtr> parts);
// The parcel of a weighted collection ("members and weights mismatch: %d and %d").
base::StatusOr<std::shared_ptr<Parcel>> NewWeightedParcel(const hv::Domain& domain,
                                                          const hv::Pod& pod,
                                                          base::List<double> weights,
                                                          base::List<HyperBinaryPtr> parts);
// NewParcel with the domain (seed.High(), no name) and the pod (seed.Low()):
// the generator is seeded with exactly `seed`.
base::StatusOr<std::shared_ptr<Parcel>> Bundle(const Seed128& seed,
                                               base::List<HyperBinaryPtr> operands);
base::StatusOr<std::shared_ptr<Parcel>> BundleSet(const Seed128& seed, HyperBinarySetPtr hbs);
// The core of Bundle(seed, operands), from plain vectors; at least one
// operand, all of one model.
base::StatusOr<SparseSegmented> BundleDirect(const Seed128& seed,
                                             const std::vector<SparseSegmented>& operands);

}  // namespace hv

#endif  // HV_PARCEL_H_
