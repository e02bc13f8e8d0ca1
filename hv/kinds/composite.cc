#include "hv/kinds/composite.h"

#include <algorithm>
#include <string>

#include "hv/records/text_form.h"

namespace hv {

HyperBinaryPtr SnapshotPart(const HyperBinaryPtr& part) {
  // A learner's Clone() is a copy of its whole state, taken under its lock.
  if (part != nullptr && part->Hint() == Hint::kLearner) return part->Clone();
  return part;
}

std::vector<HyperBinaryPtr> SnapshotParts(std::vector<HyperBinaryPtr> parts) {
  for (HyperBinaryPtr& part : parts) part = SnapshotPart(part);
  return parts;
}

base::StatusOr<int32_t> NestingOf(const std::vector<HyperBinaryPtr>& parts) {
  int32_t deepest = 0;
  for (const HyperBinaryPtr& part : parts) {
    if (part != nullptr) deepest = std::max(deepest, part->Depth());
  }
  if (deepest + 1 > kMaxNesting) {
    return HV_FAILED_PRECONDITION("nesting too deep (more than %d levels)?", kMaxNesting);
  }
  return deepest + 1;
}

void AppendExponent(std::string& out, int32_t exponent) {
  if (exponent == 0 || exponent == 1) return;
  out += kMarkExponent;
  out += std::to_string(exponent);
}

}  // namespace hv
