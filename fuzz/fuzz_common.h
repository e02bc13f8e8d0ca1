// Helpers shared by the fuzz targets, the corpus generator and the thread
// stress test: a byte reader, fatal checks and the record round trip.
#ifndef HV_FUZZ_FUZZ_COMMON_H_
#define HV_FUZZ_FUZZ_COMMON_H_

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "hv/core/hyper_binary.h"
#include "hv/core/library_init.h"
#include "hv/kinds/composite.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/kinds/learner.h"
#include "hv/kinds/sparkle.h"
#include "hv/records/load_budget.h"
#include "hv/records/reader.h"
#include "hv/records/writer.h"

namespace hv_fuzz {

// Reports a broken property and aborts, so that the fuzzer keeps the input.
[[noreturn]] inline void Fail(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] inline void Fail(const char* file, int line, const char* format, ...) {
  std::fprintf(stderr, "\n*** property violated at %s:%d: ", file, line);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

#define HV_CHECK(cond, ...)                                        \
  do {                                                             \
    if (!(cond)) ::hv_fuzz::Fail(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

// The value of a result that must have succeeded.
template <typename T>
T MustOk(base::StatusOr<T> result, const char* what, const char* file, int line) {
  if (!result.ok()) Fail(file, line, "%s failed: %s", what, result.status().Text().c_str());
  return std::move(result).value();
}
#define HV_MUST(expr) ::hv_fuzz::MustOk((expr), #expr, __FILE__, __LINE__)

inline void InitOrDie() {
  base::Status status = hv::InitLibrary();
  if (!status.ok()) Fail(__FILE__, __LINE__, "InitLibrary: %s", status.Text().c_str());
}

// Reads the fuzzer's bytes front to back; past the end every read gives 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  size_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) << 16 | U16(); }
  uint64_t U64() { return static_cast<uint64_t>(U32()) << 32 | U32(); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  // A small integer in [0, n).
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : U8() % n; }
  // Up to max_len bytes, the length read first.
  std::string Bytes(size_t max_len) {
    size_t n = U8() % (max_len + 1);
    n = std::min(n, remaining());
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }
  // A word of up to max_len symbols, valid UTF-8 (as every name, word and
  // key that reaches the library from Python is).
  std::string Word(size_t max_len) {
    static const char* const kSymbols[] = {"a", "b", "c", "x", "y",        "z",
                                           "0", "1", " ", "_", "\xc3\xa9", "\xf0\x9f\x90\x99"};
    size_t n = U8() % (max_len + 1);
    std::string out;
    for (size_t i = 0; i < n && !empty(); ++i) out += kSymbols[U8() % 12];
    return out;
  }
  std::string Rest() {
    std::string out(reinterpret_cast<const char*>(data_ + pos_), remaining());
    pos_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

inline std::string Hex64(uint64_t v) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%016" PRIx64, v);
  return buffer;
}

// The sparkle of `word` in `domain`; must succeed.
inline hv::HyperBinaryPtr Word(hv::Model m, const std::string& word,
                               const hv::Domain& domain = hv::Domain()) {
  return std::make_shared<hv::Sparkle>(HV_MUST(hv::Sparkle::WithWord(m, domain, word)));
}

// Exercises every text form; none may fail or crash.
inline size_t TouchTexts(const hv::HyperBinary& hb) {
  size_t n = hb.String().size();
  for (hv::ReprOptions opts = 0; opts < 4; ++opts) n += hb.Repr(opts).size();
  return n;
}

// The record of hb, encoded.
inline base::StatusOr<std::string> Encode(const hv::HyperBinary& hb, const base::ContextPtr& ctx) {
  HV_ASSIGN_OR_RETURN(hv::ProtoPtr record, hv::WriteRecord(hb, ctx));
  return hv::MarshalHyperBinaryProto(record.get());
}

// The context the fuzz targets load hostile records in: a load budget of
// 64 MiB keeps every input fast, and refusals of the budget are part of
// what is exercised.
inline base::ContextPtr FuzzLoadContext() {
  static const base::ContextPtr* ctx = [] {
    hv::LoadBudget budget;
    budget.max_bytes = int64_t{64} << 20;
    return new base::ContextPtr(HV_MUST(hv::WithLoadBudget(base::Context::Background(), budget)));
  }();
  return *ctx;
}

// Decodes and loads bytes that the library wrote: must succeed.
inline hv::HyperBinaryPtr DecodeAndLoad(const std::string& bytes) {
  std::unique_ptr<orvane::api::HyperBinaryProto> record =
      HV_MUST(hv::UnmarshalHyperBinaryProto(bytes));
  return HV_MUST(hv::UnloadHyperBinary(base::Context::Background(), record.get()));
}

// Whether an object's record describes it completely. The one exception
// is a learner whose age was set back to 0 after it had absorbed
// something: its record, like that of every learner of age 0, carries
// neither age nor buffer and loads as a fresh learner.
inline bool HasFaithfulRecord(const hv::HyperBinary& hb) {
  if (const auto* learner = dynamic_cast<const hv::Learner*>(&hb)) {
    return learner->Age() != 0 || !learner->has_buffer();
  }
  return true;
}

// The properties of writing an object and loading the record again: the
// record encodes, decodes and loads to an object of the same kind, model,
// stable hash and exponent, and that object writes the same bytes again.
// Returns the loaded object.
// With `names_may_be_invalid`, an object whose names are not UTF-8 may be
// refused by the encoder (nothing is then checked and null is returned).
// An object whose record would pass the largest record written (shared
// parts make that easy) is refused too, and null returned.
inline hv::HyperBinaryPtr CheckRoundTrip(const hv::HyperBinary& hb,
                                         bool names_may_be_invalid = false) {
  auto encoded = Encode(hb, base::Context::Background());
  if (!encoded.ok() && encoded.status().code() == base::Code::kResourceExhausted) {
    HV_CHECK(hv::RecordBytesBound(hb) > hv::kMaxRecordBytes,
             "refused a record within the limit: %s", encoded.status().Text().c_str());
    return nullptr;
  }
  if (!encoded.ok() && names_may_be_invalid &&
      encoded.status().Text().find("UTF-8") != std::string::npos) {
    return nullptr;
  }
  std::string first = HV_MUST(std::move(encoded));
  hv::HyperBinaryPtr loaded = DecodeAndLoad(first);
  HV_CHECK(loaded->StableHash() == hb.StableHash(),
           "round trip changed the hash: %s -> %s (kind %d)", Hex64(hb.StableHash()).c_str(),
           Hex64(loaded->StableHash()).c_str(), static_cast<int>(hb.Hint()));
  HV_CHECK(loaded->Model() == hb.Model(), "round trip changed the model: %d -> %d",
           static_cast<int>(hb.Model()), static_cast<int>(loaded->Model()));
  HV_CHECK(loaded->Hint() == hb.Hint(), "round trip changed the kind: %d -> %d",
           static_cast<int>(hb.Hint()), static_cast<int>(loaded->Hint()));
  HV_CHECK(loaded->Exponent() == hb.Exponent(), "round trip changed the exponent: %d -> %d",
           hb.Exponent(), loaded->Exponent());
  std::string second = HV_MUST(Encode(*loaded, base::Context::Background()));
  hv::HyperBinaryPtr again = DecodeAndLoad(second);
  HV_CHECK(again->StableHash() == hb.StableHash(), "second round trip changed the hash");
  std::string third = HV_MUST(Encode(*again, base::Context::Background()));
  HV_CHECK(second == third, "the record of a loaded object is not stable (%zu vs %zu bytes)",
           second.size(), third.size());
  return loaded;
}

// The wrapped sum of the members' stable hashes (a collection's checksum).
inline uint64_t MemberHashSum(const hv::HyperBinarySet& set) {
  uint64_t sum = 0;
  for (const hv::HyperBinaryPtr& m : set.Members()) sum += m ? m->StableHash() : 0;
  return sum;
}

}  // namespace hv_fuzz

#endif  // HV_FUZZ_FUZZ_COMMON_H_
