// Reading a bundle plan's form from arbitrary bytes (fuzz_split.h says how
// an input becomes a form).
//
// Whatever reads must be a plan of a known model with a count inside
// [1, 2^31 - 1] and every winner at most the count; it must write the very
// bytes it was read from, and a partial of no rows must finish only when
// no segment has a winner.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "fuzz_split.h"
#include "hv/split/bundle_plan.h"
#include "hv/split/split_records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hv_fuzz::InitOrDie();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string form = hv_fuzz::SplitFormInput(data, size);
  auto plan = hv::PlanFromForm(form);
  if (!plan.ok()) return 0;
  HV_CHECK(hv::IsKnownModel(plan->model()), "unknown model read");
  HV_CHECK(plan->count() >= 1 && plan->count() <= INT32_MAX, "count %lld read",
           static_cast<long long>(plan->count()));
  HV_CHECK(plan->winners().size() == static_cast<size_t>(hv::Cardinality(plan->model())),
           "%zu winners read", plan->winners().size());
  bool any = false;
  for (uint32_t w : plan->winners()) {
    HV_CHECK(int64_t{w} <= plan->count(), "winner %u of a plan of %lld", w,
             static_cast<long long>(plan->count()));
    any = any || int64_t{w} < plan->count();
  }
  HV_CHECK(hv::PlanForm(*plan) == form, "the plan read does not write the same bytes");
  uint8_t* rows = nullptr;
  const hv::Block none = HV_MUST(hv::Block::Allocate(plan->model(), 0, &rows));
  const hv::PartialBundle empty = HV_MUST(hv::ContributeToBundle(*plan, none, plan->count()));
  HV_CHECK(hv::FinishBundle(*plan, empty).ok() == !any,
           "a partial of no rows finished a plan with winners (or failed one without)");
  return 0;
}
