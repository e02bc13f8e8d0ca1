#include "hv/simd/pcg_fill.h"

#include <cstring>

#include "hv/core/pcg.h"
#include "hv/simd/simd_config.h"

#if HV_SIMD_X86
#include <immintrin.h>
#endif

namespace hv {
namespace {

using State = PcgGenerator::State;
constexpr State kM = PcgGenerator::kMultiplier;
constexpr State kI = PcgGenerator::kIncrement;

State ToState(PcgWords w) { return (State{w.high} << 64) | w.low; }
PcgWords ToWords(State s) {
  return PcgWords{static_cast<uint64_t>(s >> 64), static_cast<uint64_t>(s)};
}

// The map s -> s * m + c that `steps` steps of the stream compose to,
// in words: m = M^steps, c = I (M^(steps-1) + ... + M + 1).
struct AffineWords {
  uint64_t m_high, m_low, c_high, c_low;
};

constexpr AffineWords MapOf(size_t steps) {
  State m = 1, c = 0;
  for (size_t k = 0; k < steps; ++k) {
    m *= kM;
    c = c * kM + kI;
  }
  return AffineWords{static_cast<uint64_t>(m >> 64), static_cast<uint64_t>(m),
                     static_cast<uint64_t>(c >> 64), static_cast<uint64_t>(c)};
}

// The maps of 1, 2, ..., kMostLanes draws, at index 0, 1, ...: what sets
// the lanes of the vector fills apart at their start.
constexpr size_t kMostLanes = 16;
struct LaneTable {
  uint64_t m_high[kMostLanes], m_low[kMostLanes], c_high[kMostLanes], c_low[kMostLanes];
};

constexpr LaneTable MakeLaneTable() {
  LaneTable t{};
  for (size_t k = 0; k < kMostLanes; ++k) {
    const AffineWords w = MapOf(k + 1);
    t.m_high[k] = w.m_high;
    t.m_low[k] = w.m_low;
    t.c_high[k] = w.c_high;
    t.c_low[k] = w.c_low;
  }
  return t;
}

constexpr LaneTable kLaneMaps = MakeLaneTable();

// Four interleaved copies of the stream, each stepping four draws at a
// time: the 128-bit products of the four are independent, so the scalar
// multiplier works on them back to back instead of waiting on one serial
// chain.
PcgWords FillPortable(PcgWords start, uint64_t* out, size_t n) {
  constexpr AffineWords kFour = MapOf(4);
  constexpr State kM4 = (State{kFour.m_high} << 64) | kFour.m_low;
  constexpr State kI4 = (State{kFour.c_high} << 64) | kFour.c_low;
  State state = ToState(start);
  size_t i = 0;
  if (n >= 8) {
    State s0 = state * kM + kI;
    State s1 = s0 * kM + kI;
    State s2 = s1 * kM + kI;
    State s3 = s2 * kM + kI;
    for (;;) {
      out[i] = PcgGenerator::Output(s0);
      out[i + 1] = PcgGenerator::Output(s1);
      out[i + 2] = PcgGenerator::Output(s2);
      out[i + 3] = PcgGenerator::Output(s3);
      state = s3;
      i += 4;
      if (i + 4 > n) break;
      s0 = s0 * kM4 + kI4;
      s1 = s1 * kM4 + kI4;
      s2 = s2 * kM4 + kI4;
      s3 = s3 * kM4 + kI4;
    }
  }
  for (; i < n; ++i) {
    state = state * kM + kI;
    out[i] = PcgGenerator::Output(state);
  }
  return ToWords(state);
}

}  // namespace
}  // namespace hv

// As in hv/simd/kernels.cc: functions inlined into the fill take its target,
// and nothing compiled here for a wide target runs before the processor has
// been asked (PcgFillFor answers the AVX-512 fill only for a target that
// hv/simd/simd.cc found).
//
// There is no AVX2 fill: without a 64-bit multiplication, the products come
// from four to six 32-bit pieces each, and four 64-bit lanes of those did no
// better than the scalar multiplier's one 128-bit product at a time.
#if HV_SIMD_X86
HV_SIMD_TARGET_BEGIN(HV_SIMD_AVX512_FEATURES)
#if !defined(__clang__)
// GCC 12 takes the undefined pass-through operand of the unmasked AVX-512
// intrinsics for an uninitialised read (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace hv {
namespace {
namespace pcg_avx512 {

// Sixteen copies of the stream, in two registers of eight 64-bit lanes
// stepped side by side, so that one's long multiplications overlap the
// other's. Lane k of the first register holds the stream's state after
// k + 1 draws, lane k of the second after 8 + k + 1; every step moves each
// lane 16 draws on, and the outputs of step j are draws 16 j to 16 j + 15,
// in order.
//
// The fill is bound by the count of its vector operations (about 37 per
// eight draws, the 64-bit multiplies counting three), not by their
// latency. The 512-bit multiplies and shifts share one port, so the
// shifts are done as dword and byte shuffles, which run on another.
using V = __m512i;
constexpr size_t kLanes = 8;
constexpr size_t kStep = 2 * kLanes;
static_assert(kStep <= kMostLanes, "the lane table holds the maps of the first draws");

// x >> 32 and x >> 48 in each lane, and its low 32 bits.
inline V High32(V x) { return _mm512_maskz_shuffle_epi32(0x5555, x, _MM_PERM_CDAB); }
inline V High16(V x) {
  const V order = _mm512_broadcast_i32x4(
      _mm_setr_epi8(6, 7, -1, -1, -1, -1, -1, -1, 14, 15, -1, -1, -1, -1, -1, -1));
  return _mm512_shuffle_epi8(x, order);
}
inline V Low32(V x) { return _mm512_maskz_mov_epi32(0x5555, x); }

// A 128-bit affine map s -> s * m + c, one per lane.
struct Affine {
  V m_high, m_low, c_high, c_low;
};

// The same map in every lane.
inline Affine Broadcast(const AffineWords& w) {
  return Affine{_mm512_set1_epi64(static_cast<long long>(w.m_high)),
                _mm512_set1_epi64(static_cast<long long>(w.m_low)),
                _mm512_set1_epi64(static_cast<long long>(w.c_high)),
                _mm512_set1_epi64(static_cast<long long>(w.c_low))};
}

// The maps of first + 1, ..., first + 8 draws, one a lane.
inline Affine LaneMaps(size_t first) {
  return Affine{
      _mm512_loadu_si512(kLaneMaps.m_high + first), _mm512_loadu_si512(kLaneMaps.m_low + first),
      _mm512_loadu_si512(kLaneMaps.c_high + first), _mm512_loadu_si512(kLaneMaps.c_low + first)};
}

// (high:low) <- (high:low) * m + c modulo 2^128. The low words' full
// 64 x 64 -> 128 bit product, plus c's low word, is built from four
// 32 x 32 -> 64 bit pieces (Hacker's Delight's mulhu) with c's two halves
// added where they fit, which leaves no carry to find; the high words only
// meet the other operand's low word, modulo 2^64.
inline void Step(V& high, V& low, const Affine& a) {
  const V low1 = _mm512_shuffle_epi32(low, _MM_PERM_CDAB);  // mul_epu32 reads the low dword
  const V m1 = _mm512_shuffle_epi32(a.m_low, _MM_PERM_CDAB);
  const V p00 = _mm512_mul_epu32(low, a.m_low);
  const V p01 = _mm512_mul_epu32(low, m1);
  const V p10 = _mm512_mul_epu32(low1, a.m_low);
  const V p11 = _mm512_mul_epu32(low1, m1);
  // No sum passes 2^64: a piece is at most (2^32 - 1)^2 = 2^64 - 2^33 + 1,
  // and at most two 32-bit values join it.
  const V q = _mm512_add_epi64(p00, Low32(a.c_low));
  const V t = _mm512_add_epi64(_mm512_add_epi64(p10, High32(q)), High32(a.c_low));
  const V w = _mm512_add_epi64(p01, Low32(t));
  const V high_sum =
      _mm512_add_epi64(_mm512_add_epi64(_mm512_add_epi64(p11, High32(t)), High32(w)),
                       _mm512_add_epi64(_mm512_mullo_epi64(low, a.m_high), a.c_high));
  // w's low dword above q's.
  low = _mm512_mask_shuffle_epi32(q, 0xAAAA, w, _MM_PERM_CDAB);
  high = _mm512_add_epi64(high_sum, _mm512_mullo_epi64(high, a.m_low));
}

// DXSM's output of each lane's state (PcgGenerator::Output).
inline V Output(V high, V low) {
  V x = _mm512_xor_si512(high, High32(high));
  x = _mm512_mullo_epi64(
      x, _mm512_set1_epi64(static_cast<long long>(PcgGenerator::kOutputMultiplier)));
  x = _mm512_xor_si512(x, High16(x));
  return _mm512_mullo_epi64(x, _mm512_or_si512(low, _mm512_set1_epi64(1)));
}

PcgWords Fill(PcgWords state, uint64_t* out, size_t n) {
  if (n == 0) return state;
  // Both registers start from the given state, each lane moved on by its
  // own map, then step by the map of kStep draws.
  V high0 = _mm512_set1_epi64(static_cast<long long>(state.high));
  V low0 = _mm512_set1_epi64(static_cast<long long>(state.low));
  V high1 = high0, low1 = low0;
  Step(high0, low0, LaneMaps(0));
  Step(high1, low1, LaneMaps(kLanes));
  constexpr AffineWords kJump = MapOf(kStep);
  const Affine jump = Broadcast(kJump);
  size_t i = 0;
  while (n - i > kStep) {
    _mm512_storeu_si512(out + i, Output(high0, low0));
    _mm512_storeu_si512(out + i + kLanes, Output(high1, low1));
    i += kStep;
    Step(high0, low0, jump);
    Step(high1, low1, jump);
  }
  // The last step, whole or not, goes through local buffers: its outputs
  // up to the end, and the state of its last draw.
  alignas(64) uint64_t draws[kStep], highs[kStep], lows[kStep];
  _mm512_store_si512(draws, Output(high0, low0));
  _mm512_store_si512(draws + kLanes, Output(high1, low1));
  _mm512_store_si512(highs, high0);
  _mm512_store_si512(highs + kLanes, high1);
  _mm512_store_si512(lows, low0);
  _mm512_store_si512(lows + kLanes, low1);
  const size_t rest = n - i;
  std::memcpy(out + i, draws, rest * sizeof(uint64_t));
  return PcgWords{highs[rest - 1], lows[rest - 1]};
}

}  // namespace pcg_avx512
}  // namespace
}  // namespace hv
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
HV_SIMD_TARGET_END()
#endif  // HV_SIMD_X86

namespace hv {

PcgFillFunction PcgFillFor(SimdTarget target) {
  switch (target) {
#if HV_SIMD_X86
    case SimdTarget::kAvx512: return &pcg_avx512::Fill;
#endif
    default: return &FillPortable;
  }
}

}  // namespace hv
