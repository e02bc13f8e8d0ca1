#include "hv/ops/permute.h"

#include <cstring>

#include "hv/core/bit_ops.h"

namespace hv {

using base::StatusOr;

namespace {

// Turns the buffer by `bytes` bytes: the bytes [0, total - bytes) move to
// [bytes, total), the rest wrap round to the front. A shift that moves whole
// units of storage (lanes of the 8- and 16-bit models, groups of four in
// the others) is exactly this.
void RotateBytes(const uint8_t* in, size_t total, size_t bytes, uint8_t* out) {
  std::memcpy(out + bytes, in, total - bytes);
  std::memcpy(out, in + total - bytes, bytes);
}

template <Model M>
void PermuteOf(const uint8_t* in, int32_t k, uint8_t* out) {
  using P = PackingOf<M>;
  constexpr int32_t kSegments = ModelTraits<M>::kSegments;
  constexpr size_t kTotal = ModelTraits<M>::kTotalBytes;
  if constexpr (P::kWholeLanes) {
    // One segment is one lane of S / 8 bytes: every shift moves bytes.
    RotateBytes(in, kTotal, static_cast<size_t>(k) * (P::kBits / 8), out);
  } else {
    if (k % 4 == 0) {
      RotateBytes(in, kTotal, static_cast<size_t>(k / 4) * P::kStride, out);
      return;
    }
    // Output group g holds source segments 4g - k .. 4g - k + 3, which
    // start r = (-k) mod 4 segments into source group a and end in group
    // a + 1. The two groups side by side are eight offsets, 8S <= 112 bits
    // (S is 10, 12 or 14 here), the first one highest; the four wanted
    // ones lie 4 - r offsets above the bottom.
    using Wide = unsigned __int128;
    constexpr size_t kGroups = kSegments / 4;
    const int32_t start = (kSegments - k) % kSegments;  // source of segment 0
    const int shift = (4 - start % 4) * P::kBits;
    size_t a = static_cast<size_t>(start / 4);
    uint64_t low = P::LoadGroup(in, a) & P::kGroupMask;
    for (size_t g = 0; g < kGroups; ++g) {
      const size_t next = a + 1 == kGroups ? 0 : a + 1;
      const uint64_t high = low;
      low = P::LoadGroup(in, next) & P::kGroupMask;
      const Wide both = (Wide{high} << (4 * P::kBits)) | low;
      P::SetGroup(out, g, static_cast<uint64_t>(both >> shift) & P::kGroupMask);
      a = next;
    }
  }
}

}  // namespace

int32_t ShiftOf(hv::Model m, int64_t k) {
  const int64_t c = Cardinality(m);
  return static_cast<int32_t>(((k % c) + c) % c);
}

void PermutePacked(hv::Model m, const uint8_t* in, int64_t k, uint8_t* out) {
  const size_t total = static_cast<size_t>(OffsetsTotalByte(m));
  if (in == nullptr) {
    std::memset(out, 0, total);
    return;
  }
  const int32_t shift = ShiftOf(m, k);
  if (shift == 0) {
    std::memcpy(out, in, total);
    return;
  }
  DispatchModel(m, [&](auto model) { PermuteOf<decltype(model)::value>(in, shift, out); });
}

StatusOr<SparseSegmented> Permute(const SparseSegmented& x, int64_t k) {
  const hv::Model m = x.Model();
  if (!IsKnownModel(m)) return UnknownModelError();
  // The identity has every offset 0 and turns into itself; so does any
  // vector turned by a whole round.
  if (x.IsIdentity() || ShiftOf(m, k) == 0) return x;
  uint8_t* data = nullptr;
  PackedBytes bytes = NewPackedBytes(static_cast<size_t>(OffsetsTotalByte(m)), &data);
  PermutePacked(m, x.packed().get(), k, data);
  return SparseSegmented::FromPacked(m, std::move(bytes));
}

}  // namespace hv
