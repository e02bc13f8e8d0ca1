// The block record, all integers little-endian:
//
//   offset  size  field
//   0       8     magic "\0hvblock"
//   8       1     version, 1
//   9       1     model (1 to 5)
//   10      6     zero
//   16      8     row count
//   24      8     XXH64 (seed 0) of the rows
//   32      n     the packed rows, row after row (n = count x packed size)
//
// The checksum covers the rows; the header's fields are checked against
// each other (the rows' length against count and model).
#include "hv/batch/block_record.h"

#include <xxhash.h>

#include <cinttypes>
#include <cstring>

#include "base/status.h"

namespace hv {

namespace {

// The leading zero byte is what IsBlockRecord and PeekBlockRecord match on; all eight bytes must
// agree.
constexpr char kMagic[8] = {'\0', 'h', 'v', 'b', 'l', 'o', 'c', 'k'};
constexpr uint8_t kVersion = 1;
// 8 bytes of magic, 1 of version, 1 of model, 6 zero bytes, 8 of count and 8 of checksum: the rows
// start at byte 32.
constexpr size_t kHeaderBytes = 32;

// Appends the lowest byte first, so 0x0102 becomes 02 01 followed by six zero bytes.
void Put64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t Get64(const uint8_t* p) {
  uint64_t value = 0;
  // Walks from p[7] down to p[0], so p[0] ends up lowest: the inverse of Put64.
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

}  // namespace

bool IsBlockRecord(const uint8_t* data, size_t size) {
  return size >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) == 0;
}

std::string WriteBlockRecord(const Block& block) {
  std::string out(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(block.model()));
  out.append(6, '\0');
  Put64(out, static_cast<uint64_t>(block.count()));
  const size_t size = block.size_bytes();
  Put64(out, XXH64(block.data(), size, 0));
  // An empty block is just the 32-byte header, whose checksum is XXH64 of zero bytes.
  if (size > 0) out.append(reinterpret_cast<const char*>(block.data()), size);
  return out;
}

base::StatusOr<BlockRecordHeader> PeekBlockRecord(const uint8_t* data, size_t size) {
  // The size test comes first, so every read of data[8] to data[31] below stays inside the buffer.
  if (size < kHeaderBytes || !IsBlockRecord(data, size) || data[8] != kVersion) {
    return HV_FAILED_PRECONDITION("not a block record?");
  }
  for (size_t i = 10; i < 16; ++i) {
    if (data[i] != 0)
      return HV_FAILED_PRECONDITION("damaged block record: reserved bytes not zero?");
  }
  const auto model = static_cast<hv::Model>(data[9]);
  // The model is checked before its packed row size is asked for.
  if (!IsKnownModel(model)) return UnknownModelError();
  const uint64_t count = Get64(data + 16);
  const size_t rows = size - kHeaderBytes;
  const auto row_bytes = static_cast<size_t>(OffsetsTotalByte(model));
  // The division test refuses counts too large to multiply: with 64-byte rows and 128 bytes, a
  // count of 2^60 exceeds 128 / 64 = 2 and never reaches the product. A count of 3 passes nothing,
  // since 3 x 64 = 192 is not 128.
  if (count > rows / row_bytes || count * row_bytes != rows) {
    return HV_FAILED_PRECONDITION(
        "damaged block record: %zu bytes of rows for %llu rows of %zu bytes?", rows,
        static_cast<unsigned long long>(count), row_bytes);
  }
  return BlockRecordHeader{model, static_cast<int64_t>(count), rows};
}

base::StatusOr<Block> ReadBlockRecord(const uint8_t* data, size_t size, int64_t max_bytes) {
  HV_ASSIGN_OR_RETURN(const BlockRecordHeader header, PeekBlockRecord(data, size));
  const size_t rows = header.rows_bytes;
  // Checked before hashing, so an oversized record is refused without reading its rows.
  if (static_cast<uint64_t>(rows) > static_cast<uint64_t>(max_bytes)) {
    return HV_RESOURCE_EXHAUSTED("block record of %s, more than the load budget's max_bytes of %s?",
                                 base::FormatBytes(static_cast<int64_t>(rows)).c_str(),
                                 base::FormatBytes(max_bytes).c_str());
  }
  const uint64_t expected = Get64(data + 24);
  const uint64_t checksum = XXH64(data + kHeaderBytes, rows, 0);
  if (checksum != expected) {
    return HV_FAILED_PRECONDITION("damaged block record: checksum 0x%016" PRIx64
                                  ", expected 0x%016" PRIx64 "?",
                                  checksum, expected);
  }
  // The rows start right after the 32-byte header.
  return Block::FromPacked(header.model, header.count, data + kHeaderBytes, rows);
}

}  // namespace hv
