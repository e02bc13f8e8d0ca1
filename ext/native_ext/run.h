// What the package's native functions share: reading vector arguments
// from package objects and running one library call in a frame that
// answers a package object.
#ifndef HV_EXT_NATIVE_EXT_RUN_H_
#define HV_EXT_NATIVE_EXT_RUN_H_

#include <utility>
#include <vector>

#include "ext/bridge/call_frame.h"
#include "ext/native_ext/object.h"

namespace ext {

// The vector of a package object argument; null with TypeError set.
inline std::shared_ptr<hv::HyperBinary> VectorArg(PyObject* object, const char* what) {
  return NativeOf<hv::HyperBinary>(object, what, "hypervector");
}

// The vectors of a sequence of package objects; false with an exception set.
bool VectorsArg(PyObject* sequence, const char* what, std::vector<hv::HyperBinaryPtr>* out);

// Runs `make` (answering StatusOr of a vector pointer) in a call frame of
// the package, then answers the vector's package object; null with the
// frame's exception set when it failed. `inputs` are the vectors it works
// on, weighed by the frame (CallFrame::Weigh); none weighed lets go of the
// interpreter lock.
template <typename Make>
PyObject* RunForVector(const char* function, Gil gil, Make&& make,
                       const std::vector<hv::HyperBinaryPtr>& inputs = {}) {
  hv::HyperBinaryPtr made;
  {
    CallFrame frame(function, gil, Errors::kPackage);
    for (const hv::HyperBinaryPtr& input : inputs) frame.Weigh(input.get());
    frame.Invoke<Nothing>([&]() -> base::Status {
      auto result = make();
      if (!result.ok()) return result.status();
      made = std::move(result).value();
      return base::OkStatus();
    });
  }
  if (PyErr_Occurred()) return nullptr;
  return ObjectOfVector(made);
}

}  // namespace ext

#endif  // HV_EXT_NATIVE_EXT_RUN_H_
