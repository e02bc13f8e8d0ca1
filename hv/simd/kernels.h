// The hot loops over whole packed buffers, one set per model and SIMD
// target (hv/simd/simd.h): binding, raising to a power, counting equal
// offsets, a bundle's winners and the packing of a random vector's draws.
// Everything above them (vectors, knots, blocks) calls them through
// KernelsFor(), which answers the set of the active target.
//
// Every buffer holds OffsetsTotalByte(m) bytes in the layout of
// hv/core/bit_ops.h and none is null (the identity is the caller's business).
// The kernels keep no state, allocate nothing on the heap and may run on
// any number of threads at once; outputs may not overlap inputs.
#ifndef HV_SIMD_KERNELS_H_
#define HV_SIMD_KERNELS_H_

#include <cstddef>
#include <cstdint>

#include "hv/core/model.h"
#include "hv/simd/simd.h"

namespace hv {

struct Kernels {
  // out = the offset-wise sum modulo 2^s of the n >= 1 buffers `in`.
  void (*bind)(uint8_t* out, const uint8_t* const* in, size_t n);
  // out = every offset of `in` times f, modulo 2^s (f is the power's low 32
  // bits; the power -1 is the inverse).
  void (*raise)(const uint8_t* in, uint32_t f, uint8_t* out);
  // The number of segments in which a and b hold equal offsets.
  int32_t (*overlap)(const uint8_t* a, const uint8_t* b);
  // The number of zero offsets of a (its overlap with the identity).
  int32_t (*zeros)(const uint8_t* a);
  // out[r] = overlap(query, row r) for the n rows stored one after another
  // at `rows`.
  void (*overlap_rows)(const uint8_t* query, const uint8_t* rows, size_t n, int32_t* out);
  // Each segment of groups [first_group, first_group + groups) of `out`
  // takes the offset of in[w] in the same segment, w = winners[i] for the
  // range's i-th segment; a segment whose winner is n or more keeps its
  // own. groups <= kMaxChooseGroups, n <= kMaxChooseInputs; every in[k]
  // is a whole buffer.
  void (*choose)(uint8_t* out, const uint8_t* const* in, size_t n, const uint32_t* winners,
                 size_t first_group, size_t groups);
  // The winners of the dials of `groups` draws (a draw's 16-bit fields,
  // most significant first, are its group's four dials): winners[i] = the
  // number of the n <= kMaxFewAnchors anchors below dial i.
  void (*few_winners)(const uint64_t* draws, size_t groups, const uint16_t* anchors, size_t n,
                      uint32_t* winners);
  // The `groups` groups of a random vector (hv/core/random_offsets.h) that start
  // at out, from one draw each: group g's offsets are the four 16-bit
  // fields of draws[g], most significant first, times f, modulo 2^s (f is
  // the exponent's low 32 bits). Writes exactly groups * s / 2 bytes.
  void (*pack_draws)(const uint64_t* draws, size_t groups, uint32_t f, uint8_t* out);
  // Up to how many anchors few_winners beats a search per dial, and up to
  // how many inputs choose beats a load per segment from the winning input,
  // on this target (narrow vectors pay more for each pass).
  size_t few_winners_pays;
  size_t choose_pays;
};

// The most groups and inputs one call of Kernels::choose takes.
inline constexpr size_t kMaxChooseGroups = 256;
inline constexpr size_t kMaxChooseInputs = 255;
// The most anchors Kernels::few_winners takes.
inline constexpr size_t kMaxFewAnchors = 255;

// The kernels of model m (a known model) on the active target.
const Kernels& KernelsFor(Model m);
// The kernels of model m on `target`, which must be available.
const Kernels& KernelsFor(Model m, SimdTarget target);

}  // namespace hv

#endif  // HV_SIMD_KERNELS_H_
