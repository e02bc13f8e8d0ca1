// The composite that records a binding: the Knot. Binding itself, as an
// operation on vectors of any kind, and the operators built on it are in
// hv/ops/bind.h; the kernels over packed offsets in hv/core/packed_bind.h.
//
// NewKnot is a pure function of its arguments and may run on any number of
// threads at once; a Knot is immutable once built.
#ifndef HV_KINDS_KNOT_H_
#define HV_KINDS_KNOT_H_

#include <memory>

#include "base/list.h"
#include "hv/kinds/composite.h"

namespace hv {

// The record of a binding: its core is the binding of its parts' cores. The
// domain and pod are kept and readable but take no part in the core, and
// neither the text form nor the wire record shows them.
class Knot final : public Composite {
 public:
  // The empty knot of the module's _CTor: every part zero, no parts.
  Knot() = default;

  // The parts, in a list of the knot's own (the parts themselves are shared).
  const base::List<HyperBinaryPtr>& parts() const { return parts_; }

  hv::Hint Hint() const override { return Hint::kKnot; }
  // Keeps the parts; only the core and the exponent change.
  base::StatusOr<HyperBinaryPtr> Power(int32_t p) const override { return PowerOf(*this, p); }
  // "🪢{a x b}", with ",💪e" before the brace for an exponent other than
  // 0 and 1.
  std::string Repr(ReprOptions opts) const override;
  // Header without domain and pod; payload knot.parts is the uniform
  // collection of the parts, which fails like NewUniformSet when the parts
  // are empty, absent or of mixed models.
  base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr& ctx) const override;

 private:
  friend class Restorer;  // hv/records/restore.cc
  friend base::StatusOr<std::shared_ptr<Knot>> NewKnot(const hv::Domain& domain, const hv::Pod& pod,
                                                       base::List<HyperBinaryPtr> parts);
  Knot(SparseSegmented core, hv::Domain domain, hv::Pod pod, base::List<HyperBinaryPtr> parts)
      : Composite(std::move(core), std::move(domain), std::move(pod), hv::Exp(1)),
        parts_(std::move(parts)) {}

  base::List<HyperBinaryPtr> parts_;
};

// The knot of `parts` (kept as given), exponent 1. Fails with "no parts?"
// for an empty list, "absent part %d?" for a null part and "inconsistent
// model, %s vs. %s" for parts of different models.
base::StatusOr<std::shared_ptr<Knot>> NewKnot(const hv::Domain& domain, const hv::Pod& pod,
                                              base::List<HyperBinaryPtr> parts);

}  // namespace hv

#endif  // HV_KINDS_KNOT_H_
