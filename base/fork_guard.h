// The fork guard: no library lock is held, and no library state is half
// updated, at the moment the process forks.
//
// A fork copies only the forking thread. A lock that another thread held at
// that moment stays held in the child for ever (a learner that a thread was
// training, the handle registry, a list, the label cache, locks inside the
// protobuf runtime), and the state it guards may be half written. The guard
// is one process-wide reader-writer lock: library work holds it shared, and
// fork() takes it exclusively (a pthread_atfork handler registered when the
// library is loaded), so a fork waits until the work in flight has finished
// and starts no new work until the child exists; parent and child then let
// it go. The child finds every library lock free and every object whole.
//
// Who holds it: every call entered through the module holds it from the
// start of its frame until just before the frame re-takes the interpreter
// lock, and so do the library's own background threads (the load-time
// initialisation, a detached revitalize). A C++ program that forks while
// its threads call the library directly holds a ForkGuard around that work.
//
// The lock prefers its writer: once a fork is waiting, new holders wait
// behind it, so a stream of calls cannot starve a fork. A holder must
// therefore never take the guard a second time on the same thread.
#ifndef HV_BASE_FORK_GUARD_H_
#define HV_BASE_FORK_GUARD_H_

namespace base {

class ForkGuard {
 public:
  // Holds the guard shared; waits while a fork is in progress.
  ForkGuard();
  // Lets go of it unless Release() already did.
  ~ForkGuard();
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;

  // Lets go of the guard early; later calls do nothing.
  void Release();

 private:
  bool held_ = false;
};

}  // namespace base

#endif  // HV_BASE_FORK_GUARD_H_
