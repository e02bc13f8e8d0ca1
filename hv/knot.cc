/*
 * Builds knots, the bound product of their parts, and the operators made from them. NewKnot
 * snapshots the parts, checks them, binds their cores directly and keeps the snapshot; Bind is
 * NewKnot with default naming. Inverse asks an operand for power -1. Release binds a composite
 * with a role's inverse. ReplaceSingle binds a template with one swap knot, and Replace binds it
 * with a bundle of swaps. NewTemplate bundles each role bound with itself.
 */
#include "hv/knot.h"

#include <utility>

#include "hv/bind.h"
#include "hv/hyper_binary_set.h"
#include "hv/library_init.h"
#include "hv/repr.h"
#include "hv/wire_header.h"

namespace hv {

using base::List;
using base::Status;
using base::StatusOr;

namespace {

Status InconsistentModelError(hv::Model first, hv::Model other) {
  return HV_FAILED_PRECONDITION("inconsistent model, %s vs. %s", ModelName(first).c_str(),
                                ModelName(other).c_str());
}

Status AbsentOperandError() { return HV_FAILED_PRECONDITION("absent operand?"); }

// The first absent entry of a snapshot of parts, or of a model that differs
// from the first part's.
Status CheckParts(const std::vector<HyperBinaryPtr>& parts) {
  // Absent parts are found first, so the model loop can dereference every part. For example, {a,
  // null} fails with "absent part 1?".
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == nullptr) {
      return HV_FAILED_PRECONDITION("absent part %d?", static_cast<int>(i));
    }
  }
  // parts[0] needs a non-empty snapshot, which NewKnot checks beforehand.
  hv::Model first = parts[0]->Model();
  for (const HyperBinaryPtr& part : parts) {
    // The error names the first part's model and the first model that differs from it.
    if (part->Model() != first) return InconsistentModelError(first, part->Model());
  }
  return base::OkStatus();
}

}  // namespace

// ---- Knot ----------------------------------------------------------------

StatusOr<std::shared_ptr<Knot>> NewKnot(const hv::Domain& domain, const hv::Pod& pod,
                                        List<HyperBinaryPtr> parts) {
  // One snapshot, so that the checks and the core see the same parts.
  std::vector<HyperBinaryPtr> snapshot = SnapshotParts(parts.ToVector());
  // An empty snapshot is rejected before CheckParts reads its first element.
  if (snapshot.empty()) return HV_FAILED_PRECONDITION("no parts?");
  HV_RETURN_IF_ERROR(CheckParts(snapshot));
  std::vector<SparseSegmented> cores;
  cores.reserve(snapshot.size());
  // Cores are bound in snapshot order.
  for (const HyperBinaryPtr& part : snapshot) cores.push_back(part->Core());
  HV_ASSIGN_OR_RETURN(SparseSegmented core, BindDirect(cores));
  // The knot keeps its own copy of the part list (sharing the parts), so
  // that no later write to the caller's list can change what it describes.
  HV_ASSIGN_OR_RETURN(int32_t depth, NestingOf(snapshot));
  std::shared_ptr<Knot> knot(
      new Knot(std::move(core), domain, pod, List<HyperBinaryPtr>(snapshot)));
  // The depth is stored so that Repr can detect deep nesting.
  knot->depth_ = depth;
  return knot;
}

std::string Knot::Repr(ReprOptions opts) const {
  std::string deep;
  if (ShowOnDeepStack(
          Depth(), [&] { return Repr(opts); }, &deep))
    return deep;
  ReprWalk walk;
  std::string out = KindSymbol(static_cast<int>(Hint::kKnot));
  out += "{";
  std::vector<HyperBinaryPtr> snapshot = parts_.ToVector();
  for (size_t i = 0; i < snapshot.size(); ++i) {
    // Parts are joined by " x ". Once the output is full, one ellipsis replaces the rest.
    if (i > 0) out += " x ";
    if (ReprFull(out)) {
      out += "\u2026";
      break;
    }
    out += PartRepr(snapshot[i].get(), opts);
  }
  int32_t e = exp_.Exponent();
  // Exponents other than 0 and 1 are written inside the braces, after the parts.
  if (e != 0 && e != 1) {
    out += ",";
    AppendExponent(out, e);
  }
  out += "}";
  return out;
}

StatusOr<ProtoPtr> Knot::ToProto(const base::ContextPtr& ctx) const {
  return base::MaybeValidate<orvane::api::HyperBinaryProto>(
      ctx, [this](const base::ContextPtr& inner) -> StatusOr<ProtoPtr> {
        // The part list is wrapped as a uniform collection to obtain its record form.
        HV_ASSIGN_OR_RETURN(std::shared_ptr<UniformSet> parts, NewUniformSet(parts_));
        HV_ASSIGN_OR_RETURN(SetProtoPtr parts_record, parts->ToProto(inner));
        auto record = std::make_unique<orvane::api::HyperBinaryProto>();
        // A knot's naming never reaches its record: only the exponent does.
        FillHeader(*record, Hint(), core_, nullptr, nullptr, &exp_);
        record->mutable_knot()->set_allocated_parts(parts_record.release());
        return record;
      });
}

// ---- operators -------------------------------------------------------------

StatusOr<std::shared_ptr<Knot>> Bind(List<HyperBinaryPtr> operands) {
  return NewKnot(hv::Domain(), hv::Pod(), std::move(operands));
}

StatusOr<HyperBinaryPtr> Inverse(const HyperBinaryPtr& x) {
  if (x == nullptr) return AbsentOperandError();
  // Inverse delegates to the operand's own Power(-1), so each kind decides how its inverse is
  // formed.
  return x->Power(-1);
}

StatusOr<std::shared_ptr<Knot>> Release(const HyperBinaryPtr& composite,
                                        const HyperBinaryPtr& role) {
  if (composite == nullptr || role == nullptr) return AbsentOperandError();
  // Release(c, r) is Bind(c, r^-1).
  HV_ASSIGN_OR_RETURN(HyperBinaryPtr inverse, Inverse(role));
  return Bind(List<HyperBinaryPtr>({composite, std::move(inverse)}));
}

StatusOr<std::shared_ptr<Knot>> ReplaceSingle(const HyperBinaryPtr& tmpl,
                                              const HyperBinaryPtr& old_role,
                                              const HyperBinaryPtr& new_role) {
  if (tmpl == nullptr || old_role == nullptr || new_role == nullptr) {
    return AbsentOperandError();
  }
  // The swap binds new_role with old_role's inverse, so the result is tmpl × new_role ×
  // old_role^-1.
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Knot> swap, Release(new_role, old_role));
  return Bind(List<HyperBinaryPtr>({tmpl, HyperBinaryPtr(std::move(swap))}));
}

StatusOr<std::shared_ptr<Parcel>> NewTemplate(const Seed128& seed, List<HyperBinaryPtr> roles) {
  std::vector<HyperBinaryPtr> snapshot = roles.ToVector();
  List<HyperBinaryPtr> knots;
  for (size_t i = 0; i < snapshot.size(); ++i) {
    const HyperBinaryPtr& role = snapshot[i];
    if (role == nullptr) {
      return HV_FAILED_PRECONDITION("absent member %d?", static_cast<int>(i));
    }
    // Each role is bound with itself, and the knots are collected in role order.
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
  for (const Replacement& rep : reps.ToVector()) {
    // Any absent side of a replacement stops the call before anything is bundled.
    if (rep.Old == nullptr || rep.New == nullptr) {
      return HV_FAILED_PRECONDITION("absent replacement part?");
    }
    HV_ASSIGN_OR_RETURN(std::shared_ptr<Knot> swap, Release(rep.New, rep.Old));
    swaps.Append(std::move(swap));
  }
  // The swaps are bundled under the caller's seed, and only then is the bundle bound to the
  // template.
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Parcel> bundle, hv::Bundle(seed, std::move(swaps)));
  return Bind(List<HyperBinaryPtr>({tmpl, HyperBinaryPtr(std::move(bundle))}));
}

}  // namespace hv
