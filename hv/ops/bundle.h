// The accumulator of bundles: its two update rules as pure functions over a
// buffer of packed offsets, and the one-shot bundle built on them.
//
// An accumulator is a running bundle: the packed offsets accumulated so far
// (the buffer), the total weight absorbed (the age) and a PCG stream of its
// own. Each update replaces segments of the buffer, drawing one 64-bit value
// per group of four segments for four 16-bit dials:
//   - rule 1 (one observation of weight m): a segment takes the observation's
//     offset when its dial is below m / (m + age) × 65535 (truncated), so the
//     observation ends up holding about its share of all the weight;
//   - rule 2 (a weighted collection counted as one update of weight m):
//     member i wins the segments whose dial lies above the previous member's
//     anchor and not above its own, anchor i being the running sum of
//     weight × m over (m + age), × 65535 (truncated); dials above the last
//     anchor keep the earlier content.
// Every bundle in the library is rule 2 applied once to a fresh accumulator
// (BundleCores below); the Learner (hv/kinds/learner.h) keeps an accumulator across
// updates.
//
// An update whose total load (m + age, in 32-bit arithmetic) is 0 or below
// is refused with "total load %d not positive?": the shares above are then
// meaningless. Values of the truncations that do not fit 32 bits (possible
// only with negative weights or ages) read as INT32_MIN, as the hardware
// conversion gives, so every machine computes the same dials.
//
// The functions here keep no state: the caller owns the buffer and the
// stream, and must not share them with another thread during a call.
#ifndef HV_OPS_BUNDLE_H_
#define HV_OPS_BUNDLE_H_

#include <cstdint>
#include <vector>

#include "base/status.h"
#include "hv/core/hyper_binary.h"
#include "hv/core/model.h"
#include "hv/core/pcg.h"
#include "hv/core/sparse_segmented.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/kinds/parcel.h"

namespace hv {

// The total load m + age, wrapping in 32 bits; fails with "total load %d
// not positive?" when it is 0 or below.
base::StatusOr<int32_t> TotalLoad(int32_t age, int32_t multiple);

// Rule 1: one observation of weight `multiple` into the buffer of an
// accumulator of age `age`. `buffer` holds OffsetsTotalByte(model) bytes;
// `observed` holds as many, or is null for the identity (every offset 0).
// At age 0 the observation is copied without a draw (the identity leaves
// the buffer as it is); otherwise one value is drawn from `pcg` per group of
// four segments. The caller advances the age. Fails, changing nothing, with
// "unknown model" or the load error.
base::Status AccumulateOne(hv::Model model, uint8_t* buffer, PcgGenerator& pcg, int32_t age,
                           const uint8_t* observed, int32_t multiple);

// Rule 1 as AccumulateOne, also setting in `touched` (Cardinality(model) / 64
// words, one bit per segment, bit s % 64 of word s / 64) the bit of every
// segment the observation replaced: all of them at age 0 (none for the
// identity), otherwise those whose dial fell below the threshold. Bits
// already set stay set. For splitting a learner's updates over workers
// (hv/split/learner_part.h).
base::Status AccumulateOneTouching(hv::Model model, uint8_t* buffer, PcgGenerator& pcg, int32_t age,
                                   const uint8_t* observed, int32_t multiple, uint64_t* touched);

// The anchors of rule 2 for `weights` counted as one update of weight
// `multiple` at age `age`: anchor i is the running sum of weight × multiple
// up to member i, over the total load, × 65535, truncated to 32 bits and
// kept to its low 16. Fails with the load error.
base::StatusOr<std::vector<uint16_t>> SetAnchors(const std::vector<double>& weights, int32_t age,
                                                 int32_t multiple);

// The winners of rule 2 with `anchors`, without touching any buffer:
// winners[s] (Cardinality(model) entries) becomes the index of the member
// segment s takes, or anchors.size() when the segment keeps the buffer's
// content. Draws from `pcg` exactly what AccumulateSet draws, through the
// same code, so the winners depend only on the stream and the anchors,
// never on the members. Fails with "unknown model".
base::Status SetWinners(hv::Model model, PcgGenerator& pcg, const std::vector<uint16_t>& anchors,
                        uint32_t* winners);

// Rule 2: the members `cores` (each OffsetsTotalByte(model) bytes, or null
// for the identity) with their `weights`, counted as one update of weight
// `multiple`, into the buffer of an accumulator of age `age`; one value is
// drawn from `pcg` per group of four segments. The caller advances the age.
// Fails, changing nothing, with "unknown model", "no members?", "members
// and weights mismatch: %d and %d" or the load error.
base::Status AccumulateSet(hv::Model model, uint8_t* buffer, PcgGenerator& pcg, int32_t age,
                           const std::vector<const uint8_t*>& cores,
                           const std::vector<double>& weights, int32_t multiple);

// The cores of `members`, all of `model`, taken once each. Fails with
// "absent member %d?" for a null member and "inconsistent model, %s vs. %s"
// (`model`, then the member's) for a member of another model.
base::StatusOr<std::vector<SparseSegmented>> MemberCores(
    hv::Model model, const std::vector<HyperBinaryPtr>& members);

// The bundle of `members` with their `weights`: rule 2, weight 1, applied
// once to a fresh accumulator whose stream is `pcg`, as a plain vector. The
// same bits as a fresh Learner of that stream after UpdateSet(members,
// weights, 1), and the same failures in the same order ("unknown model"
// first).
base::StatusOr<SparseSegmented> BundleCores(hv::Model model, PcgGenerator pcg,
                                            const std::vector<HyperBinaryPtr>& members,
                                            const std::vector<double>& weights);

// The member that each segment of BundleCores(model, pcg, members, weights)
// copies, for members of `weights`: entry i is the index of the member
// whose offset segment i takes, or weights.size() where the draw passes
// the last anchor and the segment keeps the fresh accumulator's offset 0.
// The draws depend only on the stream and the weights, never on the
// members' offsets, so one answer serves every bundle of that many members
// drawn with that stream (the rows of a table, all bundled with one seed).
// Fails as BundleCores does for an unknown model, no weights, or a total load
// that is not positive.
base::StatusOr<std::vector<int32_t>> BundleChoices(hv::Model model, PcgGenerator pcg,
                                                   const std::vector<double>& weights);

// ---- bundles of vectors of any kind: the operation ------------------------
//
// A bundle's result records its operands as a Parcel (hv/kinds/parcel.h).

// NewParcel with the domain (seed.High(), no name) and the pod (seed.Low()):
// the generator is seeded with exactly `seed`.
base::StatusOr<std::shared_ptr<Parcel>> Bundle(const Seed128& seed,
                                               base::List<HyperBinaryPtr> operands);
base::StatusOr<std::shared_ptr<Parcel>> BundleSet(const Seed128& seed, HyperBinarySetPtr hbs);
// The core of Bundle(seed, operands), from plain vectors; at least one
// operand, all of one model.
base::StatusOr<SparseSegmented> BundleDirect(const Seed128& seed,
                                             const std::vector<SparseSegmented>& operands);

// "no members?" for no members, "absent member %d?" for a null one and
// "inconsistent model, %s vs. %s" (the first member's model first) for
// members of different models; OK otherwise.
base::Status CheckBundleMembers(const std::vector<HyperBinaryPtr>& members);

// Truncation toward zero to 32 bits, as the hardware converts: NaN and
// values outside the range give INT32_MIN.
int32_t TruncateToInt32(double value);

}  // namespace hv

#endif  // HV_OPS_BUNDLE_H_
