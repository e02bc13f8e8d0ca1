/*
 * Builds the role operators from two primitives: Bind, which makes a knot with the default domain
 * and pod, and hv::Bundle, which draws a parcel from a seed. Release binds a composite to the
 * role's inverse. ReplaceSingle binds the template to one Release knot, while Replace first
 * bundles several Release knots and binds the template to that parcel. NewTemplate bundles each
 * role's knot with itself. Each function refuses null operands before it builds anything.
 */
#include "hv/ops/bind.h"

#include <utility>
#include <vector>

#include "hv/ops/bundle.h"

namespace hv {

using base::List;
using base::Status;
using base::StatusOr;

namespace {

Status AbsentOperandError() { return HV_FAILED_PRECONDITION("absent operand?"); }

}  // namespace

StatusOr<std::shared_ptr<Knot>> Bind(List<HyperBinaryPtr> operands) {
  return NewKnot(hv::Domain(), hv::Pod(), std::move(operands));
}

StatusOr<HyperBinaryPtr> Inverse(const HyperBinaryPtr& x) {
  if (x == nullptr) return AbsentOperandError();
  return x->Power(-1);
}

StatusOr<std::shared_ptr<Knot>> Release(const HyperBinaryPtr& composite,
                                        const HyperBinaryPtr& role) {
  if (composite == nullptr || role == nullptr) return AbsentOperandError();
  HV_ASSIGN_OR_RETURN(HyperBinaryPtr inverse, Inverse(role));
  return Bind(List<HyperBinaryPtr>({composite, std::move(inverse)}));
}

StatusOr<std::shared_ptr<Knot>> ReplaceSingle(const HyperBinaryPtr& tmpl,
                                              const HyperBinaryPtr& old_role,
                                              const HyperBinaryPtr& new_role) {
  if (tmpl == nullptr || old_role == nullptr || new_role == nullptr) {
    return AbsentOperandError();
  }
  // The argument order matters: Release(new_role, old_role) gives the knot [new_role,
  // old_role^-1], not its inverse.
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Knot> swap, Release(new_role, old_role));
  return Bind(List<HyperBinaryPtr>({tmpl, HyperBinaryPtr(std::move(swap))}));
}

StatusOr<std::shared_ptr<Parcel>> NewTemplate(const Seed128& seed, List<HyperBinaryPtr> roles) {
  // The index i into this snapshot is what the error reports for a null role.
  std::vector<HyperBinaryPtr> snapshot = roles.ToVector();
  List<HyperBinaryPtr> knots;
  for (size_t i = 0; i < snapshot.size(); ++i) {
    const HyperBinaryPtr& role = snapshot[i];
    if (role == nullptr) {
      return HV_FAILED_PRECONDITION("absent member %d?", static_cast<int>(i));
    }
    // An empty role list leaves knots empty, and hv::Bundle then rejects it.
    HV_ASSIGN_OR_RETURN(std::shared_ptr<Knot> doubled, Bind(List<HyperBinaryPtr>({role, role})));
    knots.Append(std::move(doubled));
  }
  // No roles, and roles of different models, are the bundle's to report.
  return hv::Bundle(seed, std::move(knots));
}

StatusOr<std::shared_ptr<Knot>> Replace(const HyperBinaryPtr& tmpl, const Seed128& seed,
                                        const List<Replacement>& reps) {
  if (tmpl == nullptr) return AbsentOperandError();
  List<HyperBinaryPtr> swaps;
  // The first replacement with an absent field ends the call before any bundle is drawn.
  for (const Replacement& rep : reps.ToVector()) {
    if (rep.Old == nullptr || rep.New == nullptr) {
      return HV_FAILED_PRECONDITION("absent replacement part?");
    }
    HV_ASSIGN_OR_RETURN(std::shared_ptr<Knot> swap, Release(rep.New, rep.Old));
    swaps.Append(std::move(swap));
  }
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Parcel> bundle, hv::Bundle(seed, std::move(swaps)));
  return Bind(List<HyperBinaryPtr>({tmpl, HyperBinaryPtr(std::move(bundle))}));
}

}  // namespace hv
