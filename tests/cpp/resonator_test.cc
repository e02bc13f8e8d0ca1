/*
 * Tests Factorize, which recovers, for each product row, which row of each codebook bound to make
 * it. Problem builds seeded random codebooks and every combination's product by adding the chosen
 * rows' offsets segment by segment, masked to the segment range. BruteForce gives the exact answer
 * to compare against. The tests cover exact recovery across models and factor counts, results that
 * do not change with the thread count or the other products in a call, a noisy product, edge
 * sizes, every argument check with its exact message, and the working-memory budget.
 */
#include "hv/learn/resonator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using base::Code;
using hv_test::Must;
using hv_test::StatusIs;

// Random rows, as offsets (row-major), from a seeded engine of the test's own.
std::vector<uint32_t> RandomOffsets(Model m, int64_t rows, uint32_t seed) {
  // A fixed seed gives the same rows on every run. The mask keeps each 32-bit draw within one
  // segment's offset range.
  std::mt19937 engine(seed);
  // The vector holds rows × Cardinality offsets. Row r, segment j sits at r × Cardinality + j.
  std::vector<uint32_t> out(static_cast<size_t>(rows * Cardinality(m)));
  for (uint32_t& o : out) o = engine() & SegmentMask(m);
  return out;
}

Block BlockOf(Model m, const std::vector<uint32_t>& offsets) {
  // The row count is the offset count divided by Cardinality.
  return Must(Block::FromOffsets(m, static_cast<int64_t>(offsets.size()) / Cardinality(m),
                                 offsets.data(), offsets.size()));
}

// A small factorization problem: codebooks of random rows and the products
// of every combination of their rows, with the combination's rows.
struct Problem {
  Model model;
  // These are the raw offsets of each codebook, kept beside the Blocks so products and comparisons
  // can be computed directly.
  std::vector<std::vector<uint32_t>> books;
  std::vector<Block> codebooks;
  // Each entry is a combination: one row index per factor.
  std::vector<std::vector<int64_t>> combinations;
  // Product row c is the binding of combinations[c].
  std::vector<uint32_t> products;  // one row per combination

  Problem(Model m, const std::vector<int64_t>& sizes, uint32_t seed) : model(m) {
    const size_t s = static_cast<size_t>(Cardinality(m));
    for (size_t f = 0; f < sizes.size(); ++f) {
      // Each codebook gets its own seed, seed + f, so the books differ.
      books.push_back(RandomOffsets(m, sizes[f], seed + static_cast<uint32_t>(f)));
      codebooks.push_back(BlockOf(m, books.back()));
    }
    // This is an odometer over the row indices, with factor 0 turning fastest. For sizes {2, 3} it
    // visits (0,0), (1,0), (0,1), (1,1), (0,2), (1,2). It then carries out of the last factor and
    // stops, after 6 combinations, the product of the sizes.
    std::vector<int64_t> at(sizes.size(), 0);
    while (true) {
      combinations.push_back(at);
      for (size_t j = 0; j < s; ++j) {
        uint32_t sum = 0;
        for (size_t f = 0; f < sizes.size(); ++f)
          sum += books[f][static_cast<size_t>(at[f]) * s + j];
        // The sum wraps through the mask, so binding is addition modulo the segment range.
        products.push_back(sum & SegmentMask(m));
      }
      size_t f = 0;
      while (f < sizes.size() && ++at[f] == sizes[f]) at[f++] = 0;
      if (f == sizes.size()) break;
    }
  }

  // Every combination whose rows bind to product p exactly: the answer of
  // a search over all of them.
  std::vector<size_t> BruteForce(size_t p) const {
    const size_t s = static_cast<size_t>(Cardinality(model));
    std::vector<size_t> found;
    for (size_t c = 0; c < combinations.size(); ++c) {
      bool equal = true;
      // The comparison stops at the first segment that differs.
      for (size_t j = 0; j < s && equal; ++j) equal = products[c * s + j] == products[p * s + j];
      if (equal) found.push_back(c);
    }
    return found;
  }
};

TEST(ResonatorTest, FindsTheFactorsBruteForceFinds) {
  struct Case {
    Model model;
    std::vector<int64_t> sizes;
  };
  for (const Case& c : {Case{Model::k64K8Bit, {16, 16}}, Case{Model::k64K8Bit, {6, 7, 8}},
                        Case{Model::k1M10Bit, {5, 4, 3, 4}}, Case{Model::k16M12Bit, {9, 9}}}) {
    SCOPED_TRACE(ModelName(c.model) + " with " + std::to_string(c.sizes.size()) + " factors");
    const Problem problem(c.model, c.sizes, 7);
    const Block products = BlockOf(c.model, problem.products);
    FactorizeOptions options;
    options.max_iterations = 500;
    // FactorizeResult arrays are indexed per product. indices is flattened, with one entry per
    // factor.
    const FactorizeResult result = Must(Factorize(products, problem.codebooks, options));
    ASSERT_EQ(result.count, products.count());
    ASSERT_EQ(result.factors, static_cast<int32_t>(c.sizes.size()));
    for (size_t p = 0; p < problem.combinations.size(); ++p) {
      const std::vector<size_t> truth = problem.BruteForce(p);
      // ASSERT rather than EXPECT: if random rows ever collided, the expected answer would not be
      // unique and the checks below would mean nothing.
      ASSERT_EQ(truth, std::vector<size_t>{p});  // random rows: one answer each
      const std::vector<int64_t> found(
          result.indices.begin() + static_cast<long>(p * c.sizes.size()),
          result.indices.begin() + static_cast<long>((p + 1) * c.sizes.size()));
      EXPECT_EQ(found, problem.combinations[p]) << "product " << p;
      // An exact match agrees on every segment, so overlap is the full Cardinality.
      EXPECT_EQ(result.overlaps[p], Cardinality(c.model));
      EXPECT_EQ(result.converged[p], 1);
      EXPECT_GE(result.iterations[p], 1);
      EXPECT_LE(result.iterations[p], options.max_iterations);
    }
  }
}

TEST(ResonatorTest, AnswersDependOnTheSeedAndNotOnThreadsOrNeighbours) {
  const Problem problem(Model::k64K8Bit, {12, 12, 12}, 3);
  // The first 240 of the 12³ = 1728 products.
  const Block products = Must(BlockOf(Model::k64K8Bit, problem.products).Slice(0, 240));
  FactorizeOptions options;
  options.max_iterations = 6;  // few sweeps: paths cut short are compared too
  options.noise = 2.5;
  const FactorizeResult one = Must(Factorize(products, problem.codebooks, options));
  // The only change is threads = 3. Every output array must match the one-thread run exactly.
  options.threads = 3;
  const FactorizeResult three = Must(Factorize(products, problem.codebooks, options));
  EXPECT_EQ(one.indices, three.indices);
  EXPECT_EQ(one.iterations, three.iterations);
  EXPECT_EQ(one.overlaps, three.overlaps);
  EXPECT_EQ(one.converged, three.converged);

  // A product's run depends on its index, not on the other products of
  // the call: the same rows at other threads or beside other rows answer
  // the same.
  const Block first = Must(products.Slice(0, 100));
  // The first 100 products, run on their own, must repeat the first 100 answers of the 240-product
  // call, compared over the head's length.
  const FactorizeResult head = Must(Factorize(first, problem.codebooks, options));
  EXPECT_TRUE(std::equal(head.iterations.begin(), head.iterations.end(), one.iterations.begin()));
  EXPECT_TRUE(std::equal(head.indices.begin(), head.indices.end(), one.indices.begin()));

  // With a new seed, the noisy runs must take different iteration counts. This shows the seed
  // reaches each run.
  options.seed = 99;
  const FactorizeResult other = Must(Factorize(products, problem.codebooks, options));
  EXPECT_NE(one.iterations, other.iterations);
}

TEST(ResonatorTest, NoisyProductSettlesOnTheRightFactors) {
  // A product with a quarter of its segments replaced matches no binding
  // exactly; the resonator still settles on the nearest one.
  const Model m = Model::k1M10Bit;
  const Problem problem(m, {32, 32}, 11);
  const size_t s = static_cast<size_t>(Cardinality(m));
  // Factor 0 turns fastest, so index 32 × 5 + 17 = 177 is the combination (17, 5).
  const size_t p = 32 * 5 + 17;
  std::vector<uint32_t> noisy(problem.products.begin() + static_cast<long>(p * s),
                              problem.products.begin() + static_cast<long>((p + 1) * s));
  // Every fourth segment is shifted by one, wrapping through the mask. Exactly a quarter of the
  // segments now differ.
  for (size_t j = 0; j < s; j += 4) noisy[j] = (noisy[j] + 1) & SegmentMask(m);
  const FactorizeResult result = Must(Factorize(BlockOf(m, noisy), problem.codebooks));
  EXPECT_EQ(result.indices, problem.combinations[p]);
  EXPECT_EQ(result.converged[0], 1);
  // The right binding still agrees on the untouched three quarters, and that is its overlap.
  EXPECT_EQ(result.overlaps[0], Cardinality(m) * 3 / 4);
  EXPECT_LT(result.iterations[0], 100);
}

TEST(ResonatorTest, EdgesOfTheArguments) {
  const Model m = Model::k64K8Bit;
  // Sizes {1, 5} make five products. Factor 0 can only be row 0, and factor 1's index equals the
  // product index.
  const Problem problem(m, {1, 5}, 2);
  // No products: an empty answer.
  const FactorizeResult none = Must(Factorize(Must(Block::Empty(m)), problem.codebooks));
  EXPECT_EQ(none.count, 0);
  EXPECT_TRUE(none.indices.empty());
  // One factor: the nearest row; a codebook of one row: that row.
  const Block products = BlockOf(m, problem.products);
  const FactorizeResult result = Must(Factorize(products, problem.codebooks));
  for (size_t p = 0; p < 5; ++p) {
    // Product p's answer sits at 2p and 2p + 1.
    EXPECT_EQ(result.indices[2 * p], 0);
    EXPECT_EQ(result.indices[2 * p + 1], static_cast<int64_t>(p));
  }
  // Each row of codebook 1 is factorized against that codebook alone, so it is its own exact
  // match, found in one sweep.
  const FactorizeResult single = Must(Factorize(problem.codebooks[1], {problem.codebooks[1]}));
  for (size_t p = 0; p < 5; ++p) {
    EXPECT_EQ(single.indices[p], static_cast<int64_t>(p));
    EXPECT_EQ(single.overlaps[p], Cardinality(m));
    EXPECT_EQ(single.iterations[p], 1);
  }
  // One sweep at most still answers.
  FactorizeOptions once;
  once.max_iterations = 1;
  once.top = 1;
  const FactorizeResult quick = Must(Factorize(products, problem.codebooks, once));
  // Every product reports exactly one sweep, the cap.
  EXPECT_EQ(quick.iterations, std::vector<int32_t>(5, 1));
}

TEST(ResonatorTest, RefusesBadArguments) {
  const Model m = Model::k64K8Bit;
  const Block small = BlockOf(m, RandomOffsets(m, 4, 1));
  const Block wide = BlockOf(Model::k1M10Bit, RandomOffsets(Model::k1M10Bit, 4, 1));
  const Block empty = Must(Block::Empty(m));
  // Returns default options with the one field that `change` sets, so each case below differs from
  // the defaults in a single field.
  auto with = [](auto change) {
    FactorizeOptions o;
    change(o);
    return o;
  };
  struct Case {
    std::string name;
    Block products;
    std::vector<Block> books;
    FactorizeOptions options;
    Code code;
    std::string message;
  };
  // A model clash is FailedPrecondition, a budget overrun is ResourceExhausted, and every other
  // bad argument is InvalidArgument. Each full message is checked, including the bounds it names:
  // at most 16 codebooks, threshold in [0, 256], top in [1, 1024], noise in [0, 256] (NaN is
  // refused too), and positive threads.
  const std::vector<Case> cases = {
      {"no codebooks", small, {}, {}, Code::kInvalidArgument, "no codebooks to factorize over?"},
      {"too many",
       small,
       std::vector<Block>(17, small),
       {},
       Code::kInvalidArgument,
       "17 codebooks are more than 16?"},
      {"mixed models",
       small,
       {small, wide},
       {},
       Code::kFailedPrecondition,
       "inconsistent model, MODEL_64K_8BIT vs. MODEL_1M_10BIT"},
      {"products of another model",
       wide,
       {small, small},
       {},
       Code::kFailedPrecondition,
       "model mismatch (MODEL_1M_10BIT vs. MODEL_64K_8BIT)"},
      {"empty codebook", small, {small, empty}, {}, Code::kInvalidArgument, "codebook 1 is empty?"},
      {"no sweep",
       small,
       {small},
       with([](FactorizeOptions& o) { o.max_iterations = 0; }),
       Code::kInvalidArgument,
       "max_iterations 0 is outside [1, 1000000]?"},
      {"threshold",
       small,
       {small},
       with([](FactorizeOptions& o) { o.threshold = 257; }),
       Code::kInvalidArgument,
       "threshold 257 is outside [0, 256]?"},
      {"negative threshold",
       small,
       {small},
       with([](FactorizeOptions& o) { o.threshold = -2; }),
       Code::kInvalidArgument,
       "threshold -2 is outside [0, 256]?"},
      {"top",
       small,
       {small},
       with([](FactorizeOptions& o) { o.top = 0; }),
       Code::kInvalidArgument,
       "top 0 is outside [1, 1024]?"},
      {"noise",
       small,
       {small},
       with([](FactorizeOptions& o) { o.noise = -0.5; }),
       Code::kInvalidArgument,
       "noise -0.5 is outside [0, 256]?"},
      {"nan noise",
       small,
       {small},
       with([](FactorizeOptions& o) { o.noise = std::nan(""); }),
       Code::kInvalidArgument,
       "noise nan is outside [0, 256]?"},
      {"threads",
       small,
       {small},
       with([](FactorizeOptions& o) { o.threads = 0; }),
       Code::kInvalidArgument,
       "threads 0 is not positive?"},
      {"budget",
       small,
       {small},
       with([](FactorizeOptions& o) { o.max_bytes = 1000; }),
       Code::kResourceExhausted,
       "factorizing needs 27456 bytes of working memory, more than max_bytes 1000?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(StatusIs(Factorize(c.products, c.books, c.options).status(), c.code, c.message));
  }
}

TEST(ResonatorTest, LargeCodebooksAreMeasuredBeforeAnythingIsMade) {
  // 2^16 rows of the widest model would take 2^16 x 2^16 x 6 bytes.
  const Model m = Model::k4G16Bit;
  const Block one = BlockOf(m, RandomOffsets(m, 1, 5));
  std::vector<Block> books(4, one);
  FactorizeOptions options;
  // A budget of 2^20 = 1,048,576 bytes is too small for four codebooks in the widest model, so
  // Factorize must refuse with ResourceExhausted instead of running.
  options.max_bytes = 1 << 20;
  const auto status = Factorize(one, books, options).status();
  EXPECT_TRUE(StatusIs(status, Code::kResourceExhausted));
}

}  // namespace
}  // namespace hv
