// Argument binding and conversion of the generated Python wrappers.
//
// Wrappers use the vectorcall convention (METH_FASTCALL | METH_KEYWORDS):
// the interpreter hands over its argument array and the tuple of keyword
// names, with no tuple or dict built per call. Bind() matches positional
// and keyword arguments to the parameter list, with the interpreter's own
// error messages; the converters apply the module's conversion rules:
//   int64_t            signed 64-bit, OverflowError outside
//   int32_t, int       signed 32-bit, OverflowError outside
//   narrow integers    read as a signed 32-bit int; the wrapper refuses a
//                      value above the type's maximum ("Out of range")
//   uint32_t, uint64_t the low 32 or 64 bits, without overflow check
//   double, float      any real number
//   bool               the truth value of any object
//   char *             UTF-8 text without NUL characters
//   PyObject *         the object itself
#ifndef HV_EXT_BRIDGE_ARGUMENTS_H_
#define HV_EXT_BRIDGE_ARGUMENTS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace ext {

// Fills slots[0..count) from the call's arguments; false with a TypeError
// set when they do not match the parameters.
bool Bind(const char* function, const char* const* names, Py_ssize_t count, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

bool ToInt64(PyObject* o, long long* out);
bool ToInt(PyObject* o, int* out);
bool ToUint32(PyObject* o, unsigned long* out);
bool ToUint64(PyObject* o, unsigned long long* out);
bool ToDouble(PyObject* o, double* out);
bool ToFloat(PyObject* o, float* out);
bool ToBool(PyObject* o, int* out);
bool ToText(const char* function, Py_ssize_t position, PyObject* o, const char** out);
inline bool ToObject(PyObject* o, PyObject** out) {
  *out = o;
  return true;
}

}  // namespace ext

#endif  // HV_EXT_BRIDGE_ARGUMENTS_H_
