// Pickling of the package's vectors: the state a pickle carries and the
// restoration from it (hv/records/restore.h).
//
// pickle_state(x) answers, in one call, everything a vector's pickle needs:
//
//   index  field        what it holds
//   0      hint         the kind tag
//   1      model        the model number
//   2      naming       (domain name, domain id, pod word, pod seed, pod
//                       prewired), or None for a plain vector
//   3      exponent     the kind's exponent
//   4      parts        tuple of the package objects of the members, parts,
//                       values, or origin and axes (the live objects where
//                       there are some, so a pickle's memo writes a shared
//                       part once); () for sparkles, cyclic and plain vectors
//   5      weights      tuple of a weighted collection's weights, or None
//   6      keys         tuple of an octopus's keys, or None
//   7      start        a sequence's start (else 0)
//   8      period       a cyclic vector's period (else 0)
//   9, 10  x, y         a point's coordinates (else 0.0)
//   11     core         PackedView of the core's packed offsets for plain
//                       vectors and composites; None for the identity and
//                       for kinds drawn again from their names
//   12     stable_hash  the stable hash, which restoring checks
//
// or None for a learner (whose pickle is its record) and for a composite
// nested more than kPartsNesting levels deep (its record is written on a
// deep stack, while pickling by parts recurses through Python per level).
// restore(...) takes
// the same thirteen values (the core as any bytes-like object) and answers
// the vector.
#include <cstring>
#include <vector>

#include "ext/bridge/arguments.h"
#include "ext/bridge/containers.h"
#include "ext/native_ext/native_ext.h"
#include "ext/native_ext/run.h"
#include "hv/kinds/cyclone.h"
#include "hv/records/restore.h"

namespace ext {

namespace {

constexpr int32_t kPartsNesting = 64;

using hv::Hint;
using hv::HyperBinary;
using hv::HyperBinaryPtr;

PyObject* Text(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* TupleOf(const std::vector<PyObject*>& items) {
  PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (out == nullptr) {
    for (PyObject* item : items) Py_XDECREF(item);
    return nullptr;
  }
  bool failed = false;
  for (size_t i = 0; i < items.size(); ++i) {
    failed = failed || items[i] == nullptr;
    PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(i), items[i]);
  }
  if (failed) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

// The pickle state of one vector, read in one frame.
struct State {
  bool learner = false;  // or too deep: pickled as a record
  Hint hint = Hint::kSparkle;
  hv::Model model = hv::Model::kUnknown;
  bool named = false;
  hv::Domain domain;
  hv::Pod pod;
  int32_t exponent = 1;
  std::vector<HyperBinaryPtr> parts;
  bool weighted = false;
  std::vector<double> weights;
  bool octopus = false;  // keys: an octopus's, one per part
  std::vector<std::string> keys;
  int32_t start = 0, period = 0;
  double x = 0, y = 0;
  hv::SparseSegmented core;
  bool with_core = false;
  uint64_t stable_hash = 0;
};

void ReadCollection(const hv::HyperBinarySetPtr& set, State* s) {
  s->parts = set->Members();
  s->weighted = set->IsWeighted();
  if (s->weighted) s->weights = set->Weights();
}

// The state of a vector argument; false with an exception set.
bool ReadState(PyObject* object, State* state) {
  std::shared_ptr<HyperBinary> vector = VectorArg(object, "the vector");
  if (vector == nullptr) return false;
  State& s = *state;
  {
    {
      s.hint = vector->Hint();
      s.learner = s.hint == Hint::kLearner || vector->Depth() > kPartsNesting;
      s.model = vector->Model();
      s.exponent = vector->Exponent();
      s.stable_hash = vector->StableHash();
      s.with_core = s.hint != Hint::kSparkle && s.hint != Hint::kCyclone;
      if (s.with_core) s.core = vector->Core();
      if (s.hint != Hint::kSparseSegmented) {
        const auto& named = static_cast<const hv::NamedVector&>(*vector);
        s.named = true;
        s.domain = named.domain();
        s.pod = named.pod();
      }
      switch (s.hint) {
        case Hint::kSet: ReadCollection(static_cast<const hv::Set&>(*vector).members(), &s); break;
        case Hint::kSequence: {
          const auto& sequence = static_cast<const hv::Sequence&>(*vector);
          ReadCollection(sequence.members(), &s);
          s.start = sequence.Start();
          break;
        }
        case Hint::kParcel:
          ReadCollection(static_cast<const hv::Parcel&>(*vector).parts(), &s);
          break;
        case Hint::kKnot: s.parts = static_cast<const hv::Knot&>(*vector).parts().ToVector(); break;
        case Hint::kOctopus: {
          const auto& octopus = static_cast<const hv::Octopus&>(*vector);
          s.octopus = true;
          s.keys = octopus.keys().ToVector();
          s.parts = octopus.values().ToVector();
          break;
        }
        case Hint::kDart: {
          const auto& point = static_cast<const hv::Dart&>(*vector);
          s.parts = {point.origin(), point.axis_x(), point.axis_y()};
          s.x = point.x();
          s.y = point.y();
          break;
        }
        case Hint::kCyclone: s.period = static_cast<const hv::Cyclone&>(*vector).Period(); break;
        default: break;
      }
    }
  }
  return !PyErr_Occurred();
}

// The thirteen values of a state, with the core as `core` (a new reference,
// or null for "a PackedView of it").
PyObject* StateTuple(const State& s, PyObject* core) {
  PyObject* naming = Py_None;
  if (s.named) {
    naming = Py_BuildValue("(NKNKi)", Text(s.domain.Name()),
                           static_cast<unsigned long long>(s.domain.ID()), Text(s.pod.Word()),
                           static_cast<unsigned long long>(s.pod.Seed()), s.pod.Prewired());
  } else {
    Py_INCREF(naming);
  }
  std::vector<PyObject*> parts;
  parts.reserve(s.parts.size());
  for (const HyperBinaryPtr& part : s.parts) parts.push_back(ObjectOfVector(part));
  PyObject* weights = Py_None;
  if (s.weighted) {
    std::vector<PyObject*> items;
    for (double w : s.weights) items.push_back(PyFloat_FromDouble(w));
    weights = TupleOf(items);
  } else {
    Py_INCREF(weights);
  }
  PyObject* keys = Py_None;
  if (s.octopus) {
    std::vector<PyObject*> items;
    for (const std::string& key : s.keys) items.push_back(Text(key));
    keys = TupleOf(items);
  } else {
    Py_INCREF(keys);
  }
  if (core == nullptr) {
    if (s.with_core && s.core.packed() != nullptr) {
      core = NewPackedView(s.core.packed(), hv::OffsetsTotalByte(s.model));
    } else {
      core = Py_NewRef(Py_None);
    }
  }
  return TupleOf({PyLong_FromLong(static_cast<long>(s.hint)),
                  PyLong_FromLong(static_cast<long>(s.model)), naming, PyLong_FromLong(s.exponent),
                  TupleOf(parts), weights, keys, PyLong_FromLong(s.start),
                  PyLong_FromLong(s.period), PyFloat_FromDouble(s.x), PyFloat_FromDouble(s.y), core,
                  PyLong_FromUnsignedLongLong(s.stable_hash)});
}

PyObject* PickleState(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  State s;
  if (!ArgCount("pickle_state", nargs, 1) || !ReadState(args[0], &s)) return nullptr;
  if (s.learner) Py_RETURN_NONE;
  return StateTuple(s, nullptr);
}

// The module's restoring functions, for the reduce tuples (set at import).
PyObject* restore_function = nullptr;
PyObject* restore_sparkle_function = nullptr;

// reduce(x, protocol) -> (restore_sparkle, (model, domain name, domain id,
// pod word, pod seed, pod prewired, exponent, stable_hash)) for a sparkle,
// (restore, the thirteen values) for the other kinds, with the core as a
// PickleBuffer from protocol 5 on (out of band when the pickler takes it)
// and as bytes before; None for what pickles as its record.
PyObject* Reduce(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  State s;
  int protocol;
  if (!ArgCount("reduce", nargs, 2) || !ToInt(args[1], &protocol) || !ReadState(args[0], &s)) {
    return nullptr;
  }
  if (s.learner || restore_function == nullptr) Py_RETURN_NONE;
  if (s.hint == Hint::kSparkle) {
    PyObject* name = Text(s.domain.Name());
    PyObject* word = name ? Text(s.pod.Word()) : nullptr;
    if (word == nullptr) {
      Py_XDECREF(name);
      return nullptr;
    }
    return Py_BuildValue("(O(iNKNKiiK))", restore_sparkle_function, static_cast<int>(s.model), name,
                         static_cast<unsigned long long>(s.domain.ID()), word,
                         static_cast<unsigned long long>(s.pod.Seed()), s.pod.Prewired(),
                         s.exponent, static_cast<unsigned long long>(s.stable_hash));
  }
  PyObject* core = Py_None;
  if (s.with_core && s.core.packed() != nullptr) {
    const Py_ssize_t size = hv::OffsetsTotalByte(s.model);
    if (protocol >= 5) {
      PyObject* view = NewPackedView(s.core.packed(), size);
      core = view ? PyPickleBuffer_FromObject(view) : nullptr;
      Py_XDECREF(view);
    } else {
      core = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.core.packed().get()), size);
    }
    if (core == nullptr) return nullptr;
  } else {
    Py_INCREF(core);
  }
  PyObject* state = StateTuple(s, core);
  if (state == nullptr) return nullptr;
  return Py_BuildValue("(ON)", restore_function, state);
}

// A sequence argument as a vector of T read by `read`; None gives an empty
// vector. False with an exception set.
template <typename T, typename Read>
bool SequenceArg(PyObject* object, const char* what, std::vector<T>* out, Read read) {
  if (object == Py_None) return true;
  PyObject* items = PySequence_Fast(object, what);
  if (items == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  out->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!read(PySequence_Fast_GET_ITEM(items, i), out)) {
      Py_DECREF(items);
      return false;
    }
  }
  Py_DECREF(items);
  return true;
}

PyObject* Restore(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("restore", nargs, 13)) return nullptr;
  int hint, model, exponent, start, period;
  unsigned long long stable_hash;
  double x, y;
  if (!ToInt(args[0], &hint) || !ToInt(args[1], &model) || !ToInt(args[3], &exponent) ||
      !ToInt(args[7], &start) || !ToInt(args[8], &period) || !ToDouble(args[9], &x) ||
      !ToDouble(args[10], &y) || !ToUint64(args[12], &stable_hash)) {
    return nullptr;
  }
  if (hint < 0 || hint >= hv::kNumHints) {
    PyErr_Format(PyExc_ValueError, "unknown kind tag %d", hint);
    return nullptr;
  }
  hv::Restoration r;
  r.kind = static_cast<Hint>(hint);
  r.model = static_cast<hv::Model>(model);
  r.exponent = exponent;
  r.start = start;
  r.period = period;
  r.x = x;
  r.y = y;
  r.stable_hash = stable_hash;
  std::string domain_name, pod_word;
  unsigned long long domain_id = 0, pod_seed = 0;
  int prewired = 0;
  if (args[2] != Py_None) {
    const char *name, *word;
    Py_ssize_t name_size, word_size;
    if (!PyArg_ParseTuple(args[2], "s#Ks#Ki;a naming of five values", &name, &name_size, &domain_id,
                          &word, &word_size, &pod_seed, &prewired)) {
      return nullptr;
    }
    domain_name.assign(name, static_cast<size_t>(name_size));
    pod_word.assign(word, static_cast<size_t>(word_size));
  }
  if (!SequenceArg(args[4], "the parts must be a sequence", &r.parts,
                   [](PyObject* item, std::vector<HyperBinaryPtr>* out) {
                     out->push_back(VectorArg(item, "each part"));
                     return out->back() != nullptr;
                   }) ||
      !SequenceArg(args[5], "the weights must be a sequence", &r.weights,
                   [](PyObject* item, std::vector<double>* out) {
                     out->push_back(PyFloat_AsDouble(item));
                     return !PyErr_Occurred();
                   }) ||
      !SequenceArg(args[6], "the keys must be a sequence", &r.keys,
                   [](PyObject* item, std::vector<std::string>* out) {
                     Py_ssize_t size;
                     const char* text = PyUnicode_AsUTF8AndSize(item, &size);
                     if (text != nullptr) out->emplace_back(text, static_cast<size_t>(size));
                     return text != nullptr;
                   })) {
    return nullptr;
  }
  hv::PackedBytes packed;
  size_t packed_size = 0;
  if (args[11] != Py_None) {
    Py_buffer buffer;
    if (PyObject_GetBuffer(args[11], &buffer, PyBUF_SIMPLE) < 0) return nullptr;
    uint8_t* data;
    packed_size = static_cast<size_t>(buffer.len);
    packed = hv::NewPackedBytes(packed_size, &data);
    std::memcpy(data, buffer.buf, packed_size);
    PyBuffer_Release(&buffer);
  }
  // The naming records, as the record loader reads them.
  r.domain = !domain_name.empty() ? hv::Domain::ByName(domain_name) : hv::Domain::ByID(domain_id);
  r.pod = prewired != 0       ? hv::Pod::ByPrewired(prewired)
          : !pod_word.empty() ? hv::Pod::ByWord(pod_word)
                              : hv::Pod::BySeed(pod_seed);
  if (r.kind == Hint::kSparkle) {
    // A sparkle alive already is the one restored: sparkles are values of
    // their names (drawn again and checked against the hash otherwise).
    auto live = LiveSparkle(SparkleKey(r.model, r.domain, r.pod, r.exponent));
    if (live != nullptr && live->StableHash() == r.stable_hash) return ObjectOfVector(live);
  }
  return RunForVector("restore", Gil::kRelease, [&]() -> base::StatusOr<HyperBinaryPtr> {
    if (r.kind != Hint::kSparkle && r.kind != Hint::kCyclone) {
      // The core is the identity when absent, else exactly the model's size.
      if (packed == nullptr) {
        HV_ASSIGN_OR_RETURN(r.core, hv::SparseSegmented::Identity(r.model));
      } else {
        if (packed_size != static_cast<size_t>(hv::OffsetsTotalByte(r.model))) {
          return HV_FAILED_PRECONDITION("offsets size mismatch?");
        }
        HV_ASSIGN_OR_RETURN(r.core, hv::SparseSegmented::FromPacked(r.model, packed));
      }
    }
    return hv::Restore(std::move(r));
  });
}

// restore_sparkle(model, domain name, domain id, pod word, pod seed, pod
// prewired, exponent, stable_hash) -> the sparkle: the one alive with these
// names, or drawn again and checked against the hash
PyObject* RestoreSparkle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("restore_sparkle", nargs, 8)) return nullptr;
  int model, prewired, exponent;
  unsigned long long domain_id, pod_seed, stable_hash;
  Py_ssize_t name_size, word_size;
  const char* name =
      PyUnicode_Check(args[1]) ? PyUnicode_AsUTF8AndSize(args[1], &name_size) : nullptr;
  const char* word =
      PyUnicode_Check(args[3]) ? PyUnicode_AsUTF8AndSize(args[3], &word_size) : nullptr;
  if (name == nullptr || word == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a sparkle's names must be str");
    return nullptr;
  }
  if (!ToInt(args[0], &model) || !ToUint64(args[2], &domain_id) || !ToUint64(args[4], &pod_seed) ||
      !ToInt(args[5], &prewired) || !ToInt(args[6], &exponent) ||
      !ToUint64(args[7], &stable_hash)) {
    return nullptr;
  }
  hv::Restoration r;
  r.kind = Hint::kSparkle;
  r.model = static_cast<hv::Model>(model);
  r.exponent = exponent;
  r.stable_hash = stable_hash;
  const std::string domain_name(name, static_cast<size_t>(name_size));
  const std::string pod_word(word, static_cast<size_t>(word_size));
  r.domain = !domain_name.empty() ? hv::Domain::ByName(domain_name) : hv::Domain::ByID(domain_id);
  r.pod = prewired != 0       ? hv::Pod::ByPrewired(prewired)
          : !pod_word.empty() ? hv::Pod::ByWord(pod_word)
                              : hv::Pod::BySeed(pod_seed);
  auto live = LiveSparkle(SparkleKey(r.model, r.domain, r.pod, r.exponent));
  if (live != nullptr && live->StableHash() == r.stable_hash) return ObjectOfVector(live);
  return RunForVector("restore_sparkle", Gil::kRelease, [&]() -> base::StatusOr<HyperBinaryPtr> {
    return hv::Restore(std::move(r));
  });
}

}  // namespace

bool SetPickleFunctions(PyObject* module) {
  restore_function = PyObject_GetAttrString(module, "restore");
  restore_sparkle_function = PyObject_GetAttrString(module, "restore_sparkle");
  return restore_function != nullptr && restore_sparkle_function != nullptr;
}

PyMethodDef kPackagePickling[] = {
    {"pickle_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(PickleState)),
     METH_FASTCALL, "pickle_state(x) -> the thirteen values of x's pickle, or None for a learner."},
    {"reduce", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Reduce)),
     METH_FASTCALL, "reduce(x, protocol) -> x's reduce tuple, or None to pickle its record."},
    {"restore_sparkle",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(RestoreSparkle)), METH_FASTCALL,
     "restore_sparkle(...) -> the sparkle of a pickle's eight values."},
    {"restore", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Restore)),
     METH_FASTCALL, "restore(...) -> the vector a pickle's thirteen values describe."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ext
