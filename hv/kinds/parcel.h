// Bundles and the composite that records one, the Parcel.
//
// A bundle takes, in every segment, the offset of one of its operands,
// chosen with a probability equal to the operand's share of the weight by a
// stream seeded with (domain id, pod seed): the set rule of the accumulator
// (hv/ops/bundle.h) applied once to a fresh accumulator. Equal seeds and
// operands always give equal bundles.
#ifndef HV_KINDS_PARCEL_H_
#define HV_KINDS_PARCEL_H_

#include <memory>
#include <vector>

#include "base/list.h"
#include "hv/core/pcg.h"
#include "hv/kinds/composite.h"
#include "hv/kinds/hyper_binary_set.h"

namespace hv {

class Parcel final : public Composite {
 public:
  // The empty parcel of the module's _CTor: every part zero, no parts.
  Parcel() = default;

  // The parts as passed (null for the empty parcel).
  const HyperBinarySetPtr& parts() const { return parts_; }

  hv::Hint Hint() const override { return Hint::kParcel; }
  base::StatusOr<HyperBinaryPtr> Power(int32_t p) const override { return PowerOf(*this, p); }
  std::string Repr(ReprOptions opts) const override;
  base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr& ctx) const override;

 private:
  friend class Restorer;  // hv/records/restore.cc
  friend base::StatusOr<std::shared_ptr<Parcel>> NewParcelWithParts(const hv::Domain& domain,
                                                                    const hv::Pod& pod,
                                                                    HyperBinarySetPtr parts);
  HyperBinarySetPtr parts_;
};

// The bundle of `parts` drawn with the generator seeded (domain id, pod
// seed). Fails with "no members?" for an empty collection and
// "inconsistent model, %s vs. %s" for members of different models.
base::StatusOr<std::shared_ptr<Parcel>> NewParcelWithParts(const hv::Domain& domain,
                                                           const hv::Pod& pod,
                                                           HyperBinarySetPtr parts);
// The parcel of a uniform collection of parts.
base::StatusOr<std::shared_ptr<Parcel>> NewParcel(const hv::Domain& domain, const hv::Pod& pod,
                                                  base::List<HyperBinaryPtr> parts);
// The parcel of a weighted collection ("members and weights mismatch: %d and %d").
base::StatusOr<std::shared_ptr<Parcel>> NewWeightedParcel(const hv::Domain& domain,
                                                          const hv::Pod& pod,
                                                          base::List<double> weights,
                                                          base::List<HyperBinaryPtr> parts);
}  // namespace hv

#endif  // HV_KINDS_PARCEL_H_
