// What the generated module code (ext/functions_gen.cc) builds on: the call
// frame, the containers, the registrable kinds, the frame functions and the
// helpers that turn C results into Python values.
#ifndef HV_EXT_MODULE_SUPPORT_H_
#define HV_EXT_MODULE_SUPPORT_H_

#include "ext/adapters.h"
#include "ext/arguments.h"
#include "ext/call_frame.h"
#include "ext/containers.h"
#include "ext/registered_kinds.h"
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

// Creates the module once the library has loaded; raises ImportError with
// the reason when loading failed.
PyObject* CreateModule(PyModuleDef* definition);

}  // namespace ext

#endif  // HV_EXT_MODULE_SUPPORT_H_
