// The base type of the hv package's objects, hv._native_ext.Object.
//
// Every class of the package that stands for a library object (vectors,
// collections, naming records, random sources) derives from it. An Object
// owns one reference on one handle of the registry (ext/registry.h): taken
// when the handle is adopted, dropped when the object is deallocated, with
// no Python-level finaliser. It also carries the package's per-object cache
// (`_info`, a dict made on first use) and supports weak references.
//
// Native functions of the package make Objects directly (NewObject): the
// handle, the class and the reference in one step, without a second call
// to learn the kind. Vectors take the class registered for their kind tag
// (SetVectorClasses), the one map from kinds to classes.
//
// One library object has at most one live Object at a time: the package
// answers the Object it already has for a library object (the parts of a
// composite are the very objects it was built from, as long as they live),
// so that identity is kept and a pickle writes a shared part once.
//
// All functions here need the interpreter lock.
#ifndef HV_EXT_PACKAGE_OBJECT_H_
#define HV_EXT_PACKAGE_OBJECT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>

#include "hv/hyper_binary.h"

namespace ext {

struct PackageObject {
  PyObject ob_base;    // PyObject_HEAD
  int64_t handle;      // 0 until a handle is adopted
  const void* native;  // the library object the handle names (its most derived address)
  PyObject* info;      // the cache dict, or null until first used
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

// A new instance of `cls` (a subclass of the base type) owning a reference
// on `handle`, which must name an object (a handle <= 0 answers null with
// RuntimeError set: the caller's failure is already pending or the library
// answered nothing). `__init__` is not called.
PyObject* NewObject(PyTypeObject* cls, int64_t handle);

// The package class of a vector handle's kind, or null with an exception
// set (a handle that names no vector, or a kind without a class).
PyTypeObject* VectorClassOf(int64_t handle);

// The live Object of a library object (its most derived address), as a new
// reference, or null (no exception) when there is none.
PyObject* ExistingObject(const void* native);

// The Object of a vector: the live one, or a new one of its kind's class
// owning a new handle. Null with an exception set on failure.
PyObject* ObjectOfVector(const std::shared_ptr<const hv::HyperBinary>& vector);

// NewObject with the class of the vector's kind.
PyObject* NewVector(int64_t handle);
// NewObject with the class of a kind the caller knows the vector has.
PyObject* NewVectorOfKind(int32_t hint, int64_t handle);

// Registers the package's vector classes: a mapping from kind tag to class.
bool SetVectorClasses(PyObject* mapping);

// Registers the package's classes of uniform and weighted collections.
bool SetCollectionClasses(PyObject* uniform, PyObject* weighted);

// NewObject with the class of the collection's kind; null with an
// exception set for a handle that names no collection.
PyObject* NewCollection(int64_t handle);

// The handle of a package object argument, or -1 with TypeError set
// ("<what> must be a <expected>, not <type>") for anything else.
int64_t HandleOf(PyObject* object, const char* what, const char* expected = "hypervector");

}  // namespace ext

#endif  // HV_EXT_PACKAGE_OBJECT_H_
