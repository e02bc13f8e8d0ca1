// The package's operators: each takes package objects, runs one library
// call without the interpreter lock and answers a package object made in
// the same step. Where the result's kind is known (binding and releasing
// make knots, bundling makes parcels) no kind is looked up.
#include <vector>

#include "ext/module_support.h"
#include "ext/package_functions.h"
#include "ext/package_object.h"
#include "hv/knot.h"
#include "hv/parcel.h"
#include "hv/similarity.h"

namespace ext {

namespace {

using hv::HyperBinary;
using hv::HyperBinaryPtr;

constexpr auto kKnot = static_cast<int32_t>(hv::Hint::kKnot);
constexpr auto kParcel = static_cast<int32_t>(hv::Hint::kParcel);
constexpr auto kPlain = static_cast<int32_t>(hv::Hint::kSparseSegmented);

// The handles of a sequence of package objects; false with TypeError set
// ("<what> must be a hypervector, not <type>") for any other item.
bool HandlesOf(PyObject* sequence, const char* what, std::vector<int64_t>* out) {
  PyObject* items = PySequence_Fast(sequence, "expected a sequence of hypervectors");
  if (items == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  out->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    int64_t handle = HandleOf(PySequence_Fast_GET_ITEM(items, i), what);
    if (handle < 0) {
      Py_DECREF(items);
      return false;
    }
    out->push_back(handle);
  }
  Py_DECREF(items);
  return true;
}

// The vectors the handles name, looked up in the frame (a caller error for
// a handle that names none).
base::List<HyperBinaryPtr> VectorsOf(CallFrame& frame, const char* param,
                                     const std::vector<int64_t>& handles) {
  std::vector<HyperBinaryPtr> vectors;
  vectors.reserve(handles.size());
  for (int64_t handle : handles) {
    vectors.push_back(frame.Object<HyperBinary>(param, handle, /*required=*/true));
    if (!frame.proceed()) return {};
  }
  return base::List<HyperBinaryPtr>(std::move(vectors));
}

// The handles of two vector arguments; false with TypeError set.
bool TwoHandles(PyObject* const* args, const char* first, const char* second, int64_t* a,
                int64_t* b) {
  *a = HandleOf(args[0], first);
  if (*a < 0) return false;
  *b = HandleOf(args[1], second);
  return *b >= 0;
}

// A result handle as a package object of the known kind (-1 for "look it
// up"), or null with the frame's exception pending.
PyObject* Result(int64_t handle, int32_t hint) {
  if (PyErr_Occurred()) return nullptr;
  return hint >= 0 ? NewVectorOfKind(hint, handle) : NewVector(handle);
}

// bind(operands) -> Knot
PyObject* BindAll(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("bind", nargs, 1)) return nullptr;
  std::vector<int64_t> handles;
  if (!HandlesOf(args[0], "each operand of bind", &handles)) return nullptr;
  int64_t result;
  {
    CallFrame frame("bind", Gil::kRelease, Errors::kPackage);
    base::List<HyperBinaryPtr> operands = VectorsOf(frame, "operands", handles);
    result = frame.Invoke<Handle>([&] { return hv::Bind(operands); });
  }
  return Result(result, kKnot);
}

// release(composite, role) -> Knot
PyObject* Release(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  int64_t a, b;
  if (!ArgCount("release", nargs, 2) || !TwoHandles(args, "the composite", "the role", &a, &b)) {
    return nullptr;
  }
  int64_t result;
  {
    CallFrame frame("release", Gil::kRelease, Errors::kPackage);
    auto composite = frame.Object<HyperBinary>("composite", a, true);
    auto role = frame.Object<HyperBinary>("role", b, true);
    result = frame.Invoke<Handle>([&] { return hv::Release(composite, role); });
  }
  return Result(result, kKnot);
}

// power(x, p) -> the vector raised to p, of the kind its kind raises to
PyObject* Power(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("power", nargs, 2)) return nullptr;
  int64_t x = HandleOf(args[0], "the base");
  int p;
  if (x < 0 || !ToInt(args[1], &p)) return nullptr;
  int64_t result;
  {
    CallFrame frame("power", Gil::kRelease, Errors::kPackage);
    auto base = frame.Object<HyperBinary>("x", x, true);
    result = frame.Invoke<Handle>([&] { return base->Power(p); });
  }
  return Result(result, -1);
}

// core(x) -> SparseSegmented: the plain vector of x's bits
PyObject* Core(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("core", nargs, 1)) return nullptr;
  int64_t x = HandleOf(args[0], "the vector");
  if (x < 0) return nullptr;
  int64_t result;
  {
    CallFrame frame("core", Gil::kHold, Errors::kPackage);
    auto vector = frame.Object<HyperBinary>("x", x, true);
    result =
        frame.Invoke<Handle>([&] { return std::make_shared<hv::SparseSegmented>(vector->Core()); });
  }
  return Result(result, kPlain);
}

// overlap(a, b) -> int
PyObject* Overlap(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  int64_t a, b;
  if (!ArgCount("overlap", nargs, 2) ||
      !TwoHandles(args, "the left operand", "the right operand", &a, &b)) {
    return nullptr;
  }
  int32_t result;
  {
    CallFrame frame("overlap", Gil::kRelease, Errors::kPackage);
    auto x = frame.Object<HyperBinary>("x", a, true);
    auto y = frame.Object<HyperBinary>("y", b, true);
    result = frame.Invoke<int32_t>([&] { return hv::Overlap(*x, *y); });
  }
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(result);
}

// equal(a, b) -> bool: equal bits (stable hashes), whatever the kinds
PyObject* Equal(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  int64_t a, b;
  if (!ArgCount("equal", nargs, 2) ||
      !TwoHandles(args, "the left operand", "the right operand", &a, &b)) {
    return nullptr;
  }
  bool result;
  {
    CallFrame frame("equal", Gil::kHold, Errors::kPackage);
    auto x = frame.Object<HyperBinary>("x", a, true);
    auto y = frame.Object<HyperBinary>("y", b, true);
    result = frame.Invoke<bool>([&] { return hv::Equal(*x, *y); });
  }
  if (PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(result);
}

// bundle(seed_high, seed_low, operands, weights or None) -> Parcel
PyObject* Bundle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("bundle", nargs, 4)) return nullptr;
  unsigned long long high, low;
  if (!ToUint64(args[0], &high) || !ToUint64(args[1], &low)) return nullptr;
  std::vector<int64_t> handles;
  if (!HandlesOf(args[2], "each operand of bundle", &handles)) return nullptr;
  std::vector<double> weights;
  const bool weighted = args[3] != Py_None;
  if (weighted) {
    PyObject* items = PySequence_Fast(args[3], "the weights must be a sequence of numbers");
    if (items == nullptr) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    weights.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      weights[static_cast<size_t>(i)] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(items, i));
      if (PyErr_Occurred()) {
        Py_DECREF(items);
        return nullptr;
      }
    }
    Py_DECREF(items);
  }
  int64_t result;
  {
    CallFrame frame("bundle", Gil::kRelease, Errors::kPackage);
    base::List<HyperBinaryPtr> operands = VectorsOf(frame, "operands", handles);
    const hv::Seed128 seed(high, low);
    result = frame.Invoke<Handle>([&]() -> base::StatusOr<std::shared_ptr<hv::Parcel>> {
      if (!weighted) return hv::Bundle(seed, operands);
      HV_ASSIGN_OR_RETURN(auto set,
                          hv::NewWeightedSet(base::List<double>(std::move(weights)), operands));
      return hv::BundleSet(seed, std::move(set));
    });
  }
  return Result(result, kParcel);
}

}  // namespace

PyMethodDef kPackageOperations[] = {
    {"bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(BindAll)),
     METH_FASTCALL, "bind(operands) -> Knot: the operands bound."},
    {"release", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Release)),
     METH_FASTCALL,
     "release(composite, role) -> Knot: the composite bound with the role's inverse."},
    {"power", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Power)), METH_FASTCALL,
     "power(x, p): x raised to p, as its kind raises it."},
    {"core", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Core)), METH_FASTCALL,
     "core(x) -> SparseSegmented: the plain vector of x's bits."},
    {"overlap", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Overlap)),
     METH_FASTCALL, "overlap(a, b) -> int: the segments in which a and b agree."},
    {"equal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Equal)), METH_FASTCALL,
     "equal(a, b) -> bool: whether a and b have the same bits."},
    {"bundle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Bundle)),
     METH_FASTCALL,
     "bundle(seed_high, seed_low, operands, weights) -> Parcel: the operands bundled "
     "(weights None for equal weights)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ext
