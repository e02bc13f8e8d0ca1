// The cache of decoded chunks: an entry serves only the write it was made
// from, the cache holds no more than its capacity (dropping the oldest
// first), and readers keep the entries they hold.
#include "server/memory/decoded_cache.h"

#include <gtest/gtest.h>

namespace hv::server {
namespace {

std::shared_ptr<const DecodedChunk> Entry(int64_t seq, size_t bytes) {
  auto entry = std::make_shared<DecodedChunk>();
  entry->seq = seq;
  entry->bytes = bytes;
  return entry;
}

TEST(DecodedCacheTest, EntriesServeTheirWriteAndTheOldestLeaveFirst) {
  DecodedCache cache(300);
  cache.Put(1, Entry(10, 100));
  cache.Put(2, Entry(20, 100));
  EXPECT_NE(cache.Find(1, 10), nullptr);
  EXPECT_EQ(cache.Find(1, 11), nullptr);  // written again since
  EXPECT_EQ(cache.Find(3, 10), nullptr);

  std::shared_ptr<const DecodedChunk> held = cache.Find(1, 10);
  cache.Put(3, Entry(30, 100));
  cache.Put(4, Entry(40, 100));  // over capacity: key 1 leaves
  EXPECT_EQ(cache.Find(1, 10), nullptr);
  EXPECT_NE(cache.Find(4, 40), nullptr);
  EXPECT_EQ(held->seq, 10);  // a reader keeps what it holds
  EXPECT_EQ(cache.bytes(), 300u);

  cache.Put(2, Entry(21, 50));  // a newer write replaces the entry
  EXPECT_EQ(cache.Find(2, 20), nullptr);
  EXPECT_NE(cache.Find(2, 21), nullptr);
  EXPECT_EQ(cache.bytes(), 250u);
  cache.Put(5, Entry(50, 1000));  // larger than the whole cache: not kept
  EXPECT_EQ(cache.Find(5, 50), nullptr);
  EXPECT_EQ(cache.bytes(), 250u);

  // The same keys put over and over keep the bookkeeping bounded and the
  // newest entries.
  for (int round = 0; round < 5000; ++round) cache.Put(6 + round % 2, Entry(round, 10));
  EXPECT_NE(cache.Find(7, 4999), nullptr);
  EXPECT_NE(cache.Find(6, 4998), nullptr);
  EXPECT_LE(cache.bytes(), 300u);
}

}  // namespace
}  // namespace hv::server
