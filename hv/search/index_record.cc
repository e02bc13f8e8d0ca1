// The index record, all integers little-endian:
//
//   offset  size  field
//   0       8     magic "\0hvindex"
//   8       1     version, 1
//   9       7     zero
//   16      n     the block record of the index's rows, in order
//                 (hv/batch/block_record.cc: its own header and checksum)
//
// Only the rows are stored: the chunks are rebuilt on reading. A stored
// chunk would be twice the rows' bytes and need every posting checked
// against hostile bytes (each row once in each segment, every bucket in
// order), which costs what building it costs.
#include "hv/search/index_record.h"

#include <cstring>

#include "base/status.h"
#include "hv/batch/block_record.h"

namespace hv {

namespace {

constexpr char kMagic[8] = {'\0', 'h', 'v', 'i', 'n', 'd', 'e', 'x'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderBytes = 16;
}  // namespace

bool IsIndexRecord(const uint8_t* data, size_t size) {
  return size >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) == 0;
}

base::StatusOr<std::string> WriteIndexRecord(const SearchIndex& index) {
  HV_ASSIGN_OR_RETURN(Block rows, index.Rows());
  std::string out(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(kVersion));
  out.append(7, '\0');
  out += WriteBlockRecord(rows);
  return out;
}

base::StatusOr<SearchIndex> ReadIndexRecord(const uint8_t* data, size_t size, int64_t max_bytes,
                                            int threads) {
  if (size < kHeaderBytes || !IsIndexRecord(data, size) || data[8] != kVersion) {
    return HV_FAILED_PRECONDITION("not an index record?");
  }
  for (size_t i = 9; i < kHeaderBytes; ++i) {
    if (data[i] != 0)
      return HV_FAILED_PRECONDITION("damaged index record: reserved bytes not zero?");
  }
  const uint8_t* block = data + kHeaderBytes;
  const size_t block_size = size - kHeaderBytes;
  // The budget counts the index beside its rows, weighed before anything
  // is read; a header that does not add up is the block reader's to report.
  const auto header = PeekBlockRecord(block, block_size);
  if (header.ok()) {
    const uint64_t total =
        header->rows_bytes + SearchIndex::IndexBytesFor(header->model, header->count);
    if (max_bytes < 0 || total > static_cast<uint64_t>(max_bytes)) {
      return HV_RESOURCE_EXHAUSTED(
          "index record of %s, more than the load budget's max_bytes of %s?",
          base::FormatBytes(static_cast<int64_t>(total)).c_str(),
          base::FormatBytes(max_bytes).c_str());
    }
  }
  HV_ASSIGN_OR_RETURN(Block rows, ReadBlockRecord(block, block_size, max_bytes));
  return SearchIndex::Build(rows, threads);
}

}  // namespace hv
