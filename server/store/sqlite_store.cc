// The SQLite store: one database, <dir>/chunks.db, in WAL mode.
//
// Layout. One table keyed by the chunk's 64-bit key. SQLite's INTEGER
// PRIMARY KEY is a signed 64-bit integer, so a key is kept as the int64 of
// the same bits: nothing is lost, and a key above 2^63 is simply negative
// in the file. Ids, codes, notes and extras are BLOBs: a note is any string
// a client sent, and a BLOB gives back exactly its bytes, where TEXT would
// invite encoding conversions. An index on `expires` (only of chunks that
// expire) lets the collector find expired chunks without a full scan. The
// layout's version is PRAGMA user_version; a file of a newer version is
// refused rather than misread.
//
// Ownership. One process owns the directory: it holds an exclusive flock on
// <dir>/LOCK for the store's lifetime. SQLite's own locks would let two
// processes share the file safely, but the service above keeps state beside
// the store (its in-memory search index) that only one process can keep in
// step with the file. flock locks belong to the open file description, so a
// second open from the same process conflicts too, and the lock file is
// opened with O_CLOEXEC so that a child that execs does not keep it. (A
// child that forks without exec shares the description and keeps the lock
// while it lives; nothing of the store may be used in such a child.)
//
// Connections. One write connection, guarded by `write_mu_`: every change
// is one BEGIN IMMEDIATE ... COMMIT on it, rolled back on any failure, so a
// failed call changes nothing and writers are serialised here rather than
// by SQLite's busy handler. Reads use a small pool of read connections, one
// leased to a thread at a time; under WAL a reader sees the last committed
// transaction and runs alongside the writer. A Scan runs in one read
// transaction on one connection, which makes it a snapshot.
//
// Because every connection is used by one thread at a time (the writer under
// its mutex, a reader by the thread that leased it), connections are opened
// with SQLITE_OPEN_NOMUTEX: SQLite's per-connection mutex would only add a
// lock to every call. The library-wide locks (page cache, WAL index) stay,
// since the library itself is built thread-safe (checked at open).
//
// Durability. With `synchronous` the WAL is fsynced at every commit
// (synchronous=FULL) and a commit survives a power loss; otherwise
// (NORMAL) the WAL is synced only at checkpoints and a commit survives the
// process being killed, which is all WAL needs for that.
//
// Errors. Every SQLite failure becomes a Status naming the store, what was
// being done and SQLite's own message; no exception, no abort.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/store/chunk_store.h"

namespace hv::server {
namespace {

using base::Code;
using base::Status;
using base::StatusOr;

// The layout this program writes; user_version of the database.
constexpr int kSchemaVersion = 1;
// How long a connection waits on a lock held by another connection (a
// checkpoint, WAL recovery) before giving up with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;
// Read connections kept open between calls; more are opened when more
// threads read at once, and closed again when they come back.
constexpr size_t kMaxIdleReaders = 8;
// A WAL that a large transaction grew is cut back to this size at the next
// checkpoint, so that it does not stay large on disk.
constexpr int64_t kJournalSizeLimit = 64 << 20;
// The page size of a new database. A chunk is ~2.2 KB (a code of 1,024
// segments and its id): a 4 KiB page holds one, wasting nearly half the
// file; a 16 KiB page holds seven. Measured (bench/store_choice.py): 35%
// less disk and a restart's full scan twice as fast, for ~15% fewer
// durable puts per second (a commit writes bigger pages).
constexpr int kPageSize = 16384;
// Lines of a failed integrity check that go into the error message.
constexpr int kIntegrityLines = 5;

constexpr const char* kCreateSchema =
    "CREATE TABLE chunks ("
    "  key INTEGER PRIMARY KEY,"
    "  id BLOB NOT NULL,"
    "  code BLOB NOT NULL,"
    "  note BLOB NOT NULL,"
    "  extra BLOB NOT NULL,"
    "  expires INTEGER NOT NULL,"
    "  searchable INTEGER NOT NULL,"
    "  seq INTEGER NOT NULL"
    ");"
    "CREATE INDEX chunks_by_expiry ON chunks (expires) WHERE expires > 0;";

constexpr const char* kColumns = "key, id, code, note, extra, expires, searchable, seq";

// The same 64 bits, as SQLite's signed rowid and back.
int64_t ToRowid(uint64_t key) { return static_cast<int64_t>(key); }
uint64_t FromRowid(int64_t rowid) { return static_cast<uint64_t>(rowid); }

Code CodeOf(int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL:
    case SQLITE_NOMEM: return Code::kResourceExhausted;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return Code::kDataLoss;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Code::kUnavailable;
    default: return Code::kInternal;
  }
}

// "store <dir>: <doing>: sqlite: <message>". `db` may be null (a failed
// open leaves no usable handle), then the message is the code's text.
Status SqliteError(const std::string& dir, const std::string& doing, sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // sqlite3_errmsg describes the connection's last failure; when the
  // failing call was not one that sets it (a reset reporting an earlier
  // step), fall back to the code's own text.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) != (rc & 0xff)) {
    message = sqlite3_errstr(rc);
  }
  return Status(CodeOf(rc), "store " + dir + ": " + doing + ": sqlite: " + message,
                base::CallSite{__FILE__, __LINE__});
}

// Runs SQL without results (pragmas that set, schema statements).
int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// A prepared statement, finalized with its owner.
struct Stmt {
  sqlite3_stmt* stmt = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(stmt); }
};

// Resets a statement when leaving a scope, so that it holds no read
// transaction open and no pointers to the caller's bytes.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~ResetOnExit() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

std::string BlobColumn(sqlite3_stmt* stmt, int column) {
  // column_blob before column_bytes: the order SQLite documents as safe.
  const void* data = sqlite3_column_blob(stmt, column);
  int size = sqlite3_column_bytes(stmt, column);
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Reads a row of `kColumns` starting at column 0.
StoredChunk ChunkFromRow(sqlite3_stmt* stmt) {
  StoredChunk chunk;
  chunk.key = FromRowid(sqlite3_column_int64(stmt, 0));
  chunk.id = BlobColumn(stmt, 1);
  chunk.code = BlobColumn(stmt, 2);
  chunk.note = BlobColumn(stmt, 3);
  chunk.extra = BlobColumn(stmt, 4);
  chunk.expires = sqlite3_column_int64(stmt, 5);
  chunk.searchable = sqlite3_column_int64(stmt, 6) != 0;
  chunk.seq = sqlite3_column_int64(stmt, 7);
  return chunk;
}

// Binds a blob; an empty string binds an empty blob, never NULL (the
// columns are NOT NULL). SQLITE_STATIC: the bytes outlive the step.
int BindBlob(sqlite3_stmt* stmt, int index, const std::string& bytes) {
  static const char kEmpty = 0;
  const char* data = bytes.empty() ? &kEmpty : bytes.data();
  return sqlite3_bind_blob64(stmt, index, data, bytes.size(), SQLITE_STATIC);
}

// An open connection with the settings every connection of the store
// shares.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() {
    // sqlite3_close_v2 defers the close until statements are finalized;
    // the owners finalize theirs first, so this closes now.
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

Status OpenConnection(const std::string& dir, const std::string& path, bool read_only,
                      Connection* out) {
  // Always opened read-write, readers included: a read-only handle cannot
  // always recover a WAL index left by a killed process. Readers are kept
  // from writing by PRAGMA query_only instead.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (read_only ? 0 : SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &out->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Status status = SqliteError(dir, "opening " + path, out->db, rc);
    sqlite3_close_v2(out->db);
    out->db = nullptr;
    return status;
  }
  sqlite3_extended_result_codes(out->db, 1);
  sqlite3_busy_timeout(out->db, kBusyTimeoutMs);
  if (read_only) {
    rc = Exec(out->db, "PRAGMA query_only = ON");
    if (rc != SQLITE_OK) return SqliteError(dir, "setting up a read connection", out->db, rc);
  }
  return base::OkStatus();
}

// Runs a query whose single result is one integer (PRAGMA user_version).
Status QueryInt(const std::string& dir, sqlite3* db, const char* sql, const char* doing,
                int64_t* out) {
  Stmt stmt;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt.stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt.stmt);
    if (rc == SQLITE_ROW) {
      *out = sqlite3_column_int64(stmt.stmt, 0);
      return base::OkStatus();
    }
  }
  if (rc == SQLITE_DONE) rc = SQLITE_INTERNAL;
  return SqliteError(dir, doing, db, rc);
}

Status Prepare(const std::string& dir, sqlite3* db, const std::string& sql, Stmt* stmt) {
  int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt->stmt, nullptr);
  if (rc != SQLITE_OK) return SqliteError(dir, "preparing " + sql, db, rc);
  return base::OkStatus();
}

// Steps a statement that returns no rows.
int StepDone(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// A read connection with its statements.
struct Reader {
  Connection conn;  // destroyed last: declared first
  Stmt begin, commit, rollback, get, scan_low, scan_high, count, integrity;

  bool InTransaction() const { return sqlite3_get_autocommit(conn.db) == 0; }
};

// The directory's lock; released (closed) with the store.
class DirLock {
 public:
  DirLock() = default;
  ~DirLock() {
    if (fd_ >= 0) close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  Status Acquire(const std::string& dir) {
    std::string path = dir + "/LOCK";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      int err = errno;
      return Status(
          err == EACCES || err == EROFS ? Code::kPermissionDenied : Code::kInternal,
          "store " + dir + ": cannot open its lock file " + path + ": " + std::strerror(err));
    }
    int rc;
    do {
      rc = flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      if (err == EWOULDBLOCK) {
        std::string holder = ReadHolder();
        return Status(Code::kUnavailable, "store " + dir + " is in use by another process" +
                                              (holder.empty() ? "" : " (pid " + holder + ")"));
      }
      return Status(Code::kInternal,
                    "store " + dir + ": cannot lock " + path + ": " + std::strerror(err));
    }
    // The holder's pid, for the message of whoever is refused next. Only
    // informative: the lock is the flock, not the contents.
    std::string pid = std::to_string(getpid());
    if (ftruncate(fd_, 0) == 0) {
      ssize_t written = pwrite(fd_, pid.data(), pid.size(), 0);
      (void)written;
    }
    return base::OkStatus();
  }

 private:
  std::string ReadHolder() const {
    char buffer[32];
    ssize_t n = pread(fd_, buffer, sizeof(buffer) - 1, 0);
    if (n <= 0) return "";
    std::string text(buffer, static_cast<size_t>(n));
    for (char c : text) {
      if (c < '0' || c > '9') return "";
    }
    return text;
  }

  int fd_ = -1;
};

class SqliteStore final : public ChunkStore {
 public:
  SqliteStore(std::string dir, const SqliteOptions& options)
      : dir_(std::move(dir)), path_(dir_ + "/chunks.db"), options_(options) {}

  ~SqliteStore() override {
    // Readers first, so that the writer's close is the last one and folds
    // the WAL back into the database file.
    idle_readers_.clear();
    if (writer_.db != nullptr) {
      // Cheap: copies what no reader needs back into the database, waits
      // for nothing. Failures here change nothing that is committed.
      sqlite3_wal_checkpoint_v2(writer_.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    // Members are destroyed in reverse order: statements, then the write
    // connection, then the directory lock.
  }

  Status Open() {
    struct stat info;
    if (stat(dir_.c_str(), &info) != 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        return Status(Code::kNotFound, "store directory " + dir_ + " does not exist");
      }
      return Status(Code::kInternal, "store " + dir_ + ": " + std::strerror(err));
    }
    if (!S_ISDIR(info.st_mode)) {
      return Status(Code::kFailedPrecondition, "store directory " + dir_ + " is not a directory");
    }
    if (sqlite3_threadsafe() == 0) {
      return Status(Code::kFailedPrecondition,
                    "store " + dir_ + ": the SQLite library was built without thread support");
    }
    HV_RETURN_IF_ERROR(lock_.Acquire(dir_));
    HV_RETURN_IF_ERROR(OpenConnection(dir_, path_, /*read_only=*/false, &writer_));
    sqlite3* db = writer_.db;

    // The version first: a newer file is refused before anything is
    // changed in it (journal_mode=WAL would rewrite its header).
    int64_t version = 0;
    HV_RETURN_IF_ERROR(
        QueryInt(dir_, db, "PRAGMA user_version", "reading the layout version", &version));
    if (version > kSchemaVersion) {
      return Status(Code::kFailedPrecondition,
                    "store " + dir_ + " has layout version " + std::to_string(version) +
                        ", newer than this program's " + std::to_string(kSchemaVersion) +
                        "; open it with a newer hv-memory-server");
    }
    if (version < 0) {
      return Status(Code::kFailedPrecondition,
                    "store " + dir_ + " has an unknown layout version " + std::to_string(version));
    }
    if (version == 0) {
      // Takes effect only while the file has no pages (a new store); an
      // existing file keeps its page size.
      int rc = Exec(db, ("PRAGMA page_size = " + std::to_string(kPageSize)).c_str());
      if (rc != SQLITE_OK) return SqliteError(dir_, "setting the page size", db, rc);
    }
    HV_RETURN_IF_ERROR(SetJournal());
    if (version == 0) HV_RETURN_IF_ERROR(CreateSchema());

    HV_RETURN_IF_ERROR(Prepare(dir_, db, "BEGIN IMMEDIATE", &begin_));
    HV_RETURN_IF_ERROR(Prepare(dir_, db, "COMMIT", &commit_));
    HV_RETURN_IF_ERROR(Prepare(dir_, db, "ROLLBACK", &rollback_));
    HV_RETURN_IF_ERROR(Prepare(dir_, db,
                               std::string("INSERT OR REPLACE INTO chunks (") + kColumns +
                                   ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                               &put_));
    HV_RETURN_IF_ERROR(Prepare(dir_, db, "DELETE FROM chunks WHERE key = ?1", &delete_));
    HV_RETURN_IF_ERROR(Prepare(
        dir_, db, "SELECT key FROM chunks WHERE expires > 0 AND expires <= ?1", &select_expired_));
    HV_RETURN_IF_ERROR(Prepare(dir_, db, "DELETE FROM chunks WHERE expires > 0 AND expires <= ?1",
                               &delete_expired_));

    // One reader now, so that a store that cannot be read fails here.
    std::unique_ptr<Reader> reader;
    HV_RETURN_IF_ERROR(NewReader(&reader));
    idle_readers_.push_back(std::move(reader));
    return base::OkStatus();
  }

  StatusOr<std::optional<StoredChunk>> Get(uint64_t key) const override {
    ReaderLease lease(this);
    HV_RETURN_IF_ERROR(lease.status());
    sqlite3_stmt* stmt = lease->get.stmt;
    ResetOnExit reset(stmt);
    sqlite3_bind_int64(stmt, 1, ToRowid(key));
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return std::optional<StoredChunk>(ChunkFromRow(stmt));
    if (rc == SQLITE_DONE) return std::optional<StoredChunk>();
    return SqliteError(dir_,
                       base::Format("reading chunk %016llx", static_cast<unsigned long long>(key)),
                       lease->conn.db, rc);
  }

  // Deletes first, then puts: a key both deleted and put ends up put. Of
  // two puts of one key the later one stays.
  Status Write(const std::vector<StoredChunk>& puts,
               const std::vector<uint64_t>& deletes) override {
    if (puts.empty() && deletes.empty()) return base::OkStatus();
    std::lock_guard<std::mutex> hold(write_mu_);
    auto doing = [&] {
      return base::Format("writing %zu puts and %zu deletes", puts.size(), deletes.size());
    };
    sqlite3* db = writer_.db;
    int rc = Begin();
    if (rc != SQLITE_OK) return SqliteError(dir_, doing(), db, rc);
    for (uint64_t key : deletes) {
      sqlite3_bind_int64(delete_.stmt, 1, ToRowid(key));
      rc = StepDone(delete_.stmt);
      if (rc != SQLITE_OK) return Abandon(doing(), rc);
    }
    for (const StoredChunk& chunk : puts) {
      rc = BindChunk(chunk);
      if (rc == SQLITE_OK) rc = sqlite3_step(put_.stmt);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
      // The error is read before the reset, which would report it again.
      Status failed = rc != SQLITE_OK ? Abandon(doing(), rc, put_.stmt) : base::OkStatus();
      sqlite3_reset(put_.stmt);
      sqlite3_clear_bindings(put_.stmt);
      if (!failed.ok()) return failed;
    }
    rc = StepDone(commit_.stmt);
    if (rc != SQLITE_OK) return Abandon(doing(), rc);
    return base::OkStatus();
  }

  Status Scan(const std::function<Status(const StoredChunk&)>& visit) const override {
    ReaderLease lease(this);
    HV_RETURN_IF_ERROR(lease.status());
    Reader& reader = *lease;
    int rc = StepDone(reader.begin.stmt);
    if (rc != SQLITE_OK) return SqliteError(dir_, "starting a scan", reader.conn.db, rc);
    // Keys in unsigned order: the ones below 2^63 (rowids >= 0), then the
    // ones above (negative rowids). Both queries run in the one read
    // transaction just begun, so they see the same snapshot.
    Status status;
    for (sqlite3_stmt* stmt : {reader.scan_low.stmt, reader.scan_high.stmt}) {
      ResetOnExit reset(stmt);
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        status = visit(ChunkFromRow(stmt));
        if (!status.ok()) break;
      }
      if (!status.ok()) break;
      if (rc != SQLITE_DONE) {
        status = SqliteError(dir_, "scanning the chunks", reader.conn.db, rc);
        break;
      }
    }
    // A read transaction: ending it changes nothing, whatever happened.
    if (reader.InTransaction()) {
      rc = StepDone(reader.commit.stmt);
      if (rc != SQLITE_OK && status.ok()) {
        status = SqliteError(dir_, "ending a scan", reader.conn.db, rc);
      }
    }
    return status;
  }

  StatusOr<std::vector<uint64_t>> RemoveExpired(int64_t now) override {
    std::lock_guard<std::mutex> hold(write_mu_);
    const std::string doing = "removing expired chunks";
    sqlite3* db = writer_.db;
    int rc = Begin();
    if (rc != SQLITE_OK) return SqliteError(dir_, doing, db, rc);
    std::vector<uint64_t> keys;
    {
      ResetOnExit reset(select_expired_.stmt);
      sqlite3_bind_int64(select_expired_.stmt, 1, now);
      while ((rc = sqlite3_step(select_expired_.stmt)) == SQLITE_ROW) {
        keys.push_back(FromRowid(sqlite3_column_int64(select_expired_.stmt, 0)));
      }
      if (rc != SQLITE_DONE) return Abandon(doing, rc, select_expired_.stmt);
    }
    if (!keys.empty()) {
      sqlite3_bind_int64(delete_expired_.stmt, 1, now);
      rc = StepDone(delete_expired_.stmt);
      sqlite3_clear_bindings(delete_expired_.stmt);
      if (rc != SQLITE_OK) return Abandon(doing, rc);
    }
    // With nothing deleted the commit writes nothing.
    rc = StepDone(commit_.stmt);
    if (rc != SQLITE_OK) return Abandon(doing, rc);
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  StatusOr<StoreStats> Stats() const override {
    StoreStats stats;
    {
      ReaderLease lease(this);
      HV_RETURN_IF_ERROR(lease.status());
      sqlite3_stmt* stmt = lease->count.stmt;
      ResetOnExit reset(stmt);
      int rc = sqlite3_step(stmt);
      if (rc != SQLITE_ROW) return SqliteError(dir_, "counting the chunks", lease->conn.db, rc);
      stats.chunks = sqlite3_column_int64(stmt, 0);
    }
    for (std::string file : {path_, path_ + "-wal", path_ + "-shm", dir_ + "/LOCK"}) {
      struct stat info;
      // A missing -wal or -shm (after a clean close) weighs nothing.
      if (stat(file.c_str(), &info) == 0) stats.bytes_on_disk += info.st_size;
    }
    return stats;
  }

  Status CheckIntegrity() const override {
    ReaderLease lease(this);
    HV_RETURN_IF_ERROR(lease.status());
    sqlite3_stmt* stmt = lease->integrity.stmt;
    ResetOnExit reset(stmt);
    std::vector<std::string> lines;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      lines.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    if (rc != SQLITE_DONE) {
      // A damaged file often stops the check itself (SQLITE_CORRUPT).
      return SqliteError(dir_, "checking the database's integrity", lease->conn.db, rc);
    }
    if (lines.size() == 1 && lines[0] == "ok") return base::OkStatus();
    std::string report;
    for (size_t i = 0; i < lines.size() && i < static_cast<size_t>(kIntegrityLines); ++i) {
      report += (i == 0 ? "" : "; ") + lines[i];
    }
    if (lines.size() > static_cast<size_t>(kIntegrityLines)) {
      report += base::Format("; ... (%zu problems)", lines.size());
    }
    return Status(Code::kDataLoss,
                  "store " + dir_ + ": the database " + path_ + " is damaged: " + report);
  }

 private:
  // A read connection leased from the pool for one call, given back after.
  class ReaderLease {
   public:
    explicit ReaderLease(const SqliteStore* store) : store_(store) {
      {
        std::lock_guard<std::mutex> hold(store_->readers_mu_);
        if (!store_->idle_readers_.empty()) {
          reader_ = std::move(store_->idle_readers_.back());
          store_->idle_readers_.pop_back();
        }
      }
      if (reader_ == nullptr) status_ = store_->NewReader(&reader_);
    }
    ~ReaderLease() {
      if (reader_ == nullptr) return;
      // A connection left inside a transaction (a failure between BEGIN
      // and COMMIT) would pin an old snapshot: end it, or drop the
      // connection if even that fails.
      if (reader_->InTransaction() && StepDone(reader_->rollback.stmt) != SQLITE_OK) return;
      std::lock_guard<std::mutex> hold(store_->readers_mu_);
      if (store_->idle_readers_.size() < kMaxIdleReaders) {
        store_->idle_readers_.push_back(std::move(reader_));
      }
    }
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;

    const Status& status() const { return status_; }
    Reader& operator*() const { return *reader_; }
    Reader* operator->() const { return reader_.get(); }

   private:
    const SqliteStore* store_;
    std::unique_ptr<Reader> reader_;
    Status status_;
  };

  Status SetJournal() {
    sqlite3* db = writer_.db;
    // journal_mode answers with the mode in force: anything but "wal"
    // means the switch did not happen (another connection in the way).
    Stmt stmt;
    int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &stmt.stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt.stmt);
    if (rc != SQLITE_ROW) return SqliteError(dir_, "switching to WAL mode", db, rc);
    const unsigned char* mode = sqlite3_column_text(stmt.stmt, 0);
    if (mode == nullptr || std::strcmp(reinterpret_cast<const char*>(mode), "wal") != 0) {
      return Status(Code::kUnavailable,
                    "store " + dir_ + ": cannot switch " + path_ +
                        " to WAL mode (journal mode stays " +
                        (mode != nullptr ? reinterpret_cast<const char*>(mode) : "?") + ")");
    }
    std::string pragmas = std::string("PRAGMA synchronous = ") +
                          (options_.synchronous ? "FULL" : "NORMAL") +
                          "; PRAGMA journal_size_limit = " + std::to_string(kJournalSizeLimit);
    rc = Exec(db, pragmas.c_str());
    if (rc != SQLITE_OK) return SqliteError(dir_, "setting durability", db, rc);
    return base::OkStatus();
  }

  // Creates the layout in an empty database, in one transaction with its
  // version so that a crash leaves either nothing or all of it.
  Status CreateSchema() {
    sqlite3* db = writer_.db;
    int rc = Exec(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return SqliteError(dir_, "creating the tables", db, rc);
    std::string sql = std::string(kCreateSchema) +
                      "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    rc = Exec(db, sql.c_str());
    if (rc == SQLITE_OK) rc = Exec(db, "COMMIT");
    if (rc != SQLITE_OK) {
      Status status = SqliteError(dir_, "creating the tables", db, rc);
      if (sqlite3_get_autocommit(db) == 0) Exec(db, "ROLLBACK");
      return status;
    }
    return base::OkStatus();
  }

  Status NewReader(std::unique_ptr<Reader>* out) const {
    auto reader = std::make_unique<Reader>();
    HV_RETURN_IF_ERROR(OpenConnection(dir_, path_, /*read_only=*/true, &reader->conn));
    sqlite3* db = reader->conn.db;
    const std::string select = std::string("SELECT ") + kColumns + " FROM chunks ";
    HV_RETURN_IF_ERROR(Prepare(dir_, db, "BEGIN", &reader->begin));
    HV_RETURN_IF_ERROR(Prepare(dir_, db, "COMMIT", &reader->commit));
    HV_RETURN_IF_ERROR(Prepare(dir_, db, "ROLLBACK", &reader->rollback));
    HV_RETURN_IF_ERROR(Prepare(dir_, db, select + "WHERE key = ?1", &reader->get));
    HV_RETURN_IF_ERROR(
        Prepare(dir_, db, select + "WHERE key >= 0 ORDER BY key", &reader->scan_low));
    HV_RETURN_IF_ERROR(
        Prepare(dir_, db, select + "WHERE key < 0 ORDER BY key", &reader->scan_high));
    HV_RETURN_IF_ERROR(Prepare(dir_, db, "SELECT count(*) FROM chunks", &reader->count));
    HV_RETURN_IF_ERROR(Prepare(dir_, db, "PRAGMA integrity_check", &reader->integrity));
    *out = std::move(reader);
    return base::OkStatus();
  }

  int BindChunk(const StoredChunk& chunk) {
    sqlite3_stmt* stmt = put_.stmt;
    int rc = sqlite3_bind_int64(stmt, 1, ToRowid(chunk.key));
    if (rc == SQLITE_OK) rc = BindBlob(stmt, 2, chunk.id);
    if (rc == SQLITE_OK) rc = BindBlob(stmt, 3, chunk.code);
    if (rc == SQLITE_OK) rc = BindBlob(stmt, 4, chunk.note);
    if (rc == SQLITE_OK) rc = BindBlob(stmt, 5, chunk.extra);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 6, chunk.expires);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 7, chunk.searchable ? 1 : 0);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 8, chunk.seq);
    return rc;
  }

  // Starts a write transaction. A transaction that an earlier failure
  // could not roll back is rolled back first: it holds nothing committed,
  // and left open it would refuse every later write.
  int Begin() {
    if (sqlite3_get_autocommit(writer_.db) == 0) StepDone(rollback_.stmt);
    return StepDone(begin_.stmt);
  }

  // Rolls back the write transaction after a failure and returns the
  // failure. Called with write_mu_ held. `stmt`, when given, is the
  // statement that failed (its error is read before anything else runs).
  Status Abandon(const std::string& doing, int rc, sqlite3_stmt* stmt = nullptr) {
    sqlite3* db = writer_.db;
    Status status = SqliteError(dir_, doing, db, rc);
    if (stmt != nullptr) sqlite3_reset(stmt);
    // SQLite rolls back by itself after some errors (a full disk, an I/O
    // error at commit); otherwise the transaction is still open here.
    if (sqlite3_get_autocommit(db) == 0) {
      int rolled = StepDone(rollback_.stmt);
      if (rolled != SQLITE_OK) {
        // The transaction cannot be ended on this connection: nothing was
        // committed, but the connection is unusable until it is.
        return Status(status.code(), status.message() + " (and rolling back failed: " +
                                         sqlite3_errstr(rolled) + ")");
      }
    }
    return status;
  }

  const std::string dir_;
  const std::string path_;
  const SqliteOptions options_;

  // Declaration order is destruction order reversed: the lock outlives the
  // connections, the write connection outlives its statements.
  DirLock lock_;
  Connection writer_;
  std::mutex write_mu_;  // serialises every use of writer_ and its statements
  Stmt begin_, commit_, rollback_, put_, delete_, select_expired_, delete_expired_;

  mutable std::mutex readers_mu_;  // guards idle_readers_
  mutable std::vector<std::unique_ptr<Reader>> idle_readers_;
};

}  // namespace

base::StatusOr<std::unique_ptr<ChunkStore>> OpenSqliteStore(const std::string& dir,
                                                            const SqliteOptions& options) {
  auto store = std::make_unique<SqliteStore>(dir, options);
  HV_RETURN_IF_ERROR(store->Open());
  return std::unique_ptr<ChunkStore>(std::move(store));
}

}  // namespace hv::server
