// The algebra of counting bundles and majority bundles (hv/learn/counting.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "hv/batch/block_ops.h"
#include "hv/core/bit_ops.h"
#include "hv/learn/counting.h"
#include "hv/ops/bundle.h"
#include "test_util.h"

namespace hv {
namespace {

using base::Code;
using hv_test::kAllModels;
using hv_test::Must;
using hv_test::StatusIs;

// Rows with repeats (rows 0 and 1 come back) so that segments hold shared
// offsets, weights of both signs.
Block Rows(Model m, int rows, uint64_t stream) {
  std::vector<HyperBinaryPtr> vectors;
  for (int i = 0; i < rows; ++i) vectors.push_back(hv_test::RandomVector(m, stream, i % 9 + 1));
  return Must(Block::FromVectors(vectors));
}

std::vector<int64_t> Weights(int rows) {
  std::vector<int64_t> out;
  for (int i = 0; i < rows; ++i) out.push_back(i % 5 == 3 ? -2 : i % 3 + 1);
  return out;
}

CountingBundle Counted(const Block& rows, const std::vector<int64_t>& weights) {
  CountingBundle bundle = Must(CountingBundle::Create(rows.model()));
  EXPECT_TRUE(bundle.AddRows(rows, weights.data(), 2).ok());
  return bundle;
}

void ExpectSame(const CountingBundle& got, const CountingBundle& want, const CountingBundle& from,
                bool record = false) {
  EXPECT_TRUE(got == want);
  // The same vectors, changed alike: what they add up to stays.
  EXPECT_EQ(got.total(), from.total());
  EXPECT_EQ(got.additions(), from.additions());
  EXPECT_EQ(got.mass(), from.mass());
  if (!record) return;
  // Its record is a valid one, and reads back as the bundle.
  const std::string bytes = WriteCountingRecord(got);
  const CountingBundle again = Must(
      ReadCountingRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), INT64_MAX));
  EXPECT_TRUE(again == got);
}

// Binding, releasing, raising and turning a bundle give, count for count,
// the bundle of the rows bound, released, raised or turned, in the dense
// and the hashed layouts.
TEST(CountingAlgebraTest, EachOperationEqualsCountingTheChangedRows) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    const Block rows = Rows(m, 23, 5);
    const std::vector<int64_t> weights = Weights(23);
    const CountingBundle bundle = Counted(rows, weights);
    const SparseSegmented v = hv_test::RandomVector(m, 77, 1)->Core();

    ExpectSame(Must(bundle.Bind(v)), Counted(Must(BindRows(rows, v)), weights), bundle, true);
    const SparseSegmented inverse = Must(v.Raise(-1));
    ExpectSame(Must(bundle.Release(v)), Counted(Must(BindRows(rows, inverse)), weights), bundle);
    EXPECT_TRUE(Must(Must(bundle.Bind(v)).Release(v)) == bundle);
    EXPECT_TRUE(Must(bundle.Bind(Must(SparseSegmented::Identity(m)))) == bundle);

    for (int32_t p : {-3, 0, 6, INT32_MIN, INT32_MAX}) {
      SCOPED_TRACE("power " + std::to_string(p));
      ExpectSame(Must(bundle.Power(p)), Counted(Must(PowerRows(rows, p)), weights), bundle, p == 0);
    }
    for (int64_t k : {int64_t{-5}, int64_t{Cardinality(m)} + 3, int64_t{INT64_MIN}}) {
      SCOPED_TRACE("permute " + std::to_string(k));
      ExpectSame(Must(bundle.Permute(k)), Counted(Must(PermuteRows(rows, k)), weights), bundle);
    }
  }
}

// A hashed segment that saw most of its offsets is indexed by offset;
// the operations move such segments too, and an even power folds them.
TEST(CountingAlgebraTest, FullHashedSegmentsMoveAndFold) {
  const Model m = Model::k16M12Bit;
  const int32_t n = Cardinality(m);
  constexpr int kRows = 1030;  // past 1,024 distinct offsets: regions of one slot per offset
  std::vector<uint32_t> offsets(static_cast<size_t>(kRows) * n);
  for (int r = 0; r < kRows; ++r) {
    for (int32_t seg = 0; seg < n; ++seg) {
      offsets[static_cast<size_t>(r) * n + seg] = static_cast<uint32_t>((r * 7 + seg) % 4096);
    }
  }
  const Block rows = Must(Block::FromOffsets(m, kRows, offsets.data(), offsets.size()));
  const std::vector<int64_t> weights = Weights(kRows);
  const CountingBundle bundle = Counted(rows, weights);
  const SparseSegmented v = hv_test::RandomVector(m, 3, 3)->Core();
  ExpectSame(Must(bundle.Bind(v)), Counted(Must(BindRows(rows, v)), weights), bundle);
  ExpectSame(Must(bundle.Power(4)), Counted(Must(PowerRows(rows, 4)), weights), bundle);
}

TEST(CountingAlgebraTest, AVectorOfAnotherModelIsRefused) {
  const CountingBundle bundle = Counted(Rows(Model::k64K8Bit, 3, 1), {1, 1, 1});
  const SparseSegmented other = hv_test::RandomVector(Model::k1M10Bit, 1, 1)->Core();
  for (const auto& status : {bundle.Bind(other).status(), bundle.Release(other).status()}) {
    EXPECT_TRUE(StatusIs(status, Code::kFailedPrecondition,
                         "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)"));
  }
}

// The majority bundle counted the obvious way: per segment the sums, the
// largest, then the random bundle's row or the next one holding it.
std::vector<uint32_t> BruteMajority(const Block& rows, const std::vector<int64_t>& weights,
                                    const std::vector<int32_t>& choices) {
  const Model m = rows.model();
  const int64_t n = rows.count();
  std::vector<std::vector<uint32_t>> offsets;
  for (int64_t r = 0; r < n; ++r) offsets.push_back(Must(rows.Row(r)).Offsets());
  std::vector<uint32_t> out;
  for (int32_t seg = 0; seg < Cardinality(m); ++seg) {
    auto sum = [&](uint32_t o) {
      int64_t s = 0;
      for (int64_t r = 0; r < n; ++r) {
        if (offsets[static_cast<size_t>(r)][static_cast<size_t>(seg)] == o) {
          s += weights[static_cast<size_t>(r)];
        }
      }
      return s;
    };
    int64_t best = 0;
    for (int64_t r = 0; r < n; ++r) best = std::max(best, sum(offsets[r][seg]));
    int64_t r = std::min<int64_t>(choices[static_cast<size_t>(seg)], n) % n;
    while (sum(offsets[static_cast<size_t>(r)][static_cast<size_t>(seg)]) != best) r = (r + 1) % n;
    out.push_back(offsets[static_cast<size_t>(r)][static_cast<size_t>(seg)]);
  }
  return out;
}

TEST(MajorityBundleTest, MatchesABruteForceMajorityWithTheRandomBundlesTies) {
  const Seed128 seed(0x51, 0x7);
  for (Model m : kAllModels) {
    // Unweighted (ties almost everywhere), weighted with zeros, and one
    // row outweighing the rest.
    const std::vector<std::vector<int64_t>> weight_lists = {
        {}, {1, 0, 2, 3, 0, 1, 1, 2, 1, 1, 4}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 20}};
    for (const auto& weights : weight_lists) {
      SCOPED_TRACE(ModelName(m) + " weights " + std::to_string(weights.size()));
      const Block rows = Rows(m, 11, 9);
      std::vector<double> probabilities(11, 1.0 / 11);
      std::vector<int64_t> counted(11, 1);
      if (!weights.empty()) {
        probabilities.assign(weights.begin(), weights.end());
        probabilities = Must(BundleWeights(probabilities));
        counted = weights;
      }
      const std::vector<int32_t> choices =
          Must(BundleChoices(m, PcgGenerator(seed.High(), seed.Low()), probabilities));
      const SparseSegmented one =
          Must(MajorityBundle(rows, weights.empty() ? nullptr : weights.data(), seed, 1));
      EXPECT_EQ(one.Offsets(), BruteMajority(rows, counted, choices));
      const SparseSegmented three =
          Must(MajorityBundle(rows, weights.empty() ? nullptr : weights.data(), seed, 3));
      EXPECT_TRUE(three.SameBits(one));
      if (weights.size() == 11 && weights[10] == 20) {
        EXPECT_TRUE(one.SameBits(Must(rows.Row(10))));  // 20 of 30 wins everywhere
      }
    }
  }
}

// Where the random bundle of the same rows, weights and seed holds a most
// common offset, the majority bundle holds it too.
TEST(MajorityBundleTest, AgreesWithTheRandomBundleWhereThatHoldsAWinner) {
  const Model m = Model::k64K8Bit;
  const Seed128 seed(3, 4);
  const Block rows = Rows(m, 7, 2);  // rows 0 and 1 are rows 9 and 10's: few ties
  std::vector<HyperBinaryPtr> members;
  for (int64_t r = 0; r < rows.count(); ++r) {
    members.push_back(std::make_shared<SparseSegmented>(Must(rows.Row(r))));
  }
  const std::vector<double> equal(7, 1.0 / 7);
  const std::vector<uint32_t> random =
      Must(BundleCores(m, PcgGenerator(seed.High(), seed.Low()), members, equal)).Offsets();
  const std::vector<uint32_t> majority = Must(MajorityBundle(rows, nullptr, seed, 1)).Offsets();
  int agreed = 0;
  for (int32_t seg = 0; seg < Cardinality(m); ++seg) {
    int64_t random_count = 0, majority_count = 0;
    for (const HyperBinaryPtr& member : members) {
      const uint32_t o = Must(member->Core().Offset(seg));
      random_count += o == random[static_cast<size_t>(seg)];
      majority_count += o == majority[static_cast<size_t>(seg)];
    }
    EXPECT_GE(majority_count, random_count);
    if (random_count == majority_count) {
      EXPECT_EQ(majority[static_cast<size_t>(seg)], random[static_cast<size_t>(seg)]);
      ++agreed;
    }
  }
  EXPECT_GT(agreed, 200);  // seven unrelated rows tie in most segments
}

TEST(MajorityBundleTest, RefusesWhatItCannotBundle) {
  const Block rows = Rows(Model::k64K8Bit, 3, 1);
  const Seed128 seed;
  struct Case {
    std::vector<int64_t> weights;
    Code code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{1, -1, 2}, Code::kInvalidArgument, "weight -1 of row 1 is negative?"},
      {{0, 0, 0}, Code::kInvalidArgument, "the weights add up to 0?"},
      {{kMaxMass, 1, 0}, Code::kInvalidArgument, "the weights add up to more than 2^40?"},
      {{INT64_MAX, INT64_MAX, 1}, Code::kInvalidArgument, "the weights add up to more than 2^40?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_TRUE(
        StatusIs(MajorityBundle(rows, c.weights.data(), seed, 1).status(), c.code, c.message));
  }
  EXPECT_TRUE(MajorityBundle(rows, std::vector<int64_t>{kMaxMass, 0, 0}.data(), seed, 1).ok());
  EXPECT_TRUE(
      StatusIs(MajorityBundle(Must(Block::Empty(Model::k64K8Bit)), nullptr, seed, 1).status(),
               Code::kFailedPrecondition, "no members?"));
  EXPECT_TRUE(StatusIs(MajorityBundle(rows, nullptr, seed, 0).status(), Code::kInvalidArgument,
                       "threads 0 is not positive?"));
}

}  // namespace
}  // namespace hv
