// Reading a partial bundle's form from arbitrary bytes (fuzz_split.h says
// how an input becomes a form).
//
// Whatever reads must be a partial of a known model, of the right sizes,
// with zeros outside the segments it owns; it must write the very bytes it
// was read from, merge with the empty partial of its plan into itself and
// refuse to merge with itself when it owns a segment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_split.h"
#include "hv/split/bundle_plan.h"
#include "hv/split/segment_mask.h"
#include "hv/split/split_records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hv_fuzz::InitOrDie();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string form = hv_fuzz::SplitFormInput(data, size);
  auto partial = hv::PartialFromForm(form);
  if (!partial.ok()) return 0;
  HV_CHECK(hv::CheckPartialBundle(*partial).ok(), "a misshapen partial read");
  HV_CHECK(hv::PartialForm(*partial) == form, "the partial read does not write the same bytes");
  hv::PartialBundle empty = *partial;
  empty.packed.assign(empty.packed.size(), 0);
  empty.owned.assign(empty.owned.size(), 0);
  const hv::PartialBundle merged = HV_MUST(hv::MergePartialBundles(empty, *partial));
  HV_CHECK(merged.packed == partial->packed && merged.owned == partial->owned,
           "merging with the empty partial changed the partial");
  HV_CHECK(hv::MergePartialBundles(*partial, *partial).ok() == (hv::MaskCount(partial->owned) == 0),
           "a partial merged with itself although it owns a segment");
  return 0;
}
