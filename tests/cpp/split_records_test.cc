/*
 * Checks the byte forms written for bundle plans, partial bundles and learner parts, and the
 * readers that turn them back into values. The forms seen here start with an 8-byte magic whose
 * last byte is the format, hold the model byte at offset 8 and end with an 8-byte checksum of
 * everything before it. MakeForms builds one form of each kind. Put and Resealed edit a form and
 * make its checksum right again, so only field checks can refuse it. kReaders pairs each kind with
 * its reader so one loop covers all three. The tests also check that forms of one kind or model
 * are not taken for another, and that several threads can read one plan and part at once.
 */
#include "hv/split/split_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "hv/core/hash.h"
#include "hv/split/segment_mask.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using hv_test::RandomVector;

constexpr Model kSmall = Model::k64K8Bit;

// One form of each kind, of kSmall, with something in every field.
struct Forms {
  std::string plan, partial, part;
};

Forms MakeForms() {
  std::vector<HyperBinaryPtr> rows;
  for (uint64_t i = 0; i < 3; ++i) rows.push_back(RandomVector(kSmall, 9, i));
  const Block block = *Block::FromVectors(rows);
  const BundlePlan plan = *BundlePlan::Make(kSmall, Seed128(5, 6), 7, nullptr);
  const PartialBundle partial = *ContributeToBundle(plan, block, 2);
  LearnerPart part = *LearnerPart::Start(kSmall, PcgGenerator(3, 4), 1, 2, 4);
  const std::vector<int32_t> weights = {1, 3, 2};
  EXPECT_TRUE(part.ObserveRows(block, &weights).ok());
  return {PlanForm(plan), PartialForm(partial), LearnerPartForm(part)};
}

// The form with its checksum made right again, as a writer that is not the
// library's would seal what it edited.
std::string Resealed(std::string form) {
  // The checksum is the last 8 bytes, Hash64FromBytes of all bytes before them, stored low byte
  // first: byte body + i holds bits 8i to 8i + 7 of the sum.
  const size_t body = form.size() - 8;
  const uint64_t sum = Hash64FromBytes(reinterpret_cast<const uint8_t*>(form.data()), body);
  for (size_t i = 0; i < 8; ++i) form[body + i] = static_cast<char>(sum >> (8 * i));
  return form;
}

// Writes the low `bytes` bytes of value at `at`, low byte first, then reseals: Put(f.plan, 16, 0,
// 8) clears the eight bytes at offset 16 and leaves a form whose checksum holds.
std::string Put(std::string form, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    form[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  return Resealed(std::move(form));
}

// Each reader's status for a form of its kind.
struct Reader {
  const char* kind;
  // Points at the Forms member the reader takes, so forms.*r.form picks the plan, partial or part;
  // the readers are captureless lambdas, which convert to plain function pointers.
  std::string Forms::*form;
  base::Status (*read)(const std::string&);
};

const Reader kReaders[] = {
    {"bundle plan", &Forms::plan, [](const std::string& f) { return PlanFromForm(f).status(); }},
    {"partial bundle", &Forms::partial,
     [](const std::string& f) { return PartialFromForm(f).status(); }},
    {"learner part", &Forms::part,
     [](const std::string& f) { return LearnerPartFromForm(f).status(); }},
};

bool StartsWith(const std::string& text, const std::string& prefix) {
  // rfind starting at position 0 can only match there, so this is true only for a prefix at the
  // very start.
  return text.rfind(prefix, 0) == 0;
}

// Every single bit flipped anywhere in a form is refused as damage (as
// another kind of bytes in the magic), never read as another value.
TEST(SplitRecordsTest, EveryFlippedBitIsRefused) {
  const Forms forms = MakeForms();
  for (const Reader& r : kReaders) {
    SCOPED_TRACE(r.kind);
    const std::string& good = forms.*r.form;
    ASSERT_TRUE(r.read(good).ok()) << r.read(good).Text();
    for (size_t byte = 0; byte < good.size(); ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string bad = good;
        bad[byte] = static_cast<char>(bad[byte] ^ (1 << bit));
        const base::Status got = r.read(bad);
        SCOPED_TRACE("byte " + std::to_string(byte) + " bit " + std::to_string(bit));
        ASSERT_EQ(got.code(), base::Code::kFailedPrecondition) << got.Text();
        // A flip in the 8-byte magic makes the bytes another kind or none, while a flip anywhere
        // after it, the checksum included, is caught as damage.
        const std::string want = byte < 8 ? std::string("not a ") + r.kind + "?"
                                          : std::string("damaged ") + r.kind + ": ";
        ASSERT_TRUE(StartsWith(got.message(), want)) << got.message();
      }
    }
  }
}

// Forms cut at every length, or one byte longer, are refused; the length
// is named when the model byte is there to give the expected one.
TEST(SplitRecordsTest, CutAndLongFormsAreRefused) {
  const Forms forms = MakeForms();
  for (const Reader& r : kReaders) {
    SCOPED_TRACE(r.kind);
    const std::string& good = forms.*r.form;
    for (size_t n = 0; n < good.size(); ++n) {
      const base::Status got = r.read(good.substr(0, n));
      SCOPED_TRACE(n);
      ASSERT_EQ(got.code(), base::Code::kFailedPrecondition);
      std::string want;
      // Under 8 bytes not even the magic is whole, and under 24 the reader says where the form was
      // cut. From 24 on both lengths are named: a 30-byte cut reads "damaged <kind>: 30 bytes,
      // expected <full size>?".
      if (n < 8) {
        want = std::string("not a ") + r.kind + "?";
      } else if (n < 24) {
        want = std::string("damaged ") + r.kind + ": cut short at " + std::to_string(n) + " bytes?";
      } else {
        want = std::string("damaged ") + r.kind + ": " + std::to_string(n) + " bytes, expected " +
               std::to_string(good.size()) + "?";
      }
      ASSERT_EQ(got.message(), want);
    }
    EXPECT_EQ(r.read(good + '\0').message(),
              std::string("damaged ") + r.kind + ": " + std::to_string(good.size() + 1) +
                  " bytes, expected " + std::to_string(good.size()) + "?");
  }
}

// A form of the format before checksums (the same bytes, format byte '1',
// no checksum) is named as such, not read and not reported as damage.
TEST(SplitRecordsTest, FormatOneIsNamed) {
  const Forms forms = MakeForms();
  for (const Reader& r : kReaders) {
    SCOPED_TRACE(r.kind);
    // The old format is the current form without its trailing checksum and with '1' as the magic's
    // last byte, index 7.
    std::string old = (forms.*r.form).substr(0, (forms.*r.form).size() - 8);
    old[7] = '1';
    EXPECT_EQ(r.read(old).message(),
              std::string(r.kind) +
                  " of format 1, written by an earlier version: this version reads format 2 only "
                  "(every worker must run the same version)?");
  }
}

// Behind a checksum that holds (a writer other than the library's), every
// field is still checked.
TEST(SplitRecordsTest, HostileFieldsBehindAGoodChecksumAreRefused) {
  const Forms f = MakeForms();
  // An offset of 1 in the first segment outside the mask, in the packed
  // row at `row` of the form.
  auto stray = [](std::string form, size_t row, const std::vector<uint64_t>& mask) {
    // Builds a mask holding just the first segment the form's own mask lacks, writes offset 1
    // there in the packed row (one byte per segment in kSmall) and reseals. Only the check that
    // offsets stay inside the form's segments can then refuse it, and the count of 1 asserts such
    // a segment was found.
    std::vector<uint64_t> one(mask.size(), 0);
    for (size_t s = 0; s < 64 * mask.size(); ++s) {
      if (!MaskHas(mask, s)) {
        MaskSet(one, s);
        break;
      }
    }
    EXPECT_EQ(MaskCount(one), 1);
    const std::vector<uint8_t> ones(static_cast<size_t>(OffsetsTotalByte(kSmall)), 0x01);
    EXPECT_TRUE(
        CopyMaskedSegments(kSmall, one, ones.data(), reinterpret_cast<uint8_t*>(&form[row])).ok());
    return Resealed(std::move(form));
  };
  const size_t words = MaskWords(kSmall);
  // A partial's packed row starts after 24 bytes and the owned mask's MaskWords(kSmall) 64-bit
  // words; a part's starts after 80 bytes and its touched mask.
  const std::string stray_partial =
      stray(f.partial, 24 + 8 * words, PartialFromForm(f.partial)->owned);
  const std::string stray_part =
      stray(f.part, 80 + 8 * words, LearnerPartFromForm(f.part)->touched());
  // Each case edits one field at its byte offset with Put, so the checksum holds and the reader
  // must give that field's message. An 8-byte all-ones count reads as -1 and, like 0, means no
  // members, while 2^31 is one past the int32 range.
  struct Case {
    const char* name;
    base::Status got;
    std::string text;
  } cases[] = {
      {"unknown model 0", PlanFromForm(Put(f.plan, 8, 0, 1)).status(), "unknown model"},
      {"unknown model 255", LearnerPartFromForm(Put(f.part, 8, 255, 1)).status(), "unknown model"},
      {"reserved header byte", PartialFromForm(Put(f.partial, 12, 1, 1)).status(),
       "damaged partial bundle: reserved bytes not zero?"},
      {"reserved part bytes", LearnerPartFromForm(Put(f.part, 60, 1, 4)).status(),
       "damaged learner part: reserved bytes not zero?"},
      {"count 0", PlanFromForm(Put(f.plan, 16, 0, 8)).status(), "no members?"},
      {"count negative", PlanFromForm(Put(f.plan, 16, ~uint64_t{0}, 8)).status(), "no members?"},
      {"count past 2^31 - 1", PlanFromForm(Put(f.plan, 16, uint64_t{1} << 31, 8)).status(),
       "too many members: 2147483648?"},
      {"winner past the count", PlanFromForm(Put(f.plan, 24 + 4 * 3, 8, 4)).status(),
       "winner 8 of segment 3 is outside [0, 7]?"},
      {"winner 2^32 - 1", PlanFromForm(Put(f.plan, 24, 0xFFFFFFFF, 4)).status(),
       "winner 4294967295 of segment 0 is outside [0, 7]?"},
      {"partial's stray offsets", PartialFromForm(stray_partial).status(),
       "damaged partial bundle: offsets outside its segments?"},
      {"part's stray offsets", LearnerPartFromForm(stray_part).status(),
       "part with offsets outside its segments?"},
      {"negative origin age", LearnerPartFromForm(Put(f.part, 32, 0xFFFFFFFF, 4)).status(),
       "negative age -1?"},
      {"negative first", LearnerPartFromForm(Put(f.part, 40, ~uint64_t{0}, 8)).status(),
       "negative observation count -1?"},
      {"end before first", LearnerPartFromForm(Put(f.part, 48, 1, 8)).status(),
       "part ends before it starts?"},
      {"age below start", LearnerPartFromForm(Put(f.part, 56, 3, 4)).status(),
       "part ends before it starts?"},
      {"end past its age", LearnerPartFromForm(Put(f.part, 48, 1000, 8)).status(),
       "part ends before it starts?"},
      {"no observation, yet older", LearnerPartFromForm(Put(f.part, 48, 2, 8)).status(),
       "part of no observation ages from 4 to 10?"},
      {"stream elsewhere", LearnerPartFromForm(Put(f.part, 72, 12345, 8)).status(),
       "part's stream is not where 5 observations leave it?"},
      {"start age too small", LearnerPartFromForm(Put(f.part, 36, 2, 4)).status(),
       "age 2 after 2 observations of weight 1 or more from age 1?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.code(), base::Code::kFailedPrecondition);
    EXPECT_EQ(c.got.message(), c.text);
  }
  // The forms the library writes read back to the same bytes.
  EXPECT_EQ(PlanForm(*PlanFromForm(f.plan)), f.plan);
  EXPECT_EQ(PartialForm(*PartialFromForm(f.partial)), f.partial);
  EXPECT_EQ(LearnerPartForm(*LearnerPartFromForm(f.part)), f.part);
}

// Partials and parts of different plans, learners or models do not mix.
TEST(SplitRecordsTest, MixedPlansAndModelsAreRefused) {
  auto block = [](Model m) {
    return *Block::FromVectors({RandomVector(m, 1, 1), RandomVector(m, 1, 2)});
  };
  const BundlePlan small = *BundlePlan::Make(kSmall, Seed128(1, 2), 4, nullptr);
  const BundlePlan big = *BundlePlan::Make(Model::k1M10Bit, Seed128(1, 2), 4, nullptr);
  const PartialBundle a = *ContributeToBundle(small, block(kSmall), 0);
  const PartialBundle b = *ContributeToBundle(big, block(Model::k1M10Bit), 2);
  const LearnerPart p = *LearnerPart::Start(kSmall, PcgGenerator(1, 2), 0, 0, 0);
  const LearnerPart q = *LearnerPart::Start(Model::k1M10Bit, PcgGenerator(1, 2), 0, 0, 0);
  // Partials and parts of another model are refused when merged or finished together, and a form
  // read as the wrong kind fails with "not a <kind>?", as a changed magic does.
  struct Case {
    const char* name;
    base::Status got;
    std::string text;
  } cases[] = {
      {"partials of two models", MergePartialBundles(a, b).status(),
       "partials of different bundles?"},
      {"finish with another model's partial", FinishBundle(big, a).status(),
       "partial of a different bundle?"},
      {"parts of two models", MergeLearnerParts(p, q).status(), "parts of different learners?"},
      {"plan as partial", PartialFromForm(PlanForm(small)).status(), "not a partial bundle?"},
      {"partial as part", LearnerPartFromForm(PartialForm(a)).status(), "not a learner part?"},
      {"part as plan", PlanFromForm(LearnerPartForm(p)).status(), "not a bundle plan?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.message(), c.text);
  }
}

// One plan and one part read by several threads at once: each thread's
// contributions, merges and forms are those of one thread alone.
TEST(SplitRecordsTest, ThreadsShareOnePlanAndPart) {
  const Model m = Model::k1M10Bit;
  std::vector<HyperBinaryPtr> rows;
  for (uint64_t i = 0; i < 8; ++i) rows.push_back(RandomVector(m, 4, i));
  const Block block = *Block::FromVectors(rows);
  const BundlePlan plan = *BundlePlan::Make(m, Seed128(8, 9), 8, nullptr);
  LearnerPart part = *LearnerPart::Start(m, PcgGenerator(5, 5), 0, 0, 0);
  // The shared part observes rows 0 to 3 without weights before any thread starts; after that it
  // is only read through the const reference.
  ASSERT_TRUE(part.ObserveRows(*block.Slice(0, 4), nullptr).ok());
  const LearnerPart& shared = part;
  auto work = [&]() {
    const PartialBundle low = *ContributeToBundle(plan, *block.Slice(0, 4), 0);
    const PartialBundle high = *ContributeToBundle(plan, *block.Slice(4, 8), 4);
    const std::string bundle = PartialForm(*MergePartialBundles(high, low)) + PlanForm(plan);
    // Each run starts a new part where the shared one ended, at its end and age, observes rows 4
    // to 7 and merges it with the shared part.
    LearnerPart next = *LearnerPart::Start(m, PcgGenerator(5, 5), 0, shared.end(), shared.age());
    EXPECT_TRUE(next.ObserveRows(*block.Slice(4, 8), nullptr).ok());
    return bundle + LearnerPartForm(*MergeLearnerParts(shared, next));
  };
  // One run with no other threads gives the reference that each thread's output must equal byte
  // for byte.
  const std::string alone = work();
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot got[t], and every thread is joined before the results are
  // compared.
  for (size_t t = 0; t < got.size(); ++t) threads.emplace_back([&, t] { got[t] = work(); });
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, alone);
}

}  // namespace
}  // namespace hv
