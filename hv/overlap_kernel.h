// The overlap kernel: segments in which two packed buffers of one model
// hold equal offsets, specialised per model at compile time. Shared by the
// single-vector measure (hv/sparse_segmented.cc) and the block kernels
// (hv/block_ops.cc), so that both count alike.
#ifndef HV_OVERLAP_KERNEL_H_
#define HV_OVERLAP_KERNEL_H_

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "hv/bit_ops.h"
#include "hv/model.h"

namespace hv {

// Segments of one group whose offsets are equal, given the XOR of the two
// packed groups.
template <int S>
inline int32_t EqualFields(uint64_t x) {
  constexpr uint64_t kMask = (uint64_t{1} << S) - 1;
  return ((x & kMask) == 0) + (((x >> S) & kMask) == 0) + (((x >> (2 * S)) & kMask) == 0) +
         (((x >> (3 * S)) & kMask) == 0);
}

// The number of segments in which two packed buffers of model M hold
// equal offsets; a null buffer is the identity (all offsets 0).
template <Model M>
int32_t OverlapKernel(const uint8_t* a, const uint8_t* b) {
  using P = PackingOf<M>;
  constexpr int S = ModelTraits<M>::kSparsityOffset;
  constexpr size_t kSegments = ModelTraits<M>::kSegments;
  constexpr size_t kGroups = kSegments / 4;
  if (a == nullptr && b == nullptr) return ModelTraits<M>::kSegments;
  if (a == nullptr) std::swap(a, b);
  int32_t count = 0;
  if constexpr (P::kWholeLanes) {
    // Offsets are equal exactly when their lanes are, in either byte order.
    using Lane = std::conditional_t<S == 8, uint8_t, uint16_t>;
    auto lane = [](const uint8_t* buf, size_t i) {
      Lane v;
      std::memcpy(&v, buf + i * sizeof(Lane), sizeof(Lane));
      return v;
    };
    if (b == nullptr) {
      for (size_t i = 0; i < kSegments; ++i) count += lane(a, i) == 0;
    } else {
      for (size_t i = 0; i < kSegments; ++i) count += lane(a, i) == lane(b, i);
    }
  } else {
    for (size_t g = 0; g < kGroups; ++g) {
      uint64_t x = P::LoadGroup(a, g) ^ (b ? P::LoadGroup(b, g) : 0);
      count += EqualFields<S>(x);
    }
  }
  return count;
}

}  // namespace hv

#endif  // HV_OVERLAP_KERNEL_H_
