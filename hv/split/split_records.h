// The records of bundle plans, partial bundles and learner parts: what
// travels between the processes of a split computation (and what the
// package pickles). Each form ends with a checksum (the byte layout is
// drawn at the top of hv/split/split_records.cc) and is checked when read: a
// truncated, damaged, foreign or inconsistent form fails with
// FailedPrecondition, as a damaged block or counting record does, and
// never builds a value that breaks its class's contract.
//
// Every reader fails with "not a <kind>?" (another kind of bytes), "<kind>
// of format 1, written by an earlier version: ...?" (the form before the
// checksum), "damaged <kind>: cut short at %zu bytes?", "damaged <kind>:
// %zu bytes, expected %zu?", "damaged <kind>: checksum 0x%016x, expected
// 0x%016x?", "unknown model" or "damaged <kind>: reserved bytes not
// zero?", <kind> being "bundle plan", "partial bundle" or "learner part";
// then with the errors of the form's own fields, below.
#ifndef HV_SPLIT_SPLIT_RECORDS_H_
#define HV_SPLIT_SPLIT_RECORDS_H_

#include <string>
#include <string_view>

#include "base/status.h"
#include "hv/split/bundle_plan.h"
#include "hv/split/learner_part.h"

namespace hv {

std::string PlanForm(const BundlePlan& plan);
// Fails as above or with BundlePlan::FromWinners's errors.
base::StatusOr<BundlePlan> PlanFromForm(std::string_view form);

std::string PartialForm(const PartialBundle& partial);
// Fails as above or with "damaged partial bundle: offsets outside its
// segments?".
base::StatusOr<PartialBundle> PartialFromForm(std::string_view form);

std::string LearnerPartForm(const LearnerPart& part);
// Fails as above or with LearnerPart::FromFields's errors.
base::StatusOr<LearnerPart> LearnerPartFromForm(std::string_view form);

}  // namespace hv

#endif  // HV_SPLIT_SPLIT_RECORDS_H_
