#include "ext/native_ext/object.h"

#include <structmember.h>

#include <unordered_map>

#include "ext/bridge/registered_kinds.h"
#include "ext/native_ext/python_types.h"
#include "hv/kinds/composite.h"

namespace ext {

namespace {

// The package class of each kind tag, and of the two collection kinds;
// references held for the process.
PyTypeObject* vector_classes[hv::kNumHints] = {};
PyTypeObject* uniform_class = nullptr;
PyTypeObject* weighted_class = nullptr;

// The live Object of each library object that has one, by the object's
// most derived address. Read and written with the interpreter lock held
// only; never destroyed.
auto* live_objects = new std::unordered_map<const void*, PyObject*>();

// The sparkles made into package objects, by SparkleKey: the latest of
// each key, held weakly (a sparkle lives as long as an object or a
// composite holds it). Expired entries go when looked up, and all of them
// whenever the table has doubled since the last sweep. Same lock rules.
auto* live_sparkles = new std::unordered_map<std::string, std::weak_ptr<const hv::HyperBinary>>();
size_t sparkles_after_sweep = 0;

std::string KeyOf(const hv::HyperBinary& vector) {
  const auto& sparkle = static_cast<const hv::NamedVector&>(vector);
  return SparkleKey(vector.Model(), sparkle.domain(), sparkle.pod(), vector.Exponent());
}

void RememberSparkle(const std::shared_ptr<void>& object, const hv::HyperBinary* vector) {
  if (live_sparkles->size() > 2 * sparkles_after_sweep + 1024) {
    for (auto it = live_sparkles->begin(); it != live_sparkles->end();) {
      it = it->second.expired() ? live_sparkles->erase(it) : std::next(it);
    }
    sparkles_after_sweep = live_sparkles->size();
  }
  (*live_sparkles)[KeyOf(*vector)] = std::shared_ptr<const hv::HyperBinary>(object, vector);
}

PackageObject* AsObject(PyObject* self) { return reinterpret_cast<PackageObject*>(self); }

// Gives `self` (without a library object yet) its library object.
void SetNative(PyObject* self, Registered found) {
  PackageObject* object = AsObject(self);
  object->native = new Registered(std::move(found));
  object->vector = ViewAs<hv::HyperBinary>(object->native->object, object->native->kind).get();
  (*live_objects)[object->native->object.get()] = self;
  if (object->vector != nullptr && object->vector->Hint() == hv::Hint::kSparkle) {
    RememberSparkle(object->native->object, object->vector);
  }
}

// Drops the library object and the handle of `self`.
void ClearNative(PyObject* self) {
  PackageObject* object = AsObject(self);
  if (object->native != nullptr) {
    auto it = live_objects->find(object->native->object.get());
    if (it != live_objects->end() && it->second == self) live_objects->erase(it);
    delete object->native;
    object->native = nullptr;
    object->vector = nullptr;
  }
  if (object->handle > 0) {
    // Dropping the last reference may free the library object; that needs
    // no interpreter state, and the registry never calls back into Python.
    (void)HandleRegistry::Instance().DecRef(object->handle);
    object->handle = 0;
  }
}

// Instances of Python subclasses are tracked by the cycle collector (they
// refer to their class). An Object refers to nothing else but its cache,
// which holds values about the object (naming records, its parts, its
// collection, tuples of numbers and strings), never the object itself: no
// cycle runs through it. So an instance that adds no fields of its own (no
// __dict__, no slots) is left to reference counting alone, which keeps the
// collector's passes short when many vectors are alive (loading a pickle
// of thousands of composites spent more time in collections than in the
// library). Classes with fields of their own stay tracked.
void UntrackIfPlain(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyObject_IS_GC(self) && type->tp_basicsize == PackageObjectType.tp_basicsize &&
      type->tp_dictoffset == 0 && PyObject_GC_IsTracked(self)) {
    PyObject_GC_UnTrack(self);
  }
}

PyObject* Existing(const void* address) {
  auto it = live_objects->find(address);
  return it == live_objects->end() ? nullptr : Py_NewRef(it->second);
}

// A new Object of `cls` holding `found`, or the live one of its object.
PyObject* ObjectFor(PyTypeObject* cls, Registered found) {
  if (PyObject* existing = Existing(found.object.get())) return existing;
  if (cls == nullptr) {
    PyErr_Format(PyExc_TypeError, "no package class is registered for a %s",
                 found.kind != nullptr ? found.kind->name : "library object");
    return nullptr;
  }
  PyObject* made = cls->tp_alloc(cls, 0);
  if (made == nullptr) return nullptr;
  UntrackIfPlain(made);
  SetNative(made, std::move(found));
  return made;
}

PyTypeObject* VectorClass(const hv::HyperBinary& vector) {
  const auto hint = static_cast<int32_t>(vector.Hint());
  return hint >= 0 && hint < hv::kNumHints ? vector_classes[hint] : nullptr;
}

void ReleaseObject(PackageObject* object) {
  ClearNative(reinterpret_cast<PyObject*>(object));
  Py_CLEAR(object->info);
}

// `_h`: the handle of the object, registered on first use.
PyObject* GetHandle(PyObject* self, void*) {
  PackageObject* object = AsObject(self);
  if (object->handle == 0 && object->native != nullptr) {
    HandleRegistry& registry = HandleRegistry::Instance();
    const int64_t handle = registry.Register(object->native->object, object->native->kind);
    registry.IncRef(handle);
    object->handle = handle;
  }
  return PyLong_FromLongLong(object->handle);
}

PyObject* GetInfo(PyObject* self, void*) {
  PackageObject* object = AsObject(self);
  if (object->info == nullptr) {
    object->info = PyDict_New();
    if (object->info == nullptr) return nullptr;
  }
  return Py_NewRef(object->info);
}

int SetInfo(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "_info must be a dict");
    return -1;
  }
  Py_XSETREF(AsObject(self)->info, Py_NewRef(value));
  return 0;
}

// _adopt_handle(handle): makes this object the one of the library object
// `handle` names, owning a reference on the handle (and dropping what it
// held before).
PyObject* AdoptHandle(PyObject* self, PyObject* arg) {
  long long handle = PyLong_AsLongLong(arg);
  if (handle == -1 && PyErr_Occurred()) return nullptr;
  Registered found = handle > 0 ? HandleRegistry::Instance().Lookup(handle) : Registered{};
  if (found.object == nullptr) {
    PyErr_Format(PyExc_ValueError, "handle %lld names no object", handle);
    return nullptr;
  }
  HandleRegistry::Instance().IncRef(handle);
  ClearNative(self);
  SetNative(self, std::move(found));
  AsObject(self)->handle = handle;
  UntrackIfPlain(self);
  Py_RETURN_NONE;
}

PyGetSetDef kGetSet[] = {
    {"_h", GetHandle, nullptr,
     "The object's handle in the registry, through which _hv's functions reach it.", nullptr},
    {"_info", GetInfo, SetInfo, "The object's cache of what it knows about itself.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kObjectMethods[] = {
    {"_adopt_handle", AdoptHandle, METH_O,
     "_adopt_handle(handle)\n\nMakes this the object of the handle, owning a reference on it."},
    {nullptr, nullptr, 0, nullptr},
};

bool IsObjectClass(PyObject* value) {
  return PyType_Check(value) &&
         PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value), &PackageObjectType);
}

}  // namespace

PyTypeObject PackageObjectType = [] {
  PyTypeObject type = HeldType<PackageObject, ReleaseObject>(
      "hv._native_ext.Object",
      "The base of the hv package's objects: a library object, a cache, weak references.");
  type.tp_getset = kGetSet;
  type.tp_methods = kObjectMethods;
  return type;
}();

bool AddObjectType(PyObject* module) { return AddType(module, "Object", &PackageObjectType); }

namespace package_internal {

void WrongArgument(PyObject* object, const char* what, const char* expected) {
  const Registered* native =
      IsPackageObject(object) ? reinterpret_cast<PackageObject*>(object)->native : nullptr;
  if (native != nullptr && native->kind != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s must be a %s, not a %s", what, expected, native->kind->name);
  } else {
    PyErr_Format(PyExc_TypeError, "%s must be a %s, not %.100s", what, expected,
                 Py_TYPE(object)->tp_name);
  }
}

}  // namespace package_internal

PyObject* NewObject(PyTypeObject* cls, int64_t handle) {
  Registered found = handle > 0 ? HandleRegistry::Instance().Lookup(handle) : Registered{};
  if (found.object == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no object answered: Internal");
    return nullptr;
  }
  PyObject* made = ObjectFor(cls, found);
  HandleRegistry& registry = HandleRegistry::Instance();
  registry.IncRef(handle);
  if (made != nullptr && AsObject(made)->handle == 0) {
    AsObject(made)->handle = handle;  // the new object owns the reference just taken
  } else {
    (void)registry.DecRef(handle);  // not needed: releases a handle made for this call
  }
  return made;
}

std::string SparkleKey(hv::Model model, const hv::Domain& domain, const hv::Pod& pod,
                       int32_t exponent) {
  std::string key;
  key.reserve(48 + domain.Name().size() + pod.Word().size());
  for (uint64_t value :
       {static_cast<uint64_t>(model), static_cast<uint64_t>(exponent), domain.ID(), pod.Seed(),
        static_cast<uint64_t>(pod.Prewired()), static_cast<uint64_t>(domain.Name().size())}) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  key += domain.Name();
  key += pod.Word();
  return key;
}

std::shared_ptr<const hv::HyperBinary> LiveSparkle(const std::string& key) {
  auto it = live_sparkles->find(key);
  if (it == live_sparkles->end()) return nullptr;
  std::shared_ptr<const hv::HyperBinary> live = it->second.lock();
  if (live == nullptr) live_sparkles->erase(it);
  return live;
}

PyObject* ObjectOfVector(const std::shared_ptr<const hv::HyperBinary>& vector) {
  if (vector == nullptr) {
    PyErr_SetString(PyExc_ValueError, "an absent vector");
    return nullptr;
  }
  if (PyObject* existing = Existing(dynamic_cast<const void*>(vector.get()))) return existing;
  auto plain = std::const_pointer_cast<hv::HyperBinary>(vector);
  auto [object, kind] = KindTraits<hv::HyperBinary>::Concrete(plain);
  return ObjectFor(VectorClass(*vector), Registered{std::move(object), kind});
}

PyObject* ObjectOfCollection(const std::shared_ptr<const hv::HyperBinarySet>& set) {
  if (set == nullptr) {
    PyErr_SetString(PyExc_ValueError, "an absent collection");
    return nullptr;
  }
  auto plain = std::const_pointer_cast<hv::HyperBinarySet>(set);
  auto [object, kind] = KindTraits<hv::HyperBinarySet>::Concrete(plain);
  return ObjectFor(set->IsWeighted() ? weighted_class : uniform_class,
                   Registered{std::move(object), kind});
}

PyObject* NewVector(int64_t handle) {
  Registered found = handle > 0 ? HandleRegistry::Instance().Lookup(handle) : Registered{};
  std::shared_ptr<hv::HyperBinary> vector = ViewAs<hv::HyperBinary>(found.object, found.kind);
  if (vector == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError, "handle %lld names no hypervector",
                   static_cast<long long>(handle));
    }
    return nullptr;
  }
  return NewObject(VectorClass(*vector), handle);
}

PyObject* NewCollection(int64_t handle) {
  Registered found = handle > 0 ? HandleRegistry::Instance().Lookup(handle) : Registered{};
  PyTypeObject* cls = found.kind == KindOf<hv::UniformSet>()    ? uniform_class
                      : found.kind == KindOf<hv::WeightedSet>() ? weighted_class
                                                                : nullptr;
  if (cls == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError, "handle %lld names no collection",
                   static_cast<long long>(handle));
    }
    return nullptr;
  }
  return NewObject(cls, handle);
}

bool SetVectorClasses(PyObject* mapping) {
  if (!PyDict_Check(mapping)) {
    PyErr_SetString(PyExc_TypeError, "the vector classes must be a dict of kind tag to class");
    return false;
  }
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
  Py_INCREF(uniform);
  Py_INCREF(weighted);
  Py_XSETREF(uniform_class, reinterpret_cast<PyTypeObject*>(uniform));
  Py_XSETREF(weighted_class, reinterpret_cast<PyTypeObject*>(weighted));
  return true;
}

}  // namespace ext
