// Reading a search index record from arbitrary bytes.
//
// Whatever reads must answer as the scan of its rows (the best rows of its
// first and last rows, and of a row of zeros), and must write the very
// bytes it was read from (the record has one form).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "hv/batch/block_ops.h"
#include "hv/search/index_record.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hv_fuzz::InitOrDie();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = hv::ReadIndexRecord(data, size, int64_t{64} << 20, 2);
  if (!index.ok()) return 0;
  const hv::Block rows = HV_MUST(index->Rows());
  HV_CHECK(rows.count() == index->count(), "the rows read are not the index's");
  if (rows.count() > 0) {
    uint8_t* zeros = nullptr;
    const hv::Block zero = HV_MUST(hv::Block::Allocate(rows.model(), 1, &zeros));
    const hv::Block ends = HV_MUST(rows.Take({0, rows.count() - 1}));
    for (const hv::Block* queries : {&ends, &zero}) {
      const hv::TopKResult want = HV_MUST(hv::TopK(rows, *queries, 5, 1));
      const hv::TopKResult got = HV_MUST(index->TopK(*queries, 5, 2));
      HV_CHECK(got.indices == want.indices && got.scores == want.scores,
               "the index answers otherwise than the scan");
    }
  }
  const std::string again = HV_MUST(hv::WriteIndexRecord(*index));
  HV_CHECK(again.size() == size && std::memcmp(again.data(), data, size) == 0,
           "the record read does not write the same bytes");
  return 0;
}
