// Masks of segments: the segments a part of a split computation owns or
// touched, one bit per segment, and the copy of just those segments
// between packed buffers.
//
// A mask of a model is Cardinality(model) / 64 words (every model has a
// multiple of 64 segments); segment s is bit s % 64 of word s / 64. Partial
// bundles (hv/split/bundle_plan.h) and learner parts (hv/split/learner_part.h) carry
// one next to their packed offsets and merge by these functions.
//
// The functions keep no state; buffers and masks belong to the caller.
#ifndef HV_SPLIT_SEGMENT_MASK_H_
#define HV_SPLIT_SEGMENT_MASK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/status.h"
#include "hv/core/model.h"

namespace hv {

// The number of 64-bit words of a mask of `model`; 0 for an unknown model.
size_t MaskWords(hv::Model model);

// Whether segment `s` is set in `mask`.
inline bool MaskHas(const std::vector<uint64_t>& mask, size_t s) {
  return (mask[s / 64] >> (s % 64)) & 1u;
}
inline void MaskSet(std::vector<uint64_t>& mask, size_t s) {
  mask[s / 64] |= uint64_t{1} << (s % 64);
}

// The number of segments set.
int64_t MaskCount(const std::vector<uint64_t>& mask);

// The first segment set in both masks (of equal length), or -1.
int64_t FirstCommonSegment(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// Overwrites, in the packed buffer `dst` of `model`, the offsets of the
// segments set in `mask` with those of `src`; the other segments keep
// theirs. Both buffers hold OffsetsTotalByte(model) bytes and the mask
// MaskWords(model) words. Fails with "unknown model" only.
base::Status CopyMaskedSegments(hv::Model model, const std::vector<uint64_t>& mask,
                                const uint8_t* src, uint8_t* dst);

}  // namespace hv

#endif  // HV_SPLIT_SEGMENT_MASK_H_
