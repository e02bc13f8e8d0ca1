// The function tables of the package's native module (hv._native_ext),
// one per file of ext/native_ext/: the operators, the accessors and
// conversions, pickling, blocks, encoders, counting bundles, split
// bundling, search indexes, factorization and the package's set-up. Each
// ends with a null sentinel row; module.cc joins them into the module's
// table. Also what the files use of each other: the block and counting
// types, the read-only views of offsets and of results.
//
// The functions are the package's internals: positional arguments only,
// objects of the package (subclasses of hv._native_ext.Object) where an
// object is expected, and results made as package objects. Every library
// call runs inside a CallFrame that raises the package's exception classes.
#ifndef HV_EXT_NATIVE_EXT_NATIVE_EXT_H_
#define HV_EXT_NATIVE_EXT_NATIVE_EXT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <utility>
#include <vector>

#include "ext/native_ext/python_types.h"
#include "hv/batch/block.h"
#include "hv/batch/block_ops.h"
#include "hv/core/bit_ops.h"

namespace ext {

extern PyMethodDef kPackageOperations[];  // ext/native_ext/operations.cc
extern PyMethodDef kPackageAccessors[];   // ext/native_ext/accessors.cc
extern PyMethodDef kPackageSetup[];       // ext/native_ext/module.cc
extern PyMethodDef kPackagePickling[];    // ext/native_ext/pickle.cc
extern PyMethodDef kPackageBlocks[];      // ext/native_ext/block.cc
extern PyMethodDef kPackageEncoders[];    // ext/native_ext/encode.cc
extern PyMethodDef kPackageCounting[];    // ext/native_ext/counting.cc
extern PyMethodDef kPackageSplit[];       // ext/native_ext/split.cc
extern PyMethodDef kPackageSearch[];      // ext/native_ext/search.cc
extern PyMethodDef kPackageFactorize[];   // ext/native_ext/factorize.cc

// Readies the block type and adds it to the module as `Block`
// (ext/native_ext/block.cc); false with an exception set.
bool AddBlockType(PyObject* module);
// The block an object holds when it is a made hv._native_ext.Block, else
// null (no exception set).
const hv::Block* BlockOf(PyObject* object);

// Readies the counting bundle type and adds it to the module as
// `CountingBundle` (ext/native_ext/counting.cc); false with an exception set.
bool AddCountingType(PyObject* module);

// The block of an argument, owned by the object; null with TypeError set
// (ext/native_ext/block.cc).
const hv::Block* BlockArg(PyObject* object, const char* what);
// The class of a `cls` argument, a subclass of the block type; null with
// TypeError set.
PyTypeObject* BlockClass(PyObject* cls);
// A new object of `cls` (a subclass of the block type) holding `block`;
// null with an exception set.
PyObject* WrapBlock(PyTypeObject* cls, std::unique_ptr<hv::Block> block);

// A read-only buffer over packed offsets of `size` bytes, keeping them
// alive (ext/native_ext/accessors.cc).
PyObject* NewPackedView(hv::PackedBytes bytes, Py_ssize_t size);
// A read-only view of `count` items of `format` (a struct code, itemsize
// bytes each) over `bytes`, keeping them alive.
PyObject* NewTypedView(hv::PackedBytes bytes, Py_ssize_t count, Py_ssize_t itemsize,
                       const char* format);
// A typed view of a kernel's result values, keeping them alive. An empty
// view points at a value of its own rather than at no memory.
template <typename T>
PyObject* ResultView(std::vector<T>&& values, const char* format) {
  auto held = std::make_shared<std::vector<T>>(std::move(values));
  const auto count = static_cast<Py_ssize_t>(held->size());
  static const T nothing{};
  hv::PackedBytes bytes(held, count ? reinterpret_cast<const uint8_t*>(held->data())
                                    : reinterpret_cast<const uint8_t*>(&nothing));
  return NewTypedView(std::move(bytes), count, sizeof(T), format);
}

// The answer of a top k search as Python answers it: (k, int64 indices
// view, int32 scores view); null with an exception set
// (ext/native_ext/block.cc).
PyObject* TopKTuple(hv::TopKResult&& result);

// Keeps the module's restoring functions for the reduce tuples
// (ext/native_ext/pickle.cc); false with an exception set.
bool SetPickleFunctions(PyObject* module);

}  // namespace ext

#endif  // HV_EXT_NATIVE_EXT_NATIVE_EXT_H_
