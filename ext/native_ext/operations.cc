// The package's operators: each takes package objects, runs one library
// call without the interpreter lock and answers a package object made in
// the same step, reaching the library objects directly (no handle lookup).
#include <vector>

#include "ext/bridge/arguments.h"
#include "ext/bridge/containers.h"
#include "ext/native_ext/native_ext.h"
#include "ext/native_ext/run.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/parcel.h"
#include "hv/ops/bind.h"
#include "hv/ops/similarity.h"

namespace ext {

// Fills `out` from any list, tuple or other iterable, passing each item through VectorArg with
// `what` naming the item in its error. `out` is reserved for the count and appended to, not
// cleared. A false answer leaves the vectors already read in `out`, and callers then answer null.
bool VectorsArg(PyObject* sequence, const char* what, std::vector<hv::HyperBinaryPtr>* out) {
  // The fast sequence is a new reference, so every path out of the loop below must drop it; a
  // non-iterable fails here with this message as its TypeError.
  PyObject* items = PySequence_Fast(sequence, "expected a sequence of hypervectors");
  if (items == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  out->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::shared_ptr<hv::HyperBinary> vector = VectorArg(PySequence_Fast_GET_ITEM(items, i), what);
    // The loop stops at the first item that is not a vector, so only one TypeError is ever set.
    if (vector == nullptr) {
      Py_DECREF(items);
      return false;
    }
    out->push_back(std::move(vector));
  }
  Py_DECREF(items);
  return true;
}

namespace {

using hv::HyperBinary;
using hv::HyperBinaryPtr;

// bind(operands) -> Knot
PyObject* BindAll(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  std::vector<HyperBinaryPtr> operands;
  // The count is checked before args[0] is read, so a call with no argument never touches the
  // array.
  if (!ArgCount("bind", nargs, 1) || !VectorsArg(args[0], "each operand of bind", &operands)) {
    return nullptr;
  }
  // The operands are weighed before the call moves them away.
  return RunForVector(
      "bind", Gil::kRelease,
      [&] { return hv::Bind(base::List<HyperBinaryPtr>(std::move(operands))); }, operands);
}

// release(composite, role) -> Knot
PyObject* Release(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("release", nargs, 2)) return nullptr;
  HyperBinaryPtr composite = VectorArg(args[0], "the composite");
  // The role is read only when the composite converted, so a bad first argument keeps its own
  // TypeError. A null role then stands for either failure.
  HyperBinaryPtr role = composite ? VectorArg(args[1], "the role") : nullptr;
  if (role == nullptr) return nullptr;
  return RunForVector("release", Gil::kRelease, [&] { return hv::Release(composite, role); },
                      {composite, role});
}

// power(x, p) -> the vector raised to p, of the kind its kind raises to
PyObject* Power(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("power", nargs, 2)) return nullptr;
  HyperBinaryPtr base = VectorArg(args[0], "the base");
  int p;
  // The base is checked first, so ToInt never runs when an error is already pending.
  if (base == nullptr || !ToInt(args[1], &p)) return nullptr;
  return RunForVector("power", Gil::kRelease, [&] { return base->Power(p); }, {base});
}

// core(x) -> SparseSegmented: the plain vector of x's bits
PyObject* Core(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("core", nargs, 1)) return nullptr;
  HyperBinaryPtr vector = VectorArg(args[0], "the vector");
  if (vector == nullptr) return nullptr;
  // The explicit return type is needed because make_shared yields a pointer to SparseSegmented,
  // which must be upcast to match the StatusOr the runner expects.
  return RunForVector("core", Gil::kHold, [&]() -> base::StatusOr<HyperBinaryPtr> {
    return HyperBinaryPtr(std::make_shared<hv::SparseSegmented>(vector->Core()));
  });
}

// Two vector arguments; false with TypeError set.
bool TwoVectors(PyObject* const* args, HyperBinaryPtr* a, HyperBinaryPtr* b) {
  *a = VectorArg(args[0], "the left operand");
  // The right operand is left unread when the left one fails, for the same single-error reason as
  // in release.
  if (*a == nullptr) return false;
  *b = VectorArg(args[1], "the right operand");
  return *b != nullptr;
}

// overlap(a, b) -> int
PyObject* Overlap(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  HyperBinaryPtr a, b;
  if (!ArgCount("overlap", nargs, 2) || !TwoVectors(args, &a, &b)) return nullptr;
  int32_t result;
  {
    // The frame lives in a block of its own, so it has ended before the error check below and
    // before any Python object is built.
    CallFrame frame("overlap", Gil::kRelease, Errors::kPackage);
    frame.Weigh(a.get());
    frame.Weigh(b.get());
    result = frame.Invoke<int32_t>([&] { return hv::Overlap(*a, *b); });
  }
  // A failure inside the call shows here as a pending exception; `result` is then not used.
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(result);
}

// equal(a, b) -> bool: equal bits (stable hashes), whatever the kinds
PyObject* Equal(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  HyperBinaryPtr a, b;
  if (!ArgCount("equal", nargs, 2) || !TwoVectors(args, &a, &b)) return nullptr;
  bool result;
  {
    CallFrame frame("equal", Gil::kRelease, Errors::kPackage);
    frame.Weigh(a.get());
    frame.Weigh(b.get());
    result = frame.Invoke<bool>([&] { return hv::Equal(*a, *b); });
  }
  if (PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(result);
}

// bundle(seed_high, seed_low, operands, weights or None) -> Parcel
PyObject* Bundle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("bundle", nargs, 4)) return nullptr;
  unsigned long long high, low;
  std::vector<HyperBinaryPtr> operands;
  if (!ToUint64(args[0], &high) || !ToUint64(args[1], &low) ||
      !VectorsArg(args[2], "each operand of bundle", &operands)) {
    return nullptr;
  }
  std::vector<double> weights;
  // None asks for equal weights; any other value must be a sequence of numbers, one read per item.
  const bool weighted = args[3] != Py_None;
  if (weighted) {
    PyObject* items = PySequence_Fast(args[3], "the weights must be a sequence of numbers");
    if (items == nullptr) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    weights.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PyFloat_AsDouble answers -1.0 on failure, so only PyErr_Occurred tells a real -1.0 weight
      // from an error.
      weights[static_cast<size_t>(i)] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(items, i));
      if (PyErr_Occurred()) {
        Py_DECREF(items);
        return nullptr;
      }
    }
    Py_DECREF(items);
  }
  // The two 64-bit halves make one 128-bit seed, high half first, as the argument order gives
  // them.
  const hv::Seed128 seed(high, low);
  return RunForVector(
      "bundle", Gil::kRelease, [&]() -> base::StatusOr<std::shared_ptr<hv::Parcel>> {
        base::List<HyperBinaryPtr> parts(std::move(operands));
        // Unweighted operands are bundled directly. Weighted ones first become a weighted set, and
        // if that fails, HV_ASSIGN_OR_RETURN returns its status before BundleSet is reached.
        if (!weighted) return hv::Bundle(seed, parts);
        HV_ASSIGN_OR_RETURN(auto set,
                            hv::NewWeightedSet(base::List<double>(std::move(weights)), parts));
        return hv::BundleSet(seed, std::move(set));
      });
}

}  // namespace

// The module's table of these operators, each entry made by HV_FAST; the all-null entry ends it
// and must stay last.
PyMethodDef kPackageOperations[] = {
    HV_FAST("bind", BindAll, "bind(operands) -> Knot: the operands bound."),
    HV_FAST("release", Release, "release(composite, role) -> Knot: composite x role's inverse."),
    HV_FAST("power", Power, "power(x, p): x raised to p, as its kind raises it."),
    HV_FAST("core", Core, "core(x) -> SparseSegmented: the plain vector of x's bits."),
    HV_FAST("overlap", Overlap, "overlap(a, b) -> int: the segments in which a and b agree."),
    HV_FAST("equal", Equal, "equal(a, b) -> bool: whether a and b have the same bits."),
    HV_FAST("bundle", Bundle,
            "bundle(seed_high, seed_low, operands, weights) -> Parcel: the operands bundled "
            "(weights None for equal weights)."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ext
