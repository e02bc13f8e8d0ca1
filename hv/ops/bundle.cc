#include "hv/ops/bundle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "hv/core/bit_ops.h"
#include "hv/simd/kernels.h"

namespace hv {

using base::Status;
using base::StatusOr;

int32_t TruncateToInt32(double value) {
  constexpr double kLimit = 2147483648.0;  // 2^31
  if (std::isnan(value) || value >= kLimit || value <= -kLimit - 1.0) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

namespace {

inline uint16_t Low16(int32_t v) { return static_cast<uint16_t>(static_cast<uint32_t>(v)); }
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Index of the first anchor at or above the dial; anchors.size() if none.
inline size_t FirstAnchorAtOrAbove(const std::vector<uint16_t>& anchors, uint16_t dial) {
  size_t low = 0, high = anchors.size();
  while (low < high) {
    size_t middle = (low + high) / 2;
    if (anchors[middle] < dial) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// FirstAnchorAtOrAbove for anchors in non-decreasing order, where every
// correct search gives the same index: this one halves the range without a
// branch on the dial (the dials are random, so a branch on them would be
// mispredicted half the time). anchors must not be empty.
inline size_t FirstAnchorAtOrAboveSorted(const uint16_t* anchors, size_t n, uint16_t dial) {
  const uint16_t* base = anchors;
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half] < dial ? base + half : base;
    n -= half;
  }
  return static_cast<size_t>(base - anchors) + (*base < dial);
}

// Draws are made a tile of groups at a time (hv/core/pcg.h's Fill keeps the
// multiplier busy); the tile's dials are then applied in order, so the
// stream is consumed exactly as one draw per group in segment order.
template <Model M>
constexpr size_t kDrawTile =
    ModelTraits<M>::kSegments / 4 < 256 ? ModelTraits<M>::kSegments / 4 : 256;

// Rule 1 past age 0 for one model: the dials below the threshold take the
// observation's offsets. With kMark, each such segment's bit is also set in
// `touched` (one bit per segment, 64 to a word), for the parts of a learner
// that are merged afterwards (hv/split/learner_part.h).
template <Model M, bool kMark>
void AccumulateOneOf(uint8_t* buf, PcgGenerator& pcg, const uint8_t* seen, uint16_t threshold,
                     uint64_t* touched) {
  using P = PackingOf<M>;
  constexpr size_t kGroups = static_cast<size_t>(ModelTraits<M>::kSegments) / 4;
  constexpr size_t kTile = kDrawTile<M>;
  uint64_t draws[kTile];
  uint32_t current[4], candidate[4];
  for (size_t g0 = 0; g0 < kGroups; g0 += kTile) {
    pcg.Fill(draws, kTile);
    for (size_t j = 0; j < kTile; ++j) {
      const uint64_t r = draws[j];
      const auto seg = static_cast<int32_t>(4 * (g0 + j));
      P::Get(buf, seg, current);
      P::Get(seen, seg, candidate);
      for (int k = 0; k < 4; ++k) {
        if (static_cast<uint16_t>(r >> (48 - 16 * k)) < threshold) {
          current[k] = candidate[k];
          if constexpr (kMark) {
            const size_t s = static_cast<size_t>(seg + k);
            touched[s / 64] |= uint64_t{1} << (s % 64);
          }
        }
      }
      P::Set(buf, seg, current[0], current[1], current[2], current[3]);
    }
  }
}

// The winner of a dial under rule 2: the first anchor at or above it. For
// anchors in order (no negative weight, no running sum past 16 bits), a
// table of the first anchor at or above each multiple of 256 narrows the
// search to the anchors of the dial's own 256 values (usually none or one);
// otherwise only the plain binary search defines the winners.
class Winners {
 public:
  explicit Winners(const std::vector<uint16_t>& anchors)
      : anchors_(anchors), sorted_(std::is_sorted(anchors.begin(), anchors.end())) {
    if (!sorted_) return;
    size_t w = 0;
    for (uint32_t b = 0; b < 256; ++b) {
      while (w < anchors.size() && anchors[w] < (b << 8)) ++w;
      first_[b] = static_cast<uint32_t>(w);
    }
    first_[256] = static_cast<uint32_t>(anchors.size());
  }

  bool sorted() const { return sorted_; }
  size_t size() const { return anchors_.size(); }
  uint16_t anchor(size_t i) const { return anchors_[i]; }
  const uint16_t* anchors() const { return anchors_.data(); }

  // The winner of a dial; OfSorted only for sorted() anchors.
  size_t Of(uint16_t dial) const {
    return sorted_ ? OfSorted(dial) : FirstAnchorAtOrAbove(anchors_, dial);
  }
  size_t OfSorted(uint16_t dial) const {
    const size_t low = first_[dial >> 8], high = first_[(dial >> 8) + 1];
    if (low == high) return low;
    return low + FirstAnchorAtOrAboveSorted(anchors_.data() + low, high - low, dial);
  }

 private:
  const std::vector<uint16_t>& anchors_;
  const bool sorted_;
  uint32_t first_[257] = {};
};

// The one walk over rule 2's dials: draws a tile of values at a time and
// hands `visit` each group's first segment and the winners of its four
// dials (anchors.size() for a dial past the last anchor), in segment order.
// AccumulateSetOf and SetWinners both go through it, so a bundle and its
// plan (hv/split/bundle_plan.h) cannot disagree on a winner.
// Up to Kernels::few_winners_pays anchors (in order), counting the anchors
// below each dial in vector lanes beats the table's search.

// ForEachTileWinners hands `visit` a tile at a time: its first group, its
// number of groups and the winners of its segments.
template <Model M, typename Visit>
void ForEachTileWinners(PcgGenerator& pcg, const Winners& winners, Visit&& visit) {
  constexpr size_t kGroups = static_cast<size_t>(ModelTraits<M>::kSegments) / 4;
  constexpr size_t kTile = kDrawTile<M>;
  static_assert(kTile <= kMaxChooseGroups, "a tile must fit one call of Kernels::choose");
  uint64_t draws[kTile];
  // A tile's winners are found before any of them is used: the search
  // then runs on its own, not between the stores of the visits (which the
  // compiler must assume reach the tables).
  uint32_t tile[4 * kTile];
  uint16_t dials[4 * kTile];
  const Kernels& kernels = KernelsFor(M);
  for (size_t g0 = 0; g0 < kGroups; g0 += kTile) {
    pcg.Fill(draws, kTile);
    if (winners.sorted() && winners.size() <= kernels.few_winners_pays) {
      // Few anchors in order: the winner is the number of anchors below the
      // dial, counted for every dial of the tile at once.
      kernels.few_winners(draws, kTile, winners.anchors(), winners.size(), tile);
    } else {
      SplitDials(draws, kTile, dials);
      if (winners.sorted()) {
        for (size_t i = 0; i < 4 * kTile; ++i)
          tile[i] = static_cast<uint32_t>(winners.OfSorted(dials[i]));
      } else {
        for (size_t i = 0; i < 4 * kTile; ++i)
          tile[i] = static_cast<uint32_t>(winners.Of(dials[i]));
      }
    }
    visit(g0, kTile, static_cast<const uint32_t*>(tile));
  }
}

template <Model M, typename Visit>
void ForEachGroupWinners(PcgGenerator& pcg, const Winners& winners, Visit&& visit) {
  ForEachTileWinners<M>(pcg, winners, [&](size_t g0, size_t groups, const uint32_t* tile) {
    for (size_t j = 0; j < groups; ++j) visit(static_cast<int32_t>(4 * (g0 + j)), tile + 4 * j);
  });
}

// Up to Kernels::choose_pays members, a tile is gathered by Kernels::choose,
// one streaming pass per member; past it, segment by segment.

// Rule 2 for one model: each dial goes to the member of the first anchor at
// or above it, or keeps the buffer's offset past the last anchor.
template <Model M>
void AccumulateSetOf(uint8_t* buf, PcgGenerator& pcg, const std::vector<const uint8_t*>& cores,
                     const std::vector<uint16_t>& anchors) {
  using P = PackingOf<M>;
  const Winners winners(anchors);
  const size_t n = anchors.size();
  // The identity's offsets are zeros; the lane reads below need a buffer.
  std::vector<const uint8_t*> sources(cores);
  std::vector<uint8_t> zeros;
  for (const uint8_t*& source : sources) {
    if (source != nullptr) continue;
    if (zeros.empty()) zeros.assign(static_cast<size_t>(ModelTraits<M>::kTotalBytes), 0);
    source = zeros.data();
  }
  const Kernels& kernels = KernelsFor(M);
  if (n <= kernels.choose_pays) {
    ForEachTileWinners<M>(pcg, winners, [&](size_t g0, size_t groups, const uint32_t* tile) {
      kernels.choose(buf, sources.data(), n, tile, g0, groups);
    });
    return;
  }
  uint32_t current[4];
  auto pick = [&](auto k, int32_t seg, size_t w) {
    if constexpr (P::kWholeLanes) {
      const size_t lane = static_cast<size_t>(seg) + k.value;
      if (w < n) P::SetLane(buf, lane, P::GetLane(sources[w], lane));
    } else {
      if (w < n) current[k.value] = P::template GetInGroup<k.value>(sources[w], seg);
    }
  };
  ForEachGroupWinners<M>(pcg, winners, [&](int32_t seg, const uint32_t* w) {
    if constexpr (!P::kWholeLanes) P::Get(buf, seg, current);
    pick(std::integral_constant<int, 0>(), seg, w[0]);
    pick(std::integral_constant<int, 1>(), seg, w[1]);
    pick(std::integral_constant<int, 2>(), seg, w[2]);
    pick(std::integral_constant<int, 3>(), seg, w[3]);
    if constexpr (!P::kWholeLanes) P::Set(buf, seg, current[0], current[1], current[2], current[3]);
  });
}

Status CheckSetShape(hv::Model model, size_t members, size_t weights) {
  if (!IsKnownModel(model)) return UnknownModelError();
  if (members == 0) return HV_FAILED_PRECONDITION("no members?");
  if (weights != members) {
    return HV_FAILED_PRECONDITION("members and weights mismatch: %d and %d",
                                  static_cast<int>(members), static_cast<int>(weights));
  }
  return base::OkStatus();
}

}  // namespace

StatusOr<int32_t> TotalLoad(int32_t age, int32_t multiple) {
  const int32_t total = WrapAdd(multiple, age);
  if (total <= 0) return HV_FAILED_PRECONDITION("total load %d not positive?", total);
  return total;
}

namespace {

Status AccumulateOneMarking(hv::Model model, uint8_t* buffer, PcgGenerator& pcg, int32_t age,
                            const uint8_t* observed, int32_t multiple, uint64_t* touched) {
  if (!IsKnownModel(model)) return UnknownModelError();
  HV_ASSIGN_OR_RETURN(int32_t total, TotalLoad(age, multiple));
  if (age == 0) {
    // The first observation is the whole content: no dial to draw.
    if (observed != nullptr) {
      std::memcpy(buffer, observed, static_cast<size_t>(OffsetsTotalByte(model)));
      if (touched != nullptr) {
        const size_t words = static_cast<size_t>(Cardinality(model)) / 64;
        std::fill(touched, touched + words, ~uint64_t{0});
      }
    }
    return base::OkStatus();
  }
  const uint16_t threshold =
      Low16(TruncateToInt32(static_cast<double>(multiple) / static_cast<double>(total) * 65535.0));
  DispatchModel(model, [&](auto m) {
    if (touched == nullptr) {
      AccumulateOneOf<decltype(m)::value, false>(buffer, pcg, observed, threshold, nullptr);
    } else {
      AccumulateOneOf<decltype(m)::value, true>(buffer, pcg, observed, threshold, touched);
    }
  });
  return base::OkStatus();
}

}  // namespace

Status AccumulateOne(hv::Model model, uint8_t* buffer, PcgGenerator& pcg, int32_t age,
                     const uint8_t* observed, int32_t multiple) {
  return AccumulateOneMarking(model, buffer, pcg, age, observed, multiple, nullptr);
}

Status AccumulateOneTouching(hv::Model model, uint8_t* buffer, PcgGenerator& pcg, int32_t age,
                             const uint8_t* observed, int32_t multiple, uint64_t* touched) {
  return AccumulateOneMarking(model, buffer, pcg, age, observed, multiple, touched);
}

StatusOr<std::vector<uint16_t>> SetAnchors(const std::vector<double>& weights, int32_t age,
                                           int32_t multiple) {
  HV_ASSIGN_OR_RETURN(int32_t total, TotalLoad(age, multiple));
  std::vector<uint16_t> anchors(weights.size());
  double running = 0.0;
  for (size_t i = 0; i < weights.size(); ++i) {
    running += weights[i] * static_cast<double>(multiple);
    anchors[i] = Low16(TruncateToInt32(running / static_cast<double>(total) * 65535.0));
  }
  return anchors;
}

Status SetWinners(hv::Model model, PcgGenerator& pcg, const std::vector<uint16_t>& anchors,
                  uint32_t* winners) {
  if (!IsKnownModel(model)) return UnknownModelError();
  if (anchors.size() > std::numeric_limits<uint32_t>::max()) {
    return HV_FAILED_PRECONDITION("too many members: %lld?",
                                  static_cast<long long>(anchors.size()));
  }
  DispatchModel(model, [&](auto m) {
    const Winners table(anchors);
    ForEachGroupWinners<decltype(m)::value>(pcg, table, [&](int32_t seg, const uint32_t* w) {
      for (int k = 0; k < 4; ++k) winners[seg + k] = w[k];
    });
  });
  return base::OkStatus();
}

Status AccumulateSet(hv::Model model, uint8_t* buffer, PcgGenerator& pcg, int32_t age,
                     const std::vector<const uint8_t*>& cores, const std::vector<double>& weights,
                     int32_t multiple) {
  HV_RETURN_IF_ERROR(CheckSetShape(model, cores.size(), weights.size()));
  HV_ASSIGN_OR_RETURN(std::vector<uint16_t> anchors, SetAnchors(weights, age, multiple));
  DispatchModel(model,
                [&](auto m) { AccumulateSetOf<decltype(m)::value>(buffer, pcg, cores, anchors); });
  return base::OkStatus();
}

StatusOr<std::vector<SparseSegmented>> MemberCores(hv::Model model,
                                                   const std::vector<HyperBinaryPtr>& members) {
  std::vector<SparseSegmented> cores;
  cores.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i] == nullptr) {
      return HV_FAILED_PRECONDITION("absent member %d?", static_cast<int>(i));
    }
    cores.push_back(members[i]->Core());
    if (cores[i].Model() != model) {
      return InconsistentModelError(model, cores[i].Model());
    }
  }
  return cores;
}

StatusOr<SparseSegmented> BundleCores(hv::Model model, PcgGenerator pcg,
                                      const std::vector<HyperBinaryPtr>& members,
                                      const std::vector<double>& weights) {
  HV_RETURN_IF_ERROR(CheckSetShape(model, members.size(), weights.size()));
  HV_ASSIGN_OR_RETURN(std::vector<SparseSegmented> kept, MemberCores(model, members));
  std::vector<const uint8_t*> cores(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) cores[i] = kept[i].packed().get();
  // A fresh accumulator: age 0 and a buffer of zeros, written in place and
  // handed to the result.
  const size_t size = static_cast<size_t>(OffsetsTotalByte(model));
  std::shared_ptr<uint8_t> bytes(new uint8_t[size](), std::default_delete<uint8_t[]>());
  HV_RETURN_IF_ERROR(AccumulateSet(model, bytes.get(), pcg, 0, cores, weights, 1));
  return SparseSegmented::FromPacked(model, std::move(bytes));
}

StatusOr<std::vector<int32_t>> BundleChoices(hv::Model model, PcgGenerator pcg,
                                             const std::vector<double>& weights) {
  HV_RETURN_IF_ERROR(CheckSetShape(model, weights.size(), weights.size()));
  HV_ASSIGN_OR_RETURN(std::vector<uint16_t> anchors, SetAnchors(weights, 0, 1));
  // The same walk as AccumulateSetOf's, through SetWinners.
  std::vector<uint32_t> winners(static_cast<size_t>(Cardinality(model)));
  HV_RETURN_IF_ERROR(SetWinners(model, pcg, anchors, winners.data()));
  return std::vector<int32_t>(winners.begin(), winners.end());
}

base::Status CheckBundleMembers(const std::vector<HyperBinaryPtr>& members) {
  if (members.empty()) return HV_FAILED_PRECONDITION("no members?");
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i] == nullptr) {
      return HV_FAILED_PRECONDITION("absent member %d?", static_cast<int>(i));
    }
    if (members[i]->Model() != members[0]->Model()) {
      return InconsistentModelError(members[0]->Model(), members[i]->Model());
    }
  }
  return base::OkStatus();
}

StatusOr<std::shared_ptr<Parcel>> Bundle(const Seed128& seed, base::List<HyperBinaryPtr> operands) {
  return NewParcel(hv::Domain::ByID(seed.High()), hv::Pod::BySeed(seed.Low()), std::move(operands));
}

StatusOr<std::shared_ptr<Parcel>> BundleSet(const Seed128& seed, HyperBinarySetPtr hbs) {
  return NewParcelWithParts(hv::Domain::ByID(seed.High()), hv::Pod::BySeed(seed.Low()),
                            std::move(hbs));
}

StatusOr<SparseSegmented> BundleDirect(const Seed128& seed,
                                       const std::vector<SparseSegmented>& operands) {
  std::vector<HyperBinaryPtr> members;
  members.reserve(operands.size());
  for (const SparseSegmented& v : operands) members.push_back(std::make_shared<SparseSegmented>(v));
  HV_RETURN_IF_ERROR(CheckBundleMembers(members));
  std::vector<double> weights(members.size(), 1.0 / static_cast<double>(members.size()));
  return BundleCores(members[0]->Model(), PcgGenerator(seed.High(), seed.Low()), members, weights);
}

}  // namespace hv
