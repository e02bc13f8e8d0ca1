// Seeds and the PCG random stream.
//
// Every vector that is not built from other vectors is drawn from a stream
// whose seed is fixed by names, words or numbers, and the same seed must give
// the same vector on every machine. The generator is therefore pinned down
// exactly: PCG with a 128-bit linear congruential state and the DXSM output
// function, seeded by setting the state directly.
#ifndef HV_CORE_PCG_H_
#define HV_CORE_PCG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace hv {

// A 128-bit LCG state advanced once before every output, which is computed
// from the new state (so even the zero seed yields a nonzero first output).
// Mutable and unsynchronised: one stream must not be drawn from two threads
// at once.
class PcgGenerator {
 public:
  // Length of the serialised state: "pcg:", then hi and lo big-endian.
  static constexpr size_t kStateBytes = 20;

  // The state 0:0.
  PcgGenerator() = default;
  // Sets the state to hi:lo as it is; no scrambling, no warm-up draw.
  PcgGenerator(uint64_t hi, uint64_t lo) : state_((State{hi} << 64) | lo) {}

  // Advances the state and answers the next 64-bit output.
  uint64_t Uint64() {
    state_ = state_ * kMultiplier + kIncrement;
    return Output(state_);
  }

  // Writes the next n outputs to out[0..n), exactly as n calls of Uint64()
  // would, and leaves the state where they would. Runs on the active SIMD
  // target (hv/simd/simd.h, hv/simd/pcg_fill.h): several copies of the stream side by
  // side, each stepping over the others' draws; every target writes the
  // same outputs.
  void Fill(uint64_t* out, size_t n);

  // Moves the stream forward by `delta` draws without computing them: the
  // state becomes exactly what `delta` calls of Uint64() would leave, in
  // O(log delta) steps (at most 128 squarings). The distance is the 128-bit
  // number delta_high:delta_low and counts modulo 2^128, the period of the
  // state: a distance of 0 (or 2^128) changes nothing, and 2^128 - 1 steps
  // back by one. Splitting a stream is advancing copies of it to disjoint
  // starting points: copy k advanced by k x n draws its own n values.
  void Advance(uint64_t delta_high, uint64_t delta_low);
  void Advance(uint64_t delta) { Advance(0, delta); }

  // The current state; a generator built from these continues the stream.
  uint64_t StateHigh() const { return static_cast<uint64_t>(state_ >> 64); }
  uint64_t StateLow() const { return static_cast<uint64_t>(state_); }

  // The kStateBytes-record of the state kept in saved learners.
  std::string MarshalState() const;
  // Rebuilds a generator from MarshalState()'s form; anything that is not
  // exactly kStateBytes bytes starting with "pcg:" fails with
  // FailedPrecondition "invalid rng_state?".
  static base::StatusOr<PcgGenerator> UnmarshalState(std::string_view bytes);

  friend bool operator==(const PcgGenerator& a, const PcgGenerator& b) {
    return a.state_ == b.state_;
  }
  friend bool operator!=(const PcgGenerator& a, const PcgGenerator& b) { return !(a == b); }

  // The definition of the stream, for the code that computes it in other
  // ways (hv/simd/pcg_fill.cc): the state steps as s -> s * kMultiplier +
  // kIncrement modulo 2^128, and each output is Output() of the state just
  // stepped to.
  using State = unsigned __int128;
  static constexpr State kMultiplier = (State{0x2360ED051FC65DA4ULL} << 64) | 0x4385DF649FCCF645ULL;
  static constexpr State kIncrement = (State{0x5851F42D4C957F2DULL} << 64) | 0x14057B7EF767814FULL;
  // DXSM's odd constant for the high half.
  static constexpr uint64_t kOutputMultiplier = 0xDA942042E4DD58B5ULL;

  // The output of a state just stepped to.
  static uint64_t Output(State state) {
    uint64_t x = static_cast<uint64_t>(state >> 64);
    x ^= x >> 32;
    x *= kOutputMultiplier;
    x ^= x >> 48;
    x *= static_cast<uint64_t>(state) | 1;
    return x;
  }

 private:
  State state_ = 0;
};

// A generator seed: the high and low words of the initial PCG state. For an
// atomic vector these are the domain id and the pod seed.
class Seed128 {
 public:
  constexpr Seed128() = default;
  constexpr Seed128(uint64_t high, uint64_t low) : high_(high), low_(low) {}

  constexpr uint64_t High() const { return high_; }
  constexpr uint64_t Low() const { return low_; }
  constexpr bool IsZero() const { return high_ == 0 && low_ == 0; }
  // A fresh generator whose state is high:low.
  PcgGenerator NewPCG() const { return PcgGenerator(high_, low_); }
  // "Seed{0x%016x, 0x%016x}" with the high then the low word.
  std::string String() const;

  friend constexpr bool operator==(const Seed128& a, const Seed128& b) {
    return a.high_ == b.high_ && a.low_ == b.low_;
  }
  friend constexpr bool operator!=(const Seed128& a, const Seed128& b) { return !(a == b); }

 private:
  uint64_t high_ = 0;
  uint64_t low_ = 0;
};

constexpr Seed128 NewSeed128(uint64_t high, uint64_t low) { return Seed128(high, low); }
constexpr Seed128 Seed128Zero() { return Seed128(); }

}  // namespace hv

#endif  // HV_CORE_PCG_H_
