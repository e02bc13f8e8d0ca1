// What the package reads from its objects and how it moves offsets in and
// out, without going through wire records: naming records, members, parts,
// weights, keys and frames read from the library objects; packed offsets
// shared with numpy through the buffer protocol; lists built from Python
// sequences in one call.

#include <cstring>
#include <vector>

#include "ext/bridge/arguments.h"
#include "ext/bridge/containers.h"
#include "ext/native_ext/native_ext.h"
#include "ext/native_ext/run.h"
#include "hv/core/bit_ops.h"

namespace ext {

namespace {

using hv::Hint;
using hv::HyperBinary;
using hv::HyperBinaryPtr;

// ---- packed offsets shared by reference ---------------------------------

// A read-only buffer over a vector's packed offsets (or offsets unpacked
// from them), keeping them alive: numpy arrays made from it share its
// bytes. It shows `count` items of `format` (a struct code) to consumers
// that ask for a format, and bytes to the others.
struct PackedView {
  PyObject ob_base;  // PyObject_HEAD
  hv::PackedBytes bytes;
  Py_ssize_t size;      // bytes
  Py_ssize_t itemsize;  // bytes per item
  Py_ssize_t count;     // items
  const char* format;
};

void PackedViewDealloc(PyObject* self) {
  reinterpret_cast<PackedView*>(self)->bytes.~shared_ptr();
  Py_TYPE(self)->tp_free(self);
}

int PackedViewGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* packed = reinterpret_cast<PackedView*>(self);
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "the offsets of a vector are read-only");
    view->obj = nullptr;
    return -1;
  }
  const bool typed = (flags & PyBUF_FORMAT) == PyBUF_FORMAT;
  view->obj = Py_NewRef(self);
  view->buf = const_cast<uint8_t*>(packed->bytes.get());
  view->len = packed->size;
  view->readonly = 1;
  view->itemsize = typed ? packed->itemsize : 1;
  view->format = typed ? const_cast<char*>(packed->format) : nullptr;
  view->ndim = 1;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? (typed ? &packed->count : &packed->size) : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &view->itemsize : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

PyBufferProcs kPackedViewBuffer = {PackedViewGetBuffer, nullptr};

PyTypeObject PackedViewType = [] {
  PyTypeObject type =
      StaticType("hv._native_ext.PackedView",
                 "Offsets of a vector, read-only, sharing the vector's bytes where they can.",
                 sizeof(PackedView), PackedViewDealloc);
  type.tp_as_buffer = &kPackedViewBuffer;
  return type;
}();

// A view of `count` items of `format` over `bytes`.
PyObject* NewView(hv::PackedBytes bytes, Py_ssize_t count, Py_ssize_t itemsize,
                  const char* format) {
  if (PyType_Ready(&PackedViewType) < 0) return nullptr;
  PyObject* made = PackedViewType.tp_alloc(&PackedViewType, 0);
  if (made == nullptr) return nullptr;
  auto* view = reinterpret_cast<PackedView*>(made);
  new (&view->bytes) hv::PackedBytes(std::move(bytes));
  view->count = count;
  view->itemsize = itemsize;
  view->size = count * itemsize;
  view->format = format;
  return made;
}

}  // namespace

PyObject* NewTypedView(hv::PackedBytes bytes, Py_ssize_t count, Py_ssize_t itemsize,
                       const char* format) {
  return NewView(std::move(bytes), count, itemsize, format);
}

PyObject* NewPackedView(hv::PackedBytes bytes, Py_ssize_t size) {
  return NewView(std::move(bytes), size, 1, "B");
}

namespace {

// packed(x) -> PackedView, or None for the identity (no stored offsets)
PyObject* Packed(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("packed", nargs, 1)) return nullptr;
  std::shared_ptr<HyperBinary> vector = VectorArg(args[0], "the vector");
  if (vector == nullptr) return nullptr;
  // A learner's core is a snapshot taken under its lock.
  hv::SparseSegmented core = vector->Core();
  hv::PackedBytes bytes = core.packed();
  const Py_ssize_t size = hv::OffsetsTotalByte(core.Model());
  if (bytes == nullptr) Py_RETURN_NONE;
  return NewPackedView(std::move(bytes), size);
}

// offsets(x) -> PackedView of the offsets, one item per segment: the
// packed bytes themselves where they are a plain array (format "B" for
// 8-bit offsets, ">H" for 16-bit ones), else one unpacked copy ("H")
PyObject* Offsets(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("offsets", nargs, 1)) return nullptr;
  std::shared_ptr<HyperBinary> vector = VectorArg(args[0], "the vector");
  if (vector == nullptr) return nullptr;
  hv::SparseSegmented core = vector->Core();
  const hv::Model model = core.Model();
  const Py_ssize_t count = core.Cardinality();
  const int bits = hv::SparsityOffset(model);
  if (core.packed() != nullptr && bits == 8) return NewView(core.packed(), count, 1, "B");
  if (core.packed() != nullptr && bits == 16) return NewView(core.packed(), count, 2, ">H");
  uint8_t* data;
  hv::PackedBytes unpacked = hv::NewPackedBytes(static_cast<size_t>(count) * 2, &data);
  if (core.packed() != nullptr) {
    Py_BEGIN_ALLOW_THREADS;
    {
      base::ForkGuard guard;  // as in a frame: library work without the interpreter lock
      hv::UnpackOffsets(model, core.packed().get(), reinterpret_cast<uint16_t*>(data));
    }
    Py_END_ALLOW_THREADS;
  }
  return NewView(std::move(unpacked), count, 2, "H");
}

// A model number argument; ValueError outside 1 to 5.
bool ModelArg(PyObject* object, hv::Model* model) {
  int number;
  if (!ToInt(object, &number)) return false;
  if (!hv::IsKnownModel(static_cast<hv::Model>(number))) {
    PyErr_Format(PyExc_ValueError, "unknown model %d", number);
    return false;
  }
  *model = static_cast<hv::Model>(number);
  return true;
}

// from_packed(model, buffer) -> SparseSegmented, from a copy of the bytes
PyObject* FromPacked(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  hv::Model model;
  if (!ArgCount("from_packed", nargs, 2) || !ModelArg(args[0], &model)) return nullptr;
  Py_buffer buffer;
  if (PyObject_GetBuffer(args[1], &buffer, PyBUF_SIMPLE) < 0) return nullptr;
  const Py_ssize_t want = hv::OffsetsTotalByte(model);
  if (buffer.len != want) {
    PyBuffer_Release(&buffer);
    PyErr_Format(PyExc_ValueError, "packed offsets of model %d take %zd bytes, got %zd",
                 static_cast<int>(model), want, buffer.len);
    return nullptr;
  }
  uint8_t* data;
  hv::PackedBytes bytes = hv::NewPackedBytes(static_cast<size_t>(want), &data);
  std::memcpy(data, buffer.buf, static_cast<size_t>(want));
  PyBuffer_Release(&buffer);
  return RunForVector("from_packed", Gil::kHold, [&]() -> base::StatusOr<HyperBinaryPtr> {
    HV_ASSIGN_OR_RETURN(hv::SparseSegmented made,
                        hv::SparseSegmented::FromPacked(model, std::move(bytes)));
    return HyperBinaryPtr(std::make_shared<hv::SparseSegmented>(std::move(made)));
  });
}

// from_offsets(model, buffer of uint32) -> SparseSegmented
PyObject* FromOffsets(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  hv::Model model;
  if (!ArgCount("from_offsets", nargs, 2) || !ModelArg(args[0], &model)) return nullptr;
  Py_buffer buffer;
  if (PyObject_GetBuffer(args[1], &buffer, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  const Py_ssize_t count = hv::Cardinality(model);
  const bool uint32 =
      buffer.itemsize == 4 && buffer.format != nullptr &&
      (std::strcmp(buffer.format, "I") == 0 || std::strcmp(buffer.format, "=I") == 0 ||
       std::strcmp(buffer.format, "<I") == 0);
  if (!uint32 || buffer.len != count * 4) {
    PyBuffer_Release(&buffer);
    PyErr_Format(PyExc_ValueError, "offsets of model %d must be %zd native uint32 values",
                 static_cast<int>(model), count);
    return nullptr;
  }
  std::vector<uint32_t> offsets(static_cast<size_t>(count));
  std::memcpy(offsets.data(), buffer.buf, static_cast<size_t>(count) * 4);
  PyBuffer_Release(&buffer);
  return RunForVector("from_offsets", Gil::kRelease, [&]() -> base::StatusOr<HyperBinaryPtr> {
    uint8_t* data;
    const auto size = static_cast<size_t>(hv::OffsetsTotalByte(model));
    hv::PackedBytes bytes = hv::NewPackedBytes(size, &data);
    HV_RETURN_IF_ERROR(hv::PackOffsets(model, offsets.data(), data));
    HV_ASSIGN_OR_RETURN(hv::SparseSegmented made, hv::SparseSegmented::FromPacked(model, bytes));
    return HyperBinaryPtr(std::make_shared<hv::SparseSegmented>(std::move(made)));
  });
}

// ---- what objects hold ---------------------------------------------------

// A tuple of package vector objects for the vectors, registering each.
PyObject* VectorTuple(const std::vector<HyperBinaryPtr>& vectors) {
  PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(vectors.size()));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < vectors.size(); ++i) {
    PyObject* item = ObjectOfVector(vectors[i]);
    if (item == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

PyObject* FloatTuple(const std::vector<double>& values) {
  PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

PyObject* Text(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// What a vector holds, read in one frame.
struct Held {
  bool named = false;
  hv::Domain domain;
  hv::Pod pod;
  hv::HyperBinarySetPtr collection;   // sets, sequences, parcels
  std::vector<HyperBinaryPtr> parts;  // knots, octopuses' values, points' frame
  std::vector<std::string> keys;      // octopuses
  double x = 0, y = 0;                // points
};

bool ReadHeld(PyObject* object, Held* held) {
  {
    std::shared_ptr<HyperBinary> vector = VectorArg(object, "the vector");
    if (vector == nullptr) return false;
    {
      const Hint hint = vector->Hint();
      if (hint != Hint::kSparseSegmented) {
        const auto& named = static_cast<const hv::NamedVector&>(*vector);
        held->named = true;
        held->domain = named.domain();
        held->pod = named.pod();
      }
      switch (hint) {
        case Hint::kSet: held->collection = static_cast<const hv::Set&>(*vector).members(); break;
        case Hint::kSequence:
          held->collection = static_cast<const hv::Sequence&>(*vector).members();
          break;
        case Hint::kParcel:
          held->collection = static_cast<const hv::Parcel&>(*vector).parts();
          break;
        case Hint::kKnot:
          held->parts = static_cast<const hv::Knot&>(*vector).parts().ToVector();
          break;
        case Hint::kOctopus: {
          const auto& octopus = static_cast<const hv::Octopus&>(*vector);
          held->keys = octopus.keys().ToVector();
          held->parts = octopus.values().ToVector();
          break;
        }
        case Hint::kDart: {
          const auto& point = static_cast<const hv::Dart&>(*vector);
          held->parts = {point.origin(), point.axis_x(), point.axis_y()};
          held->x = point.x();
          held->y = point.y();
          break;
        }
        default: break;
      }
    }
  }
  return !PyErr_Occurred();
}

// naming(x) -> (domain name, domain id, pod word, pod seed, pod prewired),
// or None for a plain vector
PyObject* Naming(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Held held;
  if (!ArgCount("naming", nargs, 1) || !ReadHeld(args[0], &held)) return nullptr;
  if (!held.named) Py_RETURN_NONE;
  PyObject* name = Text(held.domain.Name());
  PyObject* word = name ? Text(held.pod.Word()) : nullptr;
  if (word == nullptr) {
    Py_XDECREF(name);
    return nullptr;
  }
  return Py_BuildValue("(NKNKi)", name, static_cast<unsigned long long>(held.domain.ID()), word,
                       static_cast<unsigned long long>(held.pod.Seed()), held.pod.Prewired());
}

// parts(x) -> tuple of vectors: the members of a set or sequence, the
// parts of a parcel or knot, the values of an octopus, a point's origin and
// axes; () for the other kinds
PyObject* Parts(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Held held;
  if (!ArgCount("parts", nargs, 1) || !ReadHeld(args[0], &held)) return nullptr;
  return VectorTuple(held.collection ? held.collection->Members() : held.parts);
}

// weights(x) -> tuple of floats of a set, sequence or parcel, else None
PyObject* Weights(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Held held;
  if (!ArgCount("weights", nargs, 1) || !ReadHeld(args[0], &held)) return nullptr;
  if (held.collection == nullptr) Py_RETURN_NONE;
  return FloatTuple(held.collection->Weights());
}

// collection(x) -> the collection object of a set, sequence or parcel,
// else None
PyObject* Collection(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Held held;
  if (!ArgCount("collection", nargs, 1) || !ReadHeld(args[0], &held)) return nullptr;
  if (held.collection == nullptr) Py_RETURN_NONE;
  return ObjectOfCollection(held.collection);
}

// keys(x) -> tuple of str of an octopus, else ()
PyObject* Keys(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Held held;
  if (!ArgCount("keys", nargs, 1) || !ReadHeld(args[0], &held)) return nullptr;
  PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(held.keys.size()));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < held.keys.size(); ++i) {
    PyObject* key = Text(held.keys[i]);
    if (key == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(i), key);
  }
  return out;
}

// coords(x) -> (x, y) of a point
PyObject* Coords(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Held held;
  if (!ArgCount("coords", nargs, 1) || !ReadHeld(args[0], &held)) return nullptr;
  return Py_BuildValue("(dd)", held.x, held.y);
}

// The collection a package collection object names.
bool ReadCollection(PyObject* object, std::vector<HyperBinaryPtr>* members,
                    std::vector<double>* weights) {
  auto set = NativeOf<hv::HyperBinarySet>(object, "the collection", "collection");
  if (set == nullptr) return false;
  if (members != nullptr) *members = set->Members();
  if (weights != nullptr) *weights = set->Weights();
  return true;
}

// members(c) -> tuple of the collection's vectors
PyObject* Members(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  std::vector<HyperBinaryPtr> members;
  if (!ArgCount("members", nargs, 1) || !ReadCollection(args[0], &members, nullptr)) {
    return nullptr;
  }
  for (const HyperBinaryPtr& member : members) {
    if (member == nullptr) {
      PyErr_SetString(PyExc_ValueError, "the collection has an absent member");
      return nullptr;
    }
  }
  return VectorTuple(members);
}

// member_weights(c) -> tuple of the collection's weights
PyObject* MemberWeights(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  std::vector<double> weights;
  if (!ArgCount("member_weights", nargs, 1) || !ReadCollection(args[0], nullptr, &weights)) {
    return nullptr;
  }
  return FloatTuple(weights);
}

// ---- lists in one call ---------------------------------------------------

// vector_list(sequence) -> the handle of a new list of the vectors (count
// 0, as _hv's constructors answer)
PyObject* VectorList(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  std::vector<HyperBinaryPtr> vectors;
  if (!ArgCount("vector_list", nargs, 1) || !VectorsArg(args[0], "each item", &vectors)) {
    return nullptr;
  }
  int64_t result;
  {
    CallFrame frame("vector_list", Gil::kHold, Errors::kPackage);
    auto list = std::make_shared<SliceList<HyperBinaryTag>>();
    list->list = base::List<HyperBinaryPtr>(std::move(vectors));
    result = frame.Invoke<Handle>([&] { return list; });
  }
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(result);
}

// float_list(sequence) -> the handle of a new list of float64 values
PyObject* FloatList(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("float_list", nargs, 1)) return nullptr;
  PyObject* items = PySequence_Fast(args[0], "expected a sequence of numbers");
  if (items == nullptr) return nullptr;
  std::vector<double> values;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    values.push_back(PyFloat_AsDouble(PySequence_Fast_GET_ITEM(items, i)));
    if (PyErr_Occurred()) {
      Py_DECREF(items);
      return nullptr;
    }
  }
  Py_DECREF(items);
  int64_t result;
  {
    CallFrame frame("float_list", Gil::kHold, Errors::kPackage);
    auto list = std::make_shared<SliceList<Float64Tag>>();
    list->list = base::List<double>(std::move(values));
    result = frame.Invoke<Handle>([&] { return list; });
  }
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(result);
}

// string_list(sequence) -> the handle of a new list of strings
PyObject* StringList(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("string_list", nargs, 1)) return nullptr;
  PyObject* items = PySequence_Fast(args[0], "expected a sequence of str");
  if (items == nullptr) return nullptr;
  std::vector<std::string> values;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(PySequence_Fast_GET_ITEM(items, i), &size);
    if (text == nullptr) {
      Py_DECREF(items);
      return nullptr;
    }
    values.emplace_back(text, static_cast<size_t>(size));
  }
  Py_DECREF(items);
  int64_t result;
  {
    CallFrame frame("string_list", Gil::kHold, Errors::kPackage);
    auto list = std::make_shared<SliceList<StringTag>>();
    list->list = base::List<std::string>(std::move(values));
    result = frame.Invoke<Handle>([&] { return list; });
  }
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(result);
}

// wrap(handle) -> the package object of a vector handle's kind
PyObject* Wrap(PyObject*, PyObject* arg) {
  long long handle = PyLong_AsLongLong(arg);
  if (handle == -1 && PyErr_Occurred()) return nullptr;
  return NewVector(handle);
}

// wrap_collection(handle) -> the package object of a collection handle
PyObject* WrapCollection(PyObject*, PyObject* arg) {
  long long handle = PyLong_AsLongLong(arg);
  if (handle == -1 && PyErr_Occurred()) return nullptr;
  return NewCollection(handle);
}

}  // namespace

PyMethodDef kPackageAccessors[] = {
    HV_FAST("packed", Packed, "packed(x) -> PackedView or None: x's packed offsets, shared."),
    HV_FAST("offsets", Offsets, "offsets(x) -> PackedView: x's offsets, one item per segment."),
    HV_FAST("from_packed", FromPacked, "from_packed(model, buffer) -> SparseSegmented."),
    HV_FAST("from_offsets", FromOffsets, "from_offsets(model, uint32 buffer) -> SparseSegmented."),
    HV_FAST("naming", Naming,
            "naming(x) -> (domain name, domain id, pod word, pod seed, pod prewired) or None."),
    HV_FAST("parts", Parts, "parts(x) -> tuple: the members, parts, values or frame of x."),
    HV_FAST("weights", Weights, "weights(x) -> tuple or None: the weights of x's collection."),
    HV_FAST("collection", Collection,
            "collection(x) -> the collection of a set, sequence or parcel."),
    HV_FAST("keys", Keys, "keys(x) -> tuple of str: the keys of a record."),
    HV_FAST("coords", Coords, "coords(x) -> (x, y): the coordinates of a point."),
    HV_FAST("members", Members, "members(c) -> tuple: the vectors of a collection."),
    HV_FAST("member_weights", MemberWeights, "member_weights(c) -> tuple: a collection's weights."),
    HV_FAST("vector_list", VectorList, "vector_list(vectors) -> handle of a new vector list."),
    HV_FAST("float_list", FloatList, "float_list(numbers) -> handle of a new float64 list."),
    HV_FAST("string_list", StringList, "string_list(texts) -> handle of a new string list."),
    {"wrap", Wrap, METH_O, "wrap(handle) -> the package object of a vector handle's kind."},
    {"wrap_collection", WrapCollection, METH_O,
     "wrap_collection(handle) -> the package object of a collection handle."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ext
