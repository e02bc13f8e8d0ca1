// hv._native_ext: the hv package's own native module.
//
// It is built into the same shared object as _hv, so the two share one
// handle registry and one library state: a handle made here is good for
// every _hv function, and the other way round. The package loads it from
// _hv's file under its own name (importlib's ExtensionFileLoader finds
// PyInit__native_ext there). _hv keeps exactly its own functions; what the
// package needs beyond them lives here, on the same call frame.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "ext/module_support.h"
#include "hv/load_budget.h"

namespace {

// A call context that is `parent` (a context handle, or one naming nothing
// for the background) plus a load budget.
int64_t LoadBudgetContext(int64_t parent, int64_t max_bytes, int64_t max_members, int max_depth) {
  ext::CallFrame frame("load_budget_context", ext::Gil::kHold);
  base::ContextPtr ctx = frame.Context("parent", parent);
  hv::LoadBudget budget;
  budget.max_bytes = max_bytes;
  budget.max_members = max_members;
  budget.max_depth = max_depth;
  return frame.Invoke<ext::Handle>([&]() { return hv::WithLoadBudget(ctx, budget); });
}

PyObject* PyLoadBudgetContext(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const char* const kKeywords[] = {"parent", "max_bytes", "max_members", "max_depth"};
  PyObject* slots[4];
  if (!ext::Bind("load_budget_context", kKeywords, 4, args, nargs, kwnames, slots)) {
    return nullptr;
  }
  long long parent{}, max_bytes{}, max_members{};
  int max_depth{};
  if (!ext::ToInt64(slots[0], &parent) || !ext::ToInt64(slots[1], &max_bytes) ||
      !ext::ToInt64(slots[2], &max_members) || !ext::ToInt(slots[3], &max_depth)) {
    return nullptr;
  }
  int64_t result = LoadBudgetContext(parent, max_bytes, max_members, max_depth);
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(result);
}

PyMethodDef kMethods[] = {
    {"load_budget_context",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(PyLoadBudgetContext)),
     METH_FASTCALL | METH_KEYWORDS,
     "load_budget_context(parent, max_bytes, max_members, max_depth)\n\n"
     "A new handle of a call context: `parent` (a context handle, or 0 for\n"
     "the background) plus a load budget for the loaders of records."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "hv._native_ext",
                       "The hv package's own native functions, beside _hv.", -1, kMethods};

}  // namespace

PyMODINIT_FUNC PyInit__native_ext(void) { return ext::CreateModule(&kModule); }
