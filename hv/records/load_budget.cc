#include "hv/records/load_budget.h"

#include <algorithm>
#include <vector>

#include "hv/core/model.h"

namespace hv {

using base::Status;
using base::StatusOr;
using orvane::api::HyperBinaryProto;
using orvane::api::HyperBinarySetProto;

const base::ContextKey& LoadBudgetKey() {
  static const base::ContextKey* key =
      new base::ContextKey{base::KeyType::kContextKey, "load budget"};
  return *key;
}

Status CheckBudget(const LoadBudget& budget) {
  if (budget.max_bytes < 1) {
    return HV_INVALID_ARGUMENT("load budget: max_bytes must be at least 1, not %lld",
                               static_cast<long long>(budget.max_bytes));
  }
  if (budget.max_members < 1) {
    return HV_INVALID_ARGUMENT("load budget: max_members must be at least 1, not %lld",
                               static_cast<long long>(budget.max_members));
  }
  if (budget.max_depth < 1 || budget.max_depth > kMaxNesting) {
    return HV_INVALID_ARGUMENT("load budget: max_depth must be 1 to %d, not %d", kMaxNesting,
                               budget.max_depth);
  }
  return base::OkStatus();
}

StatusOr<base::ContextPtr> WithLoadBudget(base::ContextPtr parent, const LoadBudget& budget) {
  HV_RETURN_IF_ERROR(CheckBudget(budget));
  return base::Context::WithValue(std::move(parent), LoadBudgetKey(), budget);
}

LoadBudget LoadBudgetOf(const base::ContextPtr& ctx) {
  if (const std::any* value = base::Context::Value(ctx, LoadBudgetKey())) {
    if (const auto* budget = std::any_cast<LoadBudget>(value)) return *budget;
  }
  return LoadBudget();
}

namespace {

// What the loader builds per record, in vectors of the record's model. The
// figures are upper bounds of the constructors' allocations, transient
// ones included (a bundle's accumulator, a raised copy for an exponent):
//   sparkle, cyclone  the vector and a raised copy
//   plain vector      its offsets, copied from the record
//   learner           the restored buffer, its copy and the core
//   set, knot, parcel the accumulator's buffer and core, the marker, the
//   dart              bound result, a raised copy and the frozen collection
//   sequence          the same, plus a step power and a bound vector per member
//   key/value record  the same, plus a key sparkle and a bound vector per value
// and a fixed amount per record and per member for the objects around the
// vectors (control blocks, lists, names).
constexpr int64_t kPerRecord = 512;
constexpr int64_t kPerMember = 64;
constexpr int64_t kLeafVectors = 2;
constexpr int64_t kLearnerVectors = 3;
constexpr int64_t kCompositeVectors = 6;
constexpr int64_t kVectorsPerPositionedMember = 2;

// Bytes of one vector of the model; a model that is not known costs as
// much as the largest, since a composite takes its model from its members
// and may still load.
int64_t VectorBytes(hv::Model model) {
  if (IsKnownModel(model)) return OffsetsTotalByte(model);
  return OffsetsTotalByte(hv::Model::k4G16Bit);
}

// Saturating addition: a hostile record must not wrap the count.
void Add(int64_t& total, int64_t amount) {
  total = (amount > INT64_MAX - total) ? INT64_MAX : total + amount;
}
int64_t Times(int64_t n, int64_t each) {
  if (n != 0 && each > INT64_MAX / n) return INT64_MAX;
  return n * each;
}

// One place of the walk: a vector record or a collection record, with the
// model the loader will give it and the number of composites above it.
struct Place {
  const HyperBinaryProto* record;
  const HyperBinarySetProto* set;
  hv::Model model;
  int32_t level;
};

// The collection of a composite record, or null (the loader then refuses
// the record for its missing payload, having built nothing).
const HyperBinarySetProto* CollectionOf(const HyperBinaryProto& r) {
  switch (r.hint()) {
    case HyperBinaryProto::SET:
      return r.has_set() && r.set().has_members() ? &r.set().members() : nullptr;
    case HyperBinaryProto::SEQUENCE:
      return r.has_sequence() && r.sequence().has_members() ? &r.sequence().members() : nullptr;
    case HyperBinaryProto::OCTOPUS:
      return r.has_octopus() && r.octopus().has_values() ? &r.octopus().values() : nullptr;
    case HyperBinaryProto::KNOT:
      return r.has_knot() && r.knot().has_parts() ? &r.knot().parts() : nullptr;
    case HyperBinaryProto::PARCEL:
      return r.has_parcel() && r.parcel().has_parts() ? &r.parcel().parts() : nullptr;
    default: return nullptr;
  }
}

bool IsComposite(HyperBinaryProto::Hint hint) {
  switch (hint) {
    case HyperBinaryProto::SET:
    case HyperBinaryProto::SEQUENCE:
    case HyperBinaryProto::OCTOPUS:
    case HyperBinaryProto::KNOT:
    case HyperBinaryProto::PARCEL:
    case HyperBinaryProto::DART: return true;
    default: return false;
  }
}

}  // namespace

StatusOr<LoadCost> CheckLoadCost(const LoadBudget& budget, hv::Model model,
                                 const HyperBinaryProto* record, const HyperBinarySetProto* set) {
  HV_RETURN_IF_ERROR(CheckBudget(budget));
  LoadCost cost;
  std::vector<Place> pending;
  pending.push_back(Place{record, set, model, 0});
  // Bytes and members are added up over the whole record (the walk costs
  // time in proportion to the record, which is already in memory), so that
  // the refusal can say how much the record needs; depth is checked before
  // each descent, so the walk never goes deeper than allowed.
  while (!pending.empty()) {
    Place place = pending.back();
    pending.pop_back();
    if (place.set != nullptr) {
      const HyperBinarySetProto& c = *place.set;
      Add(cost.members, c.contains_size());
      Add(cost.bytes, Times(c.contains_size(), kPerMember));
      auto member_model = static_cast<hv::Model>(c.model());
      for (const HyperBinaryProto& member : c.contains()) {
        pending.push_back(Place{&member, nullptr, member_model, place.level});
      }
      continue;
    }
    const HyperBinaryProto& r = *place.record;
    Add(cost.bytes, kPerRecord);
    const int64_t vector = IsKnownModel(place.model) ? OffsetsTotalByte(place.model) : 0;
    if (!IsComposite(r.hint())) {
      switch (r.hint()) {
        case HyperBinaryProto::SPARSE_SEGMENTED:
          Add(cost.bytes, static_cast<int64_t>(r.offsets().size()));
          break;
        case HyperBinaryProto::LEARNER:
          Add(cost.bytes, Times(kLearnerVectors, vector));
          if (r.has_learner()) Add(cost.bytes, static_cast<int64_t>(r.learner().buffer().size()));
          break;
        default:  // sparkles, cyclic vectors and hints no loader knows
          Add(cost.bytes, Times(kLeafVectors, vector));
          break;
      }
      continue;
    }
    const int32_t level = place.level + 1;
    if (level > kMaxNesting) {
      return HV_FAILED_PRECONDITION("nesting too deep (more than %d levels)?", kMaxNesting);
    }
    if (level > budget.max_depth) {
      return HV_RESOURCE_EXHAUSTED(
          "record nests deeper than %d levels, the load budget's max_depth? (raise max_depth, "
          "up to %d; in Python: hv.loads(data, max_depth=n) or hv.load_budget(max_depth=n))",
          budget.max_depth, kMaxNesting);
    }
    cost.depth = std::max(cost.depth, level);
    if (r.hint() == HyperBinaryProto::DART) {
      Add(cost.bytes, Times(kCompositeVectors, VectorBytes(place.model)));
      if (!r.has_dart()) continue;
      // The dart loads its points with its own context, hence its model.
      for (const HyperBinaryProto* point :
           {&r.dart().origin(), &r.dart().axis_x(), &r.dart().axis_y()}) {
        pending.push_back(Place{point, nullptr, place.model, level});
      }
      continue;
    }
    const HyperBinarySetProto* c = CollectionOf(r);
    if (c == nullptr) continue;
    const int64_t member_vector = VectorBytes(static_cast<hv::Model>(c->model()));
    Add(cost.bytes, Times(kCompositeVectors, member_vector));
    if (r.hint() == HyperBinaryProto::SEQUENCE || r.hint() == HyperBinaryProto::OCTOPUS) {
      Add(cost.bytes, Times(c->contains_size(), Times(kVectorsPerPositionedMember, member_vector)));
    }
    if (r.hint() == HyperBinaryProto::OCTOPUS) {
      for (const std::string& key : r.octopus().keys()) {
        Add(cost.bytes, static_cast<int64_t>(key.size()) + kPerMember);
      }
    }
    pending.push_back(Place{nullptr, c, place.model, level});
  }
  if (cost.members > budget.max_members) {
    return HV_RESOURCE_EXHAUSTED(
        "record holds %lld member records, more than the load budget's max_members of %lld? "
        "(raise max_members; in Python: hv.loads(data, max_members=n) or "
        "hv.load_budget(max_members=n))",
        static_cast<long long>(cost.members), static_cast<long long>(budget.max_members));
  }
  if (cost.bytes > budget.max_bytes) {
    return HV_RESOURCE_EXHAUSTED(
        "record needs about %s to load, more than the load budget's max_bytes of %s? "
        "(raise max_bytes; in Python: hv.loads(data, max_bytes=n) or hv.load_budget(max_bytes=n))",
        base::FormatBytes(cost.bytes).c_str(), base::FormatBytes(budget.max_bytes).c_str());
  }
  return cost;
}

}  // namespace hv
