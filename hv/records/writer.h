// Writing a vector's record: the checks around each kind's ToProto.
//
// Objects share their parts: `x = x * x` thirty times makes thirty knots,
// each holding the previous one twice. The record format has no way to
// share a part, so a record writes every use of a part in full, and that
// record would hold 2^30 leaves. Before any record is built, its encoded
// size is bounded from above by a walk that visits each distinct object
// once; a record whose bound passes kMaxRecordBytes is refused with
// ResourceExhausted. Deep objects are written on a stack of their own
// (hv/core/deep_stack.h).
//
// These are the entries that callers use; the kinds' ToProto methods are
// the steps they run, and call each other for nested records.
#ifndef HV_RECORDS_WRITER_H_
#define HV_RECORDS_WRITER_H_

#include <cstdint>

#include "base/context.h"
#include "base/status.h"
#include "hv/core/hyper_binary.h"
#include "hv/kinds/hyper_binary_set.h"

namespace hv {

// The largest record the library writes: 1 GiB, half of what the encoding
// of a record can hold.
inline constexpr int64_t kMaxRecordBytes = int64_t{1} << 30;

// Upper bounds of the encoded sizes of the records of a vector and of a
// collection, saturating at INT64_MAX. Time and memory are in proportion to
// the distinct objects reachable, not to the size of the record.
int64_t RecordBytesBound(const HyperBinary& hb);
int64_t RecordBytesBound(const HyperBinarySet& set);

// hb.ToProto(ctx) and set.ToProto(ctx), refused with ResourceExhausted when
// the bound passes kMaxRecordBytes.
base::StatusOr<ProtoPtr> WriteRecord(const HyperBinary& hb, const base::ContextPtr& ctx);
base::StatusOr<SetProtoPtr> WriteCollectionRecord(const HyperBinarySet& set,
                                                  const base::ContextPtr& ctx);

}  // namespace hv

#endif  // HV_RECORDS_WRITER_H_
