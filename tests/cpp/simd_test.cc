#include "hv/simd/simd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "hv/simd/simd_config.h"

namespace hv {
namespace {

constexpr SimdTarget kPortable = SimdTarget::kPortable;
constexpr SimdTarget kAvx2 = SimdTarget::kAvx2;
constexpr SimdTarget kAvx512 = SimdTarget::kAvx512;

// An unset or empty request picks the last, widest available target. Names match in any case. A
// name the processor cannot run, or no target at all, falls back to the widest target with a
// warning. A known name is quoted lowercased ("AVX2" becomes "avx2"). An unknown name is quoted as
// given, cut to its first 40 characters followed by "...".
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
    // Starting from "stale" proves the chooser clears the warning to empty when no fallback
    // happens, rather than leaving it untouched.
    std::string warning = "stale";
    EXPECT_EQ(ChooseSimdTarget(c.requested, c.available, &warning), c.chosen);
    EXPECT_EQ(warning, c.warning);
  }
}

TEST(SimdTest, TheActiveTargetIsOneTheMachineRuns) {
  const std::vector<SimdTarget>& available = AvailableSimdTargets();
  ASSERT_FALSE(available.empty());
  // Portable must head the list, and the active target must be one of the listed ones.
  EXPECT_EQ(available.front(), kPortable);
  bool found = false;
  for (SimdTarget t : available) found = found || t == ActiveSimdTarget();
  EXPECT_TRUE(found);
}

// Splits at every comma and keeps empty pieces. The loop runs while start <= size, so "a,,b" gives
// "a", "", "b", "a," ends with "", and "" gives one empty part.
std::vector<std::string> SplitAtCommas(std::string_view list) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = std::min(list.find(',', start), list.size());
    parts.emplace_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

bool IsAvailable(SimdTarget target) {
  for (SimdTarget t : AvailableSimdTargets()) {
    if (t == target) return true;
  }
  return false;
}

#if HV_SIMD_X86
// The strings the pragmas compile each target for, read here as the
// compiler reads them: the dispatcher must be able to ask the processor
// for every feature in them, and runs a target exactly when all are there.
TEST(SimdTest, TheDispatcherChecksEveryFeatureEachTargetIsCompiledFor) {
  struct Case {
    SimdTarget target;
    const char* compiled_for;
  };
  for (const Case& c :
       {Case{kAvx2, HV_SIMD_AVX2_FEATURES}, Case{kAvx512, HV_SIMD_AVX512_FEATURES}}) {
    SCOPED_TRACE(SimdTargetName(c.target));
    EXPECT_STREQ(SimdTargetFeatures(c.target), c.compiled_for);
    bool all_present = true;
    // An empty piece from a stray comma would fail the ok() assertion, since "" has no feature
    // check.
    for (const std::string& feature : SplitAtCommas(c.compiled_for)) {
      SCOPED_TRACE(feature);
      const base::StatusOr<bool> present = CpuHasFeature(feature);
      ASSERT_TRUE(present.ok()) << present.status().message();
      all_present = all_present && *present;
    }
    // A target counts as available exactly when every feature it is compiled for is present.
    EXPECT_EQ(IsAvailable(c.target), all_present);
  }
  // The wider target is everything the narrower one is, and more.
  for (const std::string& feature : SplitAtCommas(HV_SIMD_AVX2_FEATURES)) {
    const std::vector<std::string> avx512 = SplitAtCommas(HV_SIMD_AVX512_FEATURES);
    EXPECT_NE(std::find(avx512.begin(), avx512.end(), feature), avx512.end()) << feature;
  }
  // Because every avx2 feature is also an avx512 feature, avx512 being available must imply avx2
  // being available.
  EXPECT_TRUE(IsAvailable(kAvx2) || !IsAvailable(kAvx512));
}
#endif

// Portable needs no features. Misspelled, upper-case, comma-joined and unknown names all return an
// error quoting the name, and a long name is cut to 40 characters inside the quotes.
TEST(SimdTest, AFeatureWithNoCheckIsAnErrorNotAnAnswer) {
  EXPECT_STREQ(SimdTargetFeatures(kPortable), "");
  for (const char* name : {"", "avx", "AVX2", "avx2,bmi", "abm", "sse9"}) {
    SCOPED_TRACE(name);
    const base::StatusOr<bool> present = CpuHasFeature(name);
    ASSERT_FALSE(present.ok());
    EXPECT_EQ(present.status().message(), std::string("no check for CPU feature \"") + name + "\"");
  }
  const std::string long_name(100, 'x');
  EXPECT_EQ(CpuHasFeature(long_name).status().message(),
            "no check for CPU feature \"" + long_name.substr(0, 40) + "\"");
}

}  // namespace
}  // namespace hv
