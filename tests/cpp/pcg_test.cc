#include "hv/core/pcg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hv/simd/pcg_fill.h"
#include "hv/simd/simd.h"

namespace hv {
namespace {

// The generator as it is described in 64-bit words: the state product
// assembled from partial products with the carry handled by hand. Serves as
// an independent check of the 128-bit arithmetic on states whose words are
// near overflow.
struct WordwisePcg {
  uint64_t hi, lo;

  uint64_t Next() {
    const uint64_t mhi = 0x2360ED051FC65DA4ULL, mlo = 0x4385DF649FCCF645ULL;
    const uint64_t ihi = 0x5851F42D4C957F2DULL, ilo = 0x14057B7EF767814FULL;
    // lo * mlo as a full 128-bit product from 32-bit halves.
    const uint64_t a1 = lo >> 32, a0 = lo & 0xFFFFFFFF, b1 = mlo >> 32, b0 = mlo & 0xFFFFFFFF;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFF) + (p10 & 0xFFFFFFFF);
    const uint64_t prod_hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    const uint64_t prod_lo = (mid << 32) | (p00 & 0xFFFFFFFF);
    uint64_t new_hi = prod_hi + hi * mlo + lo * mhi;
    uint64_t new_lo = prod_lo + ilo;
    new_hi += ihi + (new_lo < prod_lo ? 1 : 0);
    hi = new_hi;
    lo = new_lo;
    uint64_t x = hi;
    x ^= x >> 32;
    x *= 0xDA942042E4DD58B5ULL;
    x ^= x >> 48;
    x *= lo | 1;
    return x;
  }
};

TEST(PcgGeneratorTest, PublishedOutputsForSeedOneTwo) {
  PcgGenerator pcg(1, 2);
  const uint64_t want[] = {0xc4f5a58656eef510ULL, 0x9dcec3ad077dec6cULL, 0xc8d04605312f8088ULL,
                           0xcbedc0dcb63ac19aULL, 0x3bf98798cae97950ULL};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pcg.Uint64(), want[i]) << "draw " << i;
}

// Advance(n) must leave the state n calls of Uint64() leave, whatever the
// starting state (including states whose words are at the edge of
// overflow) and whatever n (0, small, across word boundaries).
TEST(PcgGeneratorTest, AdvanceMatchesSteppingOneByOne) {
  const std::pair<uint64_t, uint64_t> starts[] = {
      {0, 0}, {1, 2}, {~0ULL, ~0ULL}, {0x0123456789abcdefULL, 0xfedcba9876543210ULL}};
  const uint64_t distances[] = {0, 1, 2, 3, 7, 64, 65, 1000, 65537, 250001};
  for (const auto& [hi, lo] : starts) {
    for (uint64_t n : distances) {
      SCOPED_TRACE("start " + std::to_string(hi) + ":" + std::to_string(lo) + ", distance " +
                   std::to_string(n));
      PcgGenerator stepped(hi, lo), jumped(hi, lo);
      for (uint64_t i = 0; i < n; ++i) stepped.Uint64();
      jumped.Advance(n);
      EXPECT_EQ(jumped, stepped);
      EXPECT_EQ(jumped.Uint64(), stepped.Uint64());  // and the stream goes on alike
    }
  }
}

// Distances too large to step: jumps compose (a then b is a + b, carries
// into the high word included), and the state has period 2^128, so a
// distance of 2^128 - 1 steps back by one.
TEST(PcgGeneratorTest, LargeAdvancesComposeModuloThePeriod) {
  const PcgGenerator start(0x5eed, 0xfeed);
  struct Case {
    const char* name;
    std::pair<uint64_t, uint64_t> first, second, sum;
  };
  const Case cases[] = {
      {"across the word boundary", {0, ~0ULL}, {0, 1}, {1, 0}},
      {"2^63 twice is 2^64", {0, 1ULL << 63}, {0, 1ULL << 63}, {1, 0}},
      {"high words", {0x1234, 0x9999}, {0xabcd, ~0ULL}, {0x1234 + 0xabcd + 1, 0x9998}},
      {"wrapping past 2^128", {~0ULL, ~0ULL}, {0, 5}, {0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcgGenerator twice = start, once = start;
    twice.Advance(c.first.first, c.first.second);
    twice.Advance(c.second.first, c.second.second);
    once.Advance(c.sum.first, c.sum.second);
    EXPECT_EQ(twice, once);
  }
  PcgGenerator back = start;
  back.Advance(~0ULL, ~0ULL);
  back.Uint64();
  EXPECT_EQ(back, start);
  PcgGenerator full = start;
  full.Advance(0, 0);
  EXPECT_EQ(full, start);
}

TEST(PcgGeneratorTest, FirstOutputComesFromAdvancedState) {
  PcgGenerator pcg(0, 0);
  EXPECT_NE(pcg.Uint64(), 0u);
  // After one draw the state is 0 * M + I, the increment itself.
  EXPECT_EQ(pcg.StateHigh(), 0x5851F42D4C957F2DULL);
  EXPECT_EQ(pcg.StateLow(), 0x14057B7EF767814FULL);
}

TEST(PcgGeneratorTest, MatchesWordwiseArithmeticAcrossCarries) {
  const struct {
    uint64_t hi, lo;
  } seeds[] = {
      {0, 0},
      {~0ULL, ~0ULL},
      {0, ~0ULL},
      {0x123456789abcdef0ULL, 0xfedcba9876543210ULL},
  };
  for (const auto& s : seeds) {
    SCOPED_TRACE(testing::Message() << std::hex << s.hi << ":" << s.lo);
    PcgGenerator pcg(s.hi, s.lo);
    WordwisePcg ref{s.hi, s.lo};
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(pcg.Uint64(), ref.Next()) << "draw " << i;
      ASSERT_EQ(pcg.StateHigh(), ref.hi);
      ASSERT_EQ(pcg.StateLow(), ref.lo);
    }
  }
}

// PcgGenerator::Fill on every target, with lengths on both sides of the
// vector fills' minimum (below it every target takes the portable fill).
TEST(PcgGeneratorTest, FillDrawsWhatSingleDrawsGiveAndLeavesTheSameState) {
  const SimdTarget before = ActiveSimdTarget();
  for (SimdTarget target : AvailableSimdTargets()) {
    ASSERT_TRUE(SetActiveSimdTarget(target).ok());
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{8}, size_t{9},
                     size_t{12}, size_t{13}, kPcgVectorFillMinimum - 1, kPcgVectorFillMinimum,
                     kPcgVectorFillMinimum + 1, size_t{256}, size_t{1001}}) {
      SCOPED_TRACE(testing::Message() << SimdTargetName(target) << ", " << n << " draws");
      PcgGenerator one(0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL);
      PcgGenerator many = one;
      std::vector<uint64_t> want(n), got(n + 1, 0xAAAA);
      for (uint64_t& v : want) v = one.Uint64();
      many.Fill(got.data(), n);
      EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + static_cast<ptrdiff_t>(n)), want);
      EXPECT_EQ(got[n], 0xAAAAu) << "wrote past the end";
      EXPECT_EQ(many, one);
      EXPECT_EQ(many.Uint64(), one.Uint64());
    }
  }
  ASSERT_TRUE(SetActiveSimdTarget(before).ok());
}

// Every target's fill against single draws: the lanes must be set apart,
// stepped and stored in stream order, the last partial step cut where n
// ends, nothing written past out[n - 1], and the state left behind the one
// of the last draw, from states whose words sit at the edge of a carry.
TEST(PcgFillTest, EveryTargetDrawsWhatSingleDrawsGiveAndLeavesTheSameState) {
  std::mt19937_64 random(20261216);
  const PcgWords starts[] = {
      {0, 0},
      {~0ULL, ~0ULL},
      {0, ~0ULL},
      {~0ULL, 0},
      {0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL},
      {random(), random()},
      {random(), random()},
  };
  const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 255, 256, 257, 1000, 1024};
  constexpr size_t kLongest = 1024;
  for (const PcgWords& start : starts) {
    // The draws and the states after each, one call of Uint64() at a time.
    std::vector<uint64_t> want(kLongest);
    std::vector<PcgWords> after(kLongest + 1);
    PcgGenerator one(start.high, start.low);
    after[0] = start;
    for (size_t i = 0; i < kLongest; ++i) {
      want[i] = one.Uint64();
      after[i + 1] = PcgWords{one.StateHigh(), one.StateLow()};
    }
    for (SimdTarget target : AvailableSimdTargets()) {
      const PcgFillFunction fill = PcgFillFor(target);
      for (size_t n : lengths) {
        SCOPED_TRACE(testing::Message()
                     << SimdTargetName(target) << ", start " << std::hex << start.high << ":"
                     << start.low << std::dec << ", " << n << " draws");
        std::vector<uint64_t> got(n + 1, 0xAAAA);
        const PcgWords left = fill(start, got.data(), n);
        EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + static_cast<ptrdiff_t>(n)),
                  std::vector<uint64_t>(want.begin(), want.begin() + static_cast<ptrdiff_t>(n)));
        EXPECT_EQ(got[n], 0xAAAAu) << "wrote past the end";
        EXPECT_EQ(left.high, after[n].high);
        EXPECT_EQ(left.low, after[n].low);
      }
    }
  }
}

TEST(PcgGeneratorTest, StateResumesStream) {
  PcgGenerator pcg(7, 11);
  for (int i = 0; i < 3; ++i) pcg.Uint64();
  PcgGenerator resumed(pcg.StateHigh(), pcg.StateLow());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(resumed.Uint64(), pcg.Uint64()) << "draw " << i;
}

TEST(PcgGeneratorTest, MarshalStateBytes) {
  const PcgGenerator pcg(0x123456789abcdef0ULL, 0xfedcba9876543210ULL);
  const std::string want("pcg:\x12\x34\x56\x78\x9a\xbc\xde\xf0\xfe\xdc\xba\x98\x76\x54\x32\x10",
                         20);
  EXPECT_EQ(pcg.MarshalState(), want);

  base::StatusOr<PcgGenerator> back = PcgGenerator::UnmarshalState(want);
  ASSERT_TRUE(back.ok()) << back.status().Text();
  EXPECT_EQ(back->StateHigh(), 0x123456789abcdef0ULL);
  EXPECT_EQ(back->StateLow(), 0xfedcba9876543210ULL);
}

TEST(PcgGeneratorTest, UnmarshalStateRejectsMalformedBytes) {
  const std::string good = PcgGenerator(1, 2).MarshalState();
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"one byte short", good.substr(0, 19)},
      {"one byte long", good + std::string(1, '\0')},
      {"prefix only", "pcg:"},
      {"wrong prefix", "PCG:" + good.substr(4)},
      {"no prefix", std::string(20, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::StatusOr<PcgGenerator> got = PcgGenerator::UnmarshalState(c.bytes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().code(), base::Code::kFailedPrecondition);
    EXPECT_EQ(got.status().message(), "invalid rng_state?");
  }
}

TEST(Seed128Test, ZeroAndParts) {
  EXPECT_TRUE(Seed128Zero().IsZero());
  EXPECT_TRUE(NewSeed128(0, 0).IsZero());
  EXPECT_FALSE(NewSeed128(0, 1).IsZero());
  EXPECT_FALSE(NewSeed128(1, 0).IsZero());
  const Seed128 seed = NewSeed128(3, 4);
  EXPECT_EQ(seed.High(), 3u);
  EXPECT_EQ(seed.Low(), 4u);
}

TEST(Seed128Test, NewPcgStartsAtSeedState) {
  PcgGenerator pcg = NewSeed128(1, 2).NewPCG();
  EXPECT_EQ(pcg.StateHigh(), 1u);
  EXPECT_EQ(pcg.StateLow(), 2u);
  EXPECT_EQ(pcg.Uint64(), 0xc4f5a58656eef510ULL);
}

TEST(Seed128Test, StringShowsBothWordsPadded) {
  EXPECT_EQ(NewSeed128(0x123456789abcdef0ULL, 1).String(),
            "Seed{0x123456789abcdef0, 0x0000000000000001}");
  EXPECT_EQ(Seed128Zero().String(), "Seed{0x0000000000000000, 0x0000000000000000}");
}

}  // namespace
}  // namespace hv
