/*
 * Checks every per-model parameter getter against a fixed row for each model, including
 * out-of-range values that must read as the no-model row. It then checks facts derived from those
 * tables: the identity hash equals the XXH64 hash (seed 0) of a zero-filled buffer of the model's
 * total byte size, segment count equals segment size, and the compile-time traits agree with the
 * runtime tables. Names fall back to the decimal number for values that have none.
 */
#include "hv/core/model.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <vector>

namespace hv {
namespace {

// One expected row per model value; width is a uint32_t, so the last model's width wraps to 0.
struct Row {
  int32_t model;
  uint8_t width_offset, sparsity_offset;
  uint32_t width;
  int32_t segment_size;
  uint32_t segment_mask;
  int32_t cardinality;
  double sparsity;
  int32_t total_bytes;
};

TEST(ModelTest, ParametersOfEveryModel) {
  // Total bytes are segments times offset bits divided by 8: model 2 has 1024 segments of 10 bits,
  // which is 10240 bits or 1280 bytes. Sparsity is one over the segment size, so 1/256 gives
  // 0.00390625 for model 1.
  const Row rows[] = {
      {1, 16, 8, 65536, 256, 255, 256, 0.00390625, 256},
      {2, 20, 10, 1048576, 1024, 1023, 1024, 0.0009765625, 1280},
      {3, 24, 12, 16777216, 4096, 4095, 4096, 0.000244140625, 6144},
      {4, 28, 14, 268435456, 16384, 16383, 16384, 6.103515625e-05, 28672},
      {5, 32, 16, 0, 65536, 65535, 65536, 1.52587890625e-05, 131072},
      // No model: every table reads 0.
      {0, 0, 0, 1, 1, 0, 1, 1.0, 0},
      {6, 0, 0, 1, 1, 0, 1, 1.0, 0},
      {-1, 0, 0, 1, 1, 0, 1, 1.0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model);
    // The values 0, 6 and -1 are cast in without any check, so each getter must itself map them to
    // the no-model row.
    Model m = static_cast<Model>(r.model);
    EXPECT_EQ(WidthOffset(m), r.width_offset);
    EXPECT_EQ(SparsityOffset(m), r.sparsity_offset);
    EXPECT_EQ(Width(m), r.width);
    EXPECT_EQ(SegmentSize(m), r.segment_size);
    EXPECT_EQ(SegmentMask(m), r.segment_mask);
    EXPECT_EQ(Cardinality(m), r.cardinality);
    EXPECT_EQ(Sparsity(m), r.sparsity);
    EXPECT_EQ(OffsetsTotalByte(m), r.total_bytes);
    EXPECT_EQ(RandomOverlap(m), 1);
    EXPECT_EQ(ThresNoise(m), 8);
  }
}

TEST(ModelTest, IdentityHashIsTheHashOfAnAllZeroBuffer) {
  for (int n = kFirstModel; n <= kLastModel; ++n) {
    SCOPED_TRACE(n);
    Model m = static_cast<Model>(n);
    std::vector<unsigned char> zeros(static_cast<size_t>(OffsetsTotalByte(m)));
    EXPECT_EQ(IdentityHash(m), XXH64(zeros.data(), zeros.size(), 0));
    // Segment count equals segment size; width is their product mod 2^32.
    EXPECT_EQ(Cardinality(m), SegmentSize(m));
    // For the last model, 65536 × 65536 is 2^32, which wraps to 0 in 32 bits and matches that
    // model's width row.
    EXPECT_EQ(Width(m),
              static_cast<uint32_t>(Cardinality(m)) * static_cast<uint32_t>(SegmentSize(m)));
  }
  EXPECT_EQ(IdentityHash(Model::kUnknown), 0u);
}

TEST(ModelTest, CompileTimeParametersAgreeWithTheTables) {
  // DispatchModel turns the runtime model into a compile-time constant carried by the lambda's
  // auto parameter, so ModelTraits can be instantiated from it.
  DispatchModel(Model::k1M10Bit, [](auto model) {
    using Traits = ModelTraits<decltype(model)::value>;
    EXPECT_EQ(Traits::kSparsityOffset, 10);
    EXPECT_EQ(Traits::kStride, 5);
    EXPECT_EQ(Traits::kTotalBytes, OffsetsTotalByte(Model::k1M10Bit));
  });
}

TEST(ModelTest, NamesOfModels) {
  EXPECT_EQ(ModelName(Model::k64K8Bit), "MODEL_64K_8BIT");
  EXPECT_EQ(ModelName(Model::k4G16Bit), "MODEL_4G_16BIT");
  EXPECT_EQ(ModelName(Model::kUnknown), "MODEL_UNKNOWN");
  // Values with no name print as their decimal number, negative ones with their sign.
  EXPECT_EQ(ModelName(static_cast<Model>(9)), "9");
  EXPECT_EQ(ModelName(static_cast<Model>(-3)), "-3");
}

}  // namespace
}  // namespace hv
