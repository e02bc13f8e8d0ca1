// The record of a search index: its rows, as a block record, behind a
// header of its own (the byte layout is drawn at the top of
// hv/search/index_record.cc). Reading a record builds the index afresh
// from the rows: an index is as fast to build as its postings are to check,
// and a record of rows has nothing in it to check but a checksum.
//
// Thread-safe; no state.
#ifndef HV_SEARCH_INDEX_RECORD_H_
#define HV_SEARCH_INDEX_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "hv/search/search_index.h"

namespace hv {

// Whether the bytes start with an index record's magic.
bool IsIndexRecord(const uint8_t* data, size_t size);

// The record of the index: the rows it holds, in order.
base::StatusOr<std::string> WriteIndexRecord(const SearchIndex& index);

// The index a record holds, built over `threads` threads. Fails with
// FailedPrecondition "not an index record?" (no magic, or another
// version), "damaged index record: reserved bytes not zero?" and the
// errors of the block record it holds; with ResourceExhausted when the
// rows and the index together take more than max_bytes ("index record of
// %s, more than the load budget's max_bytes of %s?").
base::StatusOr<SearchIndex> ReadIndexRecord(const uint8_t* data, size_t size, int64_t max_bytes,
                                            int threads);

}  // namespace hv

#endif  // HV_SEARCH_INDEX_RECORD_H_
