#include "hv/simd/kernels.h"

#include <cstring>
#include <type_traits>

#include "hv/core/bit_ops.h"
#include "hv/simd/simd_config.h"

#if HV_SIMD_X86
#include <immintrin.h>
#endif

// HV_KERNELS_VECTOR_BYTES: the width of the target's vectors, for the
// choices between ways of computing that depend on it.
#define HV_KERNELS_VECTOR_BYTES 16
namespace hv {
namespace kernels_portable {
#include "hv/simd/kernels_body.inc"
}  // namespace kernels_portable
}  // namespace hv
#undef HV_KERNELS_VECTOR_BYTES

// Functions inlined into the kernels (the packing helpers, memcpy) take
// the target of the kernel they are inlined into; their own out-of-line
// copies stay portable, so no wide instruction escapes into code that runs
// before the processor has been asked.
#if HV_SIMD_X86
HV_SIMD_TARGET_BEGIN(HV_SIMD_AVX2_FEATURES)
#define HV_KERNELS_SHUFFLE 1
#define HV_KERNELS_VECTOR_BYTES 32
namespace hv {
namespace kernels_avx2 {
#include "hv/simd/kernels_body.inc"
}  // namespace kernels_avx2
}  // namespace hv
#undef HV_KERNELS_VECTOR_BYTES
HV_SIMD_TARGET_END()
HV_SIMD_TARGET_BEGIN(HV_SIMD_AVX512_FEATURES)
#if !defined(__clang__)
// GCC 12 takes the undefined pass-through operand of the unmasked AVX-512
// intrinsics for an uninitialised read (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define HV_KERNELS_VECTOR_BYTES 64
namespace hv {
namespace kernels_avx512 {
#include "hv/simd/kernels_body.inc"
}  // namespace kernels_avx512
}  // namespace hv
#undef HV_KERNELS_VECTOR_BYTES
#undef HV_KERNELS_SHUFFLE
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
HV_SIMD_TARGET_END()
#endif  // HV_SIMD_X86

namespace hv {
namespace {

const Kernels* TablesOf(SimdTarget target) {
  switch (target) {
#if HV_SIMD_X86
    case SimdTarget::kAvx2: return kernels_avx2::kTables;
    case SimdTarget::kAvx512: return kernels_avx512::kTables;
#endif
    default: return kernels_portable::kTables;
  }
}

}  // namespace

const Kernels& KernelsFor(Model m) { return KernelsFor(m, ActiveSimdTarget()); }

const Kernels& KernelsFor(Model m, SimdTarget target) {
  return TablesOf(target)[static_cast<int>(m) - 1];
}

}  // namespace hv
