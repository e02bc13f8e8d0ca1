/*
 * Tests the similarity measures Equal, Overlap, InnerProd, Hamming, JaccardDistance and
 * JaccardIndex. The cases are a vector against copies of itself in every model, vectors built to
 * differ in chosen segments, the identity vector, and vectors of two different models. Random
 * vectors come from the hv_test helpers on one fixed stream, so every run sees the same data.
 * Wrapped shares its core with a plain vector but reports a different StableHash, so a measure
 * that looked at the hash instead of the core would fail the self-comparison test.
 */
#include "hv/ops/similarity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "hv/core/sparse_segmented.h"
#include "hv/kinds/sparse_operation.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using hv_test::IdentityVector;
using hv_test::RandomVector;
using hv_test::Vec8;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The stream of this file's random vectors.
constexpr uint64_t kStream = 7;

// A vector kind of its own whose core is a given plain vector, but whose
// own StableHash() answers something else: the measures must look at the
// core only.
class Wrapped final : public HyperBinary {
 public:
  explicit Wrapped(SparseSegmented core) : core_(std::move(core)) {}
  HyperBinaryPtr Clone() const override { return std::make_shared<Wrapped>(core_); }
  SparseSegmented Core() const override { return core_; }
  int32_t Exponent() const override { return 1; }
  hv::Hint Hint() const override { return Hint::kSparkle; }
  base::StatusOr<HyperBinaryPtr> Power(int32_t) const override { return Clone(); }
  // Inverting the core's hash means the hashes can never agree, while the cores are identical.
  uint64_t StableHash() const override { return ~core_.StableHash(); }
  std::string Repr(ReprOptions) const override { return "wrapped"; }
  base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr&) const override {
    return HV_INTERNAL("not written");
  }

 private:
  SparseSegmented core_;
};

// In each model, x is compared with itself, a clone, Power(1) and a Wrapped copy. For each of
// these, Overlap and InnerProd equal Cardinality(m), Hamming is 0, Jaccard distance is 0 and
// Jaccard index is 1, in both argument orders for Equal.
TEST(SimilarityTest, VectorComparedWithItselfOrACopyInEveryModel) {
  for (int n = kFirstModel; n <= kLastModel; ++n) {
    SCOPED_TRACE(n);
    Model m = static_cast<Model>(n);
    HyperBinaryPtr x = RandomVector(m, kStream, n);
    auto raised = x->Power(1);
    ASSERT_TRUE(raised.ok());
    auto wrapped = std::make_shared<Wrapped>(x->Core());
    const int32_t c = Cardinality(m);
    for (const HyperBinaryPtr& y : {x, x->Clone(), *raised, HyperBinaryPtr(wrapped)}) {
      EXPECT_TRUE(Equal(*x, *y));
      EXPECT_TRUE(Equal(*y, *x));
      EXPECT_EQ(*Overlap(*x, *y), c);
      EXPECT_EQ(*InnerProd(*x, *y), c);
      EXPECT_EQ(*Hamming(*x, *y), 0);
      EXPECT_EQ(*JaccardDistance(*x, *y), 0.0);
      EXPECT_EQ(*JaccardIndex(*x, *y), 1.0);
    }
  }
}

TEST(SimilarityTest, CountsAgreeingSegments) {
  // The cases show Hamming as twice the number of disagreeing segments, JaccardDistance as Hamming
  // over Overlap, and JaccardIndex as one minus that. For example, one disagreeing segment gives
  // 2/255 and 1 - 2/255; half agreeing gives 256/128 = 2.0 and -1.0; no agreement gives 512/0 =
  // infinity and -infinity.
  auto base = [](int i) { return static_cast<uint8_t>(7 * i + 3); };
  HyperBinaryPtr x = Vec8(base);
  struct Case {
    const char* name;
    HyperBinaryPtr y;
    int32_t overlap, hamming;
    double distance, index;
  };
  const Case cases[] = {
      {"no segment agrees", Vec8([&](int i) { return static_cast<uint8_t>(base(i) + 1); }), 0, 512,
       kInf, -kInf},
      {"half agree", Vec8([&](int i) { return static_cast<uint8_t>(base(i) + (i % 2)); }), 128, 256,
       2.0, -1.0},
      {"one disagrees", Vec8([&](int i) { return static_cast<uint8_t>(base(i) + (i == 9)); }), 255,
       2, 2.0 / 255, 1.0 - 2.0 / 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Equal(*x, *c.y));
    EXPECT_EQ(*Overlap(*x, *c.y), c.overlap);
    EXPECT_EQ(*Overlap(*c.y, *x), c.overlap);
    EXPECT_EQ(*InnerProd(*x, *c.y), c.overlap);
    EXPECT_EQ(*Hamming(*x, *c.y), c.hamming);
    EXPECT_EQ(*JaccardDistance(*x, *c.y), c.distance);
    EXPECT_EQ(*JaccardIndex(*x, *c.y), c.index);
  }
}

// Offsets with i % 4 == 0 give 64 zero segments out of the 256 that Overlap(ident, ident) reports.
// The identity vector therefore overlaps x in 64 segments, and Hamming is 2 * (256 - 64) = 384.
TEST(SimilarityTest, OverlapWithIdentityCountsZeroOffsets) {
  // Every fourth segment has offset 0, the others i (nonzero).
  HyperBinaryPtr x = Vec8([](int i) { return static_cast<uint8_t>(i % 4 == 0 ? 0 : i); });
  HyperBinaryPtr ident = IdentityVector(Model::k64K8Bit);
  EXPECT_EQ(*Overlap(*x, *ident), 64);
  EXPECT_EQ(*Overlap(*ident, *x), 64);
  EXPECT_EQ(*Hamming(*x, *ident), 2 * (256 - 64));
  EXPECT_EQ(*Overlap(*ident, *ident), 256);
}

// Equal answers false across models instead of failing. Every other measure returns
// kFailedPrecondition naming both models in argument order.
TEST(SimilarityTest, DifferentModelsAreUnequalAndNotComparable) {
  HyperBinaryPtr a = IdentityVector(Model::k64K8Bit);
  HyperBinaryPtr b = IdentityVector(Model::k1M10Bit);
  EXPECT_FALSE(Equal(*a, *b));

  using Measure = std::function<base::Status(const HyperBinary&, const HyperBinary&)>;
  const std::pair<const char*, Measure> measures[] = {
      {"Overlap", [](auto& x, auto& y) { return Overlap(x, y).status(); }},
      {"InnerProd", [](auto& x, auto& y) { return InnerProd(x, y).status(); }},
      {"Hamming", [](auto& x, auto& y) { return Hamming(x, y).status(); }},
      {"JaccardDistance", [](auto& x, auto& y) { return JaccardDistance(x, y).status(); }},
      {"JaccardIndex", [](auto& x, auto& y) { return JaccardIndex(x, y).status(); }},
  };
  for (const auto& [name, measure] : measures) {
    SCOPED_TRACE(name);
    base::Status ab = measure(*a, *b);
    EXPECT_EQ(ab.code(), base::Code::kFailedPrecondition);
    EXPECT_EQ(ab.message(), "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)");
    EXPECT_EQ(measure(*b, *a).message(), "model mismatch (MODEL_1M_10BIT vs. MODEL_64K_8BIT)");
  }
}

}  // namespace
}  // namespace hv
