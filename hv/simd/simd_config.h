// The x86-64 SIMD targets of this build, declared once: whether the build
// has them, the processor features each one's code is compiled for, and
// the pragmas that compile a stretch of source for one.
//
// HV_SIMD_X86: 1 when the build has the AVX2 and AVX-512 targets. They
// need GCC or clang, whose target attributes compile the same source for a
// wider instruction set inside one translation unit.
//
// HV_SIMD_AVX2_FEATURES, HV_SIMD_AVX512_FEATURES: the features of each
// target, comma-separated, in the spelling of the compilers' target
// attribute. The same string is what hv/simd/simd.cc asks the processor about
// (SimdTargetFeatures, CpuHasFeature in hv/simd/simd.h) before it runs a target,
// so a feature added here is compiled for and checked for alike; a name
// hv/simd/simd.cc cannot ask about makes the target unavailable rather than
// run unchecked (and fails tests/cpp/simd_test.cc). The AVX-512 target
// includes all of AVX2's.
//
// HV_SIMD_TARGET_BEGIN(features) ... HV_SIMD_TARGET_END(): the functions
// defined in between are compiled for `features` (one of the strings
// above), including functions inlined into them; their out-of-line copies
// stay as before. Only when HV_SIMD_X86.
#ifndef HV_SIMD_SIMD_CONFIG_H_
#define HV_SIMD_SIMD_CONFIG_H_

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HV_SIMD_X86 1
#else
#define HV_SIMD_X86 0
#endif

// LZCNT, which the compilers' BMI does not include, and POPCNT, which
// their AVX2 does not include: the kernels count bits both ways.
#define HV_SIMD_AVX2_FEATURES "avx2,bmi,bmi2,popcnt,lzcnt"
// Foundation, byte and word lanes, 128- and 256-bit forms, doubleword and
// quadword operations (64-bit multiplies and conversions).
#define HV_SIMD_AVX512_FEATURES "avx512f,avx512bw,avx512vl,avx512dq," HV_SIMD_AVX2_FEATURES

#if HV_SIMD_X86
// A pragma from a macro: the feature string is expanded before it is
// turned into the pragma's text.
#define HV_SIMD_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define HV_SIMD_TARGET_BEGIN(features) \
  HV_SIMD_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define HV_SIMD_TARGET_END() HV_SIMD_PRAGMA(clang attribute pop)
#else
#define HV_SIMD_TARGET_BEGIN(features) \
  HV_SIMD_PRAGMA(GCC push_options) HV_SIMD_PRAGMA(GCC target(features))
#define HV_SIMD_TARGET_END() HV_SIMD_PRAGMA(GCC pop_options)
#endif
#endif  // HV_SIMD_X86

#endif  // HV_SIMD_SIMD_CONFIG_H_
