/*
 * Converts the arguments of vectorcall wrappers: Bind sorts positional and keyword arguments into
 * one slot per parameter, then a converter per parameter turns each slot into a C value. Every
 * function returns false with a Python exception already set on failure, so a wrapper only has to
 * return on false.
 */
#include "ext/bridge/arguments.h"

#include <climits>
#include <cstring>

namespace ext {

bool Bind(const char* function, const char* const* names, Py_ssize_t count, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  // Only positional arguments are counted here; keyword names are checked one by one below.
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", function, count,
                 count == 1 ? "" : "s", nargs);
    return false;
  }
  // Positional arguments fill the first nargs slots and the rest start null, so a null slot later
  // means "not yet given".
  for (Py_ssize_t i = 0; i < count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t i = 0;
      while (i < count && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) ++i;
      if (i == count) {
        PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key,
                     function);
        return false;
      }
      if (slots[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                     function, names[i], i + 1);
        return false;
      }
      // Keyword values follow the positional ones in args, in kwnames order: with nargs 2, keyword
      // k 0 is args[2].
      slots[i] = args[nargs + k];
    }
  }
  // Every parameter is required; no slot may stay empty.
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (slots[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", function,
                   names[i], i + 1);
      return false;
    }
  }
  return true;
}

bool ToInt64(PyObject* o, long long* out) {
  *out = PyLong_AsLongLong(o);
  // -1 is both a valid result and the failure sentinel, so the pending exception tells them apart.
  return !(*out == -1 && PyErr_Occurred());
}

bool ToInt(PyObject* o, int* out) {
  long value = PyLong_AsLong(o);
  if (value == -1 && PyErr_Occurred()) return false;
  // long may be wider than int, so the value is range-checked before narrowing.
  if (value > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    return false;
  }
  if (value < INT_MIN) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

// Unsigned parameters take the low bits of any int; other types are refused.
static bool RequireInt(PyObject* o) {
  if (PyLong_Check(o)) return true;
  PyErr_Format(PyExc_TypeError, "integer argument expected, got %.200s", Py_TYPE(o)->tp_name);
  return false;
}

bool ToUint32(PyObject* o, unsigned long* out) {
  if (!RequireInt(o)) return false;
  *out = PyLong_AsUnsignedLongMask(o);
  return !(*out == static_cast<unsigned long>(-1) && PyErr_Occurred());
}

bool ToUint64(PyObject* o, unsigned long long* out) {
  if (!RequireInt(o)) return false;
  *out = PyLong_AsUnsignedLongLongMask(o);
  return !(*out == static_cast<unsigned long long>(-1) && PyErr_Occurred());
}

bool ToDouble(PyObject* o, double* out) {
  *out = PyFloat_AsDouble(o);
  return !(*out == -1.0 && PyErr_Occurred());
}

bool ToFloat(PyObject* o, float* out) {
  double value;
  if (!ToDouble(o, &value)) return false;
  *out = static_cast<float>(value);
  return true;
}

bool ToBool(PyObject* o, int* out) {
  *out = PyObject_IsTrue(o);
  // PyObject_IsTrue gives -1 with an exception set when the truth test raises.
  return *out >= 0;
}

bool ToText(const char* function, Py_ssize_t position, PyObject* o, const char** out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s() argument %zd must be str, not %.200s", function, position,
                 Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t size;
  *out = PyUnicode_AsUTF8AndSize(o, &size);
  if (*out == nullptr) return false;
  // The UTF-8 size and strlen differ only when the text holds a NUL, which a C string would
  // silently cut off.
  if (static_cast<size_t>(size) != std::strlen(*out)) {
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return false;
  }
  return true;
}

}  // namespace ext
