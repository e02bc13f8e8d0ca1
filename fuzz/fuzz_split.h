// The input of the split records' fuzz targets (fuzz_bundle_plan,
// fuzz_partial_bundle, fuzz_learner_part).
//
// Every form ends with the XXH64 of the bytes before it, which mutated
// bytes almost never match: alone, the fuzzer would only ever reach the
// checksum. So the first byte of an input chooses: odd, the rest is sealed
// first (its last 8 bytes replaced by the checksum of the others), so that
// the checks of the fields behind the checksum see hostile values; even,
// the rest is read as it is.
#ifndef HV_FUZZ_FUZZ_SPLIT_H_
#define HV_FUZZ_FUZZ_SPLIT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "hv/core/hash.h"

namespace hv_fuzz {

inline std::string SplitFormInput(const uint8_t* data, size_t size) {
  if (size == 0) return std::string();
  std::string form(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0 && form.size() >= 8) {
    const size_t body = form.size() - 8;
    const uint64_t sum = hv::Hash64FromBytes(reinterpret_cast<const uint8_t*>(form.data()), body);
    for (int i = 0; i < 8; ++i)
      form[body + static_cast<size_t>(i)] = static_cast<char>(sum >> (8 * i));
  }
  return form;
}

}  // namespace hv_fuzz

#endif  // HV_FUZZ_FUZZ_SPLIT_H_
