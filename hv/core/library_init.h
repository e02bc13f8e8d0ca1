// The library's load-time initialisation.
//
// InitLibrary() runs once per process, before any library operation: it
// builds the model tables and the packing table, runs the hash self-test of
// the house seed, computes the identity hash of every model, reads the kind
// symbols of the text forms from the schema labels, registers the schema
// files in the process-wide descriptor pool and sets up the discarding
// logger. A failure (the self-test) leaves the library unusable; every later
// call answers the same failed status.
//
// Thread-safe: concurrent callers wait for the one run and share its result.
#ifndef HV_CORE_LIBRARY_INIT_H_
#define HV_CORE_LIBRARY_INIT_H_

#include <string>

#include "base/status.h"

namespace hv {

base::Status InitLibrary();

// The display symbol of a vector kind: the label of its value in the wire
// enumeration HyperBinaryProto.Hint ("✨" for SPARKLE = 0). Empty for a
// number outside the enumeration. Valid after InitLibrary().
const std::string& KindSymbol(int hint);

// The names of the schema files registered at load, in registration order.
const char* const* SchemaFiles(int* count);

}  // namespace hv

#endif  // HV_CORE_LIBRARY_INIT_H_
