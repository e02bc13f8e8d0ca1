/*
 * Wraps library objects in one Python base type whose instances each own one reference on a
 * registry handle. It keeps a map from each library object's address to its live wrapper, so that
 * one library object has at most one wrapper. Native functions pass a fresh handle to NewVector,
 * NewVectorOfKind or NewCollection, which pick the class registered for the vector's kind tag or
 * the collection's kind. NewObject then either answers the existing wrapper and drops the
 * reference it took, or allocates a new one and records it. Dealloc removes the map entry and then
 * drops the handle reference. The class tables must be set before vectors or collections can be
 * made, and everything runs under the interpreter lock.
 */
#include "ext/package_object.h"

#include <structmember.h>

#include <unordered_map>

#include "ext/registered_kinds.h"
#include "ext/registry.h"
#include "hv/hyper_binary.h"

namespace ext {

namespace {

// The package class of each kind tag, and of the two collection kinds;
// references held for the process.
PyTypeObject* vector_classes[hv::kNumHints] = {};
PyTypeObject* uniform_class = nullptr;
PyTypeObject* weighted_class = nullptr;

// The live Object of each library object that has one. Read and written
// with the interpreter lock held only; never destroyed.
auto* live_objects = new std::unordered_map<const void*, PyObject*>();

// Overwrites any earlier entry for the same address, so the newest wrapper wins; a null address is
// stored on the object but never mapped.
void Remember(PyObject* self, const void* native) {
  auto* object = reinterpret_cast<PackageObject*>(self);
  object->native = native;
  if (native != nullptr) (*live_objects)[native] = self;
}

// The entry is erased only if it still points at this object, so an older wrapper being torn down
// cannot remove the entry of a newer wrapper for the same address.
void Forget(PyObject* self) {
  auto* object = reinterpret_cast<PackageObject*>(self);
  if (object->native == nullptr) return;
  auto it = live_objects->find(object->native);
  if (it != live_objects->end() && it->second == self) live_objects->erase(it);
  object->native = nullptr;
}

bool IsObjectClass(PyObject* value) {
  return PyType_Check(value) &&
         PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value), &PackageObjectType);
}

// The map entry goes before the handle reference, so the map never keeps an address whose library
// object may already be freed and its memory reused.
void Dealloc(PyObject* self) {
  auto* object = reinterpret_cast<PackageObject*>(self);
  if (object->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  Forget(self);
  Py_CLEAR(object->info);
  if (object->handle > 0) {
    // Dropping the last reference may free the library object; that needs
    // no interpreter state, and the registry never calls back into Python.
    (void)HandleRegistry::Instance().DecRef(object->handle);
    object->handle = 0;
  }
  Py_TYPE(self)->tp_free(self);
}

// The dict is created on first read and kept, so later reads and writes share it; the getter
// answers a new reference.
PyObject* GetInfo(PyObject* self, void*) {
  auto* object = reinterpret_cast<PackageObject*>(self);
  if (object->info == nullptr) {
    object->info = PyDict_New();
    if (object->info == nullptr) return nullptr;
  }
  return Py_NewRef(object->info);
}

// A null value means `del obj._info`, which is refused the same way as a non-dict.
int SetInfo(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "_info must be a dict");
    return -1;
  }
  auto* object = reinterpret_cast<PackageObject*>(self);
  Py_XSETREF(object->info, Py_NewRef(value));
  return 0;
}

// _adopt_handle(handle): takes a reference on `handle` for this object,
// dropping the one it held; the handle must name an object.
PyObject* AdoptHandle(PyObject* self, PyObject* arg) {
  long long handle = PyLong_AsLongLong(arg);
  // -1 is a valid return from PyLong_AsLongLong, so only a pending error marks failure; a handle
  // <= 0 skips the lookup and reports "names no object".
  if (handle == -1 && PyErr_Occurred()) return nullptr;
  Registered found = handle > 0 ? HandleRegistry::Instance().Lookup(handle) : Registered{};
  if (found.object == nullptr) {
    PyErr_Format(PyExc_ValueError, "handle %lld names no object", handle);
    return nullptr;
  }
  auto* object = reinterpret_cast<PackageObject*>(self);
  // The new reference is taken before the old one is dropped, so adopting the handle already held
  // never lets its count reach zero in between.
  HandleRegistry::Instance().IncRef(handle);
  if (object->handle > 0) (void)HandleRegistry::Instance().DecRef(object->handle);
  object->handle = handle;
  // Re-keys the map from the old library object to the one the new handle names.
  Forget(self);
  Remember(self, found.object.get());
  Py_RETURN_NONE;
}

PyMemberDef kMembers[] = {
    {"_h", T_LONGLONG, offsetof(PackageObject, handle), READONLY,
     "The handle this object owns a reference on (0 for none)."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"_info", GetInfo, SetInfo, "The object's cache of what it knows about itself.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kObjectMethods[] = {
    {"_adopt_handle", AdoptHandle, METH_O,
     "_adopt_handle(handle)\n\nTakes a reference on the handle for this object."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject PackageObjectType = [] {
  PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "hv._native_ext.Object";
  type.tp_basicsize = sizeof(PackageObject);
  type.tp_dealloc = Dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  type.tp_doc = "The base of the hv package's objects: one owned handle, a cache, weak references.";
  type.tp_weaklistoffset = offsetof(PackageObject, weakrefs);
  type.tp_members = kMembers;
  type.tp_getset = kGetSet;
  type.tp_methods = kObjectMethods;
  type.tp_new = PyType_GenericNew;
  return type;
}();

bool AddObjectType(PyObject* module) {
  if (PyType_Ready(&PackageObjectType) < 0) return false;
  // PyModule_AddObject steals the reference only when it succeeds, hence the extra reference here
  // and its release on failure.
  Py_INCREF(&PackageObjectType);
  if (PyModule_AddObject(module, "Object", reinterpret_cast<PyObject*>(&PackageObjectType)) < 0) {
    Py_DECREF(&PackageObjectType);
    return false;
  }
  return true;
}

PyObject* ExistingObject(const void* native) {
  auto it = live_objects->find(native);
  return it == live_objects->end() ? nullptr : Py_NewRef(it->second);
}

PyObject* NewObject(PyTypeObject* cls, int64_t handle) {
  // A pending exception from the caller is kept; RuntimeError is set only when none is pending.
  if (handle <= 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no object answered: Internal");
    return nullptr;
  }
  HandleRegistry& registry = HandleRegistry::Instance();
  const void* native = registry.Lookup(handle).object.get();
  // The reference is taken before the identity check; if a wrapper already exists, this new
  // reference is the one given back.
  registry.IncRef(handle);
  if (PyObject* existing = ExistingObject(native)) {
    // The handle was made for this call only: dropping the reference just
    // taken releases it.
    (void)registry.DecRef(handle);
    return existing;
  }
  // tp_alloc zero-fills the instance, so `info` and `weakrefs` start null.
  PyObject* made = cls->tp_alloc(cls, 0);
  if (made == nullptr) {
    (void)registry.DecRef(handle);
    return nullptr;
  }
  reinterpret_cast<PackageObject*>(made)->handle = handle;
  Remember(made, native);
  return made;
}

PyObject* ObjectOfVector(const std::shared_ptr<const hv::HyperBinary>& vector) {
  if (vector == nullptr) {
    PyErr_SetString(PyExc_ValueError, "an absent vector");
    return nullptr;
  }
  // The map is keyed by most-derived address, which dynamic_cast to void* yields even through a
  // HyperBinary pointer; a live wrapper is answered without registering a new handle.
  if (PyObject* existing = ExistingObject(dynamic_cast<const void*>(vector.get()))) {
    return existing;
  }
  return NewVector(HandleRegistry::Instance().Register(vector));
}

PyTypeObject* VectorClassOf(int64_t handle) {
  Registered found = HandleRegistry::Instance().Lookup(handle);
  std::shared_ptr<hv::HyperBinary> vector =
      found.object ? ViewAs<hv::HyperBinary>(found.object, found.kind) : nullptr;
  if (vector == nullptr) {
    PyErr_Format(PyExc_TypeError, "handle %lld names no hypervector",
                 static_cast<long long>(handle));
    return nullptr;
  }
  const auto hint = static_cast<int32_t>(vector->Hint());
  // Tags outside [0, kNumHints) and tags with no registered class both end in TypeError, for
  // example a tag equal to kNumHints.
  PyTypeObject* cls = hint >= 0 && hint < hv::kNumHints ? vector_classes[hint] : nullptr;
  if (cls == nullptr) {
    PyErr_Format(PyExc_TypeError, "no class is registered for kind tag %d", hint);
  }
  return cls;
}

PyObject* NewVector(int64_t handle) {
  // A null class is passed only to reuse NewObject's error path, which returns before the class is
  // touched.
  if (handle <= 0) return NewObject(nullptr, handle);
  PyTypeObject* cls = VectorClassOf(handle);
  return cls == nullptr ? nullptr : NewObject(cls, handle);
}

PyObject* NewVectorOfKind(int32_t hint, int64_t handle) {
  PyTypeObject* cls = vector_classes[hint];
  // With no class registered for the hint, the class is looked up from the handle instead.
  if (cls == nullptr) return NewVector(handle);
  return NewObject(cls, handle);
}

bool SetVectorClasses(PyObject* mapping) {
  if (!PyDict_Check(mapping)) {
    PyErr_SetString(PyExc_TypeError, "the vector classes must be a dict of kind tag to class");
    return false;
  }
  // The new table is filled locally, so a bad entry fails with the current table untouched; tags
  // missing from the mapping end up with no class.
  PyTypeObject* classes[hv::kNumHints] = {};
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(mapping, &pos, &key, &value)) {
    long hint = PyLong_AsLong(key);
    if (hint == -1 && PyErr_Occurred()) return false;
    if (hint < 0 || hint >= hv::kNumHints || !IsObjectClass(value)) {
      PyErr_Format(PyExc_TypeError, "kind tag %ld needs a subclass of hv._native_ext.Object", hint);
      return false;
    }
    classes[hint] = reinterpret_cast<PyTypeObject*>(value);
  }
  // Each class gains a reference before the old one is released, so a class kept in the same slot
  // is never freed midway.
  for (int hint = 0; hint < hv::kNumHints; ++hint) {
    Py_XINCREF(classes[hint]);
    Py_XSETREF(vector_classes[hint], classes[hint]);
  }
  return true;
}

bool SetCollectionClasses(PyObject* uniform, PyObject* weighted) {
  if (!IsObjectClass(uniform) || !IsObjectClass(weighted)) {
    PyErr_SetString(PyExc_TypeError, "collection classes must subclass hv._native_ext.Object");
    return false;
  }
  // Both classes are checked before either is stored, so a failure changes neither.
  Py_INCREF(uniform);
  Py_INCREF(weighted);
  Py_XSETREF(uniform_class, reinterpret_cast<PyTypeObject*>(uniform));
  Py_XSETREF(weighted_class, reinterpret_cast<PyTypeObject*>(weighted));
  return true;
}

PyObject* NewCollection(int64_t handle) {
  if (handle <= 0) return NewObject(nullptr, handle);
  Registered found = HandleRegistry::Instance().Lookup(handle);
  // Only handles whose kind is exactly UniformSet or WeightedSet get a class; any other kind is a
  // TypeError.
  PyTypeObject* cls = found.kind == KindOf<hv::UniformSet>()    ? uniform_class
                      : found.kind == KindOf<hv::WeightedSet>() ? weighted_class
                                                                : nullptr;
  if (cls == nullptr) {
    PyErr_Format(PyExc_TypeError, "handle %lld names no collection of a registered class",
                 static_cast<long long>(handle));
    return nullptr;
  }
  return NewObject(cls, handle);
}

// A wrapper that has adopted no handle answers 0, not -1; only a non-package object gives -1 with
// TypeError set.
int64_t HandleOf(PyObject* object, const char* what, const char* expected) {
  if (!IsPackageObject(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be a %s, not %.100s", what, expected,
                 Py_TYPE(object)->tp_name);
    return -1;
  }
  return reinterpret_cast<PackageObject*>(object)->handle;
}

}  // namespace ext
