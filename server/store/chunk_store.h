// The durable store under a memory service: chunks by key.
//
// A chunk is kept under the 64-bit stable hash of its id vector, with the
// id's full record beside it so that two ids with one hash are told apart
// (the memory refuses the second; see server/memory/chunk_memory.h). The
// store knows nothing of vectors: ids, codes and extras are opaque bytes.
//
// Contract of every implementation:
// - Write() applies all of its puts and deletes in one transaction and
//   returns only once that transaction is durable (it survives the process
//   being killed; with `synchronous` it also survives the machine losing
//   power). A failed Write() changes nothing.
// - Readers never see half a transaction.
// - Thread-safety: any number of threads may call any method at once; the
//   store serialises writers itself.
// - Expiry is stored, not enforced: callers filter on `expires` (seconds
//   since the Unix epoch, 0 for never) and remove expired chunks with
//   RemoveExpired().
#ifndef HV_SERVER_STORE_CHUNK_STORE_H_
#define HV_SERVER_STORE_CHUNK_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace hv::server {

struct StoredChunk {
  uint64_t key = 0;  // the stable hash of the id vector
  std::string id;    // the id's record (HyperBinaryProto bytes)
  std::string code;  // the code's record; empty for a chunk without code
  std::string note;
  std::string extra;       // a google.protobuf.Any, encoded; empty for none
  int64_t expires = 0;     // seconds since the Unix epoch; 0: never
  bool searchable = true;  // whether the code takes part in near search
  int64_t seq = 0;         // when it was written, in the memory's order of writes
};

struct StoreStats {
  int64_t chunks = 0;         // stored chunks, expired ones included
  int64_t bytes_on_disk = 0;  // every file of the store
};

class ChunkStore {
 public:
  virtual ~ChunkStore() = default;

  // The chunk under `key`, or nullopt.
  virtual base::StatusOr<std::optional<StoredChunk>> Get(uint64_t key) const = 0;

  // Puts (replacing a chunk of the same key) and deletes, in one durable
  // transaction.
  virtual base::Status Write(const std::vector<StoredChunk>& puts,
                             const std::vector<uint64_t>& deletes) = 0;

  // Calls `visit` on every stored chunk in key order (a consistent
  // snapshot); stops at the first error `visit` returns and returns it.
  virtual base::Status Scan(const std::function<base::Status(const StoredChunk&)>& visit) const = 0;

  // Removes every chunk with 0 < expires <= now in one transaction and
  // returns their keys.
  virtual base::StatusOr<std::vector<uint64_t>> RemoveExpired(int64_t now) = 0;

  virtual base::StatusOr<StoreStats> Stats() const = 0;

  // The store's own check of its files; OK when they are sound.
  virtual base::Status CheckIntegrity() const = 0;
};

// Options of the SQLite store.
struct SqliteOptions {
  // fsync on every commit (SQLite's synchronous=FULL); otherwise commits
  // survive the process being killed but not a power loss (NORMAL).
  bool synchronous = true;
};

// Opens (creating when missing) the store in directory `dir`, which must
// exist: one SQLite database in WAL mode, "chunks.db" (with its -wal and
// -shm files). Fails with Unavailable when another process holds it.
base::StatusOr<std::unique_ptr<ChunkStore>> OpenSqliteStore(const std::string& dir,
                                                            const SqliteOptions& options = {});

}  // namespace hv::server

#endif  // HV_SERVER_STORE_CHUNK_STORE_H_
