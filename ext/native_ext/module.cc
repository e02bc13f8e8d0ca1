// hv._native_ext: the hv package's own native module.
//
// It is built into the same shared object as _hv, so the two share one
// handle registry and one library state: a handle made here is good for
// every _hv function, and the other way round. The package loads it from
// _hv's file under its own name (importlib's ExtensionFileLoader finds
// PyInit__native_ext there). _hv keeps exactly its own functions; what the
// package needs beyond them lives here, on the same call frame.
//
// Its functions are listed in ext/native_ext/native_ext.h; this file holds the
// package's set-up (the classes it registers, the status code table) and
// the module itself.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "ext/bridge/arguments.h"
#include "ext/bridge/containers.h"
#include "ext/native_ext/native_ext.h"
#include "ext/native_ext/object.h"
#include "hv/records/load_budget.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

namespace ext {

namespace {

// A call context that is `parent` (a context handle, or one naming nothing
// for the background) plus a load budget.
int64_t LoadBudgetContext(int64_t parent, int64_t max_bytes, int64_t max_members, int max_depth) {
  CallFrame frame("load_budget_context", Gil::kHold, Errors::kPackage);
  base::ContextPtr ctx = frame.Context("parent", parent);
  hv::LoadBudget budget;
  budget.max_bytes = max_bytes;
  budget.max_members = max_members;
  budget.max_depth = max_depth;
  return frame.Invoke<Handle>([&]() { return hv::WithLoadBudget(ctx, budget); });
}

PyObject* PyLoadBudgetContext(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const char* const kKeywords[] = {"parent", "max_bytes", "max_members", "max_depth"};
  PyObject* slots[4];
  if (!Bind("load_budget_context", kKeywords, 4, args, nargs, kwnames, slots)) {
    return nullptr;
  }
  long long parent{}, max_bytes{}, max_members{};
  int max_depth{};
  if (!ToInt64(slots[0], &parent) || !ToInt64(slots[1], &max_bytes) ||
      !ToInt64(slots[2], &max_members) || !ToInt(slots[3], &max_depth)) {
    return nullptr;
  }
  int64_t result = LoadBudgetContext(parent, max_bytes, max_members, max_depth);
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(result);
}

// register_classes(vectors, uniform, weighted): the package's classes for
// each kind tag (a dict) and for the two collection kinds.
PyObject* RegisterClasses(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("register_classes", nargs, 3) || !SetVectorClasses(args[0]) ||
      !SetCollectionClasses(args[1], args[2])) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// register_errors(classes): the package's exception class of each status
// code, called as cls(text, code).
PyObject* RegisterErrors(PyObject*, PyObject* classes) {
  if (!SetPackageErrors(classes)) return nullptr;
  Py_RETURN_NONE;
}

// status_codes() -> tuple of the status code names, indexed by code
PyObject* StatusCodes(PyObject*, PyObject*) {
  PyObject* out = PyTuple_New(base::kNumCodes);
  if (out == nullptr) return nullptr;
  for (uint32_t code = 0; code < base::kNumCodes; ++code) {
    PyObject* name = PyUnicode_FromString(base::CodeName(code).c_str());
    if (name == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyTuple_SET_ITEM(out, code, name);
  }
  return out;
}

// schema_files() -> tuple of the encoded FileDescriptorProto of the
// service's schema file and of every file it imports, imports first: what a
// client needs to build the messages without generated code.
PyObject* SchemaFiles(PyObject*, PyObject*) {
  const google::protobuf::FileDescriptor* root =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
          "orvane/api/calyxor.proto");
  if (root == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the service's schema is not compiled in");
    return nullptr;
  }
  std::vector<const google::protobuf::FileDescriptor*> order;
  std::set<const google::protobuf::FileDescriptor*> seen;
  std::function<void(const google::protobuf::FileDescriptor*)> visit =
      [&](const google::protobuf::FileDescriptor* file) {
        if (!seen.insert(file).second) return;
        for (int i = 0; i < file->dependency_count(); ++i) visit(file->dependency(i));
        order.push_back(file);
      };
  visit(root);
  PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(order.size()));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < order.size(); ++i) {
    google::protobuf::FileDescriptorProto proto;
    order[i]->CopyTo(&proto);
    std::string bytes = proto.SerializeAsString();
    PyObject* item = PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (item == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

}  // namespace

PyMethodDef kPackageSetup[] = {
    {"load_budget_context",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(PyLoadBudgetContext)),
     METH_FASTCALL | METH_KEYWORDS,
     "load_budget_context(parent, max_bytes, max_members, max_depth)\n\n"
     "A new handle of a call context: `parent` (a context handle, or 0 for\n"
     "the background) plus a load budget for the loaders of records."},
    HV_FAST("register_classes", RegisterClasses,
            "register_classes(vectors, uniform, weighted)\n\n"
            "Registers the package's classes: a dict of kind tag to vector class, and\n"
            "the uniform and weighted collection classes."),
    {"register_errors", RegisterErrors, METH_O,
     "register_errors(classes)\n\n"
     "Registers one exception class per status code, called as cls(text, code)."},
    {"status_codes", StatusCodes, METH_NOARGS,
     "status_codes() -> tuple: the names of the status codes, indexed by code."},
    {"schema_files", SchemaFiles, METH_NOARGS,
     "schema_files() -> tuple of bytes: the encoded descriptors of the memory service's\n"
     "schema file and its imports, imports first."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ext

namespace {

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "hv._native_ext",
                       "The hv package's own native functions, beside _hv.",
                       -1,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__native_ext(void) {
  // The rows of every table, in one array that lives as long as the module.
  static std::vector<PyMethodDef>* methods = [] {
    auto* rows = new std::vector<PyMethodDef>;
    for (PyMethodDef* table :
         {ext::kPackageSetup, ext::kPackageOperations, ext::kPackageAccessors,
          ext::kPackagePickling, ext::kPackageBlocks, ext::kPackageEncoders, ext::kPackageCounting,
          ext::kPackageSplit, ext::kPackageSearch, ext::kPackageFactorize}) {
      for (PyMethodDef* row = table; row->ml_name != nullptr; ++row) rows->push_back(*row);
    }
    rows->push_back({nullptr, nullptr, 0, nullptr});
    return rows;
  }();
  kModule.m_methods = methods->data();
  PyObject* module = ext::CreateModule(&kModule);
  if (module == nullptr) return nullptr;
  if (!ext::AddObjectType(module) || !ext::AddBlockType(module) || !ext::AddCountingType(module) ||
      !ext::SetPickleFunctions(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
