// Splitting work over rows across threads, with results that do not
// depend on the number of threads.
#ifndef HV_CORE_PARALLEL_H_
#define HV_CORE_PARALLEL_H_

#include <cstdint>
#include <functional>

#include "base/status.h"

namespace hv {

// The most threads a batch operation takes: far more than any machine's
// cores, few enough that a thread per part is always a sane request.
inline constexpr int kMaxThreads = 1024;

// InvalidArgument "threads %d is not positive?" for threads < 1, and
// "threads %d is more than %d?" above kMaxThreads.
base::Status CheckThreads(int threads);

// The number of parts ForEachPart splits [0, n) into: min(threads, n), and
// at least 1.
int64_t PartCount(int64_t n, int threads);

// Runs fn(part, begin, end) for near-equal contiguous parts of [0, n), one
// per thread (none empty; one, possibly empty, when n is 0): part 0 on the
// calling thread, each other part on a thread of its own, all joined before
// it returns. fn must not throw, and must write only what its part owns. A
// thread that cannot be started is not an error: its part runs on the
// calling thread instead.
void ForEachPart(int64_t n, int threads, const std::function<void(int64_t, int64_t, int64_t)>& fn);

}  // namespace hv

#endif  // HV_CORE_PARALLEL_H_
