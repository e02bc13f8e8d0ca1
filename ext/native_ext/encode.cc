// The package's native functions for encoders: shifting segments
// (hv/ops/permute.h) of a vector or of every row of a block, the rows of
// fractional powers (hv/batch/fractional_power.h) and of random projections
// (hv/batch/random_projection.h), and the draws of a bundle
// (hv/ops/bundle.h), with which the package bundles many rows of bound
// pairs at once.
#include <cstring>
#include <memory>
#include <vector>

#include "ext/bridge/arguments.h"
#include "ext/bridge/containers.h"
#include "ext/native_ext/native_ext.h"
#include "ext/native_ext/run.h"
#include "hv/batch/block_ops.h"
#include "hv/batch/fractional_power.h"
#include "hv/batch/random_projection.h"
#include "hv/ops/bundle.h"
#include "hv/ops/permute.h"

namespace ext {

namespace {

// permute(x, k) -> SparseSegmented: x's segments turned by k
PyObject* PermuteVector(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("permute", nargs, 2)) return nullptr;
  std::shared_ptr<hv::HyperBinary> x = VectorArg(args[0], "the vector to permute");
  long long k;
  if (x == nullptr || !ToInt64(args[1], &k)) return nullptr;
  return RunForVector("permute", Gil::kRelease, [&]() -> base::StatusOr<hv::HyperBinaryPtr> {
    HV_ASSIGN_OR_RETURN(hv::SparseSegmented shifted, hv::Permute(x->Core(), k));
    return hv::HyperBinaryPtr(std::make_shared<hv::SparseSegmented>(std::move(shifted)));
  });
}

// block_permute(b, k, threads) -> Block: every row turned by k
PyObject* PermuteBlock(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_permute", nargs, 3)) return nullptr;
  const hv::Block* block = BlockArg(args[0], "the block");
  long long k;
  int threads;
  if (block == nullptr || !ToInt64(args[1], &k) || !ToInt(args[2], &threads)) return nullptr;
  std::unique_ptr<hv::Block> made;
  {
    CallFrame frame("block_permute", Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status {
      HV_ASSIGN_OR_RETURN(hv::Block shifted, hv::PermuteRows(*block, k, threads));
      made = std::make_unique<hv::Block>(std::move(shifted));
      return base::OkStatus();
    });
  }
  if (PyErr_Occurred()) return nullptr;
  return WrapBlock(Py_TYPE(args[0]), std::move(made));
}

// fractional_power_rows(cls, scaled float64 buffer, base, dither, threads)
// -> Block: row i is the base raised to scaled[i], dithered
PyObject* FractionalPowerRows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("fractional_power_rows", nargs, 5)) return nullptr;
  PyTypeObject* cls = BlockClass(args[0]);
  std::shared_ptr<hv::HyperBinary> root = cls ? VectorArg(args[2], "the base") : nullptr;
  std::shared_ptr<hv::HyperBinary> dither = root ? VectorArg(args[3], "the dither") : nullptr;
  int threads;
  if (dither == nullptr || !ToInt(args[4], &threads)) return nullptr;
  Py_buffer buffer;
  if (PyObject_GetBuffer(args[1], &buffer, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  const bool doubles =
      buffer.itemsize == 8 && buffer.format != nullptr && std::strcmp(buffer.format, "d") == 0;
  std::vector<double> scaled;
  if (doubles && buffer.len > 0) {
    scaled.resize(static_cast<size_t>(buffer.len) / 8);
    std::memcpy(scaled.data(), buffer.buf, static_cast<size_t>(buffer.len));
  }
  PyBuffer_Release(&buffer);
  if (!doubles) {
    PyErr_SetString(PyExc_ValueError, "the scaled values must be native float64 values");
    return nullptr;
  }
  std::unique_ptr<hv::Block> made;
  {
    CallFrame frame("fractional_power_rows", Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status {
      HV_ASSIGN_OR_RETURN(hv::Block rows,
                          hv::FractionalPowerRows(scaled, root->Core(), dither->Core(), threads));
      made = std::make_unique<hv::Block>(std::move(rows));
      return base::OkStatus();
    });
  }
  if (PyErr_Occurred()) return nullptr;
  return WrapBlock(cls, std::move(made));
}

// A contiguous buffer of native float64 values, held by `view` until
// PyBuffer_Release; false with an exception set.
bool DoublesArg(PyObject* object, const char* what, Py_buffer* view) {
  if (PyObject_GetBuffer(object, view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return false;
  if (view->itemsize == 8 && view->format != nullptr && std::strcmp(view->format, "d") == 0) {
    return true;
  }
  PyBuffer_Release(view);
  PyErr_Format(PyExc_ValueError, "%s must be native float64 values", what);
  return false;
}

// projection_rows(cls, x, rows, features, planes, bits, base, threads) ->
// Block: the sign codes of random projections of the rows of x
PyObject* ProjectionRows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("projection_rows", nargs, 8)) return nullptr;
  PyTypeObject* cls = BlockClass(args[0]);
  long long rows;
  int features, bits, threads;
  if (cls == nullptr || !ToInt64(args[2], &rows) || !ToInt(args[3], &features) ||
      !ToInt(args[5], &bits) || !ToInt(args[7], &threads)) {
    return nullptr;
  }
  std::shared_ptr<hv::HyperBinary> root = VectorArg(args[6], "the base");
  if (root == nullptr) return nullptr;
  Py_buffer x, planes;
  if (!DoublesArg(args[1], "the features", &x)) return nullptr;
  if (!DoublesArg(args[4], "the planes", &planes)) {
    PyBuffer_Release(&x);
    return nullptr;
  }
  hv::Projection p;
  p.x = static_cast<const double*>(x.buf);
  p.rows = rows;
  p.features = features;
  p.planes = static_cast<const double*>(planes.buf);
  p.bits = bits;
  p.x_size = static_cast<size_t>(x.len) / 8;
  p.planes_size = static_cast<size_t>(planes.len) / 8;
  std::unique_ptr<hv::Block> made;
  {
    CallFrame frame("projection_rows", Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status {
      HV_ASSIGN_OR_RETURN(hv::Block coded, hv::ProjectionRows(p, root->Core(), threads));
      made = std::make_unique<hv::Block>(std::move(coded));
      return base::OkStatus();
    });
  }
  PyBuffer_Release(&planes);
  PyBuffer_Release(&x);
  if (PyErr_Occurred()) return nullptr;
  return WrapBlock(cls, std::move(made));
}

// bundle_choices(model, seed_high, seed_low, n) -> int32 view: for each
// segment, the operand an equal-weight bundle of n operands with that seed
// copies (n where it keeps offset 0)
PyObject* BundleChoices(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("bundle_choices", nargs, 4)) return nullptr;
  int model, n;
  unsigned long long high, low;
  if (!ToInt(args[0], &model) || !ToUint64(args[1], &high) || !ToUint64(args[2], &low) ||
      !ToInt(args[3], &n)) {
    return nullptr;
  }
  if (n < 1) {
    PyErr_Format(PyExc_ValueError, "a bundle needs at least one operand, got %d", n);
    return nullptr;
  }
  auto choices = std::make_shared<std::vector<int32_t>>();
  {
    CallFrame frame("bundle_choices", Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status {
      // The weights of an equal-weight bundle, as its collection gives them.
      const std::vector<double> weights(static_cast<size_t>(n), 1.0 / static_cast<double>(n));
      HV_ASSIGN_OR_RETURN(*choices, hv::BundleChoices(static_cast<hv::Model>(model),
                                                      hv::PcgGenerator(high, low), weights));
      return base::OkStatus();
    });
  }
  if (PyErr_Occurred()) return nullptr;
  const auto count = static_cast<Py_ssize_t>(choices->size());
  hv::PackedBytes bytes(choices, reinterpret_cast<const uint8_t*>(choices->data()));
  return NewTypedView(std::move(bytes), count, sizeof(int32_t), "i");
}

}  // namespace

PyMethodDef kPackageEncoders[] = {
    HV_FAST("permute", PermuteVector, "permute(x, k) -> SparseSegmented: segments turned by k."),
    HV_FAST("block_permute", PermuteBlock,
            "block_permute(b, k, threads) -> Block: every row's segments turned by k."),
    HV_FAST("fractional_power_rows", FractionalPowerRows,
            "fractional_power_rows(cls, scaled float64 buffer, base, dither, threads) -> Block: "
            "row i is floor(scaled[i] x base + dither / S) offset by offset."),
    HV_FAST("projection_rows", ProjectionRows,
            "projection_rows(cls, x, rows, features, planes, bits, base, threads) -> Block: "
            "the sign codes of random projections of the rows of x (float64 buffers)."),
    HV_FAST("bundle_choices", BundleChoices,
            "bundle_choices(model, seed_high, seed_low, n) -> int32 view: the operand each "
            "segment of an equal-weight bundle of n copies (n: offset 0)."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ext
