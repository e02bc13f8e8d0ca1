// The short text forms of vectors, collections and naming records.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/list.h"
#include "hv/core/sparse_segmented.h"
#include "hv/kinds/cyclone.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/learner.h"
#include "hv/kinds/naming.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/parcel.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "hv/kinds/sparse_operation.h"
#include "hv/ops/bind.h"
#include "hv/ops/bundle.h"
#include "hv/records/text_form.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using base::List;
using hv_test::kAllModels;
using hv_test::ListOf;
using hv_test::Must;
using hv_test::Word;

// Option values: 0, full, omit, both (full wins), and bits without meaning.
constexpr ReprOptions kAllOptions[] = {0, 1, 2, 3, 4, 8};

// Formats one 64-bit value with a printf pattern. The widest use, "0x" plus 16 hex digits plus the
// terminator, needs 19 of the 32 bytes.
std::string Format(const char* format, uint64_t v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, v);
  return buffer;
}

// A 64-bit value as the options show it after its mark.
std::string Value(ReprOptions opts, const std::string& mark, uint64_t v) {
  // Full values win over omission because they are tested first. For v = 0x12345678: options 0
  // give mark + "0x..5678"; options 1 or 3 give mark + "0x0000000012345678"; options 2 give ""
  // with the mark dropped too. The bits 4 and 8 fall through to the short form.
  if (opts & kReprFullValues) return mark + Format("0x%016" PRIx64, v);
  if (opts & kReprOmitValues) return "";
  return mark + Format("0x..%04" PRIx64, v & 0xffff);
}

// A plain 64K vector with a fixed byte pattern, and that pattern's XXH64.
struct KnownVector {
  // Shared, so the same vector can sit in several composites built by one test.
  std::shared_ptr<SparseSegmented> vector;
  // XXH64 with seed 0 of the exact bytes handed to the vector. It is computed apart from the
  // vector so that StableHash can be checked against it.
  uint64_t hash;
};

// Byte i is (i * 37 + salt) cut to 8 bits. Each salt gives a repeatable pattern, and equal salts
// give equal hashes across calls.
KnownVector Known(uint8_t salt) {
  const size_t size = static_cast<size_t>(OffsetsTotalByte(Model::k64K8Bit));
  // The array deleter matches the new[] that made the buffer.
  std::shared_ptr<uint8_t> bytes(new uint8_t[size], std::default_delete<uint8_t[]>());
  for (size_t i = 0; i < size; ++i) bytes.get()[i] = static_cast<uint8_t>(i * 37 + salt);
  const uint64_t hash = XXH64(bytes.get(), size, 0);
  auto vector =
      std::make_shared<SparseSegmented>(Must(SparseSegmented::New(Model::k64K8Bit, bytes, size)));
  return {vector, hash};
}

TEST(TextTest, PlainVectorShowsItsHash) {
  for (Model m : kAllModels) {
    const SparseSegmented identity = Must(SparseSegmented::Identity(m));
    for (ReprOptions opts : kAllOptions) {
      SCOPED_TRACE(ModelName(m) + " options " + std::to_string(opts));
      // The identity vector shows this same text for every model and every option value, and never
      // a hash.
      EXPECT_EQ(identity.Repr(opts), "🍡IDENT");
    }
  }
  const KnownVector known = Known(11);
  // Asserted, because every expectation below builds its wanted text from this hash.
  ASSERT_EQ(known.vector->StableHash(), known.hash);
  const std::string low = Format("%04" PRIx64, known.hash & 0xffff);
  const std::string full = Format("%016" PRIx64, known.hash);
  EXPECT_EQ(known.vector->Repr(0), "🍡H0x.." + low);
  EXPECT_EQ(known.vector->Repr(kReprFullValues), "🍡H0x" + full);
  // Options 3 carry both bits, and full values win.
  EXPECT_EQ(known.vector->Repr(kReprFullValues | kReprOmitValues), "🍡H0x" + full);
  EXPECT_EQ(known.vector->Repr(kReprOmitValues), "🍡");
  // Bit 4 has no meaning, so the text equals that of options 0.
  EXPECT_EQ(known.vector->Repr(4), known.vector->Repr(0));
  EXPECT_EQ(known.vector->String(), known.vector->Repr(0));
}

// A sparkle's text is "✨:" followed by its naming parts. In these cases the parts are joined by
// commas only when a domain part shows; otherwise the pod and the exponent run together, as in
// "🌱cat💪2".
TEST(TextTest, SparkleShowsItsNaming) {
  const Model m = Model::k64K8Bit;
  const Domain animals = Domain::ByName("animals");
  const Domain numbered = Domain::ByID(0x1234567890abcdefULL);
  const Sparkle cat = Must(Sparkle::WithWord(m, Domain(), "cat"));
  const Sparkle seeded = Must(Sparkle::WithSeed(m, numbered, 0xfedcba9876543210ULL));
  struct Case {
    const char* name;
    HyperBinaryPtr sparkle;
    ReprOptions opts;
    std::string want;
  };
  // Identity shows "IDENT" only when it has no naming; with naming, the naming shows instead. A
  // prewired pod whose value has no label shows the bare mark.
  const Case cases[] = {
      {"word", std::make_shared<Sparkle>(cat), 0, "✨:🌱cat"},
      {"named domain, squared", Must(Must(Sparkle::WithWord(m, animals, "cat")).Power(2)), 0,
       "✨:🔗animals,🌱cat,💪2"},
      {"default domain, squared", Must(cat.Power(2)), 0, "✨:🌱cat💪2"},
      {"prewired, inverse",
       Must(Must(Sparkle::WithPrewired(m, Domain(), orvane::api::Prewired::TRUE)).Power(-1)), 0,
       "✨:🍀✅💪-1"},
      {"identity", std::make_shared<Sparkle>(Must(Sparkle::Identity(m, Domain(), Pod()))), 0,
       "✨:IDENT"},
      {"identity with naming",
       std::make_shared<Sparkle>(Must(Sparkle::Identity(m, animals, Pod::ByWord("cat")))), 0,
       "✨:🔗animals,🌱cat"},
      {"prewired without a label",
       std::make_shared<Sparkle>(Must(Sparkle::WithPrewired(m, Domain(), 12))), 0, "✨:🍀"},
      {"numbers, short", std::make_shared<Sparkle>(seeded), 0, "✨:🌐0x..cdef,🫛0x..3210"},
      {"numbers, full", std::make_shared<Sparkle>(seeded), kReprFullValues,
       "✨:🌐0x1234567890abcdef,🫛0xfedcba9876543210"},
      // Omitted numbers leave no separators behind.
      {"numbers, omitted", std::make_shared<Sparkle>(seeded), kReprOmitValues, "✨:"},
      {"numbers, omitted, cubed", Must(seeded.Power(3)), kReprOmitValues, "✨:💪3"},
      {"numbers, cubed", Must(seeded.Power(3)), 0, "✨:🌐0x..cdef,🫛0x..3210,💪3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.sparkle->Repr(c.opts), c.want);
  }
  // String is the short form, the same as Repr(0).
  EXPECT_EQ(cat.String(), "✨:🌱cat");
}

TEST(TextTest, NamingRecordsAndSeeds) {
  // The default domain and Exp(5) show as empty text, and the default pod shows as "IDENT".
  EXPECT_EQ(Domain().String(), "");
  EXPECT_EQ(Domain::ByName("animals").String(), "🔗animals");
  EXPECT_EQ(Domain::ByID(0x1234567890abcdefULL).String(), "🌐0x..cdef");
  EXPECT_EQ(Pod().String(), "IDENT");
  EXPECT_EQ(Pod::ByWord("cat").String(), "🌱cat");
  EXPECT_EQ(Pod::ByPrewired(orvane::api::Prewired::SEQUENCE_MARKER).String(), "🍀⛓️");
  EXPECT_EQ(Pod::BySeed(0xfedcba9876543210ULL).String(), "🫛0x..3210");
  EXPECT_EQ(Exp(5).String(), "");
  // Seed128 shows both halves in 16 digits without taking options. SparseOperation pads its seeds
  // the same way but without "0x".
  EXPECT_EQ(Seed128(0x1, 0xabcdef).String(), "Seed{0x0000000000000001, 0x0000000000abcdef}");
  EXPECT_EQ(Must(SparseOperation::New(Model::k1M10Bit, 0x12, 0xab)).String(),
            "SparseOperation(model=MODEL_1M_10BIT, seed=0000000000000012, 00000000000000ab)");
}

TEST(TextTest, LearnerShowsHashAndAge) {
  const Model m = Model::k64K8Bit;
  std::shared_ptr<Learner> learner = Must(Learner::New(m, Domain(), Pod::ByWord("l")));
  // A fresh learner shows an empty hash part before the comma, whatever the options.
  EXPECT_EQ(learner->String(), "💫{,age=0}");
  EXPECT_EQ(learner->Repr(kReprFullValues), "💫{,age=0}");
  // One observation raises the age to 1, after which the hash shows as the options allow.
  ASSERT_TRUE(learner->Bundle(*Word(m, "x")).ok());
  for (ReprOptions opts : kAllOptions) {
    SCOPED_TRACE(opts);
    EXPECT_EQ(learner->Repr(opts), "💫{" + Value(opts, "📝", learner->StableHash()) + ",age=1}");
  }
  learner->Revitalize(-3);  // the hash shows only for a positive age
  EXPECT_EQ(learner->String(), "💫{,age=-3}");
}

// A set shows its members in braces, followed by any domain. A sequence starting at 0 shows no
// start. Any other start shows "🏁:" and the number after "⛓️,", and again after the closing
// bracket, following the domain and a comma when a domain shows.
TEST(TextTest, SetAndSequenceShowMembersDomainAndStart) {
  const Model m = Model::k64K8Bit;
  const Domain animals = Domain::ByName("animals");
  const Domain numbered = Domain::ByID(0xbeef);
  HyperBinaryPtr a = Word(m, "a"), b = Word(m, "b");
  const std::string members = "✨:🌱a, ✨:🌱b";
  struct Case {
    const char* name;
    HyperBinaryPtr object;
    ReprOptions opts;
    std::string want;
  };
  const Case cases[] = {
      {"set", Must(NewSet(Domain(), Pod::ByWord("p"), ListOf({a, b}))), 0, "🫧{" + members + "}"},
      {"set, named domain", Must(NewSet(animals, Pod(), ListOf({a, b}))), 0,
       "🫧{" + members + "}🔗animals"},
      // Pod and exponent do not show.
      {"set raised", Must(Must(NewSet(animals, Pod::BySeed(4), ListOf({a, b})))->Power(5)), 0,
       "🫧{" + members + "}🔗animals"},
      {"set, numbered domain", Must(NewSet(numbered, Pod(), ListOf({a}))), kReprFullValues,
       "🫧{✨:🌱a}🌐0x000000000000beef"},
      {"sequence at 0", Must(NewSequence(Domain(), Pod(), ListOf({a, b}))), 0,
       "⛓️[" + members + "]"},
      {"sequence at 2",
       Must(NewSequenceFull(Domain(), Pod(), 2, Must(NewUniformSet(ListOf({a, b}))))), 0,
       "⛓️,🏁:2[" + members + "]🏁:2"},
      {"sequence at 2, named domain",
       Must(NewSequenceFull(animals, Pod(), 2, Must(NewUniformSet(ListOf({a, b}))))), 0,
       "⛓️,🏁:2[" + members + "]🔗animals,🏁:2"},
      {"sequence at -1, omitted domain id",
       Must(NewSequenceFull(numbered, Pod(), -1, Must(NewUniformSet(ListOf({a}))))),
       kReprOmitValues, "⛓️,🏁:-1[✨:🌱a]🏁:-1"},
      {"sequence at 0, named domain", Must(NewSequence(animals, Pod(), ListOf({b}))), 0,
       "⛓️[✨:🌱b]🔗animals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.object->Repr(c.opts), c.want);
  }

  // Options reach the members.
  const KnownVector known = Known(3);
  // Only the known vector's hash part changes with the options while the sparkle stays the same,
  // which shows that options are passed on to members.
  auto set = Must(NewSet(Domain(), Pod(), ListOf({known.vector, a})));
  for (ReprOptions opts : kAllOptions) {
    SCOPED_TRACE(opts);
    EXPECT_EQ(set->Repr(opts), "🫧{🍡" + Value(opts, "H", known.hash) + ", ✨:🌱a}");
  }
}

// Each value shows in parentheses after its key. A named domain follows the last value inside the
// braces, and the pod never shows.
TEST(TextTest, OctopusShowsKeysValuesAndDomain) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr bob = Word(m, "bob"), ten = Word(m, "ten");
  List<std::string> keys(std::vector<std::string>{"name", "age"});
  auto octopus = Must(NewOctopus(Domain(), Pod(), keys, ListOf({bob, ten})));
  EXPECT_EQ(octopus->String(), "🐙{name:(✨:🌱bob), age:(✨:🌱ten)}");
  auto named =
      Must(NewOctopus(Domain::ByName("people"), Pod::ByWord("p"), keys, ListOf({bob, ten})));
  EXPECT_EQ(named->String(), "🐙{name:(✨:🌱bob), age:(✨:🌱ten)🔗people}");
}

// The domain and pod given here never show. The exponent shows after a comma for 2 and -1, and the
// text for Power(0) carries none.
TEST(TextTest, KnotShowsPartsAndExponentOnly) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr a = Word(m, "a"), b = Word(m, "b");
  auto knot = Must(NewKnot(Domain::ByName("hidden"), Pod::ByWord("hidden"), ListOf({a, b})));
  EXPECT_EQ(knot->String(), "🪢{✨:🌱a x ✨:🌱b}");
  EXPECT_EQ(Must(knot->Power(2))->String(), "🪢{✨:🌱a x ✨:🌱b,💪2}");
  EXPECT_EQ(Must(knot->Power(-1))->String(), "🪢{✨:🌱a x ✨:🌱b,💪-1}");
  EXPECT_EQ(Must(knot->Power(0))->String(), "🪢{✨:🌱a x ✨:🌱b}");
}

// Weights are divided by their sum: 1 and 3 over 4 give 0.25 and 0.75. The uniform parcel's named
// domain does not show, and an exponent follows the last part directly.
TEST(TextTest, ParcelShowsPartsWeightsAndExponent) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr a = Word(m, "a"), b = Word(m, "b");
  auto uniform = Must(NewParcel(Domain::ByName("d"), Pod(), ListOf({a, b})));
  EXPECT_EQ(uniform->String(), "🧺:✨:🌱a + ✨:🌱b");
  auto weighted = Must(
      NewWeightedParcel(Domain(), Pod(), List<double>(std::vector<double>{1, 3}), ListOf({a, b})));
  EXPECT_EQ(weighted->String(), "🧺:✨:🌱a (0.25) + ✨:🌱b (0.75)");
  EXPECT_EQ(Must(weighted->Power(2))->String(), "🧺:✨:🌱a (0.25) + ✨:🌱b (0.75)💪2");
  EXPECT_EQ(Must(uniform->Power(-3))->String(), "🧺:✨:🌱a + ✨:🌱b💪-3");
}

TEST(TextTest, CycloneShowsPeriodAndExponent) {
  const Model m = Model::k64K8Bit;
  auto sawtooth = NewCyclone(m, Domain(), Pod(), 4).cyclone;
  auto named = NewCyclone(m, Domain(), Pod::BySeed(7), 4).cyclone;
  auto by_domain = NewCyclone(m, Domain::ByID(9), Pod(), 8).cyclone;
  // NewCyclone returns a result rather than a StatusOr, so each cyclone pointer is asserted
  // non-null before use.
  ASSERT_TRUE(sawtooth && named && by_domain);
  // "sawtooth" shows here only for the cyclone whose domain and pod are both defaults. The
  // exponent shows as "exp=".
  EXPECT_EQ(sawtooth->String(), "🌀(p=4, sawtooth)");
  EXPECT_EQ(Must(sawtooth->Power(3))->String(), "🌀(p=4, sawtooth, exp=3)");
  EXPECT_EQ(named->String(), "🌀(p=4)");
  EXPECT_EQ(Must(named->Power(3))->String(), "🌀(p=4, exp=3)");
  EXPECT_EQ(by_domain->String(), "🌀(p=8)");
  // The detailed form is that of the core.
  for (ReprOptions opts : kAllOptions) {
    SCOPED_TRACE(opts);
    EXPECT_EQ(named->Repr(opts), "🍡" + Value(opts, "H", named->StableHash()));
  }
}

TEST(TextTest, CollectionsShowOneMemberPerLine) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr a = Word(m, "a"), b = Word(m, "b");
  auto uniform = Must(NewUniformSet(ListOf({a, b})));
  // Each member sits on its own line after two spaces and is numbered with two digits. The first
  // line follows the opening brace directly.
  EXPECT_EQ(uniform->String(), "UniformSet{  item 00: ✨:🌱a\n  item 01: ✨:🌱b\n}");
  auto weighted = Must(NewWeightedSet(List<double>(std::vector<double>{1, 3}), ListOf({a, b})));
  // Weights show divided by their sum, so 1 and 3 give 0.25 and 0.75.
  EXPECT_EQ(weighted->String(),
            "WeightedSet{  item 00 (w=0.25): ✨:🌱a\n  item 01 (w=0.75): ✨:🌱b\n}");
}

TEST(TextTest, DartShowsItsOriginOnly) {
  const Model m = Model::k64K8Bit;
  const KnownVector origin = Known(5);
  auto dart = Must(NewDart(Domain::ByName("map"), Pod::ByWord("here"), origin.vector, Word(m, "x"),
                           Word(m, "y"), 0.5, 0.5));
  // The origin's short form, whatever the options.
  const std::string want = "?O'🍡" + Value(0, "H", origin.hash) + "'?";
  for (ReprOptions opts : kAllOptions) {
    SCOPED_TRACE(opts);
    EXPECT_EQ(dart->Repr(opts), want);
  }
  EXPECT_EQ(dart->String(), want);
}

// ---- shared parts and long text forms ------------------------------------------

// A part given by `part`, which answers one shared object every time or a
// new, equal one every time.
using PartMaker = std::function<HyperBinaryPtr()>;

// Each case is built twice: once reusing one object for every part, and once from new, equal
// objects. Both must print the same text, so below the limit sharing changes nothing.
TEST(TextTest, RepeatedPartsShowInFull) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr a = Word(m, "a");
  // A set of a sparkle and a plain vector, whose text follows the options.
  auto pair = [m] {
    return HyperBinaryPtr(Must(NewSet(Domain(), Pod(), ListOf({Word(m, "a"), Known(7).vector}))));
  };
  const std::string p = "🫧{✨:🌱a, 🍡" + Value(0, "H", Known(7).hash) + "}";
  const std::string knot = "🪢{" + p + " x " + p + "}";
  struct Case {
    const char* name;
    std::function<HyperBinaryPtr(const PartMaker&)> build;
    std::string want;  // the short form
  };
  const Case cases[] = {
      {"x * x",
       [](const PartMaker& part) -> HyperBinaryPtr {
         return Must(NewKnot(Domain(), Pod(), ListOf({part(), part()})));
       },
       knot},
      {"x * x * x, raised",
       [](const PartMaker& part) -> HyperBinaryPtr {
         return Must(Must(NewKnot(Domain(), Pod(), ListOf({part(), part(), part()})))->Power(3));
       },
       "🪢{" + p + " x " + p + " x " + p + ",💪3}"},
      {"bundle of a part with itself",
       [](const PartMaker& part) -> HyperBinaryPtr {
         return Must(Bundle(Seed128(1, 2), ListOf({part(), part()})));
       },
       "🧺:" + p + " + " + p},
      {"weighted bundle",
       [](const PartMaker& part) -> HyperBinaryPtr {
         return Must(NewWeightedParcel(Domain(), Pod(), List<double>(std::vector<double>{1, 3}),
                                       ListOf({part(), part()})));
       },
       "🧺:" + p + " (0.25) + " + p + " (0.75)"},
      {"template of one role",
       [](const PartMaker& part) -> HyperBinaryPtr {
         // A template of one part is expected to print as a parcel holding the knot of that part
         // with itself.
         return Must(NewTemplate(Seed128(1, 2), ListOf({part()})));
       },
       "🧺:" + knot},
      {"template of a role twice",
       [](const PartMaker& part) -> HyperBinaryPtr {
         return Must(NewTemplate(Seed128(1, 2), ListOf({part(), part()})));
       },
       "🧺:" + knot + " + " + knot},
      {"set",
       [](const PartMaker& part) -> HyperBinaryPtr {
         return Must(NewSet(Domain(), Pod(), ListOf({part(), part()})));
       },
       "🫧{" + p + ", " + p + "}"},
      {"sequence",
       [a](const PartMaker& part) -> HyperBinaryPtr {
         return Must(NewSequence(Domain(), Pod(), ListOf({part(), a, part()})));
       },
       "⛓️[" + p + ", ✨:🌱a, " + p + "]"},
      {"octopus",
       [](const PartMaker& part) -> HyperBinaryPtr {
         return Must(
             NewOctopus(Domain(), Pod(), List<std::string>({"k", "l"}), ListOf({part(), part()})));
       },
       "🐙{k:(" + p + "), l:(" + p + ")}"},
      {"dart in a knot",
       [m](const PartMaker& part) -> HyperBinaryPtr {
         // Each call of dart calls part again, so in the distinct build every dart gets its own
         // origin.
         auto dart = [&] {
           return HyperBinaryPtr(
               Must(NewDart(Domain(), Pod(), part(), Word(m, "x"), Word(m, "y"), 0.5, 0.5)));
         };
         return Must(NewKnot(Domain(), Pod(), ListOf({dart(), dart()})));
       },
       "🪢{?O'" + p + "'? x ?O'" + p + "'?}"},
      {"nested repeats",
       [](const PartMaker& part) -> HyperBinaryPtr {
         // x appears three times and y twice, and all of them are still printed in full.
         HyperBinaryPtr x = Must(NewKnot(Domain(), Pod(), ListOf({part(), part()})));
         HyperBinaryPtr y = Must(NewKnot(Domain(), Pod(), ListOf({x, x})));
         return Must(NewSet(Domain(), Pod(), ListOf({y, x, y})));
       },
       "🫧{🪢{" + knot + " x " + knot + "}, " + knot + ", 🪢{" + knot + " x " + knot + "}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HyperBinaryPtr one = pair();
    // This builder hands back the same object for every part.
    HyperBinaryPtr shared = c.build([&] { return one; });
    HyperBinaryPtr distinct = c.build(pair);
    EXPECT_EQ(shared->String(), c.want);
    EXPECT_EQ(distinct->String(), c.want);
    for (ReprOptions opts : kAllOptions) {
      SCOPED_TRACE(opts);
      const std::string text = shared->Repr(opts);
      EXPECT_EQ(text, distinct->Repr(opts));
      // (A dart shows its origin's short form whatever the options.)
      const ReprOptions shown = std::string(c.name) == "dart in a knot" ? 0 : opts;
      // The vector's mark and hash, as Value renders them for these options, must sit just before
      // a closing brace, which is where the vector ends inside the pair's set. Under omission
      // Value is empty, and only "}" is sought.
      EXPECT_NE(text.find(Value(shown, "H", Known(7).hash) + "}"), std::string::npos);
    }
  }
  // A collection's lines too.
  HyperBinaryPtr one = pair();
  auto uniform = Must(NewUniformSet(ListOf({one, one})));
  // Two lines for the same object, both in full.
  EXPECT_EQ(uniform->String(), "UniformSet{  item 00: " + p + "\n  item 01: " + p + "\n}");
}

// The set of sparkles of words "w0", "w1", ..., the last one padded with
// "z", whose text form is exactly `bytes` long (at least 100).
HyperBinaryPtr SetOfSize(size_t bytes) {
  const Model m = Model::k64K8Bit;
  std::vector<HyperBinaryPtr> members;
  // size counts bytes so far, starting at 6 for the set's mark and braces. Each member adds ", "
  // after the first, plus "✨:🌱" (8 bytes), plus its word.
  size_t size = std::string("🫧{}").size();
  for (int i = 0;; ++i) {
    std::string word = "w" + std::to_string(i);
    const size_t item = (i > 0 ? 2 : 0) + std::string("✨:🌱").size();
    // Once fewer than 60 bytes would be left after this member, its word is padded with 'z' to
    // fill `bytes` exactly. Each earlier step left at least 60 bytes and a member here takes far
    // fewer, so the padding never goes negative.
    if (bytes - size < item + word.size() + 60) {
      word.append(bytes - size - item - word.size(), 'z');
      members.push_back(Word(m, word));
      break;
    }
    members.push_back(Word(m, word));
    size += item + word.size();
  }
  HyperBinaryPtr set = Must(NewSet(Domain(), Pod(), ListOf(members)));
  // Checks that the construction reached the exact size.
  EXPECT_EQ(set->String().size(), bytes);
  return set;
}

TEST(TextTest, TheFullTextShowsUpToTheLimitAndNoFurther) {
  const Model m = Model::k64K8Bit;
  // 🫧{Y, Y, ✨:🌱w}: 2 |Y| + 18 + |w| bytes.
  HyperBinaryPtr y = SetOfSize(30000);
  const std::string text_y = y->String();
  for (size_t over : {0, 1, 2}) {
    SCOPED_TRACE(over);
    // The word length makes the full text exactly kMaxReprBytes + over bytes.
    const std::string word(kMaxReprBytes + over - 2 * text_y.size() - 18, 'v');
    HyperBinaryPtr x = Must(NewSet(Domain(), Pod(), ListOf({y, y, Word(m, word)})));
    const std::string full = "🫧{" + text_y + ", " + text_y + ", ✨:🌱" + word + "}";
    ASSERT_EQ(full.size(), kMaxReprBytes + over);
    // At exactly the limit the full text shows under both options. Past it, the second y, a repeat
    // of the first, collapses to its mark and an ellipsis, while the word after it still shows.
    if (over == 0) {
      EXPECT_EQ(x->String(), full);
      EXPECT_EQ(x->Repr(kReprFullValues), full);
    } else {
      EXPECT_EQ(x->String(), "🫧{" + text_y + ", 🫧…, ✨:🌱" + word + "}");
    }
  }
}

// x0 = a, x(i+1) = x(i) * x(i): 2^levels uses of a, `levels` objects.
HyperBinaryPtr Doubled(int levels) {
  // Each level knots the same pointer with itself, so there are only `levels` knots, but the text
  // doubles with each level.
  HyperBinaryPtr x = Word(Model::k64K8Bit, "a");
  for (int i = 0; i < levels; ++i) x = Must(NewKnot(Domain(), Pod(), ListOf({x, x})));
  return x;
}

TEST(TextTest, SharedPartsCostTheirDistinctObjects) {
  // Full up to the limit: 9 (2^(levels+1) - 1) bytes.
  std::string full = "✨:🌱a";
  // Each level wraps two copies in "🪢{", " x " and "}", which is 9 bytes. Starting from 9 bytes,
  // 11 levels give 9 × (2^12 − 1) = 36855 bytes.
  for (int i = 0; i < 11; ++i) full = "🪢{" + full + " x " + full + "}";
  ASSERT_LE(full.size(), kMaxReprBytes);
  EXPECT_EQ(Doubled(11)->String(), full);
  // Past it, each repeated composite shows once, then as its symbol.
  std::string bounded = "🪢{✨:🌱a x ✨:🌱a}";
  // Past the limit each knot shows its first part in full and its second, the same object, as
  // "🪢…".
  for (int i = 1; i < 12; ++i) bounded = "🪢{" + bounded + " x 🪢…}";
  EXPECT_EQ(Doubled(12)->String(), bounded);
  // 2^64 and 2^500 uses (the deepest nesting) cost their few hundred objects.
  const std::string end = " x 🪢…}";
  for (int levels : {64, kMaxNesting}) {
    SCOPED_TRACE(levels);
    // Even 2^kMaxNesting uses keep the text within the limit; it opens with the nested knots and
    // ends with an elided repeat.
    HyperBinaryPtr x = Doubled(levels);
    for (const std::string& text : {x->String(), x->Repr(kReprFullValues)}) {
      EXPECT_LE(text.size(), kMaxReprBytes);
      EXPECT_EQ(text.rfind("🪢{🪢{", 0), 0u);
      EXPECT_EQ(text.substr(text.size() - end.size()), end);
    }
  }
  // A repeat elided in one text form shows in full in the next.
  HyperBinaryPtr x = Doubled(12);
  // Elision leaves no state behind, so two calls give the same text.
  EXPECT_EQ(x->String(), x->String());
  // Two levels are far under the limit, so the inner knot repeats in full.
  EXPECT_EQ(Doubled(2)->String(),
            "🪢{🪢{✨:🌱a x ✨:🌱a} x 🪢{✨:🌱a x ✨:🌱a}}");
}

TEST(TextTest, LongTextFormsStopNearTheLimit) {
  const Model m = Model::k64K8Bit;
  std::vector<HyperBinaryPtr> many;
  // 20000 distinct words, so no eliding of repeats can shorten the text.
  for (int i = 0; i < 20000; ++i) many.push_back(Word(m, "w" + std::to_string(i)));
  auto set = Must(NewSet(Domain(), Pod(), ListOf(many)));
  auto uniform = Must(NewUniformSet(ListOf(many)));
  for (const std::string& text : {set->String(), set->Repr(kReprFullValues), uniform->String()}) {
    SCOPED_TRACE(text.substr(0, 40));
    // The text stops once past the limit, overshooting by less than 1024 bytes, and marks the cut
    // with an ellipsis.
    EXPECT_GE(text.size(), kMaxReprBytes);
    EXPECT_LT(text.size(), kMaxReprBytes + 1024);
    EXPECT_NE(text.find("…"), std::string::npos);
  }
  // ", …}" is 6 bytes, since the ellipsis takes 3: a comma, the ellipsis in place of the remaining
  // members, and the closing brace.
  EXPECT_EQ(set->String().substr(set->String().size() - 6), ", …}");
}

}  // namespace
}  // namespace hv
