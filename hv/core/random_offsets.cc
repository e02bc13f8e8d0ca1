#include "hv/core/random_offsets.h"

#include <cassert>

#include "hv/core/pcg.h"
#include "hv/simd/kernels.h"

namespace hv {

void RandomOffsetsInto(Model m, uint64_t high, uint64_t low, int64_t exponent, uint8_t* out) {
  assert(IsKnownModel(m));
  // Offsets are reduced modulo 2^s <= 2^16, so multiplying the fields by the
  // exponent's low 32 bits in 32-bit arithmetic gives the exact result. For
  // a negative exponent this is the same as multiplying by the magnitude and
  // negating, modulo 2^s.
  const uint32_t factor = static_cast<uint32_t>(static_cast<uint64_t>(exponent));
  DispatchModel(m, [&](auto model) {
    constexpr Model M = decltype(model)::value;
    constexpr size_t kGroups = static_cast<size_t>(ModelTraits<M>::kSegments) / 4;
    constexpr size_t kStride = static_cast<size_t>(ModelTraits<M>::kStride);
    // Draws are made a tile at a time (hv/core/pcg.h's Fill), then packed by the
    // active target's kernel: a tile of 2 KiB stays in the first-level
    // cache between the two.
    constexpr size_t kTile = kGroups < 256 ? kGroups : 256;
    const Kernels& kernels = KernelsFor(M);
    uint64_t draws[kTile];
    PcgGenerator rng(high, low);
    for (size_t g0 = 0; g0 < kGroups; g0 += kTile) {
      rng.Fill(draws, kTile);
      kernels.pack_draws(draws, kTile, factor, out + g0 * kStride);
    }
  });
}

PackedBytes RandomOffsets(Model m, uint64_t high, uint64_t low, int64_t exponent) {
  if (exponent == 0) return nullptr;
  uint8_t* out;
  PackedBytes buffer = NewPackedBytesForOverwrite(static_cast<size_t>(OffsetsTotalByte(m)), &out);
  RandomOffsetsInto(m, high, low, exponent, out);
  return buffer;
}

}  // namespace hv
