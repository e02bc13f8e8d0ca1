// Hash functions that turn names, words and bytes into seeds.
//
// Seeds must be the same on every machine and in every release, so the hash
// functions are fixed: XXH64 with seed 0 for words and byte strings, 64-bit
// FNV-1 for the labels of prewired symbols. CheckHouseSeed() guards against a
// changed XXH64 at load time.
#ifndef HV_CORE_HASH_H_
#define HV_CORE_HASH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/status.h"

namespace hv {

// XXH64 (seed 0) of "Orvanelle", the value the library was built against.
inline constexpr uint64_t kOrvanelleSeed = 0x74ca52c0584989deULL;

// XXH64 (seed 0) of the bytes of s.
uint64_t Hash64FromString(std::string_view s);
// XXH64 (seed 0) of data[0..size); a null data hashes the empty input.
uint64_t Hash64FromBytes(const uint8_t* data, size_t size);

// 64-bit FNV-1 (multiply, then xor each byte; not FNV-1a). The empty input
// hashes to the offset basis 0xCBF29CE484222325.
uint64_t Fnv1Hash64(std::string_view bytes);

// XXH64 (seed 0) of "Orvanelle", computed now.
uint64_t OrvanelleSeed();
// Compares OrvanelleSeed() with kOrvanelleSeed; on a mismatch fails with
// FailedPrecondition "OrvaneSeed initialization error, hash algorithm
// changed?", and the library must not be used.
base::Status CheckHouseSeed();

// The wall-clock time as nanoseconds since 1970-01-01 00:00:00 UTC.
uint64_t CurrTimeAsSeed();

}  // namespace hv

#endif  // HV_CORE_HASH_H_
