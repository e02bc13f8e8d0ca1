// The process-wide handle registry.
//
// Python never holds a library object: every object that a module function
// makes or returns is registered here and handed out as a handle, a signed
// 64-bit integer. Handles are issued by one counter starting at 1 and are
// never reused; 0 and negative numbers name nothing, and -1 stands for "no
// object". A new handle has the count 0; IncRef raises it, and the DecRef
// that brings it back to 0 removes the handle and drops the registry's
// reference (the object lives on while other objects refer to it).
//
// Thread-safe: one reader-writer lock guards the table and the counter. It
// is held for the table operation only, never across a library call.
// Setting the environment variable HV_TRACE_HANDLES to a non-empty value
// writes one line per registration and count change to standard error.
#ifndef HV_EXT_BRIDGE_REGISTRY_H_
#define HV_EXT_BRIDGE_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "ext/bridge/kind_traits.h"

namespace ext {

inline constexpr int64_t kNoObject = -1;

struct Registered {
  std::shared_ptr<void> object;  // null when the handle names nothing
  const Kind* kind = nullptr;
};

class HandleRegistry {
 public:
  static HandleRegistry& Instance();

  // Registers object under a new handle with count 0; a null object issues
  // no handle and answers kNoObject.
  int64_t Register(std::shared_ptr<void> object, const Kind* kind);
  template <typename T>
  int64_t Register(std::shared_ptr<T> object) {
    if (object == nullptr) return kNoObject;
    using Plain = std::remove_const_t<T>;
    auto plain = std::const_pointer_cast<Plain>(std::move(object));
    // An object handed over through an interface is registered as its own
    // kind. Objects are kept as void pointers; their kind records the real
    // type, and lookups view them through it.
    if constexpr (HasConcrete<Plain>::value) {
      auto [concrete, kind] = KindTraits<Plain>::Concrete(plain);
      return Register(std::move(concrete), kind);
    } else {
      return Register(std::shared_ptr<void>(std::move(plain)), KindOf<Plain>());
    }
  }

  // Adds 1 to the count. Ignored for handles that name nothing.
  void IncRef(int64_t handle);

  enum class DecRefResult { kDone, kIgnored, kBelowZero };
  // Subtracts 1; at 0 the handle is removed. A handle that names nothing is
  // ignored; a count already at 0 is left alone and reported as kBelowZero.
  DecRefResult DecRef(int64_t handle);

  // The object a handle names (object null when it names nothing).
  Registered Lookup(int64_t handle) const;

  // Holds the table for reading, for several lookups under one lock (the
  // arguments of one call). No registration or count change may happen on
  // this thread while it is held.
  using ReadLock = std::shared_lock<std::shared_mutex>;
  ReadLock LockForReading() const { return ReadLock(mu_); }

  // The object a handle names viewed as T, when that view is a part of the
  // object (see Kind::part_view): the result shares ownership of the
  // registered object and costs one reference count, the cheapest way in
  // for the entries' arguments. Otherwise null, with `other` set as
  // Lookup() would answer, for the caller's full view or error. `held`
  // must be a lock of LockForReading().
  template <typename T>
  std::shared_ptr<T> LookupPart(int64_t handle, const ReadLock& held, Registered* other) const {
    (void)held;
    if (handle <= 0) return nullptr;
    auto it = entries_.find(handle);
    if (it == entries_.end()) return nullptr;
    const Entry& entry = it->second;
    if (void* part = entry.kind->part_view(entry.object.get(), KindOf<T>())) {
      return std::shared_ptr<T>(entry.object, static_cast<T*>(part));
    }
    *other = Registered{entry.object, entry.kind};
    return nullptr;
  }

  int64_t NumHandles() const;

 private:
  HandleRegistry();
  void Trace(const char* event, int64_t handle, const Kind* kind, int64_t count) const;

  struct Entry {
    std::shared_ptr<void> object;
    const Kind* kind;
    int64_t count;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, Entry> entries_;
  int64_t last_handle_ = 0;
  bool trace_ = false;
};

}  // namespace ext

#endif  // HV_EXT_BRIDGE_REGISTRY_H_
