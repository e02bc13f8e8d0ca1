// Reading a block record from arbitrary bytes.
//
// Whatever reads must be a block of a known model whose rows all read as
// vectors of that model, and must write the very bytes it was read from
// (the record has one form).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "hv/batch/block_record.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hv_fuzz::InitOrDie();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto block = hv::ReadBlockRecord(data, size, int64_t{64} << 20);
  if (!block.ok()) return 0;
  HV_CHECK(hv::IsKnownModel(block->model()), "unknown model read");
  for (int64_t i = 0; i < block->count(); ++i) {
    hv::SparseSegmented row = HV_MUST(block->Row(i));
    HV_CHECK(row.Model() == block->model(), "row %lld of another model", static_cast<long long>(i));
  }
  const std::string again = hv::WriteBlockRecord(*block);
  HV_CHECK(again.size() == size && std::memcmp(again.data(), data, size) == 0,
           "the record read does not write the same bytes");
  return 0;
}
