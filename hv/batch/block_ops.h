// Batch kernels over blocks: similarity of many vectors against many, and
// binding and raising row by row.
//
// Each kernel is compiled once per model (DispatchModel) and walks packed
// rows directly: no virtual call, no allocation and no branch on the model
// inside the loops over segments. Every result equals the single-vector
// operation applied row by row (hv::Overlap, hv::Bind, SparseSegmented::Raise).
//
// `threads` (at least 1, else InvalidArgument "threads %d is not positive?")
// splits the rows of the first block into that many contiguous parts, each
// worked by its own std::thread (the calling thread takes the first part).
// No part is smaller than one row, so fewer threads may run. Every result is
// the same, bit for bit, for any thread count.
//
// The kernels only read their operands (blocks are immutable) and may run on
// any number of threads at once. Operands must share one model, otherwise
// FailedPrecondition "model mismatch (%s vs. %s)", the first operand's model
// first.
#ifndef HV_BATCH_BLOCK_OPS_H_
#define HV_BATCH_BLOCK_OPS_H_

#include <cstdint>
#include <vector>

#include "base/status.h"
#include "hv/batch/block.h"
#include "hv/core/sparse_segmented.h"

namespace hv {

// The overlap of every query with every row, row-major with one line per
// query: entry q * rows.count() + r is the number of segments in which query
// q and row r have equal offsets.
base::StatusOr<std::vector<int32_t>> Overlaps(const Block& rows, const Block& queries,
                                              int threads = 1);

// The best rows for each query. `k` is the number of columns:
// min(k_asked, rows.count()); entry q * k + j of indices and scores is the
// j-th best row of query q and its overlap.
struct TopKResult {
  int64_t k = 0;
  std::vector<int64_t> indices;
  std::vector<int32_t> scores;
};

// For each query, the k rows of highest overlap with it, best first: higher
// overlap first and, at equal overlap, the lower row index first (the order
// is total, so the answer is unique). Fewer than k columns when the block has
// fewer rows. k must be at least 1, otherwise InvalidArgument "k %d is not
// positive?".
base::StatusOr<TopKResult> TopK(const Block& rows, const Block& queries, int k, int threads = 1);

// Every row of a bound with v: row i of the result is Bind(a.Row(i), v).
base::StatusOr<Block> BindRows(const Block& a, const SparseSegmented& v, int threads = 1);

// Row i of the result is Bind(a.Row(i), b.Row(i)). The blocks must have
// equal counts, otherwise FailedPrecondition "row count mismatch (%d vs.
// %d)?".
base::StatusOr<Block> BindRows(const Block& a, const Block& b, int threads = 1);

// Row i of the result is a.Row(i).Raise(p): every offset times p modulo the
// segment size (p = -1 gives the inverses, p = 0 identity rows).
base::StatusOr<Block> PowerRows(const Block& a, int32_t p, int threads = 1);

// Row i of the result is Permute(a.Row(i), k). The rows are split over
// `threads` threads (at least 1, else InvalidArgument "threads %d is not
// positive?"), with the same bits for any number.
base::StatusOr<Block> PermuteRows(const Block& a, int64_t k, int threads = 1);

}  // namespace hv

#endif  // HV_BATCH_BLOCK_OPS_H_
