// Binding, the operation: the knot of any vectors, and the operators built
// on it (inverse, release, role templates and replacement).
//
// Binding adds offsets segment by segment modulo the segment size (the
// kernels over packed offsets are in hv/core/packed_bind.h); its result
// records its operands as a Knot (hv/kinds/knot.h). The identity vector is
// neutral and a vector's inverse is its power -1, so binding with x^-1
// undoes binding with x; the result depends only on the multiset of the
// operands.
//
// Every operation here is a pure function of its arguments and may run on
// any number of threads at once.
#ifndef HV_OPS_BIND_H_
#define HV_OPS_BIND_H_

#include <memory>

#include "base/list.h"
#include "base/status.h"
#include "hv/core/pcg.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/parcel.h"

namespace hv {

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

#endif  // HV_OPS_BIND_H_
