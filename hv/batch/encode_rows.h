// Encoding many rows at once into a block: each row is exactly the vector
// the one-at-a-time constructor makes, built by that constructor, with the
// rows split over threads.
//
// Thread-safe (the inputs are read only); results do not depend on the
// number of threads.
#ifndef HV_BATCH_ENCODE_ROWS_H_
#define HV_BATCH_ENCODE_ROWS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "hv/batch/block.h"
#include "hv/kinds/naming.h"

namespace hv {

// The block whose row i is the core of the sparkle of model m named by
// (domain_id, pod_seeds[i]) (Sparkle::FromDomainPod): the words of a
// vocabulary encoded at once. Fails for an unknown model or threads < 1.
base::StatusOr<Block> SparkleRows(hv::Model m, uint64_t domain_id,
                                  const std::vector<uint64_t>& pod_seeds, int threads = 1);

// The block whose row i is the core of the key/value record (NewOctopus) of
// `domain` and `pod` with the keys `keys` and the values: the sparkles of
// labels[i][j] (Sparkle::WithWord) in `values_domain`, of model m. Every row
// has one label per key ("row %d has %d labels for %d keys?"); the first
// failing row's error otherwise (the record's or the sparkle's), with
// threads < 1 and an unknown model refused first.
base::StatusOr<Block> OctopusRows(hv::Model m, const hv::Domain& domain, const hv::Pod& pod,
                                  const std::vector<std::string>& keys,
                                  const std::vector<std::vector<std::string>>& labels,
                                  const hv::Domain& values_domain, int threads = 1);

// The block whose row i is the core of the sequence (NewSequence, start 0)
// of `domain` whose members are the sparkles of words[i][j] in
// `words_domain`, of model m. The first failing row's error otherwise (an
// empty row: "no members?"), with threads < 1 and an unknown model refused
// first.
base::StatusOr<Block> SequenceRows(hv::Model m, const hv::Domain& domain,
                                   const std::vector<std::vector<std::string>>& words,
                                   const hv::Domain& words_domain, int threads = 1);

}  // namespace hv

#endif  // HV_BATCH_ENCODE_ROWS_H_
