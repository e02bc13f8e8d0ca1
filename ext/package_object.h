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
// All functions here need the interpreter lock.
#ifndef HV_EXT_PACKAGE_OBJECT_H_
#define HV_EXT_PACKAGE_OBJECT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace ext {

struct PackageObject {
  PyObject_HEAD int64_t handle;  // 0 until a handle is adopted
  PyObject* info;                // the cache dict, or null until first used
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
