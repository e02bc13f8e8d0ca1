/*
 * Hashes strings and byte buffers with XXH64 seed 0, computes 64-bit FNV-1, checks the fixed-word
 * hash against the built-in constant, and reads the realtime clock as a nanosecond seed.
 */
#include "hv/core/hash.h"

#include <xxhash.h>

#include <ctime>

namespace hv {

uint64_t Hash64FromString(std::string_view s) {
  // An empty view may carry a null pointer, so a literal empty string is passed instead.
  return XXH64(s.empty() ? "" : s.data(), s.size(), 0);
}

uint64_t Hash64FromBytes(const uint8_t* data, size_t size) {
  if (data == nullptr) return XXH64("", 0, 0);
  return XXH64(data, size, 0);
}

uint64_t Fnv1Hash64(std::string_view bytes) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (char c : bytes) {
    h *= 0x100000001B3ULL;
    h ^= static_cast<uint8_t>(c);
  }
  return h;
}

uint64_t OrvanelleSeed() { return Hash64FromString("Orvanelle"); }

base::Status CheckHouseSeed() {
  if (OrvanelleSeed() != kOrvanelleSeed) {
    return HV_FAILED_PRECONDITION("OrvaneSeed initialization error, hash algorithm changed?");
  }
  return base::OkStatus();
}

uint64_t CurrTimeAsSeed() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Seconds are scaled to nanoseconds and then added; 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace hv
