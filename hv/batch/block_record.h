// The record of a block: its model, row count and packed rows, checked by
// a checksum (the byte layout is drawn at the top of hv/batch/block_record.cc).
// A block record starts with a zero byte, which no record of a vector does
// (a Protocol Buffers message cannot start with field number 0), so one
// loader can tell them apart by the first bytes (IsBlockRecord).
//
// Thread-safe; no state.
#ifndef HV_BATCH_BLOCK_RECORD_H_
#define HV_BATCH_BLOCK_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "hv/batch/block.h"

namespace hv {

// Whether the bytes start with a block record's magic.
bool IsBlockRecord(const uint8_t* data, size_t size);

// The record of the block.
std::string WriteBlockRecord(const Block& block);

// What a block record's header declares, checked as ReadBlockRecord
// checks it (with the same errors, but the budget's and the checksum's)
// without reading the rows: for readers that weigh a record before they
// read it.
struct BlockRecordHeader {
  hv::Model model;
  int64_t count;
  size_t rows_bytes;  // count * the model's packed row
};
base::StatusOr<BlockRecordHeader> PeekBlockRecord(const uint8_t* data, size_t size);

// The block a record holds. Fails with FailedPrecondition "not a block
// record?" (no magic, or another version), "damaged block record: reserved
// bytes not zero?", "unknown model", "damaged block
// record: %zu bytes of rows for %lld rows of %zu bytes?" and "damaged block
// record: checksum 0x%016x, expected 0x%016x?"; with ResourceExhausted
// when the rows take more than max_bytes ("block record of %s, more than
// the load budget's max_bytes of %s?").
base::StatusOr<Block> ReadBlockRecord(const uint8_t* data, size_t size, int64_t max_bytes);

}  // namespace hv

#endif  // HV_BATCH_BLOCK_RECORD_H_
