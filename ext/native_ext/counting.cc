// hv._native_ext.CountingBundle: the package's counting bundle
// (hv/learn/counting.h). Unlike every other object of the package it changes in
// place, and its work runs without the interpreter lock, so each object
// carries a reader/writer lock: additions and merges take it exclusively,
// everything else shares it. A call that needs two objects' locks takes
// them in the order of the objects' addresses, so two calls never wait
// for each other.
//
// Fork: every call that takes a bundle's lock does so without the
// interpreter lock and under the fork guard (base/fork_guard.h), taken
// before the bundle's lock and let go after it: a fork waits until no
// thread holds or waits for a bundle's lock, so the child never finds one
// held. Calls go through a CallFrame (Run), which holds the guard, or for
// the light reads through Unlocked, which holds it around their work. The
// order matters: a thread that held a bundle's lock and then waited for the
// guard would wait behind a fork that waits for the lock's holders.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/fork_guard.h"
#include "ext/bridge/arguments.h"
#include "ext/bridge/containers.h"
#include "ext/native_ext/native_ext.h"
#include "ext/native_ext/run.h"
#include "hv/learn/counting.h"

namespace ext {

namespace {

struct CountingObject {
  PyObject ob_base;            // PyObject_HEAD
  hv::CountingBundle* bundle;  // null until made
  std::shared_mutex* lock;
  PyObject* weakrefs;
};

void ReleaseCounting(CountingObject* object) {
  delete object->bundle;
  delete object->lock;
  object->bundle = nullptr;
  object->lock = nullptr;
}

PyTypeObject CountingType = HeldType<CountingObject, ReleaseCounting>(
    "hv._native_ext.CountingBundle",
    "Exact counts of the offsets of the vectors added, per segment.");

// The object of an argument; null with TypeError set.
CountingObject* CountingArg(PyObject* object, const char* what) {
  if (PyObject_TypeCheck(object, &CountingType)) {
    auto* counting = reinterpret_cast<CountingObject*>(object);
    if (counting->bundle != nullptr) return counting;
  }
  PyErr_Format(PyExc_TypeError, "%s must be a hv.CountingBundle, not %.100s", what,
               Py_TYPE(object)->tp_name);
  return nullptr;
}

PyTypeObject* CountingClass(PyObject* cls) { return SubclassArg(cls, &CountingType); }

// A new object of class cls holding `bundle`; null with an exception set.
PyObject* NewCounting(PyTypeObject* cls, hv::CountingBundle&& bundle) {
  PyObject* object = cls->tp_alloc(cls, 0);
  if (object == nullptr) return nullptr;
  auto* counting = reinterpret_cast<CountingObject*>(object);
  try {
    counting->lock = new std::shared_mutex;
    counting->bundle = new hv::CountingBundle(std::move(bundle));
  } catch (const std::bad_alloc&) {
    Py_DECREF(object);
    return PyErr_NoMemory();
  }
  return object;
}

// Runs fn (answering base::Status) in a frame of the package without the
// interpreter lock; false with the frame's exception set when it failed.
template <typename Fn>
bool Run(const char* function, Fn&& fn) {
  {
    CallFrame frame(function, Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status { return fn(); });
  }
  return !PyErr_Occurred();
}

// Runs fn without the interpreter lock and under the fork guard, for the
// reads too light for a frame. The guard is taken after the interpreter lock
// is let go and let go before it is taken back: a fork holds the
// interpreter lock while it waits for the guard.
template <typename Fn>
void Unlocked(Fn&& fn) {
  Py_BEGIN_ALLOW_THREADS;
  {
    base::ForkGuard guard;
    fn();
  }
  Py_END_ALLOW_THREADS;
}

// Holds a's lock (exclusively or shared) and b's (shared; b may be a), in
// address order.
class TwoLocks {
 public:
  TwoLocks(CountingObject* a, bool a_exclusive, CountingObject* b) {
    if (a == b) {
      Take(a, a_exclusive);
      return;
    }
    if (a < b) {
      Take(a, a_exclusive);
      Take(b, false);
    } else {
      Take(b, false);
      Take(a, a_exclusive);
    }
  }
  TwoLocks(const TwoLocks&) = delete;
  TwoLocks& operator=(const TwoLocks&) = delete;

 private:
  void Take(CountingObject* o, bool exclusive) {
    if (exclusive) {
      unique_.emplace_back(*o->lock);
    } else {
      shared_.emplace_back(*o->lock);
    }
  }
  std::vector<std::unique_lock<std::shared_mutex>> unique_;
  std::vector<std::shared_lock<std::shared_mutex>> shared_;
};

// A Python int of a 128-bit value.
PyObject* FromInt128(__int128 value) {
  PyObject* high = PyLong_FromLongLong(static_cast<long long>(value >> 64));
  if (high == nullptr) return nullptr;
  PyObject* shift = PyLong_FromLong(64);
  PyObject* shifted = shift ? PyNumber_Lshift(high, shift) : nullptr;
  Py_DECREF(high);
  Py_XDECREF(shift);
  if (shifted == nullptr) return nullptr;
  PyObject* low = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
  PyObject* sum = low ? PyNumber_Add(shifted, low) : nullptr;
  Py_DECREF(shifted);
  Py_XDECREF(low);
  return sum;
}

// A buffer of native int64 values, `count` of them; false with ValueError
// set otherwise. The buffer is released by the caller.
bool Int64Buffer(PyObject* object, const char* what, Py_ssize_t count, Py_buffer* buffer) {
  if (PyObject_GetBuffer(object, buffer, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return false;
  const char* format = buffer->format != nullptr ? buffer->format : "B";
  if (*format == '=' || *format == '@') ++format;
  if (buffer->itemsize != 8 || (std::strcmp(format, "q") != 0 && std::strcmp(format, "l") != 0) ||
      buffer->len != count * 8) {
    PyErr_Format(PyExc_ValueError, "%s must be %zd native int64 values", what, count);
    PyBuffer_Release(buffer);
    return false;
  }
  return true;
}

bool ThreadsArg(PyObject* object, int* threads) { return ToInt(object, threads); }

// counting_new(cls, model) -> an empty bundle
PyObject* New(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("counting_new", nargs, 2)) return nullptr;
  PyTypeObject* cls = CountingClass(args[0]);
  int model;
  if (cls == nullptr || !ToInt(args[1], &model)) return nullptr;
  std::unique_ptr<hv::CountingBundle> made;
  if (!Run("counting_new", [&]() -> base::Status {
        HV_ASSIGN_OR_RETURN(hv::CountingBundle bundle,
                            hv::CountingBundle::Create(static_cast<hv::Model>(model)));
        made = std::make_unique<hv::CountingBundle>(std::move(bundle));
        return base::OkStatus();
      })) {
    return nullptr;
  }
  return NewCounting(cls, std::move(*made));
}

// counting_info(c) -> (model, total, additions, mass, dense)
PyObject* Info(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  CountingObject* c = nargs == 1 ? CountingArg(args[0], "the bundle") : nullptr;
  if (!ArgCount("counting_info", nargs, 1) || c == nullptr) return nullptr;
  long long total, additions, mass;
  int model;
  bool dense;
  Unlocked([&] {
    std::shared_lock<std::shared_mutex> hold(*c->lock);
    model = static_cast<int>(c->bundle->model());
    total = c->bundle->total();
    additions = c->bundle->additions();
    mass = c->bundle->mass();
    dense = c->bundle->dense();
  });
  return Py_BuildValue("(iLLLO)", model, total, additions, mass, dense ? Py_True : Py_False);
}

// counting_add(c, x, weight, threads): x a block (weight an int, or a
// buffer of one int64 per row) or a vector (weight an int)
PyObject* Add(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("counting_add", nargs, 4)) return nullptr;
  CountingObject* c = CountingArg(args[0], "the bundle");
  int threads;
  if (c == nullptr || !ThreadsArg(args[3], &threads)) return nullptr;
  if (const hv::Block* block = BlockOf(args[1])) {
    if (PyLong_Check(args[2])) {
      long long weight;
      if (!ToInt64(args[2], &weight)) return nullptr;
      if (!Run("counting_add", [&] {
            std::unique_lock<std::shared_mutex> hold(*c->lock);
            return c->bundle->AddRows(*block, weight, threads);
          })) {
        return nullptr;
      }
      Py_RETURN_NONE;
    }
    Py_buffer weights;
    if (!Int64Buffer(args[2], "the weights", static_cast<Py_ssize_t>(block->count()), &weights)) {
      return nullptr;
    }
    const bool ok = Run("counting_add", [&] {
      std::unique_lock<std::shared_mutex> hold(*c->lock);
      return c->bundle->AddRows(*block, static_cast<const int64_t*>(weights.buf), threads);
    });
    PyBuffer_Release(&weights);
    if (!ok) return nullptr;
    Py_RETURN_NONE;
  }
  std::shared_ptr<hv::HyperBinary> v = VectorArg(args[1], "what is added");
  long long weight;
  if (v == nullptr || !ToInt64(args[2], &weight)) return nullptr;
  if (!Run("counting_add", [&]() -> base::Status {
        const hv::SparseSegmented& core = v->Core();
        if (core.Model() != c->bundle->model()) {
          return hv::ModelMismatchError(c->bundle->model(), core.Model());
        }
        std::unique_lock<std::shared_mutex> hold(*c->lock);
        return c->bundle->Add(core.packed().get(), weight);
      })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// counting_merge(c, other, factor): c += factor * other
PyObject* Merge(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("counting_merge", nargs, 3)) return nullptr;
  CountingObject* c = CountingArg(args[0], "the bundle");
  CountingObject* other = c ? CountingArg(args[1], "the other bundle") : nullptr;
  long long factor;
  if (other == nullptr || !ToInt64(args[2], &factor)) return nullptr;
  if (!Run("counting_merge", [&] {
        TwoLocks hold(c, true, other);
        return c->bundle->Merge(*other->bundle, factor);
      })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// counting_copy(c) -> a new bundle of c's class with c's counts
PyObject* Copy(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  CountingObject* c = nargs == 1 ? CountingArg(args[0], "the bundle") : nullptr;
  if (!ArgCount("counting_copy", nargs, 1) || c == nullptr) return nullptr;
  std::unique_ptr<hv::CountingBundle> made;
  if (!Run("counting_copy", [&] {
        std::shared_lock<std::shared_mutex> hold(*c->lock);
        made = std::make_unique<hv::CountingBundle>(*c->bundle);
        return base::OkStatus();
      })) {
    return nullptr;
  }
  return NewCounting(Py_TYPE(args[0]), std::move(*made));
}

// counting_majority(c) -> SparseSegmented
PyObject* Majority(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  CountingObject* c = nargs == 1 ? CountingArg(args[0], "the bundle") : nullptr;
  if (!ArgCount("counting_majority", nargs, 1) || c == nullptr) return nullptr;
  return RunForVector(
      "counting_majority", Gil::kRelease, [&]() -> base::StatusOr<hv::HyperBinaryPtr> {
        std::shared_lock<std::shared_mutex> hold(*c->lock);
        HV_ASSIGN_OR_RETURN(hv::SparseSegmented majority, c->bundle->Majority());
        return hv::HyperBinaryPtr(std::make_shared<hv::SparseSegmented>(std::move(majority)));
      });
}

// counting_scores(c, block, threads) -> PackedView of int64, one per row
PyObject* Scores(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("counting_scores", nargs, 3)) return nullptr;
  CountingObject* c = CountingArg(args[0], "the bundle");
  const hv::Block* block = c ? BlockOf(args[1]) : nullptr;
  int threads;
  if (c != nullptr && block == nullptr) {
    PyErr_Format(PyExc_TypeError, "the rows must be a hv.Block, not %.100s",
                 Py_TYPE(args[1])->tp_name);
  }
  if (block == nullptr || !ThreadsArg(args[2], &threads)) return nullptr;
  std::vector<int64_t> scores;
  if (!Run("counting_scores", [&]() -> base::Status {
        std::shared_lock<std::shared_mutex> hold(*c->lock);
        HV_ASSIGN_OR_RETURN(scores, c->bundle->Scores(*block, threads));
        return base::OkStatus();
      })) {
    return nullptr;
  }
  return ResultView(std::move(scores), "q");
}

// counting_dot(a, b) -> int
PyObject* Dot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("counting_dot", nargs, 2)) return nullptr;
  CountingObject* a = CountingArg(args[0], "the bundle");
  CountingObject* b = a ? CountingArg(args[1], "the other bundle") : nullptr;
  if (b == nullptr) return nullptr;
  __int128 dot = 0;
  if (!Run("counting_dot", [&]() -> base::Status {
        TwoLocks hold(a, false, b);
        HV_ASSIGN_OR_RETURN(dot, a->bundle->Dot(*b->bundle));
        return base::OkStatus();
      })) {
    return nullptr;
  }
  return FromInt128(dot);
}

// counting_norm2(c) -> int: the sum of the squared counts
PyObject* Norm2(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  CountingObject* c = nargs == 1 ? CountingArg(args[0], "the bundle") : nullptr;
  if (!ArgCount("counting_norm2", nargs, 1) || c == nullptr) return nullptr;
  __int128 norm2 = 0;
  Unlocked([&] {
    std::shared_lock<std::shared_mutex> hold(*c->lock);
    norm2 = c->bundle->Norm2();
  });
  return FromInt128(norm2);
}

// counting_equal(a, b) -> bool: one model, the same counts
PyObject* Equal(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("counting_equal", nargs, 2)) return nullptr;
  CountingObject* a = CountingArg(args[0], "the bundle");
  CountingObject* b = a ? CountingArg(args[1], "the other bundle") : nullptr;
  if (b == nullptr) return nullptr;
  bool equal;
  Unlocked([&] {
    TwoLocks hold(a, false, b);
    equal = *a->bundle == *b->bundle;
  });
  return PyBool_FromLong(equal);
}

// counting_entries(c) -> (segments int32, offsets uint32, counts int64)
// views of every nonzero count, by segment and offset
PyObject* Entries(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  CountingObject* c = nargs == 1 ? CountingArg(args[0], "the bundle") : nullptr;
  if (!ArgCount("counting_entries", nargs, 1) || c == nullptr) return nullptr;
  std::vector<int32_t> segments;
  std::vector<uint32_t> offsets;
  std::vector<int64_t> counts;
  if (!Run("counting_entries", [&] {
        std::shared_lock<std::shared_mutex> hold(*c->lock);
        const std::vector<hv::CountEntry> entries = c->bundle->Entries();
        segments.reserve(entries.size());
        offsets.reserve(entries.size());
        counts.reserve(entries.size());
        for (const hv::CountEntry& e : entries) {
          segments.push_back(e.segment);
          offsets.push_back(e.offset);
          counts.push_back(e.count);
        }
        return base::OkStatus();
      })) {
    return nullptr;
  }
  PyObject* s = ResultView(std::move(segments), "i");
  PyObject* o = s ? ResultView(std::move(offsets), "I") : nullptr;
  PyObject* n = o ? ResultView(std::move(counts), "q") : nullptr;
  if (n == nullptr) {
    Py_XDECREF(s);
    Py_XDECREF(o);
    return nullptr;
  }
  return Py_BuildValue("(NNN)", s, o, n);
}

// counting_record(c) -> bytes
PyObject* Record(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  CountingObject* c = nargs == 1 ? CountingArg(args[0], "the bundle") : nullptr;
  if (!ArgCount("counting_record", nargs, 1) || c == nullptr) return nullptr;
  std::string record;
  if (!Run("counting_record", [&] {
        std::shared_lock<std::shared_mutex> hold(*c->lock);
        record = hv::WriteCountingRecord(*c->bundle);
        return base::OkStatus();
      })) {
    return nullptr;
  }
  return PyBytes_FromStringAndSize(record.data(), static_cast<Py_ssize_t>(record.size()));
}

// counting_load(cls, buffer, max_bytes) -> the bundle of a record
PyObject* Load(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("counting_load", nargs, 3)) return nullptr;
  PyTypeObject* cls = CountingClass(args[0]);
  long long max_bytes;
  if (cls == nullptr || !ToInt64(args[2], &max_bytes)) return nullptr;
  Py_buffer buffer;
  if (PyObject_GetBuffer(args[1], &buffer, PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  std::unique_ptr<hv::CountingBundle> made;
  const bool ok = Run("counting_load", [&]() -> base::Status {
    HV_ASSIGN_OR_RETURN(hv::CountingBundle bundle,
                        hv::ReadCountingRecord(static_cast<const uint8_t*>(buffer.buf),
                                               static_cast<size_t>(buffer.len), max_bytes));
    made = std::make_unique<hv::CountingBundle>(std::move(bundle));
    return base::OkStatus();
  });
  PyBuffer_Release(&buffer);
  if (!ok) return nullptr;
  return NewCounting(cls, std::move(*made));
}

// counting_groups(cls, block, groups int64 buffer, group count, weights
// int64 buffer or None, threads) -> list of one bundle per group
PyObject* Groups(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("counting_groups", nargs, 6)) return nullptr;
  PyTypeObject* cls = CountingClass(args[0]);
  const hv::Block* block = cls ? BlockOf(args[1]) : nullptr;
  if (cls != nullptr && block == nullptr) {
    PyErr_Format(PyExc_TypeError, "the rows must be a hv.Block, not %.100s",
                 Py_TYPE(args[1])->tp_name);
  }
  long long group_count;
  int threads;
  if (block == nullptr || !ToInt64(args[3], &group_count) || !ThreadsArg(args[5], &threads)) {
    return nullptr;
  }
  const auto rows = static_cast<Py_ssize_t>(block->count());
  Py_buffer groups, weights;
  if (!Int64Buffer(args[2], "the groups", rows, &groups)) return nullptr;
  const bool weighted = args[4] != Py_None;
  if (weighted && !Int64Buffer(args[4], "the weights", rows, &weights)) {
    PyBuffer_Release(&groups);
    return nullptr;
  }
  std::vector<hv::CountingBundle> made;
  const bool ok = Run("counting_groups", [&]() -> base::Status {
    HV_ASSIGN_OR_RETURN(
        made, hv::CountingBundle::GroupBy(
                  *block, static_cast<const int64_t*>(groups.buf), group_count,
                  weighted ? static_cast<const int64_t*>(weights.buf) : nullptr, threads));
    return base::OkStatus();
  });
  PyBuffer_Release(&groups);
  if (weighted) PyBuffer_Release(&weights);
  if (!ok) return nullptr;
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(made.size()));
  if (out == nullptr) return nullptr;
  for (size_t g = 0; g < made.size(); ++g) {
    PyObject* object = NewCounting(cls, std::move(made[g]));
    if (object == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SET_ITEM(out, static_cast<Py_ssize_t>(g), object);
  }
  return out;
}

// A new bundle of c's class made by fn(c's bundle) under c's shared lock.
template <typename Fn>
PyObject* Derived(const char* function, PyObject* object, CountingObject* c, Fn&& fn) {
  std::unique_ptr<hv::CountingBundle> made;
  if (!Run(function, [&]() -> base::Status {
        std::shared_lock<std::shared_mutex> hold(*c->lock);
        HV_ASSIGN_OR_RETURN(hv::CountingBundle bundle, fn(*c->bundle));
        made = std::make_unique<hv::CountingBundle>(std::move(bundle));
        return base::OkStatus();
      })) {
    return nullptr;
  }
  return NewCounting(Py_TYPE(object), std::move(*made));
}

// counting_bind(c, v, release) -> a new bundle: c's counts moved by v's
// offsets (back, when release is true)
PyObject* BindCounts(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("counting_bind", nargs, 3)) return nullptr;
  CountingObject* c = CountingArg(args[0], "the bundle");
  std::shared_ptr<hv::HyperBinary> v = c ? VectorArg(args[1], "the vector") : nullptr;
  if (v == nullptr) return nullptr;
  const int release = PyObject_IsTrue(args[2]);
  if (release < 0) return nullptr;
  return Derived("counting_bind", args[0], c, [&](const hv::CountingBundle& bundle) {
    const hv::SparseSegmented core = v->Core();
    return release ? bundle.Release(core) : bundle.Bind(core);
  });
}

// counting_power(c, p) -> a new bundle: every counted vector raised to p
PyObject* PowerCounts(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("counting_power", nargs, 2)) return nullptr;
  CountingObject* c = CountingArg(args[0], "the bundle");
  int p;
  if (c == nullptr || !ToInt(args[1], &p)) return nullptr;
  return Derived("counting_power", args[0], c,
                 [&](const hv::CountingBundle& bundle) { return bundle.Power(p); });
}

// counting_permute(c, k) -> a new bundle: every counted vector turned by k
PyObject* PermuteCounts(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("counting_permute", nargs, 2)) return nullptr;
  CountingObject* c = CountingArg(args[0], "the bundle");
  long long k;
  if (c == nullptr || !ToInt64(args[1], &k)) return nullptr;
  return Derived("counting_permute", args[0], c,
                 [&](const hv::CountingBundle& bundle) { return bundle.Permute(k); });
}

// majority_bundle(block, int64 weights or None, seed_high, seed_low,
// threads) -> SparseSegmented
PyObject* MajorityOfRows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("majority_bundle", nargs, 5)) return nullptr;
  const hv::Block* block = BlockOf(args[0]);
  if (block == nullptr) {
    PyErr_Format(PyExc_TypeError, "the rows must be a hv.Block, not %.100s",
                 Py_TYPE(args[0])->tp_name);
    return nullptr;
  }
  unsigned long long high, low;
  int threads;
  if (!ToUint64(args[2], &high) || !ToUint64(args[3], &low) || !ThreadsArg(args[4], &threads)) {
    return nullptr;
  }
  const bool weighted = args[1] != Py_None;
  Py_buffer weights;
  if (weighted &&
      !Int64Buffer(args[1], "the weights", static_cast<Py_ssize_t>(block->count()), &weights)) {
    return nullptr;
  }
  PyObject* made =
      RunForVector("majority_bundle", Gil::kRelease, [&]() -> base::StatusOr<hv::HyperBinaryPtr> {
        HV_ASSIGN_OR_RETURN(
            hv::SparseSegmented majority,
            hv::MajorityBundle(*block,
                               weighted ? static_cast<const int64_t*>(weights.buf) : nullptr,
                               hv::Seed128(high, low), threads));
        return hv::HyperBinaryPtr(std::make_shared<hv::SparseSegmented>(std::move(majority)));
      });
  if (weighted) PyBuffer_Release(&weights);
  return made;
}

}  // namespace

bool AddCountingType(PyObject* module) { return AddType(module, "CountingBundle", &CountingType); }

PyMethodDef kPackageCounting[] = {
    HV_FAST("counting_new", New, "counting_new(cls, model) -> an empty CountingBundle."),
    HV_FAST("counting_info", Info, "counting_info(c) -> (model, total, additions, mass, dense)."),
    HV_FAST("counting_add", Add,
            "counting_add(c, block or vector, weight or int64 weights, threads): adds in place."),
    HV_FAST("counting_merge", Merge, "counting_merge(c, other, factor): c += factor * other."),
    HV_FAST("counting_copy", Copy, "counting_copy(c) -> a copy."),
    HV_FAST("counting_majority", Majority, "counting_majority(c) -> SparseSegmented."),
    HV_FAST("counting_scores", Scores,
            "counting_scores(c, block, threads) -> PackedView of int64, one per row."),
    HV_FAST("counting_dot", Dot, "counting_dot(a, b) -> int."),
    HV_FAST("counting_norm2", Norm2, "counting_norm2(c) -> int: the sum of squared counts."),
    HV_FAST("counting_equal", Equal, "counting_equal(a, b) -> bool."),
    HV_FAST("counting_entries", Entries,
            "counting_entries(c) -> (int32 segments, uint32 offsets, int64 counts)."),
    HV_FAST("counting_record", Record, "counting_record(c) -> bytes: the bundle's record."),
    HV_FAST("counting_load", Load,
            "counting_load(cls, buffer, max_bytes) -> the bundle of a record."),
    HV_FAST("counting_groups", Groups,
            "counting_groups(cls, block, int64 groups, group count, int64 weights or None, "
            "threads) -> list of bundles."),
    HV_FAST("counting_bind", BindCounts,
            "counting_bind(c, v, release) -> the bundle of every counted vector bound with v "
            "(with v's inverse when release is true)."),
    HV_FAST("counting_power", PowerCounts,
            "counting_power(c, p) -> the bundle of every counted vector raised to p."),
    HV_FAST("counting_permute", PermuteCounts,
            "counting_permute(c, k) -> the bundle of every counted vector turned by k."),
    HV_FAST("majority_bundle", MajorityOfRows,
            "majority_bundle(block, int64 weights or None, seed_high, seed_low, threads) -> "
            "SparseSegmented: per segment the offset of the largest summed weight."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ext
