// The memory of a server: the store of chunks, and the search structures
// over their codes kept in step with every write.
//
// Writes go through one committer thread that gathers the batches waiting
// for it into one store transaction (group commit): a batch is acknowledged
// once that transaction is durable and the search structures hold its
// codes, so a read that follows an acknowledged write sees it. Batches are
// committed in the order Commit() was called.
//
// Reads (Lookup, Near) run concurrently with one another and with the
// store's commit; they wait only while a committed batch is applied to the
// search structures. New codes join the index's tail, which every search
// scans; a settler thread indexes the tail in the background and grafts
// the result in, so writers never wait for the index to be built.
//
// Expiry: a chunk whose expiry has come is hidden at once from Lookup and
// Near; Collect() deletes expired chunks from the store (the server calls it
// every gc interval).
//
// Thread-safety: every method may be called from any thread.
#ifndef HV_SERVER_MEMORY_CHUNK_MEMORY_H_
#define HV_SERVER_MEMORY_CHUNK_MEMORY_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "hv/core/model.h"
#include "hv/core/sparse_segmented.h"
#include "hv/search/search_index.h"
#include "server/store/chunk_store.h"

namespace hv::server {

// A chunk ready for the store: its record fields and, when searchable, its
// code's offsets.
struct PreparedChunk {
  StoredChunk stored;
  std::optional<SparseSegmented> code;  // set when stored.searchable
  std::optional<uint64_t> domain;       // the id of its id's domain
  // When set, the chunk is an update of what the store holds under its key:
  // the committer calls it with that chunk (or none), after every batch
  // committed before it, and writes what it leaves in `chunk`. A failure
  // fails the chunk's batch alone.
  std::function<base::Status(const std::optional<StoredChunk>& current, PreparedChunk& chunk)>
      update;
};

struct NearHit {
  uint64_t key;
  int32_t overlap;
  int32_t attractor;  // which attractor it is nearest to
  int64_t row;        // its row in the search structures: rows follow the order of writes
};

struct MemoryCounts {
  int64_t chunks = 0;  // live chunks (not expired)
  int64_t searchable = 0;
  int64_t index_bytes = 0;
  int64_t store_bytes = 0;
};

class ChunkMemory {
 public:
  // Rebuilds the search structures from `store` (every stored chunk whose
  // code is searchable must be of `model`; others fail with DataLoss) and
  // starts the committer.
  static base::StatusOr<std::unique_ptr<ChunkMemory>> Open(std::unique_ptr<ChunkStore> store,
                                                           Model model);
  // Finishes the batches already handed to Commit, then stops.
  ~ChunkMemory();

  Model model() const { return model_; }

  // The chunk under `key` unless missing or expired at `now`.
  base::StatusOr<std::optional<StoredChunk>> Lookup(uint64_t key, int64_t now) const;

  // For each query, its best `k` live chunks, merged: a chunk's score is
  // its overlap with its nearest query; higher first, then the chunk
  // written earlier (the order of commits, kept across restarts by each
  // chunk's `seq`; a rewritten chunk counts as written when it was last).
  // Queries must be of the memory's model.
  base::StatusOr<std::vector<NearHit>> Near(const std::vector<SparseSegmented>& queries, int k,
                                            int64_t now);

  // The live chunks with a code whose id is a sparkle of `domain`, in the
  // order they were written: each key with its seq.
  std::vector<std::pair<uint64_t, int64_t>> DomainKeys(uint64_t domain, int64_t now) const;

  // Hands a batch to the committer; the future holds its outcome once it
  // is durable and searchable (or failed, with nothing written). The
  // updates of a batch are applied by the committer, in commit order.
  std::future<base::Status> Commit(std::vector<PreparedChunk> batch);

  // Deletes chunks expired at `now` from the store; returns how many.
  base::StatusOr<int64_t> Collect(int64_t now);

  base::StatusOr<MemoryCounts> Counts(int64_t now) const;

  const ChunkStore& store() const { return *store_; }

 private:
  struct Pending {
    std::vector<PreparedChunk> batch;
    std::promise<base::Status> done;
  };
  struct Entry {
    int64_t expires = 0;
    bool searchable = false;
    bool has_code = false;
    std::optional<uint64_t> domain;  // of its id; none for an id that does not decode
    int64_t seq = 0;
  };

  ChunkMemory(std::unique_ptr<ChunkStore> store, Model model, SearchIndex index)
      : store_(std::move(store)), model_(model), index_(std::move(index)) {}
  void CommitLoop();
  void SettleLoop();
  // Runs the updates of each batch of `group` against the store and the
  // batches before it; a batch whose update fails is answered and left out.
  void ApplyUpdates(std::vector<Pending>& group);
  // Applies the batches of one committed group, in order, to the search
  // structures (under mu_): of several chunks of one key the last one
  // stays, as in the store. On failure nothing changes.
  base::Status ApplyLocked(const std::vector<Pending>& group);
  // Takes the chunks of `keys` out of the search structures (under mu_);
  // keys not held are passed over. On failure nothing changes.
  base::Status ForgetLocked(const std::vector<uint64_t>& keys);
  // The index without the rows of `keys`; `drop` marks those rows.
  base::StatusOr<SearchIndex> WithoutRowsLocked(const std::vector<uint64_t>& keys,
                                                std::vector<bool>& drop) const;
  // Removes from row_keys_ and expiries_ what WithoutRowsLocked dropped and
  // forgets the entries of `keys` (no failure: called once the index is made).
  void EraseLocked(const std::vector<uint64_t>& keys, const std::vector<bool>& drop);
  // Takes expired rows out of the search structures (under mu_).
  base::Status HideExpiredLocked(int64_t now);
  bool ExpiryDueLocked(int64_t now) const {
    return !expiries_.empty() && expiries_.begin()->first <= now;
  }

  std::unique_ptr<ChunkStore> store_;
  const Model model_;

  // The search structures: row r of index_ is the code of row_keys_[r].
  mutable std::shared_mutex mu_;
  SearchIndex index_;
  std::vector<uint64_t> row_keys_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::multimap<int64_t, uint64_t> expiries_;  // expires -> key, for live chunks that expire
  // domain id -> keys of the chunks with a code in it
  std::unordered_map<uint64_t, std::unordered_set<uint64_t>> by_domain_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  std::thread committer_;
  int64_t next_seq_ = 1;  // the committer's: the seq of the next chunk written

  std::mutex settle_mu_;
  std::condition_variable settle_cv_;
  bool settle_due_ = false;
  bool settle_stopping_ = false;
  std::thread settler_;
};

}  // namespace hv::server

#endif  // HV_SERVER_MEMORY_CHUNK_MEMORY_H_
