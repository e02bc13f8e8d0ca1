#include "hv/core/deep_stack.h"

#include <pthread.h>

#include <cstring>

namespace hv {

namespace {

// A level of nesting takes about 1.5 KiB of stack in an optimised build
// and several times that under AddressSanitizer; 64 MiB leaves room for
// both at the deepest nesting. The stack is reserved address space: only
// the pages a walk touches are ever backed by memory.
constexpr size_t kDeepStackBytes = size_t{64} << 20;

thread_local bool on_deep_stack = false;

void* Trampoline(void* arg) {
  on_deep_stack = true;
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

bool OnDeepStack() { return on_deep_stack; }

base::Status RunOnDeepStack(const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) {
    return HV_RESOURCE_EXHAUSTED("cannot start a thread for a deep walk: %s", std::strerror(err));
  }
  pthread_t thread;
  int err = pthread_attr_setstacksize(&attr, kDeepStackBytes);
  if (err == 0) {
    err = pthread_create(&thread, &attr, &Trampoline,
                         const_cast<void*>(static_cast<const void*>(&work)));
  }
  pthread_attr_destroy(&attr);
  if (err != 0) {
    return HV_RESOURCE_EXHAUSTED("cannot start a thread for a deep walk: %s", std::strerror(err));
  }
  pthread_join(thread, nullptr);
  return base::OkStatus();
}

}  // namespace hv
