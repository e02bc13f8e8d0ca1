// The SQLite chunk store: what it keeps, what it refuses, and what survives
// threads, a killed writer and a damaged file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/store/chunk_store.h"

extern char** environ;

namespace hv::server {
namespace {

using base::Code;
using base::Status;

::testing::AssertionResult Is(const Status& status, Code code, const std::string& part = "") {
  if (status.code() != code) {
    return ::testing::AssertionFailure()
           << "expected " << base::CodeName(code) << ", got " << base::CodeName(status.code())
           << " (" << status.message() << ")";
  }
  if (status.message().find(part) == std::string::npos) {
    return ::testing::AssertionFailure()
           << "message \"" << status.message() << "\" lacks \"" << part << "\"";
  }
  return ::testing::AssertionSuccess();
}

#define ASSERT_OK(expr)                   \
  do {                                    \
    ::base::Status s_ = (expr);           \
    ASSERT_TRUE(s_.ok()) << s_.message(); \
  } while (0)

// A fresh directory per test, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/hv_store_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::unique_ptr<ChunkStore> MustOpen(const std::string& dir, bool synchronous = true) {
  auto store = OpenSqliteStore(dir, SqliteOptions{synchronous});
  if (!store.ok()) {
    ADD_FAILURE() << store.status().message();
    return nullptr;
  }
  return std::move(store).value();
}

// Bytes that exercise a reader: every byte value, NULs, invalid UTF-8.
std::string AllBytes(int n, uint8_t salt) {
  std::string bytes;
  for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((i * 7 + salt) & 0xff));
  return bytes;
}

// A chunk whose every field follows from (key, version), so that a reader
// can tell whether what it sees is whole.
StoredChunk Made(uint64_t key, uint32_t version = 0, size_t size = 64) {
  StoredChunk chunk;
  chunk.key = key;
  std::string tag = std::to_string(key) + "/" + std::to_string(version) + "/";
  chunk.id = tag + std::string(size, static_cast<char>('a' + key % 26));
  chunk.code = tag + AllBytes(static_cast<int>(size), static_cast<uint8_t>(version));
  chunk.note = "note " + tag;
  chunk.extra = version % 2 == 0 ? std::string() : AllBytes(8, 1);
  chunk.expires = static_cast<int64_t>(version);
  chunk.searchable = version % 3 != 0;
  return chunk;
}

::testing::AssertionResult Same(const StoredChunk& a, const StoredChunk& b) {
  if (a.key == b.key && a.id == b.id && a.code == b.code && a.note == b.note &&
      a.extra == b.extra && a.expires == b.expires && a.searchable == b.searchable) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "chunks differ (keys " << a.key << ", " << b.key << ")";
}

std::vector<StoredChunk> ScanAll(const ChunkStore& store) {
  std::vector<StoredChunk> out;
  Status status = store.Scan([&](const StoredChunk& chunk) {
    out.push_back(chunk);
    return base::OkStatus();
  });
  EXPECT_TRUE(status.ok()) << status.message();
  return out;
}

std::optional<StoredChunk> MustGet(const ChunkStore& store, uint64_t key) {
  auto got = store.Get(key);
  EXPECT_TRUE(got.ok()) << got.status().message();
  return got.ok() ? *got : std::nullopt;
}

// Runs `work` on threads; a hang aborts the program rather than blocking
// the test run for ever.
void RunBounded(std::vector<std::function<void()>> work, std::chrono::seconds limit) {
  std::mutex mu;
  std::condition_variable done_cv;
  size_t done = 0;
  std::vector<std::thread> threads;
  for (auto& task : work) {
    threads.emplace_back([&, task] {
      task();
      std::lock_guard<std::mutex> hold(mu);
      ++done;
      done_cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> hold(mu);
    if (!done_cv.wait_for(hold, limit, [&] { return done == threads.size(); })) {
      std::fprintf(stderr, "store threads hung for %lld s\n",
                   static_cast<long long>(limit.count()));
      std::abort();
    }
  }
  for (auto& thread : threads) thread.join();
}

TEST(SqliteStore, KeepsEveryFieldExactly) {
  TempDir dir;
  std::vector<StoredChunk> chunks;
  for (uint64_t key : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 63, ~uint64_t{0},
                       uint64_t{0x8000000000000001}, uint64_t{0x7fffffffffffffff}}) {
    StoredChunk chunk;
    chunk.key = key;
    chunk.id = AllBytes(300, 3);
    chunk.code = AllBytes(2200, static_cast<uint8_t>(key));
    static constexpr char kNote[] = "caf\xc3\xa9 \xff\xfe\x80 not utf-8 \0 after nul";
    chunk.note = std::string(kNote, sizeof kNote - 1);  // the NUL inside is kept
    chunk.extra = AllBytes(40, 9);
    chunk.expires = key % 2 == 0 ? 0 : -5;  // negative: before the epoch, kept as is
    chunk.searchable = key % 3 == 0;
    chunks.push_back(chunk);
  }
  StoredChunk empty;  // every blob empty
  empty.key = 42;
  empty.expires = INT64_MAX;
  empty.searchable = false;
  chunks.push_back(empty);

  {
    auto store = MustOpen(dir.path());
    ASSERT_TRUE(store);
    ASSERT_OK(store->Write(chunks, {}));
    for (const StoredChunk& chunk : chunks) {
      SCOPED_TRACE(chunk.key);
      auto got = MustGet(*store, chunk.key);
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(Same(*got, chunk));
    }
    EXPECT_FALSE(MustGet(*store, 7).has_value());
  }
  // The same after closing and opening again.
  auto store = MustOpen(dir.path());
  ASSERT_TRUE(store);
  for (const StoredChunk& chunk : chunks) {
    SCOPED_TRACE(chunk.key);
    auto got = MustGet(*store, chunk.key);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(Same(*got, chunk));
  }
  auto stats = store->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->chunks, static_cast<int64_t>(chunks.size()));
  EXPECT_GT(stats->bytes_on_disk, 0);
  EXPECT_TRUE(store->CheckIntegrity().ok());
}

TEST(SqliteStore, WriteReplacesDeletesAndOrdersDeletesFirst) {
  TempDir dir;
  auto store = MustOpen(dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->Write({Made(1, 1), Made(2, 1), Made(3, 1)}, {}));
  // Replace 1; delete 2 and an absent key; 3 is deleted and put in one call
  // (deletes apply first, so it stays, as put); two puts of 4: the later wins.
  ASSERT_OK(store->Write({Made(1, 2), Made(3, 2), Made(4, 1), Made(4, 2)}, {2, 99, 3}));
  EXPECT_TRUE(Same(*MustGet(*store, 1), Made(1, 2)));
  EXPECT_FALSE(MustGet(*store, 2).has_value());
  EXPECT_TRUE(Same(*MustGet(*store, 3), Made(3, 2)));
  EXPECT_TRUE(Same(*MustGet(*store, 4), Made(4, 2)));
  // An empty call writes nothing and succeeds.
  ASSERT_OK(store->Write({}, {}));
  EXPECT_EQ(store->Stats()->chunks, 3);
}

TEST(SqliteStore, ScanGoesInUnsignedKeyOrderAndStopsAtTheFirstError) {
  TempDir dir;
  auto store = MustOpen(dir.path());
  ASSERT_TRUE(store);
  std::vector<uint64_t> keys = {~uint64_t{0},       5,     uint64_t{1} << 63, 0,
                                0x7fffffffffffffff, 12345, 0xc000000000000000};
  std::vector<StoredChunk> puts;
  for (uint64_t key : keys) puts.push_back(Made(key));
  ASSERT_OK(store->Write(puts, {}));

  std::vector<uint64_t> seen;
  for (const StoredChunk& chunk : ScanAll(*store)) seen.push_back(chunk.key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(seen, keys);

  seen.clear();
  Status stopped = store->Scan([&](const StoredChunk& chunk) {
    seen.push_back(chunk.key);
    if (seen.size() == 3) return Status(Code::kCanceled, "enough");
    return base::OkStatus();
  });
  EXPECT_EQ(stopped, Status(Code::kCanceled, "enough"));
  EXPECT_EQ(seen, std::vector<uint64_t>(keys.begin(), keys.begin() + 3));

  // A visitor may use the store: read it, and write it (the scan keeps
  // its snapshot; the write lands).
  int visited = 0;
  ASSERT_OK(store->Scan([&](const StoredChunk& chunk) {
    ++visited;
    auto again = store->Get(chunk.key);
    if (!again.ok() || !again->has_value()) return Status(Code::kInternal, "lost");
    return store->Write({Made(chunk.key + 1000, 1)}, {chunk.key});
  }));
  EXPECT_EQ(visited, static_cast<int>(keys.size()));
  EXPECT_EQ(store->Stats()->chunks, static_cast<int64_t>(keys.size()));
  for (uint64_t key : keys) EXPECT_FALSE(MustGet(*store, key).has_value());
}

TEST(SqliteStore, RemoveExpiredTakesOnlyWhatIsDue) {
  TempDir dir;
  auto store = MustOpen(dir.path());
  ASSERT_TRUE(store);
  std::vector<StoredChunk> puts;
  // key: expires
  std::map<uint64_t, int64_t> expiry = {{1, 0}, {2, 100}, {3, 200}, {4, 201}, {~uint64_t{0}, 150},
                                        {6, -7}};
  for (auto [key, expires] : expiry) {
    StoredChunk chunk = Made(key);
    chunk.expires = expires;
    puts.push_back(chunk);
  }
  ASSERT_OK(store->Write(puts, {}));
  auto removed = store->RemoveExpired(200);
  ASSERT_TRUE(removed.ok()) << removed.status().message();
  EXPECT_EQ(*removed, (std::vector<uint64_t>{2, 3, ~uint64_t{0}}));
  std::vector<uint64_t> left;
  for (const StoredChunk& chunk : ScanAll(*store)) left.push_back(chunk.key);
  EXPECT_EQ(left, (std::vector<uint64_t>{1, 4, 6}));
  removed = store->RemoveExpired(200);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed->empty());
}

TEST(SqliteStore, OpenRefusals) {
  TempDir dir;
  {
    SCOPED_TRACE("missing directory");
    std::string missing = dir.file("nowhere");
    auto store = OpenSqliteStore(missing);
    EXPECT_TRUE(Is(store.status(), Code::kNotFound, missing + " does not exist"));
  }
  {
    SCOPED_TRACE("a file, not a directory");
    std::string file = dir.file("plain");
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    auto store = OpenSqliteStore(file);
    EXPECT_TRUE(Is(store.status(), Code::kFailedPrecondition, file + " is not a directory"));
  }
  {
    SCOPED_TRACE("a directory already open, in this process");
    auto first = MustOpen(dir.path());
    ASSERT_TRUE(first);
    auto second = OpenSqliteStore(dir.path());
    EXPECT_TRUE(Is(second.status(), Code::kUnavailable,
                   "store " + dir.path() + " is in use by another process"));
    first.reset();
    // Closing the first lets go.
    EXPECT_TRUE(MustOpen(dir.path()));
  }
}

void SetLayoutVersion(const std::string& path, int version) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = "PRAGMA user_version = " + std::to_string(version);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(SqliteStore, RefusesALayoutItDoesNotKnow) {
  struct Case {
    int version;
    const char* says;
  };
  for (const Case& c : {Case{99, "has layout version 99, newer than this program's 1"},
                        Case{-1, "has an unknown layout version -1"}}) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    {
      auto store = MustOpen(dir.path());
      ASSERT_TRUE(store);
      ASSERT_OK(store->Write({Made(1)}, {}));
    }
    SetLayoutVersion(dir.file("chunks.db"), c.version);
    auto store = OpenSqliteStore(dir.path());
    EXPECT_TRUE(Is(store.status(), Code::kFailedPrecondition, c.says));
    // The refusal changed nothing and let go of the lock.
    SetLayoutVersion(dir.file("chunks.db"), 1);
    auto again = MustOpen(dir.path());
    ASSERT_TRUE(again);
    EXPECT_TRUE(Same(*MustGet(*again, 1), Made(1)));
  }
}

// The lock file is closed across exec: a child program the server starts
// does not keep the directory locked after the store closes.
TEST(SqliteStore, AChildProgramDoesNotInheritTheLock) {
  TempDir dir;
  auto store = MustOpen(dir.path());
  ASSERT_TRUE(store);
  pid_t child = 0;
  char sleep_arg0[] = "sleep";
  char sleep_arg1[] = "20";
  char* argv[] = {sleep_arg0, sleep_arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  store.reset();
  auto again = OpenSqliteStore(dir.path());
  EXPECT_TRUE(again.ok()) << again.status().message();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A transaction that fails at the file system leaves nothing behind, and
// the store goes on working. The failure: the process may not grow files
// beyond their present size (RLIMIT_FSIZE), so the WAL cannot take the
// batch's pages.
TEST(SqliteStore, AFailedWriteChangesNothing) {
  TempDir dir;
  auto store = MustOpen(dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->Write({Made(1, 1), Made(2, 1)}, {}));

  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  int64_t largest = 0;
  for (const char* name : {"chunks.db", "chunks.db-wal", "chunks.db-shm"}) {
    struct stat info;
    if (stat(dir.file(name).c_str(), &info) == 0)
      largest = std::max<int64_t>(largest, info.st_size);
  }
  const rlim_t cap = static_cast<rlim_t>(largest + 16 * 1024);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < cap)
    GTEST_SKIP() << "file size limit too low";
  std::vector<StoredChunk> batch;
  for (uint64_t key = 100; key < 400; ++key) batch.push_back(Made(key, 1, 4000));
  std::vector<uint64_t> deletes = {1};

  struct sigaction ignore = {}, old_action = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit capped = saved;
  capped.rlim_cur = cap;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
  Status failed = store->Write(batch, deletes);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed, Code::kInternal, "writing 300 puts and 1 deletes: sqlite: "));
  auto check = [&](ChunkStore& s) {
    EXPECT_TRUE(Same(*MustGet(s, 1), Made(1, 1)));
    EXPECT_FALSE(MustGet(s, 100).has_value());
    EXPECT_FALSE(MustGet(s, 399).has_value());
  };
  check(*store);
  // Still working: the next write lands.
  ASSERT_OK(store->Write({Made(3, 1)}, {2}));
  EXPECT_EQ(store->Stats()->chunks, 2);
  store.reset();
  store = MustOpen(dir.path());
  ASSERT_TRUE(store);
  check(*store);
  EXPECT_TRUE(Same(*MustGet(*store, 3), Made(3, 1)));
  EXPECT_FALSE(MustGet(*store, 2).has_value());
  EXPECT_TRUE(store->CheckIntegrity().ok());
}

// Several writers and readers at once. Each writer owns its keys and puts
// them in pairs (k and k + 2^63, at the two ends of a scan) of one version
// in one transaction: a reader that ever sees the two of a pair at
// different versions saw half a transaction, or a scan that was not one
// snapshot.
TEST(SqliteStore, ThreadsReadAndWriteAtOnce) {
  TempDir dir;
  auto store = MustOpen(dir.path(), /*synchronous=*/false);
  ASSERT_TRUE(store);
  constexpr int kWriters = 4;
  constexpr int kOps = 200;
  constexpr uint64_t kPairs = 16;
  constexpr uint64_t kHigh = uint64_t{1} << 63;
  std::vector<std::map<uint64_t, uint32_t>> expected(kWriters);  // key -> version; absent: deleted
  std::atomic<int> torn{0}, errors{0}, bad{0};
  std::atomic<bool> writing{true};

  auto version_of = [](const StoredChunk& chunk) {
    // "key/version/..."
    size_t first = chunk.id.find('/');
    return static_cast<uint32_t>(std::stoul(chunk.id.substr(first + 1)));
  };
  auto whole = [&](const StoredChunk& chunk) {
    return Same(chunk, Made(chunk.key, version_of(chunk))) ? true : false;
  };

  std::vector<std::function<void()>> work;
  for (int w = 0; w < kWriters; ++w) {
    work.push_back([&, w] {
      std::mt19937 random(w);
      auto& mine = expected[w];
      for (int op = 1; op <= kOps; ++op) {
        uint64_t a = (static_cast<uint64_t>(w) << 56) | (random() % kPairs);
        uint64_t b = a | kHigh;
        Status status;
        if (random() % 4 == 0) {
          status = store->Write({}, {a, b});
          mine.erase(a);
          mine.erase(b);
        } else {
          status = store->Write({Made(a, op), Made(b, op)}, {});
          mine[a] = mine[b] = static_cast<uint32_t>(op);
        }
        if (!status.ok()) ++errors;
        auto got = store->Get(a);
        if (!got.ok()) {
          ++errors;
        } else if (got->has_value() != (mine.count(a) == 1) ||
                   (got->has_value() && !whole(**got))) {
          ++bad;
        }
      }
    });
  }
  auto reader = [&] {
    while (writing.load()) {
      std::map<uint64_t, uint32_t> seen;
      Status status = store->Scan([&](const StoredChunk& chunk) {
        if (!whole(chunk)) ++bad;
        seen[chunk.key] = version_of(chunk);
        return base::OkStatus();
      });
      if (!status.ok()) ++errors;
      for (auto [key, version] : seen) {
        uint64_t partner = key ^ kHigh;
        if (seen.count(partner) == 0 || seen[partner] != version) ++torn;
      }
      if (!store->Stats().ok()) ++errors;
    }
  };
  std::vector<std::function<void()>> readers = {reader, reader};
  std::thread readers_thread([&] { RunBounded(readers, std::chrono::seconds(60)); });
  RunBounded(work, std::chrono::seconds(60));
  writing = false;
  readers_thread.join();

  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  std::map<uint64_t, uint32_t> all;
  for (const auto& mine : expected) all.insert(mine.begin(), mine.end());
  std::map<uint64_t, uint32_t> stored;
  for (const StoredChunk& chunk : ScanAll(*store)) {
    EXPECT_TRUE(whole(chunk));
    stored[chunk.key] = version_of(chunk);
  }
  EXPECT_EQ(stored, all);
}

// A writer killed at a random moment: every write it was told had landed
// is there, whole, when the store is opened again.
TEST(SqliteStore, AcknowledgedWritesSurviveAKill) {
  TempDir dir;
  std::mt19937 random(7);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const bool synchronous = round % 2 == 0;
    const uint64_t base_key = static_cast<uint64_t>(round) << 32;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      auto store = OpenSqliteStore(dir.path(), SqliteOptions{synchronous});
      if (!store.ok()) _exit(2);
      for (uint64_t i = 0; i < 1000000; ++i) {
        uint64_t key = base_key + i;
        // Puts come in threes, one transaction each.
        if (!(*store)
                 ->Write(
                     {Made(key * 4, 1, 500), Made(key * 4 + 1, 1, 500), Made(key * 4 + 2, 1, 500)},
                     {})
                 .ok()) {
          _exit(3);
        }
        if (write(fds[1], &key, sizeof(key)) != sizeof(key)) _exit(4);
      }
      _exit(0);
    }
    close(fds[1]);
    std::vector<uint64_t> acknowledged;
    auto drain = [&](int timeout_ms) {
      pollfd p = {fds[0], POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      uint64_t key;
      ssize_t n = read(fds[0], &key, sizeof(key));
      if (n != sizeof(key)) return false;
      acknowledged.push_back(key);
      return true;
    };
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(50 + random() % 250);
    while (std::chrono::steady_clock::now() < deadline) drain(10);
    kill(child, SIGKILL);
    while (drain(2000)) {
    }
    close(fds[0]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the writer ended by itself: " << wstatus;

    auto store = MustOpen(dir.path());
    ASSERT_TRUE(store);
    EXPECT_FALSE(acknowledged.empty());
    for (uint64_t key : acknowledged) {
      for (uint64_t k = key * 4; k < key * 4 + 3; ++k) {
        auto got = MustGet(*store, k);
        ASSERT_TRUE(got.has_value()) << "acknowledged chunk " << k << " is missing";
        ASSERT_TRUE(Same(*got, Made(k, 1, 500)));
      }
    }
    // Whatever else landed (the write in flight) is whole too, and whole
    // transactions only.
    std::map<uint64_t, int> per_write;
    for (const StoredChunk& chunk : ScanAll(*store)) {
      EXPECT_TRUE(Same(chunk, Made(chunk.key, 1, 500)));
      ++per_write[chunk.key / 4];
    }
    for (auto [write, count] : per_write) EXPECT_EQ(count, 3) << "write " << write;
    EXPECT_TRUE(store->CheckIntegrity().ok());
  }
}

// Overwrites `size` bytes of `path` at `offset` (negative: at a page
// boundary in the middle of the file) with random bytes.
void Scribble(const std::string& path, long offset, size_t size) {
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  ASSERT_GT(info.st_size, 16 * 4096) << "expected the WAL folded back at close";
  if (offset < 0) offset = (info.st_size / 2) / 4096 * 4096;
  size = std::min<size_t>(size, static_cast<size_t>(info.st_size - offset));
  std::string garbage(size, '\0');
  std::mt19937 random(1);
  for (char& c : garbage) c = static_cast<char>(random());
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, garbage.data(), garbage.size(), offset), static_cast<ssize_t>(size));
  close(fd);
}

// Makes the expiry index disagree with the table while every page stays
// well formed: the kind of damage only the integrity check finds.
void RedefineIndex(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  int rc = sqlite3_exec(db,
                        "PRAGMA writable_schema = ON;"
                        "UPDATE sqlite_schema SET sql = 'CREATE INDEX chunks_by_expiry ON chunks "
                        "(expires) WHERE expires > 1' WHERE name = 'chunks_by_expiry';",
                        nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// A damaged file is reported as lost data, never a crash: either the open
// fails or the check (and any read that meets the damage) does.
TEST(SqliteStore, ADamagedFileIsDataLoss) {
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> apply;
    const char* says;  // part of the error, which the open or the check returns
  };
  const Damage damages[] = {
      {"header", [](const std::string& path) { Scribble(path, 0, 100); }, "file is not a database"},
      {"a page in the middle", [](const std::string& path) { Scribble(path, -1, 4096); }, ""},
      {"the whole file", [](const std::string& path) { Scribble(path, 0, 1 << 20); },
       "file is not a database"},
      {"an index at odds with its table", RedefineIndex,
       "chunks.db is damaged: wrong # of entries in index chunks_by_expiry"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    {
      auto store = MustOpen(dir.path());
      ASSERT_TRUE(store);
      std::vector<StoredChunk> puts;
      for (uint64_t key = 0; key < 200; ++key) puts.push_back(Made(key * 7919, 1 + key % 2, 1000));
      ASSERT_OK(store->Write(puts, {}));
    }
    damage.apply(dir.file("chunks.db"));
    if (::testing::Test::HasFatalFailure()) return;

    auto store = OpenSqliteStore(dir.path());
    if (!store.ok()) {
      EXPECT_TRUE(Is(store.status(), Code::kDataLoss, "store " + dir.path() + ": "));
      EXPECT_TRUE(Is(store.status(), Code::kDataLoss, damage.says));
      continue;
    }
    Status checked = (*store)->CheckIntegrity();
    EXPECT_TRUE(Is(checked, Code::kDataLoss, "store " + dir.path() + ": "));
    EXPECT_TRUE(Is(checked, Code::kDataLoss, damage.says));
    // Reads meet the damage as errors or see rows; nothing else.
    Status scanned = (*store)->Scan([](const StoredChunk&) { return base::OkStatus(); });
    EXPECT_TRUE(scanned.ok() || scanned.code() == Code::kDataLoss) << scanned.message();
    for (uint64_t key = 0; key < 200; ++key) {
      auto got = (*store)->Get(key * 7919);
      if (!got.ok()) {
        EXPECT_EQ(got.status().code(), Code::kDataLoss) << got.status().message();
      }
    }
  }
}

}  // namespace
}  // namespace hv::server
