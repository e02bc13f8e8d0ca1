/*
 * Builds and prints Sets and Sequences. Each constructor freezes the given collection, checks it
 * through ModelOf and records its nesting depth. It then calls BundleWithMarker, which bundles the
 * parts with a generator seeded by the domain id and pod seed and binds the result with a prewired
 * marker sparkle of the domain. A Sequence first binds each member with the domain's step sparkle
 * raised to its position, so it bundles knots rather than the bare members. Both keep the frozen
 * member collection, not the knots, so Repr and ToProto show the members as they were given.
 */
#include "hv/kinds/set.h"

#include "hv/core/library_init.h"
#include "hv/core/packed_bind.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/sparkle.h"
#include "hv/ops/bundle.h"
#include "hv/records/header.h"
#include "hv/records/text_form.h"

namespace hv {

using base::StatusOr;

StatusOr<SparseSegmented> BundleWithMarker(hv::Model model, const hv::Domain& domain,
                                           const hv::Pod& pod,
                                           const std::vector<HyperBinaryPtr>& parts,
                                           const std::vector<double>& weights, int32_t marker) {
  // A new generator is built on each call, so each bundle depends only on the domain id, the pod
  // seed, the parts and the weights.
  HV_ASSIGN_OR_RETURN(SparseSegmented bundle,
                      BundleCores(model, PcgGenerator(domain.ID(), pod.Seed()), parts, weights));
  HV_ASSIGN_OR_RETURN(Sparkle mark, Sparkle::WithPrewired(model, domain, marker));
  // The marker depends on the model, the domain id and the prewired value, but not on the pod.
  // Binding it in makes the result differ from a plain bundle of the same parts.
  return BindDirect({bundle, mark.Core()});
}

namespace {

// The model of a non-empty collection whose members are all present.
StatusOr<hv::Model> ModelOf(const HyperBinarySet* members) {
  // Null and empty collections are caught here, so the Model() below is always asked of at least
  // one member.
  if (members == nullptr || members->Count() == 0) return HV_FAILED_PRECONDITION("no members?");
  HV_RETURN_IF_ERROR(CheckMembers(*members));
  return members->Model();
}

// Members are joined by ", ". Once ReprFull reports the output full, one ellipsis replaces the
// rest. A null collection adds nothing, so an empty record prints as bare brackets.
void AppendMembers(std::string& out, const HyperBinarySetPtr& members, ReprOptions opts) {
  if (members == nullptr) return;
  std::vector<HyperBinaryPtr> all = members->Members();
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) out += ", ";
    if (ReprFull(out)) {
      out += "\u2026";
      break;
    }
    out += PartRepr(all[i].get(), opts);
  }
}

}  // namespace

StatusOr<std::shared_ptr<Set>> NewSetFull(const hv::Domain& domain, const hv::Pod& pod,
                                          HyperBinarySetPtr given) {
  // A null collection is rejected before Freeze dereferences it.
  if (given == nullptr) return HV_FAILED_PRECONDITION("no members?");
  HV_ASSIGN_OR_RETURN(HyperBinarySetPtr members, Freeze(*given));
  HV_ASSIGN_OR_RETURN(hv::Model model, ModelOf(members.get()));
  HV_ASSIGN_OR_RETURN(int32_t depth, NestingOf(members->Members()));
  // The weights come from the frozen collection: equal shares for a uniform collection, or the
  // stored weights for a weighted one.
  HV_ASSIGN_OR_RETURN(SparseSegmented core,
                      BundleWithMarker(model, domain, pod, members->Members(), members->Weights(),
                                       kPrewiredSetMarker));
  auto set = std::make_shared<Set>();
  set->depth_ = depth;
  set->core_ = std::move(core);
  set->domain_ = domain;
  set->pod_ = pod;
  set->exp_ = hv::Exp(1);
  set->members_ = std::move(members);
  return set;
}

StatusOr<std::shared_ptr<Set>> NewSet(const hv::Domain& domain, const hv::Pod& pod,
                                      base::List<HyperBinaryPtr> members) {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<UniformSet> set, NewUniformSet(std::move(members)));
  return NewSetFull(domain, pod, std::move(set));
}

StatusOr<std::shared_ptr<Sequence>> NewSequenceFull(const hv::Domain& domain, const hv::Pod& pod,
                                                    int32_t start, HyperBinarySetPtr given) {
  if (given == nullptr) return HV_FAILED_PRECONDITION("no members?");
  HV_ASSIGN_OR_RETURN(HyperBinarySetPtr members, Freeze(*given));
  HV_ASSIGN_OR_RETURN(hv::Model model, ModelOf(members.get()));
  HV_ASSIGN_OR_RETURN(int32_t depth, NestingOf(members->Members()));
  // Knot i pairs the member at index i of this snapshot, so the weight list below lines up with
  // the knots by index.
  std::vector<HyperBinaryPtr> all = members->Members();
  std::vector<HyperBinaryPtr> knots;
  knots.reserve(all.size());
  // Member i is bound to the step sparkle raised to its position. The step
  // is drawn once and raised for each position: the same vectors as drawing
  // each power directly, for a fraction of the cost.
  HV_ASSIGN_OR_RETURN(Sparkle step, Sparkle::WithPrewired(model, domain, kPrewiredStep));
  for (size_t i = 0; i < all.size(); ++i) {
    // The position is added in unsigned arithmetic so that start + i wraps modulo 2^32 instead of
    // overflowing a signed int. For example, start = INT32_MAX and i = 1 give INT32_MIN.
    int32_t position =
        static_cast<int32_t>(static_cast<uint32_t>(start) + static_cast<uint32_t>(i));
    // Positions can be zero or negative when start is. Power receives the position exactly as
    // computed.
    HV_ASSIGN_OR_RETURN(HyperBinaryPtr shifted, step.Power(position));
    // The knot carries default naming. Only its core and its parts feed the bundle below.
    HV_ASSIGN_OR_RETURN(
        std::shared_ptr<Knot> knot,
        NewKnot(hv::Domain(), hv::Pod(),
                base::List<HyperBinaryPtr>(std::vector<HyperBinaryPtr>{all[i], shifted})));
    knots.push_back(std::move(knot));
  }
  // The weights go through a weighted collection, which rescales them to a
  // sum of 1 when they do not add up to exactly 1.
  HV_ASSIGN_OR_RETURN(
      std::shared_ptr<WeightedSet> positioned,
      NewWeightedSet(base::List<double>(members->Weights()), base::List<HyperBinaryPtr>(knots)));
  // The bundle uses the weights as rescaled by positioned, not the raw member weights.
  HV_ASSIGN_OR_RETURN(
      SparseSegmented core,
      BundleWithMarker(model, domain, pod, knots, positioned->Weights(), kPrewiredSequenceMarker));
  auto sequence = std::make_shared<Sequence>();
  sequence->depth_ = depth;
  sequence->core_ = std::move(core);
  sequence->domain_ = domain;
  sequence->pod_ = pod;
  sequence->exp_ = hv::Exp(1);
  sequence->members_ = std::move(members);
  // The start is kept so that Repr and ToProto can report the positions that were bound into the
  // core.
  sequence->start_ = start;
  return sequence;
}

StatusOr<std::shared_ptr<Sequence>> NewSequence(const hv::Domain& domain, const hv::Pod& pod,
                                                base::List<HyperBinaryPtr> members) {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<UniformSet> set, NewUniformSet(std::move(members)));
  return NewSequenceFull(domain, pod, 0, std::move(set));
}

std::string Set::Repr(ReprOptions opts) const {
  std::string deep;
  if (ShowOnDeepStack(
          Depth(), [&] { return Repr(opts); }, &deep))
    return deep;
  ReprWalk walk;
  std::string out = KindSymbol(static_cast<int>(Hint::kSet));
  out += "{";
  AppendMembers(out, members_, opts);
  out += "}";
  // The domain is printed only when it is not the default one.
  if (!domain_.IsDefault()) domain_.AppendRepr(out, opts);
  return out;
}

std::string Sequence::Repr(ReprOptions opts) const {
  std::string deep;
  if (ShowOnDeepStack(
          Depth(), [&] { return Repr(opts); }, &deep))
    return deep;
  ReprWalk walk;
  std::string out = KindSymbol(static_cast<int>(Hint::kSequence));
  std::string start = std::string(kMarkStartText) + ":" + std::to_string(start_);
  // A zero start is never written. A nonzero start also appears before the opening bracket.
  if (start_ != 0) out += "," + start;
  out += "[";
  AppendMembers(out, members_, opts);
  out += "]";
  bool domain_written = !domain_.IsDefault() && domain_.AppendRepr(out, opts);
  // After the members, the start follows the domain. A comma separates them only when domain text
  // was actually written.
  if (start_ != 0) {
    if (domain_written) out += ",";
    out += start;
  }
  return out;
}

StatusOr<ProtoPtr> Set::ToProto(const base::ContextPtr& ctx) const {
  return base::MaybeValidate<orvane::api::HyperBinaryProto>(
      ctx, [this](const base::ContextPtr& inner) -> StatusOr<ProtoPtr> {
        // Default-constructed records have no members and so have no record form.
        if (members_ == nullptr) return HV_FAILED_PRECONDITION("no members?");
        HV_ASSIGN_OR_RETURN(SetProtoPtr members, members_->ToProto(inner));
        auto record = std::make_unique<orvane::api::HyperBinaryProto>();
        FillHeader(*record, *this);
        record->mutable_set()->set_allocated_members(members.release());
        return record;
      });
}

StatusOr<ProtoPtr> Sequence::ToProto(const base::ContextPtr& ctx) const {
  return base::MaybeValidate<orvane::api::HyperBinaryProto>(
      ctx, [this](const base::ContextPtr& inner) -> StatusOr<ProtoPtr> {
        if (members_ == nullptr) return HV_FAILED_PRECONDITION("no members?");
        HV_ASSIGN_OR_RETURN(SetProtoPtr members, members_->ToProto(inner));
        auto record = std::make_unique<orvane::api::HyperBinaryProto>();
        FillHeader(*record, *this);
        record->mutable_sequence()->set_allocated_members(members.release());
        // The start goes into the record next to the members, because the positions bound into the
        // core depend on it.
        record->mutable_sequence()->set_start(start_);
        return record;
      });
}

}  // namespace hv
