// Ordered, weighted collections of vectors of one model.
//
// A HyperBinarySet is what bundling consumes, what sets, sequences and
// parcels keep as their members, and what the frame measures (hv/ops/frame.h)
// compare. Two implementations exist:
//   - UniformSet: a member list; every member weighs 1/n.
//   - WeightedSet: a member list and a weight list of the same length,
//     normalised at construction to sum 1.
// Both keep the lists they are given as views of the same storage (no
// copy), and share their members with whoever else holds them.
//
// The constructors NewUniformSet and NewWeightedSet guarantee at least one
// member, no absent member and a single model. A set can still lose those
// properties after construction: the module makes empty sets for its _CTor
// functions, a UniformSet doubles as a list container that the module edits
// in place, and the storage of a kept list can be written through another
// view of it. Every operation therefore works on a snapshot of the members
// and reports an empty set ("no members?") or an absent member ("absent
// member %d?") as an error instead of relying on the construction checks.
// Model(), Width() and Cardinality() cannot fail: an empty set (or one whose
// first member is absent) answers those of MODEL_UNKNOWN; CheckMembers()
// tells whether those answers are meaningful.
//
// Reading a set from several threads is safe. Changing a UniformSet's list
// while another thread reads it never corrupts memory (the list storage has
// its own lock), but which members a reader sees is then up to timing.
#ifndef HV_KINDS_HYPER_BINARY_SET_H_
#define HV_KINDS_HYPER_BINARY_SET_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/list.h"
#include "base/status.h"
#include "hv/core/hyper_binary.h"
#include "orvane/api/hv.pb.h"

namespace hv {

class HyperBinarySet;
using HyperBinarySetPtr = std::shared_ptr<const HyperBinarySet>;
using SetProtoPtr = std::unique_ptr<orvane::api::HyperBinarySetProto>;

// The callback of ForEach: a member and its weight; a failed status stops
// the walk.
using HyperBinarySetEachOp = std::function<base::Status(const HyperBinaryPtr&, double)>;

class HyperBinarySet : public HyperBinaryModel {
 public:
  // Segment count of the set's model (that of the first member).
  int32_t Cardinality() const override = 0;
  // A copy of the same implementation whose members are the members'
  // clones. Fails for an absent member.
  virtual base::StatusOr<HyperBinarySetPtr> Clone() const = 0;
  // Number of members.
  virtual int32_t Count() const = 0;
  // Calls op(member, weight) for every member in order and returns the first
  // error op answers. Nothing is called when a member is absent; that error
  // is returned instead.
  virtual base::Status ForEach(const HyperBinarySetEachOp& op) const = 0;
  // The weighted overlap of the members with hb. Fails for an empty set, an
  // absent member, and a member of another model than hb ("model mismatch
  // (%s vs. %s)", the member's model first).
  virtual base::StatusOr<double> InnerProd(const HyperBinary& hb) const = 0;
  // Model of the first member.
  hv::Model Model() const override = 0;
  // Multi-line text form, one line per member.
  virtual std::string String() const = 0;
  // The wire record: members with model and stable hash cleared, the
  // wrapped sum of their stable hashes as checksum, the first member's
  // model. Fails for an empty set, an absent member, a member's conversion
  // error, or the context's validator rejecting the record.
  virtual base::StatusOr<SetProtoPtr> ToProto(const base::ContextPtr& ctx) const = 0;
  // Width of the set's model.
  uint32_t Width() const override = 0;

  // A snapshot of the members, in order (absent members included as null).
  virtual std::vector<HyperBinaryPtr> Members() const = 0;
  // The weight of every member, in order: 1/n each for a uniform set, the
  // stored (normalised) weights for a weighted one.
  virtual std::vector<double> Weights() const = 0;
  // True for a WeightedSet: its weights are explicit and written to the wire
  // record.
  virtual bool IsWeighted() const = 0;
};

// "no members?" for an empty set, "absent member %d?" for the first absent
// member; OK otherwise. The checks that a set's Model(), Width(),
// Cardinality() and Count() describe real members.
base::Status CheckMembers(const HyperBinarySet& set);

// Weights whose sum is within this distance of 1 are used as they stand;
// others are divided by their sum first (when a composite is made and when
// a record is loaded, so that both bundle with the same weights).
inline constexpr double kWeightSumTolerance = 1e-9;

// A collection of the same kind, members and weights whose lists are its
// own, read from `set` once. Composites keep their collections this way and
// build everything from the frozen copy: the members are shared, but no
// later (or concurrent) write to the caller's lists can change a composite,
// make it disagree with its own core, or make it contain itself; a learner
// member is copied as it is now (see SnapshotPart). The weights
// of a weighted set are renormalised as described at kWeightSumTolerance.
// Fails with "no members?", "absent member %d?", "members and weights
// mismatch: %d and %d", or an error of LoadableWeights.
base::StatusOr<HyperBinarySetPtr> Freeze(const HyperBinarySet& set);

// The weights a collection bundles with: as given when they add up to 1
// within kWeightSumTolerance, otherwise divided by their sum (taken in
// order). Fails with InvalidArgument, naming the first weight at fault:
// "weight %d is not finite (%g)?", "weight %d is negative (%g)?", then
// "weights overflow: their sum is not finite?", "weights sum to 0?", and
// "weight %d is not finite once normalised (%g)?". Every weighted
// collection the library makes or loads passes this check.
base::StatusOr<std::vector<double>> LoadableWeights(std::vector<double> weights);

// The weights a composite made from a new weighted collection with
// `weights` bundles with: NewWeightedSet's normalisation (kept when they
// add up to exactly 1, otherwise divided by their sum), then Freeze's. For
// computing a bundle's winners without its members (hv/split/bundle_plan.h).
// Fails as NewWeightedSet does for bad weights.
base::StatusOr<std::vector<double>> BundleWeights(std::vector<double> weights);
// NewWeightedSet's normalisation alone: the weights kept when they add up
// to exactly 1, otherwise divided by their sum. A sequence bundles its
// positioned members with these (of its members' weights).
base::StatusOr<std::vector<double>> ExactlyNormalWeights(std::vector<double> weights);

class UniformSet final : public HyperBinarySet {
 public:
  // The empty set (the module's empty object).
  UniformSet() = default;
  // Keeps `members` as given, without the checks of NewUniformSet.
  explicit UniformSet(base::List<HyperBinaryPtr> members) : members_(std::move(members)) {}

  int32_t Cardinality() const override;
  base::StatusOr<HyperBinarySetPtr> Clone() const override;
  int32_t Count() const override { return static_cast<int32_t>(members_.size()); }
  base::Status ForEach(const HyperBinarySetEachOp& op) const override;
  // The exact (64-bit) sum of the overlaps, divided by the count.
  base::StatusOr<double> InnerProd(const HyperBinary& hb) const override;
  hv::Model Model() const override;
  std::string String() const override;
  base::StatusOr<SetProtoPtr> ToProto(const base::ContextPtr& ctx) const override;
  uint32_t Width() const override;

  std::vector<HyperBinaryPtr> Members() const override { return members_.ToVector(); }
  std::vector<double> Weights() const override;
  bool IsWeighted() const override { return false; }

  // The member list itself: a uniform set is also a list container, and
  // changes made through it are changes of the set.
  base::List<HyperBinaryPtr>& list() { return members_; }
  const base::List<HyperBinaryPtr>& list() const { return members_; }

 private:
  base::List<HyperBinaryPtr> members_;
};

class WeightedSet final : public HyperBinarySet {
 public:
  // The empty set (the module's empty object).
  WeightedSet() = default;
  // Keeps both lists as given, without the checks and the normalisation of
  // NewWeightedSet.
  WeightedSet(base::List<double> weights, base::List<HyperBinaryPtr> members)
      : members_(std::move(members)), weights_(std::move(weights)) {}

  int32_t Cardinality() const override;
  base::StatusOr<HyperBinarySetPtr> Clone() const override;
  int32_t Count() const override { return static_cast<int32_t>(members_.size()); }
  base::Status ForEach(const HyperBinarySetEachOp& op) const override;
  // The float64 sum, in member order, of weight x overlap.
  base::StatusOr<double> InnerProd(const HyperBinary& hb) const override;
  hv::Model Model() const override;
  std::string String() const override;
  base::StatusOr<SetProtoPtr> ToProto(const base::ContextPtr& ctx) const override;
  uint32_t Width() const override;

  std::vector<HyperBinaryPtr> Members() const override { return members_.ToVector(); }
  std::vector<double> Weights() const override { return weights_.ToVector(); }
  bool IsWeighted() const override { return true; }

  const base::List<HyperBinaryPtr>& members() const { return members_; }
  const base::List<double>& weights() const { return weights_; }

 private:
  base::List<HyperBinaryPtr> members_;
  base::List<double> weights_;
};

// A uniform set of the given list, kept as it is. Fails with "no members?"
// for an empty list, "absent member %d?" for a null member, and
// "inconsistent model, %s vs. %s" (the first member's model, then the
// other) for a member of another model than the first.
base::StatusOr<std::shared_ptr<UniformSet>> NewUniformSet(base::List<HyperBinaryPtr> members);

// A weighted set; weight i belongs to member i. Checks as NewUniformSet,
// then "members and weights mismatch: %d and %d" (member count, weight
// count), then the weights (see LoadableWeights for the errors). The
// weights are summed in order; a sum of exactly 1 keeps the given list, any
// other sum gives a new list of the weights divided by it. Single weights of
// 0 are fine: their members win no segment.
base::StatusOr<std::shared_ptr<WeightedSet>> NewWeightedSet(base::List<double> weights,
                                                            base::List<HyperBinaryPtr> members);

}  // namespace hv

#endif  // HV_KINDS_HYPER_BINARY_SET_H_
