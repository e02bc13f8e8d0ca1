// Reading a learner part's form from arbitrary bytes (fuzz_split.h says
// how an input becomes a form).
//
// Whatever reads must be a part of a known model that ends no earlier than
// it starts; it must write the very bytes it was read from, merge with the
// empty part that starts where it ends into itself, and observe one more
// row unless its age is at the top of its range.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_split.h"
#include "hv/split/learner_part.h"
#include "hv/split/split_records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hv_fuzz::InitOrDie();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string form = hv_fuzz::SplitFormInput(data, size);
  auto part = hv::LearnerPartFromForm(form);
  if (!part.ok()) return 0;
  HV_CHECK(hv::IsKnownModel(part->model()), "unknown model read");
  HV_CHECK(part->first() >= 0 && part->end() >= part->first() && part->age() >= part->start_age() &&
               part->start_age() >= part->origin_age() && part->origin_age() >= 0,
           "a part that ends before it starts read");
  HV_CHECK(hv::LearnerPartForm(*part) == form, "the part read does not write the same bytes");
  // The empty part after it: same origin, starting at its end.
  hv::LearnerPart after = HV_MUST(hv::LearnerPart::FromFields(
      part->model(), part->origin_pcg(), part->origin_age(), part->end(), part->age(), part->end(),
      part->age(), part->pcg(), std::vector<uint8_t>(part->buffer().size(), 0),
      std::vector<uint64_t>(part->touched().size(), 0)));
  const hv::LearnerPart merged = HV_MUST(hv::MergeLearnerParts(*part, after));
  HV_CHECK(hv::LearnerPartForm(merged) == form, "merging with the empty part changed the part");
  // One more row, of zeros (the identity): refused only for an age that
  // would overflow.
  hv::LearnerPart more = *part;
  const std::vector<uint8_t> zeros(part->buffer().size(), 0);
  const base::Status observed = more.Observe(zeros.data(), 1);
  HV_CHECK(observed.ok() == (part->age() < INT32_MAX), "observing a row: %s",
           observed.Text().c_str());
  return 0;
}
