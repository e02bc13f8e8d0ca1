/*
 * Checks the segmented sparse vector against its own rules. It covers building a vector from
 * packed offset bytes, with the error texts for wrong sizes or models, and the single form of the
 * identity. It also covers the stable hash, overlap and Hamming distance, raising to integer
 * powers, single-bit lookup, copying versus sharing of bytes, and early stop of offset iteration.
 * Vector8 and Random make the inputs, and most tests run once per model by casting the integers 1
 * to 5 to Model. A last test checks that a sparkle drawn at an exponent equals the base sparkle
 * raised afterwards.
 */
#include "hv/core/sparse_segmented.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <vector>

#include "bundle_reference.h"
#include "hv/kinds/sparse_operation.h"

namespace hv {
namespace {

// A vector of the 8-bit model whose segment i holds offsets[i % size].
SparseSegmented Vector8(const std::vector<uint8_t>& pattern) {
  // The buffer holds one byte per segment of the 8-bit model, 256 in all, with the pattern
  // repeated: {1, 2, 3} gives 1, 2, 3, 1, 2, 3, ... The 256 passed to New must match exactly, as
  // ConstructionErrors shows for 255 and 257.
  auto bytes = std::make_shared<std::vector<uint8_t>>(256);
  for (size_t i = 0; i < 256; ++i) (*bytes)[i] = pattern[i % pattern.size()];
  return *SparseSegmented::New(Model::k64K8Bit, PackedBytes(bytes, bytes->data()), 256);
}

SparseSegmented Random(Model m, uint64_t seed) {
  return *NewRandomSparseSegmented(*SparseOperation::New(m, seed, ~seed));
}

TEST(SparseSegmentedTest, IdentityHasOneRepresentation) {
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    Model m = static_cast<Model>(n);
    // An all-zero buffer of the model's full offset size must read as the identity and hash like
    // Identity(m), so the two cannot be told apart.
    auto zeros = std::make_shared<std::vector<uint8_t>>(OffsetsTotalByte(m));
    auto from_zeros = *SparseSegmented::New(m, PackedBytes(zeros, zeros->data()), zeros->size());
    auto identity = *SparseSegmented::Identity(m);
    EXPECT_TRUE(from_zeros.IsIdentity());
    EXPECT_EQ(from_zeros.StableHash(), IdentityHash(m));
    EXPECT_EQ(identity.StableHash(), IdentityHash(m));
    EXPECT_EQ(from_zeros.Offsets(), std::vector<uint32_t>(Cardinality(m), 0));
    EXPECT_EQ(identity.Hint(), Hint::kSparseSegmented);
    EXPECT_EQ(identity.Exponent(), 1);
  }
}

TEST(SparseSegmentedTest, ConstructionErrors) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(300, 1);
  PackedBytes data(bytes, bytes->data());
  struct Case {
    const char* name;
    base::StatusOr<SparseSegmented> got;
    const char* text;
  } cases[] = {
      {"one byte short", SparseSegmented::New(Model::k64K8Bit, data, 255),
       "offsets size mismatch?: FailedPrecondition"},
      {"one byte long", SparseSegmented::New(Model::k64K8Bit, data, 257),
       "offsets size mismatch?: FailedPrecondition"},
      {"present but empty", SparseSegmented::New(Model::k64K8Bit, data, 0),
       "offsets size mismatch?: FailedPrecondition"},
      {"unknown model with bytes", SparseSegmented::New(Model::kUnknown, data, 256),
       "offsets size mismatch?: FailedPrecondition"},
      {"unknown model", SparseSegmented::Identity(static_cast<Model>(6)),
       "unknown model: FailedPrecondition"},
  };
  // With bytes, the unknown model fails on the size check, not on the model; Identity of model 6,
  // past the five models, reports the unknown model itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.status().Text(), c.text);
  }
}

TEST(SparseSegmentedTest, StableHashIsXxh64OfThePackedBytes) {
  SparseSegmented v = Vector8({1, 2, 3});
  // The hash is XXH64 with seed 0 over the 256 packed bytes; a default-constructed vector hashes
  // to 0.
  EXPECT_EQ(v.StableHash(), XXH64(v.packed().get(), 256, 0));
  EXPECT_EQ(SparseSegmented().StableHash(), 0u);  // the empty object
}

TEST(SparseSegmentedTest, OverlapAndHamming) {
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    Model m = static_cast<Model>(n);
    SparseSegmented x = Random(m, 7), y = Random(m, 8), id = *SparseSegmented::Identity(m);
    EXPECT_EQ(*x.Overlap(x), Cardinality(m));
    EXPECT_EQ(*x.Hamming(x), 0);
    int zeros = 0;
    for (uint32_t o : x.Offsets()) zeros += o == 0;
    EXPECT_EQ(*x.Overlap(id), zeros);
    EXPECT_EQ(*id.Overlap(x), zeros);
    int32_t hamming = *x.Hamming(y);
    // A segment where two vectors differ has one bit on in each, adding 2 to the Hamming distance,
    // so the distance is even: with 256 segments and an overlap of 250 it is 12.
    EXPECT_EQ(hamming % 2, 0);
    EXPECT_LE(hamming, 2 * Cardinality(m));
    EXPECT_EQ(hamming, 2 * (Cardinality(m) - *x.Overlap(y)));
  }
  auto mismatch = Random(Model::k64K8Bit, 1).Overlap(Random(Model::k1M10Bit, 1));
  EXPECT_EQ(mismatch.status().Text(),
            "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT): FailedPrecondition");
}

TEST(SparseSegmentedTest, PowerAlgebra) {
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    Model m = static_cast<Model>(n);
    SparseSegmented x = Random(m, 3);
    uint64_t h = x.StableHash();
    // Raise multiplies each offset by the exponent modulo the segment size, so Raise(1) keeps the
    // hash, Raise(0) zeroes every offset and exponents compose, 3 times 5 being 15.
    EXPECT_EQ(x.Raise(1)->StableHash(), h);
    EXPECT_TRUE(x.Raise(0)->IsIdentity());
    EXPECT_EQ(x.Raise(-1)->Raise(-1)->StableHash(), h);
    EXPECT_EQ(x.Raise(3)->Raise(5)->StableHash(), x.Raise(15)->StableHash());
    EXPECT_TRUE(x.Raise(SegmentSize(m))->IsIdentity());
    EXPECT_TRUE(SparseSegmented::Identity(m)->Raise(12345)->IsIdentity());
    std::vector<uint32_t> inverse = x.Raise(-1)->Offsets(), offsets = x.Offsets();
    for (size_t i = 0; i < offsets.size(); ++i) {
      ASSERT_EQ((inverse[i] + offsets[i]) & SegmentMask(m), 0u);
    }
  }
  // 128 * 2 = 256 masks to 0 in every segment, while 64 * 2 = 128 does not.
  EXPECT_TRUE(Vector8({0, 128, 128, 0}).Raise(2)->IsIdentity());
  EXPECT_FALSE(Vector8({0, 64}).Raise(2)->IsIdentity());
}

// Overlap and Raise against the same arithmetic done one offset at a time,
// on vectors whose offsets differ in chosen ways: in every bit position (a
// kernel that compares or multiplies whole lanes or groups must not mix up
// neighbouring offsets or byte order), in the first and last segment, and
// against the identity, which has no buffer.
TEST(SparseSegmentedTest, KernelsAgreeWithOffsetArithmetic) {
  for (int n = kFirstModel; n <= kLastModel; ++n) {
    const Model m = static_cast<Model>(n);
    SCOPED_TRACE(ModelName(m));
    const uint32_t mask = SegmentMask(m);
    const std::vector<uint32_t> x = Random(m, 21).Offsets();
    const size_t segments = x.size();
    struct Variant {
      const char* name;
      std::vector<uint32_t> offsets;
    };
    std::vector<Variant> variants;
    variants.push_back({"same", x});
    std::vector<uint32_t> one_bit = x;  // segment i differs in bit i mod s, every third segment
    // i % SparsityOffset(m) walks the flipped bit through every bit of an offset: in the 8-bit
    // model segments 0, 3, 6, 9 flip bits 0, 3, 6, 1.
    for (size_t i = 0; i < segments; i += 3) one_bit[i] ^= 1u << (i % SparsityOffset(m));
    variants.push_back({"one bit in every third segment", one_bit});
    std::vector<uint32_t> ends = x;
    ends.front() ^= mask;
    ends.back() ^= 1;
    variants.push_back({"first and last segment", ends});
    std::vector<uint32_t> zeros_between = x;  // agrees with the identity in half the segments
    for (size_t i = 0; i < segments; i += 2) zeros_between[i] = 0;
    variants.push_back({"every other segment 0", zeros_between});
    variants.push_back({"random", Random(m, 22).Offsets()});

    const SparseSegmented vx = hv_reference::VectorOf(m, x);
    const SparseSegmented identity = *SparseSegmented::Identity(m);
    for (const Variant& v : variants) {
      SCOPED_TRACE(v.name);
      const SparseSegmented vy = hv_reference::VectorOf(m, v.offsets);
      int32_t equal = 0, zeros = 0;
      for (size_t i = 0; i < segments; ++i) {
        equal += x[i] == v.offsets[i];
        zeros += v.offsets[i] == 0;
      }
      EXPECT_EQ(*vx.Overlap(vy), equal);
      EXPECT_EQ(*vy.Overlap(vx), equal);
      EXPECT_EQ(*vy.Overlap(identity), zeros);
      EXPECT_EQ(*identity.Overlap(vy), zeros);
      // A negative p becomes a large unsigned factor, and the product mod 2^32, masked, equals
      // offset times p modulo the segment size: with p = -1, offset 5 in the 8-bit model, 5 *
      // 0xFFFFFFFF masks to 251.
      for (int32_t p : {2, 3, -1, 65537, -40000}) {
        SCOPED_TRACE(p);
        std::vector<uint32_t> want(segments);
        for (size_t i = 0; i < segments; ++i)
          want[i] = (v.offsets[i] * static_cast<uint32_t>(p)) & mask;
        ASSERT_EQ(vy.Raise(p)->Offsets(), want);
      }
    }
  }
}

TEST(SparseSegmentedTest, OnMatchesTheOffsets) {
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    Model m = static_cast<Model>(n);
    SparseSegmented x = Random(m, 11);
    uint8_t s = SparsityOffset(m);
    for (int32_t seg : {0, 1, Cardinality(m) / 2, Cardinality(m) - 1}) {
      // Bit index seg << s plus the segment's offset is that segment's one set bit; the next
      // offset, wrapped within the segment, must be off.
      uint32_t offset = *x.Offset(seg);
      uint32_t base = static_cast<uint32_t>(seg) << s;
      EXPECT_TRUE(*x.On(base + offset));
      EXPECT_FALSE(*x.On(base + ((offset + 1) & SegmentMask(m))));
    }
    // For k4G16Bit the test instead only expects the largest uint32 index to be accepted.
    if (m != Model::k4G16Bit) {
      EXPECT_EQ(x.On(Width(m)).status().message(), "index (" + std::to_string(Width(m)) +
                                                       ") out of range, expects (0, " +
                                                       std::to_string(Width(m)) + ")");
    } else {
      EXPECT_TRUE(x.On(0xffffffffu).ok());
    }
    EXPECT_FALSE(x.Offset(Cardinality(m)).ok());
    EXPECT_FALSE(x.Offset(-1).ok());
  }
}

TEST(SparseSegmentedTest, CloneOwnsItsBytesAndNewSharesThem) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(256, 5);
  // New keeps a reference to the caller's buffer while Clone copies it, so after the write only
  // the shared vector's hash moves.
  SparseSegmented shared =
      *SparseSegmented::New(Model::k64K8Bit, PackedBytes(bytes, bytes->data()), 256);
  HyperBinaryPtr clone = shared.Clone();
  uint64_t before = clone->StableHash();
  (*bytes)[0] = 6;  // a write to the list the vector was made from
  EXPECT_EQ(clone->StableHash(), before);
  EXPECT_NE(shared.StableHash(), before);
}

TEST(SparseSegmentedTest, OffsetIterStopsEarly) {
  SparseSegmented x = Vector8({9, 8, 7, 6, 5});
  std::vector<uint32_t> seen;
  // Iteration stops at the first false return: segment 5, whose offset 9 is the pattern wrapped,
  // returns false, so six offsets are seen.
  x.OffsetIter([&](int32_t seg, uint32_t offset) {
    seen.push_back(offset);
    return seg < 5;
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{9, 8, 7, 6, 5, 9}));
}

}  // namespace
}  // namespace hv

#include "hv/kinds/sparkle.h"

namespace hv {
namespace {

TEST(SparkleTest, DrawnRaisedEqualsRaisedAfterDrawing) {
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    Model m = static_cast<Model>(n);
    Domain d = Domain::ByName("d");
    Pod p = Pod::ByPrewired(1);
    Sparkle base = *Sparkle::FromDomainPod(m, d, p);
    // The smallest int32 is written as -2147483647 - 1 because 2147483648 does not fit an int
    // literal before negation.
    for (int32_t e : {0, 1, -1, 3, 1000, -2147483647 - 1}) {
      SCOPED_TRACE(e);
      Sparkle drawn = *Sparkle::Raised(m, d, p, e);
      HyperBinaryPtr raised = *base.Power(e);
      EXPECT_EQ(drawn.StableHash(), raised->StableHash());
      EXPECT_EQ(drawn.Exponent(), raised->Exponent());
      EXPECT_EQ(drawn.Repr(0), raised->Repr(0));
    }
  }
}

}  // namespace
}  // namespace hv
