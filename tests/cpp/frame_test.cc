#include "hv/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/list.h"
#include "hv/hyper_binary_set.h"
#include "hv/sparse_operation.h"
#include "hv/sparse_segmented.h"

namespace hv {
namespace {

using base::Code;
using base::List;
using base::Status;

// A vector of the 8-bit model, whose packed form is one byte per segment.
HyperBinaryPtr Vec8(const std::function<uint8_t(int)>& offset_of) {
  constexpr int kSegments = 256;
  std::shared_ptr<uint8_t> bytes(new uint8_t[kSegments], std::default_delete<uint8_t[]>());
  for (int i = 0; i < kSegments; ++i) bytes.get()[i] = offset_of(i);
  auto v = SparseSegmented::New(Model::k64K8Bit, bytes, kSegments);
  EXPECT_TRUE(v.ok()) << v.status().Text();
  return std::make_shared<SparseSegmented>(*v);
}

HyperBinaryPtr Random(Model m, uint64_t seed) {
  auto so = SparseOperation::New(m, 13, seed);
  EXPECT_TRUE(so.ok());
  auto v = NewRandomSparseSegmented(*so);
  EXPECT_TRUE(v.ok());
  return std::make_shared<SparseSegmented>(*v);
}

std::vector<HyperBinaryPtr> Randoms(Model m, int n, uint64_t first_seed) {
  std::vector<HyperBinaryPtr> out;
  for (int i = 0; i < n; ++i) out.push_back(Random(m, first_seed + i));
  return out;
}

std::shared_ptr<UniformSet> Uniform(const std::vector<HyperBinaryPtr>& v) {
  auto set = NewUniformSet(List<HyperBinaryPtr>(v));
  EXPECT_TRUE(set.ok()) << set.status().Text();
  return *set;
}

std::shared_ptr<WeightedSet> Weighted(const std::vector<double>& w,
                                      const std::vector<HyperBinaryPtr>& v) {
  auto set = NewWeightedSet(List<double>(w), List<HyperBinaryPtr>(v));
  EXPECT_TRUE(set.ok()) << set.status().Text();
  return *set;
}

void ExpectFailure(const Status& status, const std::string& message) {
  EXPECT_EQ(status.code(), Code::kFailedPrecondition);
  EXPECT_EQ(status.message(), message);
}

using PairMeasure = std::function<base::StatusOr<double>(const HyperBinarySet&,
                                                         const HyperBinarySet&)>;
const std::pair<const char*, PairMeasure> kPairMeasures[] = {
    {"FrameInnerProduct", FrameInnerProduct},
    {"FrameCross", FrameCross},
    {"FrameCorrelation", FrameCorrelation},
    {"FrameCrossNoise", FrameCrossNoise},
};

TEST(FrameTest, FrameOfOneVectorMatchesItselfInEveryModel) {
  for (int n = kFirstModel; n <= kLastModel; ++n) {
    SCOPED_TRACE(n);
    HyperBinaryPtr x = Random(static_cast<Model>(n), n);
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
  EXPECT_DOUBLE_EQ(*FrameInnerProduct(*b, *a), 95.0 / 255);
  EXPECT_DOUBLE_EQ(*FrameInnerProduct(*a, *a), 191.0 / 255);
  EXPECT_DOUBLE_EQ(*FrameInnerProduct(*b, *b), 159.0 / 255);
  EXPECT_DOUBLE_EQ(*FrameCross(*a, *b), 160.0 / 255);
  EXPECT_DOUBLE_EQ(*FrameCorrelation(*a, *b), 95.0 / std::sqrt(191.0 * 159.0));
  EXPECT_DOUBLE_EQ(*FrameCrossNoise(*a, *b), 4 - 95.0 / 255);
  EXPECT_DOUBLE_EQ(*FrameCoefficient(*a, *x), 191.0 / 255);
  EXPECT_DOUBLE_EQ(*FrameCoefficient(*b, *half), 127.0 / 255);

  // Frames with no segment in common score just below 0 and just above 1.
  auto fx = Uniform({x});
  auto fy = Uniform({y});
  EXPECT_DOUBLE_EQ(*FrameInnerProduct(*fx, *fy), -1.0 / 255);
  EXPECT_DOUBLE_EQ(*FrameCross(*fx, *fy), 256.0 / 255);
}

TEST(FrameTest, CrossNoiseIsPairCountLessInnerProduct) {
  auto a = Uniform(Randoms(Model::k1M10Bit, 3, 10));
  auto b = Weighted({1, 2, 3, 4}, Randoms(Model::k1M10Bit, 4, 20));
  EXPECT_DOUBLE_EQ(*FrameCrossNoise(*a, *b), 12 - *FrameInnerProduct(*a, *b));
  EXPECT_DOUBLE_EQ(*FrameCrossNoise(*b, *a), 12 - *FrameInnerProduct(*b, *a));
  // Unrelated random frames are close to 0 apart, and to 1 across.
  EXPECT_NEAR(*FrameInnerProduct(*a, *b), 0.0, 0.05);
  EXPECT_NEAR(*FrameCross(*a, *b), 1.0, 0.05);
}

TEST(FrameTest, DifferentModelsNameTheFirstSideFirst) {
  auto small = Uniform(Randoms(Model::k64K8Bit, 2, 1));
  auto big = Weighted({1, 1}, Randoms(Model::k1M10Bit, 2, 1));
  for (const auto& [name, measure] : kPairMeasures) {
    SCOPED_TRACE(name);
    ExpectFailure(measure(*small, *big).status(), "sparsity offset mismatch (1 vs 2)");
    ExpectFailure(measure(*big, *small).status(), "sparsity offset mismatch (2 vs 1)");
  }
  // For a probe, the probe's model comes first.
  ExpectFailure(FrameCoefficient(*small, *Random(Model::k1M10Bit, 9)).status(),
                "sparsity offset mismatch (2 vs 1)");
  ExpectFailure(FrameCoefficient(*big, *Random(Model::k64K8Bit, 9)).status(),
                "sparsity offset mismatch (1 vs 2)");
}

TEST(FrameTest, SetsWithoutUsableMembersFail) {
  auto full = Uniform(Randoms(Model::k64K8Bit, 2, 1));
  UniformSet empty_uniform;
  WeightedSet empty_weighted;
  auto holed = Uniform(Randoms(Model::k64K8Bit, 2, 5));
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
    ExpectFailure(FrameCoefficient(*c.set, *Random(Model::k64K8Bit, 3)).status(), c.error);
  }
}

TEST(FrameTest, MemberOfAnotherModelAddedLaterFailsTheWalk) {
  auto a = Uniform(Randoms(Model::k64K8Bit, 2, 1));
  auto b = Uniform(Randoms(Model::k64K8Bit, 2, 3));
  b->list().Append(Random(Model::k1M10Bit, 4));
  // a's members meet b's stray member inside the projection.
  ExpectFailure(FrameInnerProduct(*a, *b).status(),
                "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)");
  ExpectFailure(FrameCoefficient(*b, *Random(Model::k64K8Bit, 5)).status(),
                "model mismatch (MODEL_1M_10BIT vs. MODEL_64K_8BIT)");
}

}  // namespace
}  // namespace hv
