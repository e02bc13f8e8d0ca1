// A query fills one count per indexed row, chunk by chunk, and a score per
// tail row with the scan's kernel; the answer is then read off the counts
// in row order, skipping the rows taken out, with the scan's bounded heap
// and its total order, so that it is the scan's answer whatever the
// chunks. Counts are 16 bits wide below 65,536 segments (an overlap is at
// most the number of segments), which halves the memory a query writes.
//
// Many queries are split among threads, each with counts of its own; a
// few queries split the segments instead, each thread counting its share
// of them into counts of its own, summed at the end. Everything a search
// needs is allocated before any thread starts.
//
// Rows taken out stay in the chunks, marked in a bitmap, until they are a
// quarter of all: a query skips them when it reads the counts, and rows
// keep their chunk until a compaction builds the index afresh.
#include "hv/search/search_index.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "hv/batch/best_rows.h"
#include "hv/core/bit_ops.h"
#include "hv/core/parallel.h"
#include "hv/simd/kernels.h"

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

const auto kNoRows = std::make_shared<const std::vector<int64_t>>();
const auto kNoBits = std::make_shared<const std::vector<uint64_t>>();

// The work (postings, segment visits, rows weighed) worth a thread of
// its own: about what starting one costs.
constexpr double kWorkPerThread = 250000;

// Rows whose counts a search weighs at once against its worst kept row.
constexpr int64_t kSkipRun = 64;

Status NoMemory(const char* what) { return HV_RESOURCE_EXHAUSTED("no memory for %s", what); }

}  // namespace

namespace {
std::atomic<uint64_t> next_line{1};
}  // namespace

SearchIndex::SearchIndex(const Block& rows)
    : line_(next_line.fetch_add(1, std::memory_order_relaxed)),
      rows_(rows),
      removed_(kNoRows),
      removed_bits_(kNoBits) {}

namespace {

// The chunks Build makes of n rows, balanced so that every row pays the
// same share of a table: fn(first, size) for each.
template <typename Fn>
Status ForEachBuiltChunk(int64_t n, Fn&& fn) {
  if (n < kTailRows) return base::OkStatus();
  const int64_t pieces = (n + kChunkRows - 1) / kChunkRows;
  int64_t first = 0;
  for (int64_t i = 0; i < pieces; ++i) {
    const int64_t size = (n - first) / (pieces - i);
    HV_RETURN_IF_ERROR(fn(first, static_cast<int32_t>(size)));
    first += size;
  }
  return base::OkStatus();
}

}  // namespace

size_t SearchIndex::IndexBytesFor(Model m, int64_t rows) {
  if (rows < kTailRows) return 0;
  // Balanced chunks take two sizes: the last `longer` ones a row more.
  const int64_t pieces = (rows + kChunkRows - 1) / kChunkRows;
  const int64_t size = rows / pieces, longer = rows % pieces;
  const double bytes =
      static_cast<double>(pieces - longer) *
          static_cast<double>(ChunkBytes(m, static_cast<int32_t>(size),
                                         ChooseLayout(m, static_cast<int32_t>(size)))) +
      static_cast<double>(longer) *
          static_cast<double>(ChunkBytes(m, static_cast<int32_t>(size + 1),
                                         ChooseLayout(m, static_cast<int32_t>(size + 1))));
  // More than memory can hold reads as the most a size can say.
  return bytes >= 0x1p63 ? static_cast<size_t>(INT64_MAX) : static_cast<size_t>(bytes);
}

StatusOr<SearchIndex> SearchIndex::Build(const Block& rows, int threads) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  SearchIndex index(rows);
  std::vector<ChunkRange> ranges;
  HV_RETURN_IF_ERROR(ForEachBuiltChunk(rows.count(), [&](int64_t first, int32_t size) -> Status {
    ranges.push_back(ChunkRange{first, size});
    return base::OkStatus();
  }));
  if (ranges.empty()) return index;
  HV_ASSIGN_OR_RETURN(index.chunks_, IndexChunk::BuildAll(rows, ranges, threads));
  index.indexed_ = rows.count();
  return index;
}

StatusOr<Block> SearchIndex::Rows() const {
  if (removed_->empty()) return rows_;
  std::vector<int64_t> kept;
  try {
    kept.reserve(static_cast<size_t>(count()));
  } catch (const std::exception&) {
    return NoMemory("the rows of an index");
  }
  for (int64_t at = 0; at < rows_.count(); ++at) {
    if (!Removed(at)) kept.push_back(at);
  }
  return rows_.Take(kept);
}

size_t SearchIndex::IndexBytes() const {
  size_t bytes = removed_->size() * sizeof(int64_t) + removed_bits_->size() * sizeof(uint64_t);
  for (const auto& chunk : chunks_) bytes += chunk->bytes();
  return bytes;
}

int64_t SearchIndex::External(int64_t at) const {
  return at - (std::lower_bound(removed_->begin(), removed_->end(), at) - removed_->begin());
}

template <typename Count, typename Visit>
Status SearchIndex::Search(const Block& queries, int threads, const Visit& visit) const {
  const Model m = model();
  const int32_t segments = Cardinality(m);
  const int64_t nq = queries.count();
  const size_t n = static_cast<size_t>(indexed_);
  const size_t tail = static_cast<size_t>(rows_.count() - indexed_);
  // A thread costs about as much to start as a small search costs whole:
  // threads are taken only for work enough to share.
  const double per_query = static_cast<double>(segments) * static_cast<double>(chunks_.size()) +
                           static_cast<double>(n) * segments / static_cast<double>(SegmentSize(m)) +
                           static_cast<double>(rows_.count()) +
                           static_cast<double>(tail) * rows_.row_bytes() / 8;
  threads = static_cast<int>(std::clamp<double>(
      per_query * static_cast<double>(nq) / kWorkPerThread, 1.0, static_cast<double>(threads)));
  const bool by_query = nq >= threads || chunks_.empty();
  // Fewer queries than threads: the chunks are split among the threads when
  // there are enough of them (each counts rows of its own), else the
  // segments (each counts a share of every row, summed at the end).
  const int64_t chunk_count = static_cast<int64_t>(chunks_.size());
  const bool by_chunk = !by_query && chunk_count >= threads;
  const int64_t parts =
      by_query ? PartCount(nq, threads) : (by_chunk ? 1 : PartCount(segments, threads));
  std::vector<std::vector<Count>> counts;
  std::vector<std::vector<uint16_t>> offsets;
  std::vector<std::vector<int32_t>> tails;
  try {
    counts.resize(static_cast<size_t>(parts));
    offsets.resize(static_cast<size_t>(parts));
    tails.resize(static_cast<size_t>(parts));
    for (int64_t p = 0; p < parts; ++p) {
      counts[static_cast<size_t>(p)].resize(n);
      if (by_query || p == 0) {
        offsets[static_cast<size_t>(p)].resize(n ? static_cast<size_t>(segments) : 0);
        tails[static_cast<size_t>(p)].resize(tail);
      }
    }
  } catch (const std::exception&) {
    return NoMemory("the counts of a search");
  }
  const Kernels& kernels = KernelsFor(m);
  auto count_rows = [&](const uint16_t* query, int32_t begin, int32_t end, Count* into) {
    for (const auto& chunk : chunks_) chunk->Accumulate(query, begin, end, into + chunk->first());
  };
  auto scan_tail = [&](int64_t q, int32_t* into) {
    if (tail) kernels.overlap_rows(queries.RowData(q), rows_.RowData(indexed_), tail, into);
  };
  if (by_query) {
    ForEachPart(nq, threads, [&](int64_t p, int64_t begin, int64_t end) {
      Count* into = counts[static_cast<size_t>(p)].data();
      uint16_t* query = offsets[static_cast<size_t>(p)].data();
      int32_t* tail_scores = tails[static_cast<size_t>(p)].data();
      for (int64_t q = begin; q < end; ++q) {
        if (n) {
          std::fill(into, into + n, Count{0});
          UnpackOffsets(m, queries.RowData(q), query);
          count_rows(query, 0, segments, into);
        }
        scan_tail(q, tail_scores);
        visit(p, q, into, tail_scores);
      }
    });
    return base::OkStatus();
  }
  uint16_t* query = offsets[0].data();
  if (by_chunk) {
    Count* into = counts[0].data();
    for (int64_t q = 0; q < nq; ++q) {
      UnpackOffsets(m, queries.RowData(q), query);
      ForEachPart(chunk_count, threads, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t c = begin; c < end; ++c) {
          const IndexChunk& chunk = *chunks_[static_cast<size_t>(c)];
          Count* rows = into + chunk.first();
          std::fill(rows, rows + chunk.count(), Count{0});
          chunk.Accumulate(query, 0, segments, rows);
        }
      });
      scan_tail(q, tails[0].data());
      visit(0, q, into, tails[0].data());
    }
    return base::OkStatus();
  }
  for (int64_t q = 0; q < nq; ++q) {
    UnpackOffsets(m, queries.RowData(q), query);
    ForEachPart(segments, threads, [&](int64_t p, int64_t begin, int64_t end) {
      Count* into = counts[static_cast<size_t>(p)].data();
      std::fill(into, into + n, Count{0});
      count_rows(query, static_cast<int32_t>(begin), static_cast<int32_t>(end), into);
    });
    Count* total = counts[0].data();
    for (int64_t p = 1; p < parts; ++p) {
      const Count* part = counts[static_cast<size_t>(p)].data();
      for (size_t r = 0; r < n; ++r) total[r] = static_cast<Count>(total[r] + part[r]);
    }
    scan_tail(q, tails[0].data());
    visit(0, q, total, tails[0].data());
  }
  return base::OkStatus();
}

StatusOr<TopKResult> SearchIndex::TopK(const Block& queries, int k, int threads) const {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  if (k < 1) return HV_INVALID_ARGUMENT("k %d is not positive?", k);
  if (model() != queries.model()) return ModelMismatchError(model(), queries.model());
  const int64_t nq = queries.count();
  const int64_t kk = std::min<int64_t>(k, count());
  TopKResult result;
  result.k = kk;
  std::vector<Hit> heaps;
  try {
    result.indices.resize(static_cast<size_t>(nq * kk));
    result.scores.resize(static_cast<size_t>(nq * kk));
    heaps.resize(static_cast<size_t>(std::max<int64_t>(1, threads) * kk));
  } catch (const std::exception&) {
    return NoMemory("the best rows of a search");
  }
  if (kk == 0 || nq == 0) return result;
  const int64_t tail_begin = indexed_, total = rows_.count();
  auto visit = [&](int64_t p, int64_t q, const auto* counts, const int32_t* tail_scores) {
    Hit* heap = heaps.data() + static_cast<size_t>(p * kk);
    int64_t size = 0;
    const bool marks = !removed_->empty();
    // Rows come in order, so a full heap holds only rows before r: a row
    // that does not beat the worst kept score loses even on a tie, and a
    // run of such rows is skipped on its largest count alone.
    for (int64_t r = 0; r < tail_begin;) {
      const int64_t end = std::min(r + kSkipRun, tail_begin);
      if (size == kk) {
        int32_t most = 0;
        for (int64_t j = r; j < end; ++j) most = std::max(most, static_cast<int32_t>(counts[j]));
        if (most <= heap[0].score) {
          r = end;
          continue;
        }
      }
      for (; r < end; ++r) {
        if (marks && Removed(r)) continue;
        Offer(heap, &size, kk, Hit{static_cast<int32_t>(counts[r]), r});
      }
    }
    for (int64_t r = tail_begin; r < total; ++r) {
      if (marks && Removed(r)) continue;
      Offer(heap, &size, kk, Hit{tail_scores[r - tail_begin], r});
    }
    std::sort_heap(heap, heap + size, Better);
    for (int64_t j = 0; j < size; ++j) {
      result.indices[static_cast<size_t>(q * kk + j)] = External(heap[j].index);
      result.scores[static_cast<size_t>(q * kk + j)] = heap[j].score;
    }
  };
  if (Cardinality(model()) < 65536) {
    HV_RETURN_IF_ERROR(Search<uint16_t>(queries, threads, visit));
  } else {
    HV_RETURN_IF_ERROR(Search<uint32_t>(queries, threads, visit));
  }
  return result;
}

StatusOr<AboveResult> SearchIndex::OverlapsAbove(const Block& queries, int32_t threshold,
                                                 int threads) const {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  if (model() != queries.model()) return ModelMismatchError(model(), queries.model());
  const int64_t nq = queries.count();
  std::vector<std::vector<Hit>> found;
  try {
    found.resize(static_cast<size_t>(nq));
  } catch (const std::exception&) {
    return NoMemory("the rows of a search");
  }
  std::atomic<bool> failed{false};
  const int64_t tail_begin = indexed_, total = rows_.count();
  auto visit = [&](int64_t, int64_t q, const auto* counts, const int32_t* tail_scores) {
    std::vector<Hit>& hits = found[static_cast<size_t>(q)];
    const bool marks = !removed_->empty();
    try {
      for (int64_t r = 0; r < total; ++r) {
        const int32_t score =
            r < tail_begin ? static_cast<int32_t>(counts[r]) : tail_scores[r - tail_begin];
        if (score < threshold || (marks && Removed(r))) continue;
        hits.push_back(Hit{score, External(r)});
      }
    } catch (const std::exception&) {
      failed = true;
      hits.clear();
    }
  };
  if (Cardinality(model()) < 65536) {
    HV_RETURN_IF_ERROR(Search<uint16_t>(queries, threads, visit));
  } else {
    HV_RETURN_IF_ERROR(Search<uint32_t>(queries, threads, visit));
  }
  if (failed) return NoMemory("the rows of a search");
  AboveResult result;
  try {
    result.starts.reserve(static_cast<size_t>(nq + 1));
    result.starts.push_back(0);
    size_t all = 0;
    for (const auto& hits : found) all += hits.size();
    result.indices.reserve(all);
    result.scores.reserve(all);
    for (const auto& hits : found) {
      for (const Hit& hit : hits) {
        result.indices.push_back(hit.index);
        result.scores.push_back(hit.score);
      }
      result.starts.push_back(static_cast<int64_t>(result.indices.size()));
    }
  } catch (const std::exception&) {
    return NoMemory("the rows of a search");
  }
  return result;
}

Status SearchIndex::Settle(int threads) {
  const int64_t total = rows_.count();
  if (total - indexed_ < kTailRows) return base::OkStatus();
  while (indexed_ < total) {
    int64_t first = indexed_;
    int64_t size = std::min<int64_t>(kChunkRows, total - indexed_);
    // Merge small chunks behind into this one, as a binary counter does:
    // each row is indexed again only when its chunk at least doubles.
    while (!chunks_.empty()) {
      const IndexChunk& last = *chunks_.back();
      if (last.count() + size > kChunkRows || last.count() > 2 * size) break;
      first = last.first();
      size += last.count();
      chunks_.pop_back();
    }
    HV_ASSIGN_OR_RETURN(auto chunk,
                        IndexChunk::Build(rows_, first, static_cast<int32_t>(size), threads));
    chunks_.push_back(std::move(chunk));
    indexed_ = first + size;
  }
  return base::OkStatus();
}

StatusOr<SearchIndex> SearchIndex::Add(const Block& rows, int threads, Indexing indexing) const {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  if (rows.model() != model()) return ModelMismatchError(model(), rows.model());
  if (rows.count() == 0) return *this;
  SearchIndex next = *this;
  next.settled_from_ = -1;
  HV_ASSIGN_OR_RETURN(next.rows_, rows_.Append(rows));
  if (indexing == Indexing::kNow || next.tail() >= kMostTailRows) {
    HV_RETURN_IF_ERROR(next.Settle(threads));
  }
  return next;
}

StatusOr<SearchIndex> SearchIndex::Settled(int threads) const {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  SearchIndex next = *this;
  next.settled_from_ = indexed_;
  HV_RETURN_IF_ERROR(next.Settle(threads));
  return next;
}

StatusOr<SearchIndex> SearchIndex::Graft(const SearchIndex& settled) const {
  if (settled.line_ != line_ || settled.settled_from_ != indexed_ ||
      settled.indexed_ > rows_.count()) {
    return HV_FAILED_PRECONDITION("the index changed while its tail was indexed?");
  }
  SearchIndex next = *this;
  next.chunks_ = settled.chunks_;
  next.indexed_ = settled.indexed_;
  next.settled_from_ = -1;
  return next;
}

StatusOr<SearchIndex> SearchIndex::Remove(const std::vector<int64_t>& indices, int threads) const {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  const int64_t live = count();
  for (size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] < 0 || indices[i] >= live) {
      return HV_OUT_OF_RANGE("index %lld at position %zu is outside [0, %lld)?",
                             static_cast<long long>(indices[i]), i, static_cast<long long>(live));
    }
  }
  std::vector<int64_t> wanted, removed;
  std::vector<uint64_t> bits;
  try {
    wanted = indices;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // The internal row of each wanted one: past every row taken out before.
    const std::vector<int64_t>& gone = *removed_;
    size_t j = 0;
    for (int64_t& row : wanted) {
      int64_t at = row + static_cast<int64_t>(j);
      while (j < gone.size() && gone[j] <= at) at = row + static_cast<int64_t>(++j);
      row = at;
    }
    removed.resize(gone.size() + wanted.size());
    std::merge(gone.begin(), gone.end(), wanted.begin(), wanted.end(), removed.begin());
    bits.assign(static_cast<size_t>((rows_.count() + 63) / 64), 0);
    for (int64_t at : removed) bits[static_cast<size_t>(at) >> 6] |= uint64_t{1} << (at & 63);
  } catch (const std::exception&) {
    return NoMemory("the rows taken out of an index");
  }
  SearchIndex next = *this;
  next.settled_from_ = -1;
  next.removed_ = std::make_shared<const std::vector<int64_t>>(std::move(removed));
  next.removed_bits_ = std::make_shared<const std::vector<uint64_t>>(std::move(bits));
  if (static_cast<int64_t>(next.removed_->size()) * 4 > rows_.count()) {
    return next.Compact(threads);
  }
  return next;
}

StatusOr<SearchIndex> SearchIndex::Compact(int threads) const {
  HV_ASSIGN_OR_RETURN(Block rows, Rows());
  return Build(rows, threads);
}

}  // namespace hv
