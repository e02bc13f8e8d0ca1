#include "hv/simd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv {
namespace {

constexpr SimdTarget kPortable = SimdTarget::kPortable;
constexpr SimdTarget kAvx2 = SimdTarget::kAvx2;
constexpr SimdTarget kAvx512 = SimdTarget::kAvx512;

TEST(SimdTest, HvSimdNamesATargetInAnyCaseAndFallsBackToTheWidestWithAWarning) {
  struct Case {
    const char* requested;
    std::vector<SimdTarget> available;
    SimdTarget chosen;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {nullptr, {kPortable, kAvx2, kAvx512}, kAvx512, ""},
      {"", {kPortable, kAvx2}, kAvx2, ""},
      {"portable", {kPortable, kAvx2, kAvx512}, kPortable, ""},
      {"AVX2", {kPortable, kAvx2, kAvx512}, kAvx2, ""},
      {"Avx512", {kPortable, kAvx2, kAvx512}, kAvx512, ""},
      {"avx512",
       {kPortable, kAvx2},
       kAvx2,
       "HV_SIMD=\"avx512\" names a target this processor cannot run; using avx2"},
      {"AVX2",
       {kPortable},
       kPortable,
       "HV_SIMD=\"avx2\" names a target this processor cannot run; using portable"},
      {"bogus",
       {kPortable, kAvx2},
       kAvx2,
       "HV_SIMD=\"bogus\" names no SIMD target (portable, avx2, avx512); using avx2"},
      {"avx2 ",
       {kPortable, kAvx2},
       kAvx2,
       "HV_SIMD=\"avx2 \" names no SIMD target (portable, avx2, avx512); using avx2"},
      {"avx",
       {kPortable, kAvx2},
       kAvx2,
       "HV_SIMD=\"avx\" names no SIMD target (portable, avx2, avx512); using avx2"},
      {"0123456789012345678901234567890123456789-and-more",
       {kPortable},
       kPortable,
       "HV_SIMD=\"0123456789012345678901234567890123456789...\" names no SIMD target (portable, "
       "avx2, avx512); using portable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested == nullptr ? "(unset)" : c.requested);
    std::string warning = "stale";
    EXPECT_EQ(ChooseSimdTarget(c.requested, c.available, &warning), c.chosen);
    EXPECT_EQ(warning, c.warning);
  }
}

TEST(SimdTest, TheActiveTargetIsOneTheMachineRuns) {
  const std::vector<SimdTarget>& available = AvailableSimdTargets();
  ASSERT_FALSE(available.empty());
  EXPECT_EQ(available.front(), kPortable);
  bool found = false;
  for (SimdTarget t : available) found = found || t == ActiveSimdTarget();
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace hv
