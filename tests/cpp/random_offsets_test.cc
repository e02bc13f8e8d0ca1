/*
 * Checks RandomOffsets and RandomOffsetsInto, which fill a packed offset buffer for a model from
 * the PCG stream seeded by (kHigh, kLow), each offset scaled by an exponent modulo the segment
 * size. Unpack reads every segment's offset back through the model's BitOps so the tests can
 * compare numbers and not bytes. Exponent 1 must take 16-bit fields of successive draws in segment
 * order, masked to the model's width. Other exponents must multiply those offsets modulo
 * 2^SparsityOffset. Exponent 0 yields a null buffer. Every SIMD target must write the portable
 * target's bytes.
 */
#include "hv/core/random_offsets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "hv/core/bit_ops.h"
#include "hv/core/model.h"
#include "hv/core/pcg.h"
#include "hv/simd/simd.h"

namespace hv {
namespace {

constexpr uint64_t kHigh = 0x0123456789abcdefULL;
constexpr uint64_t kLow = 0x0fedcba987654321ULL;

class RandomOffsetsTest : public ::testing::Test {
 protected:
  // Runs once before any test in the suite, so the model tables are built before the first
  // RandomOffsets or BitOpsFor call.
  static void SetUpTestSuite() { InitModelTables(); }

  static std::vector<Model> Models() {
    return {Model::k64K8Bit, Model::k1M10Bit, Model::k16M12Bit, Model::k256M14Bit, Model::k4G16Bit};
  }

  // Every offset of a packed buffer, in segment order.
  static std::vector<uint32_t> Unpack(Model m, const PackedBytes& buf) {
    std::vector<uint32_t> out(static_cast<size_t>(Cardinality(m)));
    for (size_t seg = 0; seg < out.size(); ++seg) {
      out[seg] = BitOpsFor(m)->RawGetOffset(buf.get(), static_cast<int32_t>(seg));
    }
    return out;
  }
};

TEST_F(RandomOffsetsTest, ExponentOneTakesSixteenBitFieldsInSegmentOrder) {
  for (Model m : Models()) {
    SCOPED_TRACE(ModelName(m));
    PackedBytes buf = RandomOffsets(m, kHigh, kLow, 1);
    ASSERT_NE(buf, nullptr);
    const std::vector<uint32_t> got = Unpack(m, buf);

    PcgGenerator pcg(kHigh, kLow);
    // Each draw feeds four segments, highest field first: k = 0 takes bits 63..48 and k = 3 takes
    // bits 15..0.
    for (size_t seg = 0; seg < got.size(); seg += 4) {
      const uint64_t v = pcg.Uint64();
      for (int k = 0; k < 4; ++k) {
        const uint32_t field = static_cast<uint32_t>(v >> (48 - 16 * k)) & 0xFFFF;
        ASSERT_EQ(got[seg + k], field & SegmentMask(m)) << "segment " << seg + k;
      }
    }
  }
}

TEST_F(RandomOffsetsTest, FirstGroupOfSmallestModelIsLowBytesOfFirstDraw) {
  const uint64_t v = PcgGenerator(kHigh, kLow).Uint64();
  PackedBytes buf = RandomOffsets(Model::k64K8Bit, kHigh, kLow, 1);
  ASSERT_NE(buf, nullptr);
  // In the 8-bit model each byte keeps the low byte of a 16-bit field, so byte 0 is bits 55..48 of
  // the draw.
  const std::vector<uint8_t> first(buf.get(), buf.get() + 4);
  EXPECT_EQ(first,
            (std::vector<uint8_t>{static_cast<uint8_t>(v >> 48), static_cast<uint8_t>(v >> 32),
                                  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v)}));

  // For the 16-bit model the first group is the draw itself, big-endian.
  PackedBytes wide = RandomOffsets(Model::k4G16Bit, kHigh, kLow, 1);
  ASSERT_NE(wide, nullptr);
  // Four 16-bit fields, highest first, laid out big-endian are the draw's eight bytes from the
  // most significant down.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(wide.get()[i], static_cast<uint8_t>(v >> (56 - 8 * i))) << "byte " << i;
  }
}

TEST_F(RandomOffsetsTest, ExponentZeroIsAbsent) {
  for (Model m : Models()) {
    EXPECT_EQ(RandomOffsets(m, kHigh, kLow, 0), nullptr) << ModelName(m);
  }
}

TEST_F(RandomOffsetsTest, ExponentMultipliesOffsetsModuloSegmentSize) {
  const int64_t exponents[] = {
      -1,
      2,
      3,
      -5,
      1000,
      65536 + 3,
      (int64_t{1} << 40) + 7,
      -((int64_t{1} << 33) + 1),
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<int64_t>::min(),
  };
  for (Model m : Models()) {
    const std::vector<uint32_t> base = Unpack(m, RandomOffsets(m, kHigh, kLow, 1));
    // The exponent modulo 2^s, as an unsigned residue.
    const uint64_t size = uint64_t{1} << SparsityOffset(m);
    for (int64_t e : exponents) {
      SCOPED_TRACE(testing::Message() << ModelName(m) << " exponent " << e);
      // The cast wraps negative exponents. Since size divides 2^64, -1 becomes size - 1, the
      // negation, and INT64_MIN becomes 2^63 mod size, which is 0 for any size up to 2^63, so
      // every offset becomes 0.
      const uint64_t residue = static_cast<uint64_t>(e) % size;
      PackedBytes buf = RandomOffsets(m, kHigh, kLow, e);
      ASSERT_NE(buf, nullptr);
      const std::vector<uint32_t> got = Unpack(m, buf);
      for (size_t seg = 0; seg < got.size(); ++seg) {
        ASSERT_EQ(got[seg], base[seg] * residue % size) << "segment " << seg;
      }
      if (e == -1) {
        // Exponent -1 must give the negated offsets, so each pair sums to 0 modulo the segment
        // size.
        for (size_t seg = 0; seg < got.size(); ++seg) {
          ASSERT_EQ((got[seg] + base[seg]) % size, 0u) << "segment " << seg;
        }
      }
    }
  }
}

// Each target draws with its own fill and packs with its own kernel; the
// bytes must be the portable target's, for every model and exponent
// (0 writes zeros).
TEST_F(RandomOffsetsTest, EveryTargetWritesTheSameBytes) {
  const int64_t exponents[] = {
      1,
      -1,
      0,
      3,
      -3,
      65536 + 3,
      (int64_t{1} << 40) + 7,
      -((int64_t{1} << 33) + 1),
      std::numeric_limits<int64_t>::min(),
  };
  const SimdTarget before = ActiveSimdTarget();
  for (Model m : Models()) {
    const size_t bytes = static_cast<size_t>(OffsetsTotalByte(m));
    for (int64_t e : exponents) {
      // The portable target's bytes serve as the reference every other target must match.
      ASSERT_TRUE(SetActiveSimdTarget(SimdTarget::kPortable).ok());
      // The two buffers start with different fill bytes, so a byte some target leaves unwritten
      // shows up as a mismatch.
      std::vector<uint8_t> want(bytes, 0x5A);
      RandomOffsetsInto(m, kHigh, kLow, e, want.data());
      for (SimdTarget target : AvailableSimdTargets()) {
        SCOPED_TRACE(testing::Message()
                     << ModelName(m) << " exponent " << e << " on " << SimdTargetName(target));
        ASSERT_TRUE(SetActiveSimdTarget(target).ok());
        std::vector<uint8_t> got(bytes, 0xA5);
        RandomOffsetsInto(m, kHigh, kLow, e, got.data());
        EXPECT_EQ(got, want);
      }
    }
  }
  // Puts back the target that was active before, so later tests run on it.
  ASSERT_TRUE(SetActiveSimdTarget(before).ok());
}

TEST_F(RandomOffsetsTest, SameSeedSameOffsetsOtherSeedOthers) {
  for (Model m : Models()) {
    SCOPED_TRACE(ModelName(m));
    PackedBytes a = RandomOffsets(m, kHigh, kLow, 1);
    PackedBytes b = RandomOffsets(m, kHigh, kLow, 1);
    PackedBytes c = RandomOffsets(m, kHigh, kLow + 1, 1);
    // Compares the buffer pointers, so two calls must hand back separate storage.
    EXPECT_NE(a, b);  // separate storage
    EXPECT_EQ(Unpack(m, a), Unpack(m, b));
    // Changing only the low seed word by one must change the offsets.
    EXPECT_NE(Unpack(m, a), Unpack(m, c));
  }
}

}  // namespace
}  // namespace hv
