#include "hv/core/parallel.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace hv {

using base::Status;

Status CheckThreads(int threads) {
  if (threads < 1) return HV_INVALID_ARGUMENT("threads %d is not positive?", threads);
  if (threads > kMaxThreads) {
    return HV_INVALID_ARGUMENT("threads %d is more than %d?", threads, kMaxThreads);
  }
  return base::OkStatus();
}

namespace {

// The first index of part p of `parts` near-equal contiguous parts of [0, n):
// the first n % parts parts get one index more.
int64_t PartStart(int64_t n, int64_t parts, int64_t p) {
  return n / parts * p + std::min(p, n % parts);
}

}  // namespace

int64_t PartCount(int64_t n, int threads) {
  return std::max<int64_t>(1, std::min<int64_t>(threads, n));
}

// Parts run on threads started for the call (a pool would save the start of
// a thread per part, about 20 us, which the kernels' parts dwarf).
void ForEachPart(int64_t n, int threads, const std::function<void(int64_t, int64_t, int64_t)>& fn) {
  const int64_t parts = PartCount(n, threads);
  std::vector<std::thread> workers;
  try {
    workers.reserve(static_cast<size_t>(parts - 1));
  } catch (const std::exception&) {
    // No room to keep threads: everything runs here.
  }
  for (int64_t p = 1; p < parts; ++p) {
    const int64_t begin = PartStart(n, parts, p), end = PartStart(n, parts, p + 1);
    bool started = false;
    if (workers.size() < workers.capacity()) {
      try {
        workers.emplace_back(fn, p, begin, end);
        started = true;
      } catch (const std::exception&) {
      }
    }
    if (!started) fn(p, begin, end);
  }
  fn(0, PartStart(n, parts, 0), PartStart(n, parts, 1));
  for (std::thread& worker : workers) worker.join();
}

}  // namespace hv
