#include "hv/core/pcg.h"

#include <cinttypes>
#include <cstdio>

#include "hv/simd/pcg_fill.h"
#include "hv/simd/simd.h"

namespace hv {

namespace {

constexpr char kStatePrefix[] = "pcg:";
constexpr size_t kPrefixBytes = sizeof(kStatePrefix) - 1;

void PutBigEndian(uint64_t v, std::string& out) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

uint64_t GetBigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
  return v;
}

}  // namespace

// One indirect call a fill: below the vector fills' minimum, the portable
// fill is faster than setting up their lanes.
void PcgGenerator::Fill(uint64_t* out, size_t n) {
  const SimdTarget target = n < kPcgVectorFillMinimum ? SimdTarget::kPortable : ActiveSimdTarget();
  const PcgWords after = PcgFillFor(target)(PcgWords{StateHigh(), StateLow()}, out, n);
  state_ = (State{after.high} << 64) | after.low;
}

// Brown's jump-ahead for a linear congruential generator ("Random Number
// Generation with Arbitrary Strides", 1994). One step is the affine map
// s -> M s + C; 2^k steps compose to another affine map, found by squaring:
// (M, C) -> (M^2, (M + 1) C). Walking the bits of delta and composing the
// maps of the set bits gives the map of delta steps. All arithmetic is
// modulo 2^128, which unsigned 128-bit wrapping provides.
void PcgGenerator::Advance(uint64_t delta_high, uint64_t delta_low) {
  State delta = (State{delta_high} << 64) | delta_low;
  State step_mult = kMultiplier, step_plus = kIncrement;
  State acc_mult = 1, acc_plus = 0;
  while (delta != 0) {
    if (delta & 1) {
      acc_mult *= step_mult;
      acc_plus = acc_plus * step_mult + step_plus;
    }
    step_plus = (step_mult + 1) * step_plus;
    step_mult *= step_mult;
    delta >>= 1;
  }
  state_ = acc_mult * state_ + acc_plus;
}

std::string PcgGenerator::MarshalState() const {
  std::string out;
  out.reserve(kStateBytes);
  out.append(kStatePrefix, kPrefixBytes);
  PutBigEndian(StateHigh(), out);
  PutBigEndian(StateLow(), out);
  return out;
}

base::StatusOr<PcgGenerator> PcgGenerator::UnmarshalState(std::string_view bytes) {
  if (bytes.size() != kStateBytes || bytes.substr(0, kPrefixBytes) != kStatePrefix) {
    return HV_FAILED_PRECONDITION("invalid rng_state?");
  }
  return PcgGenerator(GetBigEndian(bytes.substr(kPrefixBytes, 8)),
                      GetBigEndian(bytes.substr(kPrefixBytes + 8, 8)));
}

std::string Seed128::String() const {
  char text[64];
  std::snprintf(text, sizeof text, "Seed{0x%016" PRIx64 ", 0x%016" PRIx64 "}", high_, low_);
  return text;
}

}  // namespace hv
