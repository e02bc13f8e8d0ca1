// factorize: the resonator over blocks (hv/learn/resonator.h). The
// codebooks are copied out of the caller's sequence (a block copy shares its
// buffer) before the interpreter lock is let go, so that a caller changing
// the list meanwhile changes nothing of the call.
#include <vector>

#include "ext/bridge/arguments.h"
#include "ext/bridge/call_frame.h"
#include "ext/native_ext/native_ext.h"
#include "hv/learn/resonator.h"

namespace ext {

namespace {

// The blocks of a sequence; false with an exception set.
bool CodebooksArg(PyObject* sequence, std::vector<hv::Block>* out) {
  PyObject* fast = PySequence_Fast(sequence, "the codebooks must be a sequence of hv.Block");
  if (fast == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  PyObject** items = PySequence_Fast_ITEMS(fast);
  bool ok = true;
  for (Py_ssize_t i = 0; i < n && ok; ++i) {
    const hv::Block* block = BlockArg(items[i], "each codebook");
    if (block == nullptr) {
      ok = false;
    } else {
      out->push_back(*block);
    }
  }
  Py_DECREF(fast);
  return ok;
}

// factorize(products, codebooks, max_iterations, threshold, top, noise, seed,
//           threads, max_bytes) -> (factors, int64 indices, int32 iterations,
//           int32 overlaps, uint8 converged)
PyObject* Factorize(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("factorize", nargs, 9)) return nullptr;
  const hv::Block* products = BlockArg(args[0], "the products");
  if (products == nullptr) return nullptr;
  std::vector<hv::Block> codebooks;
  hv::FactorizeOptions options;
  unsigned long long seed;
  long long max_bytes;
  if (!CodebooksArg(args[1], &codebooks) || !ToInt(args[2], &options.max_iterations) ||
      !ToInt(args[3], &options.threshold) || !ToInt(args[4], &options.top) ||
      !ToDouble(args[5], &options.noise) || !ToUint64(args[6], &seed) ||
      !ToInt(args[7], &options.threads) || !ToInt64(args[8], &max_bytes)) {
    return nullptr;
  }
  options.seed = seed;
  options.max_bytes = max_bytes;
  const hv::Block held = *products;
  hv::FactorizeResult result;
  {
    CallFrame frame("factorize", Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status {
      HV_ASSIGN_OR_RETURN(result, hv::Factorize(held, codebooks, options));
      return base::OkStatus();
    });
  }
  if (PyErr_Occurred()) return nullptr;
  PyObject* indices = ResultView(std::move(result.indices), "q");
  PyObject* iterations = indices ? ResultView(std::move(result.iterations), "i") : nullptr;
  PyObject* overlaps = iterations ? ResultView(std::move(result.overlaps), "i") : nullptr;
  PyObject* converged = overlaps ? ResultView(std::move(result.converged), "B") : nullptr;
  if (converged == nullptr) {
    Py_XDECREF(indices);
    Py_XDECREF(iterations);
    Py_XDECREF(overlaps);
    return nullptr;
  }
  return Py_BuildValue("(iNNNN)", result.factors, indices, iterations, overlaps, converged);
}

}  // namespace

PyMethodDef kPackageFactorize[] = {
    HV_FAST("factorize", Factorize,
            "factorize(products, codebooks, max_iterations, threshold, top, noise, seed, threads, "
            "max_bytes) -> (factors, int64 indices, int32 iterations, int32 overlaps, uint8 "
            "converged)."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ext
