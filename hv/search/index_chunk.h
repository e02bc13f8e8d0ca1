// One chunk of a search index: up to kChunkRows consecutive rows of a block,
// inverted by (segment, offset), so that a query visits one bucket per
// segment and touches only the rows that share its offset there.
//
// Per segment, the chunk keeps the rows sorted by their offset in that
// segment, as posting words, and a table of where each bucket of offsets
// starts. A bucket holds the offsets that agree in their high bits (all the
// bits when the layout is direct); a posting word is
//
//   word = low << row_bits | row
//
// with `row` the row within the chunk and `low` the offset's remaining low
// bits (none in a direct layout), in 12, 16, 24 or 32 bits. A direct
// layout may also split its buckets by the high bits of the row (split_bits
// of them): bucket (offset, j) holds the rows j << (row_bits - split_bits)
// and up, and its words keep only the row's remaining bits. The table is
// 2^split_bits times longer and each word that much shorter, which is how
// 65,535 rows of one-byte offsets take less than two bytes a posting. Within a bucket the words are
// sorted, so the rows of one offset form one run, found by a binary search on `low`.
//
//   starts: segments x 2^(s - low_bits + split_bits) uint16, the first posting of each
//           bucket within its segment (a bucket ends where the next starts,
//           the last at the chunk's row count)
//   words:  per segment, rows words of word_bits bits, packed little endian
//           (two 12-bit words in three bytes), each segment starting on a
//           byte of its own
//
// The layout of a chunk is chosen from the model and its row count
// (ChooseLayout): the least memory, with a small charge for each step of
// the search in a bucket, among the layouts that take at most twice the
// bytes of the chunk's packed rows (when there are such); split layouts
// only where no other one keeps within that. Few rows get a compact word
// and a narrow table, many rows a direct table.
//
// A chunk is immutable once built and may be read by any number of threads.
#ifndef HV_SEARCH_INDEX_CHUNK_H_
#define HV_SEARCH_INDEX_CHUNK_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/status.h"
#include "hv/batch/block.h"
#include "hv/core/model.h"

namespace hv {

// The most rows of one chunk: every bucket start fits 16 bits.
inline constexpr int32_t kChunkRows = 65535;

struct ChunkLayout {
  uint8_t row_bits = 0;    // bits of a posting's row within the chunk
  uint8_t low_bits = 0;    // bits of the offset kept in a posting (0: direct)
  uint8_t word_bits = 16;  // bits of one posting word: 12, 16, 24 or 32
  uint8_t split_bits = 0;  // high bits of the row the table keeps (direct only)
};

// The layout of a chunk of `rows` rows (1 to kChunkRows) of model m.
ChunkLayout ChooseLayout(Model m, int32_t rows);

// The bytes of such a chunk.
size_t ChunkBytes(Model m, int32_t rows, ChunkLayout layout);

// Rows [first, first + count) of a block.
struct ChunkRange {
  int64_t first;
  int32_t count;
};

class IndexChunk {
 public:
  // Indexes rows [first, first + count) of `rows`; 1 <= count <= kChunkRows
  // and the range inside the block (the caller's business). The segments
  // are split over `threads` threads (at least 1). `layout` is
  // ChooseLayout's unless given (for tests that try every one; its
  // row_bits must cover count, low_bits at most 8 and the model's offset
  // bits, and the words hold both). Fails with ResourceExhausted when the
  // memory cannot be had.
  static base::StatusOr<std::shared_ptr<const IndexChunk>> Build(
      const Block& rows, int64_t first, int32_t count, int threads,
      const ChunkLayout* layout = nullptr);

  // One chunk per range, in one allocation (a query visits every chunk, and
  // chunks apart would each cost it misses of the address cache); the
  // memory lives as long as any of them.
  static base::StatusOr<std::vector<std::shared_ptr<const IndexChunk>>> BuildAll(
      const Block& rows, const std::vector<ChunkRange>& ranges, int threads,
      const ChunkLayout* layout = nullptr);

  int64_t first() const { return first_; }
  int32_t count() const { return count_; }
  ChunkLayout layout() const { return layout_; }
  size_t bytes() const { return starts_bytes_ + words_bytes_; }

  // counts[r] += the number of segments in [begin, end) in which row
  // first() + r holds the offset query[segment], for r in [0, count()).
  // `query` holds one offset per segment of the model. 16-bit counts take
  // models of fewer than 65,536 segments.
  void Accumulate(const uint16_t* query, int32_t begin, int32_t end, uint16_t* counts) const;
  void Accumulate(const uint16_t* query, int32_t begin, int32_t end, uint32_t* counts) const;

 private:
  struct BuildScratch;
  IndexChunk() = default;
  void Fill(const Block& rows, int threads, std::vector<BuildScratch>& scratch);
  template <typename Word, typename Count>
  void AccumulateWords(const uint16_t* query, int32_t begin, int32_t end, Count* counts) const;

  struct Free {
    void operator()(void* p) const { std::free(p); }
  };

  Model model_ = Model::kUnknown;
  int64_t first_ = 0;
  int32_t count_ = 0;
  ChunkLayout layout_;
  // Both arrays lie in memory_, shared by the chunks built together, in
  // huge pages when it is large (see index_chunk.cc); Build writes them
  // whole.
  std::shared_ptr<uint8_t> memory_;
  uint16_t* starts_ = nullptr;
  uint8_t* words_ = nullptr;
  size_t starts_bytes_ = 0, words_bytes_ = 0;
};

}  // namespace hv

#endif  // HV_SEARCH_INDEX_CHUNK_H_
