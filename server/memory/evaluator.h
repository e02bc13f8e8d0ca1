// What the service's requests mean: selectors read chunks, producers make
// them (docs/service.md gives the semantics of every hint this evaluates).
//
// Get() answers a GetRequest whole. A SetRequest is answered in two steps,
// so that a stream can evaluate its next request while the store commits:
// PrepareSet() makes the chunks to write (reading the memory only through
// selectors), the caller hands them to ChunkMemory::Commit, and the response
// carries `written` once that is durable.
//
// Thread-safety: an Evaluator holds no state of its own beyond its memory,
// options and a cache of decoded chunks (thread-safe); any number of
// threads may use one at once.
#ifndef HV_SERVER_MEMORY_EVALUATOR_H_
#define HV_SERVER_MEMORY_EVALUATOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/status.h"
#include "orvane/api/calyxor.pb.h"
#include "server/memory/chunk_memory.h"
#include "server/memory/decoded_cache.h"

namespace hv::server {

// How deep selectors and producers may nest.
inline constexpr int kMaxNesting = 32;
// The most results one near search returns.
inline constexpr int kMostNearResults = 1000;
// Near search results when nothing asks for a number.
inline constexpr int kDefaultNearResults = 10;
// The most chunks one request makes or reads (literals, sparkles, stored
// chunks, near search hits and chunks produced, at every level).
inline constexpr int kMostChunks = 100000;
// The most attractors with a code of one near search.
inline constexpr size_t kMostAttractors = 1000;
// The most cleanups (near searches of a decoded probe) one request makes.
inline constexpr int kMostCleanups = 1000;
// The most comparisons of one structured selector's candidates with its
// members or values (candidates times members).
inline constexpr int64_t kMostComparisons = 1000000;
// What the cache of decoded candidates holds at most (an estimate).
inline constexpr size_t kDecodedCacheBytes = size_t{256} << 20;
// The largest response of a Get, encoded: 64 MiB, less room for a stream's
// envelope so that a stream's response fits the transport's limit too.
inline constexpr size_t kMostResponseBytes = (size_t{64} << 20) - 1024;

struct PreparedSet {
  std::vector<PreparedChunk> batch;  // the primary chunk first
  orvane::api::Chunk written;
  // For a primary chunk that updates what the store holds (a learner), the
  // chunk as written, filled by the committer: `written` once the batch is
  // committed.
  std::shared_ptr<orvane::api::Chunk> written_later;
};

class Evaluator {
 public:
  // `domain_id` is the id of the memory's own domain (its seed1), taken for
  // a domain left empty.
  Evaluator(ChunkMemory& memory, uint64_t domain_id) : memory_(memory), domain_id_(domain_id) {}

  // Fills `response`, its status included. `before_read` (may be empty) is
  // called once before the memory is first read, so that a stream can wait
  // for its own earlier writes.
  void Get(const orvane::api::GetRequest& request, int64_t now, orvane::api::GetResponse* response,
           const std::function<void()>& before_read = {});

  base::StatusOr<PreparedSet> PrepareSet(const orvane::api::SetRequest& request, int64_t now,
                                         const std::function<void()>& before_read = {});

 private:
  class Run;
  ChunkMemory& memory_;
  uint64_t domain_id_;
  DecodedCache decoded_{kDecodedCacheBytes};
};

// The status of a response as the schema's google.rpc.Status.
void ToRpcStatus(const base::Status& status, google::rpc::Status* out);

}  // namespace hv::server

#endif  // HV_SERVER_MEMORY_EVALUATOR_H_
