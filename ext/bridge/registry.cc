/*
 * Keeps the handle table behind the registry. Register inserts an object under the next counter
 * value, and IncRef and DecRef change its count under the exclusive lock. The DecRef that reaches
 * zero erases the entry. Lookup and NumHandles take only the shared lock. Trace lines are written
 * after the lock is released, so writing to stderr never holds up the table.
 */
#include "ext/bridge/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ext {

HandleRegistry& HandleRegistry::Instance() {
  // The registry is allocated and never deleted, so no exit-time destructor runs on it.
  static HandleRegistry* registry = new HandleRegistry();  // lives as long as the process
  return *registry;
}

HandleRegistry::HandleRegistry() {
  const char* trace = std::getenv("HV_TRACE_HANDLES");
  // Any non-empty value turns tracing on, so even "0" enables it.
  trace_ = trace != nullptr && trace[0] != '\0';
}

void HandleRegistry::Trace(const char* event, int64_t handle, const Kind* kind,
                           int64_t count) const {
  std::fprintf(stderr, "hv-registry: %s handle=%lld kind=%s count=%lld\n", event,
               static_cast<long long>(handle), kind ? kind->name : "?",
               static_cast<long long>(count));
}

int64_t HandleRegistry::Register(std::shared_ptr<void> object, const Kind* kind) {
  if (object == nullptr) return kNoObject;
  int64_t handle;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    // The counter is incremented before use, so the first handle is 1. Because it only grows, an
    // erased handle is never issued again.
    handle = ++last_handle_;
    entries_.emplace(handle, Entry{std::move(object), kind, 0});
  }
  if (trace_) Trace("register", handle, kind, 0);
  return handle;
}

void HandleRegistry::IncRef(int64_t handle) {
  if (handle <= 0) return;
  const Kind* kind = nullptr;
  int64_t count = 0;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return;
    count = ++it->second.count;
    kind = it->second.kind;
  }
  if (trace_) Trace("incref", handle, kind, count);
}

HandleRegistry::DecRefResult HandleRegistry::DecRef(int64_t handle) {
  if (handle <= 0) return DecRefResult::kIgnored;
  std::shared_ptr<void> released;  // dropped outside the lock
  const Kind* kind = nullptr;
  int64_t count = 0;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return DecRefResult::kIgnored;
    // A handle still at 0, registered but never IncRef'd, is neither decremented nor erased; the
    // caller decides how to report it.
    if (it->second.count <= 0) return DecRefResult::kBelowZero;
    count = --it->second.count;
    kind = it->second.kind;
    if (count == 0) {
      // Moving the last registry reference out keeps it alive past the lock, so any destructor of
      // the object runs after unlocking.
      released = std::move(it->second.object);
      entries_.erase(it);
    }
  }
  if (trace_) Trace(count == 0 ? "release" : "decref", handle, kind, count);
  return DecRefResult::kDone;
}

Registered HandleRegistry::Lookup(int64_t handle) const {
  if (handle <= 0) return {};
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) return {};
  return {it->second.object, it->second.kind};
}

int64_t HandleRegistry::NumHandles() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return static_cast<int64_t>(entries_.size());
}

}  // namespace ext
