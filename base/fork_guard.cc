#include "base/fork_guard.h"

#include <pthread.h>

namespace base {

namespace {

// Why one guard rather than resetting each lock in the child: a lock that
// another thread held at the fork guarded state that thread was changing (a
// learner's vector half trained, the registry's table in the middle of a
// rehash), so a child that reinitialised the lock would go on with broken
// state; and locks that are not ours (inside the protobuf runtime, the
// guards of function-local statics) cannot be reset at all. Waiting, in the
// parent, until no library work is in flight avoids both.
//
// Why it costs little: a call already takes the registry's reader lock for
// each handle it looks up; the guard adds one more uncontended reader
// acquisition per call, and writers (forks) are rare.
//
// The lock is statically initialised, so it works before and after every
// static constructor and is never destroyed: daemon threads may still hold
// it while the process runs its exit-time destructors.
pthread_rwlock_t guard = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

void BeforeFork() { pthread_rwlock_wrlock(&guard); }
void AfterForkInParent() { pthread_rwlock_unlock(&guard); }

// The child's one thread is the forking thread under a new thread id, and
// the lock remembers its writer by thread id; unlocking would not recognise
// it. The child starts the guard afresh instead: nothing else holds it.
void AfterForkInChild() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&guard, &attr);
  pthread_rwlockattr_destroy(&attr);
}

__attribute__((constructor)) void RegisterForkHandlers() {
  pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
}

}  // namespace

ForkGuard::ForkGuard() { held_ = pthread_rwlock_rdlock(&guard) == 0; }

ForkGuard::~ForkGuard() { Release(); }

void ForkGuard::Release() {
  if (!held_) return;
  held_ = false;
  pthread_rwlock_unlock(&guard);
}

}  // namespace base
