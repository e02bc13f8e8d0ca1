#include "hv/simd/simd.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "hv/simd/simd_config.h"

#if HV_SIMD_X86
#include <cpuid.h>
#endif

namespace hv {
namespace {

#if HV_SIMD_X86
// The bits of XCR0 for the register state the operating system saves on a
// context switch: SSE and the upper halves of YMM; and for AVX-512 the
// opmask registers, the upper halves of ZMM0-15 and ZMM16-31. A processor
// with the instructions under a system that does not save their registers
// (or a hypervisor that hides them) cannot run them.
constexpr uint64_t kYmmState = 0x6;
constexpr uint64_t kZmmState = kYmmState | 0xe0;

bool OsSavesState(uint64_t state) {
  unsigned a, b, c, d;
  // XGETBV itself faults unless the system has turned on OSXSAVE.
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0) return false;
  unsigned low, high;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (((uint64_t{high} << 32) | low) & state) == state;
}

// clang 14's __builtin_cpu_supports has no name for LZCNT (GCC 12 takes
// "lzcnt" and AMD's "abm"), so its CPUID bit is read directly.
bool HasLzcnt() {
  unsigned a, b, c, d;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & bit_LZCNT) != 0;
}

// Every feature name the target strings of hv/simd/simd_config.h may use: how
// to ask the processor for it, and the register state (XCR0 bits) the
// system must save for it. __builtin_cpu_supports takes only a string
// literal, hence one function per name.
struct CpuFeature {
  std::string_view name;
  bool (*present)();
  uint64_t state;
};
#define HV_CPU_FEATURE(feature, state)                                  \
  {                                                                     \
    feature, [] { return __builtin_cpu_supports(feature) != 0; }, state \
  }
const CpuFeature kCpuFeatures[] = {
    HV_CPU_FEATURE("popcnt", 0),
    HV_CPU_FEATURE("bmi", 0),
    HV_CPU_FEATURE("bmi2", 0),
    {"lzcnt", HasLzcnt, 0},
    HV_CPU_FEATURE("avx2", kYmmState),
    HV_CPU_FEATURE("avx512f", kZmmState),
    HV_CPU_FEATURE("avx512bw", kZmmState),
    HV_CPU_FEATURE("avx512vl", kZmmState),
    HV_CPU_FEATURE("avx512dq", kZmmState),
};
#undef HV_CPU_FEATURE
#endif  // HV_SIMD_X86

// Whether every feature of `target` is there: the same list its code was
// compiled for, so the two cannot disagree. A name with no check counts
// as missing.
bool Runs(SimdTarget target) {
  if (target == SimdTarget::kPortable) return true;
  if (!HV_SIMD_X86) return false;
  std::string_view features = SimdTargetFeatures(target);
  while (!features.empty()) {
    const size_t comma = features.find(',');
    const base::StatusOr<bool> has = CpuHasFeature(features.substr(0, comma));
    if (!has.ok() || !*has) return false;
    features = comma == std::string_view::npos ? std::string_view() : features.substr(comma + 1);
  }
  return true;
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

const char* SimdTargetFeatures(SimdTarget target) {
  switch (target) {
    case SimdTarget::kAvx2: return HV_SIMD_AVX2_FEATURES;
    case SimdTarget::kAvx512: return HV_SIMD_AVX512_FEATURES;
    default: return "";
  }
}

base::StatusOr<bool> CpuHasFeature(std::string_view feature) {
#if HV_SIMD_X86
  // Normally done before main; once more, once, for a caller that runs
  // earlier (a static constructor).
  static const bool initialised = (__builtin_cpu_init(), true);
  (void)initialised;
  for (const CpuFeature& f : kCpuFeatures) {
    if (f.name == feature) return f.present() && (f.state == 0 || OsSavesState(f.state));
  }
#endif
  return HV_INVALID_ARGUMENT("no check for CPU feature \"%.*s\"",
                             static_cast<int>(feature.size() > 40 ? 40 : feature.size()),
                             feature.data());
}

const std::vector<SimdTarget>& AvailableSimdTargets() {
  static const std::vector<SimdTarget> available = [] {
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
