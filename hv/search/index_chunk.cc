// Building a chunk is a counting sort per segment: a band of segments is
// first copied out of the packed rows into one column of offsets per
// segment (the rows are read once, a band at a time, instead of once per
// segment), then each column is sorted by bucket. A direct layout sorts by
// the offset (and, split, by the row's high bits after it). With low bits
// kept in the words, a bucket must end up ordered by (low bits, row): one
// sort by the whole offset where there are few offsets for the rows, else
// a stable sort by the low bits and then one by the bucket, two passes
// over histograms of at most 2^8 entries instead of one over 2^s.
//
// A query walks the segments in order and fetches ahead of itself: each
// segment costs a miss in the table and one in the words, which is what a
// query against a large chunk spends its time on. The scattered writes go
// to the counts, one per row of the chunk, which stay in cache.
#include "hv/search/index_chunk.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hv/core/bit_ops.h"
#include "hv/core/parallel.h"

namespace hv {

using base::StatusOr;

namespace {

// Segments copied out of the rows at a time: a multiple of the four
// segments of a packed group, and a divisor of every model's segments.
constexpr int32_t kBand = 64;
// How many rows ahead the copy of a band fetches.
constexpr size_t kRowsAhead = 8;

// How far ahead of the segment it counts a query fetches the table entry
// and the words of a segment.
constexpr int32_t kTableAhead = 32;
constexpr int32_t kWordsAhead = 16;

// Steps of a bucket's binary search cost about as much as this many bytes
// of memory per posting: the charge that keeps buckets short.
constexpr double kSearchStepBytes = 0.125;

int RowBitsFor(int32_t rows) {
  int bits = 1;
  while ((int64_t{1} << bits) < rows) ++bits;
  return bits;
}

// Two words in three bytes: word i starts at bit 12 i.
struct Word12 {
  static uint32_t Load(const uint8_t* p, size_t i) {
    p += 3 * i / 2;
    const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8;
    return (i & 1) ? v >> 4 : v & 0xfff;
  }
  static void Store(uint8_t* p, size_t i, uint32_t v) {
    p += 3 * i / 2;
    if (i & 1) {
      p[0] = static_cast<uint8_t>((p[0] & 0x0f) | (v & 0x0f) << 4);
      p[1] = static_cast<uint8_t>(v >> 4);
    } else {
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>((p[1] & 0xf0) | (v >> 8 & 0x0f));
    }
  }
};

struct Word2 {
  static uint32_t Load(const uint8_t* p, size_t i) {
    p += 2 * i;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8;
  }
  static void Store(uint8_t* p, size_t i, uint32_t v) {
    p += 2 * i;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
};

struct Word3 {
  static uint32_t Load(const uint8_t* p, size_t i) {
    p += 3 * i;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
  }
  static void Store(uint8_t* p, size_t i, uint32_t v) {
    p += 3 * i;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
  }
};

struct Word4 {
  static uint32_t Load(const uint8_t* p, size_t i) {
    uint32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
  }
  static void Store(uint8_t* p, size_t i, uint32_t v) { std::memcpy(p + 4 * i, &v, 4); }
};

// Memory for a chunk's arrays, not zeroed (Build writes every byte). A
// query touches one bucket of each segment, each in a page of its own for
// any large chunk: in 4 KiB pages nearly every visit would also miss the
// address cache, so arrays of 2 MiB and more ask for huge pages.
void* AllocateArray(size_t bytes) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (bytes < kHugePage) return std::malloc(std::max<size_t>(bytes, 1));
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
#ifdef MADV_HUGEPAGE
  if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);  // advice: refusal is harmless
#endif
  return p;
}

template <typename Fn>
decltype(auto) DispatchWord(int bits, Fn&& fn) {
  switch (bits) {
    case 12: return fn(Word12{});
    case 16: return fn(Word2{});
    case 24: return fn(Word3{});
    default: return fn(Word4{});
  }
}

// The bytes of one segment's words: whole bytes, so that threads building
// different segments never share one.
size_t SegmentStride(int32_t rows, int word_bits) {
  return (static_cast<size_t>(rows) * static_cast<size_t>(word_bits) + 7) / 8;
}

}  // namespace

// The scratch of one builder thread.
struct IndexChunk::BuildScratch {
  std::vector<uint16_t> columns;           // kBand columns of `rows` offsets
  std::vector<uint32_t> high, low, every;  // counts of buckets, low bits, offsets
  std::vector<uint16_t> by_low;            // rows sorted by their low bits
};

ChunkLayout ChooseLayout(Model m, int32_t rows) {
  const int s = SparsityOffset(m);
  const int c = RowBitsFor(rows);
  // Bytes a segment's packed offsets take: the memory bound.
  const double packed = static_cast<double>(rows) * s / 8.0;
  ChunkLayout best{static_cast<uint8_t>(c), 0, static_cast<uint8_t>(c <= 16 ? 16 : 32)};
  double best_cost = -1;
  bool best_within = false;
  auto consider = [&](ChunkLayout layout, double memory, double cost) {
    const bool within = memory <= 2.0 * packed;
    if (best_cost < 0 || (within && !best_within) || (within == best_within && cost < best_cost)) {
      best_cost = cost;
      best_within = within;
      best = layout;
    }
  };
  for (int bits : {12, 16, 24, 32}) {
    const int room = bits - c;
    if (room < 0) continue;
    for (int l = 0; l <= std::min(s, room); ++l) {
      const int h = s - l;
      if (h > 16) continue;
      const double bucket = static_cast<double>(rows) / static_cast<double>(int64_t{1} << h);
      // A bucket searched by its low bits must stay short: histograms of
      // the build and searches of a query are both bounded by it.
      if (l > 8 || (l > 0 && bucket > 256)) continue;
      const double memory = static_cast<double>(SegmentStride(rows, bits)) +
                            2.0 * static_cast<double>(int64_t{1} << h);
      const double steps = l == 0 ? 0.0 : std::log2(1.0 + bucket);
      consider(ChunkLayout{static_cast<uint8_t>(c), static_cast<uint8_t>(l),
                           static_cast<uint8_t>(bits), 0},
               memory, memory + kSearchStepBytes * rows * steps);
    }
  }
  if (best_within) return best;
  // Direct layouts that keep the row's high bits in the table: each costs
  // a table entry per bucket and value of those bits, read together.
  for (int bits : {12, 16}) {
    for (int k = std::max(1, c - bits); k <= std::min(c, 8); ++k) {
      const double memory = static_cast<double>(SegmentStride(rows, bits)) +
                            2.0 * static_cast<double>(int64_t{1} << (s + k));
      consider(ChunkLayout{static_cast<uint8_t>(c), 0, static_cast<uint8_t>(bits),
                           static_cast<uint8_t>(k)},
               memory, memory);
    }
  }
  return best;
}

size_t ChunkBytes(Model m, int32_t rows, ChunkLayout layout) {
  const size_t segments = static_cast<size_t>(Cardinality(m));
  const size_t buckets = size_t{1} << (SparsityOffset(m) - layout.low_bits + layout.split_bits);
  return segments * (buckets * sizeof(uint16_t) + SegmentStride(rows, layout.word_bits));
}

StatusOr<std::shared_ptr<const IndexChunk>> IndexChunk::Build(const Block& rows, int64_t first,
                                                              int32_t count, int threads,
                                                              const ChunkLayout* chosen) {
  HV_ASSIGN_OR_RETURN(auto chunks, BuildAll(rows, {ChunkRange{first, count}}, threads, chosen));
  return chunks[0];
}

StatusOr<std::vector<std::shared_ptr<const IndexChunk>>> IndexChunk::BuildAll(
    const Block& rows, const std::vector<ChunkRange>& ranges, int threads,
    const ChunkLayout* chosen) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  const Model m = rows.model();
  const int32_t segments = Cardinality(m);
  const int32_t bands = segments / kBand;
  const int64_t parts = PartCount(bands, threads);

  // One allocation for every chunk, each array on a cache line of its own.
  std::vector<std::shared_ptr<IndexChunk>> made;
  std::vector<size_t> at;
  size_t total = 0, most_rows = 0, most_buckets = 0, most_low = 0;
  auto line = [](size_t bytes) { return (bytes + 63) / 64 * 64; };
  try {
    for (const ChunkRange& range : ranges) {
      std::shared_ptr<IndexChunk> chunk(new IndexChunk);
      chunk->model_ = m;
      chunk->first_ = range.first;
      chunk->count_ = range.count;
      chunk->layout_ = chosen ? *chosen : ChooseLayout(m, range.count);
      const size_t buckets =
          size_t{1} << (SparsityOffset(m) - chunk->layout_.low_bits + chunk->layout_.split_bits);
      chunk->starts_bytes_ = static_cast<size_t>(segments) * buckets * sizeof(uint16_t);
      chunk->words_bytes_ =
          static_cast<size_t>(segments) * SegmentStride(range.count, chunk->layout_.word_bits);
      at.push_back(total);
      total += line(chunk->starts_bytes_) + line(chunk->words_bytes_);
      most_rows = std::max(most_rows, static_cast<size_t>(range.count));
      most_buckets = std::max(most_buckets, buckets);
      most_low = std::max(most_low, size_t{1} << chunk->layout_.low_bits);
      made.push_back(std::move(chunk));
    }
  } catch (const std::exception&) {
    return HV_RESOURCE_EXHAUSTED("no memory to index %zu chunks of %s", ranges.size(),
                                 ModelName(m).c_str());
  }
  std::shared_ptr<uint8_t> memory(static_cast<uint8_t*>(AllocateArray(total)), Free());
  std::vector<BuildScratch> scratch;
  try {
    if (memory == nullptr) throw std::bad_alloc();
    scratch.resize(static_cast<size_t>(parts));
    for (BuildScratch& part : scratch) {
      part.columns.resize(kBand * most_rows);
      part.high.resize(most_buckets);
      part.every.resize(size_t{1} << SparsityOffset(m));
      part.low.resize(most_low);
      part.by_low.resize(most_rows);
    }
  } catch (const std::exception&) {
    return HV_RESOURCE_EXHAUSTED("no memory to index %zu rows of %s", most_rows * ranges.size(),
                                 ModelName(m).c_str());
  }
  std::vector<std::shared_ptr<const IndexChunk>> chunks;
  chunks.reserve(made.size());
  for (size_t i = 0; i < made.size(); ++i) {
    IndexChunk* chunk = made[i].get();
    chunk->memory_ = memory;
    chunk->starts_ = reinterpret_cast<uint16_t*>(memory.get() + at[i]);
    chunk->words_ = memory.get() + at[i] + line(chunk->starts_bytes_);
    chunk->Fill(rows, threads, scratch);
    chunks.push_back(std::move(made[i]));
  }
  return chunks;
}

void IndexChunk::Fill(const Block& rows, int threads, std::vector<BuildScratch>& scratch) {
  const Model m = model_;
  IndexChunk* chunk = this;
  const ChunkLayout layout = layout_;
  const int32_t segments = Cardinality(m);
  const int l = layout.low_bits, c = layout.row_bits, h = SparsityOffset(m) - l;
  const int k = layout.split_bits;
  const size_t buckets = size_t{1} << (h + k);
  const size_t n = static_cast<size_t>(count_);
  const int64_t first = first_;
  const int32_t bands = segments / kBand;
  const size_t stride = SegmentStride(count_, layout.word_bits);
  const size_t offsets = size_t{1} << SparsityOffset(m);
  DispatchModel(m, [&](auto model) {
    constexpr Model M = decltype(model)::value;
    DispatchWord(layout.word_bits, [&](auto word) {
      using Word = decltype(word);
      // The loop's constants by value: the words are stored as bytes, which
      // may alias anything reached by reference, and would be reloaded.
      ForEachPart(
          bands, threads,
          [&, n, l, c, k, buckets, stride, first, offsets](int64_t p, int64_t band_begin,
                                                           int64_t band_end) {
            BuildScratch& part = scratch[static_cast<size_t>(p)];
            uint16_t* columns = part.columns.data();
            for (int64_t band = band_begin; band < band_end; ++band) {
              const int32_t seg0 = static_cast<int32_t>(band) * kBand;
              // The rows lie a row apart, too far for the hardware to guess:
              // the band of a later row is fetched while this one is copied.
              const size_t band_byte = static_cast<size_t>(seg0) / 4 * ModelTraits<M>::kStride;
              const size_t band_bytes = kBand / 4 * ModelTraits<M>::kStride;
              for (size_t r = 0; r < n; ++r) {
                if (r + kRowsAhead < n) {
                  const uint8_t* later =
                      rows.RowData(first + static_cast<int64_t>(r + kRowsAhead)) + band_byte;
                  for (size_t b = 0; b < band_bytes; b += 64) __builtin_prefetch(later + b);
                }
                const uint8_t* row = rows.RowData(first + static_cast<int64_t>(r));
                uint32_t group[4];
                for (int32_t g = 0; g < kBand; g += 4) {
                  PackingOf<M>::Get(row, seg0 + g, group);
                  for (int k = 0; k < 4; ++k) {
                    columns[static_cast<size_t>(g + k) * n + r] = static_cast<uint16_t>(group[k]);
                  }
                }
              }
              for (int32_t j = 0; j < kBand; ++j) {
                const int32_t seg = seg0 + j;
                const uint16_t* column = columns + static_cast<size_t>(j) * n;
                uint16_t* starts = chunk->starts_ + static_cast<size_t>(seg) * buckets;
                uint8_t* words = chunk->words_ + static_cast<size_t>(seg) * stride;
                // Twelve-bit words share bytes: each store keeps its neighbour's
                // half, which must be something before it is written.
                if (layout.word_bits == 12) std::memset(words, 0, stride);
                uint32_t* high = part.high.data();
                std::fill(high, high + buckets, 0u);
                // A split layout's bucket is (offset, high bits of the row).
                const int kept = c - k;
                const uint32_t kept_mask = (uint32_t{1} << kept) - 1;
                auto bucket_of = [&](size_t r) -> uint32_t {
                  return k == 0 ? uint32_t{column[r]} >> l
                                : uint32_t{column[r]} << k | static_cast<uint32_t>(r) >> kept;
                };
                for (size_t r = 0; r < n; ++r) ++high[bucket_of(r)];
                uint32_t at = 0;
                for (size_t b = 0; b < buckets; ++b) {
                  const uint32_t size = high[b];
                  starts[b] = static_cast<uint16_t>(at);
                  high[b] = at;
                  at += size;
                }
                if (l == 0) {
                  for (size_t r = 0; r < n; ++r) {
                    Word::Store(words, high[bucket_of(r)]++, static_cast<uint32_t>(r) & kept_mask);
                  }
                  continue;
                }
                const uint32_t low_mask = (uint32_t{1} << l) - 1;
                if (offsets <= 4 * n) {
                  // Few enough offsets for one sort by the whole offset,
                  // which orders a bucket by (low bits, row) at once; a sort
                  // by a few low bits first would count into so few
                  // counters that each increment waits for the last.
                  uint32_t* every = part.every.data();
                  std::fill(every, every + offsets, 0u);
                  for (size_t r = 0; r < n; ++r) ++every[column[r]];
                  at = 0;
                  for (size_t o = 0; o < offsets; ++o) {
                    const uint32_t size = every[o];
                    every[o] = at;
                    at += size;
                  }
                  for (size_t r = 0; r < n; ++r) {
                    const uint32_t offset = column[r];
                    Word::Store(words, every[offset]++,
                                (offset & low_mask) << c | static_cast<uint32_t>(r));
                  }
                  continue;
                }
                uint32_t* low = part.low.data();
                std::fill(low, low + (size_t{1} << l), 0u);
                for (size_t r = 0; r < n; ++r) ++low[column[r] & low_mask];
                at = 0;
                for (size_t b = 0; b < (size_t{1} << l); ++b) {
                  const uint32_t size = low[b];
                  low[b] = at;
                  at += size;
                }
                uint16_t* by_low = part.by_low.data();
                for (size_t r = 0; r < n; ++r)
                  by_low[low[column[r] & low_mask]++] = static_cast<uint16_t>(r);
                for (size_t i = 0; i < n; ++i) {
                  const uint32_t r = by_low[i];
                  const uint32_t offset = column[r];
                  Word::Store(words, high[offset >> l]++, (offset & low_mask) << c | r);
                }
              }
            }
          });
    });
  });
}

template <typename Word, typename Count>
void IndexChunk::AccumulateWords(const uint16_t* query, int32_t begin, int32_t end,
                                 Count* counts) const {
  const int l = layout_.low_bits, c = layout_.row_bits, k = layout_.split_bits;
  const size_t buckets = size_t{1} << (SparsityOffset(model_) - l + k);
  const size_t splits = size_t{1} << k;
  const int kept = c - k;
  const size_t n = static_cast<size_t>(count_);
  const uint32_t low_mask = (uint32_t{1} << l) - 1, row_mask = (uint32_t{1} << c) - 1;
  const size_t bits = layout_.word_bits;
  const size_t stride = SegmentStride(count_, layout_.word_bits);
  // Each segment costs a miss in the table and one in the words, the
  // second waiting on the first: both are fetched ahead, the table entry
  // kTableAhead segments early and the words kWordsAhead segments early
  // (by then the table entry is in cache), so that the misses of many
  // segments overlap instead of following one another.
  const uint16_t* table = starts_;
  const uint8_t* postings = words_;
  auto bucket_start = [&](int32_t seg) -> const uint16_t* {
    return table + static_cast<size_t>(seg) * buckets + ((query[seg] >> l) << k);
  };
  for (int32_t seg = begin; seg < std::min(end, begin + kTableAhead); ++seg) {
    __builtin_prefetch(bucket_start(seg));
  }
  for (int32_t seg = begin; seg < end; ++seg) {
    if (seg + kTableAhead < end) __builtin_prefetch(bucket_start(seg + kTableAhead));
    if (seg + kWordsAhead < end) {
      // The first bucket's words, and its last line when it ends on
      // another (a fetch for nothing would hold a line-fill slot).
      const int32_t ahead = seg + kWordsAhead;
      const uint16_t* first = bucket_start(ahead);
      const size_t next = static_cast<size_t>(first - table) + 1;
      const size_t stop = next % buckets != 0 ? table[next] : n;
      const uint8_t* words = postings + static_cast<size_t>(ahead) * stride;
      const uintptr_t from = reinterpret_cast<uintptr_t>(words + *first * bits / 8);
      const uintptr_t to = reinterpret_cast<uintptr_t>(words + (stop * bits + 7) / 8);
      __builtin_prefetch(reinterpret_cast<const void*>(from));
      if (to > from && (to - 1) / 64 != from / 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(to - 1));
      }
    }
    const uint32_t offset = query[seg];
    const size_t bucket = (offset >> l) << k;
    const uint16_t* starts = table + static_cast<size_t>(seg) * buckets;
    const uint8_t* words = postings + static_cast<size_t>(seg) * stride;
    if (l == 0) {
      // The offset's buckets, one per value of the row's high bits, lie
      // one after another.
      for (size_t j = 0; j < splits; ++j) {
        const size_t b = bucket + j;
        const size_t from = starts[b], to = b + 1 < buckets ? starts[b + 1] : n;
        Count* rows = counts + (j << kept);
        for (size_t p = from; p < to; ++p) ++rows[Word::Load(words, p)];
      }
      continue;
    }
    size_t lo = starts[bucket];
    const size_t hi = bucket + 1 < buckets ? starts[bucket + 1] : n;
    // The run of the offset's low bits: the first word at or above low << c.
    // Offsets spread evenly over a bucket, so the search starts where the
    // low bits say the run should be and widens from there: it reads the
    // line it guessed, where a plain halving would read several.
    const uint32_t low = offset & low_mask;
    const uint32_t target = low << c;
    size_t top = hi;
    if (lo < top) {
      const size_t guess = lo + (((top - lo) * low) >> l);
      size_t step = 1;
      if (Word::Load(words, guess) < target) {
        size_t at = guess + 1;
        while (at < top && Word::Load(words, at) < target) {
          lo = at + 1;
          at = std::min(top, lo + step);
          step *= 2;
        }
        lo = std::max(lo, guess + 1);
        top = std::min(top, at);
      } else {
        size_t at = guess;
        top = guess;
        while (at > lo && Word::Load(words, at - 1) >= target) {
          top = at - 1;
          at = top > lo + step ? top - step : lo;
          step *= 2;
        }
        lo = at;
      }
    }
    while (lo < top) {
      const size_t mid = lo + (top - lo) / 2;
      if (Word::Load(words, mid) < target) {
        lo = mid + 1;
      } else {
        top = mid;
      }
    }
    for (size_t p = lo; p < hi; ++p) {
      const uint32_t w = Word::Load(words, p);
      if ((w >> c) != low) break;
      ++counts[w & row_mask];
    }
  }
}

void IndexChunk::Accumulate(const uint16_t* query, int32_t begin, int32_t end,
                            uint16_t* counts) const {
  DispatchWord(layout_.word_bits,
               [&](auto word) { AccumulateWords<decltype(word)>(query, begin, end, counts); });
}

void IndexChunk::Accumulate(const uint16_t* query, int32_t begin, int32_t end,
                            uint32_t* counts) const {
  DispatchWord(layout_.word_bits,
               [&](auto word) { AccumulateWords<decltype(word)>(query, begin, end, counts); });
}

}  // namespace hv
