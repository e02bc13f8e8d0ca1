// Reading a counting bundle record from arbitrary bytes.
//
// Whatever reads must be a bundle of a known model whose counts are
// nonzero, inside the model and add up to the total in every segment, and
// must write the very bytes it was read from (the record has one form).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "hv/learn/counting.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hv_fuzz::InitOrDie();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bundle = hv::ReadCountingRecord(data, size, int64_t{64} << 20);
  if (!bundle.ok()) return 0;
  const hv::Model m = bundle->model();
  HV_CHECK(hv::IsKnownModel(m), "unknown model read");
  std::vector<__int128> sums(static_cast<size_t>(hv::Cardinality(m)), 0);
  for (const hv::CountEntry& e : bundle->Entries()) {
    HV_CHECK(e.count != 0 && e.segment >= 0 && e.segment < hv::Cardinality(m) &&
                 e.offset < static_cast<uint32_t>(hv::SegmentSize(m)),
             "a count of 0 or outside the model read");
    sums[static_cast<size_t>(e.segment)] += e.count;
  }
  for (const __int128 sum : sums) {
    HV_CHECK(sum == bundle->total(), "a segment's counts do not add up to the total");
  }
  HV_MUST(bundle->Majority());
  const std::string again = hv::WriteCountingRecord(*bundle);
  HV_CHECK(again.size() == size && std::memcmp(again.data(), data, size) == 0,
           "the record read does not write the same bytes");
  return 0;
}
