// A block: n vectors of one model in one contiguous buffer of packed offsets.
//
// Row i is the packed offsets of vector i, OffsetsTotalByte(model) bytes in
// the byte layout of hv/core/bit_ops.h, starting at byte i * row_bytes():
//
//   byte 0         row_bytes()    2*row_bytes()         (n-1)*row_bytes()
//   |              |              |                     |
//   +--------------+--------------+-------- ... --------+--------------+
//   | row 0        | row 1        |                     | row n-1      |
//   +--------------+--------------+-------- ... --------+--------------+
//   data()                                    data() + n*row_bytes() -^
//
// There is no padding between rows and no per-row header: a block holds its
// packed bytes plus a constant. The identity vector is stored as a row of
// zero bytes, and a row of zero bytes reads back as the identity.
//
// A block is immutable once built. Copies share the buffer (a copy costs a
// reference count), and any number of threads may read one block, or its
// copies, at once. Slice, Take and Concat copy the rows they keep into a new
// buffer, so a small block never keeps a large one alive.
//
// Append is how a block grows a few rows at a time in amortised constant
// time per row: it leaves room behind the rows of the buffer it makes, and a
// later Append to the block that ends at that room writes its rows there and
// shares the buffer. Blocks made before only ever read their own rows, so
// they stay as they were, and the room goes to the first Append that claims
// it (atomically); any other one copies.
//
// Every block has a known model; a block of count 0 is valid and has no
// buffer (data() is null).
#ifndef HV_BATCH_BLOCK_H_
#define HV_BATCH_BLOCK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/status.h"
#include "hv/core/bit_ops.h"
#include "hv/core/hyper_binary.h"
#include "hv/core/model.h"
#include "hv/core/sparse_segmented.h"

namespace hv {

class Block {
 public:
  // A block of no rows. Fails with "unknown model" outside the five models.
  static base::StatusOr<Block> Empty(hv::Model model);

  // One row per vector, in order, in the model of the first vector. Fails
  // with FailedPrecondition "no rows to take the model from?" for an empty
  // list (use Empty), "unknown model" when the first vector has none, and
  // "model mismatch (%s vs. %s)" naming the first row's model and then the
  // model of the first row that differs from it. For HyperBinaryPtr the core
  // of each vector is stored; a null pointer fails with InvalidArgument
  // "row %d is null?".
  static base::StatusOr<Block> FromVectors(const std::vector<SparseSegmented>& rows);
  static base::StatusOr<Block> FromVectors(const std::vector<HyperBinaryPtr>& rows);

  // A copy of `count` rows of packed offsets at `data`. `size` is the length
  // of `data` in bytes and must be count * OffsetsTotalByte(model), otherwise
  // InvalidArgument "%d bytes are not %d rows of %d bytes?" (also for a
  // negative count). Every byte pattern is a valid packing, so the bytes are
  // taken as they are. `data` may be null when size is 0.
  static base::StatusOr<Block> FromPacked(hv::Model model, int64_t count, const uint8_t* data,
                                          size_t size);

  // Packs `count` rows of Cardinality(model) offsets each, row-major, from
  // `offsets`, which holds `size` elements: size must be
  // count * Cardinality(model), otherwise InvalidArgument "%d offsets are not
  // %d rows of %d segments?". Every offset must lie below the segment size,
  // otherwise InvalidArgument "offset %u of row %d, segment %d is outside
  // [0, %u)?" for the first one that does not (row by row, segment by
  // segment).
  static base::StatusOr<Block> FromOffsets(hv::Model model, int64_t count, const uint16_t* offsets,
                                           size_t size);
  static base::StatusOr<Block> FromOffsets(hv::Model model, int64_t count, const uint32_t* offsets,
                                           size_t size);

  // Copies share the buffer. There is deliberately no move: a moved-from
  // block would be a row count without bytes, and a copy is just as cheap.
  Block(const Block&) = default;
  Block& operator=(const Block&) = default;

  hv::Model model() const { return model_; }
  int64_t count() const { return count_; }
  // OffsetsTotalByte(model()): the bytes of one row.
  size_t row_bytes() const { return row_bytes_; }
  // count() * row_bytes().
  size_t size_bytes() const { return static_cast<size_t>(count_) * row_bytes_; }
  // The first byte of row 0; null for a block of no rows.
  const uint8_t* data() const { return bytes_.get(); }
  // The buffer itself, shared: for views that must keep it alive.
  const std::shared_ptr<const uint8_t>& bytes() const { return bytes_; }

  // Row i as a plain vector with a buffer of its own: equal to the vector put
  // in (same offsets, same stable hash), and the identity exactly when the
  // row's bytes are all zero. Fails with OutOfRange "row %d is outside
  // [0, %d)?".
  base::StatusOr<SparseSegmented> Row(int64_t i) const;

  // Rows start to stop - 1 as a new block; 0 <= start <= stop <= count(),
  // otherwise OutOfRange "slice [%d, %d) is outside [0, %d]?".
  base::StatusOr<Block> Slice(int64_t start, int64_t stop) const;

  // The rows at `indices`, in that order (repeats allowed), as a new block.
  // Each index must lie in [0, count()), otherwise OutOfRange "index %d at
  // position %d is outside [0, %d)?" for the first one that does not.
  base::StatusOr<Block> Take(const std::vector<int64_t>& indices) const;

  // The first byte of row i, which must lie in [0, count()).
  const uint8_t* RowData(int64_t i) const {
    return bytes_.get() + static_cast<size_t>(i) * row_bytes_;
  }

  // The rows of this block, then those of `rows`, as a block. It shares this
  // block's buffer when the buffer has room behind this block's last row
  // that no other Append has claimed, and otherwise is a copy with room for
  // half as many rows again (so that n one-row appends copy O(n) rows in
  // all). This block and every block made before are unchanged. Fails with
  // "model mismatch (%s vs. %s)", this block's model first, and with
  // ResourceExhausted when the bytes cannot be had.
  base::StatusOr<Block> Append(const Block& rows) const;

  // A block of `count` rows whose buffer the caller fills through `*data`
  // before sharing the block: zero rows, or rows of unspecified bytes when
  // `zeroed` is false (for a kernel that writes every byte). For the kernels
  // that produce blocks; fails with ResourceExhausted when the bytes cannot
  // be had.
  static base::StatusOr<Block> Allocate(hv::Model model, int64_t count, uint8_t** data,
                                        bool zeroed = true);

 private:
  // The room of a buffer that Append made: rows it can hold, and rows that
  // blocks over it have claimed so far (only ever grows).
  struct Room {
    Room(int64_t claimed_rows, int64_t capacity_rows)
        : claimed(claimed_rows), capacity(capacity_rows) {}
    std::atomic<int64_t> claimed;
    const int64_t capacity;
  };

  Block(hv::Model model, int64_t count, std::shared_ptr<const uint8_t> bytes,
        std::shared_ptr<Room> room = nullptr)
      : model_(model),
        count_(count),
        row_bytes_(static_cast<size_t>(OffsetsTotalByte(model))),
        bytes_(std::move(bytes)),
        room_(std::move(room)) {}

  hv::Model model_;
  int64_t count_;
  size_t row_bytes_;
  std::shared_ptr<const uint8_t> bytes_;
  std::shared_ptr<Room> room_;  // null for a buffer without room
};

// The rows of a, then those of b, as a new block. Fails with "model mismatch
// (%s vs. %s)", a's model first, for blocks of different models.
base::StatusOr<Block> Concat(const Block& a, const Block& b);

}  // namespace hv

#endif  // HV_BATCH_BLOCK_H_
