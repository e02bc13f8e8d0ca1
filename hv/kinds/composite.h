// The shape shared by every vector kind other than the plain vector.
//
// A named vector has base parts: a core (the plain vector that measures and
// operators use), a domain and a pod; a composite adds an exponent. Kinds add
// their own fields after these (a Set's members, a Knot's parts, ...): the
// vectors passed to the constructor, shared, in lists of the composite's own,
// so that a composite never changes after construction, nor can it come to
// contain itself through a list that the caller writes later. The core is
// computed once, at construction; nothing recomputes it from the fields.
//
// Raising a composite to a power raises its core and multiplies its exponent
// (32-bit, wrapping), keeping every other part: a Set raised to p keeps its
// member set.
#ifndef HV_KINDS_COMPOSITE_H_
#define HV_KINDS_COMPOSITE_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "hv/core/sparse_segmented.h"
#include "hv/kinds/naming.h"

namespace hv {

// Base parts core, domain and pod.
class NamedVector : public HyperBinary {
 public:
  SparseSegmented Core() const override { return core_; }
  const SparseSegmented* StoredCore() const override { return &core_; }
  // The core's figures, read without copying it.
  int32_t Cardinality() const override { return core_.Cardinality(); }
  hv::Model Model() const override { return core_.Model(); }
  uint32_t Width() const override { return core_.Width(); }
  uint64_t StableHash() const override { return core_.StableHash(); }
  const hv::Domain& domain() const { return domain_; }
  const hv::Pod& pod() const { return pod_; }

 protected:
  NamedVector() = default;
  NamedVector(SparseSegmented core, hv::Domain domain, hv::Pod pod)
      : core_(std::move(core)), domain_(std::move(domain)), pod_(std::move(pod)) {}

  SparseSegmented core_;
  hv::Domain domain_;
  hv::Pod pod_;
};

// Base parts core, domain, pod and exponent.
class Composite : public NamedVector {
 public:
  int32_t Exponent() const override { return exp_.Exponent(); }
  const hv::Exp& exp() const { return exp_; }
  // A bare plain vector with a private copy of the core (what every
  // composite but Sparkle and Learner answers).
  HyperBinaryPtr Clone() const override { return core_.Clone(); }
  int32_t Depth() const override { return depth_; }

 protected:
  Composite() = default;
  Composite(SparseSegmented core, hv::Domain domain, hv::Pod pod, hv::Exp exp)
      : NamedVector(std::move(core), std::move(domain), std::move(pod)), exp_(exp) {}

  // Power for a kind: a copy of `self` with the core raised and the
  // exponent multiplied by p.
  template <typename Kind>
  static base::StatusOr<HyperBinaryPtr> PowerOf(const Kind& self, int32_t p) {
    HV_ASSIGN_OR_RETURN(SparseSegmented raised, self.core_.Raise(p));
    auto out = std::make_shared<Kind>(self);
    out->core_ = std::move(raised);
    out->exp_ = hv::Exp(static_cast<int32_t>(static_cast<uint32_t>(self.exp_.Exponent()) *
                                             static_cast<uint32_t>(p)));
    return HyperBinaryPtr(std::move(out));
  }

  hv::Exp exp_;
  int32_t depth_ = 0;
};

// What a composite keeps of a part it is built from: the part itself
// (shared) for every kind but the Learner, and a copy of a learner as it is
// now, since a learner changes in place. A composite describes exactly what
// it was built from: its text form, its record and the record's hash stay
// those of the learner at construction however the caller's learner is
// trained later. Null stays null.
HyperBinaryPtr SnapshotPart(const HyperBinaryPtr& part);
std::vector<HyperBinaryPtr> SnapshotParts(std::vector<HyperBinaryPtr> parts);

// 1 + the deepest of the parts (absent parts count 0); fails with "nesting
// too deep (more than %d levels)?" beyond kMaxNesting.
base::StatusOr<int32_t> NestingOf(const std::vector<HyperBinaryPtr>& parts);

// Appends "💪" and the exponent when it is neither 0 nor 1.
void AppendExponent(std::string& out, int32_t exponent);

}  // namespace hv

#endif  // HV_KINDS_COMPOSITE_H_
