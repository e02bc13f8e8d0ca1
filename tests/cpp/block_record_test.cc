/*
 * Checks that a block written by WriteBlockRecord is recognised by IsBlockRecord and read back by
 * ReadBlockRecord with the same model, row count and row bytes, for every model and for 0, 1 and 5
 * rows. It also checks that ReadBlockRecord refuses a record with an altered header field,
 * checksum or row byte, a record cut short, and a record larger than the byte budget it is given.
 */
#include "hv/batch/block_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace hv {
namespace {

using hv_test::kAllModels;
using hv_test::Must;
using hv_test::StatusIs;

Block Sample(Model m, int rows) {
  // Block::FromVectors refuses an empty list, so zero rows go through Block::Empty instead.
  if (rows == 0) return Must(Block::Empty(m));
  std::vector<HyperBinaryPtr> vectors;
  for (int i = 0; i < rows; ++i) vectors.push_back(hv_test::RandomVector(m, 7, i + 1));
  return Must(Block::FromVectors(vectors));
}

TEST(BlockRecordTest, EveryModelRoundTrips) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    for (int rows : {0, 1, 5}) {
      Block block = Sample(m, rows);
      std::string record = WriteBlockRecord(block);
      const auto* data = reinterpret_cast<const uint8_t*>(record.data());
      ASSERT_TRUE(IsBlockRecord(data, record.size()));
      // The budget of 2^40 bytes is far above any record built here, so only the record's own
      // contents can make this read fail.
      Block back = Must(ReadBlockRecord(data, record.size(), int64_t{1} << 40));
      EXPECT_EQ(back.count(), rows);
      EXPECT_EQ(back.model(), m);
      // The comparison is skipped for zero rows, where the block's data pointer is null and must
      // not be passed to memcmp.
      if (rows > 0) EXPECT_EQ(std::memcmp(back.data(), block.data(), block.size_bytes()), 0);
    }
  }
}

TEST(BlockRecordTest, HostileHeadersAreRefused) {
  const std::string good = WriteBlockRecord(Sample(Model::k64K8Bit, 2));
  struct Case {
    const char* name;
    size_t at;
    std::vector<uint8_t> bytes;
    base::Code code;
  };
  const std::vector<Case> cases = {
      {"count 2^64 - 1",
       16,
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       base::Code::kFailedPrecondition},
      {"count 2^61", 16, {0, 0, 0, 0, 0, 0, 0, 0x20}, base::Code::kFailedPrecondition},
      {"count 3", 16, {3}, base::Code::kFailedPrecondition},
      {"model 0", 9, {0}, base::Code::kFailedPrecondition},
      {"model 200", 9, {200}, base::Code::kFailedPrecondition},
      {"version 0", 8, {0}, base::Code::kFailedPrecondition},
      {"checksum", 24, {0x12}, base::Code::kFailedPrecondition},
      {"a row byte", 40, {0x77}, base::Code::kFailedPrecondition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an untouched copy of the good record, so only that case's bytes differ
    // from it.
    std::string record = good;
    for (size_t i = 0; i < c.bytes.size(); ++i) record[c.at + i] = static_cast<char>(c.bytes[i]);
    auto read = ReadBlockRecord(reinterpret_cast<const uint8_t*>(record.data()), record.size(),
                                int64_t{1} << 40);
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(read.status().code(), c.code);
  }
  for (size_t cut : {size_t{0}, size_t{7}, size_t{31}, good.size() - 1}) {
    SCOPED_TRACE(cut);
    // The budget of 1 MiB is larger than the whole record, so only the cut length can make these
    // reads fail.
    EXPECT_FALSE(ReadBlockRecord(reinterpret_cast<const uint8_t*>(good.data()), cut, 1 << 20).ok());
  }
  // A budget of 100 bytes is below the record's size, and the read reports both numbers with
  // kResourceExhausted.
  auto over = ReadBlockRecord(reinterpret_cast<const uint8_t*>(good.data()), good.size(), 100);
  EXPECT_TRUE(
      StatusIs(over.status(), base::Code::kResourceExhausted,
               "block record of 512 bytes, more than the load budget's max_bytes of 100 bytes?"));
}

}  // namespace
}  // namespace hv
