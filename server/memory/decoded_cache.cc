#include "server/memory/decoded_cache.h"

#include <unordered_set>

namespace hv::server {

std::shared_ptr<const DecodedChunk> DecodedCache::Find(uint64_t key, int64_t seq) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second->seq != seq) return nullptr;
  return it->second;
}

void DecodedCache::Put(uint64_t key, std::shared_ptr<const DecodedChunk> entry) {
  if (entry == nullptr || entry->bytes > capacity_) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, added] = entries_.try_emplace(key, entry);
  if (!added) {
    bytes_ -= it->second->bytes;
    it->second = std::move(entry);
  }
  bytes_ += it->second->bytes;
  order_.push_back(key);
  // A key put again stays in `order_` from its first time too; dropping it
  // by that older place only makes it leave a little early.
  while (bytes_ > capacity_ && !order_.empty()) {
    auto oldest = entries_.find(order_.front());
    order_.pop_front();
    if (oldest == entries_.end()) continue;
    bytes_ -= oldest->second->bytes;
    entries_.erase(oldest);
  }
  // Stale places pile up when the same keys are put over and over: keep
  // each live key once, at its latest place.
  if (order_.size() > 2 * entries_.size() + 1024) {
    std::unordered_set<uint64_t> seen;
    std::deque<uint64_t> live;
    for (auto k = order_.rbegin(); k != order_.rend(); ++k) {
      if (entries_.count(*k) != 0 && seen.insert(*k).second) live.push_front(*k);
    }
    order_ = std::move(live);
  }
}

size_t DecodedCache::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

}  // namespace hv::server
