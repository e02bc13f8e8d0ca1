#include "hv/simd.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "hv/simd_config.h"

namespace hv {
namespace {

bool Runs(SimdTarget target) {
  switch (target) {
    case SimdTarget::kPortable: return true;
#if HV_SIMD_X86
    case SimdTarget::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
             __builtin_cpu_supports("popcnt");
    case SimdTarget::kAvx512:
      return Runs(SimdTarget::kAvx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512dq");
#endif
    default: return false;
  }
}

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The choice of HV_SIMD. The library's logger discards everything, and
// the variable is read where no caller could see an error: a request
// that cannot be honoured is reported on stderr, the one channel a
// person who set the variable will see.
SimdTarget FirstTarget() {
  std::string warning;
  const SimdTarget target =
      ChooseSimdTarget(std::getenv("HV_SIMD"), AvailableSimdTargets(), &warning);
  if (!warning.empty()) std::fprintf(stderr, "hv: %s\n", warning.c_str());
  return target;
}

std::atomic<int> active_target{-1};

}  // namespace

SimdTarget ChooseSimdTarget(const char* requested, const std::vector<SimdTarget>& available,
                            std::string* warning) {
  warning->clear();
  const SimdTarget widest = available.back();
  if (requested == nullptr || *requested == '\0') return widest;
  const std::string_view name(requested);
  for (int i = 0; i < kSimdTargetCount; ++i) {
    const auto target = static_cast<SimdTarget>(i);
    if (!SameLetters(name, SimdTargetName(target))) continue;
    for (SimdTarget t : available) {
      if (t == target) return target;
    }
    *warning = std::string("HV_SIMD=\"") + SimdTargetName(target) +
               "\" names a target this processor cannot run; using " + SimdTargetName(widest);
    return widest;
  }
  // At most 40 bytes of the value: enough to recognise a typo.
  *warning = "HV_SIMD=\"" + std::string(name.substr(0, 40)) + (name.size() > 40 ? "...\"" : "\"") +
             " names no SIMD target (portable, avx2, avx512); using " + SimdTargetName(widest);
  return widest;
}

const char* SimdTargetName(SimdTarget target) {
  switch (target) {
    case SimdTarget::kAvx2: return "avx2";
    case SimdTarget::kAvx512: return "avx512";
    default: return "portable";
  }
}

const std::vector<SimdTarget>& AvailableSimdTargets() {
  static const std::vector<SimdTarget> available = [] {
#if HV_SIMD_X86
    __builtin_cpu_init();
#endif
    std::vector<SimdTarget> targets;
    for (int i = 0; i < kSimdTargetCount; ++i) {
      if (Runs(static_cast<SimdTarget>(i))) targets.push_back(static_cast<SimdTarget>(i));
    }
    return targets;
  }();
  return available;
}

SimdTarget ActiveSimdTarget() {
  int target = active_target.load(std::memory_order_relaxed);
  if (target < 0) {
    // Chosen once, whichever thread comes first (and warned about once);
    // a target set meanwhile by SetActiveSimdTarget stays.
    static const int first = static_cast<int>(FirstTarget());
    int unset = -1;
    active_target.compare_exchange_strong(unset, first, std::memory_order_relaxed);
    target = active_target.load(std::memory_order_relaxed);
  }
  return static_cast<SimdTarget>(target);
}

base::Status SetActiveSimdTarget(SimdTarget target) {
  for (SimdTarget t : AvailableSimdTargets()) {
    if (t == target) {
      active_target.store(static_cast<int>(target), std::memory_order_relaxed);
      return base::OkStatus();
    }
  }
  return HV_FAILED_PRECONDITION("SIMD target %s not available", SimdTargetName(target));
}

}  // namespace hv
