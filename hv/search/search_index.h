// A search index: the rows of a block, inverted by (segment, offset), that
// answers the best rows of a query, and the rows above an overlap, with
// exactly the answers of a scan (TopK and Overlaps of hv/batch/block_ops.h)
// while reading only the rows that share an offset with the query.
//
// An index is a value: immutable, cheap to copy (copies share everything),
// readable by any number of threads at once. Add, Remove and Compact answer
// a new index and leave this one as it was, sharing what did not change, so
// a writer can make the next index while readers search the current one.
//
// The rows are numbered as in a block: Add appends rows behind the others,
// Remove takes rows out and the rows behind them move up. Every answer
// equals that of a block of the same rows, searched by a scan, and so that
// of an index built afresh from them.
//
// Inside, the rows are in chunks (hv/search/index_chunk.h), then a tail of
// rows not indexed yet, which queries scan; rows taken out stay where they
// are, marked, until there are many. A tail becomes chunks once it holds
// kTailRows rows, and small chunks merge into larger ones, so that each
// row is indexed a few times over its life. A block of fewer than
// kTailRows rows is not indexed at all: a scan of so few rows costs less
// than a visit to every segment.
//
// Indexing a tail can wait: Add(..., Indexing::kLater) only appends, and a
// background thread makes Settled() of that index and then Graft()s its
// chunks onto whatever index is current by then (adds and removals since
// keep their rows and marks), so that adding costs what copying the rows
// costs. A tail left to wait is indexed anyway past kMostTailRows rows.
#ifndef HV_SEARCH_SEARCH_INDEX_H_
#define HV_SEARCH_SEARCH_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/status.h"
#include "hv/batch/block.h"
#include "hv/batch/block_ops.h"
#include "hv/search/index_chunk.h"

namespace hv {

// The rows a tail holds before it becomes a chunk.
inline constexpr int64_t kTailRows = 128;
// The most rows a tail left to wait holds before Add indexes it.
inline constexpr int64_t kMostTailRows = 16384;

// When Add indexes the rows it adds: now (once the tail holds kTailRows),
// or later, by Settled and Graft.
enum class Indexing { kNow, kLater };

// The rows of each query whose overlap reaches a threshold, in row order:
// query q's are entries [starts[q], starts[q + 1]) of indices and scores.
struct AboveResult {
  std::vector<int64_t> starts;
  std::vector<int64_t> indices;
  std::vector<int32_t> scores;
};

class SearchIndex {
 public:
  // The index of a block's rows, any count (an empty block gives an empty
  // index of its model). The work is split over `threads` threads (1 to
  // kMaxThreads, else InvalidArgument). Fails with ResourceExhausted when
  // the memory cannot be had.
  static base::StatusOr<SearchIndex> Build(const Block& rows, int threads = 1);

  // The memory Build would take for the index of `rows` rows of model m,
  // beside the rows: for budgets, before anything is built.
  static size_t IndexBytesFor(Model m, int64_t rows);

  SearchIndex(const SearchIndex&) = default;
  SearchIndex& operator=(const SearchIndex&) = default;

  Model model() const { return rows_.model(); }
  // The rows it holds.
  int64_t count() const { return rows_.count() - static_cast<int64_t>(removed_->size()); }
  // Its rows as a block (a copy when rows were taken out and not compacted).
  base::StatusOr<Block> Rows() const;
  // The memory of the index itself: chunks and marks, not the rows.
  size_t IndexBytes() const;
  // The memory of the rows it keeps (taken-out rows too, until compacted).
  size_t RowBytes() const { return rows_.size_bytes(); }
  // Rows in chunks, and rows in the tail (scanned by every query).
  int64_t indexed() const { return indexed_; }
  int64_t chunks() const { return static_cast<int64_t>(chunks_.size()); }

  // The k best rows of each query, exactly as TopK(Rows(), queries, k):
  // higher overlap first, then the lower row. Fails like TopK ("k %d is not
  // positive?", "model mismatch (%s vs. %s)", the index's model first).
  // With threads > 1, many queries are split among the threads, and the
  // segments of fewer queries.
  base::StatusOr<TopKResult> TopK(const Block& queries, int k, int threads = 1) const;

  // The rows whose overlap with each query is at least `threshold`, with
  // their overlaps, in row order: exactly the entries of Overlaps(Rows(),
  // queries) that reach it.
  base::StatusOr<AboveResult> OverlapsAbove(const Block& queries, int32_t threshold,
                                            int threads = 1) const;

  // This index with `rows` behind its rows. Fails with "model mismatch
  // (%s vs. %s)", the index's model first.
  base::StatusOr<SearchIndex> Add(const Block& rows, int threads = 1,
                                  Indexing indexing = Indexing::kNow) const;

  // Rows at the end not in chunks yet (scanned by every query).
  int64_t tail() const { return rows_.count() - indexed_; }

  // This index with its tail indexed (this one when the tail is short).
  base::StatusOr<SearchIndex> Settled(int threads = 1) const;

  // This index with the chunks of `settled`, a Settled() of an earlier
  // index of this one's line (made from it by adds and removals only).
  // Fails with FailedPrecondition "the index changed while its tail was
  // indexed?" when it is not: a compaction, or another graft, since.
  base::StatusOr<SearchIndex> Graft(const SearchIndex& settled) const;

  // This index without the rows at `indices` (in any order, repeats
  // allowed). Each must lie in [0, count()), otherwise OutOfRange "index %d
  // at position %d is outside [0, %d)?" for the first one that does not.
  base::StatusOr<SearchIndex> Remove(const std::vector<int64_t>& indices, int threads = 1) const;

  // The same rows with every row in chunks and none taken out: what Build
  // of Rows() makes.
  base::StatusOr<SearchIndex> Compact(int threads = 1) const;

 private:
  explicit SearchIndex(const Block& rows);

  // The row a caller numbers `row` among the kept ones: internal `at` minus
  // the rows taken out before it.
  int64_t External(int64_t at) const;
  bool Removed(int64_t at) const {
    // Rows added after the last removal lie past the bitmap: kept.
    const size_t word = static_cast<size_t>(at) >> 6;
    return word < removed_bits_->size() && ((*removed_bits_)[word] >> (at & 63) & 1) != 0;
  }
  // Indexes the tail when it is long enough, merging small chunks.
  base::Status Settle(int threads);

  template <typename Count, typename Visit>
  base::Status Search(const Block& queries, int threads, const Visit& visit) const;

  // Build and Compact start a line; Add and Remove continue it, which is
  // what lets a graft trust that the rows it indexed are still in place.
  uint64_t line_ = 0;
  int64_t settled_from_ = -1;  // for a Settled() index: indexed_ before
  Block rows_;                 // every row, taken-out ones too
  std::vector<std::shared_ptr<const IndexChunk>> chunks_;
  int64_t indexed_ = 0;                                  // rows [0, indexed_) are in chunks
  std::shared_ptr<const std::vector<int64_t>> removed_;  // sorted, internal rows
  std::shared_ptr<const std::vector<uint64_t>> removed_bits_;
};

}  // namespace hv

#endif  // HV_SEARCH_SEARCH_INDEX_H_
