// Loading objects from their wire records, and the records' record.
//
// Every kind but the plain vector is rebuilt from its naming records and
// payload with its own constructor, raised to the recorded exponent, and
// compared with the recorded stable hash; collections are compared with
// their checksum. The collection loader gives its members, whose records
// carry model 0, the collection's model through the call context ("model").
// Loading only reads the record; nothing is validated while loading.
//
// Before anything is built, the record is measured against the load budget
// of the call context (hv/records/load_budget.h): what it would allocate, how many
// member records it holds and how deep it nests. A record over budget is
// refused with ResourceExhausted. Deep records load on a stack of their own
// (hv/core/deep_stack.h), so the calling thread's stack size does not matter.
#ifndef HV_RECORDS_READER_H_
#define HV_RECORDS_READER_H_

#include <memory>
#include <string>

#include "base/context.h"
#include "base/list.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/kinds/naming.h"

namespace hv {

// The "model" key of package hv, under which collections pass their model
// to their members.
const base::ContextKey& ModelKey();

// The vector a record holds; a null record fails with InvalidArgument
// "hv.UnloadHyperBinary: nil found", a record over the context's load budget
// with ResourceExhausted (a record nested deeper than any composite may be
// with "nesting too deep (more than %d levels)?").
base::StatusOr<HyperBinaryPtr> UnloadHyperBinary(const base::ContextPtr& ctx,
                                                 const orvane::api::HyperBinaryProto* record);
// The collection a record holds; a null record fails with InvalidArgument
// "hv.UnloadHyperBinarySet: nil *api.HyperBinarySetProto found".
base::StatusOr<HyperBinarySetPtr> UnloadHyperBinarySet(
    const base::ContextPtr& ctx, const orvane::api::HyperBinarySetProto* record);
// The naming records; a null record gives the default one. A name or word
// with a NUL character fails with FailedPrecondition "domain name contains
// a NUL character?" / "pod word contains a NUL character?": the library
// makes no such names (see hv/kinds/naming.h), and every record holding one is
// refused, as are octopus keys with one.
base::StatusOr<hv::Domain> UnloadDomain(const base::ContextPtr& ctx,
                                        const orvane::api::Domain* record);
base::StatusOr<hv::Pod> UnloadPod(const base::ContextPtr& ctx, const orvane::api::Pod* record);

// The standard binary encoding of a record (empty for a null record). Fails
// with "proto: " and the runtime's message for a record that would not load
// again (a string field that is not UTF-8).
base::StatusOr<std::string> MarshalHyperBinaryProto(const orvane::api::HyperBinaryProto* record);
// A new record decoded from bytes; invalid bytes fail with the decoder's
// own text. Fields of unknown numbers are kept and written again; a field
// the schema declares that arrives with another wire type is a damaged
// record ("proto: field <name> has the wrong wire type").
base::StatusOr<std::unique_ptr<orvane::api::HyperBinaryProto>> UnmarshalHyperBinaryProto(
    const std::string& bytes);

// Routes the messages that the Protocol Buffers runtime logs (decoding
// errors name the offending field there) to the thread that caused them,
// instead of standard error. Called once at load.
void CaptureProtobufLog();

}  // namespace hv

#endif  // HV_RECORDS_READER_H_
