// The chunk memory: the search structures kept in step with the store
// through overwrites, removals, expiry, restarts, failed commits, several
// threads at once and its own destruction.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "hv/core/bit_ops.h"
#include "hv/core/sparse_segmented.h"
#include "hv/kinds/naming.h"
#include "hv/kinds/sparkle.h"
#include "server/memory/chunk_memory.h"
#include "server/store/chunk_store.h"

namespace hv::server {
namespace {

using base::Code;
using base::Status;

constexpr Model kModel = Model::k64K8Bit;

#define ASSERT_OK(expr)                   \
  do {                                    \
    ::base::Status s_ = (expr);           \
    ASSERT_TRUE(s_.ok()) << s_.message(); \
  } while (0)

// A code whose first `same` packed bytes are `base` and the others `salt`
// (never `base`, never 0 throughout, so never the identity).
SparseSegmented Code(int same, uint8_t salt, uint8_t base = 1) {
  const size_t size = static_cast<size_t>(OffsetsTotalByte(kModel));
  uint8_t* data = nullptr;
  PackedBytes bytes = NewPackedBytes(size, &data);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<int>(i) < same ? base : salt;
  auto code = SparseSegmented::FromPacked(kModel, bytes);
  EXPECT_TRUE(code.ok());
  return *code;
}

// A code of random offsets.
SparseSegmented RandomCode(std::mt19937_64& rng) {
  const size_t size = static_cast<size_t>(OffsetsTotalByte(kModel));
  uint8_t* data = nullptr;
  PackedBytes bytes = NewPackedBytes(size, &data);
  // Few distinct offsets per byte, so that random codes overlap a lot and
  // ties are common.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(1 + rng() % 3);
  auto code = SparseSegmented::FromPacked(kModel, bytes);
  EXPECT_TRUE(code.ok());
  return *code;
}

std::string Record(const SparseSegmented& code) {
  auto proto = code.ToProto(base::Context::Background());
  EXPECT_TRUE(proto.ok());
  std::string bytes;
  EXPECT_TRUE((*proto)->SerializeToString(&bytes));
  return bytes;
}

// A chunk under `key`; with a code it is searchable unless told otherwise.
PreparedChunk Chunk(uint64_t key, std::optional<SparseSegmented> code, const std::string& note = "",
                    int64_t expires = 0, bool searchable = true) {
  PreparedChunk chunk;
  chunk.stored.key = key;
  chunk.stored.id = "id " + std::to_string(key);
  chunk.stored.note = note;
  chunk.stored.expires = expires;
  if (code) chunk.stored.code = Record(*code);
  chunk.stored.searchable = code.has_value() && searchable;
  if (chunk.stored.searchable) chunk.code = code;
  return chunk;
}

Status CommitNow(ChunkMemory& memory, std::vector<PreparedChunk> batch) {
  return memory.Commit(std::move(batch)).get();
}

std::vector<uint64_t> Keys(const std::vector<NearHit>& hits) {
  std::vector<uint64_t> keys;
  for (const NearHit& hit : hits) keys.push_back(hit.key);
  return keys;
}

// A store in memory whose writes can be held at a gate or made to fail:
// what the committer does while a write is slow or refused.
class FakeStore final : public ChunkStore {
 public:
  struct Control {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;        // writes wait while set
    int fail_from = 1 << 30;  // writes from this one on (counted from 1) fail, changing nothing
    int entered = 0;          // writes begun
    std::vector<size_t> write_sizes;
    size_t applied = 0;  // puts of the writes that succeeded
  };

  explicit FakeStore(Control& control) : control_(control) {}

  base::StatusOr<std::optional<StoredChunk>> Get(uint64_t key) const override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chunks_.find(key);
    if (it == chunks_.end()) return std::optional<StoredChunk>();
    return std::optional<StoredChunk>(it->second);
  }

  Status Write(const std::vector<StoredChunk>& puts,
               const std::vector<uint64_t>& deletes) override {
    {
      std::unique_lock<std::mutex> lock(control_.mu);
      const int number = ++control_.entered;
      control_.write_sizes.push_back(puts.size());
      control_.cv.notify_all();
      control_.cv.wait(lock, [&] { return !control_.hold; });
      if (number >= control_.fail_from) return Status(Code::kInternal, "the disk said no");
      control_.applied += puts.size();
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (uint64_t key : deletes) chunks_.erase(key);
    for (const StoredChunk& chunk : puts) chunks_[chunk.key] = chunk;
    return base::OkStatus();
  }

  Status Scan(const std::function<Status(const StoredChunk&)>& visit) const override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [key, chunk] : chunks_) HV_RETURN_IF_ERROR(visit(chunk));
    return base::OkStatus();
  }

  base::StatusOr<std::vector<uint64_t>> RemoveExpired(int64_t now) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<uint64_t> removed;
    for (auto it = chunks_.begin(); it != chunks_.end();) {
      if (it->second.expires > 0 && it->second.expires <= now) {
        removed.push_back(it->first);
        it = chunks_.erase(it);
      } else {
        ++it;
      }
    }
    return removed;
  }

  base::StatusOr<StoreStats> Stats() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return StoreStats{static_cast<int64_t>(chunks_.size()), 0};
  }

  Status CheckIntegrity() const override { return base::OkStatus(); }

 private:
  Control& control_;
  mutable std::mutex mu_;
  std::map<uint64_t, StoredChunk> chunks_;
};

// Waits (bounded) until `entered` writes have begun.
bool WaitForWrites(FakeStore::Control& control, int entered) {
  std::unique_lock<std::mutex> lock(control.mu);
  return control.cv.wait_for(lock, std::chrono::seconds(10),
                             [&] { return control.entered >= entered; });
}

void Release(FakeStore::Control& control) {
  std::lock_guard<std::mutex> lock(control.mu);
  control.hold = false;
  control.cv.notify_all();
}

class ChunkMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("hv_chunk_memory_" + std::string(info->name()) + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Reopen();
  }
  void TearDown() override {
    memory_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Reopen() {
    memory_.reset();
    auto store = OpenSqliteStore(dir_.string(), SqliteOptions{/*synchronous=*/false});
    ASSERT_TRUE(store.ok()) << store.status().message();
    auto memory = ChunkMemory::Open(std::move(store).value(), kModel);
    ASSERT_TRUE(memory.ok()) << memory.status().message();
    memory_ = std::move(memory).value();
  }

  std::vector<NearHit> Near(const SparseSegmented& query, int k, int64_t now = 1) {
    auto hits = memory_->Near({query}, k, now);
    EXPECT_TRUE(hits.ok()) << hits.status().message();
    return hits.ok() ? *hits : std::vector<NearHit>{};
  }

  std::optional<StoredChunk> Lookup(uint64_t key, int64_t now = 1) {
    auto chunk = memory_->Lookup(key, now);
    EXPECT_TRUE(chunk.ok()) << chunk.status().message();
    return chunk.ok() ? *chunk : std::nullopt;
  }

  std::filesystem::path dir_;
  std::unique_ptr<ChunkMemory> memory_;
};

// The expected answer of a near search: live searchable chunks by overlap
// with the nearest query, then the one written first (`written`: each key's
// place in the order of writes).
std::vector<NearHit> Expected(const std::map<uint64_t, SparseSegmented>& live,
                              const std::map<uint64_t, int64_t>& written,
                              const std::vector<SparseSegmented>& queries, int k) {
  std::vector<NearHit> hits;
  for (const auto& [key, code] : live) {
    NearHit best{key, -1, -1};
    for (size_t q = 0; q < queries.size(); ++q) {
      int32_t overlap = *code.Overlap(queries[q]);
      if (overlap > best.overlap) best = {key, overlap, static_cast<int32_t>(q)};
    }
    hits.push_back(best);
  }
  std::sort(hits.begin(), hits.end(), [&written](const NearHit& a, const NearHit& b) {
    return a.overlap != b.overlap ? a.overlap > b.overlap : written.at(a.key) < written.at(b.key);
  });
  if (static_cast<int>(hits.size()) > k) hits.resize(k);
  return hits;
}

void ExpectSameHits(const std::vector<NearHit>& got, const std::vector<NearHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("hit " + std::to_string(i));
    EXPECT_EQ(got[i].key, want[i].key);
    EXPECT_EQ(got[i].overlap, want[i].overlap);
  }
}

TEST_F(ChunkMemoryTest, OverwriteSwitchesBetweenSearchableAndNot) {
  SparseSegmented a = Code(256, 0, 7), b = Code(256, 0, 9);
  ASSERT_OK(CommitNow(*memory_, {Chunk(5, a, "searchable")}));
  ASSERT_EQ(Keys(Near(a, 1)), std::vector<uint64_t>{5});

  // Replaced by a chunk whose code takes no part in search (a learner), then
  // by one without code: neither may still be found by the old code.
  for (bool with_code : {true, false}) {
    SCOPED_TRACE(with_code ? "unsearchable code" : "no code");
    ASSERT_OK(
        CommitNow(*memory_, {Chunk(5, with_code ? std::optional(a) : std::nullopt, "hidden", 0,
                                   /*searchable=*/false)}));
    EXPECT_TRUE(Near(a, 5).empty());
    EXPECT_EQ(Lookup(5)->note, "hidden");
    EXPECT_EQ(memory_->Counts(1)->searchable, 0);
    EXPECT_EQ(memory_->Counts(1)->chunks, 1);
  }

  // And back: searchable under its new code only.
  ASSERT_OK(CommitNow(*memory_, {Chunk(5, b, "again")}));
  std::vector<NearHit> hits = Near(b, 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].key, 5u);
  EXPECT_EQ(hits[0].overlap, 256);
  EXPECT_EQ(Near(a, 5)[0].overlap, 0);
  EXPECT_EQ(memory_->Counts(1)->searchable, 1);
}

TEST_F(ChunkMemoryTest, OneKeyTwiceInABatchOrAGroupKeepsTheLast) {
  SparseSegmented first = Code(256, 0, 3), second = Code(256, 0, 4), other = Code(256, 0, 5);
  // Twice in one batch (a PRODUCERS naming one chunk twice).
  ASSERT_OK(CommitNow(*memory_, {Chunk(8, first, "first"), Chunk(8, second, "second")}));
  EXPECT_EQ(Lookup(8)->note, "second");
  EXPECT_EQ(memory_->Counts(1)->searchable, 1);
  EXPECT_EQ(Near(first, 1)[0].overlap, 0);
  // The rows of later chunks still map to their own keys.
  ASSERT_OK(CommitNow(*memory_, {Chunk(9, other)}));
  EXPECT_EQ(Keys(Near(other, 1)), std::vector<uint64_t>{9});
  EXPECT_EQ(Keys(Near(second, 1)), std::vector<uint64_t>{8});

  // Twice in one group: batches queued behind a write in progress.
  FakeStore::Control control;
  memory_.reset();
  auto memory = ChunkMemory::Open(std::make_unique<FakeStore>(control), kModel);
  ASSERT_TRUE(memory.ok());
  memory_ = std::move(memory).value();
  control.hold = true;
  auto blocker = memory_->Commit({Chunk(1, other)});
  ASSERT_TRUE(WaitForWrites(control, 1));
  auto one = memory_->Commit({Chunk(8, first, "first")});
  auto two = memory_->Commit({Chunk(8, second, "second")});
  Release(control);
  ASSERT_OK(blocker.get());
  ASSERT_OK(one.get());
  ASSERT_OK(two.get());
  EXPECT_EQ(control.write_sizes, (std::vector<size_t>{1, 2}));  // the two in one transaction
  EXPECT_EQ(Lookup(8)->note, "second");
  EXPECT_EQ(Keys(Near(second, 1)), std::vector<uint64_t>{8});
  EXPECT_EQ(memory_->Counts(1)->searchable, 2);
}

TEST_F(ChunkMemoryTest, NearTiesGoToTheChunkWrittenFirst) {
  SparseSegmented query = Code(256, 0);
  // Written highest key first, so that the order of writes and key order
  // disagree.
  std::vector<PreparedChunk> batch;
  for (uint64_t key : {90, 70, 50, 30, 10}) batch.push_back(Chunk(key, Code(100, 2 + key % 7)));
  batch.push_back(Chunk(60, Code(200, 3)));
  // Keys above 2^63 are ordered as unsigned numbers.
  batch.push_back(Chunk(~0ull, Code(100, 4)));
  ASSERT_OK(CommitNow(*memory_, std::move(batch)));

  struct Case {
    int k;
    std::vector<uint64_t> keys;
  };
  const std::vector<Case> cases = {{1, {60}},
                                   {2, {60, 90}},
                                   {3, {60, 90, 70}},
                                   {6, {60, 90, 70, 50, 30, 10}},
                                   {1000, {60, 90, 70, 50, 30, 10, ~0ull}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("k " + std::to_string(c.k));
    EXPECT_EQ(Keys(Near(query, c.k)), c.keys);
  }
  // Several queries: a chunk scores its best overlap, reported with the
  // query that gave it.
  auto hits = memory_->Near({Code(0, 5), query}, 2, 1);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(Keys(*hits), (std::vector<uint64_t>{60, 10}));
  EXPECT_EQ((*hits)[0].attractor, 1);
  // The order of writes outlives a restart.
  Reopen();
  for (const Case& c : cases) {
    SCOPED_TRACE("after a restart, k " + std::to_string(c.k));
    EXPECT_EQ(Keys(Near(query, c.k)), c.keys);
  }
  // A chunk written again counts as written last.
  ASSERT_OK(CommitNow(*memory_, {Chunk(90, Code(100, 2 + 90 % 7))}));
  EXPECT_EQ(Keys(Near(query, 7)), (std::vector<uint64_t>{60, 70, 50, 30, 10, ~0ull, 90}));
}

TEST_F(ChunkMemoryTest, ExpiryHidesAtOnceAndTheCollectorDeletes) {
  SparseSegmented code = Code(256, 0, 6);
  ASSERT_OK(CommitNow(*memory_, {Chunk(1, code, "lasting"), Chunk(2, code, "brief", 100)}));
  EXPECT_EQ(Keys(Near(code, 5, 99)), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(Lookup(2, 99).has_value());
  EXPECT_EQ(memory_->Counts(99)->chunks, 2);
  EXPECT_EQ(memory_->Counts(99)->searchable, 2);
  // Counted as gone from its expiry on, searched for or not.
  EXPECT_EQ(memory_->Counts(100)->searchable, 1);

  // From its expiry second on, nothing returns it, before any collection.
  EXPECT_FALSE(Lookup(2, 100).has_value());
  EXPECT_EQ(Keys(Near(code, 5, 100)), std::vector<uint64_t>{1});
  EXPECT_EQ(memory_->Counts(100)->chunks, 1);
  EXPECT_EQ(memory_->Counts(100)->searchable, 1);
  EXPECT_EQ(memory_->store().Stats()->chunks, 2);  // still stored

  auto removed = memory_->Collect(100);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(memory_->store().Get(2)->has_value());
  EXPECT_EQ(memory_->store().Stats()->chunks, 1);

  // A chunk committed already expired is never found, even by a search
  // that comes before any collection.
  ASSERT_OK(CommitNow(*memory_, {Chunk(3, code, "late", 50)}));
  EXPECT_EQ(Keys(Near(code, 5, 100)), std::vector<uint64_t>{1});
  EXPECT_FALSE(Lookup(3, 100).has_value());
  // Rewriting an expired key with no expiry brings it back.
  ASSERT_OK(CommitNow(*memory_, {Chunk(2, code, "renewed")}));
  EXPECT_EQ(Keys(Near(code, 5, 100)), (std::vector<uint64_t>{1, 2}));
}

// Random writes, overwrites (with and without code) and expiries, checked
// against a model of what should be searchable after every step, then after
// a restart: the same answers from the rebuilt structures.
TEST_F(ChunkMemoryTest, NearMatchesAScanThroughRemovalsAndRestarts) {
  std::mt19937_64 rng(12345);
  std::map<uint64_t, SparseSegmented> live;  // searchable, not expired
  std::map<uint64_t, std::string> notes;     // every live chunk
  std::map<uint64_t, int64_t> written;       // each key's place in the order of writes
  int64_t tick = 0;
  int64_t now = 1000;
  std::vector<SparseSegmented> queries;
  for (int q = 0; q < 4; ++q) queries.push_back(RandomCode(rng));

  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (int k : {1, 3, 10, 200}) {
      SCOPED_TRACE("k " + std::to_string(k));
      ExpectSameHits(Near(queries[k % 4], k, now), Expected(live, written, {queries[k % 4]}, k));
      auto both = memory_->Near({queries[0], queries[1]}, k, now);
      ASSERT_TRUE(both.ok());
      ExpectSameHits(*both, Expected(live, written, {queries[0], queries[1]}, k));
    }
    auto counts = memory_->Counts(now);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->chunks, static_cast<int64_t>(notes.size()));
    EXPECT_EQ(counts->searchable, static_cast<int64_t>(live.size()));
    for (const auto& [key, note] : notes) {
      auto chunk = Lookup(key, now);
      ASSERT_TRUE(chunk.has_value()) << key;
      EXPECT_EQ(chunk->note, note);
    }
  };

  std::map<uint64_t, int64_t> expiring;  // key -> expiry, of live chunks
  for (int round = 0; round < 12; ++round) {
    std::vector<PreparedChunk> batch;
    for (int i = 0; i < 40; ++i) {
      uint64_t key = rng() % 150;  // overwrites are common
      std::string note = "r" + std::to_string(round) + "." + std::to_string(i);
      int kind = static_cast<int>(rng() % 6);
      int64_t expires = kind == 5 ? now + 1 + static_cast<int64_t>(rng() % 3) : 0;
      SparseSegmented code = RandomCode(rng);
      bool searchable = kind != 4;
      batch.push_back(Chunk(key, code, note, expires, searchable));
      live.erase(key);
      expiring.erase(key);
      written[key] = ++tick;
      if (searchable) live.emplace(key, code);
      if (expires != 0) expiring[key] = expires;
      notes[key] = note;
    }
    ASSERT_OK(CommitNow(*memory_, std::move(batch)));
    now += 1;
    for (auto it = expiring.begin(); it != expiring.end();) {
      if (it->second <= now) {
        live.erase(it->first);
        notes.erase(it->first);
        it = expiring.erase(it);
      } else {
        ++it;
      }
    }
    if (round % 3 == 2) {
      ASSERT_TRUE(memory_->Collect(now).ok());
    }
    check("round " + std::to_string(round));
    if (round % 4 == 3) {
      Reopen();
      check("restart after round " + std::to_string(round));
    }
  }
}

TEST_F(ChunkMemoryTest, AFailedCommitReachesEveryWaiterAndChangesNothing) {
  FakeStore::Control control;
  memory_.reset();
  auto memory = ChunkMemory::Open(std::make_unique<FakeStore>(control), kModel);
  ASSERT_TRUE(memory.ok());
  memory_ = std::move(memory).value();
  SparseSegmented kept = Code(256, 0, 2), lost = Code(256, 0, 3);
  ASSERT_OK(CommitNow(*memory_, {Chunk(1, kept, "kept")}));

  // Three batches queue behind a held write, then all fail in one group.
  control.hold = true;
  auto blocker = memory_->Commit({Chunk(2, kept, "blocker")});
  ASSERT_TRUE(WaitForWrites(control, 2));
  std::vector<std::future<Status>> waiting;
  waiting.push_back(memory_->Commit({Chunk(1, lost, "overwrite")}));
  waiting.push_back(memory_->Commit({Chunk(3, lost, "new"), Chunk(4, std::nullopt, "no code")}));
  waiting.push_back(memory_->Commit({Chunk(5, lost, "new", 10)}));
  {
    // The blocker passes; the group behind it fails.
    std::lock_guard<std::mutex> lock(control.mu);
    control.fail_from = 3;
  }
  Release(control);
  ASSERT_OK(blocker.get());
  for (size_t i = 0; i < waiting.size(); ++i) {
    SCOPED_TRACE("batch " + std::to_string(i));
    ASSERT_EQ(waiting[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Status status = waiting[i].get();
    EXPECT_EQ(status.code(), Code::kInternal);
    EXPECT_NE(status.message().find("the disk said no"), std::string::npos);
  }
  EXPECT_EQ(control.write_sizes, (std::vector<size_t>{1, 1, 4}));  // one transaction for the three
  EXPECT_EQ(Lookup(1)->note, "kept");
  EXPECT_FALSE(Lookup(3).has_value());
  EXPECT_EQ(Keys(Near(lost, 5)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Near(lost, 1)[0].overlap, 0);
  EXPECT_EQ(memory_->Counts(1)->chunks, 2);
  EXPECT_EQ(memory_->Counts(1)->searchable, 2);

  // The memory goes on once the store does.
  {
    std::lock_guard<std::mutex> lock(control.mu);
    control.fail_from = 1 << 30;
  }
  ASSERT_OK(CommitNow(*memory_, {Chunk(3, lost, "new")}));
  EXPECT_EQ(Keys(Near(lost, 1)), std::vector<uint64_t>{3});
}

TEST_F(ChunkMemoryTest, DestructionFinishesQueuedBatches) {
  FakeStore::Control control;
  memory_.reset();
  auto memory = ChunkMemory::Open(std::make_unique<FakeStore>(control), kModel);
  ASSERT_TRUE(memory.ok());
  control.hold = true;
  std::vector<std::future<Status>> waiting;
  waiting.push_back((*memory)->Commit({Chunk(1, Code(256, 0, 2))}));
  ASSERT_TRUE(WaitForWrites(control, 1));
  for (uint64_t key = 2; key <= 6; ++key)
    waiting.push_back((*memory)->Commit({Chunk(key, std::nullopt)}));

  std::atomic<bool> destroyed{false};
  std::thread closer([&] {
    memory->reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed);  // waits for the held write
  Release(control);
  closer.join();
  for (auto& done : waiting) {
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
  }
  EXPECT_EQ(control.applied, 6u);
}

TEST_F(ChunkMemoryTest, AcknowledgedWritesSurviveARestart) {
  // Everything acknowledged before the destructor is in the store after.
  std::vector<std::future<Status>> waiting;
  for (uint64_t key = 1; key <= 50; ++key)
    waiting.push_back(memory_->Commit({Chunk(key, Code(256, 0, key % 200 + 2))}));
  memory_.reset();
  for (auto& done : waiting) ASSERT_OK(done.get());
  Reopen();
  EXPECT_EQ(memory_->Counts(1)->chunks, 50);
  EXPECT_EQ(memory_->Counts(1)->searchable, 50);
}

// Writers, readers, searches and the collector at once; then every key
// holds the last write of the one thread that writes it, and the search
// structures agree with the store.
TEST_F(ChunkMemoryTest, ThreadsAtOnceEndInTheStateOfTheirLastWrites) {
  constexpr int kWriters = 6;
  constexpr int kKeysPerWriter = 12;
  constexpr int kWrites = 60;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::map<uint64_t, std::pair<std::string, std::optional<SparseSegmented>>>> last(
      kWriters);

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(w);
      for (int i = 0; i < kWrites; ++i) {
        std::vector<PreparedChunk> batch;
        std::map<uint64_t, std::pair<std::string, std::optional<SparseSegmented>>> wrote;
        int n = 1 + static_cast<int>(rng() % 4);
        for (int j = 0; j < n; ++j) {
          uint64_t key = static_cast<uint64_t>(w * 1000 + rng() % kKeysPerWriter);
          std::string note = std::to_string(w) + ":" + std::to_string(i) + ":" + std::to_string(j);
          std::optional<SparseSegmented> code;
          if (rng() % 4 != 0) code = RandomCode(rng);
          // Some expire long after the test's clock ends: kept.
          batch.push_back(Chunk(key, code, note, rng() % 5 == 0 ? 1000000 : 0));
          wrote[key] = {note, code};
        }
        if (!CommitNow(*memory_, std::move(batch)).ok()) ++failures;
        for (auto& [key, value] : wrote) last[w][key] = value;
      }
    });
  }
  // Chunks that expire while the threads run, for the collector to take.
  ASSERT_OK(
      CommitNow(*memory_, {Chunk(7777, Code(256, 0, 9), "", 5), Chunk(7778, std::nullopt, "", 5)}));
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(100 + r);
      while (!stop) {
        auto hits = memory_->Near({RandomCode(rng)}, 1 + static_cast<int>(rng() % 20), 10);
        if (!hits.ok()) ++failures;
        auto chunk = memory_->Lookup(
            static_cast<uint64_t>((rng() % kWriters) * 1000 + rng() % kKeysPerWriter), 10);
        if (!chunk.ok()) ++failures;
        if (!memory_->Counts(10).ok()) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      if (!memory_->Collect(10).ok()) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures, 0);

  auto verify = [&](const std::string& when) {
    SCOPED_TRACE(when);
    std::map<uint64_t, SparseSegmented> live;
    int64_t chunks = 0;
    for (int w = 0; w < kWriters; ++w) {
      for (const auto& [key, value] : last[w]) {
        ++chunks;
        auto chunk = Lookup(key, 10);
        ASSERT_TRUE(chunk.has_value()) << key;
        EXPECT_EQ(chunk->note, value.first);
        if (value.second) live.emplace(key, *value.second);
      }
    }
    EXPECT_FALSE(Lookup(7777, 10).has_value());
    EXPECT_EQ(memory_->Counts(10)->chunks, chunks);
    EXPECT_EQ(memory_->Counts(10)->searchable, static_cast<int64_t>(live.size()));
    // Writers raced, so the order of writes among them is not known here:
    // the overlaps must be the scan's, the chunk itself first.
    std::map<uint64_t, int64_t> any_order;
    for (const auto& [key, code] : live) any_order[key] = 0;
    for (const auto& [key, code] : live) {
      std::vector<NearHit> got = Near(code, 3, 10), want = Expected(live, any_order, {code}, 3);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(got[0].key, key);
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].overlap, want[i].overlap);
    }
  };
  verify("after the threads");
  Reopen();
  verify("after a restart");
  EXPECT_FALSE(memory_->store().Get(7777)->has_value());
}

}  // namespace
}  // namespace hv::server

namespace hv::server {
namespace {

// An update that appends `mark` to the note the store holds.
PreparedChunk Append(uint64_t key, const std::string& mark) {
  PreparedChunk chunk = Chunk(key, std::nullopt);
  chunk.update = [mark](const std::optional<StoredChunk>& current, PreparedChunk& self) {
    if (!current) return Status(Code::kNotFound, "nothing to update");
    if (mark == "fail") return Status(Code::kInvalidArgument, "refused");
    self.stored.note = current->note + mark;
    return base::OkStatus();
  };
  return chunk;
}

TEST_F(ChunkMemoryTest, UpdatesReadWhatWasCommittedBeforeThemAndLoseNothing) {
  FakeStore::Control control;
  memory_.reset();
  auto memory = ChunkMemory::Open(std::make_unique<FakeStore>(control), kModel);
  ASSERT_TRUE(memory.ok());
  memory_ = std::move(memory).value();
  ASSERT_OK(CommitNow(*memory_, {Chunk(5, std::nullopt, "")}));

  // Updates queued behind a held write commit in one group: each reads
  // the one before it, and one that fails fails its own batch alone.
  control.hold = true;
  auto blocker = memory_->Commit({Chunk(1, std::nullopt)});
  ASSERT_TRUE(WaitForWrites(control, 2));
  auto a = memory_->Commit({Append(5, "a")});
  auto refused = memory_->Commit({Append(5, "fail")});
  auto b = memory_->Commit({Append(5, "b"), Chunk(6, std::nullopt, "beside")});
  auto missing = memory_->Commit({Append(7, "c")});
  Release(control);
  ASSERT_OK(blocker.get());
  ASSERT_OK(a.get());
  EXPECT_EQ(refused.get().code(), Code::kInvalidArgument);
  ASSERT_OK(b.get());
  EXPECT_EQ(missing.get().code(), Code::kNotFound);
  auto five = memory_->Lookup(5, 1);
  ASSERT_TRUE(five.ok() && five->has_value());
  EXPECT_EQ((*five)->note, "ab");
  auto seven = memory_->Lookup(7, 1);
  ASSERT_TRUE(seven.ok());
  EXPECT_FALSE(seven->has_value());

  // Threads updating one chunk at once: every update lands once.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(
            CommitNow(*memory_, {Append(6, std::string(1, static_cast<char>('0' + t)))}).ok());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  auto six = memory_->Lookup(6, 1);
  ASSERT_TRUE(six.ok() && six->has_value());
  EXPECT_EQ((*six)->note.size(), std::string("beside").size() + kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::count((*six)->note.begin(), (*six)->note.end(), '0' + t), kEach);
  }
}

TEST_F(ChunkMemoryTest, DomainKeysFollowWritesExpiryAndRestarts) {
  // Chunks named as the server names them: their ids are sparkles of a
  // domain, which a restart reads back from the ids' records.
  const Domain ten = Domain::ByName("ten"), twenty = Domain::ByName("twenty");
  std::map<uint64_t, uint64_t> keys;  // chunk number -> its key
  auto in = [&](uint64_t n, const Domain& domain, int64_t expires = 0, bool code = true) {
    auto id = Sparkle::FromDomainPod(kModel, domain, Pod::BySeed(n));
    EXPECT_TRUE(id.ok());
    PreparedChunk chunk =
        Chunk(id->StableHash(), code ? std::optional(id->Core()) : std::nullopt, "", expires);
    auto record = id->ToProto(base::Context::Background());
    EXPECT_TRUE(record.ok() && (*record)->SerializeToString(&chunk.stored.id));
    chunk.domain = domain.ID();
    keys[n] = chunk.stored.key;
    return chunk;
  };
  auto numbers = [&](const std::vector<std::pair<uint64_t, int64_t>>& found) {
    std::vector<uint64_t> out;
    for (const auto& [key, seq] : found) {
      for (const auto& [n, k] : keys) {
        if (k == key) out.push_back(n);
      }
    }
    return out;
  };
  ASSERT_OK(CommitNow(*memory_, {in(3, ten), in(1, ten), in(2, twenty), in(4, ten, 5)}));
  ASSERT_OK(CommitNow(*memory_, {in(5, ten), in(9, ten, 0, /*code=*/false)}));
  EXPECT_EQ(numbers(memory_->DomainKeys(ten.ID(), 1)), (std::vector<uint64_t>{3, 1, 4, 5}));
  EXPECT_EQ(numbers(memory_->DomainKeys(ten.ID(), 5)), (std::vector<uint64_t>{3, 1, 5}));
  EXPECT_EQ(numbers(memory_->DomainKeys(twenty.ID(), 1)), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(memory_->DomainKeys(Domain::ByName("none").ID(), 1).empty());
  // A chunk written again counts as written last, after a restart too.
  ASSERT_OK(CommitNow(*memory_, {in(3, ten)}));
  EXPECT_EQ(numbers(memory_->DomainKeys(ten.ID(), 5)), (std::vector<uint64_t>{1, 5, 3}));
  Reopen();
  EXPECT_EQ(numbers(memory_->DomainKeys(ten.ID(), 1)), (std::vector<uint64_t>{1, 4, 5, 3}));
  EXPECT_EQ(numbers(memory_->DomainKeys(twenty.ID(), 1)), (std::vector<uint64_t>{2}));
}

}  // namespace
}  // namespace hv::server
