/*
 * Tests how segmented sparse vectors are bound. BindDirect works on SparseSegmented cores and the
 * lower-level BindPacked kernel works on packed buffers; both add the operands' offsets segment by
 * segment, modulo the segment size. RaiseOffsets multiplies every offset by an integer power.
 * Inputs are either random vectors from the hv_test helpers or vectors packed with one constant
 * offset. Each test decodes the result's offsets and compares them with expected sums, and checks
 * the error texts for mixed or unknown models.
 */
#include "hv/core/packed_bind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hv/kinds/sparse_operation.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using base::Status;

using hv_test::kAllModels;

HyperBinaryPtr Random(Model m, uint64_t seed) { return hv_test::RandomVector(m, 5, seed); }
HyperBinaryPtr Identity(Model m) { return hv_test::IdentityVector(m); }

// A vector whose every segment holds `offset`, written through the packing
// of the model.
HyperBinaryPtr Constant(Model m, uint32_t offset) {
  // The zero-filled buffer has the model's full packed size, and every segment in it is then
  // overwritten with `offset` through the model's BitOps.
  auto bytes = std::make_shared<std::vector<uint8_t>>(OffsetsTotalByte(m));
  for (int32_t seg = 0; seg < Cardinality(m); ++seg) {
    BitOpsFor(m)->RawSetOffset(bytes->data(), seg, offset);
  }
  return std::make_shared<SparseSegmented>(
      *SparseSegmented::FromPacked(m, PackedBytes(bytes, bytes->data())));
}

using hv_test::SumOffsets;

// ---- the kernel and BindDirect ----------------------------------------------

TEST(BindTest, SumsOffsetsModuloTheSegmentSizeInEveryModel) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    HyperBinaryPtr a = Random(m, 1), b = Random(m, 2), c = Random(m, 3);
    // `a` appears twice and the identity adds nothing, so each expected offset is 2a + b + c
    // modulo the segment size, which is why `a` is paired with 2 below.
    auto bound = BindDirect({a->Core(), Identity(m)->Core(), b->Core(), a->Core(), c->Core()});
    ASSERT_TRUE(bound.ok()) << bound.status().Text();
    EXPECT_EQ(bound->Offsets(), SumOffsets(m, {{a, 2}, {b, 1}, {c, 1}}));
    EXPECT_EQ(bound->Model(), m);

    // The kernel itself: absent buffers are identity operands, and the
    // operands are left as they were.
    std::vector<uint8_t> before(a->Core().packed().get(),
                                a->Core().packed().get() + OffsetsTotalByte(m));
    // The nullptr entries stand for identity operands, so this four-operand call must equal
    // binding `a` and `b` alone.
    auto raw =
        BindPacked(m, {nullptr, a->Core().packed().get(), nullptr, b->Core().packed().get()});
    ASSERT_TRUE(raw.ok());
    auto core = *SparseSegmented::FromPacked(m, *raw);
    EXPECT_EQ(core.Offsets(), SumOffsets(m, {{a, 1}, {b, 1}}));
    EXPECT_EQ(std::vector<uint8_t>(a->Core().packed().get(),
                                   a->Core().packed().get() + OffsetsTotalByte(m)),
              before);
  }
}

// Worked wraps: in the 8-bit model 200 + 100 = 300 becomes 300 − 256 = 44; in the 10-bit model
// 1000 + 1000 = 2000 becomes 976; in the 16-bit model 65535 + 1 becomes exactly 0 and 65535 +
// 65535 becomes 65534.
TEST(BindTest, OffsetsWrapAtTheSegmentSize) {
  struct Case {
    Model model;
    uint32_t a, b, want;
  } cases[] = {
      {Model::k64K8Bit, 200, 100, 44},        {Model::k64K8Bit, 255, 1, 0},
      {Model::k1M10Bit, 1000, 1000, 976},     {Model::k4G16Bit, 65535, 1, 0},
      {Model::k4G16Bit, 65535, 65535, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ModelName(c.model) + " " + std::to_string(c.a) + "+" + std::to_string(c.b));
    auto bound = BindDirect({Constant(c.model, c.a)->Core(), Constant(c.model, c.b)->Core()});
    ASSERT_TRUE(bound.ok());
    EXPECT_EQ(bound->Offsets(), std::vector<uint32_t>(Cardinality(c.model), c.want));
    // A sum that wraps to 0 everywhere is the identity, with no buffer.
    EXPECT_EQ(bound->IsIdentity(), c.want == 0);
    if (c.want == 0) {
      // A result that wraps to zero must hash like the model's identity, so it cannot be told
      // apart from an identity built directly.
      EXPECT_EQ(bound->StableHash(), IdentityHash(c.model));
    }
  }
}

// Two identities bind to the identity itself rather than to a buffer of zero offsets, which the
// hash check confirms.
TEST(BindTest, IdentityOperandsGiveTheIdentity) {
  auto bound = BindDirect({Identity(Model::k16M12Bit)->Core(), Identity(Model::k16M12Bit)->Core()});
  ASSERT_TRUE(bound.ok());
  EXPECT_TRUE(bound->IsIdentity());
  EXPECT_EQ(bound->StableHash(), IdentityHash(Model::k16M12Bit));
}

// Each Status is computed when the array is built, and the loop only compares texts. An identity
// of another model is refused like any other operand, and default-constructed vectors report an
// unknown model.
TEST(BindTest, RejectsWhatItCannotBind) {
  HyperBinaryPtr x8 = Random(Model::k64K8Bit, 1), x10 = Random(Model::k1M10Bit, 1);
  struct Case {
    const char* name;
    Status got;
    const char* text;
  } cases[] = {
      {"no operands", BindDirect({}).status(), "no operands?: FailedPrecondition"},
      {"second operand of another model", BindDirect({x8->Core(), x10->Core()}).status(),
       "inconsistent model, MODEL_64K_8BIT vs. MODEL_1M_10BIT: FailedPrecondition"},
      {"identity of another model",
       BindDirect({x8->Core(), Identity(Model::k4G16Bit)->Core()}).status(),
       "inconsistent model, MODEL_64K_8BIT vs. MODEL_4G_16BIT: FailedPrecondition"},
      {"empty vectors", BindDirect({SparseSegmented(), SparseSegmented()}).status(),
       "unknown model: FailedPrecondition"},
      {"kernel of an unknown model", BindPacked(Model::kUnknown, {nullptr}).status(),
       "unknown model: FailedPrecondition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.Text(), c.text);
  }
}

// ---- the power kernel --------------------------------------------------------

TEST(RaiseOffsetsTest, MultipliesEveryOffsetModuloTheSegmentSize) {
  for (Model m : kAllModels) {
    // Negative powers are included; with p = -1, the expected offsets are SumOffsets of `a` with
    // weight -1.
    for (int32_t p : {-1, 2, 3, -7}) {
      SCOPED_TRACE(ModelName(m) + " p=" + std::to_string(p));
      HyperBinaryPtr a = Random(m, 4);
      // The target starts as 0xA5 bytes, so any byte the kernel leaves unwritten shows up as wrong
      // offsets.
      std::vector<uint8_t> target(OffsetsTotalByte(m), 0xA5);
      ASSERT_TRUE(RaiseOffsets(m, a->Core().packed().get(), p, target.data()).ok());
      // An empty shared_ptr is passed, so this PackedBytes only views `target`, which lives until
      // the end of the loop body.
      auto raised =
          *SparseSegmented::FromPacked(m, PackedBytes(std::shared_ptr<uint8_t>(), target.data()));
      EXPECT_EQ(raised.Offsets(), SumOffsets(m, {{a, p}}));
    }
  }
  // Input and output are the same byte; an unknown model must fail before anything is written, so
  // the byte stays 7.
  uint8_t untouched = 7;
  EXPECT_EQ(RaiseOffsets(Model::kUnknown, &untouched, 2, &untouched).Text(),
            "unknown model: FailedPrecondition");
  EXPECT_EQ(untouched, 7);
}

}  // namespace
}  // namespace hv
