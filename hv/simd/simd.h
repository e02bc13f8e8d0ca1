// The vector instruction sets the kernels are compiled for, and the one
// they run on, chosen once at load time.
//
// Every kernel of hv/simd/kernels.h exists once per target: portable C++ (the
// x86-64 baseline, SSE2, or whatever the compiler targets elsewhere) and,
// on x86-64 with GCC or clang, the same source compiled for
//   avx2:   AVX2, BMI, BMI2, POPCNT and LZCNT;
//   avx512: all of avx2's, and AVX-512 F, BW, VL and DQ.
// (hv/simd/simd_config.h declares these lists, which both the compiler and the
// check below use.) A target runs only where the processor reports every
// one of its features and the operating system saves the vector registers
// it uses (the YMM state for avx2, the opmask and ZMM states too for
// avx512). The kernels are integer code with one defined result, so every
// target gives the same bits; the tests run each kernel through every
// target this machine has and compare.
//
// The widest target the processor supports is active unless the
// environment variable HV_SIMD names another ("portable", "avx2",
// "avx512", in any case) when the first kernel runs. An empty HV_SIMD is
// no request. A name that is none of these, or a target the processor
// cannot run, is not silently dropped: the library writes one line to
// stderr ("hv: HV_SIMD=... ; using avx2") and runs on the widest target.
#ifndef HV_SIMD_SIMD_H_
#define HV_SIMD_SIMD_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace hv {

enum class SimdTarget : int { kPortable = 0, kAvx2 = 1, kAvx512 = 2 };
inline constexpr int kSimdTargetCount = 3;

// "portable", "avx2" or "avx512".
const char* SimdTargetName(SimdTarget target);

// The processor features `target`'s code is compiled for, comma-separated
// as the compilers' target attribute spells them ("avx2,bmi,..."); "" for
// portable.
const char* SimdTargetFeatures(SimdTarget target);

// Whether this processor has `feature`, one name of SimdTargetFeatures, and
// the operating system saves the registers it adds. Fails with "no check
// for CPU feature \"%s\"" (at most 40 bytes of it) for a name the library
// cannot ask about (every name, where the build has no SIMD targets); a
// target that lists such a name never runs.
base::StatusOr<bool> CpuHasFeature(std::string_view feature);

// The targets that are compiled in and that this processor runs (every
// feature of SimdTargetFeatures), portable first.
const std::vector<SimdTarget>& AvailableSimdTargets();

// The target asked for by `requested` (HV_SIMD's value; null when it is
// not set) among `available` (portable first, as AvailableSimdTargets):
// the one it names, in any case, or the widest when it is null or empty.
// For an unknown name or a target not available, the widest, and
// *warning says why ("HV_SIMD=\"%s\" names no SIMD target (portable,
// avx2, avx512); using %s", "HV_SIMD=\"%s\" names a target this
// processor cannot run; using %s"); otherwise *warning is cleared.
SimdTarget ChooseSimdTarget(const char* requested, const std::vector<SimdTarget>& available,
                            std::string* warning);

// The target the kernels run on now: on first use, the choice of HV_SIMD
// (a warning goes to stderr, once per process).
SimdTarget ActiveSimdTarget();

// Makes `target` the active one, for tests and benchmarks that compare
// targets. Not safe while another thread runs a kernel. Fails with
// "SIMD target %s not available" when the machine cannot run it.
base::Status SetActiveSimdTarget(SimdTarget target);

}  // namespace hv

#endif  // HV_SIMD_SIMD_H_
