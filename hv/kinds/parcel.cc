/*
 * Builds Parcels. All three constructors lead into NewParcelWithParts, which freezes the given
 * collection, checks its members, works out their nesting depth and draws the bundle core from a
 * generator seeded by the domain id and the pod seed. The parcel keeps that frozen collection, so
 * Repr and ToProto describe exactly the members and weights that produced the core. Repr writes
 * the members joined by " + ", with weights when there are any, and ToProto stores the
 * collection's own record.
 */
#include "hv/kinds/parcel.h"

#include "hv/core/library_init.h"
#include "hv/ops/bundle.h"
#include "hv/records/header.h"
#include "hv/records/text_form.h"

namespace hv {

using base::StatusOr;

StatusOr<std::shared_ptr<Parcel>> NewParcelWithParts(const hv::Domain& domain, const hv::Pod& pod,
                                                     HyperBinarySetPtr given) {
  // A null collection is rejected here, before Freeze dereferences it.
  if (given == nullptr) return HV_FAILED_PRECONDITION("no members?");
  // Everything below reads the frozen copy, so later writes to the caller's collection cannot make
  // the core and the stored parts disagree.
  HV_ASSIGN_OR_RETURN(HyperBinarySetPtr parts, Freeze(*given));
  std::vector<HyperBinaryPtr> members = parts->Members();
  HV_RETURN_IF_ERROR(CheckBundleMembers(members));
  // The depth is stored so that Repr can detect deep nesting through ShowOnDeepStack.
  HV_ASSIGN_OR_RETURN(int32_t depth, NestingOf(members));
  // Reading members[0] relies on CheckBundleMembers having already rejected an empty list. A new
  // generator is built on each call, so no draw from one parcel affects another.
  HV_ASSIGN_OR_RETURN(SparseSegmented core,
                      BundleCores(members[0]->Model(), PcgGenerator(domain.ID(), pod.Seed()),
                                  members, parts->Weights()));
  auto parcel = std::make_shared<Parcel>();
  parcel->depth_ = depth;
  parcel->core_ = std::move(core);
  parcel->domain_ = domain;
  parcel->pod_ = pod;
  // A freshly built parcel is the bundle itself at exponent 1. Other exponents come only through
  // Power.
  parcel->exp_ = hv::Exp(1);
  parcel->parts_ = std::move(parts);
  return parcel;
}

StatusOr<std::shared_ptr<Parcel>> NewParcel(const hv::Domain& domain, const hv::Pod& pod,
                                            base::List<HyperBinaryPtr> parts) {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<UniformSet> set, NewUniformSet(std::move(parts)));
  return NewParcelWithParts(domain, pod, std::move(set));
}

StatusOr<std::shared_ptr<Parcel>> NewWeightedParcel(const hv::Domain& domain, const hv::Pod& pod,
                                                    base::List<double> weights,
                                                    base::List<HyperBinaryPtr> parts) {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<WeightedSet> set,
                      NewWeightedSet(std::move(weights), std::move(parts)));
  return NewParcelWithParts(domain, pod, std::move(set));
}

std::string Parcel::Repr(ReprOptions opts) const {
  std::string deep;
  // When ShowOnDeepStack returns true, the text it left in deep is the whole answer, and no member
  // is walked here.
  if (ShowOnDeepStack(
          Depth(), [&] { return Repr(opts); }, &deep))
    return deep;
  ReprWalk walk;
  std::string out = KindSymbol(static_cast<int>(Hint::kParcel));
  out += ":";
  if (parts_ != nullptr) {
    std::vector<HyperBinaryPtr> members = parts_->Members();
    std::vector<double> weights = parts_->Weights();
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += " + ";
      // Once the output is full, one ellipsis stands for all remaining members, as in "a + b + …".
      if (ReprFull(out)) {
        out += "\u2026";
        break;
      }
      out += PartRepr(members[i].get(), opts);
      // Weights are printed only for weighted collections, with two decimals, as in "a (0.25) + b
      // (0.75)". The size check skips any member that has no weight.
      if (parts_->IsWeighted() && i < weights.size()) out += base::Format(" (%.2f)", weights[i]);
    }
  }
  AppendExponent(out, exp_.Exponent());
  return out;
}

StatusOr<ProtoPtr> Parcel::ToProto(const base::ContextPtr& ctx) const {
  return base::MaybeValidate<orvane::api::HyperBinaryProto>(
      ctx, [this](const base::ContextPtr& inner) -> StatusOr<ProtoPtr> {
        // The default-constructed parcel has no parts and so has no record form.
        if (parts_ == nullptr) return HV_FAILED_PRECONDITION("no members?");
        HV_ASSIGN_OR_RETURN(SetProtoPtr parts, parts_->ToProto(inner));
        auto record = std::make_unique<orvane::api::HyperBinaryProto>();
        FillHeader(*record, *this);
        // The proto takes ownership of the parts record.
        record->mutable_parcel()->set_allocated_parts(parts.release());
        return record;
      });
}

}  // namespace hv
