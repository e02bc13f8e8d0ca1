/*
 * Runs batch operations over blocks: the overlap of every query with every row, the best k rows
 * per query, and row-wise bind, power and permute. ForEachPart splits the rows into parts across
 * the threads, and each part writes only the output of its own rows. Overlaps and TopK walk each
 * part one tile at a time and compare every query with a tile before moving on. TopK fills one
 * bounded heap per part and query, then merges them after the threads finish. The merge uses
 * Better, so its order does not depend on how the rows were split.
 */
#include "hv/batch/block_ops.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <type_traits>

#include "hv/batch/best_rows.h"
#include "hv/core/model.h"
#include "hv/core/packed_bind.h"
#include "hv/core/parallel.h"
#include "hv/ops/permute.h"
#include "hv/simd/kernels.h"

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

// Rows compared with every query while they stay in the second-level
// cache: the rows, the large operand, are read from memory once.
constexpr size_t kTileBytes = size_t{256} << 10;

// For example, 1024-byte rows give 256 rows per tile, and rows larger than 256 KiB give one row
// per tile. The inner max keeps a zero row width from dividing by zero.
int64_t TileRows(const Block& rows) {
  return std::max<int64_t>(
      1, static_cast<int64_t>(kTileBytes / std::max<size_t>(1, rows.row_bytes())));
}

// A block of a.count() rows filled part by part by row(kernels, i, out),
// which writes row i of the result; the rows of a are split among the
// threads.
template <typename RowFn>
StatusOr<Block> MapRows(const Block& a, int threads, RowFn row) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  uint8_t* out = nullptr;
  // The buffer is left unzeroed, so `row` must write every byte of each row it is given. Any byte
  // it skips stays unspecified in the result.
  HV_ASSIGN_OR_RETURN(Block result, Block::Allocate(a.model(), a.count(), &out, false));
  const size_t row_bytes = a.row_bytes();
  const Kernels& kernels = KernelsFor(a.model());
  ForEachPart(a.count(), threads, [&](int64_t, int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) row(kernels, i, out + static_cast<size_t>(i) * row_bytes);
  });
  return result;
}

}  // namespace

StatusOr<std::vector<int32_t>> Overlaps(const Block& rows, const Block& queries, int threads) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  if (rows.model() != queries.model()) return ModelMismatchError(rows.model(), queries.model());
  const int64_t n = rows.count(), nq = queries.count();
  std::vector<int32_t> out;
  try {
    // The layout is query-major, with out[q * n + i] holding the overlap of query q with row i.
    // For example, with n = 1000 and nq = 3 the vector has 3000 entries, and query 2 against row 5
    // sits at 2005.
    out.resize(static_cast<size_t>(n) * static_cast<size_t>(nq));
  } catch (const std::exception&) {
    return HV_RESOURCE_EXHAUSTED("no memory for %lld x %lld overlaps", static_cast<long long>(nq),
                                 static_cast<long long>(n));
  }
  // An empty block of rows returns the empty vector without looking up kernels.
  if (n == 0) return out;
  const Kernels& kernels = KernelsFor(rows.model());
  const int64_t tile = TileRows(rows);
  ForEachPart(n, threads, [&](int64_t, int64_t begin, int64_t end) {
    // Each tile of the part is compared with every query while it is still cached. The last tile
    // may be shorter: a part [0, 700) with 256-row tiles runs tiles of 256, 256 and 188 rows.
    for (int64_t t = begin; t < end; t += tile) {
      const int64_t len = std::min(tile, end - t);
      for (int64_t q = 0; q < nq; ++q) {
        kernels.overlap_rows(queries.RowData(q), rows.RowData(t), static_cast<size_t>(len),
                             out.data() + static_cast<size_t>(q * n + t));
      }
    }
  });
  return out;
}

StatusOr<TopKResult> TopK(const Block& rows, const Block& queries, int k, int threads) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  if (k < 1) return HV_INVALID_ARGUMENT("k %d is not positive?", k);
  if (rows.model() != queries.model()) return ModelMismatchError(rows.model(), queries.model());
  const int64_t n = rows.count(), nq = queries.count();
  // The answer holds at most n rows per query. With n = 3 and k = 10 each query gets 3, and with n
  // = 0 the result is returned empty at the check below.
  const int64_t kk = std::min<int64_t>(k, n);
  const int64_t parts = PartCount(n, threads);

  // Each part keeps, per query, a heap of its kk best rows; the heaps are
  // merged at the end. Everything is allocated here, before any thread
  // starts, so that the threads never allocate.
  TopKResult result;
  result.k = kk;
  std::vector<Hit> heaps;
  std::vector<int64_t> sizes;
  std::vector<Hit> merged;
  std::vector<int32_t> scores;
  const int64_t tile = TileRows(rows);
  try {
    // Each part gets one scratch tile of scores. Clamping to max(n, 1) keeps it no longer than the
    // rows and never zero; part_tile below repeats the same value.
    scores.resize(static_cast<size_t>(parts * std::min(tile, std::max<int64_t>(n, 1))));
    // Heaps are laid out as [part][query][kk], and sizes as [part][query].
    heaps.resize(static_cast<size_t>(parts * nq * kk));
    sizes.assign(static_cast<size_t>(parts * nq), 0);
    merged.reserve(static_cast<size_t>(parts * kk));
    result.indices.resize(static_cast<size_t>(nq * kk));
    result.scores.resize(static_cast<size_t>(nq * kk));
  } catch (const std::exception&) {
    return HV_RESOURCE_EXHAUSTED("no memory for the %lld best of %lld queries",
                                 static_cast<long long>(kk), static_cast<long long>(nq));
  }
  if (kk == 0) return result;

  const Kernels& kernels = KernelsFor(rows.model());
  const int64_t part_tile = std::min(tile, std::max<int64_t>(n, 1));
  ForEachPart(n, threads, [&](int64_t p, int64_t begin, int64_t end) {
    Hit* part_heaps = heaps.data() + static_cast<size_t>(p * nq * kk);
    int64_t* part_sizes = sizes.data() + static_cast<size_t>(p * nq);
    int32_t* part_scores = scores.data() + static_cast<size_t>(p * part_tile);
    for (int64_t t = begin; t < end; t += part_tile) {
      const int64_t len = std::min(part_tile, end - t);
      for (int64_t q = 0; q < nq; ++q) {
        kernels.overlap_rows(queries.RowData(q), rows.RowData(t), static_cast<size_t>(len),
                             part_scores);
        for (int64_t j = 0; j < len; ++j) {
          // The global index t + j is stored, so the merge needs no per-part offset. Offer keeps
          // only the kk best seen so far for this query in this part.
          Offer(part_heaps + q * kk, part_sizes + q, kk, Hit{part_scores[j], t + j});
        }
      }
    }
  });

  // Each query concatenates the kept hits of every part, and partial_sort puts its kk best first
  // in Better order. Because ties go to the lower index, the answer is the same for any number of
  // threads.
  for (int64_t q = 0; q < nq; ++q) {
    merged.clear();
    for (int64_t p = 0; p < parts; ++p) {
      const Hit* heap = heaps.data() + static_cast<size_t>((p * nq + q) * kk);
      merged.insert(merged.end(), heap, heap + sizes[static_cast<size_t>(p * nq + q)]);
    }
    std::partial_sort(merged.begin(), merged.begin() + kk, merged.end(), Better);
    for (int64_t j = 0; j < kk; ++j) {
      result.indices[static_cast<size_t>(q * kk + j)] = merged[static_cast<size_t>(j)].index;
      result.scores[static_cast<size_t>(q * kk + j)] = merged[static_cast<size_t>(j)].score;
    }
  }
  return result;
}

StatusOr<Block> BindRows(const Block& a, const SparseSegmented& v, int threads) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  if (a.model() != v.Model()) return ModelMismatchError(a.model(), v.Model());
  // Binding with the identity changes nothing, and a block is immutable:
  // the answer is the block itself.
  if (v.IsIdentity()) return a;
  // The vector is not the identity here, so it has a packed buffer to read.
  const uint8_t* w = v.packed().get();
  return MapRows(a, threads, [&](const Kernels& kernels, int64_t i, uint8_t* out) {
    const uint8_t* in[2] = {a.RowData(i), w};
    kernels.bind(out, in, 2);
  });
}

StatusOr<Block> BindRows(const Block& a, const Block& b, int threads) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  if (a.model() != b.model()) return ModelMismatchError(a.model(), b.model());
  // Rows are paired by position, so both blocks need the same count.
  if (a.count() != b.count()) {
    return HV_FAILED_PRECONDITION("row count mismatch (%lld vs. %lld)?",
                                  static_cast<long long>(a.count()),
                                  static_cast<long long>(b.count()));
  }
  return MapRows(a, threads, [&](const Kernels& kernels, int64_t i, uint8_t* out) {
    const uint8_t* in[2] = {a.RowData(i), b.RowData(i)};
    kernels.bind(out, in, 2);
  });
}

StatusOr<Block> PowerRows(const Block& a, int32_t p, int threads) {
  // A negative p wraps to a large unsigned value here; for example, -1 becomes 4294967295. The
  // model and thread checks happen in MapRows.
  const uint32_t f = static_cast<uint32_t>(p);
  return MapRows(a, threads, [&](const Kernels& kernels, int64_t i, uint8_t* out) {
    kernels.raise(a.RowData(i), f, out);
  });
}

StatusOr<Block> PermuteRows(const Block& a, int64_t k, int threads) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  // Blocks are immutable: a whole round answers the block itself.
  if (ShiftOf(a.model(), k) == 0) return a;
  uint8_t* out = nullptr;
  // Unlike MapRows, this buffer is allocated zeroed.
  HV_ASSIGN_OR_RETURN(Block result, Block::Allocate(a.model(), a.count(), &out));
  const size_t row_bytes = a.row_bytes();
  ForEachPart(a.count(), threads, [&](int64_t, int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      PermutePacked(a.model(), a.RowData(i), k, out + static_cast<size_t>(i) * row_bytes);
    }
  });
  return result;
}

}  // namespace hv
