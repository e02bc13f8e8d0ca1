/*
 * Checks the frame measures over pairs of HyperBinarySets: FrameInnerProduct, FrameCross,
 * FrameCorrelation and FrameCrossNoise. It also checks FrameCoefficient, which measures a set
 * against one probe vector. The hand-computed case fixes the formulas: each overlap P is turned
 * into (P - 1) / 255 for the 8-bit model. The other tests check that overlap sums and pair counts
 * beyond 32 bits stay exact, that model mismatches name the sides in order, and that empty or
 * holed sets fail. OverstatedSet forwards every call to an inner UniformSet except Count, which it
 * overstates.
 */
#include "hv/ops/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/list.h"
#include "hv/core/sparse_segmented.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/kinds/sparse_operation.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using base::Code;
using base::List;
using base::Status;
using hv_test::ExpectFailure;
using hv_test::RandomVector;
using hv_test::RandomVectors;
using hv_test::Uniform;
using hv_test::Vec8;
using hv_test::Weighted;

// The stream of this file's random vectors.
constexpr uint64_t kStream = 13;

using PairMeasure =
    std::function<base::StatusOr<double>(const HyperBinarySet&, const HyperBinarySet&)>;
// Lets the failure tests run the same cases through every pair measure.
const std::pair<const char*, PairMeasure> kPairMeasures[] = {
    {"FrameInnerProduct", FrameInnerProduct},
    {"FrameCross", FrameCross},
    {"FrameCorrelation", FrameCorrelation},
    {"FrameCrossNoise", FrameCrossNoise},
};

TEST(FrameTest, FrameOfOneVectorMatchesItselfInEveryModel) {
  for (int n = kFirstModel; n <= kLastModel; ++n) {
    SCOPED_TRACE(n);
    HyperBinaryPtr x = RandomVector(static_cast<Model>(n), kStream, n);
    // A weight of 5 on a single member is normalised to 1, so both sets stand for x alone and must
    // score as equal.
    auto a = Uniform({x});
    auto b = Weighted({5}, {x});
    EXPECT_EQ(*a->InnerProd(*x), Cardinality(static_cast<Model>(n)));
    EXPECT_DOUBLE_EQ(*FrameInnerProduct(*a, *a), 1.0);
    EXPECT_DOUBLE_EQ(*FrameInnerProduct(*a, *b), 1.0);
    EXPECT_DOUBLE_EQ(*FrameCross(*a, *b), 0.0);
    EXPECT_DOUBLE_EQ(*FrameCorrelation(*a, *b), 1.0);
    EXPECT_DOUBLE_EQ(*FrameCrossNoise(*a, *b), 0.0);
    EXPECT_DOUBLE_EQ(*FrameCoefficient(*b, *x), 1.0);
  }
}

// Sums of overlaps pass 32 bits long before member counts do: one overlap
// reaches 2^16 in the largest model, so 2^15 copies of one vector already
// sum to 2^31. Identity vectors keep the walk cheap.
TEST(FrameTest, SumsOfManyOverlapsAreExact) {
  const Model m = Model::k4G16Bit;
  // Identity vectors are used so the walk stays cheap over tens of thousands of members.
  HyperBinaryPtr x = std::make_shared<SparseSegmented>(*SparseSegmented::Identity(m));
  // 2^15 members with overlap 2^16 already sum to 2^31, past the int32 range, and the other counts
  // go further.
  for (int n : {1 << 15, 1 << 16, (1 << 16) + 3}) {
    SCOPED_TRACE(n);
    auto uniform = Uniform(std::vector<HyperBinaryPtr>(static_cast<size_t>(n), x));
    auto weighted = Weighted(std::vector<double>(static_cast<size_t>(n), 1.0),
                             std::vector<HyperBinaryPtr>(static_cast<size_t>(n), x));
    EXPECT_EQ(*uniform->InnerProd(*x), 65536.0);
    // Each weight is 1/n rounded, so the weighted sum is only near 65536.
    EXPECT_NEAR(*weighted->InnerProd(*x), 65536.0, 1e-6);
    EXPECT_EQ(*FrameCoefficient(*uniform, *x), 1.0);
    EXPECT_EQ(*FrameInnerProduct(*uniform, *Uniform({x})), 1.0);
    EXPECT_EQ(*FrameCross(*uniform, *Uniform({x})), 0.0);
  }
}

// A collection that reports more members than it walks: the pair count of
// FrameCrossNoise passes 32 bits without walking 2^32 pairs.
class OverstatedSet final : public HyperBinarySet {
 public:
  // Count returns count_ while every other call goes to inner_, so the pair count can pass 32 bits
  // while the walk visits one member.
  OverstatedSet(std::shared_ptr<UniformSet> inner, int32_t count)
      : inner_(std::move(inner)), count_(count) {}
  int32_t Cardinality() const override { return inner_->Cardinality(); }
  base::StatusOr<HyperBinarySetPtr> Clone() const override { return inner_->Clone(); }
  int32_t Count() const override { return count_; }
  base::Status ForEach(const HyperBinarySetEachOp& op) const override {
    return inner_->ForEach(op);
  }
  base::StatusOr<double> InnerProd(const HyperBinary& hb) const override {
    return inner_->InnerProd(hb);
  }
  hv::Model Model() const override { return inner_->Model(); }
  std::string String() const override { return inner_->String(); }
  base::StatusOr<SetProtoPtr> ToProto(const base::ContextPtr& ctx) const override {
    return inner_->ToProto(ctx);
  }
  uint32_t Width() const override { return inner_->Width(); }
  std::vector<HyperBinaryPtr> Members() const override { return inner_->Members(); }
  std::vector<double> Weights() const override { return inner_->Weights(); }
  bool IsWeighted() const override { return false; }

 private:
  std::shared_ptr<UniformSet> inner_;
  int32_t count_;
};

TEST(FrameTest, CrossNoisePairCountIsExact) {
  HyperBinaryPtr x = RandomVector(Model::k64K8Bit, kStream, 1);
  const std::pair<int32_t, int32_t> counts[] = {{1 << 16, 1 << 16}, {INT32_MAX, INT32_MAX}, {3, 4}};
  for (const auto& [na, nb] : counts) {
    SCOPED_TRACE(std::to_string(na) + " x " + std::to_string(nb));
    OverstatedSet a(Uniform({x}), na), b(Uniform({x}), nb);
    // Expected is the pair count minus the frame inner product of x with itself, which is 1. The
    // product is taken in int64_t because INT32_MAX * INT32_MAX overflows int32_t.
    EXPECT_EQ(*FrameCrossNoise(a, b), static_cast<double>(int64_t{na} * nb) - 1.0);
  }
}

TEST(FrameTest, HandComputedFrames) {
  // x; half agrees with x in the even segments and with y in the odd ones;
  // y agrees with x nowhere. D = 256 x (1 - 1/256) = 255.
  HyperBinaryPtr x = Vec8([](int i) { return static_cast<uint8_t>(5 * i); });
  HyperBinaryPtr y = Vec8([](int i) { return static_cast<uint8_t>(5 * i + 1); });
  HyperBinaryPtr half = Vec8([](int i) { return static_cast<uint8_t>(5 * i + i % 2); });
  auto a = Uniform({x, half});
  auto b = Weighted({1, 3}, {x, y});
  // A.InnerProd: x -> (256 + 128) / 2 = 192, y -> (0 + 128) / 2 = 64,
  //              half -> (128 + 256) / 2 = 192.
  // B.InnerProd: x -> 0.25 x 256 = 64, y -> 0.75 x 256 = 192, half -> 128.
  // P(A, B) = 0.25 x 192 + 0.75 x 64 = 96 = P(B, A) = 0.5 x 64 + 0.5 x 128.
  // P(A, A) = 0.5 x 192 + 0.5 x 192 = 192; P(B, B) = 0.25 x 64 + 0.75 x 192 = 160.
  EXPECT_DOUBLE_EQ(*FrameInnerProduct(*a, *b), 95.0 / 255);
  // Each result is (P - 1) / 255 using the overlaps listed above: 96 gives 95/255, 192 gives
  // 191/255 and 160 gives 159/255.
  EXPECT_DOUBLE_EQ(*FrameInnerProduct(*b, *a), 95.0 / 255);
  EXPECT_DOUBLE_EQ(*FrameInnerProduct(*a, *a), 191.0 / 255);
  EXPECT_DOUBLE_EQ(*FrameInnerProduct(*b, *b), 159.0 / 255);
  // Cross is 1 minus the frame inner product: 1 - 95/255 = 160/255.
  EXPECT_DOUBLE_EQ(*FrameCross(*a, *b), 160.0 / 255);
  // Correlation divides the raw frame product by the geometric mean of the two self products.
  EXPECT_DOUBLE_EQ(*FrameCorrelation(*a, *b), 95.0 / std::sqrt(191.0 * 159.0));
  // Cross noise is the pair count, 2 x 2 = 4, less the frame inner product.
  EXPECT_DOUBLE_EQ(*FrameCrossNoise(*a, *b), 4 - 95.0 / 255);
  EXPECT_DOUBLE_EQ(*FrameCoefficient(*a, *x), 191.0 / 255);
  // B's overlap with half is 128 (from the list above), so the result is (128 - 1) / 255.
  EXPECT_DOUBLE_EQ(*FrameCoefficient(*b, *half), 127.0 / 255);

  // Frames with no segment in common score just below 0 and just above 1.
  auto fx = Uniform({x});
  auto fy = Uniform({y});
  // No overlap at all gives (0 - 1) / 255, and the cross is then 1 + 1/255.
  EXPECT_DOUBLE_EQ(*FrameInnerProduct(*fx, *fy), -1.0 / 255);
  EXPECT_DOUBLE_EQ(*FrameCross(*fx, *fy), 256.0 / 255);
}

TEST(FrameTest, CrossNoiseIsPairCountLessInnerProduct) {
  auto a = Uniform(RandomVectors(Model::k1M10Bit, kStream, 3, 10));
  auto b = Weighted({1, 2, 3, 4}, RandomVectors(Model::k1M10Bit, kStream, 4, 20));
  // The pair count is 3 x 4 = 12 members.
  EXPECT_DOUBLE_EQ(*FrameCrossNoise(*a, *b), 12 - *FrameInnerProduct(*a, *b));
  EXPECT_DOUBLE_EQ(*FrameCrossNoise(*b, *a), 12 - *FrameInnerProduct(*b, *a));
  // Unrelated random frames are close to 0 apart, and to 1 across.
  EXPECT_NEAR(*FrameInnerProduct(*a, *b), 0.0, 0.05);
  EXPECT_NEAR(*FrameCross(*a, *b), 1.0, 0.05);
}

TEST(FrameTest, DifferentModelsNameTheFirstSideFirst) {
  auto small = Uniform(RandomVectors(Model::k64K8Bit, kStream, 2, 1));
  auto big = Weighted({1, 1}, RandomVectors(Model::k1M10Bit, kStream, 2, 1));
  for (const auto& [name, measure] : kPairMeasures) {
    SCOPED_TRACE(name);
    // The figure of the first argument is named first, and the order flips with the arguments.
    ExpectFailure(measure(*small, *big).status(), "sparsity offset mismatch (1 vs 2)");
    ExpectFailure(measure(*big, *small).status(), "sparsity offset mismatch (2 vs 1)");
  }
  // For a probe, the probe's model comes first.
  ExpectFailure(FrameCoefficient(*small, *RandomVector(Model::k1M10Bit, kStream, 9)).status(),
                "sparsity offset mismatch (2 vs 1)");
  ExpectFailure(FrameCoefficient(*big, *RandomVector(Model::k64K8Bit, kStream, 9)).status(),
                "sparsity offset mismatch (1 vs 2)");
}

// Both kinds of empty set, and a set with a null member, must fail every measure whichever side
// they are on. FrameCoefficient must fail for them too.
TEST(FrameTest, SetsWithoutUsableMembersFail) {
  auto full = Uniform(RandomVectors(Model::k64K8Bit, kStream, 2, 1));
  UniformSet empty_uniform;
  WeightedSet empty_weighted;
  auto holed = Uniform(RandomVectors(Model::k64K8Bit, kStream, 2, 5));
  // Writing through the set's own list after construction gets past the constructor's check, so
  // the measures must find the hole themselves.
  holed->list().Set(1, nullptr);
  struct Case {
    const char* name;
    const HyperBinarySet* set;
    const char* error;
  };
  const Case cases[] = {
      {"empty uniform", &empty_uniform, "no members?"},
      {"empty weighted", &empty_weighted, "no members?"},
      {"absent member", holed.get(), "absent member 1?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, measure] : kPairMeasures) {
      SCOPED_TRACE(name);
      ExpectFailure(measure(*c.set, *full).status(), c.error);
      ExpectFailure(measure(*full, *c.set).status(), c.error);
    }
    ExpectFailure(FrameCoefficient(*c.set, *RandomVector(Model::k64K8Bit, kStream, 3)).status(),
                  c.error);
  }
}

TEST(FrameTest, MemberOfAnotherModelAddedLaterFailsTheWalk) {
  auto a = Uniform(RandomVectors(Model::k64K8Bit, kStream, 2, 1));
  auto b = Uniform(RandomVectors(Model::k64K8Bit, kStream, 2, 3));
  // The stray member of another model is added after construction, so only the walk itself can
  // find it.
  b->list().Append(RandomVector(Model::k1M10Bit, kStream, 4));
  // a's members meet b's stray member inside the projection.
  ExpectFailure(FrameInnerProduct(*a, *b).status(),
                "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)");
  // For a probe, the stray member's model is named before the probe's.
  ExpectFailure(FrameCoefficient(*b, *RandomVector(Model::k64K8Bit, kStream, 5)).status(),
                "model mismatch (MODEL_1M_10BIT vs. MODEL_64K_8BIT)");
}

}  // namespace
}  // namespace hv
