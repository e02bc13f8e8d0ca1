/*
 * Backs two frame functions. DecRef turns a count already at zero into a Python ValueError.
 * TextResult turns a malloc'd C string into a Python str, or into nullptr when a Python error is
 * already pending, and frees any non-null text on both paths.
 */
#include "ext/functions/module_support.h"

namespace ext {

void DecRef(CallFrame& frame, int64_t handle) {
  if (HandleRegistry::Instance().DecRef(handle) == HandleRegistry::DecRefResult::kBelowZero) {
    frame.CallerError(PyExc_ValueError, "DecRef: handle " + std::to_string(handle) +
                                            " has no reference left to drop (count 0)");
  }
}

PyObject* TextResult(char* text) {
  if (text == nullptr) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return nullptr;
  }
  if (PyErr_Occurred()) {
    std::free(text);
    return nullptr;
  }
  PyObject* out = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
  std::free(text);
  return out;
}

}  // namespace ext
