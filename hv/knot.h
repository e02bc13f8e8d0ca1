// The composite that records a binding (the Knot), and the operators built
// on binding: inverse, release and role templates. The binding itself, and
// its laws, are in hv/bind.h.
//
// Every operation here is a pure function of its arguments and may run on
// any number of threads at once; a Knot is immutable once built.
#ifndef HV_KNOT_H_
#define HV_KNOT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/list.h"
#include "hv/bind.h"
#include "hv/bit_ops.h"
#include "hv/composite.h"
#include "hv/parcel.h"
#include "hv/pcg.h"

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
  friend class Restorer;  // hv/restore.cc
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

// NewKnot with the default domain and pod.
base::StatusOr<std::shared_ptr<Knot>> Bind(base::List<HyperBinaryPtr> operands);

// x raised to -1: the same kind as x (a bare vector for a learner). Fails
// with "absent operand?" for a null x.
base::StatusOr<HyperBinaryPtr> Inverse(const HyperBinaryPtr& x);

// The knot [composite, role^-1]: releasing a role from a binding that holds
// it leaves the other operands. Fails with "absent operand?" for a null
// argument.
base::StatusOr<std::shared_ptr<Knot>> Release(const HyperBinaryPtr& composite,
                                              const HyperBinaryPtr& role);

// The knot [tmpl, Release(new_role, old_role)], core tmpl x new x old^-1:
// wherever the template binds `old_role` to something, the result binds
// `new_role` to it. Fails with "absent operand?" for a null argument.
base::StatusOr<std::shared_ptr<Knot>> ReplaceSingle(const HyperBinaryPtr& tmpl,
                                                    const HyperBinaryPtr& old_role,
                                                    const HyperBinaryPtr& new_role);

// A template: the bundle, drawn with `seed`, of the knots [r, r] of every
// role r, so that each segment holds one role bound to itself. Fails with
// "no members?" for no roles, "absent member %d?" for a null role and
// "inconsistent model, %s vs. %s" for roles of different models.
base::StatusOr<std::shared_ptr<Parcel>> NewTemplate(const Seed128& seed,
                                                    base::List<HyperBinaryPtr> roles);

// One substitution for Replace: Old is to be replaced by New. A plain,
// mutable record; either field may be absent until it is set.
struct Replacement {
  HyperBinaryPtr Old;
  HyperBinaryPtr New;
};

// Several substitutions at once: the knot [tmpl, P], P being the bundle,
// drawn with `seed`, of the knots Release(New, Old) of every replacement.
// Fails with "absent operand?" for a null template, "absent replacement
// part?" for a replacement with an absent field, "no members?" for no
// replacements and "inconsistent model, %s vs. %s" for mixed models.
base::StatusOr<std::shared_ptr<Knot>> Replace(const HyperBinaryPtr& tmpl, const Seed128& seed,
                                              const base::List<Replacement>& reps);

}  // namespace hv

#endif  // HV_KNOT_H_
