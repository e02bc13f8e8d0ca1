#include "hv/random_offsets.h"

#include <cassert>
#include <memory>
#include <type_traits>
#include <vector>

#include "hv/pcg.h"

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
    using Traits = ModelTraits<M>;
    PcgGenerator rng(high, low);
    for (int32_t seg = 0; seg < Traits::kSegments; seg += 4) {
      const uint64_t v = rng.Uint64();
      PackingOf<M>::Set(out, seg, static_cast<uint32_t>(v >> 48) * factor,
                        static_cast<uint32_t>((v >> 32) & 0xFFFF) * factor,
                        static_cast<uint32_t>((v >> 16) & 0xFFFF) * factor,
                        static_cast<uint32_t>(v & 0xFFFF) * factor);
    }
  });
}

PackedBytes RandomOffsets(Model m, uint64_t high, uint64_t low, int64_t exponent) {
  if (exponent == 0) return nullptr;
  uint8_t* out;
  PackedBytes buffer = NewPackedBytes(static_cast<size_t>(OffsetsTotalByte(m)), &out);
  RandomOffsetsInto(m, high, low, exponent, out);
  return buffer;
}

}  // namespace hv
