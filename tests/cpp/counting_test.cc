/*
 * Tests CountingBundle, which keeps signed counts per (segment, offset) over blocks of segmented
 * hypervectors. Most tests build a brute-force std::map of the same counts and compare it with the
 * bundle's entries, scores, norm, dot products, majority and group-by, across models and thread
 * counts. Other tests check that refused operations, including one that runs out of memory in a
 * forked child, leave the bundle exactly as it was. The record tests write and read bundles,
 * refuse damaged or contradictory records, and check that the load budget charges what loading
 * really allocates.
 */
#include "hv/learn/counting.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hv/core/bit_ops.h"
#include "test_util.h"

namespace hv {
namespace {

using base::Code;
using hv_test::kAllModels;
using hv_test::Must;
using hv_test::StatusIs;

// Builds a block of `rows` random vectors from `stream`, row i drawn with index i + 1. Zero rows
// go through Block::Empty instead of FromVectors.
Block Rows(Model m, int rows, uint64_t stream) {
  if (rows == 0) return Must(Block::Empty(m));
  std::vector<HyperBinaryPtr> vectors;
  for (int i = 0; i < rows; ++i) vectors.push_back(hv_test::RandomVector(m, stream, i + 1));
  return Must(Block::FromVectors(vectors));
}

// The counts counted the obvious way: (segment, offset) -> count, nonzero only.
using Brute = std::map<std::pair<int32_t, uint32_t>, int64_t>;

// Unpacks each row's one offset per segment and adds that row's weight at (segment, offset). A key
// whose sum returns to zero is erased, so the map holds only nonzero counts, which is the form
// Entries is compared against. For example, weights 2 and then -2 at the same key leave no entry.
// `weights` must have at least rows.count() values.
void BruteAdd(Brute& brute, const Block& rows, const std::vector<int64_t>& weights) {
  std::vector<uint16_t> offsets(static_cast<size_t>(Cardinality(rows.model())));
  for (int64_t r = 0; r < rows.count(); ++r) {
    UnpackOffsets(rows.model(), rows.RowData(r), offsets.data());
    for (size_t seg = 0; seg < offsets.size(); ++seg) {
      auto key = std::make_pair(static_cast<int32_t>(seg), uint32_t{offsets[seg]});
      if ((brute[key] += weights[static_cast<size_t>(r)]) == 0) brute.erase(key);
    }
  }
}

// The map iterates by segment and then by offset, so the bundle's Entries must come in that same
// order for the vectors to compare equal.
std::vector<CountEntry> EntriesOf(const Brute& brute) {
  std::vector<CountEntry> out;
  for (const auto& [key, count] : brute) out.push_back({key.first, key.second, count});
  return out;
}

// Absent keys count 0, which is how unseen and cancelled offsets score.
int64_t BruteCount(const Brute& brute, int32_t seg, uint32_t offset) {
  auto it = brute.find({seg, offset});
  return it == brute.end() ? 0 : it->second;
}

// Hashed counts of up to 4,096 offsets a segment are scored two ways:
// regions of at most a tile's rows in slots are spread into dense counts,
// larger ones probed. Both give the
// exact scores, for any number of rows and threads.
TEST(CountingTest, HashedScoresMatchABruteForceCountForEveryRegionSize) {
  for (Model m : {Model::k16M12Bit}) {
    for (int64_t counted : {1, 40, 300}) {
      SCOPED_TRACE(std::string(ModelName(m)) + ", rows counted " + std::to_string(counted));
      const Block rows = Rows(m, counted, 11);
      std::vector<int64_t> weights(static_cast<size_t>(counted));
      // Weights cycle through -3..3 with i % 7: row 0 gets -3, row 3 gets 0 and row 6 gets 3. The
      // sums therefore include negative, zero and positive weights.
      for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<int64_t>(i % 7) - 3;
      CountingBundle bundle = Must(CountingBundle::Create(m));
      ASSERT_FALSE(bundle.dense());
      ASSERT_TRUE(bundle.AddRows(rows, weights.data(), 2).ok());
      Brute brute;
      BruteAdd(brute, rows, weights);
      for (int64_t asked : {int64_t{1}, int64_t{260}, int64_t{600}}) {
        // When asked <= counted, the queries are just row 0; otherwise they are every counted row
        // followed by `asked` fresh rows. Tracing the loops: counted 1 gives 1, 261 and 601
        // queries; counted 40 gives 1, 300 and 640; counted 300 gives 1, 1 and 900.
        const Block queries =
            asked <= counted ? Must(rows.Take({0})) : Block(Must(Concat(rows, Rows(m, asked, 5))));
        std::vector<uint16_t> offsets(static_cast<size_t>(Cardinality(m)));
        std::vector<int64_t> expected(static_cast<size_t>(queries.count()));
        // A query's expected score is the sum, over all segments, of the brute count at the offset
        // that query has in that segment.
        for (int64_t q = 0; q < queries.count(); ++q) {
          UnpackOffsets(m, queries.RowData(q), offsets.data());
          for (size_t seg = 0; seg < offsets.size(); ++seg) {
            expected[static_cast<size_t>(q)] +=
                BruteCount(brute, static_cast<int32_t>(seg), offsets[seg]);
          }
        }
        // The same expected scores must come out for one thread and for two.
        for (int threads : {1, 2}) {
          SCOPED_TRACE("queries " + std::to_string(queries.count()) + ", threads " +
                       std::to_string(threads));
          EXPECT_EQ(Must(bundle.Scores(queries, threads)), expected);
        }
      }
    }
  }
}

TEST(CountingTest, CountsScoresAndMajorityMatchABruteForceCount) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    const Block rows = Rows(m, 6, 3);
    // Rows 0 and 1 twice over, row 2 taken away again, row 3 negative.
    const Block again = Must(rows.Take({0, 1, 2, 3}));
    const std::vector<int64_t> weights = {2, 1, 5, 1, 1, 3}, weights_again = {1, 2, -5, -4};
    CountingBundle bundle = Must(CountingBundle::Create(m));
    // Whether a bundle is dense is decided by the segment size alone, with 1,024 as the bound.
    EXPECT_EQ(bundle.dense(), SegmentSize(m) <= 1024);
    ASSERT_TRUE(bundle.AddRows(rows, weights.data(), 2).ok());
    ASSERT_TRUE(bundle.AddRows(again, weights_again.data(), 3).ok());
    Brute brute;
    BruteAdd(brute, rows, weights);
    BruteAdd(brute, again, weights_again);

    EXPECT_EQ(bundle.Entries(), EntriesOf(brute));
    // The total is the signed sum of all weights: 13 + (1 + 2 - 5 - 4) = 7. Additions count the
    // rows added: 6 + 4 = 10. The mass sums |weight| for each addition: 13 + 12.
    EXPECT_EQ(bundle.total(), 7);
    EXPECT_EQ(bundle.additions(), 10);
    EXPECT_EQ(bundle.mass(), 13 + 12);

    // Norm2 is the sum of squared counts. It is kept in __int128 because a count may reach 2^40,
    // and its square alone passes the int64 range.
    __int128 norm2 = 0;
    for (const auto& entry : brute) norm2 += static_cast<__int128>(entry.second) * entry.second;
    EXPECT_TRUE(bundle.Norm2() == norm2);

    // The six counted rows plus two rows from another stream, which are mostly unseen.
    const Block queries = Block(Must(Concat(rows, Rows(m, 2, 9))));
    const std::vector<int64_t> scores = Must(bundle.Scores(queries, 2));
    std::vector<uint16_t> offsets(static_cast<size_t>(Cardinality(m)));
    for (int64_t q = 0; q < queries.count(); ++q) {
      UnpackOffsets(m, queries.RowData(q), offsets.data());
      int64_t expected = 0;
      for (size_t seg = 0; seg < offsets.size(); ++seg) {
        expected += BruteCount(brute, static_cast<int32_t>(seg), offsets[seg]);
      }
      EXPECT_EQ(scores[static_cast<size_t>(q)], expected) << "query " << q;
    }

    // Majority: the largest count, ties to the smallest offset, unseen
    // offsets at 0 (segments with no count give 0).
    std::vector<uint32_t> expected(static_cast<size_t>(Cardinality(m)), 0);
    // Each segment's entries are contiguous in the map, with offsets ascending. `best` takes the
    // first entry and then only strictly greater counts, so a tie keeps the smaller offset.
    // `first_zero` climbs while the offsets run 0, 1, 2, ..., which leaves it at the smallest
    // offset with no count. If no count is positive, that unseen offset (count 0) wins. For
    // example, counts {0: -1, 1: -2} give 2. Segments with no entries keep 0.
    for (auto it = brute.begin(); it != brute.end();) {
      const int32_t seg = it->first.first;
      int64_t best_count = 0;
      uint32_t best = 0, first_zero = 0;
      bool any = false;
      for (; it != brute.end() && it->first.first == seg; ++it) {
        if (!any || it->second > best_count) best_count = it->second, best = it->first.second;
        any = true;
        if (it->first.second == first_zero) ++first_zero;
      }
      expected[static_cast<size_t>(seg)] = best_count > 0 ? best : first_zero;
    }
    EXPECT_EQ(Must(bundle.Majority()).Offsets(), expected);
  }
}

TEST(CountingTest, MajorityBreaksTiesToTheSmallestOffset) {
  // Dense and sparse alike: one model of each.
  for (Model m : {Model::k64K8Bit, Model::k16M12Bit}) {
    SCOPED_TRACE(ModelName(m));
    const int32_t n = Cardinality(m);
    // Builds a one-row block with offsets o0, o1 and o2 in segments 0 to 2 and offset 0 in every
    // other segment. Those other segments thus see offset 0 with every weight added.
    auto vector_of = [&](uint32_t o0, uint32_t o1, uint32_t o2) {
      std::vector<uint32_t> offsets(static_cast<size_t>(n), 0);
      offsets[0] = o0, offsets[1] = o1, offsets[2] = o2;
      return Must(Block::FromOffsets(m, 1, offsets.data(), offsets.size()));
    };
    struct Case {
      const char* name;
      std::vector<std::pair<std::vector<uint32_t>, int64_t>> adds;  // (o0, o1, o2), weight
      std::vector<uint32_t> expected;                               // segments 0 to 2
      uint32_t rest;  // the other segments, which saw offset 0 only
    };
    // Traced cases. In "a tie", segment 0 holds 7 and 5 once each, so 5 wins, and segment 2 holds
    // 3 and 4, so 3 wins. In "negative only", segment 0 holds {0: -1, 1: -2}, so the first unseen
    // offset 2 wins; segment 2 holds {2: -3}, so 0 wins; the rest hold {0: -3}, so 1 wins.
    const std::vector<Case> cases = {
        {"nothing added", {}, {0, 0, 0}, 0},
        {"a tie", {{{7, 9, 3}, 1}, {{5, 9, 4}, 1}}, {5, 9, 3}, 0},
        {"added and taken back", {{{7, 9, 3}, 1}, {{7, 9, 3}, -1}}, {0, 0, 0}, 0},
        {"negative only: the first offset at 0", {{{0, 1, 2}, -1}, {{1, 0, 2}, -2}}, {2, 2, 0}, 1},
        {"a weight beats two votes",
         {{{7, 7, 7}, 3}, {{1, 2, 3}, 1}, {{1, 2, 3}, 1}},
         {7, 7, 7},
         0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      CountingBundle bundle = Must(CountingBundle::Create(m));
      for (const auto& [o, w] : c.adds) {
        // Uses the overload with one weight for all the rows, on one thread.
        ASSERT_TRUE(bundle.AddRows(vector_of(o[0], o[1], o[2]), w, 1).ok());
      }
      const SparseSegmented majority = Must(bundle.Majority());
      const std::vector<uint32_t> won = majority.Offsets();
      for (int32_t seg = 0; seg < 3; ++seg) EXPECT_EQ(won[seg], c.expected[seg]) << seg;
      // The last segment stands for all segments past 2, which only ever see offset 0.
      EXPECT_EQ(won[n - 1], c.rest);
    }
  }
}

TEST(CountingTest, MergesInAnyOrderAndSubtractsBackToEmpty) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    const Block a_rows = Rows(m, 3, 1), b_rows = Rows(m, 4, 2), c_rows = Rows(m, 2, 3);
    auto make = [&](const Block& rows) {
      CountingBundle out = Must(CountingBundle::Create(m));
      EXPECT_TRUE(out.AddRows(rows, 1, 1).ok());
      return out;
    };
    // Bundles for the same three blocks are merged in opposite orders; `additions` sums the rows,
    // 3 + 4 + 2 = 9.
    CountingBundle abc = make(a_rows), cba = make(c_rows);
    ASSERT_TRUE(abc.Merge(make(b_rows), 1).ok());
    ASSERT_TRUE(abc.Merge(make(c_rows), 1).ok());
    ASSERT_TRUE(cba.Merge(make(b_rows), 1).ok());
    ASSERT_TRUE(cba.Merge(make(a_rows), 1).ok());
    EXPECT_TRUE(abc == cba);
    EXPECT_EQ(abc.additions(), 9);
    CountingBundle all = Must(CountingBundle::Create(m));
    // Adding the concatenated block in one call, on three threads, must give the same counts as
    // the merges.
    ASSERT_TRUE(all.AddRows(Must(Concat(Must(Concat(a_rows, b_rows)), c_rows)), 1, 3).ok());
    EXPECT_TRUE(all == abc);

    // A factor of 0 changes no count (only the additions).
    CountingBundle zero = abc;
    ASSERT_TRUE(zero.Merge(abc, 0).ok());
    EXPECT_TRUE(zero == abc);
    EXPECT_EQ(zero.mass(), abc.mass());
    // Merging with itself doubles; subtracting everything empties.
    CountingBundle twice = abc;
    // Merges a bundle into itself with factor 1, which doubles each count. Its dot with abc is
    // then 2 * Norm2(abc), and a factor of -2 brings every count back to zero.
    ASSERT_TRUE(twice.Merge(twice, 1).ok());
    EXPECT_TRUE(Must(twice.Dot(abc)) == 2 * abc.Norm2());
    ASSERT_TRUE(twice.Merge(abc, -2).ok());
    EXPECT_TRUE(twice == Must(CountingBundle::Create(m)));
    EXPECT_EQ(twice.total(), 0);
    EXPECT_TRUE(twice.Entries().empty());
    EXPECT_TRUE(twice.Norm2() == 0);
    // One vector added one at a time equals the block.
    CountingBundle one = Must(CountingBundle::Create(m));
    // Add takes one row's packed data at a time.
    for (int64_t r = 0; r < a_rows.count(); ++r) ASSERT_TRUE(one.Add(a_rows.RowData(r), 1).ok());
    EXPECT_TRUE(one == make(a_rows));
  }
}

TEST(CountingTest, SegmentsThatSeeMostOffsetsAreIndexedByOffset) {
  // 1,100 rows with distinct offsets in every segment: more than a quarter
  // of the 4,096 offsets, so each region grows to one slot per offset.
  const Model m = Model::k16M12Bit;
  const int32_t n = Cardinality(m);
  constexpr int kRows = 1100;
  std::vector<uint32_t> offsets(static_cast<size_t>(kRows) * n);
  for (int r = 0; r < kRows; ++r) {
    for (int32_t seg = 0; seg < n; ++seg)
      offsets[static_cast<size_t>(r) * n + seg] = (r * 7 + seg) % 4096;
  }
  const Block rows = Must(Block::FromOffsets(m, kRows, offsets.data(), offsets.size()));
  const Block fifth = Must(rows.Take({5}));
  CountingBundle bundle = Must(CountingBundle::Create(m));
  // Each row has weight 2, and row 5 is added once more, so its offsets count 3 everywhere.
  // Queries on rows 0 and 1099 then score 2n, and row 5 scores 3n. Norm2 is 1,099 rows of n
  // squares of 2 plus n squares of 3. Row 5's offsets win the majority in every segment.
  ASSERT_TRUE(bundle.AddRows(rows, 2, 2).ok());
  ASSERT_TRUE(bundle.AddRows(fifth, 1, 1).ok());
  const std::vector<int64_t> scores = Must(bundle.Scores(Must(rows.Take({0, 5, 1099})), 2));
  EXPECT_EQ(scores, (std::vector<int64_t>{2 * n, 3 * n, 2 * n}));
  EXPECT_TRUE(bundle.Norm2() == static_cast<__int128>(kRows - 1) * n * 4 + n * 9);
  EXPECT_EQ(Must(bundle.Majority()).Offsets(), Must(fifth.Row(0)).Offsets());
  const CountingBundle copy = bundle;
  EXPECT_TRUE(copy == bundle);
  // Subtracting the same weights must return the bundle to a freshly created one, with Norm2 0.
  ASSERT_TRUE(bundle.AddRows(rows, -2, 2).ok());
  ASSERT_TRUE(bundle.AddRows(fifth, -1, 1).ok());
  EXPECT_TRUE(bundle == Must(CountingBundle::Create(m)));
  EXPECT_TRUE(bundle.Norm2() == 0);
}

TEST(CountingTest, DotOfTwoBundlesIsTheSumOfCountProducts) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    const Block rows = Rows(m, 5, 4);
    CountingBundle a = Must(CountingBundle::Create(m)), b = Must(CountingBundle::Create(m));
    // Both weight sets contain a 0 and a negative weight, so rows counted in one bundle may be
    // missing from the other.
    const std::vector<int64_t> wa = {1, 2, 0, -3, 1}, wb = {4, 0, 1, 1, -1};
    ASSERT_TRUE(a.AddRows(rows, wa.data(), 1).ok());
    ASSERT_TRUE(b.AddRows(rows, wb.data(), 2).ok());
    // Distinct random rows share a segment's offset rarely; the products
    // are dominated by rows with themselves (Cardinality each).
    __int128 expected = 0;
    Brute ba, bb;
    BruteAdd(ba, rows, wa);
    BruteAdd(bb, rows, wb);
    // The expected dot runs over a's nonzero keys only, because a key missing from either side
    // contributes 0 to the sum.
    for (const auto& [key, count] : ba)
      expected += static_cast<__int128>(count) * BruteCount(bb, key.first, key.second);
    EXPECT_TRUE(Must(a.Dot(b)) == expected);
    EXPECT_TRUE(Must(b.Dot(a)) == expected);
  }
}

TEST(CountingTest, GroupByEqualsOneBundlePerGroup) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    const Block rows = Rows(m, 7, 5);
    // Four groups are asked for, but no row is in group 3, so its bundle must equal an empty one.
    const std::vector<int64_t> groups = {2, 0, 2, 2, 0, 1, 2}, weights = {1, 2, 3, -1, 1, 1, 2};
    for (int threads : {1, 3}) {
      std::vector<CountingBundle> bundles =
          Must(CountingBundle::GroupBy(rows, groups.data(), 4, weights.data(), threads));
      ASSERT_EQ(bundles.size(), 4u);
      for (int64_t g = 0; g < 4; ++g) {
        CountingBundle expected = Must(CountingBundle::Create(m));
        for (int64_t r = 0; r < rows.count(); ++r) {
          // Each group's reference is built by adding its rows one at a time, in row order.
          if (groups[r] == g) ASSERT_TRUE(expected.Add(rows.RowData(r), weights[r]).ok());
        }
        EXPECT_TRUE(bundles[g] == expected) << "group " << g;
        EXPECT_EQ(bundles[g].total(), expected.total());
        EXPECT_EQ(bundles[g].additions(), expected.additions());
      }
    }
  }
}

TEST(CountingTest, RefusesWhatItCannotDoAndStaysUnchanged) {
  const Block rows = Rows(Model::k16M12Bit, 2, 6);
  const Block other_model = Rows(Model::k64K8Bit, 1, 6);
  CountingBundle bundle = Must(CountingBundle::Create(Model::k16M12Bit));
  ASSERT_TRUE(bundle.AddRows(rows, 1, 1).ok());
  const CountingBundle before = bundle;
  CountingBundle small = Must(CountingBundle::Create(Model::k64K8Bit));
  // kMaxMass is the mass bound, 2^40 = 1099511627776 in the messages. Adding it on top of the
  // existing mass of 2 passes that bound.
  const int64_t huge = kMaxMass;
  const int64_t groups[] = {0, 3};
  EXPECT_TRUE(StatusIs(bundle.AddRows(other_model, 1, 1), Code::kFailedPrecondition,
                       "model mismatch (MODEL_16M_12BIT vs. MODEL_64K_8BIT)"));
  EXPECT_TRUE(StatusIs(bundle.Merge(small, 1), Code::kFailedPrecondition,
                       "model mismatch (MODEL_16M_12BIT vs. MODEL_64K_8BIT)"));
  EXPECT_TRUE(StatusIs(bundle.Scores(other_model, 1).status(), Code::kFailedPrecondition));
  EXPECT_TRUE(StatusIs(bundle.Dot(small).status(), Code::kFailedPrecondition));
  EXPECT_TRUE(StatusIs(bundle.Add(rows.RowData(0), huge), Code::kOutOfRange,
                       "weight 1099511627776 would take the mass of the counts past 2^40?"));
  EXPECT_TRUE(StatusIs(bundle.Add(rows.RowData(0), INT64_MIN), Code::kOutOfRange));
  // huge / 2 on each of the two rows sums to 2^40, which is refused on top of the existing mass.
  EXPECT_TRUE(StatusIs(bundle.AddRows(rows, huge / 2, 1), Code::kOutOfRange,
                       "a summed |weight| of 1099511627776 would take the mass of the counts "
                       "past 2^40?"));
  EXPECT_TRUE(StatusIs(bundle.Merge(before, huge), Code::kOutOfRange,
                       "merging would take the mass of the counts past 2^40?"));
  EXPECT_TRUE(
      StatusIs(bundle.AddRows(rows, 1, 0), Code::kInvalidArgument, "threads 0 is not positive?"));
  // Group 3 is outside the two groups asked for, so the call fails; the weights pointer is null
  // here.
  EXPECT_TRUE(StatusIs(CountingBundle::GroupBy(rows, groups, 2, nullptr, 1).status(),
                       Code::kInvalidArgument, "group 3 of row 1 is outside [0, 2)?"));
  EXPECT_TRUE(
      StatusIs(CountingBundle::Create(Model::kUnknown).status(), Code::kFailedPrecondition));
  // None of the refusals above changed the counts, total, mass or additions.
  EXPECT_TRUE(bundle == before);
  EXPECT_EQ(bundle.total(), before.total());
  EXPECT_EQ(bundle.mass(), before.mass());
  EXPECT_EQ(bundle.additions(), before.additions());

  // Merging a bundle into itself with factor 0 changes no count but
  // doubles its additions, until they would pass 2^62.
  int merges = 0;
  base::Status merged;
  while ((merged = bundle.Merge(bundle, 0)).ok()) ++merges;
  // The bundle starts with 2 additions, and each factor-0 self-merge doubles them. After 61 merges
  // they reach 2 * 2^61 = 2^62, kMaxAdditions, and the 62nd merge is refused.
  EXPECT_EQ(merges, 61);  // 2 additions doubled 61 times make 2^62
  EXPECT_TRUE(
      StatusIs(merged, Code::kOutOfRange, "merging would take the number of additions past 2^62?"));
  EXPECT_EQ(bundle.additions(), kMaxAdditions);
  EXPECT_TRUE(StatusIs(bundle.Add(rows.RowData(0), 1), Code::kOutOfRange,
                       "adding would take the number of additions past 2^62?"));
  EXPECT_TRUE(StatusIs(bundle.AddRows(rows, 1, 1), Code::kOutOfRange,
                       "adding would take the number of additions past 2^62?"));
  EXPECT_TRUE(bundle == before);
  EXPECT_EQ(bundle.additions(), kMaxAdditions);
  // Such a bundle's record loads, and still refuses one more addition.
  const std::string record = WriteCountingRecord(bundle);
  CountingBundle back = Must(ReadCountingRecord(reinterpret_cast<const uint8_t*>(record.data()),
                                                record.size(), int64_t{1} << 40));
  EXPECT_EQ(back.additions(), kMaxAdditions);
  EXPECT_TRUE(StatusIs(back.Merge(before, 1), Code::kOutOfRange));
}

TEST(CountingTest, WeightsChangedDuringAnAdditionAreReadOnce) {
#ifdef HV_SANITIZED
  // The writer thread changes the weights while AddRows reads them, without synchronising with
  // that read.
  GTEST_SKIP() << "the writer races with the call by design";
#endif
  // Every weight is read into the call's own copy before anything is
  // checked: the caller's array may change under the call (here: at once
  // after it starts, from another thread), and the total, the mass and the
  // counts still agree with one another.
  const Model m = Model::k16M12Bit;
  const Block rows = Rows(m, 64, 11);
  std::vector<int64_t> weights(64, 1);
  std::atomic<bool> stop{false};
  // Flips every weight between 5 and -3 as fast as it can until stopped, so each call sees a
  // mixture of the two values.
  std::thread writer([&] {
    for (int64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      for (auto& w : weights) __atomic_store_n(&w, (i & 1) ? 5 : -3, __ATOMIC_RELAXED);
    }
  });
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    CountingBundle bundle = Must(CountingBundle::Create(m));
    ASSERT_TRUE(bundle.AddRows(rows, weights.data(), 2).ok());
    const std::string record = WriteCountingRecord(bundle);
    // The record's reader checks that every segment adds up to the total.
    ASSERT_TRUE(ReadCountingRecord(reinterpret_cast<const uint8_t*>(record.data()), record.size(),
                                   int64_t{1} << 40)
                    .ok());
    // Every row puts |weight| into exactly one offset of segment 0, and cancellation can only
    // lower a sum. Segment 0's summed |counts| is therefore bounded by the mass, if the mass
    // counted the weights that were actually applied.
    int64_t mass = 0;
    for (const CountEntry& e : bundle.Entries()) mass += e.segment == 0 ? std::abs(e.count) : 0;
    EXPECT_LE(mass, bundle.mass());
  }
  stop = true;
  writer.join();
}

TEST(CountingTest, GroupByTakesACopyOfTheGroups) {
  const Block rows = Rows(Model::k64K8Bit, 3, 12);
  std::vector<int64_t> groups = {0, 1, 0};
  std::vector<CountingBundle> made =
      Must(CountingBundle::GroupBy(rows, groups.data(), 2, nullptr, 1));
  ASSERT_EQ(made.size(), 2u);
  // Groups {0, 1, 0}: group 0 gets two rows and group 1 gets one.
  EXPECT_EQ(made[0].additions(), 2);
  EXPECT_EQ(made[1].additions(), 1);
  // A group count of INT64_MAX must fail as resource exhaustion rather than attempting the
  // allocation.
  EXPECT_TRUE(StatusIs(CountingBundle::GroupBy(rows, groups.data(), INT64_MAX, nullptr, 1).status(),
                       Code::kResourceExhausted));
}

// The bytes of address space the process holds (from /proc/self/statm).
size_t AddressSpace() {
  // Reads the first field of statm, the process's total size in pages, and multiplies it by the
  // page size. It returns 0 if the file cannot be opened or parsed.
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(CountingTest, AnAdditionThatRunsOutOfMemoryIsTakenBack) {
#ifdef HV_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
  // 3,000 random rows make every region of a MODEL_16M_12BIT bundle grow
  // to 4,096 slots (200 MiB in all); a child process limited to 64 MiB
  // more than it holds fails part of the way, in some shard's table.
  const Model m = Model::k16M12Bit;
  const int32_t n = Cardinality(m);
  std::vector<uint32_t> offsets(size_t{3000} * n);
  uint64_t state = 12345;
  // A 64-bit linear congruential step per offset; the top 12 bits of the state give an offset in
  // 0..4095.
  for (uint32_t& o : offsets) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    o = static_cast<uint32_t>(state >> 52);  // 12 bits
  }
  const Block big = Must(Block::FromOffsets(m, 3000, offsets.data(), offsets.size()));
  CountingBundle bundle = Must(CountingBundle::Create(m));
  // Three rows are counted first, so the rollback must restore a non-empty state.
  ASSERT_TRUE(bundle.AddRows(Rows(m, 3, 1), 1, 1).ok());
  const CountingBundle before = bundle;
  // Flushes stdio buffers before fork so that pending output is not written by both processes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // In the child, the soft address-space limit is lowered to what it holds plus 64 MiB. The limit
  // is restored after AddRows so that the checks, which themselves allocate for Scores, can run.
  if (pid == 0) {
    rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = AddressSpace() + (size_t{64} << 20);
    setrlimit(RLIMIT_AS, &limit);
    const base::Status status = bundle.AddRows(big, 1, 1);
    limit.rlim_cur = unlimited;
    setrlimit(RLIMIT_AS, &limit);
    // The addition counts as taken back only if it failed with kResourceExhausted and every
    // observable value matches the copy, including scores over the big block.
    const bool taken_back = status.code() == Code::kResourceExhausted && bundle == before &&
                            bundle.total() == before.total() && bundle.mass() == before.mass() &&
                            bundle.additions() == before.additions() &&
                            Must(bundle.Scores(big, 1)) == Must(before.Scores(big, 1));
    // _exit ends the child without running atexit handlers or gtest's teardown, and reports
    // through the exit status alone.
    _exit(taken_back ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The parent passes only if the child exited normally with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
#endif
}

TEST(CountingRecordTest, EveryModelRoundTrips) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    CountingBundle bundle = Must(CountingBundle::Create(m));
    // Step 0 round-trips an empty bundle; step 1 round-trips it after three weighted rows.
    for (int step = 0; step < 2; ++step) {
      const std::string record = WriteCountingRecord(bundle);
      const auto* data = reinterpret_cast<const uint8_t*>(record.data());
      ASSERT_TRUE(IsCountingRecord(data, record.size()));
      CountingBundle back = Must(ReadCountingRecord(data, record.size(), int64_t{1} << 40));
      EXPECT_TRUE(back == bundle);
      EXPECT_EQ(back.total(), bundle.total());
      EXPECT_EQ(back.additions(), bundle.additions());
      // Writing the loaded bundle must reproduce the exact bytes.
      EXPECT_EQ(WriteCountingRecord(back), record);
      const std::vector<int64_t> weights = {3, -1, 2};
      ASSERT_TRUE(bundle.AddRows(Rows(m, 3, 8), weights.data(), 2).ok());
    }
  }
}

TEST(CountingRecordTest, DamagedRecordsAreRefused) {
  CountingBundle bundle = Must(CountingBundle::Create(Model::k16M12Bit));
  ASSERT_TRUE(bundle.AddRows(Rows(Model::k16M12Bit, 2, 7), 1, 1).ok());
  const std::string good = WriteCountingRecord(bundle);
  const size_t counts = bundle.Entries().size();
  // A record with a correct checksum over whatever the case changed.
  auto resealed = [](std::string record) {
    // Recomputes XXH64 with seed 0 over everything but the last 8 bytes and stores it
    // little-endian in those bytes.
    const uint64_t sum = XXH64(record.data(), record.size() - 8, 0);
    for (int i = 0; i < 8; ++i) record[record.size() - 8 + i] = static_cast<char>(sum >> (8 * i));
    return record;
  };
  auto patched = [&](size_t at, std::vector<uint8_t> bytes, bool reseal) {
    std::string record = good;
    for (size_t i = 0; i < bytes.size(); ++i) record[at + i] = static_cast<char>(bytes[i]);
    return reseal ? resealed(record) : record;
  };
  struct Case {
    const char* name;
    std::string record;
    Code code;
    std::string message;
  };
  // Offsets follow the layout Sealed writes: version at 8, model at 9, reserved bytes at 10 to 15,
  // total at 16, additions at 24, number of counts at 32, then 12-byte entries (key at 40, count
  // at 44, the next key at 52) and the checksum.
  const std::vector<Case> cases = {
      {"empty", "", Code::kFailedPrecondition, "not a counting bundle record?"},
      {"a block record", std::string("\0hvblock", 8) + std::string(40, '\0'),
       Code::kFailedPrecondition, "not a counting bundle record?"},
      {"version 2", patched(8, {2}, true), Code::kFailedPrecondition,
       "not a counting bundle record?"},
      {"reserved byte", patched(12, {1}, true), Code::kFailedPrecondition,
       "damaged counting record: reserved bytes not zero?"},
      {"model 9", patched(9, {9}, true), Code::kFailedPrecondition, "unknown model"},
      {"truncated", good.substr(0, good.size() - 1), Code::kFailedPrecondition,
       base::Format("damaged counting record: %zu bytes for %zu counts?", 12 * counts - 1, counts)},
      {"count of counts 2^62", patched(32, {0, 0, 0, 0, 0, 0, 0, 0x40}, true),
       Code::kFailedPrecondition,
       base::Format("damaged counting record: %zu bytes for 4611686018427387904 counts?",
                    12 * counts)},
      {"a flipped count byte", patched(44, {0x55}, false), Code::kFailedPrecondition, ""},
      {"a zero count", patched(44, {0, 0, 0, 0, 0, 0, 0, 0}, true), Code::kFailedPrecondition,
       "damaged counting record: count 0 is out of order, out of the model, zero or past 2^40?"},
      {"offset outside the model", patched(40, {0xff, 0xff}, true), Code::kFailedPrecondition,
       "damaged counting record: count 0 is out of order, out of the model, zero or past 2^40?"},
      {"out of order", patched(52, {0, 0, 0, 0}, true), Code::kFailedPrecondition,
       "damaged counting record: count 1 is out of order, out of the model, zero or past 2^40?"},
      {"a count changed", patched(44, {7}, true), Code::kFailedPrecondition,
       "damaged counting record: the counts do not add up to the total?"},
      {"total changed", patched(16, {3}, true), Code::kFailedPrecondition,
       "damaged counting record: the counts do not add up to the total?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ReadCountingRecord(reinterpret_cast<const uint8_t*>(c.record.data()),
                                           c.record.size(), int64_t{1} << 40);
    // Cases with an empty message changed a byte without resealing, so the reader must name the
    // checksum.
    ASSERT_FALSE(result.ok());
    if (c.message.empty()) {
      EXPECT_TRUE(StatusIs(result.status(), c.code));
      EXPECT_NE(result.status().message().find("checksum"), std::string::npos);
    } else {
      EXPECT_TRUE(StatusIs(result.status(), c.code, c.message));
    }
  }
  // 2 counts in every segment: every table has regions of 4 slots.
  const base::Status refused =
      ReadCountingRecord(reinterpret_cast<const uint8_t*>(good.data()), good.size(), 1000).status();
  EXPECT_TRUE(StatusIs(refused, Code::kResourceExhausted));
  EXPECT_EQ(refused.message().rfind("counting record of 21", 0), 0u) << refused.message();
  EXPECT_NE(refused.message().find(" KiB, more than the load budget's max_bytes of 1000 bytes?"),
            std::string::npos)
      << refused.message();
}

// A record of the given fields, sealed with its checksum: what a hostile
// writer can make.
std::string Sealed(Model m, int64_t total, int64_t additions,
                   const std::vector<std::pair<uint32_t, int64_t>>& counts) {
  // Layout: 8 magic bytes, a version byte of 1, a model byte, 6 zero bytes, then total, additions
  // and the number of counts as 8-byte values. Each count follows as a 4-byte key and an 8-byte
  // count, all little-endian, and an XXH64 over all of these comes last.
  std::string out("\0hvcount", 8);
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(1, 1);
  put(static_cast<uint64_t>(m), 1);
  put(0, 6);
  put(static_cast<uint64_t>(total), 8);
  put(static_cast<uint64_t>(additions), 8);
  put(counts.size(), 8);
  for (const auto& [key, count] : counts) {
    put(key, 4);
    put(static_cast<uint64_t>(count), 8);
  }
  put(XXH64(out.data(), out.size(), 0), 8);
  return out;
}

// Every segment of a 64K model holding `count` at offset 0.
std::vector<std::pair<uint32_t, int64_t>> Everywhere(int64_t count) {
  std::vector<std::pair<uint32_t, int64_t>> out;
  // Keys put the segment above bit 16 and the offset below. All 256 segments hold `count`, so each
  // one adds up to the same total.
  for (uint32_t seg = 0; seg < 256; ++seg) out.emplace_back(seg << 16, count);
  return out;
}

TEST(CountingRecordTest, RecordsOfImpossibleBundlesAreRefused) {
  // Sealed records (the checksum is right) whose fields contradict what
  // additions and merges can make: each is refused, and none loads as a
  // bundle that a later operation would trip over.
  const Model m = Model::k64K8Bit;
  // kMaxMass is the 2^40 bound on counts and on each segment's mass.
  const int64_t big = kMaxMass;
  const std::string order = "damaged counting record: count ";
  struct Case {
    const char* name;
    std::string record;
    std::string message;
  };
  // Each addition puts one count in every segment, so a segment with more counts than additions
  // cannot arise. Keys must rise strictly, so the repeated key 0 fails at count 1. The pair big
  // and -big sums to zero but carries a mass of 2^41 in one segment. "A segment without counts"
  // fails because segments 1 to 255 sum to 0, not to the total of 1.
  const std::vector<Case> cases = {
      {"additions -5", Sealed(m, 1, -5, Everywhere(1)),
       "damaged counting record: -5 additions for 1 counts in one segment?"},
      {"additions 2^63 - 1", Sealed(m, 1, INT64_MAX, Everywhere(1)),
       "damaged counting record: 9223372036854775807 additions for 1 counts in one segment?"},
      {"additions 2^62 + 1", Sealed(m, 1, kMaxAdditions + 1, Everywhere(1)),
       "damaged counting record: 4611686018427387905 additions for 1 counts in one segment?"},
      {"fewer additions than counts in a segment", Sealed(m, 0, 1, {{0, 1}, {1, -1}}),
       "damaged counting record: 1 additions for 2 counts in one segment?"},
      {"no additions, some counts", Sealed(m, 0, 0, {{0, 2}, {1, -2}}),
       "damaged counting record: 0 additions for 2 counts in one segment?"},
      {"a count past 2^40", Sealed(m, big + 1, 1, Everywhere(big + 1)),
       order + "0 is out of order, out of the model, zero or past 2^40?"},
      {"a count of -2^63", Sealed(m, INT64_MIN, 1, Everywhere(INT64_MIN)),
       order + "0 is out of order, out of the model, zero or past 2^40?"},
      {"a repeated key", Sealed(m, 0, 2, {{0, 1}, {0, -1}}),
       order + "1 is out of order, out of the model, zero or past 2^40?"},
      {"a segment past the model", Sealed(m, 0, 2, {{256u << 16, 1}, {(256u << 16) + 1, -1}}),
       order + "0 is out of order, out of the model, zero or past 2^40?"},
      {"an offset past the segment", Sealed(m, 0, 2, {{0, 1}, {256, -1}}),
       order + "1 is out of order, out of the model, zero or past 2^40?"},
      {"a segment's mass past 2^40", Sealed(m, 0, 2, {{0, big}, {1, -big}}),
       "damaged counting record: the counts of a segment take the mass past 2^40?"},
      {"a total without counts", Sealed(m, 3, 3, {}),
       "damaged counting record: the counts do not add up to the total?"},
      {"a segment without counts", Sealed(m, 1, 1, {{0, 1}}),
       "damaged counting record: the counts do not add up to the total?"},
      {"a total of -2^63 without counts", Sealed(m, INT64_MIN, 0, {}),
       "damaged counting record: the counts do not add up to the total?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(StatusIs(ReadCountingRecord(reinterpret_cast<const uint8_t*>(c.record.data()),
                                            c.record.size(), int64_t{1} << 40)
                             .status(),
                         Code::kFailedPrecondition, c.message));
  }
  // The edges themselves load: 2^62 additions, counts of +-2^40 whose
  // segment's mass is 2^40, counts that cancel in every segment.
  const std::vector<std::string> edges = {
      Sealed(m, 1, kMaxAdditions, Everywhere(1)),
      Sealed(m, big, 1, Everywhere(big)),
      Sealed(m, -big, 1, Everywhere(-big)),
      Sealed(m, 0, 2, {{0, 5}, {1, -5}}),
      Sealed(m, 0, 0, {}),
  };
  for (const std::string& record : edges) {
    const auto back = ReadCountingRecord(reinterpret_cast<const uint8_t*>(record.data()),
                                         record.size(), int64_t{1} << 40);
    ASSERT_TRUE(back.ok()) << back.status().Text();
    // Each edge record must be written back byte for byte.
    EXPECT_EQ(WriteCountingRecord(*back), record);
  }
}

// A MODEL_4G_16BIT record of `keys` counts in segment 0 (+1 and -1 in
// turn, so that every segment adds up to 0).
std::string OneFullSegment(int keys) {
  std::vector<std::pair<uint32_t, int64_t>> counts;
  // Keys 0..keys-1 all fall in segment 0. With an even `keys`, the alternating ±1 counts sum to 0,
  // the total every empty segment also has.
  for (int i = 0; i < keys; ++i) counts.emplace_back(static_cast<uint32_t>(i), i % 2 ? -1 : 1);
  return Sealed(Model::k4G16Bit, 0, keys, counts);
}

TEST(CountingRecordTest, TheBudgetChargesWhatTheTablesTake) {
  // 2,048 counts in one segment: a 24 KiB record whose segment's region
  // needs 4,096 slots, and every region of its shard grows with it (1,024
  // regions): 48 MiB.
  const std::string record = OneFullSegment(2048);
  const auto* data = reinterpret_cast<const uint8_t*>(record.data());
  // 1,024 regions of 4,096 slots at 12 bytes each, plus 4 bytes per region: 50,335,744 bytes. A
  // max_bytes of exactly this sum is still refused, so the charge is above it, even though both
  // print as 48.0 MiB.
  const int64_t tables = int64_t{1024} * 4096 * 12 + 1024 * 4;
  const auto refused = ReadCountingRecord(data, record.size(), tables);
  EXPECT_TRUE(StatusIs(refused.status(), Code::kResourceExhausted,
                       "counting record of 48.0 MiB, more than the load budget's max_bytes of "
                       "48.0 MiB?"));
  // A 1 MiB budget is refused as well.
  EXPECT_TRUE(StatusIs(ReadCountingRecord(data, record.size(), 1 << 20).status(),
                       Code::kResourceExhausted));
#ifndef HV_SANITIZED
  // What the budget charges is what the load takes at its peak: a child
  // with no more address space to spare than the charge (and some slack
  // for the allocator) loads it. Growing the table while the counts went
  // in would hold the old and the new table at once, half as much again.
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's budget is the charge plus 64 KiB, so the budget check passes.
    const int64_t budget = tables + 64 * 1024;
    rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    // The address-space limit allows only the budget plus 8 MiB of slack beyond what the child
    // already holds. The load has to succeed and keep all 2,048 counts.
    limit.rlim_cur = AddressSpace() + static_cast<size_t>(budget) + (size_t{8} << 20);
    setrlimit(RLIMIT_AS, &limit);
    const auto loaded = ReadCountingRecord(data, record.size(), budget);
    // Exits 0 only if the record loaded with all 2,048 counts.
    _exit(loaded.ok() && loaded->Entries().size() == 2048 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The parent passes only if the child exited normally with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
#endif
}

}  // namespace
}  // namespace hv
