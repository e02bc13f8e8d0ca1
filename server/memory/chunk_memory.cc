// Why one committer: durability costs an fsync per transaction, and an fsync
// costs the same for one chunk as for a thousand. Writers queue their
// batches; the committer writes everything waiting in one transaction, then
// applies it to the search structures, then answers each writer. Throughput
// grows with the number of writers instead of being one fsync per chunk.
//
// The search structures mirror the store: an immutable SearchIndex of the
// searchable codes (adds and removals make a new value that shares the
// unchanged chunks) and row_keys_, the key of each row. Row order is the
// order of writes; answers do not depend on it, since ties go to the lower
// key.
#include "server/memory/chunk_memory.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "hv/batch/block.h"
#include "hv/core/parallel.h"
#include "hv/records/reader.h"

namespace hv::server {

namespace {

// The most chunks one transaction gathers.
constexpr size_t kMostChunksPerCommit = 4096;

bool Expired(int64_t expires, int64_t now) { return expires != 0 && expires <= now; }

base::StatusOr<SparseSegmented> CodeOf(const StoredChunk& chunk, Model model) {
  HV_ASSIGN_OR_RETURN(auto record, UnmarshalHyperBinaryProto(chunk.code));
  HV_ASSIGN_OR_RETURN(HyperBinaryPtr vector,
                      UnloadHyperBinary(base::Context::Background(), record.get()));
  if (vector->Model() != model) {
    return HV_ERROR(base::Code::kDataLoss,
                    "stored chunk %016llx: code of model %s in a memory of %s",
                    static_cast<unsigned long long>(chunk.key), ModelName(vector->Model()).c_str(),
                    ModelName(model).c_str());
  }
  return vector->Core();
}

// The id of the domain of a stored id: ids are sparkles, whose records name
// their domain. The memory does not rely on ids otherwise (a reader
// decodes them, and reports a damaged one): an id that does not decode is
// in no domain.
std::optional<uint64_t> DomainOfId(const std::string& id) {
  orvane::api::HyperBinaryProto record;
  if (!record.ParseFromString(id)) return std::nullopt;
  auto domain = UnloadDomain(base::Context::Background(), &record.domain());
  if (!domain.ok()) return std::nullopt;
  return domain->ID();
}

}  // namespace

base::StatusOr<std::unique_ptr<ChunkMemory>> ChunkMemory::Open(std::unique_ptr<ChunkStore> store,
                                                               Model model) {
  // The store is read in one pass that keeps the code records; decoding
  // them (for a named vector, drawing its offsets again) is most of a
  // restart's work and runs on every core.
  struct Row {
    int64_t seq;
    uint64_t key;
    std::string record;
  };
  std::vector<Row> rows_read;
  std::unordered_map<uint64_t, Entry> entries;
  std::unordered_map<uint64_t, std::unordered_set<uint64_t>> by_domain;
  std::multimap<int64_t, uint64_t> expiries;
  int64_t last_seq = 0;
  HV_RETURN_IF_ERROR(store->Scan([&](const StoredChunk& chunk) -> base::Status {
    Entry entry{chunk.expires, chunk.searchable && !chunk.code.empty(), !chunk.code.empty(),
                DomainOfId(chunk.id), chunk.seq};
    if (entry.has_code && entry.domain) by_domain[*entry.domain].insert(chunk.key);
    last_seq = std::max(last_seq, chunk.seq);
    if (entry.searchable) rows_read.push_back({chunk.seq, chunk.key, chunk.code});
    entries.emplace(chunk.key, entry);
    if (chunk.expires != 0) expiries.emplace(chunk.expires, chunk.key);
    return base::OkStatus();
  }));
  // Rows in the order they were written, as they were before the restart.
  std::sort(rows_read.begin(), rows_read.end(), [](const Row& a, const Row& b) {
    return a.seq != b.seq ? a.seq < b.seq : a.key < b.key;
  });
  std::vector<std::string> records;
  std::vector<uint64_t> keys;
  records.reserve(rows_read.size());
  keys.reserve(rows_read.size());
  for (Row& row : rows_read) {
    records.push_back(std::move(row.record));
    keys.push_back(row.key);
  }
  rows_read = {};
  const int threads =
      static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 16));
  std::vector<std::optional<SparseSegmented>> decoded(records.size());
  std::vector<base::Status> failures(
      static_cast<size_t>(PartCount(static_cast<int64_t>(records.size()), threads)));
  ForEachPart(static_cast<int64_t>(records.size()), threads,
              [&](int64_t part, int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i) {
                  StoredChunk chunk;
                  chunk.key = keys[i];
                  chunk.code = std::move(records[i]);
                  auto code = CodeOf(chunk, model);
                  if (!code.ok()) {
                    failures[part] = base::Status(base::Code::kDataLoss,
                                                  "loading the store: " + code.status().message());
                    return;
                  }
                  decoded[i] = *std::move(code);
                }
              });
  for (const base::Status& failure : failures) HV_RETURN_IF_ERROR(failure);
  records = {};
  std::vector<SparseSegmented> codes;
  codes.reserve(decoded.size());
  for (auto& code : decoded) codes.push_back(*std::move(code));
  decoded = {};
  HV_ASSIGN_OR_RETURN(Block rows, codes.empty() ? Block::Empty(model) : Block::FromVectors(codes));
  codes.clear();
  HV_ASSIGN_OR_RETURN(SearchIndex index, SearchIndex::Build(rows, threads));
  std::unique_ptr<ChunkMemory> memory(new ChunkMemory(std::move(store), model, std::move(index)));
  memory->row_keys_ = std::move(keys);
  memory->entries_ = std::move(entries);
  memory->expiries_ = std::move(expiries);
  memory->by_domain_ = std::move(by_domain);
  memory->next_seq_ = last_seq + 1;
  memory->committer_ = std::thread([m = memory.get()] { m->CommitLoop(); });
  memory->settler_ = std::thread([m = memory.get()] { m->SettleLoop(); });
  return memory;
}

ChunkMemory::~ChunkMemory() {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  if (committer_.joinable()) committer_.join();
  {
    std::lock_guard<std::mutex> lock(settle_mu_);
    settle_stopping_ = true;
  }
  settle_cv_.notify_all();
  if (settler_.joinable()) settler_.join();
}

void ChunkMemory::SettleLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(settle_mu_);
      settle_cv_.wait(lock, [&] { return settle_stopping_ || settle_due_; });
      if (settle_stopping_) return;
      settle_due_ = false;
    }
    SearchIndex current = [&] {
      std::shared_lock<std::shared_mutex> lock(mu_);
      return index_;
    }();
    if (current.tail() < kTailRows) continue;
    // The tail is indexed outside every lock; the chunks are grafted onto
    // whatever the index has become meanwhile. A graft that no longer fits
    // (the index was compacted meanwhile) is dropped: the tail stays
    // scanned until the next round.
    auto settled = current.Settled(1);
    if (!settled.ok()) continue;
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto grafted = index_.Graft(*settled);
    if (grafted.ok()) index_ = *std::move(grafted);
  }
}

base::StatusOr<std::optional<StoredChunk>> ChunkMemory::Lookup(uint64_t key, int64_t now) const {
  HV_ASSIGN_OR_RETURN(std::optional<StoredChunk> chunk, store_->Get(key));
  if (chunk && Expired(chunk->expires, now)) chunk.reset();
  return chunk;
}

std::future<base::Status> ChunkMemory::Commit(std::vector<PreparedChunk> batch) {
  Pending pending{std::move(batch), {}};
  std::future<base::Status> done = pending.done.get_future();
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    if (stopping_) {
      pending.done.set_value(base::Status(base::Code::kUnavailable, "the memory is closing"));
      return done;
    }
    queue_.push_back(std::move(pending));
  }
  queue_cv_.notify_one();
  return done;
}

void ChunkMemory::CommitLoop() {
  for (;;) {
    std::vector<Pending> group;
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to do
      size_t chunks = 0;
      while (!queue_.empty() &&
             (group.empty() || chunks + queue_.front().batch.size() <= kMostChunksPerCommit)) {
        chunks += queue_.front().batch.size();
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    ApplyUpdates(group);
    if (group.empty()) continue;
    std::vector<StoredChunk> puts;
    for (Pending& p : group) {
      for (PreparedChunk& c : p.batch) {
        c.stored.seq = next_seq_++;
        puts.push_back(c.stored);
      }
    }
    base::Status status = store_->Write(puts, {});
    if (status.ok()) {
      std::unique_lock<std::shared_mutex> lock(mu_);
      // The store holds the group; when the search structures cannot take
      // it (out of memory), the writers hear so rather than a search
      // silently missing their chunks.
      status = ApplyLocked(group);
    }
    for (Pending& p : group) p.done.set_value(status);
  }
}

void ChunkMemory::ApplyUpdates(std::vector<Pending>& group) {
  // What the batches before this one write, by key: an update reads the
  // latest of them, else the store. Pointers into the batches stay valid
  // while the batches move, since a vector's elements move with its buffer.
  std::unordered_map<uint64_t, const StoredChunk*> written;
  std::vector<Pending> kept;
  kept.reserve(group.size());
  for (Pending& p : group) {
    base::Status status;
    std::unordered_map<uint64_t, const StoredChunk*> mine;
    for (PreparedChunk& chunk : p.batch) {
      const uint64_t key = chunk.stored.key;
      if (chunk.update) {
        std::optional<StoredChunk> current;
        if (auto it = mine.find(key); it != mine.end()) {
          current = *it->second;
        } else if (auto at = written.find(key); at != written.end()) {
          current = *at->second;
        } else {
          auto stored = store_->Get(key);
          if (!stored.ok()) {
            status = stored.status();
            break;
          }
          current = *std::move(stored);
        }
        status = chunk.update(current, chunk);
        if (!status.ok()) break;
      }
      mine[key] = &chunk.stored;
    }
    if (!status.ok()) {
      p.done.set_value(status);
      continue;
    }
    for (const auto& [key, chunk] : mine) written[key] = chunk;
    kept.push_back(std::move(p));
  }
  group = std::move(kept);
}

std::vector<std::pair<uint64_t, int64_t>> ChunkMemory::DomainKeys(uint64_t domain,
                                                                  int64_t now) const {
  std::vector<std::pair<uint64_t, int64_t>> found;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = by_domain_.find(domain);
    if (it == by_domain_.end()) return {};
    found.reserve(it->second.size());
    for (uint64_t key : it->second) {
      const Entry& entry = entries_.at(key);
      if (!Expired(entry.expires, now)) found.emplace_back(key, entry.seq);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return found;
}

base::StatusOr<SearchIndex> ChunkMemory::WithoutRowsLocked(const std::vector<uint64_t>& keys,
                                                           std::vector<bool>& drop) const {
  drop.clear();
  std::unordered_set<uint64_t> searchable;
  for (uint64_t key : keys) {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.searchable) searchable.insert(key);
  }
  if (searchable.empty()) return index_;
  // One pass over the rows and one Remove for all of them: removing row by
  // row would copy the index's marks once per key.
  drop.assign(row_keys_.size(), false);
  std::vector<int64_t> rows;
  for (size_t r = 0; r < row_keys_.size(); ++r) {
    if (searchable.count(row_keys_[r]) != 0) {
      drop[r] = true;
      rows.push_back(static_cast<int64_t>(r));
    }
  }
  if (rows.empty()) return index_;
  return index_.Remove(rows);
}

void ChunkMemory::EraseLocked(const std::vector<uint64_t>& keys, const std::vector<bool>& drop) {
  if (!drop.empty()) {
    size_t kept = 0;
    for (size_t r = 0; r < row_keys_.size(); ++r) {
      if (!drop[r]) row_keys_[kept++] = row_keys_[r];
    }
    row_keys_.resize(kept);
  }
  for (uint64_t key : keys) {
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    if (it->second.has_code && it->second.domain) {
      auto domain = by_domain_.find(*it->second.domain);
      if (domain != by_domain_.end()) {
        domain->second.erase(key);
        if (domain->second.empty()) by_domain_.erase(domain);
      }
    }
    if (it->second.expires != 0) {
      auto range = expiries_.equal_range(it->second.expires);
      for (auto e = range.first; e != range.second; ++e) {
        if (e->second == key) {
          expiries_.erase(e);
          break;
        }
      }
    }
    entries_.erase(it);
  }
}

base::Status ChunkMemory::ForgetLocked(const std::vector<uint64_t>& keys) {
  std::vector<bool> drop;
  HV_ASSIGN_OR_RETURN(SearchIndex index, WithoutRowsLocked(keys, drop));
  index_ = std::move(index);
  EraseLocked(keys, drop);
  return base::OkStatus();
}

base::Status ChunkMemory::ApplyLocked(const std::vector<Pending>& group) {
  // The last chunk of each key, in the order keys first appear.
  std::unordered_map<uint64_t, const PreparedChunk*> last;
  std::vector<uint64_t> keys;
  for (const Pending& p : group) {
    for (const PreparedChunk& chunk : p.batch) {
      auto [it, added] = last.emplace(chunk.stored.key, &chunk);
      if (added) {
        keys.push_back(chunk.stored.key);
      } else {
        it->second = &chunk;
      }
    }
  }
  // New rows go in the order of their writes (their seq), as a restart
  // would lay them out.
  std::sort(keys.begin(), keys.end(),
            [&last](uint64_t a, uint64_t b) { return last[a]->stored.seq < last[b]->stored.seq; });
  // Every step that can fail comes before the first change.
  std::vector<bool> drop;
  HV_ASSIGN_OR_RETURN(SearchIndex index, WithoutRowsLocked(keys, drop));
  std::vector<SparseSegmented> codes;
  std::vector<uint64_t> code_keys;
  for (uint64_t key : keys) {
    const PreparedChunk& chunk = *last[key];
    if (chunk.code) {
      codes.push_back(*chunk.code);
      code_keys.push_back(key);
    }
  }
  if (!codes.empty()) {
    HV_ASSIGN_OR_RETURN(Block rows, Block::FromVectors(codes));
    HV_ASSIGN_OR_RETURN(index, index.Add(rows, 1, Indexing::kLater));
  }
  index_ = std::move(index);
  EraseLocked(keys, drop);
  row_keys_.insert(row_keys_.end(), code_keys.begin(), code_keys.end());
  for (uint64_t key : keys) {
    const StoredChunk& stored = last[key]->stored;
    entries_[key] = Entry{stored.expires, last[key]->code.has_value(), !stored.code.empty(),
                          last[key]->domain, stored.seq};
    if (!stored.code.empty() && last[key]->domain) by_domain_[*last[key]->domain].insert(key);
    if (stored.expires != 0) expiries_.emplace(stored.expires, key);
  }
  if (index_.tail() >= kTailRows) {
    std::lock_guard<std::mutex> lock(settle_mu_);
    settle_due_ = true;
    settle_cv_.notify_one();
  }
  return base::OkStatus();
}

base::Status ChunkMemory::HideExpiredLocked(int64_t now) {
  std::vector<uint64_t> keys;
  for (auto it = expiries_.begin(); it != expiries_.end() && it->first <= now; ++it) {
    keys.push_back(it->second);
  }
  if (keys.empty()) return base::OkStatus();
  return ForgetLocked(keys);
}

base::StatusOr<std::vector<NearHit>> ChunkMemory::Near(const std::vector<SparseSegmented>& queries,
                                                       int k, int64_t now) {
  if (k <= 0 || queries.empty()) return std::vector<NearHit>{};
  // Expired chunks leave the search structures before anything is ranked,
  // checked again under the lock the search holds: a commit may bring a
  // chunk that has already expired between the two.
  std::shared_lock<std::shared_mutex> lock(mu_);
  while (ExpiryDueLocked(now)) {
    lock.unlock();
    {
      std::unique_lock<std::shared_mutex> write(mu_);
      HV_RETURN_IF_ERROR(HideExpiredLocked(now));
    }
    lock.lock();
  }
  // Rows follow the order of writes, so the index's own order (higher
  // overlap, then the lower row) is the answer's: no second pass.
  std::unordered_map<uint64_t, NearHit> best;
  for (size_t q = 0; q < queries.size(); ++q) {
    if (queries[q].Model() != model_) return ModelMismatchError(model_, queries[q].Model());
    HV_ASSIGN_OR_RETURN(Block query, Block::FromVectors(std::vector<SparseSegmented>{queries[q]}));
    HV_ASSIGN_OR_RETURN(TopKResult top, index_.TopK(query, k));
    for (int64_t i = 0; i < top.k; ++i) {
      const int64_t row = top.indices[i];
      if (row < 0) break;
      NearHit hit{row_keys_[row], top.scores[i], static_cast<int32_t>(q), row};
      auto [it, added] = best.emplace(hit.key, hit);
      if (!added && hit.overlap > it->second.overlap) it->second = hit;
    }
  }
  std::vector<NearHit> merged;
  merged.reserve(best.size());
  for (const auto& [key, hit] : best) merged.push_back(hit);
  std::sort(merged.begin(), merged.end(), [](const NearHit& a, const NearHit& b) {
    return a.overlap != b.overlap ? a.overlap > b.overlap : a.row < b.row;
  });
  if (static_cast<int64_t>(merged.size()) > k) merged.resize(k);
  return merged;
}

base::StatusOr<int64_t> ChunkMemory::Collect(int64_t now) {
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    HV_RETURN_IF_ERROR(HideExpiredLocked(now));
  }
  HV_ASSIGN_OR_RETURN(std::vector<uint64_t> removed, store_->RemoveExpired(now));
  return static_cast<int64_t>(removed.size());
}

base::StatusOr<MemoryCounts> ChunkMemory::Counts(int64_t now) const {
  MemoryCounts counts;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    // Chunks expired but not yet taken out count as gone, as they are to
    // every reader.
    int64_t expired = 0, expired_searchable = 0;
    for (auto it = expiries_.begin(); it != expiries_.end() && it->first <= now; ++it) {
      ++expired;
      auto entry = entries_.find(it->second);
      if (entry != entries_.end() && entry->second.searchable) ++expired_searchable;
    }
    counts.chunks = static_cast<int64_t>(entries_.size()) - expired;
    counts.searchable = index_.count() - expired_searchable;
    counts.index_bytes = static_cast<int64_t>(index_.IndexBytes() + index_.RowBytes());
  }
  HV_ASSIGN_OR_RETURN(StoreStats stats, store_->Stats());
  counts.store_bytes = stats.bytes_on_disk;
  return counts;
}

}  // namespace hv::server
