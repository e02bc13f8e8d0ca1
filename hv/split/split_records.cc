// The three forms, all integers little-endian; S is the model's segment
// count, R its packed row size (OffsetsTotalByte), W = S / 64 mask words.
// Every form ends with the XXH64 (seed 0) of every byte before it, as the
// counting record does: a bit flipped on the way between two workers is
// refused when the form is read, before any field is believed.
//
// Bundle plan (T = 24 + 4S):
//   offset  size   field
//   0       8      magic "\0hvplan2" (the last byte is the format)
//   8       1      model (1 to 5)
//   9       7      zero
//   16      8      member count
//   24      4 S    winner of each segment (the count for none)
//   T       8      XXH64 (seed 0) of bytes [0, T)
//
// Partial bundle (T = 24 + 8W + R):
//   0       8      magic "\0hvpart2"
//   8       1      model
//   9       7      zero
//   16      8      plan key
//   24      8 W    owned segments, one bit each
//   24+8W   R      packed offsets (zeros where not owned)
//   T       8      XXH64 (seed 0) of bytes [0, T)
//
// Learner part (T = 80 + 8W + R):
//   0       8      magic "\0hvlrnp2"
//   8       1      model
//   9       7      zero
//   16      16     origin stream state, high then low
//   32      4      origin age
//   36      4      start age
//   40      8      first observation
//   48      8      end observation
//   56      4      age at the end
//   60      4      zero
//   64      16     stream state at the end, high then low
//   80      8 W    touched segments, one bit each
//   80+8W   R      packed offsets (zeros where not touched)
//   T       8      XXH64 (seed 0) of bytes [0, T)
//
// Format 1 was the same without the checksum. The forms live only between
// the workers of one computation, all running one version, so format 1 is
// not read: it is named in the error, so that a mix of versions shows as
// such rather than as damage.
//
// A form is read in this order: the magic and format; the length that the
// model byte implies (when it names a model); the checksum; then the
// fields. So a flipped bit anywhere past the magic reads as damage, and
// the fields' own checks guard only against forms sealed by a writer that
// is not the library's.
#include "hv/split/split_records.h"

#include <xxhash.h>

#include <cinttypes>
#include <cstring>
#include <vector>

#include "hv/core/sparse_segmented.h"
#include "hv/split/segment_mask.h"

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

constexpr char kFormat = '2';
constexpr size_t kHeaderBytes = 16;
constexpr size_t kChecksumBytes = 8;

// What tells one kind of form from another: its magic (format byte
// aside), its name in errors, the size of its fixed fields and what
// follows them: a winner per segment, or a mask and a packed row.
struct Kind {
  char magic[7];
  const char* name;
  size_t fixed;
  bool winners;
};

constexpr Kind kPlan = {{'\0', 'h', 'v', 'p', 'l', 'a', 'n'}, "bundle plan", 24, true};
constexpr Kind kPartial = {{'\0', 'h', 'v', 'p', 'a', 'r', 't'}, "partial bundle", 24, false};
constexpr Kind kLearner = {{'\0', 'h', 'v', 'l', 'r', 'n', 'p'}, "learner part", 80, false};

// The size of a form of `kind` and a known `model`, checksum included.
size_t FormSize(const Kind& kind, hv::Model model) {
  const auto segments = static_cast<size_t>(Cardinality(model));
  const size_t body = kind.winners
                          ? 4 * segments
                          : 8 * MaskWords(model) + static_cast<size_t>(OffsetsTotalByte(model));
  return kind.fixed + body + kChecksumBytes;
}

void PutN(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t GetN(const char* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(p[i]);
  return value;
}

std::string Header(const Kind& kind, hv::Model model, size_t reserve) {
  std::string out;
  out.reserve(reserve);
  out.append(kind.magic, sizeof kind.magic);
  out.push_back(kFormat);
  PutN(out, static_cast<uint64_t>(model), 1);
  PutN(out, 0, 7);
  return out;
}

// Appends the checksum of everything written before it.
std::string Sealed(std::string out) {
  PutN(out, XXH64(out.data(), out.size(), 0), 8);
  return out;
}

bool AllZeroBytes(std::string_view form, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (form[i] != 0) return false;
  }
  return true;
}

// The model of a form of `kind` whose magic, format, length and checksum
// hold; the form's own fields are left to the caller.
StatusOr<hv::Model> OpenForm(std::string_view form, const Kind& kind) {
  if (form.size() < 8 || std::memcmp(form.data(), kind.magic, sizeof kind.magic) != 0) {
    return HV_FAILED_PRECONDITION("not a %s?", kind.name);
  }
  if (form[7] == '1') {
    return HV_FAILED_PRECONDITION(
        "%s of format 1, written by an earlier version: this version reads format %c only "
        "(every worker must run the same version)?",
        kind.name, kFormat);
  }
  if (form[7] != kFormat) return HV_FAILED_PRECONDITION("not a %s?", kind.name);
  if (form.size() < kHeaderBytes + kChecksumBytes) {
    return HV_FAILED_PRECONDITION("damaged %s: cut short at %zu bytes?", kind.name, form.size());
  }
  const auto model = static_cast<hv::Model>(static_cast<uint8_t>(form[8]));
  if (IsKnownModel(model) && form.size() != FormSize(kind, model)) {
    return HV_FAILED_PRECONDITION("damaged %s: %zu bytes, expected %zu?", kind.name, form.size(),
                                  FormSize(kind, model));
  }
  const size_t sealed = form.size() - kChecksumBytes;
  const uint64_t expected = GetN(form.data() + sealed, 8);
  const uint64_t checksum = XXH64(form.data(), sealed, 0);
  if (checksum != expected) {
    return HV_FAILED_PRECONDITION("damaged %s: checksum 0x%016" PRIx64 ", expected 0x%016" PRIx64
                                  "?",
                                  kind.name, checksum, expected);
  }
  // Past the checksum only a form sealed by another writer can fail.
  if (!IsKnownModel(model)) return UnknownModelError();
  if (!AllZeroBytes(form, 9, kHeaderBytes)) {
    return HV_FAILED_PRECONDITION("damaged %s: reserved bytes not zero?", kind.name);
  }
  return model;
}

void PutMask(std::string& out, const std::vector<uint64_t>& mask) {
  for (uint64_t word : mask) PutN(out, word, 8);
}

std::vector<uint64_t> GetMask(const char* p, size_t words) {
  std::vector<uint64_t> mask(words);
  for (size_t i = 0; i < words; ++i) mask[i] = GetN(p + 8 * i, 8);
  return mask;
}

}  // namespace

std::string PlanForm(const BundlePlan& plan) {
  std::string out = Header(kPlan, plan.model(), FormSize(kPlan, plan.model()));
  PutN(out, static_cast<uint64_t>(plan.count()), 8);
  for (uint32_t w : plan.winners()) PutN(out, w, 4);
  return Sealed(std::move(out));
}

StatusOr<BundlePlan> PlanFromForm(std::string_view form) {
  HV_ASSIGN_OR_RETURN(const hv::Model model, OpenForm(form, kPlan));
  const size_t segments = static_cast<size_t>(Cardinality(model));
  std::vector<uint32_t> winners(segments);
  for (size_t s = 0; s < segments; ++s) {
    winners[s] = static_cast<uint32_t>(GetN(form.data() + 24 + 4 * s, 4));
  }
  // The count is read as the signed value it was written from: a count past
  // 2^63 reads negative and is refused as such.
  return BundlePlan::FromWinners(model, static_cast<int64_t>(GetN(form.data() + 16, 8)),
                                 std::move(winners));
}

std::string PartialForm(const PartialBundle& partial) {
  std::string out = Header(kPartial, partial.model, FormSize(kPartial, partial.model));
  PutN(out, partial.plan_key, 8);
  PutMask(out, partial.owned);
  out.append(reinterpret_cast<const char*>(partial.packed.data()), partial.packed.size());
  return Sealed(std::move(out));
}

StatusOr<PartialBundle> PartialFromForm(std::string_view form) {
  HV_ASSIGN_OR_RETURN(const hv::Model model, OpenForm(form, kPartial));
  const size_t words = MaskWords(model);
  const size_t row = static_cast<size_t>(OffsetsTotalByte(model));
  PartialBundle partial;
  partial.model = model;
  partial.plan_key = GetN(form.data() + 16, 8);
  partial.owned = GetMask(form.data() + 24, words);
  const char* packed = form.data() + 24 + 8 * words;
  partial.packed.assign(packed, packed + row);
  // The offsets of segments not owned are zeros in every partial the
  // library writes; a form that says otherwise would merge into wrong bits.
  std::vector<uint8_t> clean(row, 0);
  HV_RETURN_IF_ERROR(CopyMaskedSegments(model, partial.owned, partial.packed.data(), clean.data()));
  if (clean != partial.packed) {
    return HV_FAILED_PRECONDITION("damaged partial bundle: offsets outside its segments?");
  }
  return partial;
}

std::string LearnerPartForm(const LearnerPart& part) {
  std::string out = Header(kLearner, part.model(), FormSize(kLearner, part.model()));
  PutN(out, part.origin_pcg().StateHigh(), 8);
  PutN(out, part.origin_pcg().StateLow(), 8);
  PutN(out, static_cast<uint32_t>(part.origin_age()), 4);
  PutN(out, static_cast<uint32_t>(part.start_age()), 4);
  PutN(out, static_cast<uint64_t>(part.first()), 8);
  PutN(out, static_cast<uint64_t>(part.end()), 8);
  PutN(out, static_cast<uint32_t>(part.age()), 4);
  PutN(out, 0, 4);
  PutN(out, part.pcg().StateHigh(), 8);
  PutN(out, part.pcg().StateLow(), 8);
  PutMask(out, part.touched());
  out.append(reinterpret_cast<const char*>(part.buffer().data()), part.buffer().size());
  return Sealed(std::move(out));
}

StatusOr<LearnerPart> LearnerPartFromForm(std::string_view form) {
  HV_ASSIGN_OR_RETURN(const hv::Model model, OpenForm(form, kLearner));
  if (!AllZeroBytes(form, 60, 64)) {
    return HV_FAILED_PRECONDITION("damaged learner part: reserved bytes not zero?");
  }
  const size_t words = MaskWords(model);
  const size_t row = static_cast<size_t>(OffsetsTotalByte(model));
  const char* p = form.data();
  auto i32 = [&](size_t at) {
    return static_cast<int32_t>(static_cast<uint32_t>(GetN(p + at, 4)));
  };
  auto i64 = [&](size_t at) { return static_cast<int64_t>(GetN(p + at, 8)); };
  const PcgGenerator origin(GetN(p + 16, 8), GetN(p + 24, 8));
  const PcgGenerator pcg(GetN(p + 64, 8), GetN(p + 72, 8));
  std::vector<uint8_t> buffer(p + 80 + 8 * words, p + 80 + 8 * words + row);
  return LearnerPart::FromFields(model, origin, i32(32), i64(40), i32(36), i64(48), i32(56), pcg,
                                 std::move(buffer), GetMask(p + 80, words));
}

}  // namespace hv
