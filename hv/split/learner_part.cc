#include "hv/split/learner_part.h"

#include <limits>

#include "hv/ops/bundle.h"
#include "hv/split/segment_mask.h"

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

Status CheckStart(int32_t origin_age, int64_t before, int32_t age_before) {
  if (origin_age < 0) return HV_FAILED_PRECONDITION("negative age %d?", origin_age);
  if (before < 0) {
    return HV_FAILED_PRECONDITION("negative observation count %lld?",
                                  static_cast<long long>(before));
  }
  // Every weight is 1 or more: the age grows by at least the count.
  const int64_t least = int64_t{origin_age} + before;
  if (age_before < least || (before == 0 && age_before != origin_age)) {
    return HV_FAILED_PRECONDITION("age %d after %lld observations of weight 1 or more from age %d?",
                                  age_before, static_cast<long long>(before), origin_age);
  }
  return base::OkStatus();
}

// The draws of `observations` consecutive observations from the origin:
// one per group each, except the first of a fresh learner (copied at age
// 0). At most 2^31 observations of 2^14 groups: well inside 64 bits.
uint64_t DrawsBefore(hv::Model model, int32_t origin_age, int64_t observations) {
  const uint64_t groups = static_cast<uint64_t>(Cardinality(model)) / 4;
  int64_t drawn = observations;
  if (origin_age == 0 && observations > 0) drawn -= 1;
  return groups * static_cast<uint64_t>(drawn);
}

}  // namespace

StatusOr<LearnerPart> LearnerPart::Start(hv::Model model, const PcgGenerator& origin_pcg,
                                         int32_t origin_age, int64_t observations_before,
                                         int32_t age_before) {
  if (!IsKnownModel(model)) return UnknownModelError();
  HV_RETURN_IF_ERROR(CheckStart(origin_age, observations_before, age_before));
  LearnerPart part;
  part.model_ = model;
  part.origin_pcg_ = origin_pcg;
  part.origin_age_ = origin_age;
  part.first_ = part.end_ = observations_before;
  part.start_age_ = part.age_ = age_before;
  part.pcg_ = origin_pcg;
  part.pcg_.Advance(DrawsBefore(model, origin_age, observations_before));
  part.buffer_.assign(static_cast<size_t>(OffsetsTotalByte(model)), 0);
  part.touched_.assign(MaskWords(model), 0);
  return part;
}

StatusOr<LearnerPart> LearnerPart::StartOf(const Learner& origin, int64_t observations_before,
                                           int32_t age_before) {
  return Start(origin.Model(), origin.pcg(), origin.Age(), observations_before, age_before);
}

StatusOr<LearnerPart> LearnerPart::FromFields(hv::Model model, const PcgGenerator& origin_pcg,
                                              int32_t origin_age, int64_t first, int32_t start_age,
                                              int64_t end, int32_t age, const PcgGenerator& pcg,
                                              std::vector<uint8_t> buffer,
                                              std::vector<uint64_t> touched) {
  if (!IsKnownModel(model)) return UnknownModelError();
  HV_RETURN_IF_ERROR(CheckStart(origin_age, first, start_age));
  if (end < first || age < start_age || int64_t{age} - start_age < end - first) {
    return HV_FAILED_PRECONDITION("part ends before it starts?");
  }
  if (end == first && age != start_age) {
    return HV_FAILED_PRECONDITION("part of no observation ages from %d to %d?", start_age, age);
  }
  // The stream is where the observations before the end leave it: a part
  // whose stream stands elsewhere would continue, once applied, as no
  // learner that saw those observations does.
  PcgGenerator expected = origin_pcg;
  expected.Advance(DrawsBefore(model, origin_age, end));
  if (pcg != expected) {
    return HV_FAILED_PRECONDITION("part's stream is not where %lld observations leave it?",
                                  static_cast<long long>(end));
  }
  const size_t bytes = static_cast<size_t>(OffsetsTotalByte(model));
  if (buffer.size() != bytes) {
    return HV_FAILED_PRECONDITION("%zu bytes of offsets for a row of %zu?", buffer.size(), bytes);
  }
  if (touched.size() != MaskWords(model)) {
    return HV_FAILED_PRECONDITION("%zu mask words for %zu?", touched.size(), MaskWords(model));
  }
  // Every part the library makes holds zeros outside its touched segments
  // (it starts from zeros and only touched segments change); offsets
  // elsewhere would make two parts of the same observations differ.
  std::vector<uint8_t> clean(bytes, 0);
  HV_RETURN_IF_ERROR(CopyMaskedSegments(model, touched, buffer.data(), clean.data()));
  if (clean != buffer) return HV_FAILED_PRECONDITION("part with offsets outside its segments?");
  LearnerPart part;
  part.model_ = model;
  part.origin_pcg_ = origin_pcg;
  part.origin_age_ = origin_age;
  part.first_ = first;
  part.end_ = end;
  part.start_age_ = start_age;
  part.age_ = age;
  part.pcg_ = pcg;
  part.buffer_ = std::move(buffer);
  part.touched_ = std::move(touched);
  return part;
}

Status LearnerPart::Observe(const uint8_t* row, int32_t weight) {
  if (weight < 1) return HV_FAILED_PRECONDITION("weight %d is not 1 or more?", weight);
  if (age_ > std::numeric_limits<int32_t>::max() - weight) {
    return HV_FAILED_PRECONDITION("age overflows: %d + %d?", age_, weight);
  }
  const size_t size = buffer_.size();
  // Learner::UpdateOne hands the identity over as null, which at age 0
  // leaves the buffer as it was; a row of zeros is the identity.
  if (row != nullptr && age_ == 0 && AllZero(row, size)) row = nullptr;
  if (row == nullptr && age_ != 0) {
    // Past age 0 the identity is read as offsets 0, as from a row of zeros.
    std::vector<uint8_t> zeros(size, 0);
    HV_RETURN_IF_ERROR(AccumulateOneTouching(model_, buffer_.data(), pcg_, age_, zeros.data(),
                                             weight, touched_.data()));
  } else {
    HV_RETURN_IF_ERROR(
        AccumulateOneTouching(model_, buffer_.data(), pcg_, age_, row, weight, touched_.data()));
  }
  age_ += weight;
  end_ += 1;
  return base::OkStatus();
}

Status LearnerPart::ObserveRows(const Block& rows, const std::vector<int32_t>* weights) {
  if (rows.model() != model_) {
    return ModelMismatchError(model_, rows.model());
  }
  if (weights != nullptr && static_cast<int64_t>(weights->size()) != rows.count()) {
    return HV_FAILED_PRECONDITION("%zu weights for %lld rows?", weights->size(),
                                  static_cast<long long>(rows.count()));
  }
  for (int64_t i = 0; i < rows.count(); ++i) {
    HV_RETURN_IF_ERROR(
        Observe(rows.RowData(i), weights == nullptr ? 1 : (*weights)[static_cast<size_t>(i)]));
  }
  return base::OkStatus();
}

StatusOr<LearnerPart> MergeLearnerParts(const LearnerPart& earlier, const LearnerPart& later) {
  if (earlier.model() != later.model() || earlier.origin_pcg() != later.origin_pcg() ||
      earlier.origin_age() != later.origin_age()) {
    return HV_FAILED_PRECONDITION("parts of different learners?");
  }
  if (earlier.end() != later.first() || earlier.age() != later.start_age()) {
    return HV_FAILED_PRECONDITION(
        "parts not adjacent: the first ends at observation %lld, age %d; the second starts at "
        "%lld, age %d?",
        static_cast<long long>(earlier.end()), earlier.age(), static_cast<long long>(later.first()),
        later.start_age());
  }
  std::vector<uint8_t> buffer = earlier.buffer();
  HV_RETURN_IF_ERROR(
      CopyMaskedSegments(earlier.model(), later.touched(), later.buffer().data(), buffer.data()));
  std::vector<uint64_t> touched = earlier.touched();
  for (size_t i = 0; i < touched.size(); ++i) touched[i] |= later.touched()[i];
  return LearnerPart::FromFields(earlier.model(), earlier.origin_pcg(), earlier.origin_age(),
                                 earlier.first(), earlier.start_age(), later.end(), later.age(),
                                 later.pcg(), std::move(buffer), std::move(touched));
}

StatusOr<std::shared_ptr<Learner>> ApplyLearnerPart(const Learner& origin,
                                                    const LearnerPart& part) {
  if (origin.Model() != part.model()) {
    return ModelMismatchError(origin.Model(), part.model());
  }
  const PcgGenerator pcg = origin.pcg();
  if (part.first() != 0 || part.origin_pcg() != pcg || part.origin_age() != origin.Age()) {
    return HV_FAILED_PRECONDITION("part does not start from this learner?");
  }
  if (part.end() == 0) {
    // The empty part changes nothing: an exact copy, buffer and all.
    return std::make_shared<Learner>(origin);
  }
  std::vector<uint8_t> buffer = origin.buffer();
  if (buffer.empty()) buffer.assign(part.buffer().size(), 0);
  HV_RETURN_IF_ERROR(
      CopyMaskedSegments(part.model(), part.touched(), part.buffer().data(), buffer.data()));
  return Learner::Full(origin.Model(), origin.domain(), origin.pod(), part.age(), part.pcg(),
                       buffer);
}

}  // namespace hv
