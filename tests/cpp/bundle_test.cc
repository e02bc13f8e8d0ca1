/*
 * Checks the library's one-shot bundle, its per-segment choices and its accumulate calls against a
 * fresh Learner's set update and against the plain model in bundle_reference.h, bit for bit in
 * every model. Each comparison builds members with Words, seeds every path from one Seed128's high
 * and low halves so all draw the same dials, then compares offsets, stable hashes or error text.
 * Further tests fix the order in which input failures are reported, show that a refused accumulate
 * leaves buffer and generator untouched, and tie the library's double-to-int32 truncation to the
 * reference's.
 */
#include "hv/ops/bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "hv/kinds/learner.h"
#include "hv/kinds/sparkle.h"
#include "tests/cpp/bundle_reference.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using hv_test::Fruit;
using hv_test::kAllModels;
using hv_test::Word;

// Members named w0, w1, ... of model m, one per weight, so member index k lines up with
// weights[k].
std::vector<HyperBinaryPtr> Words(Model m, size_t n) {
  std::vector<HyperBinaryPtr> out;
  for (size_t k = 0; k < n; ++k) out.push_back(Word(m, "w" + std::to_string(k), Fruit()));
  return out;
}

// The one-shot bundle is the set rule on a fresh learner, bit for bit, in
// every model and for weights that keep the anchors in order or not.
TEST(BundleRulesTest, BundleIsTheFreshLearnersSetUpdate) {
  // One seed feeds BundleCores, Learner::WithSeed and hv_reference::BundleOffsets; they can only
  // agree bit for bit if each starts its PcgGenerator from the same high and low halves.
  const Seed128 seed(0x1234, 0x5678);
  // Anchor examples with total load 1 (multiple 1, age 0): {0.7, -0.2, 0.5} gives anchors 45874,
  // 32767, 65535, so the second sits below the first; {0.8, 0.9} gives 52428, then 1.7 x 65535 =
  // 111409 keeps only its low 16 bits, 45873.
  const std::vector<std::vector<double>> weight_lists = {
      {1.0},
      {1.0 / 3, 1.0 / 3, 1.0 / 3},
      {0.5, 0.3, 0.2},
      {0.7, -0.2, 0.5},  // anchors out of order
      {0.8, 0.9},        // the running sum leaves 16 bits
      // Enough members for each way of finding and gathering winners on
      // every SIMD target: counted or searched, blended or loaded.
      std::vector<double>(20, 1.0 / 20),
      std::vector<double>(30, 1.0 / 30),
      std::vector<double>(70, 1.0 / 70),
  };
  for (Model m : kAllModels) {
    for (const std::vector<double>& weights : weight_lists) {
      SCOPED_TRACE(ModelName(m) + " n=" + std::to_string(weights.size()) +
                   " w0=" + std::to_string(weights[0]));
      std::vector<HyperBinaryPtr> members = Words(m, weights.size());
      auto bundle = BundleCores(m, PcgGenerator(seed.High(), seed.Low()), members, weights);
      ASSERT_TRUE(bundle.ok()) << bundle.status().Text();
      auto learner = *Learner::WithSeed(m, seed);
      // UpdateSet with multiple 1 on a fresh learner is what BundleOffsets models: ObserveSet once
      // on an age-0 accumulator.
      ASSERT_TRUE(learner->UpdateSet(members, weights, 1).ok());
      EXPECT_EQ(bundle->Offsets(), learner->Core().Offsets());
      EXPECT_EQ(bundle->StableHash(), learner->Core().StableHash());
      // The reference works on unpacked offsets, one uint32_t per segment, so each member's
      // offsets are pulled out first.
      std::vector<std::vector<uint32_t>> offsets;
      for (const HyperBinaryPtr& member : members) offsets.push_back(member->Core().Offsets());
      EXPECT_EQ(bundle->Offsets(), hv_reference::BundleOffsets(seed, offsets, weights));
    }
  }
}

// The choices say which member each segment of the bundle copies: a
// bundle put together from them is the bundle, whatever the members, and
// a segment past the last anchor keeps offset 0.
TEST(BundleRulesTest, BundleChoicesRebuildTheBundle) {
  const Seed128 seed(0x77, 0x99);
  const std::vector<std::vector<double>> weight_lists = {{1.0},
                                                         {0.25, 0.25, 0.25, 0.25},
                                                         std::vector<double>(7, 1.0 / 7),
                                                         {0.1, 0.2},
                                                         {0.7, -0.2, 0.5}};
  for (Model m : kAllModels) {
    for (const std::vector<double>& weights : weight_lists) {
      SCOPED_TRACE(ModelName(m) + " n=" + std::to_string(weights.size()));
      const auto choices = BundleChoices(m, PcgGenerator(seed.High(), seed.Low()), weights);
      ASSERT_TRUE(choices.ok()) << choices.status().Text();
      // One choice per segment; Cardinality(m) is the segment count the reference's loops run
      // over.
      ASSERT_EQ(choices->size(), static_cast<size_t>(Cardinality(m)));
      std::vector<HyperBinaryPtr> members = Words(m, weights.size());
      auto bundle = BundleCores(m, PcgGenerator(seed.High(), seed.Low()), members, weights);
      ASSERT_TRUE(bundle.ok()) << bundle.status().Text();
      std::vector<uint32_t> want(choices->size(), 0);
      for (size_t seg = 0; seg < want.size(); ++seg) {
        const size_t w = static_cast<size_t>((*choices)[seg]);
        // A choice equal to members.size() means the dial passed every anchor; only smaller
        // indices copy a member's offset.
        if (w < members.size()) want[seg] = *members[w]->Core().Offset(static_cast<int32_t>(seg));
      }
      EXPECT_EQ(bundle->Offsets(), want);
    }
  }
  // {0.1, 0.2} leaves the dials above 0.3 x 65535 to the fresh buffer.
  const auto partial = *BundleChoices(Model::k64K8Bit, PcgGenerator(1, 2), {0.1, 0.2});
  EXPECT_GT(std::count(partial.begin(), partial.end(), 2), 100);
  EXPECT_EQ(BundleChoices(Model::k64K8Bit, PcgGenerator(), {}).status().message(), "no members?");
  EXPECT_EQ(BundleChoices(Model::kUnknown, PcgGenerator(), {1.0}).status().message(),
            UnknownModelError().message());
}

// Each case carries just enough bad input to show which check runs first: model before member
// count, weights length before null members (the short case also holds a nullptr), null members
// before model mismatch.
TEST(BundleRulesTest, BundleFailuresComeInTheLearnersOrder) {
  const Model m = Model::k64K8Bit;
  // b10 belongs to k1M10Bit, so pairing it with a 64K-8-bit member trips the model consistency
  // check.
  HyperBinaryPtr a = Word(m, "a", Fruit()), b10 = Word(Model::k1M10Bit, "b", Fruit());
  const PcgGenerator pcg(1, 2);
  struct Case {
    const char* name;
    base::Status got;
    const char* text;
  } cases[] = {
      {"unknown model", BundleCores(Model::kUnknown, pcg, {}, {}).status(),
       "unknown model: FailedPrecondition"},
      {"no members", BundleCores(m, pcg, {}, {}).status(), "no members?: FailedPrecondition"},
      {"weights short", BundleCores(m, pcg, {a, nullptr}, {1.0}).status(),
       "members and weights mismatch: 2 and 1: FailedPrecondition"},
      {"absent member", BundleCores(m, pcg, {a, nullptr}, {0.5, 0.5}).status(),
       "absent member 1?: FailedPrecondition"},
      {"member of another model", BundleCores(m, pcg, {a, b10}, {0.5, 0.5}).status(),
       "inconsistent model, MODEL_64K_8BIT vs. MODEL_1M_10BIT: FailedPrecondition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.Text(), c.text);
  }
}

// A refused update leaves the caller's buffer and stream exactly as they
// were: no offset written, no value drawn.
TEST(BundleRulesTest, RefusedUpdatesTouchNeitherBufferNorStream) {
  const Model m = Model::k1M10Bit;
  HyperBinaryPtr x = Word(m, "x", Fruit()), y = Word(m, "y", Fruit());
  // seen is x's packed offsets; it serves as an observed member, and start copies its
  // OffsetsTotalByte(m) bytes as every case's initial buffer.
  const uint8_t* seen = x->Core().packed().get();
  const std::vector<uint8_t> start(seen, seen + OffsetsTotalByte(m));
  struct Case {
    const char* name;
    std::function<base::Status(uint8_t*, PcgGenerator&)> update;
    std::string text;
  } cases[] = {
      {"one, load 0",
       [&](uint8_t* buf, PcgGenerator& pcg) { return AccumulateOne(m, buf, pcg, 3, seen, -3); },
       "total load 0 not positive?"},
      {"one, unknown model",
       [&](uint8_t* buf, PcgGenerator& pcg) {
         // The load here is 3 + 1 = 4, positive, so only the unknown model can cause the refusal.
         return AccumulateOne(Model::kUnknown, buf, pcg, 3, seen, 1);
       },
       "unknown model"},
      {"set, negative load",
       [&](uint8_t* buf, PcgGenerator& pcg) {
         // Total load is the age plus the multiple: -5 + 2 = -3.
         return AccumulateSet(m, buf, pcg, -5, {seen, y->Core().packed().get()}, {0.5, 0.5}, 2);
       },
       "total load -3 not positive?"},
      {"set, load wrapping below 0",
       [&](uint8_t* buf, PcgGenerator& pcg) {
         // INT32_MAX + 1 wraps in 32 bits to -2147483648, the same wrapping sum Add32 gives in the
         // reference, and that wrapped value is what gets refused.
         return AccumulateSet(m, buf, pcg, std::numeric_limits<int32_t>::max(), {seen}, {1.0}, 1);
       },
       "total load -2147483648 not positive?"},
      {"set, mismatched weights",
       [&](uint8_t* buf, PcgGenerator& pcg) {
         return AccumulateSet(m, buf, pcg, 1, {seen}, {}, 1);
       },
       "members and weights mismatch: 1 and 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so writes by one case cannot hide behind another's.
    std::vector<uint8_t> buffer = start;
    PcgGenerator pcg(7, 8);
    EXPECT_EQ(c.update(buffer.data(), pcg).message(), c.text);
    EXPECT_EQ(buffer, start);
    // Comparing against a newly built PcgGenerator(7, 8) proves no value was drawn before the
    // refusal.
    EXPECT_EQ(pcg, PcgGenerator(7, 8));
  }
}

TEST(BundleRulesTest, TruncateToInt32) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Out-of-range values, NaN and both infinities all map to INT32_MIN; -2147483648.9 lies inside
  // the accepted range and truncates to that same value honestly.
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    double in;
    int32_t out;
  } cases[] = {
      {0.0, 0},
      {32767.99, 32767},
      {-0.99, 0},
      {-1.5, -1},
      {98302.5, 98302},
      {2147483647.9, 2147483647},
      {-2147483648.9, kMin},  // fits: truncates to INT32_MIN itself
      {2147483648.0, kMin},
      {-2147483649.0, kMin},
      {nan, kMin},
      {inf, kMin},
      {-inf, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TruncateToInt32(c.in), c.out);
    // The reference's Truncate32 must match the library case for case, or the anchor and threshold
    // arithmetic it models would drift.
    EXPECT_EQ(hv_reference::Truncate32(c.in), c.out);
  }
}

}  // namespace
}  // namespace hv
