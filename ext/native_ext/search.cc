// The search index of the package (hv/search/search_index.h), held by the
// Python class hv.SearchIndex as a capsule around a shared, immutable index
// value. Every change answers a new capsule, so the class swaps one
// reference to change and readers keep searching the index they took.
// Builds and searches run without the interpreter lock.
#include <cstring>
#include <memory>
#include <vector>

#include "ext/bridge/arguments.h"
#include "ext/bridge/call_frame.h"
#include "ext/native_ext/native_ext.h"
#include "hv/search/index_record.h"
#include "hv/search/search_index.h"

namespace ext {

namespace {

// The name every index capsule carries. PyCapsule_IsValid and PyCapsule_GetPointer compare it as a
// string, so a capsule made under any other name is refused by IndexArg and never read as an
// index.
constexpr const char* kCapsule = "hv._native_ext.SearchIndex";

using IndexPtr = std::shared_ptr<const hv::SearchIndex>;

// The capsule's destructor. It deletes the heap shared_ptr that WrapIndex made, which drops that
// one owner. The index itself stays alive while any copy taken by IndexArg in a running call still
// holds it.
void FreeIndex(PyObject* capsule) {
  delete static_cast<IndexPtr*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// Moves the index into a shared, immutable value and puts a heap-held shared_ptr to it in a new
// capsule. The capsule owns that pointer object, and every later IndexArg copies it.
PyObject* WrapIndex(hv::SearchIndex index) {
  auto* held =
      new (std::nothrow) IndexPtr(std::make_shared<const hv::SearchIndex>(std::move(index)));
  // With the nothrow new, a failed allocation of the holder becomes Python's MemoryError rather
  // than a C++ exception.
  if (held == nullptr) return PyErr_NoMemory();
  PyObject* capsule = PyCapsule_New(held, kCapsule, FreeIndex);
  // A capsule that was never made has no destructor to run, so the holder is deleted here. The
  // null result carries the exception PyCapsule_New set.
  if (capsule == nullptr) delete held;
  return capsule;
}

// The index of a capsule argument, kept alive by the returned pointer;
// null with TypeError set.
IndexPtr IndexArg(PyObject* object) {
  // Any object that is not a capsule named kCapsule is refused, including capsules of other
  // modules.
  if (!PyCapsule_IsValid(object, kCapsule)) {
    PyErr_Format(PyExc_TypeError, "the index must be a search index's capsule, not %.100s",
                 Py_TYPE(object)->tp_name);
    return nullptr;
  }
  // Copying the shared_ptr out keeps the index alive while the interpreter lock is released, even
  // if Python drops the capsule in the meantime.
  return *static_cast<IndexPtr*>(PyCapsule_GetPointer(object, kCapsule));
}

// Runs `make` (answering StatusOr<hv::SearchIndex>) in a frame of the
// package without the interpreter lock and answers its capsule.
template <typename Make>
PyObject* RunForIndex(const char* function, Make&& make) {
  // Stays null when make fails. It is dereferenced only after PyErr_Occurred shows that the frame
  // raised nothing.
  std::unique_ptr<hv::SearchIndex> made;
  {
    // The frame runs make without the interpreter lock. A failing Status becomes the package's
    // exception by the time the frame's scope ends, which is why the check comes after the block.
    CallFrame frame(function, Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status {
      HV_ASSIGN_OR_RETURN(hv::SearchIndex index, make());
      made = std::make_unique<hv::SearchIndex>(std::move(index));
      return base::OkStatus();
    });
  }
  // Past this point make succeeded, so made holds the index that WrapIndex moves into a capsule.
  if (PyErr_Occurred()) return nullptr;
  return WrapIndex(std::move(*made));
}

// index_build(rows, threads) -> capsule
PyObject* Build(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // The arguments are rows and threads, in that order.
  if (!ArgCount("index_build", nargs, 2)) return nullptr;
  const hv::Block* rows = BlockArg(args[0], "the rows");
  int threads;
  // The || short-circuits, so ToInt is never called while BlockArg's TypeError is already set.
  if (rows == nullptr || !ToInt(args[1], &threads)) return nullptr;
  return RunForIndex("index_build", [&] { return hv::SearchIndex::Build(*rows, threads); });
}

// index_add(index, rows, threads, later) -> capsule; with `later` true the
// tail is left for index_settle and index_graft
PyObject* Add(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("index_add", nargs, 4)) return nullptr;
  IndexPtr index = IndexArg(args[0]);
  // The ternary chains the checks so that only the first bad argument sets an exception. With a
  // bad index, BlockArg is never called.
  const hv::Block* rows = index ? BlockArg(args[1], "the rows") : nullptr;
  int threads;
  if (rows == nullptr || !ToInt(args[2], &threads)) return nullptr;
  // PyObject_IsTrue answers -1 on error, 0 or 1 otherwise. The error case must be caught before it
  // would read as true.
  const int later = PyObject_IsTrue(args[3]);
  if (later < 0) return nullptr;
  return RunForIndex("index_add", [&] {
    // kLater leaves the added rows in the unindexed tail for index_settle and index_graft. kNow
    // indexes them within this call.
    return index->Add(*rows, threads, later ? hv::Indexing::kLater : hv::Indexing::kNow);
  });
}

// index_settle(index, threads) -> capsule: the index with its tail indexed
PyObject* Settle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("index_settle", nargs, 2)) return nullptr;
  IndexPtr index = IndexArg(args[0]);
  int threads;
  if (index == nullptr || !ToInt(args[1], &threads)) return nullptr;
  // Settled answers a new index whose tail is indexed. The argument's own index is left as it was.
  return RunForIndex("index_settle", [&] { return index->Settled(threads); });
}

// index_graft(index, settled) -> capsule: the index with the settled one's chunks
PyObject* Graft(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("index_graft", nargs, 2)) return nullptr;
  IndexPtr index = IndexArg(args[0]);
  // Chained like Add, so a bad first capsule never reaches the second check.
  IndexPtr settled = index ? IndexArg(args[1]) : nullptr;
  if (settled == nullptr) return nullptr;
  return RunForIndex("index_graft", [&] { return index->Graft(*settled); });
}

// index_remove(index, int64 indices, threads) -> capsule
PyObject* Remove(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("index_remove", nargs, 3)) return nullptr;
  IndexPtr index = IndexArg(args[0]);
  int threads;
  if (index == nullptr || !ToInt(args[2], &threads)) return nullptr;
  Py_buffer buffer;
  // PyBUF_FORMAT asks the exporter to fill in format. PyBUF_C_CONTIGUOUS makes buf one run of len
  // bytes in item order, so a single memcpy can copy it.
  if (PyObject_GetBuffer(args[1], &buffer, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  // Only 8-byte items whose format is exactly "q" or "l" pass. "l" counts only where itemsize is
  // 8. Formats with a byte-order prefix, such as "<q", don't match strcmp and are refused.
  const bool ok = buffer.itemsize == 8 && buffer.format != nullptr &&
                  (std::strcmp(buffer.format, "q") == 0 || std::strcmp(buffer.format, "l") == 0);
  std::vector<int64_t> indices;
  if (ok && buffer.len > 0) {
    // len is itemsize times the item count, so len / 8 is the number of indices. A 24-byte buffer
    // gives 3.
    indices.resize(static_cast<size_t>(buffer.len) / 8);
    std::memcpy(indices.data(), buffer.buf, static_cast<size_t>(buffer.len));
  }
  // The buffer is released on both paths before raising or running the search. The indices were
  // already copied, so the lock-free call never touches the exporter's memory.
  PyBuffer_Release(&buffer);
  if (!ok) {
    PyErr_SetString(PyExc_ValueError, "indices must be native int64 values");
    return nullptr;
  }
  // A buffer with no items reaches Remove as an empty vector.
  return RunForIndex("index_remove", [&] { return index->Remove(indices, threads); });
}

// index_compact(index, threads) -> capsule
PyObject* Compact(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("index_compact", nargs, 2)) return nullptr;
  IndexPtr index = IndexArg(args[0]);
  int threads;
  if (index == nullptr || !ToInt(args[1], &threads)) return nullptr;
  return RunForIndex("index_compact", [&] { return index->Compact(threads); });
}

// index_topk(index, queries, k, threads) -> (k, int64 indices, int32 scores)
PyObject* TopK(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("index_topk", nargs, 4)) return nullptr;
  IndexPtr index = IndexArg(args[0]);
  const hv::Block* queries = index ? BlockArg(args[1], "the queries") : nullptr;
  int k, threads;
  // k and threads are read only once the index and queries are known good. Each failure leaves its
  // own exception set.
  if (queries == nullptr || !ToInt(args[2], &k) || !ToInt(args[3], &threads)) return nullptr;
  hv::TopKResult result;
  {
    // The search runs without the interpreter lock. A failure surfaces as the package's exception
    // after the frame's scope ends.
    CallFrame frame("index_topk", Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status {
      HV_ASSIGN_OR_RETURN(result, index->TopK(*queries, k, threads));
      return base::OkStatus();
    });
  }
  if (PyErr_Occurred()) return nullptr;
  // Reached only on success. result is moved into the Python tuple.
  return TopKTuple(std::move(result));
}

// index_above(index, queries, threshold, threads)
//   -> (int64 starts, int64 indices, int32 scores)
PyObject* Above(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("index_above", nargs, 4)) return nullptr;
  IndexPtr index = IndexArg(args[0]);
  const hv::Block* queries = index ? BlockArg(args[1], "the queries") : nullptr;
  int threshold, threads;
  if (queries == nullptr || !ToInt(args[2], &threshold) || !ToInt(args[3], &threads)) {
    return nullptr;
  }
  hv::AboveResult result;
  {
    CallFrame frame("index_above", Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status {
      HV_ASSIGN_OR_RETURN(result, index->OverlapsAbove(*queries, threshold, threads));
      return base::OkStatus();
    });
  }
  if (PyErr_Occurred()) return nullptr;
  // Each view is built only if the one before it was made. "q" marks int64 items and "i" marks
  // int32 items.
  PyObject* starts = ResultView(std::move(result.starts), "q");
  PyObject* indices = starts ? ResultView(std::move(result.indices), "q") : nullptr;
  PyObject* scores = indices ? ResultView(std::move(result.scores), "i") : nullptr;
  // On any failure the views already made are released, so none leak.
  if (scores == nullptr) {
    Py_XDECREF(starts);
    Py_XDECREF(indices);
    return nullptr;
  }
  // The "N" code hands the three new references to the tuple without adding one of its own.
  return Py_BuildValue("(NNN)", starts, indices, scores);
}

// index_info(index) -> (model, count, index bytes, row bytes, indexed rows, chunks,
//                       tail rows, whether the tail is long enough to index)
PyObject* Info(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("index_info", nargs, 1)) return nullptr;
  IndexPtr index = IndexArg(args[0]);
  if (index == nullptr) return nullptr;
  // The tuple holds an int, then long long, two Py_ssize_t, three more long long, and last a bool
  // that says whether the tail holds at least hv::kTailRows rows. "O" takes its own reference on
  // Py_True or Py_False.
  return Py_BuildValue(
      "(iLnnLLLO)", static_cast<int>(index->model()), static_cast<long long>(index->count()),
      static_cast<Py_ssize_t>(index->IndexBytes()), static_cast<Py_ssize_t>(index->RowBytes()),
      static_cast<long long>(index->indexed()), static_cast<long long>(index->chunks()),
      static_cast<long long>(index->tail()), index->tail() >= hv::kTailRows ? Py_True : Py_False);
}

// index_bytes_for(model, rows) -> the memory an index of so many rows takes
PyObject* BytesFor(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("index_bytes_for", nargs, 2)) return nullptr;
  int model;
  long long rows;
  // The model is read as a plain int and checked against the known models below, before it is used
  // as a model.
  if (!ToInt(args[0], &model) || !ToInt64(args[1], &rows)) return nullptr;
  // Refusing a negative row count before the call keeps IndexBytesFor from ever seeing one.
  if (!hv::IsKnownModel(static_cast<hv::Model>(model)) || rows < 0) {
    PyErr_SetString(PyExc_ValueError, "a known model and a row count of at least 0");
    return nullptr;
  }
  // A pure size computation with no frame and no lock release, answered as a Python int.
  return PyLong_FromSize_t(hv::SearchIndex::IndexBytesFor(static_cast<hv::Model>(model), rows));
}

// index_rows(cls, index) -> the Block of its rows
PyObject* Rows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("index_rows", nargs, 2)) return nullptr;
  // The class comes first, so index_rows can make a Block of a Python subclass. The index capsule
  // is checked only when the class is good.
  PyTypeObject* cls = BlockClass(args[0]);
  IndexPtr index = cls ? IndexArg(args[1]) : nullptr;
  if (index == nullptr) return nullptr;
  std::unique_ptr<hv::Block> made;
  {
    CallFrame frame("index_rows", Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status {
      // The rows are computed without the lock and moved into a heap Block that WrapBlock takes
      // over.
      HV_ASSIGN_OR_RETURN(hv::Block rows, index->Rows());
      made = std::make_unique<hv::Block>(std::move(rows));
      return base::OkStatus();
    });
  }
  if (PyErr_Occurred()) return nullptr;
  // Reached only on success, when made holds the rows.
  return WrapBlock(cls, std::move(made));
}

// index_record(index) -> bytes
PyObject* Record(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("index_record", nargs, 1)) return nullptr;
  IndexPtr index = IndexArg(args[0]);
  if (index == nullptr) return nullptr;
  // Filled inside the lock-free frame. It is copied into a bytes object only after success.
  std::string record;
  {
    CallFrame frame("index_record", Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status {
      HV_ASSIGN_OR_RETURN(record, hv::WriteIndexRecord(*index));
      return base::OkStatus();
    });
  }
  if (PyErr_Occurred()) return nullptr;
  // The record may contain zero bytes, so it is passed with its explicit size rather than as a C
  // string.
  return PyBytes_FromStringAndSize(record.data(), static_cast<Py_ssize_t>(record.size()));
}

// index_load(buffer, max_bytes, threads) -> capsule
PyObject* Load(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("index_load", nargs, 3)) return nullptr;
  long long max_bytes;
  int threads;
  // The numbers are read before the buffer is taken, so these early returns have no buffer to
  // release.
  if (!ToInt64(args[1], &max_bytes) || !ToInt(args[2], &threads)) return nullptr;
  Py_buffer buffer;
  // The buffer stays held for the whole lock-free read, which keeps its memory in place while
  // ReadIndexRecord reads it without a copy.
  if (PyObject_GetBuffer(args[0], &buffer, PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  PyObject* out = RunForIndex("index_load", [&] {
    return hv::ReadIndexRecord(static_cast<const uint8_t*>(buffer.buf),
                               static_cast<size_t>(buffer.len), max_bytes, threads);
  });
  // Released whether the read succeeded or not. out is then the capsule, or null with the frame's
  // exception.
  PyBuffer_Release(&buffer);
  return out;
}

}  // namespace

// The table of the search functions. The all-null row at its end marks the end, as CPython method
// tables require.
PyMethodDef kPackageSearch[] = {
    HV_FAST("index_build", Build, "index_build(rows, threads) -> the index of a block's rows."),
    HV_FAST("index_add", Add,
            "index_add(index, rows, threads, later) -> the index with rows behind."),
    HV_FAST("index_settle", Settle, "index_settle(index, threads) -> the index, tail indexed."),
    HV_FAST("index_graft", Graft,
            "index_graft(index, settled) -> the index with a settled one's chunks."),
    HV_FAST("index_remove", Remove,
            "index_remove(index, int64 indices, threads) -> the index without those rows."),
    HV_FAST("index_compact", Compact, "index_compact(index, threads) -> the index rebuilt."),
    HV_FAST("index_topk", TopK,
            "index_topk(index, queries, k, threads) -> (k, int64 indices, int32 scores)."),
    HV_FAST("index_above", Above,
            "index_above(index, queries, threshold, threads) -> (int64 starts, int64 indices, "
            "int32 scores)."),
    HV_FAST(
        "index_info", Info,
        "index_info(index) -> (model, count, index bytes, row bytes, indexed, chunks, tail, due)."),
    HV_FAST("index_bytes_for", BytesFor,
            "index_bytes_for(model, rows) -> bytes of the index of so many rows."),
    HV_FAST("index_rows", Rows, "index_rows(cls, index) -> the Block of its rows."),
    HV_FAST("index_record", Record, "index_record(index) -> bytes: the index's record."),
    HV_FAST("index_load", Load, "index_load(buffer, max_bytes, threads) -> the index of a record."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ext
