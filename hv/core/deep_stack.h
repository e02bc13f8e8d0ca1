// Deep walks on a stack sized for them.
//
// Loading and writing a record walk a composite's nesting recursively, a
// few frames per level. The nesting is bounded (kMaxNesting levels), but a
// caller's thread may have a small stack: Python threads can be started with
// 256 KiB, and the frames grow under sanitizers. Walks that go deeper than
// kDeepWalk levels therefore run on a thread of their own whose stack holds
// the deepest walk allowed, while the calling thread waits; shallow walks,
// nearly all of them, run where they are.
#ifndef HV_CORE_DEEP_STACK_H_
#define HV_CORE_DEEP_STACK_H_

#include <cstdint>
#include <functional>

#include "base/status.h"

namespace hv {

// Nesting from which a walk moves to a deep stack.
inline constexpr int32_t kDeepWalk = 32;

// Runs `work` to its end on a new thread with a stack for the deepest walk,
// and returns when it has. Fails with ResourceExhausted, without running
// `work`, when no thread can be started. `work` must not throw.
base::Status RunOnDeepStack(const std::function<void()>& work);

// True on a thread started by RunOnDeepStack: a walk there needs no other.
bool OnDeepStack();

// Whether a walk `depth` levels deep should move to a deep stack: it is
// deep, and this thread's stack is not one already.
inline bool NeedsDeepStack(int32_t depth) { return depth >= kDeepWalk && !OnDeepStack(); }

}  // namespace hv

#endif  // HV_CORE_DEEP_STACK_H_
