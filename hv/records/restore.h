// Rebuilding a vector from what a pickle carries, without bundling again.
//
// A record (hv/records/reader.h) is untrusted input: loading it rebuilds
// every composite from its parts and checks the result against the recorded
// hash, which costs a whole bundle per composite. A pickle of the package
// carries, beside the parts, the core the composite's maker computed; a
// restoration takes that core as it is, after checking it against the
// carried stable hash (which catches damaged payloads) and checking the
// parts' shape (present, one model, the kind's counts), so that a restored
// composite holds what a built one holds. It does not recompute the core:
// a payload made to disagree with its parts is not detected, which is the
// trust a pickle always asks for.
//
// Sparkles and cyclic vectors carry no core: they are drawn again from
// their names (cheaper than reading a core) and checked against the hash.
// A plain vector is its core, checked against the hash.
//
// Thread-safe; the parts are shared, not copied (learners are copied as
// they are now, as every composite keeps them).
#ifndef HV_RECORDS_RESTORE_H_
#define HV_RECORDS_RESTORE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "hv/core/hyper_binary.h"
#include "hv/core/sparse_segmented.h"
#include "hv/kinds/naming.h"

namespace hv {

struct Restoration {
  hv::Hint kind = Hint::kSparkle;
  hv::Model model = Model::kUnknown;  // sparkles and cyclic vectors
  hv::Domain domain;
  hv::Pod pod;
  int32_t exponent = 1;
  std::vector<HyperBinaryPtr> parts;  // members, parts, values, or origin and axes
  std::vector<double> weights;        // a weighted collection's; empty for equal weights
  std::vector<std::string> keys;      // a record's
  int32_t start = 0;                  // a sequence's
  int32_t period = 0;                 // a cyclic vector's
  double x = 0, y = 0;                // a point's
  SparseSegmented core;               // composites
  uint64_t stable_hash = 0;
};

// The vector the restoration describes. Fails with "inconsistent hash?
// expect 0x%016x, found 0x%016x" when the core (or the vector drawn again)
// does not hash to stable_hash; with the constructors' errors for parts
// that no composite of the kind could have ("no members?", "absent member
// %d?", "inconsistent model, %s vs. %s", "members and weights mismatch: %d
// and %d", "mismatched keys-values?", the weights' and coordinates'
// errors); with InvalidArgument for a learner (whose payload is its
// record).
base::StatusOr<HyperBinaryPtr> Restore(Restoration restoration);

}  // namespace hv

#endif  // HV_RECORDS_RESTORE_H_
