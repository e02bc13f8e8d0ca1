/*
 * Tests the packing of segment offsets at widths 8, 10, 12, 14 and 16 bits, both through the
 * Packing<bits> templates and through the BitOps object chosen for each model. A reference packer
 * restates the layout independently as one bit stream, most significant bit first, and a fixed
 * table gives byte-exact records of four-segment groups. Typed tests compare group and
 * single-segment reads and writes with both, anywhere in a model-sized buffer. Further tests cover
 * wrapping of oversized values, zero reads from a null buffer, edge groups in a buffer guarded by
 * inaccessible pages, and refusal of misaligned group starts.
 */
#include "hv/core/bit_ops.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

namespace hv {
namespace {

// Independent statement of the layout: the buffer is one bit stream, each
// segment's offset written most significant bit first, segments in order.
std::vector<uint8_t> ReferencePack(const std::vector<uint32_t>& offsets, int bits) {
  // The output is zeroed and bits are only ORed in, while pos advances over every bit, set or not;
  // the size is segments × bits / 8 bytes.
  std::vector<uint8_t> out(offsets.size() * bits / 8, 0);
  size_t pos = 0;
  for (uint32_t offset : offsets) {
    for (int b = bits - 1; b >= 0; --b, ++pos) {
      // pos % 8 counts from the top of the byte, so stream bit 0 is 0x80 of byte 0 and stream bit
      // 9 is 0x40 of byte 1.
      if ((offset >> b) & 1) out[pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
    }
  }
  return out;
}

// Maps a width to a model number by arithmetic: 8 gives 1, 10 gives 2, and so on up to 16, which
// gives 5; it relies on models being numbered in width order starting at 1.
Model ModelOfWidth(int bits) { return static_cast<Model>((bits - 8) / 2 + 1); }

// A buffer of exactly `size` bytes placed against an inaccessible page, so
// that any access past its end (or before its start) faults.
class GuardedBuffer {
 public:
  enum class Guard { kAfterEnd, kBeforeStart };

  GuardedBuffer(size_t size, Guard guard) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The mapping is one guard page, then the data pages, then one guard page; for example,
    // 4096-byte pages and 1280 data bytes give data_pages = 1 and three mapped pages.
    const size_t data_pages = (size + page - 1) / page;
    length_ = (data_pages + 2) * page;
    void* mem = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure data_ stays null, and the callers' ASSERT_NE on data() then stops the test.
    if (mem == MAP_FAILED) {
      ADD_FAILURE() << "mmap failed";
      return;
    }
    base_ = static_cast<uint8_t*>(mem);
    mprotect(base_, page, PROT_NONE);
    mprotect(base_ + (data_pages + 1) * page, page, PROT_NONE);
    // kBeforeStart places the data right after the first guard page; kAfterEnd ends it exactly at
    // the second guard page (base + 2·4096 − 1280 in the example above), so the last data byte
    // touches the guard.
    data_ = guard == Guard::kBeforeStart ? base_ + page : base_ + (data_pages + 1) * page - size;
  }
  ~GuardedBuffer() {
    if (base_ != nullptr) munmap(base_, length_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return data_; }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

// One group of four offsets at a given width, and the exact bytes they must pack into.
struct GroupLayoutCase {
  int bits;
  std::array<uint32_t, 4> offsets;
  std::vector<uint8_t> bytes;
};

// The record of two groups for every width: small values, and the
// extremes next to each other so that stray bits in shared bytes show.
const std::vector<GroupLayoutCase>& GroupLayoutCases() {
  // Worked record: at width 10, {1, 2, 3, 4} is the 40-bit stream 0000000001 0000000010 0000000011
  // 0000000100, split into the bytes 0x00 0x40 0x20 0x0C 0x04; each record is 4 × bits / 8 bytes,
  // one group's stride.
  static const std::vector<GroupLayoutCase> cases = {
      {8, {1, 2, 3, 4}, {0x01, 0x02, 0x03, 0x04}},
      {10, {1, 2, 3, 4}, {0x00, 0x40, 0x20, 0x0C, 0x04}},
      {12, {1, 2, 3, 4}, {0x00, 0x10, 0x02, 0x00, 0x30, 0x04}},
      {14, {1, 2, 3, 4}, {0x00, 0x04, 0x00, 0x20, 0x00, 0xC0, 0x04}},
      {16, {1, 2, 3, 4}, {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04}},
      {8, {255, 0, 1, 254}, {0xFF, 0x00, 0x01, 0xFE}},
      {10, {1023, 0, 1, 1022}, {0xFF, 0xC0, 0x00, 0x07, 0xFE}},
      {12, {4095, 0, 1, 4094}, {0xFF, 0xF0, 0x00, 0x00, 0x1F, 0xFE}},
      {14, {16383, 0, 1, 16382}, {0xFF, 0xFC, 0x00, 0x00, 0x00, 0x7F, 0xFE}},
      {16, {65535, 0, 1, 65534}, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFE}},
  };
  return cases;
}

template <typename Width>
class PackingTest : public ::testing::Test {
 protected:
  static constexpr int kBits = Width::value;
  using P = Packing<kBits>;
  static constexpr int32_t kSegments = int32_t{1} << kBits;
  // A model of width kBits has 2^kBits segments of kBits bits each, so 8 bits give 256 bytes and
  // 16 bits give 65536 / 8 × 16 = 131072 bytes.
  static constexpr size_t kTotalBytes = static_cast<size_t>(kSegments) / 8 * kBits;
  static constexpr uint32_t kMask = (uint32_t{1} << kBits) - 1;

  static std::vector<uint32_t> RandomOffsets(uint32_t seed) {
    // The seeded mt19937 gives the same offsets for a given seed on every run, and each value is
    // masked to the width.
    std::mt19937 rng(seed);
    std::vector<uint32_t> offsets(kSegments);
    for (auto& o : offsets) o = rng() & kMask;
    return offsets;
  }

  // Group starts worth checking: the first, the second, one in the middle
  // and the last of a model-sized buffer.
  static std::array<int32_t, 4> GroupStarts() { return {0, 4, kSegments / 2, kSegments - 4}; }
};

using Widths = ::testing::Types<std::integral_constant<int, 8>, std::integral_constant<int, 10>,
                                std::integral_constant<int, 12>, std::integral_constant<int, 14>,
                                std::integral_constant<int, 16>>;
TYPED_TEST_SUITE(PackingTest, Widths);

TYPED_TEST(PackingTest, GroupMatchesLayoutTableAnywhereInBuffer) {
  using P = typename TestFixture::P;
  const BitOps* ops = BitOpsFor(ModelOfWidth(TestFixture::kBits));
  ASSERT_NE(ops, nullptr);
  for (const GroupLayoutCase& c : GroupLayoutCases()) {
    if (c.bits != TestFixture::kBits) continue;
    for (int32_t seg : TestFixture::GroupStarts()) {
      // Both paths must produce the same bytes and values: the Packing template called directly,
      // and the BitOps object picked for the model.
      for (bool through_interface : {false, true}) {
        SCOPED_TRACE(testing::Message() << "offsets " << c.offsets[0] << "," << c.offsets[1] << ","
                                        << c.offsets[2] << "," << c.offsets[3] << " seg " << seg
                                        << (through_interface ? " via BitOps" : " via Packing"));
        // Neighbouring bytes hold a pattern that must survive the write.
        std::vector<uint8_t> buf(TestFixture::kTotalBytes, 0xA5);
        std::vector<uint8_t> want = buf;
        // Group starts are multiples of 4, and group seg/4 begins seg/4 × kStride bytes into the
        // buffer; every byte outside that record must keep its 0xA5.
        std::copy(c.bytes.begin(), c.bytes.end(), want.begin() + seg / 4 * P::kStride);

        // Preset to 9, a value no case writes, so an output left unwritten fails the comparison.
        uint32_t got[4] = {9, 9, 9, 9};
        if (through_interface) {
          ASSERT_TRUE(ops->RawBatchSet(buf.data(), seg, c.offsets[0], c.offsets[1], c.offsets[2],
                                       c.offsets[3])
                          .ok());
          ASSERT_TRUE(ops->RawBatchGet(buf.data(), seg, got).ok());
        } else {
          P::Set(buf.data(), seg, c.offsets[0], c.offsets[1], c.offsets[2], c.offsets[3]);
          P::Get(buf.data(), seg, got);
        }
        EXPECT_EQ(buf, want);
        for (int k = 0; k < 4; ++k) {
          EXPECT_EQ(got[k], c.offsets[k]) << "position " << k;
          EXPECT_EQ(P::GetOne(buf.data(), seg + k), c.offsets[k]) << "position " << k;
          EXPECT_EQ(ops->RawGetOffset(buf.data(), seg + k), c.offsets[k]) << "position " << k;
        }
      }
    }
  }
}

TYPED_TEST(PackingTest, WholeBufferRoundTripMatchesBitStream) {
  using P = typename TestFixture::P;
  // The seed is the width itself, so each width gets a different random buffer.
  const std::vector<uint32_t> offsets = TestFixture::RandomOffsets(TestFixture::kBits);

  // Both buffers start as all ones, so any bit a writer fails to clear shows up against the
  // reference.
  std::vector<uint8_t> by_group(TestFixture::kTotalBytes, 0xFF);
  for (int32_t seg = 0; seg < TestFixture::kSegments; seg += 4) {
    P::Set(by_group.data(), seg, offsets[seg], offsets[seg + 1], offsets[seg + 2],
           offsets[seg + 3]);
  }
  std::vector<uint8_t> by_offset(TestFixture::kTotalBytes, 0xFF);
  for (int32_t seg = 0; seg < TestFixture::kSegments; ++seg) {
    P::SetOne(by_offset.data(), seg, offsets[seg]);
  }
  const std::vector<uint8_t> want = ReferencePack(offsets, TestFixture::kBits);
  ASSERT_EQ(by_group, want);
  ASSERT_EQ(by_offset, want);

  // Reads come from the reference bytes rather than from the written buffers, so decoding is
  // checked apart from encoding.
  for (int32_t seg = 0; seg < TestFixture::kSegments; seg += 4) {
    uint32_t got[4];
    P::Get(want.data(), seg, got);
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(got[k], offsets[seg + k]) << "segment " << seg + k;
      ASSERT_EQ(P::GetOne(want.data(), seg + k), offsets[seg + k]) << "segment " << seg + k;
    }
  }
}

TYPED_TEST(PackingTest, SetOneChangesOnlyItsSegment) {
  using P = typename TestFixture::P;
  constexpr uint32_t kMask = TestFixture::kMask;
  // Each start pattern is paired with the value written: all-zero neighbours
  // reveal bits set outside the segment, all-one neighbours bits cleared.
  struct Case {
    const char* name;
    uint32_t fill;  // 0xFFFFFFFF: random offsets
    uint32_t write;
  };
  const Case cases[] = {
      {"zeros, write max", 0, kMask},
      {"ones, write zero", kMask, 0},
      {"ones, write one", kMask, 1},
      {"random, write pattern", 0xFFFFFFFF, 0x5555 & kMask},
  };
  for (const Case& c : cases) {
    // A fill of 0xFFFFFFFF selects random offsets; any other fill gives a uniform buffer.
    std::vector<uint32_t> offsets = c.fill == 0xFFFFFFFF
                                        ? TestFixture::RandomOffsets(7)
                                        : std::vector<uint32_t>(TestFixture::kSegments, c.fill);
    std::vector<uint8_t> buf = ReferencePack(offsets, TestFixture::kBits);
    for (int32_t start : TestFixture::GroupStarts()) {
      for (int k = 0; k < 4; ++k) {
        const int32_t seg = start + k;
        SCOPED_TRACE(testing::Message() << c.name << ", segment " << seg);
        // Writes pile up in buf and are mirrored into `offsets`, so after each single write the
        // whole buffer must still equal a fresh reference pack.
        P::SetOne(buf.data(), seg, c.write);
        offsets[seg] = c.write;
        uint32_t got[4];
        P::Get(buf.data(), start, got);
        for (int j = 0; j < 4; ++j) EXPECT_EQ(got[j], offsets[start + j]) << "position " << j;
        ASSERT_EQ(buf, ReferencePack(offsets, TestFixture::kBits));
      }
    }
  }
}

TYPED_TEST(PackingTest, OffsetsWrapModuloSegmentSize) {
  using P = typename TestFixture::P;
  // Worked case for 8 bits: kSize is 256, so 3·256 + 255 = 1023 is stored as 255, and 0xFFFFFFFF
  // is stored as 255; only the low kBits bits are kept.
  constexpr uint32_t kSize = uint32_t{1} << TestFixture::kBits;
  const struct {
    uint32_t written;
    uint32_t stored;
  } cases[] = {
      {kSize, 0},
      {kSize + 1, 1},
      {3 * kSize + TestFixture::kMask, TestFixture::kMask},
      {0xFFFFFFFFu, TestFixture::kMask},
      {0x80000000u | 5u, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "written " << c.written);
    // Every wrapped offset next to a zero one, so that bits spilling into
    // the neighbour would show.
    std::vector<uint8_t> buf(TestFixture::kTotalBytes, 0);
    // Group 4 gets the value at positions 0 and 2 and group 8 at positions 1 and 3, so segments 4,
    // 6, 9 and 11 hold it, as `want` sets.
    P::Set(buf.data(), 4, c.written, 0, c.written, 0);
    P::Set(buf.data(), 8, 0, c.written, 0, c.written);
    std::vector<uint32_t> want(TestFixture::kSegments, 0);
    want[4] = want[6] = want[9] = want[11] = c.stored;
    EXPECT_EQ(buf, ReferencePack(want, TestFixture::kBits));

    // Zero neighbours, so that bits spilling out of the segment would show.
    for (int k = 0; k < 4; ++k) {
      std::vector<uint32_t> offsets(TestFixture::kSegments, 0);
      std::vector<uint8_t> one = ReferencePack(offsets, TestFixture::kBits);
      P::SetOne(one.data(), 4 + k, c.written);
      offsets[4 + k] = c.stored;
      EXPECT_EQ(one, ReferencePack(offsets, TestFixture::kBits)) << "position " << k;
    }
  }
}

TYPED_TEST(PackingTest, AbsentBufferReadsZero) {
  using P = typename TestFixture::P;
  const BitOps* ops = BitOpsFor(ModelOfWidth(TestFixture::kBits));
  for (int32_t seg = 0; seg < TestFixture::kSegments; seg += 4) {
    // The outputs start at 1, so a read that returns without writing fails; a null buffer must
    // read as all zero offsets on every path.
    uint32_t got[4] = {1, 1, 1, 1};
    P::Get(nullptr, seg, got);
    ASSERT_EQ((std::array<uint32_t, 4>{got[0], got[1], got[2], got[3]}),
              (std::array<uint32_t, 4>{0, 0, 0, 0}))
        << "segment " << seg;
    uint32_t via_ops[4] = {1, 1, 1, 1};
    ASSERT_TRUE(ops->RawBatchGet(nullptr, seg, via_ops).ok());
    ASSERT_EQ(via_ops[0] | via_ops[1] | via_ops[2] | via_ops[3], 0u) << "segment " << seg;
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(P::GetOne(nullptr, seg + k), 0u) << "segment " << seg + k;
      ASSERT_EQ(ops->RawGetOffset(nullptr, seg + k), 0u) << "segment " << seg + k;
    }
  }
}

// The first and last groups of an exactly sized buffer are accessed without
// touching memory outside it: the buffer sits against an inaccessible page,
// so a stray access ends the test with a fault.
TYPED_TEST(PackingTest, EdgeGroupsStayInsideExactBuffer) {
  using P = typename TestFixture::P;
  constexpr size_t kTotal = TestFixture::kTotalBytes;
  constexpr int32_t kLast = TestFixture::kSegments - 4;
  constexpr uint32_t kMask = TestFixture::kMask;
  // Runs once with the guard after the end and once with it before the start, covering both edges
  // of the buffer.
  for (auto guard : {GuardedBuffer::Guard::kAfterEnd, GuardedBuffer::Guard::kBeforeStart}) {
    SCOPED_TRACE(guard == GuardedBuffer::Guard::kAfterEnd ? "guard after end"
                                                          : "guard before start");
    GuardedBuffer guarded(kTotal, guard);
    uint8_t* buf = guarded.data();
    ASSERT_NE(buf, nullptr);
    std::fill(buf, buf + kTotal, 0);
    for (int32_t seg : {int32_t{0}, kLast}) {
      // Segment 0 and kLast = kSegments − 4 are the first and last groups, and mask values there
      // set bits in the buffer's outermost bytes.
      P::Set(buf, seg, kMask, 1, 2, kMask - 1);
      // The two single writes overwrite positions 3 and 0, so the group must read 4, 1, 2, 3, with
      // the mask bits cleared and nothing outside the group touched.
      P::SetOne(buf, seg + 3, 3);
      P::SetOne(buf, seg, 4);
      uint32_t got[4];
      P::Get(buf, seg, got);
      EXPECT_EQ((std::array<uint32_t, 4>{got[0], got[1], got[2], got[3]}),
                (std::array<uint32_t, 4>{4, 1, 2, 3}))
          << "segment " << seg;
      EXPECT_EQ(P::GetOne(buf, seg), 4u);
      EXPECT_EQ(P::GetOne(buf, seg + 3), 3u);
    }
  }
}

// The stride is one group's bytes, 4 × bits / 8: 4 for 8 bits, up to 8 for 16 bits.
TEST(BitOpsTest, MappingSelectsPackingOfModel) {
  const struct {
    Model model;
    uint32_t stride;
  } cases[] = {
      {Model::k64K8Bit, 4},   {Model::k1M10Bit, 5}, {Model::k16M12Bit, 6},
      {Model::k256M14Bit, 7}, {Model::k4G16Bit, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ModelName(c.model));
    const BitOps* ops = BitOpsFor(c.model);
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->Stride(), c.stride);
  }
  // 0, 6 and -1 are not models, and BitOpsFor must return null for them.
  for (int32_t unknown : {0, 6, -1}) {
    EXPECT_EQ(BitOpsFor(static_cast<Model>(unknown)), nullptr) << unknown;
  }
}

TEST(BitOpsTest, GroupOperationsRejectSegmentInsideGroup) {
  // ops is used without a null check, so the test expects every number from kFirstModel to
  // kLastModel to map to a BitOps.
  for (int32_t m = kFirstModel; m <= kLastModel; ++m) {
    const BitOps* ops = BitOpsFor(static_cast<Model>(m));
    for (int32_t seg : {1, 2, 3, 6, -1}) {
      SCOPED_TRACE(testing::Message() << "model " << m << " seg " << seg);
      // The 64 bytes of 0x3C and the outputs preset to 7 must both survive, so the alignment check
      // has to come before any access; -1 is refused like 1, 2, 3 and 6.
      std::vector<uint8_t> buf(64, 0x3C);
      uint32_t out[4] = {7, 7, 7, 7};

      base::Status get = ops->RawBatchGet(buf.data(), seg, out);
      EXPECT_EQ(get.code(), base::Code::kFailedPrecondition);
      EXPECT_EQ(get.message(), "seg NOT multiple of 4?");
      EXPECT_EQ(out[0] & out[1] & out[2] & out[3], 7u);

      base::Status set = ops->RawBatchSet(buf.data(), seg, 1, 2, 3, 4);
      EXPECT_EQ(set.code(), base::Code::kFailedPrecondition);
      EXPECT_EQ(set.message(), "seg NOT multiple of 4?");
      EXPECT_EQ(buf, std::vector<uint8_t>(64, 0x3C));

      // A null buffer does not get past the alignment check either.
      EXPECT_FALSE(ops->RawBatchGet(nullptr, seg, out).ok());
    }
  }
}

}  // namespace
}  // namespace hv
