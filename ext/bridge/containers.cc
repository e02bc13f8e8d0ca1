/*
 * Checks list positions and sub-list bounds for the container functions, and copies bytes between
 * Python bytes objects and byte lists. Each failure is handed to the frame as a caller error
 * (IndexError, TypeError or MemoryError), and the helper answers false or null.
 */
#include "ext/bridge/containers.h"

namespace ext {

// Valid positions are 0 to length - 1: index 3 of a length-3 list fails, and an empty list rejects
// every index.
bool CheckIndex(CallFrame& frame, int idx, size_t length) {
  if (idx >= 0 && static_cast<size_t>(idx) < length) return true;
  frame.CallerError(PyExc_IndexError,
                    std::string(frame.function()) + ": index " + std::to_string(idx) +
                        " out of range for a list of length " + std::to_string(length));
  return false;
}

bool CheckBounds(CallFrame& frame, int st, int ed, size_t capacity) {
  // Checked against capacity, not length, so a sub-list may reach into spare storage; st == ed is
  // an empty range.
  if (st >= 0 && st <= ed && static_cast<size_t>(ed) <= capacity) return true;
  frame.CallerError(PyExc_IndexError, std::string(frame.function()) + ": bounds [" +
                                          std::to_string(st) + ", " + std::to_string(ed) +
                                          ") outside 0 to the capacity " +
                                          std::to_string(capacity));
  return false;
}

std::shared_ptr<SliceList<ByteTag>> BytesToList(CallFrame& frame, PyObject* bytes) {
  if (bytes == nullptr || !PyBytes_Check(bytes)) {
    frame.CallerError(PyExc_TypeError, std::string(frame.function()) + ": expected bytes, got " +
                                           (bytes ? Py_TYPE(bytes)->tp_name : "nothing"));
    return nullptr;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes));
  size_t size = static_cast<size_t>(PyBytes_GET_SIZE(bytes));
  auto object = std::make_shared<SliceList<ByteTag>>();
  object->list = base::List<uint8_t>::OfSize(size);
  // Skipped for empty bytes, where position 0 does not exist.
  if (size > 0) std::memcpy(object->list.ElementRef(0).get(), data, size);
  return object;
}

PyObject* ListToBytes(CallFrame& frame, const base::List<uint8_t>& list) {
  // Copied into a vector so the elements are contiguous for PyBytes_FromStringAndSize.
  std::vector<uint8_t> bytes = list.ToVector();
  PyObject* out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<Py_ssize_t>(bytes.size()));
  if (out == nullptr) {
    // Clears Python's own error so the frame raises its MemoryError naming the function; the
    // caller still gets null.
    PyErr_Clear();
    frame.CallerError(PyExc_MemoryError, std::string(frame.function()) + ": out of memory");
  }
  return out;
}

}  // namespace ext
