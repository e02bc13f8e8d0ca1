// The module's types are static objects, readied when the module is made;
// each one added to the module holds a reference of the module's on it.
#include "ext/native_ext/python_types.h"

namespace ext {

bool ArgCount(const char* function, Py_ssize_t nargs, Py_ssize_t expected) {
  if (nargs == expected) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", function, expected, nargs);
  return false;
}

// The head is the one field a static type object spells out; the compiler
// would name each of the other fields, which are all zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject StaticType(const char* name, const char* doc, Py_ssize_t basicsize,
                        destructor dealloc) {
  PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = name;
  type.tp_basicsize = basicsize;
  type.tp_dealloc = dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc = doc;
  return type;
}
#pragma GCC diagnostic pop

PyTypeObject HeldTypeOf(const char* name, const char* doc, Py_ssize_t basicsize,
                        Py_ssize_t weaklistoffset, destructor dealloc) {
  PyTypeObject type = StaticType(name, doc, basicsize, dealloc);
  type.tp_flags |= Py_TPFLAGS_BASETYPE;
  type.tp_weaklistoffset = weaklistoffset;
  type.tp_new = PyType_GenericNew;
  return type;
}

bool AddType(PyObject* module, const char* name, PyTypeObject* type) {
  if (PyType_Ready(type) < 0) return false;
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

PyTypeObject* SubclassArg(PyObject* cls, PyTypeObject* type) {
  if (PyType_Check(cls) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), type)) {
    return reinterpret_cast<PyTypeObject*>(cls);
  }
  PyErr_Format(PyExc_TypeError, "expected a subclass of %s", type->tp_name);
  return nullptr;
}

}  // namespace ext
