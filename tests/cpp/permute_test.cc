/*
 * Checks Permute, which cyclically shifts a sparse vector's per-segment offsets by k segments,
 * against a naive rotation of the unpacked offsets in every model and for shifts chosen to hit
 * edge cases. It then checks the algebra the shift must keep: k followed by -k restores the
 * vector, shifts add, shifting commutes with BindDirect, and overlaps between two vectors survive
 * a common shift. Identity vectors stay identity. PermuteRows must give each row of a Block
 * exactly what Permute gives that row's vector, for one and several threads, and must reject a
 * thread count of zero.
 */
#include "hv/ops/permute.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hv/batch/block.h"
#include "hv/batch/block_ops.h"
#include "hv/core/packed_bind.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using hv_test::kAllModels;
using hv_test::Must;

// Returns the SparseSegmented core of a random test vector of model m drawn from seed, so each
// test sees the same vectors on every run.
SparseSegmented Random(Model m, uint64_t seed) { return hv_test::RandomVector(m, 5, seed)->Core(); }

// The shift done the slow way: offset by offset over the unpacked offsets.
std::vector<uint32_t> NaiveShift(const std::vector<uint32_t>& offsets, int64_t k) {
  const int64_t c = static_cast<int64_t>(offsets.size());
  std::vector<uint32_t> out(offsets.size());
  // C++ % keeps the sign of k, so the sum folds any k into [0, c): with c = 8 and k = -1, -1 % 8
  // is -1, plus 8 gives 7, so each offset moves 7 places forward, one back. INT64_MIN also lands
  // in range, since k % c is above -c.
  const int64_t shift = ((k % c) + c) % c;
  // The offset at segment i lands at segment i + shift: for c = 4 and k = 1 the result is {o3, o0,
  // o1, o2}.
  for (int64_t i = 0; i < c; ++i) out[static_cast<size_t>((i + shift) % c)] = offsets[i];
  return out;
}

// The shifts that take different paths through the kernel: none, within a
// group, whole groups, across groups, backwards, a whole round and past
// it, and numbers far beyond the cardinality either way.
std::vector<int64_t> EdgeShifts(Model m) {
  // c is the number of segments, so c, -c and 2 * c must act as no shift, and c + 1 as a shift of
  // 1.
  const int64_t c = Cardinality(m);
  return {0,
          1,
          2,
          3,
          4,
          5,
          7,
          -1,
          -3,
          -4,
          -5,
          c - 1,
          c,
          c + 1,
          c + 4,
          -c,
          2 * c,
          c / 2,
          c / 2 + 1,
          int64_t{1} << 40,
          -(int64_t{1} << 40) - 3,
          INT64_MAX,
          INT64_MIN};
}

TEST(PermuteTest, MatchesTheNaiveShiftInEveryModel) {
  for (Model m : kAllModels) {
    const SparseSegmented x = Random(m, 1);
    for (int64_t k : EdgeShifts(m)) {
      SCOPED_TRACE(ModelName(m) + " k=" + std::to_string(k));
      const SparseSegmented shifted = Must(Permute(x, k));
      EXPECT_EQ(shifted.Model(), m);
      EXPECT_EQ(shifted.Offsets(), NaiveShift(x.Offsets(), k));
      // The stable hash is that of the offsets, as for any other vector.
      const std::vector<uint32_t> want = NaiveShift(x.Offsets(), k);
      // A one-row Block built straight from the expected offsets gives the hash a freshly built
      // vector has, so the shifted vector's hash must equal it.
      Block one = Must(Block::FromOffsets(m, 1, want.data(), want.size()));
      EXPECT_EQ(shifted.StableHash(), Must(one.Row(0)).StableHash());
    }
  }
}

TEST(PermuteTest, InverseCompositionAndBinding) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    const SparseSegmented x = Random(m, 2), y = Random(m, 3);
    for (int64_t k : {int64_t{1}, int64_t{6}, int64_t{-9}, int64_t{Cardinality(m) + 3}}) {
      SCOPED_TRACE("k=" + std::to_string(k));
      EXPECT_EQ(Must(Permute(Must(Permute(x, k)), -k)).Offsets(), x.Offsets());
      // For k = Cardinality(m) + 3, the sum k + 5 also passes c, so this relies on Permute
      // reducing k modulo the cardinality.
      EXPECT_EQ(Must(Permute(Must(Permute(x, k)), 5)).Offsets(), Must(Permute(x, k + 5)).Offsets());
      // A shift commutes with binding and keeps overlaps.
      const SparseSegmented bound = Must(BindDirect({x, y}));
      EXPECT_EQ(Must(Permute(bound, k)).Offsets(),
                Must(BindDirect({Must(Permute(x, k)), Must(Permute(y, k))})).Offsets());
      EXPECT_EQ(Must(Must(Permute(x, k)).Overlap(Must(Permute(y, k)))), Must(x.Overlap(y)));
      // Shifted, a vector is nearly unrelated to itself.
      EXPECT_LT(Must(Must(Permute(x, k)).Overlap(x)), 12);
    }
  }
}

TEST(PermuteTest, IdentityStaysIdentity) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    const SparseSegmented id = Must(SparseSegmented::Identity(m));
    EXPECT_TRUE(Must(Permute(id, 3)).IsIdentity());
  }
}

// Seven random rows plus one identity row make 8 rows, which 3 threads cannot split evenly.
TEST(PermuteTest, RowsMatchTheVectorsForAnyThreadCount) {
  for (Model m : kAllModels) {
    std::vector<SparseSegmented> rows;
    for (uint64_t seed = 0; seed < 7; ++seed) rows.push_back(Random(m, 10 + seed));
    rows.push_back(Must(SparseSegmented::Identity(m)));
    const Block block = Must(Block::FromVectors(rows));
    for (int64_t k : {int64_t{0}, int64_t{3}, int64_t{-4}, int64_t{Cardinality(m) + 1}}) {
      for (int threads : {1, 3}) {
        SCOPED_TRACE(ModelName(m) + " k=" + std::to_string(k) +
                     " threads=" + std::to_string(threads));
        const Block shifted = Must(PermuteRows(block, k, threads));
        ASSERT_EQ(shifted.count(), block.count());
        for (size_t i = 0; i < rows.size(); ++i) {
          EXPECT_EQ(Must(shifted.Row(static_cast<int64_t>(i))).Offsets(),
                    Must(Permute(rows[i], k)).Offsets());
        }
      }
    }
  }
}

TEST(PermuteTest, RowsRefuseNoThreadsAndTakeEmptyBlocks) {
  const Block empty = Must(Block::Empty(Model::k1M10Bit));
  // With no thread count given, an empty block comes back empty rather than failing.
  EXPECT_EQ(Must(PermuteRows(empty, 3)).count(), 0);
  EXPECT_TRUE(hv_test::StatusIs(PermuteRows(empty, 3, 0), base::Code::kInvalidArgument,
                                "threads 0 is not positive?"));
}

}  // namespace
}  // namespace hv
