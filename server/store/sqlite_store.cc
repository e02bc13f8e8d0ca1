// Placeholder until the SQLite store lands.
#include "server/store/chunk_store.h"

namespace hv::server {

base::StatusOr<std::unique_ptr<ChunkStore>> OpenSqliteStore(const std::string& dir,
                                                           const SqliteOptions& options) {
  return base::Status(base::Code::kUnimplemented, "no store yet");
}

}  // namespace hv::server
