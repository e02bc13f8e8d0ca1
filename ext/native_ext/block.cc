// hv._native_ext.Block: the package's block of vectors (hv/batch/block.h), and the
// functions over blocks. A Block object holds its hv::Block (immutable,
// shared by value); its packed bytes are its buffer (read-only bytes).
// Kernels run without the interpreter lock, split over `threads` threads.
#include <cstring>
#include <vector>

#include "ext/bridge/arguments.h"
#include "ext/bridge/containers.h"
#include "ext/native_ext/native_ext.h"
#include "ext/native_ext/run.h"
#include "hv/batch/block.h"
#include "hv/batch/block_ops.h"
#include "hv/batch/block_record.h"
#include "hv/batch/encode_rows.h"

namespace ext {

namespace {

// The Python object of a block: a pointer to an hv::Block owned by the object, and the slot for
// weak references. tp_alloc zero-fills the object, so `block` stays null until WrapBlock stores
// one; every reader checks for null before using it.
struct BlockObject {
  PyObject ob_base;  // PyObject_HEAD
  hv::Block* block;  // null until made
  PyObject* weakrefs;
};

// Deletes the owned block and nulls the pointer so that a second release, or a read after it, sees
// no block rather than freed memory.
void ReleaseBlock(BlockObject* object) {
  delete object->block;
  object->block = nullptr;
}

// The buffer protocol: the packed bytes, read-only.
int BlockGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  // A block object whose block was never stored still answers the buffer protocol, as an empty
  // read-only buffer, instead of raising.
  const hv::Block* block = reinterpret_cast<BlockObject*>(self)->block;
  // One static byte gives PyBuffer_FillInfo a real address for zero-length views, both when there
  // is no block and when the block has no data (an empty block has no buffer).
  static uint8_t nothing = 0;
  if (block == nullptr) {
    // PyBuffer_FillInfo sets view->obj to self with a new reference, so the object, and with it
    // the block's bytes, outlive every view taken from it. It also raises BufferError when a
    // writable buffer is asked for, because readonly is 1.
    return PyBuffer_FillInfo(view, self, &nothing, 0, /*readonly=*/1, flags);
  }
  // data() may be null for a block with no rows; the static byte stands in so the view's pointer
  // is never null.
  void* data = const_cast<uint8_t*>(block->data() ? block->data() : &nothing);
  return PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(block->size_bytes()),
                           /*readonly=*/1, flags);
}

// Only getbuffer is given; with no release function there is nothing to undo per view beyond the
// reference FillInfo took.
PyBufferProcs kBlockBuffer = {BlockGetBuffer, nullptr};

// HeldType builds the type with ReleaseBlock as the step that frees the held block; the buffer
// slot is set afterwards so memoryview, bytes and numpy can read a block's packed rows directly.
PyTypeObject BlockType = [] {
  PyTypeObject type = HeldType<BlockObject, ReleaseBlock>(
      "hv._native_ext.Block", "Vectors of one model in one buffer of packed rows.");
  type.tp_as_buffer = &kBlockBuffer;
  return type;
}();

}  // namespace

// Accepts the Block type and its subclasses, but only once a block has been stored. Both a wrong
// type and an empty object give the same TypeError naming `what`, so callers need only test for
// null.
const hv::Block* BlockArg(PyObject* object, const char* what) {
  if (PyObject_TypeCheck(object, &BlockType)) {
    const hv::Block* block = reinterpret_cast<BlockObject*>(object)->block;
    if (block != nullptr) return block;
  }
  PyErr_Format(PyExc_TypeError, "%s must be a hv.Block, not %.100s", what,
               Py_TYPE(object)->tp_name);
  return nullptr;
}

// Takes ownership of `block`. If tp_alloc fails, the unique_ptr still owns the block and frees it
// on return; on success release() hands it to the object, which frees it through ReleaseBlock.
PyObject* WrapBlock(PyTypeObject* cls, std::unique_ptr<hv::Block> block) {
  PyObject* object = cls->tp_alloc(cls, 0);
  if (object == nullptr) return nullptr;
  reinterpret_cast<BlockObject*>(object)->block = block.release();
  return object;
}

// Checks that `cls` is Block or a subclass of it, so that the constructors below can build
// instances of a Python subclass; null with an exception set otherwise.
PyTypeObject* BlockClass(PyObject* cls) { return SubclassArg(cls, &BlockType); }

namespace {

// Runs `make` (answering StatusOr<hv::Block>) in a frame of the package and
// answers a new object of class `cls` holding the block.
template <typename Make>
PyObject* RunForBlock(const char* function, PyTypeObject* cls, Make&& make) {
  // Filled only when make() succeeds. On failure it stays null and is never wrapped, because the
  // frame has set a Python exception by then.
  std::unique_ptr<hv::Block> made;
  {
    // Gil::kRelease: make() runs without the interpreter lock, so the lambdas given here read only
    // C++ values and buffers acquired beforehand, never Python objects.
    CallFrame frame(function, Gil::kRelease, Errors::kPackage);
    // HV_ASSIGN_OR_RETURN hands a failed status straight back to the frame, which turns it into
    // the package's exception (Errors::kPackage) once the frame closes.
    frame.Invoke<Nothing>([&]() -> base::Status {
      HV_ASSIGN_OR_RETURN(hv::Block block, make());
      made = std::make_unique<hv::Block>(std::move(block));
      return base::OkStatus();
    });
  }
  // The error check comes after the frame's scope ends, because the exception is raised as the
  // frame closes and the lock is held again.
  if (PyErr_Occurred()) return nullptr;
  return WrapBlock(cls, std::move(made));
}

// Any int is accepted and cast to hv::Model; no range check is made here, unlike accessors.cc,
// which checks with IsKnownModel.
bool ModelArg(PyObject* object, hv::Model* model) {
  int number;
  if (!ToInt(object, &number)) return false;
  *model = static_cast<hv::Model>(number);
  return true;
}

// Takes the thread count as a plain int and passes it unchanged to the kernels.
bool ThreadsArg(PyObject* object, int* threads) { return ToInt(object, threads); }

// block_from_vectors(cls, vectors)
PyObject* FromVectors(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_from_vectors", nargs, 2)) return nullptr;
  // A cls failure is checked together with the rows below; VectorsArg is not reached when cls is
  // null, thanks to short-circuit evaluation.
  PyTypeObject* cls = BlockClass(args[0]);
  std::vector<hv::HyperBinaryPtr> rows;
  if (cls == nullptr || !VectorsArg(args[1], "each row", &rows)) return nullptr;
  return RunForBlock("block_from_vectors", cls, [&] { return hv::Block::FromVectors(rows); });
}

// block_from_packed(cls, model, count, buffer): a copy of the bytes
PyObject* FromPacked(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_from_packed", nargs, 4)) return nullptr;
  PyTypeObject* cls = BlockClass(args[0]);
  hv::Model model;
  long long count;
  if (cls == nullptr || !ModelArg(args[1], &model) || !ToInt64(args[2], &count)) return nullptr;
  Py_buffer buffer;
  // The buffer must be C-contiguous, because its bytes are read as one flat span of buffer.len
  // bytes.
  if (PyObject_GetBuffer(args[3], &buffer, PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  // The Python buffer is held for the whole frame, because the block is built from its bytes while
  // the interpreter lock is released. It is released only after the frame closes.
  PyObject* out = RunForBlock("block_from_packed", cls, [&] {
    return hv::Block::FromPacked(model, count, static_cast<const uint8_t*>(buffer.buf),
                                 static_cast<size_t>(buffer.len));
  });
  PyBuffer_Release(&buffer);
  return out;
}

// block_from_offsets(cls, model, count, buffer of native uint16 or uint32)
PyObject* FromOffsets(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_from_offsets", nargs, 4)) return nullptr;
  PyTypeObject* cls = BlockClass(args[0]);
  hv::Model model;
  long long count;
  if (cls == nullptr || !ModelArg(args[1], &model) || !ToInt64(args[2], &count)) return nullptr;
  Py_buffer buffer;
  if (PyObject_GetBuffer(args[3], &buffer, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  // A buffer that gives no format is treated as bytes ("B"), which matches neither accepted width
  // and so ends in the ValueError below.
  const char* format = buffer.format != nullptr ? buffer.format : "B";
  // Drops one leading native or little-endian order mark, so "H", "=H", "<H" and "@H" are all
  // taken as uint16. A ">" mark is not stripped, so big-endian data is rejected.
  if (*format == '=' || *format == '<' || *format == '@') ++format;
  PyObject* out = nullptr;
  // The item count passed on is bytes divided by item width: a 4096-byte uint16 buffer gives 2048
  // offsets.
  if (buffer.itemsize == 2 && (std::strcmp(format, "H") == 0)) {
    out = RunForBlock("block_from_offsets", cls, [&] {
      return hv::Block::FromOffsets(model, count, static_cast<const uint16_t*>(buffer.buf),
                                    static_cast<size_t>(buffer.len) / 2);
    });
  } else if (buffer.itemsize == 4 && (std::strcmp(format, "I") == 0)) {
    out = RunForBlock("block_from_offsets", cls, [&] {
      return hv::Block::FromOffsets(model, count, static_cast<const uint32_t*>(buffer.buf),
                                    static_cast<size_t>(buffer.len) / 4);
    });
  } else {
    // `out` stays null on this path, so the shared release below still runs and the function
    // returns null with the ValueError set.
    PyErr_SetString(PyExc_ValueError, "offsets must be native uint16 or uint32 values");
  }
  // Reached on every path after the buffer was acquired, whether the call succeeded or failed.
  PyBuffer_Release(&buffer);
  return out;
}

// block_info(b) -> (model, count, row bytes)
PyObject* Info(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // args[0] is read only when exactly one argument was given. Otherwise `block` is null and
  // ArgCount raises the count error on the next line.
  const hv::Block* block = nargs == 1 ? BlockArg(args[0], "the block") : nullptr;
  if (!ArgCount("block_info", nargs, 1) || block == nullptr) return nullptr;
  // Format "(iLn)": int model, long long count, Py_ssize_t row size in bytes.
  return Py_BuildValue("(iLn)", static_cast<int>(block->model()),
                       static_cast<long long>(block->count()),
                       static_cast<Py_ssize_t>(block->row_bytes()));
}

// block_row(b, i) -> SparseSegmented
PyObject* Row(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_row", nargs, 2)) return nullptr;
  const hv::Block* block = BlockArg(args[0], "the block");
  long long i;
  if (block == nullptr || !ToInt64(args[1], &i)) return nullptr;
  // Gil::kHold: fetching one row is done with the interpreter lock held. The row is copied into a
  // new SparseSegmented that does not depend on the block object.
  return RunForVector("block_row", Gil::kHold, [&]() -> base::StatusOr<hv::HyperBinaryPtr> {
    HV_ASSIGN_OR_RETURN(hv::SparseSegmented row, block->Row(i));
    return hv::HyperBinaryPtr(std::make_shared<hv::SparseSegmented>(std::move(row)));
  });
}

// block_slice(b, start, stop) -> Block
PyObject* Slice(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_slice", nargs, 3)) return nullptr;
  const hv::Block* block = BlockArg(args[0], "the block");
  long long start, stop;
  if (block == nullptr || !ToInt64(args[1], &start) || !ToInt64(args[2], &stop)) return nullptr;
  // Py_TYPE(args[0]) makes the slice an instance of the input's own class, so subclasses survive
  // slicing. Start and stop go to hv::Block::Slice unchanged.
  return RunForBlock("block_slice", Py_TYPE(args[0]), [&] { return block->Slice(start, stop); });
}

// block_take(b, indices buffer of native int64) -> Block
PyObject* Take(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_take", nargs, 2)) return nullptr;
  const hv::Block* block = BlockArg(args[0], "the block");
  if (block == nullptr) return nullptr;
  Py_buffer buffer;
  // PyBUF_FORMAT is requested, but only the item width is checked: any 8-byte item is copied as
  // native int64.
  if (PyObject_GetBuffer(args[1], &buffer, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  std::vector<int64_t> indices;
  // A zero-length buffer leaves `indices` empty, and Take is still called, with no indices.
  if (buffer.itemsize == 8 && buffer.len > 0) {
    // The indices are copied out before the buffer is released, so the frame that runs without the
    // interpreter lock holds no Python buffer.
    indices.resize(static_cast<size_t>(buffer.len) / 8);
    std::memcpy(indices.data(), buffer.buf, static_cast<size_t>(buffer.len));
  }
  const bool ok = buffer.itemsize == 8;
  PyBuffer_Release(&buffer);
  if (!ok) {
    PyErr_SetString(PyExc_ValueError, "indices must be native int64 values");
    return nullptr;
  }
  return RunForBlock("block_take", Py_TYPE(args[0]), [&] { return block->Take(indices); });
}

// block_concat(a, b) -> Block
PyObject* ConcatBlocks(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_concat", nargs, 2)) return nullptr;
  const hv::Block* a = BlockArg(args[0], "the first block");
  // The second block is looked up only when the first was valid, so at most one TypeError is set.
  const hv::Block* b = a ? BlockArg(args[1], "the second block") : nullptr;
  if (b == nullptr) return nullptr;
  // The result takes the class of the first argument.
  return RunForBlock("block_concat", Py_TYPE(args[0]), [&] { return hv::Concat(*a, *b); });
}

// block_append(a, b) -> Block: a's rows then b's, in room behind a's rows
// where a's buffer has some (hv::Block::Append)
PyObject* AppendBlocks(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_append", nargs, 2)) return nullptr;
  const hv::Block* a = BlockArg(args[0], "the block");
  const hv::Block* b = a ? BlockArg(args[1], "the rows to append") : nullptr;
  if (b == nullptr) return nullptr;
  // The lambda captures `a` and `b` by reference; both point into objects held by the caller's
  // arguments, which stay alive for the call.
  return RunForBlock("block_append", Py_TYPE(args[0]), [&] { return a->Append(*b); });
}

// block_offsets(b) -> PackedView of count x segments offsets: the packed
// bytes for 8-bit ("B") and 16-bit (">H") layouts, else unpacked ("H")
PyObject* Offsets(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_offsets", nargs, 1)) return nullptr;
  const hv::Block* block = BlockArg(args[0], "the block");
  if (block == nullptr) return nullptr;
  const hv::Model model = block->model();
  // One item per segment of each row. For example, 3 rows of a model with 1024 segments give 3072
  // items, which is 6144 bytes in the 16-bit layout.
  const Py_ssize_t items = static_cast<Py_ssize_t>(block->count()) * hv::Cardinality(model);
  const int bits = hv::SparsityOffset(model);
  // The format depends on the model only, so that an empty block's offsets
  // have the dtype of any other block of its model. An empty block has no
  // buffer; its view gets one byte of its own to point at.
  if (bits == 8 || bits == 16) {
    const char* format = bits == 8 ? "B" : ">H";
    // The view shares the block's own packed bytes rather than copying them. For 16-bit it uses
    // big-endian ">H" with an item size of 2.
    if (block->count() > 0) return NewTypedView(block->bytes(), items, bits / 8, format);
    uint8_t* nothing;
    // A fresh one-byte allocation gives an empty block's view a valid pointer while its count
    // stays 0.
    return NewTypedView(hv::NewPackedBytes(1, &nothing), 0, bits / 8, format);
  }
  uint8_t* data;
  // Two bytes per unpacked offset, plus one byte so that the allocation is never zero-sized when
  // the block has no rows.
  hv::PackedBytes unpacked = hv::NewPackedBytes(static_cast<size_t>(items) * 2 + 1, &data);
  // The unpacking loop runs without the interpreter lock. The block stays alive because the caller
  // holds args[0].
  Py_BEGIN_ALLOW_THREADS;
  {
    base::ForkGuard guard;  // as in a frame: library work without the interpreter lock
    auto* out = reinterpret_cast<uint16_t*>(data);
    for (int64_t r = 0; r < block->count(); ++r) {
      // Row r's offsets land at r times the number of segments in the flat output, so the view
      // reads as count rows of Cardinality(model) uint16 values, row-major.
      hv::UnpackOffsets(model, block->RowData(r), out + r * hv::Cardinality(model));
    }
  }
  Py_END_ALLOW_THREADS;
  return NewTypedView(std::move(unpacked), items, 2, "H");
}

// block_overlaps(rows, queries, threads) -> PackedView of int32, queries x rows
PyObject* Overlaps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_overlaps", nargs, 3)) return nullptr;
  const hv::Block* rows = BlockArg(args[0], "the block");
  // The queries block is looked up only when the rows block was valid.
  const hv::Block* queries = rows ? BlockArg(args[1], "the queries") : nullptr;
  int threads;
  if (queries == nullptr || !ThreadsArg(args[2], &threads)) return nullptr;
  std::vector<int32_t> result;
  {
    CallFrame frame("block_overlaps", Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status {
      // The kernel returns one int32 score for each pair of query and row, laid out queries by
      // rows.
      HV_ASSIGN_OR_RETURN(result, hv::Overlaps(*rows, *queries, threads));
      return base::OkStatus();
    });
  }
  if (PyErr_Occurred()) return nullptr;
  // ResultView takes over the vector, and "i" gives numpy an int32 dtype.
  return ResultView(std::move(result), "i");
}

// block_topk(rows, queries, k, threads) -> (k, indices int64 view, scores int32 view)
PyObject* TopK(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_topk", nargs, 4)) return nullptr;
  const hv::Block* rows = BlockArg(args[0], "the block");
  const hv::Block* queries = rows ? BlockArg(args[1], "the queries") : nullptr;
  int k, threads;
  // Short-circuit order: k and threads are converted only when both blocks are valid.
  if (queries == nullptr || !ToInt(args[2], &k) || !ThreadsArg(args[3], &threads)) return nullptr;
  hv::TopKResult result;
  {
    CallFrame frame("block_topk", Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status {
      // result.k is reported back separately in the tuple, alongside the indices and scores.
      HV_ASSIGN_OR_RETURN(result, hv::TopK(*rows, *queries, k, threads));
      return base::OkStatus();
    });
  }
  if (PyErr_Occurred()) return nullptr;
  return TopKTuple(std::move(result));
}

// block_bind(a, b, threads): b a block (row by row) or a vector (each row)
PyObject* BindBlock(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_bind", nargs, 3)) return nullptr;
  const hv::Block* a = BlockArg(args[0], "the block");
  int threads;
  if (a == nullptr || !ThreadsArg(args[2], &threads)) return nullptr;
  // A Block, or any subclass of it, binds row by row against the other block. Any other object
  // must be a vector, which is bound to every row.
  if (PyObject_TypeCheck(args[1], &BlockType)) {
    const hv::Block* b = BlockArg(args[1], "the other block");
    if (b == nullptr) return nullptr;
    return RunForBlock("block_bind", Py_TYPE(args[0]),
                       [&] { return hv::BindRows(*a, *b, threads); });
  }
  // The vector's Core() is a snapshot of it, so the binding kernel works on fixed offsets even if
  // the vector is a learner that changes later.
  std::shared_ptr<hv::HyperBinary> v = VectorArg(args[1], "the operand");
  if (v == nullptr) return nullptr;
  // The result takes the class of the block argument, not of the operand.
  return RunForBlock("block_bind", Py_TYPE(args[0]),
                     [&] { return hv::BindRows(*a, v->Core(), threads); });
}

// block_power(a, p, threads) -> every row raised to p
PyObject* PowerBlock(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_power", nargs, 3)) return nullptr;
  const hv::Block* a = BlockArg(args[0], "the block");
  int p, threads;
  if (a == nullptr || !ToInt(args[1], &p) || !ThreadsArg(args[2], &threads)) return nullptr;
  // The power p goes unchanged to hv::PowerRows, which raises every row to p.
  return RunForBlock("block_power", Py_TYPE(args[0]),
                     [&] { return hv::PowerRows(*a, p, threads); });
}

// block_sparkles(cls, model, domain name, domain id, words, threads) ->
// the block whose row i is the sparkle of words[i] in the domain
PyObject* Sparkles(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_sparkles", nargs, 6)) return nullptr;
  PyTypeObject* cls = BlockClass(args[0]);
  hv::Model model;
  unsigned long long domain_id;
  int threads;
  if (cls == nullptr || !ModelArg(args[1], &model) || !ToUint64(args[3], &domain_id) ||
      !ThreadsArg(args[5], &threads)) {
    return nullptr;
  }
  Py_ssize_t name_size;
  // The str check comes first, so a non-str name gets the package's TypeError rather than one from
  // PyUnicode_AsUTF8AndSize.
  const char* name =
      PyUnicode_Check(args[2]) ? PyUnicode_AsUTF8AndSize(args[2], &name_size) : nullptr;
  if (name == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a domain name must be a str");
    return nullptr;
  }
  // A non-empty name picks the domain by name and ignores the id; only an empty name makes the id
  // count.
  const hv::Domain domain =
      name_size > 0 ? hv::Domain::ByName(std::string(name, static_cast<size_t>(name_size)))
                    : hv::Domain::ByID(domain_id);
  // The words are turned into pod seeds here, with the interpreter lock held, because they are
  // Python objects; the frame then sees only a vector of uint64 seeds.
  PyObject* items = PySequence_Fast(args[4], "the words must be a sequence of str");
  if (items == nullptr) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  std::vector<uint64_t> seeds;
  seeds.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items, i);
    Py_ssize_t size;
    const char* word = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    // Each word must be a str with no embedded NUL. A failure already raised by
    // PyUnicode_AsUTF8AndSize is kept, and is not replaced by a new one.
    if (word == nullptr || std::memchr(word, 0, static_cast<size_t>(size)) != nullptr) {
      if (!PyErr_Occurred()) {
        // "%.0s" prints nothing but still uses up the type-name argument, so both message formats
        // take the same (index, name) arguments.
        PyErr_Format(word == nullptr ? PyExc_TypeError : PyExc_ValueError,
                     word == nullptr ? "word %zd must be a str, not %.100s"
                                     : "word %zd contains a NUL character%.0s",
                     i, Py_TYPE(item)->tp_name);
      }
      // The fast sequence is released on each exit path, error or not.
      Py_DECREF(items);
      return nullptr;
    }
    // Row i of the result takes the seed of words[i] as hv::Pod::ByWord computes it, so the row
    // order follows the order of the words.
    seeds.push_back(hv::Pod::ByWord(std::string(word, static_cast<size_t>(size))).Seed());
  }
  Py_DECREF(items);
  return RunForBlock("block_sparkles", cls,
                     [&] { return hv::SparkleRows(model, domain.ID(), seeds, threads); });
}

// A str argument as UTF-8; false with TypeError set.
bool TextArg(PyObject* object, const char* what, std::string* out) {
  // The PyUnicode_Check guard gives a uniform TypeError naming `what` for non-str values.
  Py_ssize_t size;
  const char* text = PyUnicode_Check(object) ? PyUnicode_AsUTF8AndSize(object, &size) : nullptr;
  if (text == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError, "%s must be a str, not %.100s", what, Py_TYPE(object)->tp_name);
    }
    return false;
  }
  // assign() with an explicit size keeps any embedded NUL characters. This helper does not reject
  // them, unlike the per-word check in Sparkles.
  out->assign(text, static_cast<size_t>(size));
  return true;
}

// A domain from (name, id): by name when the name is not empty.
hv::Domain DomainOf(const std::string& name, unsigned long long id) {
  // The same rule as in Sparkles: the name wins whenever it is non-empty.
  return name.empty() ? hv::Domain::ByID(id) : hv::Domain::ByName(name);
}

// A sequence of sequences of str; false with an exception set.
bool TableArg(PyObject* object, std::vector<std::vector<std::string>>* out) {
  PyObject* rows = PySequence_Fast(object, "the rows must be a sequence of sequences of str");
  if (rows == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows);
  // `out` is sized to the number of rows up front. On an error it is left partly filled, and
  // callers then discard it.
  out->resize(static_cast<size_t>(n));
  bool ok = true;
  // Stops at the first failure, and keeps the exception from that first failure.
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    PyObject* row =
        PySequence_Fast(PySequence_Fast_GET_ITEM(rows, i), "each row must be a sequence of str");
    // A null row ends both loops. Py_XDECREF then allows for the null, and the inner loop never
    // reads its size.
    ok = row != nullptr;
    std::vector<std::string>& cells = (*out)[static_cast<size_t>(i)];
    for (Py_ssize_t j = 0; ok && j < PySequence_Fast_GET_SIZE(row); ++j) {
      // A blank cell is added before conversion, so that TextArg can write into it in place.
      cells.emplace_back();
      ok = TextArg(PySequence_Fast_GET_ITEM(row, j), "each label", &cells.back());
    }
    Py_XDECREF(row);
  }
  Py_DECREF(rows);
  return ok;
}

// block_sequences(cls, model, domain name, domain id, rows, words domain
// name, words domain id, threads) -> the block of the rows' sequences
PyObject* Sequences(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_sequences", nargs, 8)) return nullptr;
  PyTypeObject* cls = BlockClass(args[0]);
  hv::Model model;
  unsigned long long domain_id, words_id;
  int threads;
  std::string domain_name, words_name;
  std::vector<std::vector<std::string>> words;
  // Arguments are checked in order, and the first failure stops the rest through short-circuit
  // evaluation. The rows table is converted before the words domain name is read.
  if (cls == nullptr || !ModelArg(args[1], &model) ||
      !TextArg(args[2], "a domain name", &domain_name) || !ToUint64(args[3], &domain_id) ||
      !TableArg(args[4], &words) || !TextArg(args[5], "a domain name", &words_name) ||
      !ToUint64(args[6], &words_id) || !ThreadsArg(args[7], &threads)) {
    return nullptr;
  }
  // Both domains are resolved with the interpreter lock still held, before the frame releases it.
  const hv::Domain domain = DomainOf(domain_name, domain_id);
  const hv::Domain words_domain = DomainOf(words_name, words_id);
  return RunForBlock("block_sequences", cls,
                     [&] { return hv::SequenceRows(model, domain, words, words_domain, threads); });
}

// block_records(cls, model, domain name, domain id, keys, rows, values
// domain name, values domain id, threads) -> the block of the octopuses
// (key/value vectors), one of each row's labels under the keys
PyObject* OctopusRows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_records", nargs, 9)) return nullptr;
  PyTypeObject* cls = BlockClass(args[0]);
  hv::Model model;
  unsigned long long domain_id, values_id;
  int threads;
  std::string domain_name, values_name;
  // The scalar arguments are checked first. The keys (args[4]) and the label table (args[5]) are
  // converted only after these succeed.
  if (cls == nullptr || !ModelArg(args[1], &model) ||
      !TextArg(args[2], "a domain name", &domain_name) || !ToUint64(args[3], &domain_id) ||
      !TextArg(args[6], "a domain name", &values_name) || !ToUint64(args[7], &values_id) ||
      !ThreadsArg(args[8], &threads)) {
    return nullptr;
  }
  std::vector<std::string> keys;
  PyObject* key_items = PySequence_Fast(args[4], "the keys must be a sequence of str");
  if (key_items == nullptr) return nullptr;
  // Each key must be a str. The first key that is not ends the call with its TypeError.
  for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(key_items); ++j) {
    keys.emplace_back();
    if (!TextArg(PySequence_Fast_GET_ITEM(key_items, j), "each key", &keys.back())) {
      Py_DECREF(key_items);
      return nullptr;
    }
  }
  Py_DECREF(key_items);
  std::vector<std::vector<std::string>> labels;
  if (!TableArg(args[5], &labels)) return nullptr;
  const hv::Domain domain = DomainOf(domain_name, domain_id);
  const hv::Domain values_domain = DomainOf(values_name, values_id);
  return RunForBlock("block_records", cls, [&] {
    // hv::Pod() is passed as the pod of every octopus, so the caller cannot choose it. Labels are
    // matched to keys by position within each row.
    return hv::OctopusRows(model, domain, hv::Pod(), keys, labels, values_domain, threads);
  });
}

// block_record(b) -> bytes: the block's record
PyObject* Record(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // The same guarded read of args[0] as in Info, so that no argument is read when none was given.
  const hv::Block* block = nargs == 1 ? BlockArg(args[0], "the block") : nullptr;
  if (!ArgCount("block_record", nargs, 1) || block == nullptr) return nullptr;
  std::string record;
  Py_BEGIN_ALLOW_THREADS;
  {
    base::ForkGuard guard;  // as in a frame: library work without the interpreter lock
    // Serialising a large block happens outside the interpreter lock. ForkGuard covers the library
    // work just as a call frame would.
    record = hv::WriteBlockRecord(*block);
  }
  Py_END_ALLOW_THREADS;
  // The returned bytes are a copy of the record string.
  return PyBytes_FromStringAndSize(record.data(), static_cast<Py_ssize_t>(record.size()));
}

// block_load(cls, buffer, max_bytes) -> the block a record holds
PyObject* Load(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("block_load", nargs, 3)) return nullptr;
  PyTypeObject* cls = BlockClass(args[0]);
  long long max_bytes;
  if (cls == nullptr || !ToInt64(args[2], &max_bytes)) return nullptr;
  Py_buffer buffer;
  // The record's bytes stay pinned until after the frame. max_bytes goes to ReadBlockRecord
  // unchanged.
  if (PyObject_GetBuffer(args[1], &buffer, PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  PyObject* out = RunForBlock("block_load", cls, [&] {
    return hv::ReadBlockRecord(static_cast<const uint8_t*>(buffer.buf),
                               static_cast<size_t>(buffer.len), max_bytes);
  });
  PyBuffer_Release(&buffer);
  return out;
}

}  // namespace

PyObject* TopKTuple(hv::TopKResult&& result) {
  // "q" gives numpy int64 indices. Scores are built only if the indices view was made.
  PyObject* indices = ResultView(std::move(result.indices), "q");
  PyObject* scores = indices ? ResultView(std::move(result.scores), "i") : nullptr;
  if (scores == nullptr) {
    // Py_XDECREF because `indices` may itself be the failure. When it succeeded, this drops it so
    // that it does not leak when scores fail.
    Py_XDECREF(indices);
    return nullptr;
  }
  // "N" hands both views' references to the tuple, so no extra decrefs are needed on success.
  return Py_BuildValue("(LNN)", static_cast<long long>(result.k), indices, scores);
}

// Unlike BlockArg, this sets no exception: it returns null both for objects that are not blocks
// and for block objects with no block yet.
const hv::Block* BlockOf(PyObject* object) {
  if (!PyObject_TypeCheck(object, &BlockType)) return nullptr;
  return reinterpret_cast<BlockObject*>(object)->block;
}

// Adds the type under the name "Block" on the given module, using AddType.
bool AddBlockType(PyObject* module) { return AddType(module, "Block", &BlockType); }

// The method table for the block functions. The constructors take the class first, while the
// operations take an existing block and give their result that block's class.
PyMethodDef kPackageBlocks[] = {
    HV_FAST("block_from_vectors", FromVectors, "block_from_vectors(cls, vectors) -> Block."),
    HV_FAST("block_from_packed", FromPacked,
            "block_from_packed(cls, model, count, buffer) -> Block."),
    HV_FAST("block_from_offsets", FromOffsets,
            "block_from_offsets(cls, model, count, uint16 or uint32 buffer) -> Block."),
    HV_FAST("block_info", Info, "block_info(b) -> (model, count, row bytes)."),
    HV_FAST("block_row", Row, "block_row(b, i) -> SparseSegmented: row i."),
    HV_FAST("block_slice", Slice, "block_slice(b, start, stop) -> Block."),
    HV_FAST("block_take", Take, "block_take(b, int64 indices) -> Block."),
    HV_FAST("block_concat", ConcatBlocks, "block_concat(a, b) -> Block."),
    HV_FAST("block_append", AppendBlocks,
            "block_append(a, b) -> Block: a's rows then b's, sharing room behind a's rows."),
    HV_FAST("block_offsets", Offsets, "block_offsets(b) -> PackedView of every row's offsets."),
    HV_FAST("block_overlaps", Overlaps,
            "block_overlaps(rows, queries, threads) -> PackedView of int32, queries x rows."),
    HV_FAST("block_topk", TopK,
            "block_topk(rows, queries, k, threads) -> (k, int64 indices, int32 scores)."),
    HV_FAST("block_bind", BindBlock, "block_bind(a, b, threads) -> Block: rows bound."),
    HV_FAST("block_power", PowerBlock, "block_power(a, p, threads) -> Block: rows raised to p."),
    HV_FAST("block_records", OctopusRows,
            "block_records(cls, model, domain name, domain id, keys, rows, values domain name, "
            "values domain id, threads) -> Block."),
    HV_FAST("block_record", Record, "block_record(b) -> bytes: the block's record."),
    HV_FAST("block_load", Load, "block_load(cls, buffer, max_bytes) -> the block of a record."),
    HV_FAST("block_sequences", Sequences,
            "block_sequences(cls, model, domain name, domain id, rows, words domain name, "
            "words domain id, threads) -> Block."),
    HV_FAST("block_sparkles", Sparkles,
            "block_sparkles(cls, model, domain name, domain id, words, threads) -> Block."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ext
