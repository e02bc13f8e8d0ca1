// Stored chunks as the structured queries read them, decoded, kept between
// requests. An attractor compares its probe with every chunk of a
// candidate domain; reading each from the store and decoding its code
// again (a record's parts are drawn again from their names) was nearly all
// of its time.
//
// Entries are keyed by a chunk's key and valid for one write of it (its
// seq): a chunk written again is read afresh. The cache holds at most
// `capacity_bytes` (an estimate of each entry's records and vectors) and
// drops the entries it took first when full.
//
// Thread-safety: any number of threads may use one cache at once. Entries
// are immutable once put, and shared with the readers that hold them.
#ifndef HV_SERVER_MEMORY_DECODED_CACHE_H_
#define HV_SERVER_MEMORY_DECODED_CACHE_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "hv/core/hyper_binary.h"
#include "orvane/api/chunk.pb.h"

namespace hv::server {

struct DecodedChunk {
  int64_t seq = 0;
  orvane::api::Chunk chunk;
  HyperBinaryPtr code;  // never changed once cached (a learner is copied before an update)
  size_t bytes = 0;     // what it is counted as
};

class DecodedCache {
 public:
  explicit DecodedCache(size_t capacity_bytes) : capacity_(capacity_bytes) {}

  // The entry of `key` written as `seq`, or null.
  std::shared_ptr<const DecodedChunk> Find(uint64_t key, int64_t seq) const;
  // Keeps `entry` under `key` (replacing an older one), dropping the oldest
  // entries while the cache holds more than its capacity.
  void Put(uint64_t key, std::shared_ptr<const DecodedChunk> entry);

  size_t bytes() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<const DecodedChunk>> entries_;
  std::deque<uint64_t> order_;  // keys in the order they were put (stale ones too)
  size_t bytes_ = 0;
};

}  // namespace hv::server

#endif  // HV_SERVER_MEMORY_DECODED_CACHE_H_
