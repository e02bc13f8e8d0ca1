#include "hv/split/bundle_plan.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "hv/core/bit_ops.h"
#include "hv/core/hash.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/ops/bundle.h"
#include "hv/split/segment_mask.h"

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

constexpr int64_t kMaxMembers = std::numeric_limits<int32_t>::max();

Status CheckCount(int64_t count) {
  if (count <= 0) return HV_FAILED_PRECONDITION("no members?");
  if (count > kMaxMembers) {
    return HV_FAILED_PRECONDITION("too many members: %lld?", static_cast<long long>(count));
  }
  return base::OkStatus();
}

uint64_t PlanKey(hv::Model model, int64_t count, const std::vector<uint32_t>& winners) {
  std::string bytes(reinterpret_cast<const char*>(winners.data()),
                    winners.size() * sizeof(uint32_t));
  bytes += "/" + std::to_string(static_cast<int>(model)) + "/" + std::to_string(count);
  return Hash64FromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The rows' offsets of the segments they win, group by group.
template <Model M>
void ContributeOf(const std::vector<uint32_t>& winners, const Block& rows, int64_t first_row,
                  PartialBundle& out) {
  using P = PackingOf<M>;
  constexpr int32_t kSegments = ModelTraits<M>::kSegments;
  const uint64_t lo = static_cast<uint64_t>(first_row);
  const uint64_t n = static_cast<uint64_t>(rows.count());
  uint32_t current[4];
  for (int32_t seg = 0; seg < kSegments; seg += 4) {
    bool any = false;
    for (int k = 0; k < 4; ++k) {
      // Unsigned: winners below lo wrap past n.
      if (uint64_t{winners[static_cast<size_t>(seg + k)]} - lo < n) {
        if (!any) P::Get(out.packed.data(), seg, current);
        any = true;
        const int64_t row = static_cast<int64_t>(winners[static_cast<size_t>(seg + k)] - lo);
        current[k] = P::GetOne(rows.RowData(row), seg + k);
        MaskSet(out.owned, static_cast<size_t>(seg + k));
      }
    }
    if (any) P::Set(out.packed.data(), seg, current[0], current[1], current[2], current[3]);
  }
}

// The anchors of equal weights as runs: with equal weights the running sum
// only grows, so the anchors are in order, and of the members sharing an
// anchor only the first can win a dial (the winner is the first anchor at
// or above it). So the winners of the runs' anchors, each run standing for
// its first member, are the winners of every member's anchor: at most
// 65,536 runs whatever the count, where one anchor per member would take
// 2 bytes a member (and their weights 8 more) for nothing.
struct AnchorRuns {
  std::vector<uint16_t> anchors;  // strictly increasing
  std::vector<uint32_t> first;    // the first member of each
};

// The runs of the anchors that SetAnchors(shares, 0, 1) gives for `count`
// shares of 1 / count (for a sequence, ExactlyNormalWeights of those), the
// same arithmetic in the same order, one member at a time; the equivalence
// is tested against the full path.
StatusOr<AnchorRuns> UniformAnchorRuns(int64_t count, BundleOf of) {
  const auto n = static_cast<uint64_t>(count);
  double share = 1.0 / static_cast<double>(count);
  if (of == BundleOf::kSequence) {
    // ExactlyNormalWeights: kept when they add up to exactly 1, otherwise
    // each divided by their sum.
    double sum = 0.0;
    for (uint64_t i = 0; i < n; ++i) sum += share;
    if (sum != 1.0) share /= sum;
  }
  // SetAnchors at age 0 and weight 1: a total load of 1.
  HV_ASSIGN_OR_RETURN(const int32_t total, TotalLoad(0, 1));
  AnchorRuns runs;
  double running = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    running += share * 1.0;
    const auto anchor = static_cast<uint16_t>(
        static_cast<uint32_t>(TruncateToInt32(running / static_cast<double>(total) * 65535.0)));
    if (!runs.anchors.empty() && anchor == runs.anchors.back()) continue;
    // The sum of up to 2^31 equal shares stays far below 65536 / 65535, so
    // the 16-bit anchors never wrap and never fall.
    if (!runs.anchors.empty() && anchor < runs.anchors.back()) {
      return HV_INTERNAL("equal shares gave falling anchors at member %llu?",
                         static_cast<unsigned long long>(i));
    }
    runs.anchors.push_back(anchor);
    runs.first.push_back(static_cast<uint32_t>(i));
  }
  return runs;
}

}  // namespace

BundlePlan::BundlePlan(hv::Model model, int64_t count, std::vector<uint32_t> winners)
    : model_(model), count_(count), winners_(std::move(winners)) {
  key_ = PlanKey(model_, count_, winners_);
}

StatusOr<BundlePlan> BundlePlan::Make(hv::Model model, const Seed128& seed, int64_t count,
                                      const std::vector<double>* weights, BundleOf of) {
  if (!IsKnownModel(model)) return UnknownModelError();
  HV_RETURN_IF_ERROR(CheckCount(count));
  std::vector<uint32_t> winners(static_cast<size_t>(Cardinality(model)));
  PcgGenerator pcg(seed.High(), seed.Low());
  if (weights == nullptr) {
    HV_ASSIGN_OR_RETURN(const AnchorRuns runs, UniformAnchorRuns(count, of));
    HV_RETURN_IF_ERROR(SetWinners(model, pcg, runs.anchors, winners.data()));
    // Run j's winner is its first member; past the last run, no member.
    for (uint32_t& w : winners) {
      w = w < runs.first.size() ? runs.first[w] : static_cast<uint32_t>(count);
    }
    return BundlePlan(model, count, std::move(winners));
  }
  if (static_cast<int64_t>(weights->size()) != count) {
    return HV_FAILED_PRECONDITION("members and weights mismatch: %d and %d",
                                  static_cast<int>(count), static_cast<int>(weights->size()));
  }
  HV_ASSIGN_OR_RETURN(std::vector<double> shares, BundleWeights(*weights));
  if (of == BundleOf::kSequence) {
    HV_ASSIGN_OR_RETURN(shares, ExactlyNormalWeights(std::move(shares)));
  }
  // Bundle: rule 2, weight 1, on a fresh accumulator (age 0).
  HV_ASSIGN_OR_RETURN(std::vector<uint16_t> anchors, SetAnchors(shares, 0, 1));
  HV_RETURN_IF_ERROR(SetWinners(model, pcg, anchors, winners.data()));
  return BundlePlan(model, count, std::move(winners));
}

StatusOr<BundlePlan> BundlePlan::FromWinners(hv::Model model, int64_t count,
                                             std::vector<uint32_t> winners) {
  if (!IsKnownModel(model)) return UnknownModelError();
  HV_RETURN_IF_ERROR(CheckCount(count));
  if (winners.size() != static_cast<size_t>(Cardinality(model))) {
    return HV_FAILED_PRECONDITION("%d winners for %d segments?", static_cast<int>(winners.size()),
                                  static_cast<int>(Cardinality(model)));
  }
  for (size_t s = 0; s < winners.size(); ++s) {
    if (static_cast<int64_t>(winners[s]) > count) {
      return HV_FAILED_PRECONDITION("winner %u of segment %d is outside [0, %lld]?", winners[s],
                                    static_cast<int>(s), static_cast<long long>(count));
    }
  }
  return BundlePlan(model, count, std::move(winners));
}

Status CheckPartialBundle(const PartialBundle& partial) {
  if (!IsKnownModel(partial.model)) return UnknownModelError();
  const size_t bytes = static_cast<size_t>(OffsetsTotalByte(partial.model));
  if (partial.packed.size() != bytes) {
    return HV_FAILED_PRECONDITION("%zu bytes of offsets for a row of %zu?", partial.packed.size(),
                                  bytes);
  }
  if (partial.owned.size() != MaskWords(partial.model)) {
    return HV_FAILED_PRECONDITION("%zu mask words for %zu?", partial.owned.size(),
                                  MaskWords(partial.model));
  }
  return base::OkStatus();
}

StatusOr<PartialBundle> ContributeToBundle(const BundlePlan& plan, const Block& rows,
                                           int64_t first_row) {
  if (rows.model() != plan.model()) {
    return ModelMismatchError(plan.model(), rows.model());
  }
  if (first_row < 0 || first_row > plan.count() || rows.count() > plan.count() - first_row) {
    return HV_FAILED_PRECONDITION(
        "rows [%lld, %lld) are outside the plan's [0, %lld)?", static_cast<long long>(first_row),
        static_cast<long long>(first_row + rows.count()), static_cast<long long>(plan.count()));
  }
  PartialBundle out;
  out.model = plan.model();
  out.plan_key = plan.key();
  out.packed.assign(static_cast<size_t>(OffsetsTotalByte(plan.model())), 0);
  out.owned.assign(MaskWords(plan.model()), 0);
  if (rows.count() == 0) return out;
  DispatchModel(plan.model(), [&](auto m) {
    ContributeOf<decltype(m)::value>(plan.winners(), rows, first_row, out);
  });
  return out;
}

StatusOr<PartialBundle> MergePartialBundles(const PartialBundle& a, const PartialBundle& b) {
  HV_RETURN_IF_ERROR(CheckPartialBundle(a));
  HV_RETURN_IF_ERROR(CheckPartialBundle(b));
  if (a.model != b.model || a.plan_key != b.plan_key) {
    return HV_FAILED_PRECONDITION("partials of different bundles?");
  }
  const int64_t common = FirstCommonSegment(a.owned, b.owned);
  if (common >= 0) {
    return HV_FAILED_PRECONDITION("partials overlap at segment %lld?",
                                  static_cast<long long>(common));
  }
  PartialBundle out = a;
  HV_RETURN_IF_ERROR(CopyMaskedSegments(out.model, b.owned, b.packed.data(), out.packed.data()));
  for (size_t i = 0; i < out.owned.size(); ++i) out.owned[i] |= b.owned[i];
  return out;
}

StatusOr<SparseSegmented> FinishBundle(const BundlePlan& plan, const PartialBundle& partial) {
  HV_RETURN_IF_ERROR(CheckPartialBundle(partial));
  if (partial.model != plan.model() || partial.plan_key != plan.key()) {
    return HV_FAILED_PRECONDITION("partial of a different bundle?");
  }
  const std::vector<uint32_t>& winners = plan.winners();
  for (size_t s = 0; s < winners.size(); ++s) {
    if (static_cast<int64_t>(winners[s]) < plan.count() && !MaskHas(partial.owned, s)) {
      return HV_FAILED_PRECONDITION(
          "segment %lld (member %u) is missing: not every row was contributed?",
          static_cast<long long>(s), winners[s]);
    }
  }
  // Segments without a winner keep the fresh accumulator's zeros, which the
  // partial holds there already.
  const size_t size = partial.packed.size();
  std::shared_ptr<uint8_t> bytes(new uint8_t[size], std::default_delete<uint8_t[]>());
  std::memcpy(bytes.get(), partial.packed.data(), size);
  return SparseSegmented::FromPacked(plan.model(), std::move(bytes));
}

}  // namespace hv
