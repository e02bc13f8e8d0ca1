/*
 * Tests the Block row container and the kernels in block_ops against the single-vector operations.
 * Blocks are built from vector values, vector pointers, packed bytes, and 16- or 32-bit offsets,
 * and every way must give the same bytes and the same rows. Slice, Take and Concat must keep the
 * rows they select. Overlaps and TopK must equal a brute-force loop over Overlap, and BindRows and
 * PowerRows must equal BindDirect and Raise row by row. Helpers build the inputs (Random,
 * Identity, Mix, ScoredRows), and ExpectRows compares a block with the vectors it should hold. The
 * last test pins down the status code and message of each rejected input.
 */
#include "hv/batch/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hv/batch/block_ops.h"
#include "hv/core/packed_bind.h"
#include "hv/ops/similarity.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using base::Code;
using base::Status;
using hv_test::kAllModels;
using hv_test::Must;

// Takes the core of a random vector, so the tests work with plain SparseSegmented values whatever
// kind RandomVector returns.
SparseSegmented Random(Model m, uint64_t seed) { return hv_test::RandomVector(m, 9, seed)->Core(); }
SparseSegmented Identity(Model m) { return Must(SparseSegmented::Identity(m)); }

// A vector equal to `base` in segments [0, keep) and to `other` in the rest:
// its overlap with `base` is at least `keep`, which spreads the scores of a
// block over the whole range instead of the few segments random vectors
// share.
SparseSegmented Mix(const SparseSegmented& base, const SparseSegmented& other, int32_t keep) {
  std::vector<uint32_t> offsets = base.Offsets();
  const std::vector<uint32_t> rest = other.Offsets();
  // Overwrites segments [keep, end) with `other`'s offsets. This relies on Offsets giving one
  // entry per segment for both vectors of the same model.
  std::copy(rest.begin() + keep, rest.end(), offsets.begin() + keep);
  // Builds a one-row block from the mixed offsets so that Row(0) can turn them back into a vector.
  Block one = Must(Block::FromOffsets(base.Model(), 1, offsets.data(), offsets.size()));
  return Must(one.Row(0));
}

// Expects the rows to be the vectors, by stable hash and by offsets.
void ExpectRows(const Block& block, const std::vector<SparseSegmented>& want) {
  // ASSERT rather than EXPECT, so the loop below never asks for a row the block does not have.
  ASSERT_EQ(block.count(), static_cast<int64_t>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    SparseSegmented row = Must(block.Row(static_cast<int64_t>(i)));
    EXPECT_EQ(row.Model(), want[i].Model());
    // Hash, identity flag and offsets are all compared, because the identity is stored as zeros
    // and has to come back flagged as the identity, not just with equal offsets.
    EXPECT_EQ(row.StableHash(), want[i].StableHash());
    EXPECT_EQ(row.IsIdentity(), want[i].IsIdentity());
    EXPECT_EQ(row.Offsets(), want[i].Offsets());
  }
}

// A block of `n` rows for the similarity tests: rows that share a varying
// number of segments with the first of `queries`, repeats of earlier rows
// (exact ties), identity rows and plain random rows.
std::vector<SparseSegmented> ScoredRows(Model m, const std::vector<SparseSegmented>& queries,
                                        int n) {
  std::vector<SparseSegmented> rows;
  const int32_t segments = Cardinality(m);
  for (int i = 0; i < n; ++i) {
    switch (i % 5) {
      // For rows at i = 0, 5, 10, 15, 20, the kept share is i % 7 = 0, 5, 3, 1, 6 sevenths. With
      // 256 segments that keeps 0, 182, 109, 36 and 219 segments of the first query.
      case 0: rows.push_back(Mix(queries[0], Random(m, 100 + i), segments * (i % 7) / 7)); break;
      case 1: rows.push_back(Random(m, 200 + i)); break;
      // Row i - 5 has the same remainder, so each of these rows repeats the previous case-2 row.
      // That chain starts from the identity at i = 2.
      case 2: rows.push_back(i >= 5 ? rows[static_cast<size_t>(i - 5)] : Identity(m)); break;
      case 3: rows.push_back(Identity(m)); break;
      // These rows share about a third of their segments with the second query, so it has high
      // scores as well.
      default: rows.push_back(Mix(queries[1], Random(m, 300 + i), segments / 3)); break;
    }
  }
  return rows;
}

// ---- building and reading rows ----------------------------------------------

TEST(BlockTest, EveryWayInGivesTheVectorsPutIn) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    const std::vector<SparseSegmented> vectors = {Random(m, 1), Identity(m), Random(m, 2),
                                                  Random(m, 1)};
    const Block block = Must(Block::FromVectors(vectors));
    EXPECT_EQ(block.model(), m);
    // A row's bytes are its model's total offset bytes, with no padding between rows.
    EXPECT_EQ(block.row_bytes(), static_cast<size_t>(OffsetsTotalByte(m)));
    EXPECT_EQ(block.size_bytes(), 4 * block.row_bytes());
    ExpectRows(block, vectors);
    // The identity is stored as zeros, and the layout is the rows back to back.
    for (size_t i = 0; i < vectors.size(); ++i) {
      const uint8_t* row = block.data() + i * block.row_bytes();
      if (vectors[i].IsIdentity()) {
        EXPECT_TRUE(std::all_of(row, row + block.row_bytes(), [](uint8_t b) { return b == 0; }));
      } else {
        // A row that is not the identity holds exactly the vector's packed bytes.
        EXPECT_EQ(std::memcmp(row, vectors[i].packed().get(), block.row_bytes()), 0);
      }
    }

    // The other ways in give the same bytes.
    std::vector<uint32_t> offsets32;
    for (const SparseSegmented& v : vectors) {
      const std::vector<uint32_t> o = v.Offsets();
      offsets32.insert(offsets32.end(), o.begin(), o.end());
    }
    // Narrowing to 16 bits loses nothing: offsets stay below 65536 even for the 16-bit model, as
    // the error cases below show.
    const std::vector<uint16_t> offsets16(offsets32.begin(), offsets32.end());
    std::vector<HyperBinaryPtr> pointers;
    // Pointers to copies, to test the HyperBinaryPtr overload with the same contents.
    for (const SparseSegmented& v : vectors)
      pointers.push_back(std::make_shared<SparseSegmented>(v));
    struct Way {
      const char* name;
      base::StatusOr<Block> got;
    } ways[] = {
        {"pointers", Block::FromVectors(pointers)},
        {"packed", Block::FromPacked(m, 4, block.data(), block.size_bytes())},
        {"16-bit offsets", Block::FromOffsets(m, 4, offsets16.data(), offsets16.size())},
        {"32-bit offsets", Block::FromOffsets(m, 4, offsets32.data(), offsets32.size())},
    };
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name);
      // ASSERT stops before dereferencing a StatusOr that holds an error.
      ASSERT_TRUE(way.got.ok()) << way.got.status().Text();
      ASSERT_EQ(way.got->size_bytes(), block.size_bytes());
      EXPECT_EQ(std::memcmp(way.got->data(), block.data(), block.size_bytes()), 0);
      ExpectRows(*way.got, vectors);
    }
  }
}

TEST(BlockTest, StoresTheCoresOfOtherKinds) {
  // A word vector is of another kind than SparseSegmented; the block keeps only its core.
  const HyperBinaryPtr word = hv_test::Word(Model::k1M10Bit, "apple");
  const Block block = Must(Block::FromVectors(std::vector<HyperBinaryPtr>{word, word}));
  ExpectRows(block, {word->Core(), word->Core()});
  // Equal accepts the stored row as equal to the original word object, not only to its core.
  EXPECT_TRUE(Equal(Must(block.Row(1)), *word));
}

TEST(BlockTest, FromPackedCopiesTheBytes) {
  const Model m = Model::k16M12Bit;
  const SparseSegmented v = Random(m, 3);
  std::vector<uint8_t> bytes(v.packed().get(), v.packed().get() + v.packed_size());
  const Block block = Must(Block::FromPacked(m, 1, bytes.data(), bytes.size()));
  // Clearing the source after construction shows that the block holds its own copy. If it still
  // pointed at the source, the row would read back as all zeros, which is the identity.
  std::fill(bytes.begin(), bytes.end(), 0);
  ExpectRows(block, {v});
}

TEST(BlockTest, SliceTakeAndConcatKeepTheRows) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    const std::vector<SparseSegmented> v = {Random(m, 1), Random(m, 2), Identity(m), Random(m, 3),
                                            Random(m, 4)};
    const Block block = Must(Block::FromVectors(v));
    const Block empty = Must(Block::Empty(m));
    struct Case {
      const char* name;
      base::StatusOr<Block> got;
      std::vector<SparseSegmented> want;
    } cases[] = {
        {"slice of the middle", block.Slice(1, 4), {v[1], v[2], v[3]}},
        {"slice of everything", block.Slice(0, 5), v},
        {"empty slice at the end", block.Slice(5, 5), {}},
        {"take in any order, with repeats", block.Take({4, 2, 0, 4}), {v[4], v[2], v[0], v[4]}},
        {"take nothing", block.Take({}), {}},
        {"concat",
         Concat(Must(block.Slice(3, 5)), Must(block.Slice(0, 2))),
         {v[3], v[4], v[0], v[1]}},
        {"concat with an empty block", Concat(empty, block), v},
        {"concat of empty blocks", Concat(empty, empty), {}},
    };
    // The case results are computed when the array is built, so each result here comes from the
    // same source block.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(c.got.ok()) << c.got.status().Text();
      EXPECT_EQ(c.got->model(), m);
      ExpectRows(*c.got, c.want);
      if (c.want.empty()) {
        // An empty result holds no buffer at all, whichever operation produced it.
        EXPECT_EQ(c.got->data(), nullptr);
      }
    }
  }
}

// ---- similarity kernels ------------------------------------------------------

TEST(BlockOpsTest, OverlapsAndTopKEqualABruteForceLoop) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    // The identity is among the queries, so scoring against identity rows and against the identity
    // is covered too.
    const std::vector<SparseSegmented> queries = {Random(m, 10), Random(m, 11), Identity(m)};
    const std::vector<SparseSegmented> rows = ScoredRows(m, queries, 23);
    const Block row_block = Must(Block::FromVectors(rows));
    const Block query_block = Must(Block::FromVectors(queries));
    const int64_t n = row_block.count();

    // The brute force: every pair through hv::Overlap, then a full sort.
    std::vector<int32_t> want(queries.size() * rows.size());
    // The table is query-major, want[q * rows + r], which is the layout that Overlaps must return.
    for (size_t q = 0; q < queries.size(); ++q) {
      for (size_t r = 0; r < rows.size(); ++r) {
        want[q * rows.size() + r] = Must(Overlap(queries[q], rows[r]));
      }
    }
    // The table must hold ties for the order to be tested.
    const std::vector<int32_t> first(want.begin(), want.begin() + n);
    // Fewer distinct scores than rows for the first query proves that ties exist, so the tie order
    // is really exercised.
    ASSERT_LT(std::set<int32_t>(first.begin(), first.end()).size(), first.size());

    // Both one and three threads must give identical results, so the answer must not depend on
    // threading.
    for (int threads : {1, 3}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      EXPECT_EQ(Must(Overlaps(row_block, query_block, threads)), want);

      // k = 23 equals the row count and k = 40 exceeds it; both must return every row.
      for (int k : {1, 5, 23, 40}) {
        SCOPED_TRACE("k " + std::to_string(k));
        const TopKResult got = Must(TopK(row_block, query_block, k, threads));
        // For example, k = 40 over 23 rows gives kk = 23, so got.k reports the clamped count.
        const int64_t kk = std::min<int64_t>(k, n);
        ASSERT_EQ(got.k, kk);
        ASSERT_EQ(got.indices.size(), queries.size() * kk);
        ASSERT_EQ(got.scores.size(), queries.size() * kk);
        for (size_t q = 0; q < queries.size(); ++q) {
          std::vector<int64_t> order(rows.size());
          for (size_t r = 0; r < rows.size(); ++r) order[r] = static_cast<int64_t>(r);
          // The stable sort in descending score keeps equal scores in row order. TopK must
          // therefore break ties by the lower row index.
          std::stable_sort(order.begin(), order.end(), [&](int64_t x, int64_t y) {
            return want[q * rows.size() + x] > want[q * rows.size() + y];
          });
          for (int64_t j = 0; j < kk; ++j) {
            // Results are query-major as well: rank j of query q is at q * kk + j.
            EXPECT_EQ(got.indices[q * kk + j], order[j]) << "query " << q << ", rank " << j;
            EXPECT_EQ(got.scores[q * kk + j], want[q * rows.size() + order[j]]);
          }
        }
      }
    }
  }
}

TEST(BlockOpsTest, EmptyBlocksGiveEmptyAnswers) {
  const Model m = Model::k64K8Bit;
  const Block empty = Must(Block::Empty(m));
  const Block two = Must(Block::FromVectors({Random(m, 1), Random(m, 2)}));
  // An empty side on either argument gives an empty score table, not an error.
  EXPECT_EQ(Must(Overlaps(empty, two, 3)), std::vector<int32_t>{});
  EXPECT_EQ(Must(Overlaps(two, empty, 3)), std::vector<int32_t>{});
  // A request for k = 4 over no rows yields k = 0 with empty lists.
  const TopKResult none = Must(TopK(empty, two, 4, 3));
  EXPECT_EQ(none.k, 0);
  EXPECT_TRUE(none.indices.empty());
  EXPECT_TRUE(none.scores.empty());
  EXPECT_EQ(Must(TopK(two, empty, 4)).indices.size(), 0u);
  EXPECT_EQ(Must(BindRows(empty, empty, 3)).count(), 0);
  // Binding an empty block with a vector still checks nothing row-wise and yields zero rows.
  EXPECT_EQ(Must(BindRows(empty, Random(m, 3))).count(), 0);
  EXPECT_EQ(Must(PowerRows(empty, 2, 3)).count(), 0);
}

// ---- row-wise binding and powers ---------------------------------------------

TEST(BlockOpsTest, RowWiseKernelsEqualTheSingleVectorOperations) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    std::vector<SparseSegmented> a, b;
    for (int i = 0; i < 7; ++i) {
      // The identity appears at a different row in each block (2 in a, 4 in b), so identity on
      // either side of a binding is covered.
      a.push_back(i == 2 ? Identity(m) : Random(m, 20 + i));
      b.push_back(i == 4 ? Identity(m) : Random(m, 40 + i));
    }
    // A row that binds to the identity: its offsets wrap to zero everywhere.
    b[5] = Must(a[5].Raise(-1));
    const Block block_a = Must(Block::FromVectors(a));
    const Block block_b = Must(Block::FromVectors(b));
    const SparseSegmented v = Random(m, 60);

    for (int threads : {1, 3}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      std::vector<SparseSegmented> by_v, pairwise;
      for (size_t i = 0; i < a.size(); ++i) {
        // The single-vector BindDirect gives the expected rows that BindRows must reproduce.
        by_v.push_back(Must(BindDirect({a[i], v})));
        pairwise.push_back(Must(BindDirect({a[i], b[i]})));
      }
      ASSERT_TRUE(pairwise[5].IsIdentity());
      {
        SCOPED_TRACE("bound with one vector");
        ExpectRows(Must(BindRows(block_a, v, threads)), by_v);
      }
      {
        SCOPED_TRACE("bound with the identity");
        // Binding with the identity must leave every row unchanged.
        ExpectRows(Must(BindRows(block_a, Identity(m), threads)), a);
      }
      {
        SCOPED_TRACE("bound row by row");
        ExpectRows(Must(BindRows(block_a, block_b, threads)), pairwise);
      }
      // The powers include 0, negatives and -7, and each is checked against Raise on the single
      // vector.
      for (int32_t p : {-1, 0, 1, 2, 3, -7}) {
        SCOPED_TRACE("power " + std::to_string(p));
        std::vector<SparseSegmented> raised;
        for (const SparseSegmented& x : a) raised.push_back(Must(x.Raise(p)));
        ExpectRows(Must(PowerRows(block_a, p, threads)), raised);
      }
    }
  }
}

// ---- errors --------------------------------------------------------------------

TEST(BlockTest, RejectsBadInputWithItsMessage) {
  // Two models with different widths give mismatch errors, and row 16-bit offsets can be tested
  // with the 16-bit model.
  const Model m8 = Model::k64K8Bit, m16 = Model::k4G16Bit;
  const SparseSegmented x8 = Random(m8, 1), x10 = Random(Model::k1M10Bit, 1);
  const Block block = Must(Block::FromVectors({x8, Random(m8, 2), Random(m8, 3)}));
  const Block other = Must(Block::FromVectors({x10}));

  // Two rows of 256 segments, all 7. Setting index 256 + 5 to 256 places a single offset out of
  // range at row 1, segment 5.
  std::vector<uint16_t> offsets8(2 * 256, 7);
  offsets8[256 + 5] = 256;
  // Three rows of 65536 segments, with the out-of-range value at index 65536 * 2 + 65535, which is
  // row 2, segment 65535.
  std::vector<uint32_t> offsets16(3 * 65536, 1);
  offsets16[65536 * 2 + 65535] = 65536;
  // One valid row of 16-bit-model offsets, used by the check at the end of the test.
  std::vector<uint32_t> offsets16_ok(65536, 1);
  // 600 zero bytes, more than two 256-byte rows, so in the packed cases only the given sizes and
  // counts can fail.
  const std::vector<uint8_t> bytes(600);

  // Each status is taken when the table is built. The loop below only compares code and message,
  // so a case that unexpectedly succeeds shows up as an OK status.
  struct Case {
    const char* name;
    Status got;
    Code code;
    const char* message;
  } cases[] = {
      {"no vectors", Block::FromVectors(std::vector<SparseSegmented>{}).status(),
       Code::kFailedPrecondition, "no rows to take the model from?"},
      {"second row of another model", Block::FromVectors({x8, x8, x10}).status(),
       Code::kFailedPrecondition, "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)"},
      {"identity of another model", Block::FromVectors({x8, Identity(m16)}).status(),
       Code::kFailedPrecondition, "model mismatch (MODEL_64K_8BIT vs. MODEL_4G_16BIT)"},
      {"empty vector objects", Block::FromVectors({SparseSegmented(), x8}).status(),
       Code::kFailedPrecondition, "unknown model"},
      {"null pointer",
       Block::FromVectors(std::vector<HyperBinaryPtr>{hv_test::RandomVector(m8, 1, 1), nullptr})
           .status(),
       Code::kInvalidArgument, "row 1 is null?"},
      {"empty block of an unknown model", Block::Empty(Model::kUnknown).status(),
       Code::kFailedPrecondition, "unknown model"},
      {"packed bytes of an unknown model",
       Block::FromPacked(static_cast<Model>(9), 0, nullptr, 0).status(), Code::kFailedPrecondition,
       "unknown model"},
      {"packed bytes one row short", Block::FromPacked(m8, 3, bytes.data(), 512).status(),
       Code::kInvalidArgument, "512 bytes are not 3 rows of 256 bytes?"},
      {"packed bytes not whole rows", Block::FromPacked(m8, 2, bytes.data(), 600).status(),
       Code::kInvalidArgument, "600 bytes are not 2 rows of 256 bytes?"},
      {"negative count", Block::FromPacked(m8, -1, bytes.data(), 0).status(),
       Code::kInvalidArgument, "0 bytes are not -1 rows of 256 bytes?"},
      {"count too large for memory",
       Block::FromPacked(m16, int64_t{1} << 62, bytes.data(), 0).status(), Code::kInvalidArgument,
       "0 bytes are not 4611686018427387904 rows of 131072 bytes?"},
      {"offsets not whole rows", Block::FromOffsets(m8, 1, offsets8.data(), 300).status(),
       Code::kInvalidArgument, "300 offsets are not 1 rows of 256 segments?"},
      {"8-bit offset too large",
       Block::FromOffsets(m8, 2, offsets8.data(), offsets8.size()).status(), Code::kInvalidArgument,
       "offset 256 of row 1, segment 5 is outside [0, 256)?"},
      {"16-bit offset too large",
       Block::FromOffsets(m16, 3, offsets16.data(), offsets16.size()).status(),
       Code::kInvalidArgument, "offset 65536 of row 2, segment 65535 is outside [0, 65536)?"},
      {"16-bit offsets of a 10-bit model",
       Block::FromOffsets(Model::k1M10Bit, 1, std::vector<uint16_t>(1024, 1024).data(), 1024)
           .status(),
       Code::kInvalidArgument, "offset 1024 of row 0, segment 0 is outside [0, 1024)?"},
      {"row below 0", block.Row(-1).status(), Code::kOutOfRange, "row -1 is outside [0, 3)?"},
      {"row past the end", block.Row(3).status(), Code::kOutOfRange, "row 3 is outside [0, 3)?"},
      {"row of an empty block", Must(Block::Empty(m8)).Row(0).status(), Code::kOutOfRange,
       "row 0 is outside [0, 0)?"},
      {"slice past the end", block.Slice(1, 4).status(), Code::kOutOfRange,
       "slice [1, 4) is outside [0, 3]?"},
      {"slice backwards", block.Slice(2, 1).status(), Code::kOutOfRange,
       "slice [2, 1) is outside [0, 3]?"},
      {"slice from below 0", block.Slice(-1, 2).status(), Code::kOutOfRange,
       "slice [-1, 2) is outside [0, 3]?"},
      {"take past the end", block.Take({0, 2, 3}).status(), Code::kOutOfRange,
       "index 3 at position 2 is outside [0, 3)?"},
      {"take below 0", block.Take({-1}).status(), Code::kOutOfRange,
       "index -1 at position 0 is outside [0, 3)?"},
      {"concat of two models", Concat(block, other).status(), Code::kFailedPrecondition,
       "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)"},
      {"overlaps of two models", Overlaps(block, other).status(), Code::kFailedPrecondition,
       "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)"},
      {"overlaps on no threads", Overlaps(block, block, 0).status(), Code::kInvalidArgument,
       "threads 0 is not positive?"},
      {"topk of two models", TopK(other, block, 1).status(), Code::kFailedPrecondition,
       "model mismatch (MODEL_1M_10BIT vs. MODEL_64K_8BIT)"},
      {"topk of no rows asked", TopK(block, block, 0).status(), Code::kInvalidArgument,
       "k 0 is not positive?"},
      {"topk on negative threads", TopK(block, block, 2, -3).status(), Code::kInvalidArgument,
       "threads -3 is not positive?"},
      {"bind with a vector of another model", BindRows(block, x10).status(),
       Code::kFailedPrecondition, "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)"},
      {"bind with an empty vector object", BindRows(block, SparseSegmented()).status(),
       Code::kFailedPrecondition, "model mismatch (MODEL_64K_8BIT vs. MODEL_UNKNOWN)"},
      {"bind blocks of two models", BindRows(block, other).status(), Code::kFailedPrecondition,
       "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)"},
      {"bind blocks of two counts", BindRows(block, Must(block.Slice(0, 2))).status(),
       Code::kFailedPrecondition, "row count mismatch (3 vs. 2)?"},
      {"power on no threads", PowerRows(block, 2, 0).status(), Code::kInvalidArgument,
       "threads 0 is not positive?"},
  };
  // StatusIs compares both the code and the exact message text of each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(hv_test::StatusIs(c.got, c.code, c.message));
  }
  // A valid block of 16-bit offsets, to show the failures above were the
  // offsets' and not the width's.
  EXPECT_TRUE(Block::FromOffsets(m16, 1, offsets16_ok.data(), offsets16_ok.size()).ok());
}

}  // namespace
}  // namespace hv
