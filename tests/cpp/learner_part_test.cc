/*
 * Tests splitting a learner's training into parts. LearnerPart::StartOf opens a part at an
 * observation index and age taken from a learner. Observe and ObserveRows feed the part weighted
 * rows, and LearnerPartForm and LearnerPartFromForm serialize it. MergeLearnerParts joins adjacent
 * parts, and ApplyLearnerPart lays the result on the learner the parts started from. The main
 * property is that this path matches a learner that saw every row in order; further tests cover an
 * empty part, a saturated age and the exact messages for refused input.
 */
#include "hv/split/learner_part.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hv/split/segment_mask.h"
#include "hv/split/split_records.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using hv_test::IdentityVector;
using hv_test::RandomVector;

// The main equivalence test loops over all five of these models.
constexpr Model kAllModels[] = {Model::k64K8Bit, Model::k1M10Bit, Model::k16M12Bit,
                                Model::k256M14Bit, Model::k4G16Bit};

// rows and weights are index-aligned: weights[i] is the weight of rows[i].
struct Observations {
  std::vector<HyperBinaryPtr> rows;
  std::vector<int32_t> weights;
};

// Rows 3 and 8 of a 12-row run are the identity. Weights are 1 + rng() % 4, so 1 to 4, when
// weighted, and otherwise all 1. The shared rng advances for every random row and every weighted
// row, so each loop gets a different run.
Observations MakeRun(Model m, int n, bool weighted, std::mt19937_64& rng) {
  Observations run;
  for (int i = 0; i < n; ++i) {
    // Every fifth row is the identity (a row of zeros in a block).
    run.rows.push_back(i % 5 == 3 ? IdentityVector(m) : RandomVector(m, 77, rng()));
    run.weights.push_back(weighted ? static_cast<int32_t>(1 + rng() % 4) : 1);
  }
  return run;
}

// Compares age, generator state, core offsets and stored bytes. When want has no buffer it is
// compared as OffsetsTotalByte zero bytes, so a zero-filled buffer on got still counts as equal.
void ExpectSameLearner(const Learner& got, const Learner& want) {
  EXPECT_EQ(got.Age(), want.Age());
  EXPECT_EQ(got.pcg(), want.pcg());
  EXPECT_EQ(got.Core().Offsets(), want.Core().Offsets());
  std::vector<uint8_t> buffer = want.buffer();
  if (buffer.empty()) buffer.assign(static_cast<size_t>(OffsetsTotalByte(want.Model())), 0);
  EXPECT_EQ(got.buffer(), buffer);
}

// Parts cut anywhere (empty and one-row parts too), merged in order in any
// tree and applied to the learner they started from, give the learner that
// saw every row in order; both continue identically.
TEST(LearnerPartTest, SplitAndMergedEqualsTheSequentialLearner) {
  // A fixed seed makes the rows, cuts and merge order reproducible.
  std::mt19937_64 rng(4242);
  for (Model m : kAllModels) {
    // With pretrained 3, origin already has age 3, so the first part starts from a nonzero age.
    for (int pretrained : {0, 3}) {
      for (bool weighted : {false, true}) {
        SCOPED_TRACE(ModelName(m) + " pretrained " + std::to_string(pretrained) +
                     (weighted ? " weighted" : ""));
        auto origin = *Learner::WithSeed(m, Seed128(11, 12));
        for (int i = 0; i < pretrained; ++i)
          ASSERT_TRUE(origin->Bundle(*RandomVector(m, 5, i)).ok());
        const Observations run = MakeRun(m, 12, weighted, rng);
        // The sequential run works on a copy, leaving origin unchanged for StartOf and
        // ApplyLearnerPart.
        auto sequential = std::make_shared<Learner>(*origin);
        for (size_t i = 0; i < run.rows.size(); ++i) {
          ASSERT_TRUE(sequential->BundleMultiple(*run.rows[i], run.weights[i]).ok());
        }
        const auto block = *Block::FromVectors(run.rows);
        // Cuts always include 0 and 12, and the duplicate 1s and the 11 guarantee empty and
        // one-row parts. For example, random 5 and 1 sort to 0,1,1,1,5,11,12: six parts, two of
        // them empty.
        std::vector<int64_t> cuts = {
            0, 12, static_cast<int64_t>(rng() % 13), static_cast<int64_t>(rng() % 13), 1, 1, 11};
        std::sort(cuts.begin(), cuts.end());
        std::vector<LearnerPart> parts;
        // age follows the learner age at each cut: every part must start at the age the previous
        // part's weights left. With weights 2 and 3 before the second cut, the second part starts
        // at origin's age plus 5.
        int32_t age = origin->Age();
        for (size_t c = 0; c + 1 < cuts.size(); ++c) {
          auto part = LearnerPart::StartOf(*origin, cuts[c], age);
          ASSERT_TRUE(part.ok()) << part.status().Text();
          std::vector<int32_t> w(run.weights.begin() + cuts[c], run.weights.begin() + cuts[c + 1]);
          ASSERT_TRUE(part->ObserveRows(*block.Slice(cuts[c], cuts[c + 1]), &w).ok());
          for (int32_t x : w) age += x;
          // Each part goes through its serialized form and back before merging, so any state the
          // form drops would show up as a mismatch at the end.
          parts.push_back(*LearnerPartFromForm(LearnerPartForm(*part)));
        }
        // Merging a random adjacent pair at and at + 1 keeps the parts in order and adjacent,
        // while the shape of the merge tree varies between runs.
        while (parts.size() > 1) {
          const size_t at = static_cast<size_t>(rng() % (parts.size() - 1));
          auto merged = MergeLearnerParts(parts[at], parts[at + 1]);
          ASSERT_TRUE(merged.ok()) << merged.status().Text();
          parts[at] = *merged;
          parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        }
        auto applied = ApplyLearnerPart(*origin, parts[0]);
        ASSERT_TRUE(applied.ok()) << applied.status().Text();
        // The applied learner must equal the sequential one. The extra Bundle on both then shows
        // that their generators are also in step.
        ExpectSameLearner(**applied, *sequential);
        const HyperBinaryPtr next = RandomVector(m, 6, 6);
        ASSERT_TRUE((*applied)->Bundle(*next).ok());
        ASSERT_TRUE(sequential->Bundle(*next).ok());
        ExpectSameLearner(**applied, *sequential);
      }
    }
  }
}

// An empty part applied gives an equal copy: a fresh learner stays fresh.
TEST(LearnerPartTest, EmptyPartChangesNothing) {
  // The part starts at observation 0, age 0 and observes nothing. Applying it must not allocate a
  // buffer, move the age or draw from the generator.
  auto fresh = *Learner::WithSeed(Model::k1M10Bit, Seed128(1, 1));
  auto part = *LearnerPart::StartOf(*fresh, 0, 0);
  auto applied = *ApplyLearnerPart(*fresh, part);
  EXPECT_FALSE(applied->has_buffer());
  EXPECT_EQ(applied->Age(), 0);
  EXPECT_EQ(applied->pcg(), fresh->pcg());
}

// At age 65,535 a dial (at most 65,535) is never below the threshold of a
// weight-1 observation, trunc(1 / 65536 × 65535) = 0: nothing is touched.
TEST(LearnerPartTest, SaturatedLearnerTakesNothingFromWeightOne) {
  const Model m = Model::k64K8Bit;
  auto origin = *Learner::WithSeed(m, Seed128(2, 2));
  ASSERT_TRUE(origin->Bundle(*RandomVector(m, 1, 1)).ok());
  // Revitalize sets the age to 65535 directly, and the part starts there at observation 0.
  origin->Revitalize(65535);
  auto part = *LearnerPart::StartOf(*origin, 0, 65535);
  ASSERT_TRUE(part.Observe(RandomVector(m, 1, 2)->Core().packed().get(), 1).ok());
  EXPECT_EQ(MaskCount(part.touched()), 0);
  // A weight as large as the age still takes about half the segments.
  ASSERT_TRUE(part.Observe(RandomVector(m, 1, 3)->Core().packed().get(), 65536).ok());
  // More than 64 touched segments shows that the large weight took effect where weight 1 touched
  // none.
  EXPECT_GT(MaskCount(part.touched()), 64);
}

TEST(LearnerPartTest, Errors) {
  const Model m = Model::k64K8Bit;
  auto origin = *Learner::WithSeed(m, Seed128(3, 3));
  auto other = *Learner::WithSeed(m, Seed128(3, 4));
  // first covers observation 0 to 1 with weight 2, ending at observation 1, age 2. gap starts one
  // observation later, theirs starts from a learner with another seed, and late starts where first
  // ends.
  auto first = *LearnerPart::StartOf(*origin, 0, 0);
  ASSERT_TRUE(first.Observe(RandomVector(m, 1, 1)->Core().packed().get(), 2).ok());
  auto gap = *LearnerPart::StartOf(*origin, 2, 3);
  auto theirs = *LearnerPart::StartOf(*other, 1, 2);
  auto late = *LearnerPart::StartOf(*origin, 1, 2);
  auto block10 =
      *Block::FromVectors(std::vector<HyperBinaryPtr>{RandomVector(Model::k1M10Bit, 1, 1)});
  auto block = *Block::FromVectors(std::vector<HyperBinaryPtr>{RandomVector(m, 1, 1)});
  std::vector<int32_t> two = {1, 1};
  // probe is a copy of late (end 1, age 2), so its refused calls can be checked afterwards for
  // having changed nothing.
  LearnerPart probe = late;
  // In the Start cases the numbers read as start age, observation count and age. From age 5, three
  // observations of weight 1 or more reach at least 8, so 7 is refused, and zero observations must
  // keep age 5, so 6 is refused. The overflow case adds probe's age 2 to the int32 maximum.
  struct Case {
    const char* name;
    base::Status got;
    std::string text;
  } cases[] = {
      {"negative age", LearnerPart::Start(m, PcgGenerator(), -1, 0, -1).status(),
       "negative age -1?"},
      {"negative count", LearnerPart::Start(m, PcgGenerator(), 0, -1, 0).status(),
       "negative observation count -1?"},
      {"age too small", LearnerPart::Start(m, PcgGenerator(), 5, 3, 7).status(),
       "age 7 after 3 observations of weight 1 or more from age 5?"},
      {"age moved with none before", LearnerPart::Start(m, PcgGenerator(), 5, 0, 6).status(),
       "age 6 after 0 observations of weight 1 or more from age 5?"},
      {"unknown model", LearnerPart::Start(Model::kUnknown, PcgGenerator(), 0, 0, 0).status(),
       "unknown model"},
      {"weight 0", probe.Observe(nullptr, 0), "weight 0 is not 1 or more?"},
      {"age overflow", probe.Observe(nullptr, 2147483647), "age overflows: 2 + 2147483647?"},
      {"rows of another model", probe.ObserveRows(block10, nullptr),
       "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)"},
      {"weights short", probe.ObserveRows(block, &two), "2 weights for 1 rows?"},
      {"not adjacent", MergeLearnerParts(first, gap).status(),
       "parts not adjacent: the first ends at observation 1, age 2; the second starts at 2, "
       "age 3?"},
      {"out of order", MergeLearnerParts(late, first).status(),
       "parts not adjacent: the first ends at observation 1, age 2; the second starts at 0, "
       "age 0?"},
      {"another learner", MergeLearnerParts(first, theirs).status(),
       "parts of different learners?"},
      {"apply to another learner", ApplyLearnerPart(*other, first).status(),
       "part does not start from this learner?"},
      {"apply a later part", ApplyLearnerPart(*origin, late).status(),
       "part does not start from this learner?"},
      {"form cut short", LearnerPartFromForm(LearnerPartForm(first).substr(0, 90)).status(),
       "damaged learner part: 90 bytes, expected 376?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.message(), c.text);
  }
  // The refused observations left the part as it was.
  EXPECT_EQ(probe.end(), 1);
  EXPECT_EQ(probe.age(), 2);
  EXPECT_EQ(MaskCount(probe.touched()), 0);
}

}  // namespace
}  // namespace hv
