// Bundles split over rows: the plan of a bundle's winners, the partial
// bundles of runs of rows, their merge and the finished vector.
//
// A bundle (hv/ops/bundle.h, Bundle) takes each segment from exactly one
// operand, and which operand wins a segment depends only on the stream's
// seed, the number of operands and their weights, never on the operands'
// offsets. So the winners can be computed once, without a single operand
// (the plan), and each worker holding a run of rows contributes just the
// segments its rows win (a partial bundle). Partials own disjoint segments;
// merging them is a union, associative and commutative, and the merge of
// partials covering every row is, bit for bit, the bundle of all rows.
//
// Anchors are 16-bit: with more than 65,535 operands several share an
// anchor and only the first of them can win a segment, so the later ones
// never show in the bundle (the plan just says so: they win nothing).
//
// Plans and partials are values: copy them freely; const methods may be
// called from any number of threads.
#ifndef HV_SPLIT_BUNDLE_PLAN_H_
#define HV_SPLIT_BUNDLE_PLAN_H_

#include <cstdint>
#include <vector>

#include "base/status.h"
#include "hv/batch/block.h"
#include "hv/core/model.h"
#include "hv/core/pcg.h"
#include "hv/core/sparse_segmented.h"

namespace hv {

// Which composite's weights a plan follows. Parcels and sets bundle their
// members with weights 1 / count (uniform) or BundleWeights (weighted,
// hv/kinds/hyper_binary_set.h); a sequence bundles its positioned members with
// ExactlyNormalWeights of those, which for a uniform sequence is not
// always 1 / count.
enum class BundleOf { kParcelOrSet, kSequence };

class BundlePlan {
 public:
  // The winners of the bundle of `count` members drawn with the stream
  // `seed` (for a set or sequence: the domain id and pod seed), with equal
  // weights when `weights` is null, weighted as `of` says. The bundle of
  // hv::Bundle, Parcel, Set and Sequence, before any marker is bound.
  // Fails with "unknown model",
  // "no members?" (count 0 or below), "too many members: %lld?" (beyond
  // 2^31 - 1), "members and weights mismatch: %d and %d" and the weight
  // errors of BundleWeights.
  static base::StatusOr<BundlePlan> Make(hv::Model model, const Seed128& seed, int64_t count,
                                         const std::vector<double>* weights,
                                         BundleOf of = BundleOf::kParcelOrSet);
  // A plan from winners computed before (a plan sent to another process):
  // Cardinality(model) entries, each at most `count` (count meaning no
  // winner). Fails with "unknown model", "no members?", "too many members",
  // "%d winners for %d segments?" and "winner %u of segment %d is outside
  // [0, %lld]?".
  static base::StatusOr<BundlePlan> FromWinners(hv::Model model, int64_t count,
                                                std::vector<uint32_t> winners);

  hv::Model model() const { return model_; }
  int64_t count() const { return count_; }
  // Per segment, the index of the member it takes, or count() when it keeps
  // the fresh accumulator's zero offset.
  const std::vector<uint32_t>& winners() const { return winners_; }
  // A fingerprint of (model, count, winners): partials remember the plan
  // they were cut from by it.
  uint64_t key() const { return key_; }

 private:
  BundlePlan(hv::Model model, int64_t count, std::vector<uint32_t> winners);
  hv::Model model_;
  int64_t count_;
  std::vector<uint32_t> winners_;
  uint64_t key_;
};

// The segments of a bundle that one run of rows wins: `packed`
// (OffsetsTotalByte bytes) holds their offsets and zeros elsewhere, `owned`
// (MaskWords words, hv/split/segment_mask.h) marks them.
struct PartialBundle {
  hv::Model model = hv::Model::kUnknown;
  uint64_t plan_key = 0;
  std::vector<uint8_t> packed;
  std::vector<uint64_t> owned;
};

// The partial bundle of `rows`, which are members first_row, first_row + 1,
// ... of the plan's bundle. An empty block gives a partial that owns
// nothing. Fails with "model mismatch (%s vs. %s)" (the plan's first),
// "rows [%lld, %lld) are outside the plan's [0, %lld)?".
base::StatusOr<PartialBundle> ContributeToBundle(const BundlePlan& plan, const Block& rows,
                                                 int64_t first_row);

// The union of two partials of one plan. Fails with "partials of
// different bundles?" and, when a segment is owned by both (a row counted
// twice), "partials overlap at segment %lld?".
base::StatusOr<PartialBundle> MergePartialBundles(const PartialBundle& a, const PartialBundle& b);

// The bundle, once `partial` covers every winning segment of the plan.
// Fails with "partial of a different bundle?", "segment %lld (member %u) is
// missing: not every row was contributed?".
base::StatusOr<SparseSegmented> FinishBundle(const BundlePlan& plan, const PartialBundle& partial);

// Checks a partial's shape, for partials rebuilt from bytes: "unknown
// model", "%zu bytes of offsets for a row of %zu?", "%zu mask words for
// %zu?".
base::Status CheckPartialBundle(const PartialBundle& partial);

}  // namespace hv

#endif  // HV_SPLIT_BUNDLE_PLAN_H_
