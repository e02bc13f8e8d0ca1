// The vector algebra of the structured queries: the probe each one cleans
// up, released from a composite by what it was bound with, and the
// learner updates the store applies.
//
// Binding adds offsets segment by segment and releasing subtracts them, so
// a composite released by its marker (and a key's sparkle, or a position's
// step) leaves, in the segments where its bundle took that part, the part
// itself; the other segments are noise. Composites are released with the
// markers of their own domain, the one they were bundled in.
//
// Every function is pure and may run on any number of threads at once. A
// code of another kind than asked for fails with InvalidArgument, naming
// `what`.
#ifndef HV_SERVER_MEMORY_DECODE_H_
#define HV_SERVER_MEMORY_DECODE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "hv/core/hyper_binary.h"
#include "hv/core/sparse_segmented.h"
#include "hv/kinds/learner.h"

namespace hv::server {

// The overlap from which a cleanup takes a chunk as an answer: unrelated
// vectors share a Poisson count of mean 1 of their segments, in every
// model, and reach 12 with probability about 6e-10. At 8 (1e-5), a
// reverse lookup over the 249 records of a table answered a record too
// many in 4 of 1,304 questions.
inline constexpr int32_t kSignificantOverlap = 12;

// A set's bundle of members: the set released by its SET_MARKER. Also
// gives the number of members.
base::StatusOr<SparseSegmented> SetProbe(const HyperBinaryPtr& set, const std::string& what,
                                         int32_t* members = nullptr);

// A sequence's member at position `pos` (the sequence's own numbering: its
// start, start + 1, ...): released by its SEQUENCE_MARKER and the STEP
// sparkle raised to `pos`.
base::StatusOr<SparseSegmented> SequenceProbe(const HyperBinaryPtr& sequence, int32_t pos,
                                              const std::string& what);
// The positions a sequence numbers its members by: [*start, *start + *count).
base::Status SequencePositions(const HyperBinaryPtr& sequence, const std::string& what,
                               int32_t* start, int32_t* count);

// A record's value under `key`: released by its OCTOPUS_MARKER and the
// sparkle of `key` in its domain.
base::StatusOr<SparseSegmented> TentacleProbe(const HyperBinaryPtr& record, const std::string& key,
                                              const std::string& what);

// The value under `key` of the record a learner's vector is the prototype
// of: released by the OCTOPUS_MARKER and `key` of the learner's domain.
base::StatusOr<SparseSegmented> LearnerTentacleProbe(const HyperBinaryPtr& learner,
                                                     const std::string& key,
                                                     const std::string& what);

// feature * dst / src: what in dst plays the part `feature` plays in src.
// Where dst and src agree (a segment where both took a part they share)
// the probe is `feature` itself, which says nothing of the part asked
// for: with `masked`, those segments hold noise instead (fixed offsets no
// stored code follows), so that a value the two share elsewhere does not
// compete with the answer.
base::StatusOr<SparseSegmented> AnalogyProbe(const HyperBinaryPtr& dst, const HyperBinaryPtr& src,
                                             const HyperBinaryPtr& feature, bool masked = false);

// The learner a code holds (a copy the caller may change), or
// InvalidArgument naming `what`.
base::StatusOr<std::shared_ptr<Learner>> LearnerOf(const HyperBinaryPtr& code,
                                                   const std::string& what);

enum class LearnerUpdate {
  kCluster,   // each observation on its own
  kSemantic,  // the observations together, as one
};

// Feeds `observed` to `learner` with weight `multiple` (at least 1).
base::Status UpdateLearner(Learner& learner, LearnerUpdate how,
                           const std::vector<HyperBinaryPtr>& observed, int32_t multiple);

}  // namespace hv::server

#endif  // HV_SERVER_MEMORY_DECODE_H_
