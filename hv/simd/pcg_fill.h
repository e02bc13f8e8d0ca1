// Filling a buffer with the outputs of a PCG stream (hv/core/pcg.h), once per
// SIMD target (hv/simd/simd.h).
//
// Every random vector and every bundle's dials come from these fills, a
// tile of draws at a time, so they are the one place where the stream is
// computed in bulk. Each target computes exactly the outputs of
// PcgGenerator::Uint64(): the vector targets keep several copies of the
// stream in the lanes of their registers, each copy stepping over the
// draws of the others, and store the outputs in stream order.
#ifndef HV_SIMD_PCG_FILL_H_
#define HV_SIMD_PCG_FILL_H_

#include <cstddef>
#include <cstdint>

#include "hv/simd/simd.h"

namespace hv {

// The 128-bit state of a stream as its two words.
struct PcgWords {
  uint64_t high;
  uint64_t low;
};

// Writes to out[0..n) the n outputs that n calls of Uint64() would draw
// from a generator in state `state`, and answers the state those calls
// leave (for n = 0, `state` itself). out holds at least n words and is
// written nowhere else. Keeps nothing between calls; safe on any number of
// threads at once.
using PcgFillFunction = PcgWords (*)(PcgWords state, uint64_t* out, size_t n);

// The fill of `target`, which must be available on this machine. The
// portable fill steps four interleaved copies of the stream in 128-bit
// scalar arithmetic; so does a target whose vectors do not beat it.
PcgFillFunction PcgFillFor(SimdTarget target);

// Below this many draws the vector fills do not repay setting up their
// lanes, and PcgGenerator::Fill takes the portable fill.
inline constexpr size_t kPcgVectorFillMinimum = 32;

}  // namespace hv

#endif  // HV_SIMD_PCG_FILL_H_
