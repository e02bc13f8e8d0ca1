// The base type of the hv package's objects, hv._native_ext.Object.
//
// Every class of the package that stands for a library object (vectors,
// collections, naming records, random sources) derives from it. An Object
// holds its library object directly (a shared pointer and its kind), so the
// package's native functions reach it without the handle registry. A handle
// (ext/bridge/registry.h), through which _hv's functions reach the object, is made
// the first time `_h` is read and released when the Object is deallocated;
// an Object made from a handle (`_adopt_handle`) owns a reference on it.
// There is no Python-level finaliser. An Object also carries the package's
// per-object cache (`_info`, a dict made on first use) and supports weak
// references.
//
// Native functions of the package make Objects directly: the library
// object, the class and the Python object in one step, without a second
// call to learn the kind. Vectors take the class registered for their kind
// tag (SetVectorClasses), the one map from kinds to classes.
//
// One library object has at most one live Object at a time: the package
// answers the Object it already has for a library object (the parts of a
// composite are the very objects it was built from, as long as they live),
// so that identity is kept and a pickle writes a shared part once.
//
// All functions here need the interpreter lock.
#ifndef HV_EXT_NATIVE_EXT_OBJECT_H_
#define HV_EXT_NATIVE_EXT_OBJECT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "ext/bridge/kind_traits.h"
#include "ext/bridge/registry.h"
#include "hv/core/hyper_binary.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/kinds/naming.h"

namespace ext {

struct PackageObject {
  PyObject ob_base;         // PyObject_HEAD
  Registered* native;       // the library object and its kind; null until adopted
  hv::HyperBinary* vector;  // the library object as a vector, or null for other kinds
  int64_t handle;           // the registry handle; 0 until first asked for
  PyObject* info;           // the cache dict, or null until first used
  PyObject* weakrefs;
};

// The type object; ready after AddObjectType.
extern PyTypeObject PackageObjectType;

// Readies the type and adds it to the module as `Object`; false with a
// Python exception on failure.
bool AddObjectType(PyObject* module);

// Whether `object` is an instance of the base type (or of a subclass).
inline bool IsPackageObject(PyObject* object) {
  return PyObject_TypeCheck(object, &PackageObjectType);
}

// The library object of a package object argument viewed as T, or null
// with TypeError set: "<what> must be a <expected>, not <type>" for
// anything else (an Object of another kind names its kind).
template <typename T>
std::shared_ptr<T> NativeOf(PyObject* object, const char* what, const char* expected);

// The package object of a registered handle, taking a reference on it, of
// class `cls` unless the library object has a live Object already. A handle
// that names nothing answers null with RuntimeError set (unless an
// exception is pending: the library's failure). `__init__` is not called.
PyObject* NewObject(PyTypeObject* cls, int64_t handle);

// The Object of a vector: the live one, or a new one of its kind's class.
// Null with an exception set on failure.
PyObject* ObjectOfVector(const std::shared_ptr<const hv::HyperBinary>& vector);

// The Object of a collection: the live one, or a new one of the uniform or
// weighted class.
PyObject* ObjectOfCollection(const std::shared_ptr<const hv::HyperBinarySet>& set);

// Sparkles are values of their names: a restored sparkle whose model,
// naming records and exponent equal those of a sparkle alive in the library
// (whether or not a package object holds it) is that one (hv/records/restore.h draws
// it again otherwise). The key of a sparkle's names, and the live sparkle of
// a key, or null.
std::string SparkleKey(hv::Model model, const hv::Domain& domain, const hv::Pod& pod,
                       int32_t exponent);
std::shared_ptr<const hv::HyperBinary> LiveSparkle(const std::string& key);

// The Object of a vector handle's kind (NewObject with the kind's class).
PyObject* NewVector(int64_t handle);
// The Object of a collection handle.
PyObject* NewCollection(int64_t handle);

// Registers the package's vector classes: a mapping from kind tag to class.
bool SetVectorClasses(PyObject* mapping);
// Registers the package's classes of uniform and weighted collections.
bool SetCollectionClasses(PyObject* uniform, PyObject* weighted);

// ---- implementation ------------------------------------------------------

namespace package_internal {
void WrongArgument(PyObject* object, const char* what, const char* expected);
}  // namespace package_internal

template <typename T>
std::shared_ptr<T> NativeOf(PyObject* object, const char* what, const char* expected) {
  if (IsPackageObject(object)) {
    const PackageObject* self = reinterpret_cast<PackageObject*>(object);
    const Registered* native = self->native;
    if constexpr (std::is_same_v<T, hv::HyperBinary>) {
      // Vectors are viewed once, when their Object is made.
      if (self->vector != nullptr) return std::shared_ptr<T>(native->object, self->vector);
    }
    if (native != nullptr) {
      if (std::shared_ptr<T> viewed = ViewAs<T>(native->object, native->kind)) return viewed;
    }
  }
  package_internal::WrongArgument(object, what, expected);
  return nullptr;
}

}  // namespace ext

#endif  // HV_EXT_NATIVE_EXT_OBJECT_H_
