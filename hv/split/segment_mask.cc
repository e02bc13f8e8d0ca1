#include "hv/split/segment_mask.h"

#include "hv/core/bit_ops.h"
#include "hv/core/sparse_segmented.h"

namespace hv {

size_t MaskWords(hv::Model model) {
  if (!IsKnownModel(model)) return 0;
  return static_cast<size_t>(Cardinality(model)) / 64;
}

int64_t MaskCount(const std::vector<uint64_t>& mask) {
  int64_t n = 0;
  for (uint64_t word : mask) n += __builtin_popcountll(word);
  return n;
}

int64_t FirstCommonSegment(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const uint64_t both = a[i] & b[i];
    if (both != 0) return static_cast<int64_t>(i * 64 + __builtin_ctzll(both));
  }
  return -1;
}

namespace {

// Group by group: a whole group is copied when the mask has all four of its
// bits (the common case for a part that owns a large share), otherwise the
// marked segments are patched one at a time.
template <Model M>
void CopyMaskedOf(const std::vector<uint64_t>& mask, const uint8_t* src, uint8_t* dst) {
  using P = PackingOf<M>;
  constexpr int32_t kSegments = ModelTraits<M>::kSegments;
  uint32_t from[4], to[4];
  for (int32_t seg = 0; seg < kSegments; seg += 4) {
    const unsigned bits =
        static_cast<unsigned>(mask[static_cast<size_t>(seg) / 64] >> (seg % 64)) & 0xFu;
    if (bits == 0) continue;
    P::Get(src, seg, from);
    if (bits == 0xFu) {
      P::Set(dst, seg, from[0], from[1], from[2], from[3]);
      continue;
    }
    P::Get(dst, seg, to);
    for (int k = 0; k < 4; ++k) {
      if ((bits >> k) & 1u) to[k] = from[k];
    }
    P::Set(dst, seg, to[0], to[1], to[2], to[3]);
  }
}

}  // namespace

base::Status CopyMaskedSegments(hv::Model model, const std::vector<uint64_t>& mask,
                                const uint8_t* src, uint8_t* dst) {
  if (!IsKnownModel(model)) return UnknownModelError();
  DispatchModel(model, [&](auto m) { CopyMaskedOf<decltype(m)::value>(mask, src, dst); });
  return base::OkStatus();
}

}  // namespace hv
