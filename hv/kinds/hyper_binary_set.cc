#include "hv/kinds/hyper_binary_set.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "hv/kinds/composite.h"
#include "hv/ops/similarity.h"
#include "hv/records/text_form.h"

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

Status NoMembersError() { return HV_FAILED_PRECONDITION("no members?"); }

Status AbsentMemberError(size_t i) {
  return HV_FAILED_PRECONDITION("absent member %d?", static_cast<int>(i));
}

// The first absent member of a snapshot, as an error.
Status CheckPresent(const std::vector<HyperBinaryPtr>& members) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i] == nullptr) return AbsentMemberError(i);
  }
  return base::OkStatus();
}

Status CheckNonEmptyPresent(const std::vector<HyperBinaryPtr>& members) {
  if (members.empty()) return NoMembersError();
  return CheckPresent(members);
}

// The model of a snapshot: its first member's, or MODEL_UNKNOWN when there
// is none.
hv::Model ModelOf(const std::vector<HyperBinaryPtr>& members) {
  if (members.empty() || members[0] == nullptr) return hv::Model::kUnknown;
  return members[0]->Model();
}

// The construction checks shared by both constructors: non-empty, no absent
// member, one model.
Status CheckNewMembers(const std::vector<HyperBinaryPtr>& members) {
  HV_RETURN_IF_ERROR(CheckNonEmptyPresent(members));
  hv::Model first = members[0]->Model();
  for (const HyperBinaryPtr& member : members) {
    hv::Model m = member->Model();
    if (m != first) {
      return InconsistentModelError(first, m);
    }
  }
  return base::OkStatus();
}

// Weights a collection may bundle with: finite, not negative, with a
// positive finite sum. Otherwise normalising gives NaN or infinite weights,
// or all zeros, and the "bundle" is the identity; negative weights also
// leave the rule-2 anchors out of order, so that a member wins segments
// in proportion to nothing. Answers the weights divided by their sum, unless
// `keep` says the sum is close enough to 1 to keep them as they are.
StatusOr<std::vector<double>> CheckedWeights(std::vector<double> weights,
                                             const std::function<bool(double)>& keep) {
  double sum = 0.0;
  for (size_t i = 0; i < weights.size(); ++i) {
    const double w = weights[i];
    if (!std::isfinite(w)) {
      return HV_INVALID_ARGUMENT("weight %d is not finite (%g)?", static_cast<int>(i), w);
    }
    if (w < 0) return HV_INVALID_ARGUMENT("weight %d is negative (%g)?", static_cast<int>(i), w);
    sum += w;
  }
  if (!std::isfinite(sum)) return HV_INVALID_ARGUMENT("weights overflow: their sum is not finite?");
  if (!(sum > 0)) return HV_INVALID_ARGUMENT("weights sum to 0?");
  if (keep(sum)) return weights;
  for (size_t i = 0; i < weights.size(); ++i) {
    weights[i] /= sum;
    if (!std::isfinite(weights[i])) {
      return HV_INVALID_ARGUMENT("weight %d is not finite once normalised (%g)?",
                                 static_cast<int>(i), weights[i]);
    }
  }
  return weights;
}

bool NearOne(double sum) { return std::fabs(sum - 1.0) <= kWeightSumTolerance; }

// The members of a weighted set with their weights, read once so that an
// operation sees one consistent state.
struct WeightedSnapshot {
  std::vector<HyperBinaryPtr> members;
  std::vector<double> weights;
};

StatusOr<WeightedSnapshot> TakeWeighted(const base::List<HyperBinaryPtr>& members,
                                        const base::List<double>& weights) {
  WeightedSnapshot s{members.ToVector(), weights.ToVector()};
  // The constructors guarantee equal lengths; the unchecked constructor
  // does not.
  if (s.members.size() != s.weights.size()) {
    return HV_FAILED_PRECONDITION("members and weights mismatch: %d and %d",
                                  static_cast<int>(s.members.size()),
                                  static_cast<int>(s.weights.size()));
  }
  HV_RETURN_IF_ERROR(CheckPresent(s.members));
  return s;
}

// The collection record of a snapshot; `weights` is null for a uniform set.
// Members are converted with the caller's context as it is, and only the
// finished record is checked against the context's validator.
StatusOr<SetProtoPtr> BuildSetProto(const base::ContextPtr& ctx,
                                    const std::vector<HyperBinaryPtr>& members,
                                    const std::vector<double>* weights) {
  HV_RETURN_IF_ERROR(CheckNonEmptyPresent(members));
  auto record = std::make_unique<orvane::api::HyperBinarySetProto>();
  uint64_t checksum = 0;
  for (const HyperBinaryPtr& member : members) {
    HV_ASSIGN_OR_RETURN(ProtoPtr contained, member->ToProto(ctx));
    // The loader checks the members against the checksum instead of their
    // own hashes, and takes their model from the collection.
    checksum += contained->stable_hash();
    contained->set_model(orvane::api::MODEL_UNKNOWN);
    contained->set_stable_hash(0);
    record->mutable_contains()->AddAllocated(contained.release());
  }
  record->set_checksum(checksum);
  record->set_model(static_cast<orvane::api::Model>(members[0]->Model()));
  if (weights == nullptr) {
    record->set_hint(orvane::api::HyperBinarySetProto::UNIFORM_SET);
  } else {
    record->set_hint(orvane::api::HyperBinarySetProto::WEIGHTED_SET);
    record->mutable_weights()->Add(weights->begin(), weights->end());
  }
  if (std::shared_ptr<const base::Validator> validator = base::ExtractValidator(ctx)) {
    HV_RETURN_IF_ERROR(validator->Validate(*record));
  }
  return record;
}

// The clones of a snapshot without absent members.
std::vector<HyperBinaryPtr> CloneMembers(const std::vector<HyperBinaryPtr>& members) {
  std::vector<HyperBinaryPtr> clones;
  clones.reserve(members.size());
  for (const HyperBinaryPtr& member : members) clones.push_back(member->Clone());
  return clones;
}

// The lines of a collection's text form, one per member; the walk of
// ReprWalk bounds them (text forms cannot fail).
template <typename Label>
void AppendMemberLines(std::string& out, const std::vector<HyperBinaryPtr>& members,
                       const Label& label) {
  int32_t depth = 0;
  for (const HyperBinaryPtr& member : members) {
    if (member != nullptr) depth = std::max(depth, member->Depth());
  }
  std::string deep;
  if (ShowOnDeepStack(
          depth + 1,
          [&] {
            std::string lines;
            AppendMemberLines(lines, members, label);
            return lines;
          },
          &deep)) {
    out += deep;
    return;
  }
  ReprWalk walk;
  for (size_t i = 0; i < members.size(); ++i) {
    if (ReprFull(out)) {
      out += "  \u2026\n";
      break;
    }
    out += label(i);
    out += PartString(members[i].get());
    out += '\n';
  }
}

}  // namespace

Status CheckMembers(const HyperBinarySet& set) { return CheckNonEmptyPresent(set.Members()); }

// ---- UniformSet ------------------------------------------------------------

hv::Model UniformSet::Model() const { return ModelOf(members_.ToVector()); }
int32_t UniformSet::Cardinality() const { return hv::Cardinality(Model()); }
uint32_t UniformSet::Width() const { return hv::Width(Model()); }

std::vector<double> UniformSet::Weights() const {
  size_t n = members_.size();
  return std::vector<double>(n, 1.0 / static_cast<double>(n));
}

StatusOr<HyperBinarySetPtr> UniformSet::Clone() const {
  std::vector<HyperBinaryPtr> members = members_.ToVector();
  HV_RETURN_IF_ERROR(CheckPresent(members));
  return HyperBinarySetPtr(
      std::make_shared<UniformSet>(base::List<HyperBinaryPtr>(CloneMembers(members))));
}

Status UniformSet::ForEach(const HyperBinarySetEachOp& op) const {
  std::vector<HyperBinaryPtr> members = members_.ToVector();
  HV_RETURN_IF_ERROR(CheckPresent(members));
  double weight = 1.0 / static_cast<double>(members.size());
  for (const HyperBinaryPtr& member : members) HV_RETURN_IF_ERROR(op(member, weight));
  return base::OkStatus();
}

StatusOr<double> UniformSet::InnerProd(const HyperBinary& hb) const {
  std::vector<HyperBinaryPtr> members = members_.ToVector();
  HV_RETURN_IF_ERROR(CheckNonEmptyPresent(members));
  // One overlap reaches 2^16 for the largest model, so 2^15 members already
  // pass 32 bits; 64 bits hold any sum of at most 2^31 members exactly.
  int64_t sum = 0;
  for (const HyperBinaryPtr& member : members) {
    HV_ASSIGN_OR_RETURN(int32_t overlap, Overlap(*member, hb));
    sum += overlap;
  }
  return static_cast<double>(sum) / static_cast<double>(members.size());
}

std::string UniformSet::String() const {
  std::string out = "UniformSet{";
  AppendMemberLines(out, members_.ToVector(),
                    [](size_t i) { return base::Format("  item %02d: ", static_cast<int>(i)); });
  out += '}';
  return out;
}

StatusOr<SetProtoPtr> UniformSet::ToProto(const base::ContextPtr& ctx) const {
  return BuildSetProto(ctx, members_.ToVector(), nullptr);
}

// ---- WeightedSet -------------------------------------------------------------

hv::Model WeightedSet::Model() const { return ModelOf(members_.ToVector()); }
int32_t WeightedSet::Cardinality() const { return hv::Cardinality(Model()); }
uint32_t WeightedSet::Width() const { return hv::Width(Model()); }

StatusOr<HyperBinarySetPtr> WeightedSet::Clone() const {
  HV_ASSIGN_OR_RETURN(WeightedSnapshot s, TakeWeighted(members_, weights_));
  return HyperBinarySetPtr(std::make_shared<WeightedSet>(
      base::List<double>(s.weights), base::List<HyperBinaryPtr>(CloneMembers(s.members))));
}

Status WeightedSet::ForEach(const HyperBinarySetEachOp& op) const {
  HV_ASSIGN_OR_RETURN(WeightedSnapshot s, TakeWeighted(members_, weights_));
  for (size_t i = 0; i < s.members.size(); ++i) HV_RETURN_IF_ERROR(op(s.members[i], s.weights[i]));
  return base::OkStatus();
}

StatusOr<double> WeightedSet::InnerProd(const HyperBinary& hb) const {
  HV_ASSIGN_OR_RETURN(WeightedSnapshot s, TakeWeighted(members_, weights_));
  // An empty weighted set would answer 0 without comparing anything; it has
  // no model to compare hb with, so it fails like the uniform one.
  if (s.members.empty()) return NoMembersError();
  double sum = 0;
  for (size_t i = 0; i < s.members.size(); ++i) {
    HV_ASSIGN_OR_RETURN(int32_t overlap, Overlap(*s.members[i], hb));
    sum += s.weights[i] * static_cast<double>(overlap);
  }
  return sum;
}

std::string WeightedSet::String() const {
  std::string out = "WeightedSet{";
  std::vector<HyperBinaryPtr> members = members_.ToVector();
  std::vector<double> weights = weights_.ToVector();
  AppendMemberLines(out, members, [&weights](size_t i) {
    double w = i < weights.size() ? weights[i] : 0.0;
    return base::Format("  item %02d (w=%.2f): ", static_cast<int>(i), w);
  });
  out += '}';
  return out;
}

StatusOr<SetProtoPtr> WeightedSet::ToProto(const base::ContextPtr& ctx) const {
  HV_ASSIGN_OR_RETURN(WeightedSnapshot s, TakeWeighted(members_, weights_));
  // A set kept as given (or whose weight list was written since) may hold
  // weights that no record loads with: refused here, where the caller still
  // has the set, rather than written as a record that never loads.
  if (!s.members.empty()) HV_RETURN_IF_ERROR(LoadableWeights(s.weights).status());
  return BuildSetProto(ctx, s.members, &s.weights);
}

// ---- constructors ------------------------------------------------------------

StatusOr<std::shared_ptr<UniformSet>> NewUniformSet(base::List<HyperBinaryPtr> members) {
  HV_RETURN_IF_ERROR(CheckNewMembers(members.ToVector()));
  return std::make_shared<UniformSet>(std::move(members));
}

StatusOr<std::shared_ptr<WeightedSet>> NewWeightedSet(base::List<double> weights,
                                                      base::List<HyperBinaryPtr> members) {
  std::vector<HyperBinaryPtr> member_values = members.ToVector();
  HV_RETURN_IF_ERROR(CheckNewMembers(member_values));
  std::vector<double> values = weights.ToVector();
  if (member_values.size() != values.size()) {
    return HV_FAILED_PRECONDITION("members and weights mismatch: %d and %d",
                                  static_cast<int>(member_values.size()),
                                  static_cast<int>(values.size()));
  }
  HV_ASSIGN_OR_RETURN(std::vector<double> normal,
                      CheckedWeights(values, [](double sum) { return sum == 1.0; }));
  // The given list is kept when its weights add up to exactly 1.
  if (normal != values) weights = base::List<double>(normal);
  return std::make_shared<WeightedSet>(std::move(weights), std::move(members));
}

StatusOr<std::vector<double>> LoadableWeights(std::vector<double> weights) {
  return CheckedWeights(std::move(weights), NearOne);
}

StatusOr<std::vector<double>> ExactlyNormalWeights(std::vector<double> weights) {
  return CheckedWeights(std::move(weights), [](double sum) { return sum == 1.0; });
}

StatusOr<std::vector<double>> BundleWeights(std::vector<double> weights) {
  HV_ASSIGN_OR_RETURN(weights, ExactlyNormalWeights(std::move(weights)));
  return LoadableWeights(std::move(weights));
}

StatusOr<HyperBinarySetPtr> Freeze(const HyperBinarySet& set) {
  if (!set.IsWeighted()) {
    std::vector<HyperBinaryPtr> members = SnapshotParts(set.Members());
    HV_RETURN_IF_ERROR(CheckNonEmptyPresent(members));
    return HyperBinarySetPtr(std::make_shared<UniformSet>(base::List<HyperBinaryPtr>(members)));
  }
  // Members and weights are read together, once: another view of the
  // caller's lists may be written meanwhile, and a composite must be built
  // from exactly the collection it keeps.
  const auto& weighted = static_cast<const WeightedSet&>(set);
  HV_ASSIGN_OR_RETURN(WeightedSnapshot s, TakeWeighted(weighted.members(), weighted.weights()));
  if (s.members.empty()) return NoMembersError();
  s.members = SnapshotParts(std::move(s.members));
  // The weights a composite bundles with are the weights its record loads
  // with: as kept when they add up to 1 within rounding, otherwise divided
  // by their sum (a later write to the caller's weight list can leave them
  // unnormalised). They are checked again: the caller's list may have been
  // written with weights no constructor accepts.
  HV_ASSIGN_OR_RETURN(s.weights, CheckedWeights(std::move(s.weights), NearOne));
  return HyperBinarySetPtr(std::make_shared<WeightedSet>(base::List<double>(s.weights),
                                                         base::List<HyperBinaryPtr>(s.members)));
}

}  // namespace hv
