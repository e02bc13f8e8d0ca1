// The CPython boilerplate of hv._native_ext, written once: the rows of its
// method tables, the check of a function's argument count, and its static
// types: PackedView, and the held types whose objects each hold one library
// value (Block, CountingBundle, the base Object).
//
// A held type is a static type of the module, subclassable from Python,
// weakly referenceable, whose objects are made with every field null
// (PyType_GenericNew) and filled by the module's functions. Its object
// struct starts with PyObject_HEAD and has a `PyObject* weakrefs` field;
// the type's release function frees what an object holds (once, from the
// deallocator, after the weak references are cleared).
//
// All functions here need the interpreter lock.
#ifndef HV_EXT_NATIVE_EXT_PYTHON_TYPES_H_
#define HV_EXT_NATIVE_EXT_PYTHON_TYPES_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

// A row of a method table for a fast-call function (positional arguments
// only): name, C function, docstring.
#define HV_FAST(name, fn, doc) \
  { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), METH_FASTCALL, doc }

namespace ext {

// Whether `nargs` is `expected`; TypeError naming the function otherwise.
bool ArgCount(const char* function, Py_ssize_t nargs, Py_ssize_t expected);

// The deallocator of a held type: clears the weak references, lets
// `Release` free what the object holds, then frees the object.
template <typename Object, void (*Release)(Object*)>
void DeallocHeld(PyObject* self) {
  auto* object = reinterpret_cast<Object*>(self);
  if (object->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  Release(object);
  Py_TYPE(self)->tp_free(self);
}

// A static type of the module named `name` (its qualified name,
// "hv._native_ext.<Class>") with the docstring `doc`, whose objects are
// `basicsize` bytes freed by `dealloc`: not subclassable, made only by the
// module's functions. The slots of its own are set on the result before it
// is readied.
PyTypeObject StaticType(const char* name, const char* doc, Py_ssize_t basicsize,
                        destructor dealloc);

// A held type whose objects are `basicsize` bytes with their weak references
// at `weaklistoffset`, freed by `dealloc` (HeldType below fills these in).
PyTypeObject HeldTypeOf(const char* name, const char* doc, Py_ssize_t basicsize,
                        Py_ssize_t weaklistoffset, destructor dealloc);

// A held type of objects `Object`, named `name` (the module's qualified
// name, "hv._native_ext.<Class>") with the docstring `doc`. The slots of
// its own (buffer, attributes, methods) are set on the result before it is
// readied (AddType).
template <typename Object, void (*Release)(Object*)>
PyTypeObject HeldType(const char* name, const char* doc) {
  return HeldTypeOf(name, doc, sizeof(Object), offsetof(Object, weakrefs),
                    DeallocHeld<Object, Release>);
}

// Readies `type` and adds it to `module` as `name`; false with an exception
// set.
bool AddType(PyObject* module, const char* name, PyTypeObject* type);

// The class of a `cls` argument when it is `type` or a subclass of it; null
// with TypeError "expected a subclass of <type's name>" otherwise.
PyTypeObject* SubclassArg(PyObject* cls, PyTypeObject* type);

}  // namespace ext

#endif  // HV_EXT_NATIVE_EXT_PYTHON_TYPES_H_
