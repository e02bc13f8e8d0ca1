// What the generated code of _hv (ext/functions/functions_gen.cc) builds on:
// the call frame, the containers, the registrable kinds and the adapters of
// its table's calls, the frame functions and the helpers that turn C results
// into Python values.
#ifndef HV_EXT_FUNCTIONS_MODULE_SUPPORT_H_
#define HV_EXT_FUNCTIONS_MODULE_SUPPORT_H_

#include "ext/bridge/arguments.h"
#include "ext/bridge/call_frame.h"
#include "ext/bridge/containers.h"
#include "ext/bridge/registered_kinds.h"
#include "ext/functions/adapters.h"
#include "hv/core/model.h"

namespace ext {

// The frame functions. Each runs inside a call frame, which has already
// waited for the load-time initialisation.
inline void ModuleInit() {}
inline void IncRef(int64_t handle) { HandleRegistry::Instance().IncRef(handle); }
void DecRef(CallFrame& frame, int64_t handle);
inline int NumHandles() {
  return static_cast<int>(static_cast<int32_t>(HandleRegistry::Instance().NumHandles()));
}

// A new handle of the empty background context.
inline base::ContextPtr Background() { return base::Context::Background(); }

// A Python str from a text result of a C entry, which it frees. Text is
// decoded as UTF-8 up to its first NUL; bytes that are not UTF-8 are
// replaced rather than failing the call.
PyObject* TextResult(char* text);

}  // namespace ext

#endif  // HV_EXT_FUNCTIONS_MODULE_SUPPORT_H_
