// A learner's updates split over workers: parts that each absorb a run of
// consecutive observations, merged in order into the learner the whole run
// gives.
//
// Rule 1 (hv/ops/bundle.h) decides which segments an observation replaces
// from the learner's age, the observation's weight and the stream alone;
// the buffer's content only decides what the untouched segments keep. So a
// run of observations can start anywhere: a part that begins after the
// first j observations (of total weight W) starts at age origin + W, its
// stream moved ahead by the draws those j observations made (one per group
// of four segments each, none for an observation at age 0), and records
// which segments it replaced. Merging parts in order lets the later part
// overwrite the segments it touched; applying the merge to the learner it
// started from gives, bit for bit, the learner that saw every observation
// in order, with its stream and age where that learner's are, so it
// continues identically.
//
// Observations must have weights of 1 or more, and the origin's age must
// not be negative: then only the very first observation of a fresh learner
// comes at age 0. A learner saturates: with 16-bit dials, at an age of
// 65,535 or more an observation of weight 1 has a threshold of 0 and
// replaces nothing.
//
// A part is a value, changed by Observe; one part must not be used from two
// threads at once.
#ifndef HV_SPLIT_LEARNER_PART_H_
#define HV_SPLIT_LEARNER_PART_H_

#include <cstdint>
#include <vector>

#include "base/status.h"
#include "hv/batch/block.h"
#include "hv/core/model.h"
#include "hv/core/pcg.h"
#include "hv/kinds/learner.h"

namespace hv {

class LearnerPart {
 public:
  // The part that begins after `observations_before` observations of total
  // weight age_before - origin_age into a learner of `model` whose stream
  // stood at `origin_pcg` and age at `origin_age`. Fails with "unknown
  // model", "negative age %d?", "negative observation count %lld?", "age
  // %d after %lld observations of weight 1 or more from age %d?" (age_before
  // too small, or not origin_age for none before).
  static base::StatusOr<LearnerPart> Start(hv::Model model, const PcgGenerator& origin_pcg,
                                           int32_t origin_age, int64_t observations_before,
                                           int32_t age_before);
  // Start from the learner's current stream and age.
  static base::StatusOr<LearnerPart> StartOf(const Learner& origin, int64_t observations_before,
                                             int32_t age_before);

  // Rule 1 with `row` (OffsetsTotalByte bytes; null or all zeros is the
  // identity) and weight `weight`. Fails, changing nothing, with "weight %d
  // is not 1 or more?" and "age overflows: %d + %d?".
  base::Status Observe(const uint8_t* row, int32_t weight);
  // Every row of the block in order, with weights 1 or `weights` (one per
  // row). Fails with "model mismatch (%s vs. %s)" (the part's first), "%zu
  // weights for %lld rows?", or Observe's errors, the rows before the
  // failing one absorbed.
  base::Status ObserveRows(const Block& rows, const std::vector<int32_t>* weights);

  hv::Model model() const { return model_; }
  const PcgGenerator& origin_pcg() const { return origin_pcg_; }
  int32_t origin_age() const { return origin_age_; }
  // The observations before the part, and at its end.
  int64_t first() const { return first_; }
  int64_t end() const { return end_; }
  int32_t start_age() const { return start_age_; }
  int32_t age() const { return age_; }
  // The stream where it stands after the part's observations.
  const PcgGenerator& pcg() const { return pcg_; }
  // The offsets of the touched segments (zeros elsewhere) and the mask of
  // them (hv/split/segment_mask.h).
  const std::vector<uint8_t>& buffer() const { return buffer_; }
  const std::vector<uint64_t>& touched() const { return touched_; }

  // A part from its fields (a part sent from another process), checked as
  // Start checks them, and "%zu bytes of offsets for a row of %zu?", "%zu
  // mask words for %zu?", "part ends before it starts?", "part of no
  // observation ages from %d to %d?", "part's stream is not where %lld
  // observations leave it?" (`pcg` must be `origin_pcg` advanced by the
  // draws of `end` observations), "part with offsets outside its
  // segments?" (a nonzero offset where `touched` has no bit).
  static base::StatusOr<LearnerPart> FromFields(hv::Model model, const PcgGenerator& origin_pcg,
                                                int32_t origin_age, int64_t first,
                                                int32_t start_age, int64_t end, int32_t age,
                                                const PcgGenerator& pcg,
                                                std::vector<uint8_t> buffer,
                                                std::vector<uint64_t> touched);

 private:
  LearnerPart() = default;
  hv::Model model_ = hv::Model::kUnknown;
  PcgGenerator origin_pcg_;
  int32_t origin_age_ = 0;
  int64_t first_ = 0, end_ = 0;
  int32_t start_age_ = 0, age_ = 0;
  PcgGenerator pcg_;
  std::vector<uint8_t> buffer_;
  std::vector<uint64_t> touched_;
};

// The part of `earlier`'s observations followed by `later`'s: later's
// touched segments overwrite earlier's. Associative. Fails with "parts of
// different learners?" (another model, origin stream or origin age) and
// "parts not adjacent: the first ends at observation %lld, age %d; the
// second starts at %lld, age %d?".
base::StatusOr<LearnerPart> MergeLearnerParts(const LearnerPart& earlier, const LearnerPart& later);

// A new learner: `origin` (unchanged) after the part's observations, with
// origin's domain and pod. The part must start at observation 0 from
// origin's current stream and age, otherwise "part does not start from
// this learner?" ("model mismatch (%s vs. %s)" for another model).
base::StatusOr<std::shared_ptr<Learner>> ApplyLearnerPart(const Learner& origin,
                                                          const LearnerPart& part);

}  // namespace hv

#endif  // HV_SPLIT_LEARNER_PART_H_
