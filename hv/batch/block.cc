#include "hv/batch/block.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

// `count` rows of `row_bytes` bytes, or false when that does not fit a
// size_t (no buffer of that size can exist, so no size can match it).
bool RowsSize(int64_t count, size_t row_bytes, size_t* size) {
  if (count < 0) return false;
  if (row_bytes != 0 &&
      static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max() / row_bytes) {
    return false;
  }
  *size = static_cast<size_t>(count) * row_bytes;
  return true;
}

// Checks and packs one row of offsets of any integer width. The offsets are
// checked here rather than by PackOffsets so that the message can name the
// row; PackOffsets then cannot fail, but its status is still honoured.
template <Model M, typename T>
Status PackRow(const T* offsets, int64_t row, uint32_t* scratch, uint8_t* out) {
  constexpr int32_t kSegments = ModelTraits<M>::kSegments;
  for (int32_t seg = 0; seg < kSegments; ++seg) {
    const uint32_t offset = offsets[seg];
    if (offset >= static_cast<uint32_t>(kSegments)) {
      return HV_INVALID_ARGUMENT("offset %u of row %lld, segment %d is outside [0, %u)?", offset,
                                 static_cast<long long>(row), seg,
                                 static_cast<uint32_t>(kSegments));
    }
    scratch[seg] = offset;
  }
  return PackOffsets(M, scratch, out);
}

template <typename T>
StatusOr<Block> FromOffsetsOf(Model model, int64_t count, const T* offsets, size_t size) {
  if (!IsKnownModel(model)) return UnknownModelError();
  const size_t segments = static_cast<size_t>(Cardinality(model));
  size_t want = 0;
  if (!RowsSize(count, segments, &want) || size != want) {
    return HV_INVALID_ARGUMENT("%zu offsets are not %lld rows of %zu segments?", size,
                               static_cast<long long>(count), segments);
  }
  uint8_t* data = nullptr;
  HV_ASSIGN_OR_RETURN(Block block, Block::Allocate(model, count, &data));
  // One row of 32-bit offsets at a time, the width PackOffsets reads.
  std::vector<uint32_t> scratch;
  try {
    scratch.resize(segments);
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory for a row of offsets");
  }
  for (int64_t row = 0; row < count; ++row) {
    HV_RETURN_IF_ERROR(DispatchModel(model, [&](auto m) {
      return PackRow<decltype(m)::value>(offsets + static_cast<size_t>(row) * segments, row,
                                         scratch.data(),
                                         data + static_cast<size_t>(row) * block.row_bytes());
    }));
  }
  return block;
}

}  // namespace

namespace {

// Large blocks are asked to be backed by huge pages where the system does
// that on request (Linux's transparent huge pages in "madvise" mode): a
// block is written whole as soon as it is made, and first touching it page
// by page costs a fault per 4 KiB (a 600 MB block of sparkles spent nearly
// half its time in the kernel). Only the 2 MiB-aligned interior is advised;
// the advice is a hint, and its failure changes nothing.
void AdviseHugePages([[maybe_unused]] uint8_t* raw, [[maybe_unused]] size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (size < 4 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(raw) + size) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

StatusOr<Block> Block::Allocate(hv::Model model, int64_t count, uint8_t** data, bool zeroed) {
  if (!IsKnownModel(model)) return UnknownModelError();
  const size_t row_bytes = static_cast<size_t>(OffsetsTotalByte(model));
  size_t size = 0;
  if (!RowsSize(count, row_bytes, &size)) {
    return HV_RESOURCE_EXHAUSTED("%lld rows of %zu bytes do not fit in memory",
                                 static_cast<long long>(count), row_bytes);
  }
  *data = nullptr;
  if (size == 0) return Block(model, count, nullptr);
  // A block is sized by its caller's data and may be large: running out of
  // memory is an answer here, not an exception. calloc takes fresh pages
  // from the system already zero, without touching them, and malloc leaves
  // them untouched until the kernel writes them (from its threads).
  auto* raw = static_cast<uint8_t*>(zeroed ? std::calloc(size, 1) : std::malloc(size));
  if (raw == nullptr) {
    return HV_RESOURCE_EXHAUSTED("no memory for %lld rows of %zu bytes",
                                 static_cast<long long>(count), row_bytes);
  }
  AdviseHugePages(raw, size);
  try {
    std::shared_ptr<uint8_t> bytes(raw, [](uint8_t* p) { std::free(p); });
    *data = raw;
    return Block(model, count, std::move(bytes));
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory for %lld rows of %zu bytes",
                                 static_cast<long long>(count), row_bytes);
  }
}

StatusOr<Block> Block::Empty(hv::Model model) {
  uint8_t* data;
  return Allocate(model, 0, &data);
}

StatusOr<Block> Block::FromVectors(const std::vector<SparseSegmented>& rows) {
  if (rows.empty()) return HV_FAILED_PRECONDITION("no rows to take the model from?");
  const hv::Model model = rows[0].Model();
  if (!IsKnownModel(model)) return UnknownModelError();
  // Every row is checked before any memory is taken.
  for (const SparseSegmented& row : rows) {
    if (row.Model() != model) return ModelMismatchError(model, row.Model());
  }
  uint8_t* data = nullptr;
  HV_ASSIGN_OR_RETURN(Block block, Allocate(model, static_cast<int64_t>(rows.size()), &data));
  for (size_t i = 0; i < rows.size(); ++i) {
    // The identity has no buffer; its row stays zero.
    if (!rows[i].IsIdentity()) {
      std::memcpy(data + i * block.row_bytes(), rows[i].packed().get(), block.row_bytes());
    }
  }
  return block;
}

StatusOr<Block> Block::FromVectors(const std::vector<HyperBinaryPtr>& rows) {
  // Core() answers a value; the cores are kept alive here while the rows
  // are checked and copied.
  std::vector<SparseSegmented> cores;
  try {
    cores.reserve(rows.size());
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory for %zu rows", rows.size());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == nullptr) return HV_INVALID_ARGUMENT("row %zu is null?", i);
    cores.push_back(rows[i]->Core());
  }
  return FromVectors(cores);
}

StatusOr<Block> Block::FromPacked(hv::Model model, int64_t count, const uint8_t* data,
                                  size_t size) {
  if (!IsKnownModel(model)) return UnknownModelError();
  const size_t row_bytes = static_cast<size_t>(OffsetsTotalByte(model));
  size_t want = 0;
  if (!RowsSize(count, row_bytes, &want) || size != want) {
    return HV_INVALID_ARGUMENT("%zu bytes are not %lld rows of %zu bytes?", size,
                               static_cast<long long>(count), row_bytes);
  }
  uint8_t* out = nullptr;
  HV_ASSIGN_OR_RETURN(Block block, Allocate(model, count, &out));
  if (size > 0) std::memcpy(out, data, size);
  return block;
}

StatusOr<Block> Block::FromOffsets(hv::Model model, int64_t count, const uint16_t* offsets,
                                   size_t size) {
  return FromOffsetsOf(model, count, offsets, size);
}

StatusOr<Block> Block::FromOffsets(hv::Model model, int64_t count, const uint32_t* offsets,
                                   size_t size) {
  return FromOffsetsOf(model, count, offsets, size);
}

StatusOr<SparseSegmented> Block::Row(int64_t i) const {
  if (i < 0 || i >= count_) {
    return HV_OUT_OF_RANGE("row %lld is outside [0, %lld)?", static_cast<long long>(i),
                           static_cast<long long>(count_));
  }
  // The row gets a buffer of its own rather than a view into the block's:
  // a single row kept from a large block must not keep the whole block.
  // FromPacked drops an all-zero buffer, which gives the identity exactly
  // as every other constructor does.
  std::shared_ptr<uint8_t> bytes;
  try {
    bytes.reset(new uint8_t[row_bytes_], std::default_delete<uint8_t[]>());
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory for a row of %zu bytes", row_bytes_);
  }
  std::memcpy(bytes.get(), RowData(i), row_bytes_);
  return SparseSegmented::FromPacked(model_, std::move(bytes));
}

StatusOr<Block> Block::Slice(int64_t start, int64_t stop) const {
  if (start < 0 || start > stop || stop > count_) {
    return HV_OUT_OF_RANGE("slice [%lld, %lld) is outside [0, %lld]?",
                           static_cast<long long>(start), static_cast<long long>(stop),
                           static_cast<long long>(count_));
  }
  uint8_t* out = nullptr;
  HV_ASSIGN_OR_RETURN(Block block, Allocate(model_, stop - start, &out));
  if (stop > start) std::memcpy(out, RowData(start), block.size_bytes());
  return block;
}

StatusOr<Block> Block::Take(const std::vector<int64_t>& indices) const {
  for (size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] < 0 || indices[k] >= count_) {
      return HV_OUT_OF_RANGE("index %lld at position %zu is outside [0, %lld)?",
                             static_cast<long long>(indices[k]), k, static_cast<long long>(count_));
    }
  }
  uint8_t* out = nullptr;
  HV_ASSIGN_OR_RETURN(Block block, Allocate(model_, static_cast<int64_t>(indices.size()), &out));
  for (size_t k = 0; k < indices.size(); ++k) {
    std::memcpy(out + k * row_bytes_, RowData(indices[k]), row_bytes_);
  }
  return block;
}

StatusOr<Block> Concat(const Block& a, const Block& b) {
  if (a.model() != b.model()) return ModelMismatchError(a.model(), b.model());
  uint8_t* out = nullptr;
  HV_ASSIGN_OR_RETURN(Block block, Block::Allocate(a.model(), a.count() + b.count(), &out));
  if (a.count() > 0) std::memcpy(out, a.data(), a.size_bytes());
  if (b.count() > 0) std::memcpy(out + a.size_bytes(), b.data(), b.size_bytes());
  return block;
}

StatusOr<Block> Block::Append(const Block& rows) const {
  if (rows.model_ != model_) return ModelMismatchError(model_, rows.model_);
  if (rows.count_ == 0) return *this;
  if (count_ > std::numeric_limits<int64_t>::max() - rows.count_) {
    return HV_RESOURCE_EXHAUSTED("%lld rows do not fit in a block", static_cast<long long>(count_));
  }
  const int64_t total = count_ + rows.count_;
  if (room_ != nullptr && total <= room_->capacity) {
    // Only the block that ends where the claimed rows end may write behind
    // them; rows claimed by another Append belong to its block.
    int64_t expected = count_;
    if (room_->claimed.compare_exchange_strong(expected, total)) {
      // The bytes behind this block's rows are read by no block yet: every
      // block over this buffer reads only its own rows, all below count_.
      std::memcpy(const_cast<uint8_t*>(data()) + size_bytes(), rows.data(), rows.size_bytes());
      return Block(model_, total, bytes_, room_);
    }
  }
  // A new buffer, with room for half as many rows again: growing one row at
  // a time then copies each row a constant number of times on average. When
  // the room cannot be had, a buffer of just the rows still can be.
  const int64_t spare = std::max<int64_t>(total / 2, 4);
  const int64_t capacity =
      total <= std::numeric_limits<int64_t>::max() - spare ? total + spare : total;
  uint8_t* out = nullptr;
  StatusOr<Block> roomy = Allocate(model_, capacity, &out);
  if (!roomy.ok()) return Concat(*this, rows);
  std::shared_ptr<Room> room;
  try {
    room = std::make_shared<Room>(total, capacity);
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory for %lld rows", static_cast<long long>(total));
  }
  if (count_ > 0) std::memcpy(out, data(), size_bytes());
  std::memcpy(out + size_bytes(), rows.data(), rows.size_bytes());
  return Block(model_, total, roomy->bytes_, std::move(room));
}

}  // namespace hv
