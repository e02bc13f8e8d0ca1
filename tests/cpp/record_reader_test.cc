// Loading vectors and collections back from their wire records, and the
// records' record.
#include "hv/records/reader.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/list.h"
#include "hv/core/hash.h"
#include "hv/kinds/cyclone.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/learner.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/parcel.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "hv/ops/bind.h"
#include "hv/ops/bundle.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using base::List;
using hv_test::kAllModels;
using hv_test::ListOf;
using hv_test::Must;
using hv_test::Word;
using orvane::api::HyperBinaryProto;
using orvane::api::HyperBinarySetProto;

// Copies a plain vector into the library's list type, for constructors that take their weights as
// a list.
List<double> Weights(const std::vector<double>& v) { return List<double>(v); }

// Writes with the background context; Must ends the test on an error, so callers always get a
// record.
ProtoPtr Record(const HyperBinary& hb) { return Must(hb.ToProto(base::Context::Background())); }
// Encoded bytes of the record, which checks below compare as strings to show that two objects
// write the same thing.
std::string Bytes(const HyperBinary& hb) { return Must(MarshalHyperBinaryProto(Record(hb).get())); }

// With no context the model comes from the record itself; a context carrying a model overrides it
// (see MemberModelComesFromTheCollection).
HyperBinaryPtr Load(const HyperBinaryProto& r, const base::ContextPtr& ctx = nullptr) {
  return Must(UnloadHyperBinary(ctx, &r));
}

// Written, encoded, decoded and loaded again.
HyperBinaryPtr ThroughBytes(const HyperBinary& hb) {
  // Compared with Record followed by Load, this adds the encode and decode steps, so a round trip
  // also covers the wire form.
  std::unique_ptr<HyperBinaryProto> decoded = Must(UnmarshalHyperBinaryProto(Bytes(hb)));
  return Load(*decoded);
}

// The error text of loading r, or "ok".
std::string LoadError(const HyperBinaryProto& r, const base::ContextPtr& ctx = nullptr) {
  auto loaded = UnloadHyperBinary(ctx, &r);
  // Success is turned into the string "ok", so that loads expected to succeed and loads expected
  // to fail can share one expected-text column.
  return loaded.ok() ? "ok" : loaded.status().Text();
}

std::string Hex(uint64_t v) {
  char buffer[24];
  // Sixteen zero-padded lowercase hex digits after "0x", the form the hash messages use: 255
  // prints as 0x00000000000000ff. That is 18 characters plus the NUL, which fits in 24.
  std::snprintf(buffer, sizeof buffer, "0x%016" PRIx64, v);
  return buffer;
}

// Null for kinds without naming, such as a plain vector; callers branch on that.
const NamedVector* Named(const HyperBinary& hb) { return dynamic_cast<const NamedVector*>(&hb); }

// The loaded object matches the written one: kind, model, hash, exponent,
// naming (a knot comes back with default naming, a plain vector has none),
// and, for learners, the accumulator state. It also writes the same record.
void ExpectSameObject(const HyperBinary& want, const HyperBinary& got) {
  // ASSERT rather than EXPECT, because the casts below rely on both objects having the same kind.
  ASSERT_EQ(got.Hint(), want.Hint());
  EXPECT_EQ(got.Model(), want.Model());
  EXPECT_EQ(got.StableHash(), want.StableHash());
  EXPECT_EQ(got.Exponent(), want.Exponent());
  if (const NamedVector* w = Named(want)) {
    const NamedVector* g = Named(got);
    ASSERT_NE(g, nullptr);
    // A knot's record does not keep its naming, so a loaded knot is compared against a default
    // Domain and Pod.
    const bool knot = want.Hint() == Hint::kKnot;
    const Domain d = knot ? Domain() : w->domain();
    const Pod p = knot ? Pod() : w->pod();
    EXPECT_EQ(g->domain().ID(), d.ID());
    EXPECT_EQ(g->domain().Name(), d.Name());
    EXPECT_EQ(g->pod().Seed(), p.Seed());
    EXPECT_EQ(g->pod().Prewired(), p.Prewired());
    EXPECT_EQ(g->pod().Word(), p.Word());
  }
  // A learner's identity also includes its age, its generator state and, if it has one, its
  // accumulation buffer.
  if (want.Hint() == Hint::kLearner) {
    const auto& w = dynamic_cast<const Learner&>(want);
    const auto& g = dynamic_cast<const Learner&>(got);
    EXPECT_EQ(g.Age(), w.Age());
    EXPECT_TRUE(g.pcg() == w.pcg());
    // A fresh learner has no buffer, so only an original that has one is compared.
    if (w.has_buffer()) {
      EXPECT_EQ(g.buffer(), w.buffer());
    }
  }
  // Last of all the loaded object must write the same bytes, which catches any field the checks
  // above do not look at.
  EXPECT_EQ(Bytes(got), Bytes(want));
}

// One object of every kind (and a few nestings) in model m.
std::vector<std::pair<std::string, HyperBinaryPtr>> EveryKind(Model m) {
  // The shared domain gives cat and dog the same naming, so the collections below mix members that
  // differ only in their word.
  const Domain animals = Domain::ByName("animals");
  HyperBinaryPtr cat = Word(m, "cat", animals), dog = Word(m, "dog", animals);
  HyperBinaryPtr cow =
      std::make_shared<Sparkle>(Must(Sparkle::WithSeed(m, Domain::ByID(0x5eed), 0xc0ffee)));
  auto weighted = Must(NewWeightedSet(Weights({2, 1, 1}), ListOf({cat, dog, cow})));

  std::shared_ptr<Learner> learner = Must(Learner::New(m, animals, Pod::ByWord("learner")));
  // A copy of the fresh learner is trained, so the fresh one and the trained one both appear in
  // the list.
  std::shared_ptr<Learner> trained = std::make_shared<Learner>(*learner);
  // A throw instead of ASSERT, because gtest's fatal assertions only work in functions returning
  // void, and this one returns the list.
  if (!trained->Bundle(*cat).ok() || !trained->BundleMultiple(*dog, 3).ok() ||
      !trained->BundleSet(*weighted).ok()) {
    throw std::runtime_error("training failed");
  }
  auto set = Must(NewSet(animals, Pod::ByWord("farm"), ListOf({cat, dog})));
  auto dart = Must(NewDart(Domain::ByName("map"), Pod::BySeed(9), cat, dog, cow, 0.25, 1.0));
  // Parcel built on the weighted collection, so its record carries weights; it is raised to power
  // 2 in the list.
  auto parcel = Must(NewParcelWithParts(Domain(), Pod::BySeed(77), weighted));

  // The names appear in the trace; several entries are raised with Power, including negative
  // exponents, and the last two nest composites inside composites.
  return {
      {"identity plain", std::make_shared<SparseSegmented>(Must(SparseSegmented::Identity(m)))},
      {"plain", cat->Core().Clone()},
      {"sparkle", cat},
      {"seed sparkle", cow},
      {"prewired sparkle raised",
       Must(Must(Sparkle::WithPrewired(m, Domain(), orvane::api::Prewired::TRUE)).Power(-1))},
      {"identity sparkle",
       std::make_shared<Sparkle>(Must(Sparkle::Identity(m, animals, Pod::ByWord("cat"))))},
      {"fresh learner", learner},
      {"trained learner", trained},
      {"set raised", Must(set->Power(3))},
      {"weighted sequence", Must(NewSequenceFull(animals, Pod::BySeed(5), 2, weighted))},
      {"octopus", Must(NewOctopus(Domain::ByName("people"), Pod::ByWord("bob"),
                                  List<std::string>(std::vector<std::string>{"name", ""}),
                                  ListOf({cat, dog})))},
      {"knot with naming",
       Must(Must(NewKnot(animals, Pod::ByWord("k"), ListOf({cat, dog, cow})))->Power(-1))},
      {"uniform parcel", Must(NewParcel(animals, Pod(), ListOf({cat, dog})))},
      {"weighted parcel raised", Must(parcel->Power(2))},
      {"sawtooth cyclone", NewCyclone(m, Domain(), Pod(), 4).cyclone},
      {"named cyclone raised",
       Must(NewCyclone(m, animals, Pod::ByWord("week"), 8).cyclone->Power(3))},
      {"dart", dart},
      {"set of composites", Must(NewSet(Domain(), Pod::BySeed(1), ListOf({set, parcel, dart})))},
      // Members whose vector depends on the model, which their records
      // leave to the collection.
      {"parcel of model-dependent members",
       Must(NewParcel(
           Domain(), Pod::BySeed(2),
           ListOf({cat->Core().Clone(), Must(NewCyclone(m, animals, Pod(), 16).cyclone->Power(5)),
                   trained, learner,
                   std::make_shared<Sparkle>(Must(Sparkle::Identity(m, Domain(), Pod())))})))},
  };
}

// ---- round trips ----------------------------------------------------------------

TEST(RecordReaderTest, EveryKindLoadsBackInEveryModel) {
  // Each object is loaded twice, once from the in-memory record and once through bytes, so a
  // failure shows which step broke.
  for (Model m : kAllModels) {
    for (const auto& [name, object] : EveryKind(m)) {
      SCOPED_TRACE(ModelName(m) + " " + name);
      ProtoPtr record = Record(*object);
      ExpectSameObject(*object, *Load(*record));
      ExpectSameObject(*object, *ThroughBytes(*object));
    }
  }
}

TEST(RecordReaderTest, SparkleExponentZeroIsTheIdentity) {
  // A record built by hand that carries only a hint, a model and naming; the sparkle is derived
  // from the naming.
  HyperBinaryProto r;
  r.set_hint(HyperBinaryProto::SPARKLE);
  r.set_model(orvane::api::MODEL_1M_10BIT);
  r.mutable_domain()->set_name("animals");
  r.mutable_pod()->set_word("cat");

  // Without an exponent: the base sparkle.
  HyperBinaryPtr base = Load(r);
  const Sparkle want = Must(Sparkle::WithWord(Model::k1M10Bit, Domain::ByName("animals"), "cat"));
  EXPECT_EQ(base->StableHash(), want.StableHash());
  // A record without an exponent loads with exponent 1.
  EXPECT_EQ(base->Exponent(), 1);

  // Exponent 0: the identity, keeping the naming.
  r.set_exponent(0);
  // Exponent 0 gives the identity vector but keeps the sparkle hint and the naming, which the next
  // checks confirm.
  HyperBinaryPtr identity = Load(r);
  EXPECT_EQ(identity->Hint(), Hint::kSparkle);
  EXPECT_TRUE(identity->Core().IsIdentity());
  EXPECT_EQ(identity->StableHash(), IdentityHash(Model::k1M10Bit));
  EXPECT_EQ(identity->Exponent(), 0);
  EXPECT_EQ(Named(*identity)->domain().Name(), "animals");
  EXPECT_EQ(Named(*identity)->pod().Word(), "cat");

  // Any other exponent raises the base sparkle.
  r.set_exponent(-5);
  // A negative exponent gives the same hash as raising the base sparkle with Power.
  EXPECT_EQ(Load(r)->StableHash(), Must(want.Power(-5))->StableHash());
}

// Only a plain vector reads the offsets, and it ignores the naming and the
// exponent; every kind reads only the payload of its own hint.
TEST(RecordReaderTest, FieldsOfOtherKindsAreIgnored) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr cat = Word(m, "cat");
  // Offsets of a real plain vector, reused below to fill the offsets field of records of other
  // kinds.
  const std::string offsets = Record(*cat->Core().Clone())->offsets();

  // A plain vector record decorated with naming, an exponent and a cyclone payload; the load keeps
  // only hint, model and offsets.
  ProtoPtr plain = Record(*cat->Core().Clone());
  plain->mutable_domain()->set_name("animals");
  plain->mutable_pod()->set_word("dog");
  plain->set_exponent(3);
  plain->mutable_cyclone()->set_period(4);
  HyperBinaryPtr loaded = Load(*plain);
  EXPECT_EQ(loaded->Hint(), Hint::kSparseSegmented);
  EXPECT_EQ(loaded->StableHash(), cat->StableHash());
  EXPECT_EQ(loaded->Exponent(), 1);

  ProtoPtr sparkle = Record(*cat);
  // Offsets of the right size but junk content on a sparkle; since the object still equals cat,
  // the sparkle is rebuilt from its naming and the offsets are never read.
  sparkle->set_offsets(std::string(offsets.size(), '\x5a'));
  sparkle->mutable_learner()->set_age(9);
  ExpectSameObject(*cat, *Load(*sparkle));

  auto cyclone = NewCyclone(m, Domain(), Pod(), 4).cyclone;
  ProtoPtr cyclone_record = Record(*cyclone);
  cyclone_record->set_offsets(offsets);
  // Calling mutable_set creates an empty set payload, so the record carries a payload of a second
  // kind beside its own.
  cyclone_record->mutable_set();  // an empty payload of another kind
  ExpectSameObject(*cyclone, *Load(*cyclone_record));
}

TEST(RecordReaderTest, MemberModelComesFromTheCollection) {
  HyperBinaryProto member;  // as a collection writes it: model 0, no hash
  member.set_hint(HyperBinaryProto::SPARKLE);
  member.mutable_pod()->set_word("cat");
  HyperBinarySetProto collection;
  collection.set_model(orvane::api::MODEL_1M_10BIT);
  *collection.add_contains() = member;

  // Null context, so the member takes its model from the collection record around it.
  HyperBinarySetPtr loaded = Must(UnloadHyperBinarySet(nullptr, &collection));
  ASSERT_EQ(loaded->Count(), 1);
  EXPECT_EQ(loaded->Model(), Model::k1M10Bit);
  EXPECT_EQ(loaded->Members()[0]->StableHash(), Word(Model::k1M10Bit, "cat")->StableHash());

  // On its own the member names no model, and so the load fails.
  EXPECT_EQ(LoadError(member), "unknown model: FailedPrecondition");

  // The context's model wins over the record's own.
  member.set_model(orvane::api::MODEL_64K_8BIT);
  // A context that carries a model under ModelKey.
  base::ContextPtr ctx = base::Context::WithValue(nullptr, ModelKey(), Model::k16M12Bit);
  EXPECT_EQ(Load(member, ctx)->Model(), Model::k16M12Bit);
  // The same member without the context loads in its own recorded model.
  EXPECT_EQ(Load(member)->Model(), Model::k64K8Bit);
}

// ---- checks against the recorded hashes ---------------------------------------------

TEST(RecordReaderTest, StableHashIsCheckedUnlessZero) {
  const Model m = Model::k64K8Bit;
  ProtoPtr plain = Record(*Word(m, "cat")->Core().Clone());
  // The record keeps its original hash while one bit of one offset byte is flipped below, so
  // content and hash disagree.
  const uint64_t recorded = plain->stable_hash();
  (*plain->mutable_offsets())[17] ^= 0x01;
  // The expected hash in the message is recomputed over the offset bytes, which shows that the
  // hash of a plain vector is Hash64FromBytes of its offsets.
  const uint64_t computed = Hash64FromBytes(
      reinterpret_cast<const uint8_t*>(plain->offsets().data()), plain->offsets().size());
  ASSERT_NE(computed, recorded);
  EXPECT_EQ(LoadError(*plain), "inconsistent hash? expect " + Hex(computed) + ", found " +
                                   Hex(recorded) + ": FailedPrecondition");
  // A recorded hash of 0 turns the check off, and the loaded object then reports the hash of the
  // damaged offsets.
  plain->set_stable_hash(0);
  EXPECT_EQ(Load(*plain)->StableHash(), computed);

  // A sparkle's mismatch carries no numbers; every other kind's does.
  ProtoPtr sparkle = Record(*Word(m, "cat"));
  // Adding 1 guarantees a mismatch whatever the original hash was.
  sparkle->set_stable_hash(sparkle->stable_hash() + 1);
  EXPECT_EQ(LoadError(*sparkle), "inconsistent hash?: FailedPrecondition");

  auto set = Must(NewSet(Domain(), Pod(), ListOf({Word(m, "a"), Word(m, "b")})));
  ProtoPtr set_record = Record(*set);
  // Any value other than the set's hash will do; the message shows expected and found.
  set_record->set_stable_hash(12345);
  EXPECT_EQ(LoadError(*set_record), "inconsistent hash? expect " + Hex(set->StableHash()) +
                                        ", found " + Hex(12345) + ": FailedPrecondition");

  std::shared_ptr<Learner> learner = Must(Learner::New(m, Domain(), Pod::ByWord("l")));
  ASSERT_TRUE(learner->Bundle(*Word(m, "a")).ok());
  ProtoPtr learner_record = Record(*learner);
  learner_record->set_stable_hash(1);
  EXPECT_EQ(LoadError(*learner_record), "inconsistent hash? expect " + Hex(learner->StableHash()) +
                                            ", found " + Hex(1) + ": FailedPrecondition");
}

TEST(RecordReaderTest, CollectionRecordChecks) {
  const Model m = Model::k1M10Bit;
  HyperBinaryPtr a = Word(m, "a"), b = Word(m, "b");
  auto set = Must(NewSet(Domain(), Pod(), ListOf({a, b})));
  // A collection's checksum is the sum of its members' stable hashes; the "wrong checksum" case
  // expects this value in its message. Unsigned addition wraps, so the sum never overflows into an
  // error.
  const uint64_t sum = a->StableHash() + b->StableHash();
  // A Set of model 64K, to sneak into the 1M collection.
  HyperBinaryPtr foreign = Must(NewSet(Domain(), Pod(), ListOf({Word(Model::k64K8Bit, "x")})));
  // Written as a collection writes its members, with model unknown and hash 0, so inside the 1M
  // collection it inherits the 1M model while its member vectors are 64K.
  HyperBinaryProto foreign_member = *Record(*foreign);
  foreign_member.set_model(orvane::api::MODEL_UNKNOWN);
  foreign_member.set_stable_hash(0);

  struct Case {
    const char* name;
    std::function<void(HyperBinarySetProto&)> change;
    std::string want;  // "ok" for a record that loads
  };
  const Case cases[] = {
      {"as written", [](HyperBinarySetProto&) {}, "ok"},
      {"checksum 0 is not checked", [](HyperBinarySetProto& s) { s.set_checksum(0); }, "ok"},
      {"wrong checksum", [&](HyperBinarySetProto& s) { s.set_checksum(sum + 1); },
       "inconsistent checksum? expect " + Hex(sum) + ", found " + Hex(sum + 1) +
           ": FailedPrecondition"},
      {"no members",
       [](HyperBinarySetProto& s) {
         // The checksum is cleared so that the empty collection reaches member validation instead
         // of failing on the sum.
         s.clear_contains();
         s.set_checksum(0);
       },
       "member validation failed?: FailedPrecondition"},
      {"member of another model",
       [&](HyperBinarySetProto& s) {
         *s.add_contains() = foreign_member;
         s.set_checksum(0);
       },
       "member validation failed?: FailedPrecondition"},
      {"weighted, one weight for two members",
       [](HyperBinarySetProto& s) {
         // The weights list must have one entry per member, and a shorter list is rejected as
         // malformed.
         s.set_hint(HyperBinarySetProto::WEIGHTED_SET);
         s.add_weights(1.0);
       },
       "malformed api.HyperBinarySetProto: Internal"},
      {"weighted without weights",
       [](HyperBinarySetProto& s) { s.set_hint(HyperBinarySetProto::WEIGHTED_SET); },
       "malformed api.HyperBinarySetProto: Internal"},
      {"unknown hint",
       [](HyperBinarySetProto& s) { s.set_hint(static_cast<HyperBinarySetProto::Hint>(5)); },
       "hv.UnloadHyperBinarySet: unknown hint (5): FailedPrecondition"},
      {"member error comes first",
       [](HyperBinarySetProto& s) {
         // A member with an unknown hint and a wrong checksum together: the member's error is
         // reported, so members are loaded before the checksum is compared.
         s.mutable_contains(1)->set_hint(static_cast<HyperBinaryProto::Hint>(10));
         s.set_checksum(1);
       },
       "hv.UnloadHyperBinary: unknown hint (10): FailedPrecondition"},
      {"no model", [](HyperBinarySetProto& s) { s.set_model(orvane::api::MODEL_UNKNOWN); },
       "unknown model: FailedPrecondition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so changes never build up from one case to the next.
    ProtoPtr r = Record(*set);
    // The collection record sits inside the set payload, so each change reaches it through
    // mutable_members.
    c.change(*r->mutable_set()->mutable_members());
    r->set_stable_hash(0);  // the set's own hash would change with its members
    EXPECT_EQ(LoadError(*r), c.want);
  }
}

TEST(RecordReaderTest, WeightedCollectionsKeepWeightsThatAddUpToOne) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr a = Word(m, "a"), b = Word(m, "b");
  // A uniform set's record is relabelled weighted, and each case appends its own weights.
  SetProtoPtr base = Must(Must(NewUniformSet(ListOf({a, b})))->ToProto(nullptr));
  base->set_hint(HyperBinarySetProto::WEIGHTED_SET);
  struct Case {
    const char* name;
    std::vector<double> recorded;
    std::vector<double> loaded;
  };
  // Sums close to 1 are kept as recorded: errors of 5e-10 and 9e-10 stay, while 2e-9 is
  // normalised, so the tolerance lies between 9e-10 and 2e-9. Far off, {1, 3} sums to 4 and
  // becomes {0.25, 0.75}.
  const Case cases[] = {
      {"exactly one", {0.25, 0.75}, {0.25, 0.75}},
      {"just short of one: kept as recorded", {0.3, 0.7 - 5e-10}, {0.3, 0.7 - 5e-10}},
      {"just above one: kept as recorded", {0.5 + 9e-10, 0.5}, {0.5 + 9e-10, 0.5}},
      {"far from one: normalised", {1, 3}, {0.25, 0.75}},
      {"outside the tolerance: normalised",
       {0.5 + 2e-9, 0.5},
       {(0.5 + 2e-9) / (0.5 + 2e-9 + 0.5), 0.5 / (0.5 + 2e-9 + 0.5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HyperBinarySetProto r = *base;
    for (double w : c.recorded) r.add_weights(w);
    HyperBinarySetPtr loaded = Must(UnloadHyperBinarySet(nullptr, &r));
    ASSERT_TRUE(loaded->IsWeighted());
    // Exact comparison of doubles; the expected values in the normalised case come from the same
    // division the loader is expected to do.
    EXPECT_EQ(loaded->Weights(), c.loaded);
  }
}

// Records with weights no collection accepts would load as identity
// "bundles" (or NaN weights); the loader refuses them as the constructor does.
TEST(RecordReaderTest, WeightedCollectionsWithUnusableWeightsAreRefused) {
  const Model m = Model::k64K8Bit;
  auto set =
      Must(NewSetFull(Domain(), Pod::BySeed(3),
                      Must(NewWeightedSet(Weights({1, 3}), ListOf({Word(m, "a"), Word(m, "b")})))));
  // A set of a weighted collection whose weights, 1 and 3, are stored normalised; each case
  // overwrites them in this record.
  const ProtoPtr good = Record(*set);
  const std::pair<std::vector<double>, const char*> cases[] = {
      {{std::nan(""), 1}, "weight 0 is not finite (nan)?: InvalidArgument"},
      {{0.5, -0.5}, "weight 1 is negative (-0.5)?: InvalidArgument"},
      {{0, 0}, "weights sum to 0?: InvalidArgument"},
      {{1e308, 1e308}, "weights overflow: their sum is not finite?: InvalidArgument"},
  };
  for (const auto& [weights, want] : cases) {
    SCOPED_TRACE(want);
    auto r = std::make_unique<HyperBinaryProto>(*good);
    // The hash is cleared so the weight error is reported rather than a hash mismatch.
    r->set_stable_hash(0);
    auto* collection = r->mutable_set()->mutable_members();
    // set_weights overwrites the two stored weights in place, keeping the count right, so only
    // their values are wrong.
    for (int i = 0; i < 2; ++i) collection->set_weights(i, weights[static_cast<size_t>(i)]);
    EXPECT_EQ(LoadError(*r), want);
    // Loading just the collection record gives the same text, so the check lives in the collection
    // loader.
    EXPECT_EQ(UnloadHyperBinarySet(nullptr, collection).status().Text(), want);
  }
}

// Regression: weights stored normalised once can fall just short of 1; a
// second normalisation moved the last anchor from 65534 to 65535, so the
// record failed its own hash check.
TEST(RecordReaderTest, WeightedParcelJustShortOfOneLoadsBack) {
  HyperBinaryPtr a = Word(Model::k64K8Bit, "a"), b = Word(Model::k64K8Bit, "b");
  // With these weights, the normalised weights stored by the parcel do not add up to exactly 1, as
  // the next check confirms.
  auto parcel = Must(NewWeightedParcel(Domain(), Pod::BySeed(0xBD628881AD1B72DBULL),
                                       Weights({0.9204457338814825, 0.5621788485107184, 3}),
                                       ListOf({a, b, a})));
  double sum = 0;
  for (double w : parcel->parts()->Weights()) sum += w;
  EXPECT_NE(sum, 1.0);  // the case this guards
  // Normalising the stored weights again gives another bundle.
  auto renormalised =
      Must(NewWeightedParcel(Domain(), Pod::BySeed(0xBD628881AD1B72DBULL),
                             Weights(parcel->parts()->Weights()), ListOf({a, b, a})));
  // Normalising the stored weights a second time changes the bundle, so a loader must take weights
  // like these as stored.
  EXPECT_NE(renormalised->StableHash(), parcel->StableHash());
  HyperBinaryPtr loaded = ThroughBytes(*parcel);
  ExpectSameObject(*parcel, *loaded);
  // The loaded weights equal the stored ones exactly, not merely closely.
  EXPECT_EQ(dynamic_cast<const Parcel&>(*loaded).parts()->Weights(), parcel->parts()->Weights());
}

// ---- learners ------------------------------------------------------------------------

TEST(RecordReaderTest, LearnerRecords) {
  const Model m = Model::k64K8Bit;
  const Domain d = Domain::ByID(0x0102030405060708ULL);
  const Pod pod = Pod::BySeed(0x1112131415161718ULL);
  // An all-zero buffer of OffsetsTotalByte(m) bytes, the length the loader requires of a learner
  // buffer.
  const std::string zeros(static_cast<size_t>(OffsetsTotalByte(m)), '\0');
  // The state is the prefix "pcg:" and 16 bytes, 20 in all; the loader reads the 16 bytes as two
  // big-endian 64-bit values, so the restored case expects 0xa0a1...a7 and 0xa8a9...af.
  std::string state = "pcg:";
  for (int i = 0; i < 16; ++i) state += static_cast<char>(0xa0 + i);

  struct Case {
    const char* name;
    std::function<void(HyperBinaryProto&)> change;
    std::string want;  // "fresh", "restored" or an error text
  };
  // Every case starts from the record of a restored learner of age 3 with a buffer and a valid
  // state, and changes one thing.
  const Case cases[] = {
      {"restored", [](HyperBinaryProto&) {}, "restored"},
      {"19-byte state",
       [](HyperBinaryProto& r) { r.mutable_learner()->mutable_rng_state()->pop_back(); },
       "invalid rng_state?: FailedPrecondition"},
      {"21-byte state",
       [](HyperBinaryProto& r) { *r.mutable_learner()->mutable_rng_state() += "x"; },
       "invalid rng_state?: FailedPrecondition"},
      {"wrong prefix",
       [](HyperBinaryProto& r) { (*r.mutable_learner()->mutable_rng_state())[2] = 'G'; },
       "invalid rng_state?: FailedPrecondition"},
      {"short buffer",
       [](HyperBinaryProto& r) { r.mutable_learner()->mutable_buffer()->pop_back(); },
       "buffer size mismatch?: FailedPrecondition"},
      {"buffer is checked before the state",
       [](HyperBinaryProto& r) {
         // Both fields are cleared and only the buffer is named, so the buffer is checked before
         // the state.
         r.mutable_learner()->clear_buffer();
         r.mutable_learner()->clear_rng_state();
       },
       "buffer size mismatch?: FailedPrecondition"},
      {"age 0, no buffer, any state",
       [](HyperBinaryProto& r) {
         // At age 0 the record means a fresh learner: the buffer must be absent and the state is
         // not read at all, so even junk is accepted.
         r.mutable_learner()->set_age(0);
         r.mutable_learner()->clear_buffer();
         r.mutable_learner()->set_rng_state("junk");
       },
       "fresh"},
      {"age 0 with a buffer", [](HyperBinaryProto& r) { r.mutable_learner()->set_age(0); },
       "buffer not empty?: FailedPrecondition"},
      {"exponent 1", [](HyperBinaryProto& r) { r.set_exponent(1); },
       "exponent not nil?: FailedPrecondition"},
      {"no payload", [](HyperBinaryProto& r) { r.clear_learner(); },
       "nil payload?: FailedPrecondition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HyperBinaryProto r;
    r.set_hint(HyperBinaryProto::LEARNER);
    r.set_model(orvane::api::MODEL_64K_8BIT);
    *r.mutable_domain() = *d.ToProto();
    *r.mutable_pod() = *pod.ToProto();
    r.mutable_learner()->set_rng_state(state);
    r.mutable_learner()->set_age(3);
    r.mutable_learner()->set_buffer(zeros);
    c.change(r);
    auto loaded = UnloadHyperBinary(nullptr, &r);
    // Error cases compare texts, so a load that succeeds by mistake shows up as "ok".
    if (c.want != "fresh" && c.want != "restored") {
      EXPECT_EQ(loaded.ok() ? "ok" : loaded.status().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.status().Text();
    const auto& learner = dynamic_cast<const Learner&>(**loaded);
    EXPECT_EQ(learner.domain().ID(), d.ID());
    EXPECT_EQ(learner.pod().Seed(), pod.Seed());
    // The loaded learner's core is the identity in both the fresh and the restored case.
    EXPECT_TRUE(learner.Core().IsIdentity());
    if (c.want == "fresh") {
      EXPECT_EQ(learner.Age(), 0);
      EXPECT_FALSE(learner.has_buffer());
      // A fresh learner's generator is seeded from the domain ID and the pod seed, not from the
      // recorded state.
      EXPECT_TRUE(learner.pcg() == PcgGenerator(d.ID(), pod.Seed()));
    } else {
      EXPECT_EQ(learner.Age(), 3);
      EXPECT_TRUE(learner.pcg() == PcgGenerator(0xa0a1a2a3a4a5a6a7ULL, 0xa8a9aaabacadaeafULL));
    }
  }
}

// A learner's record carries its age and buffer whenever the age is not 0,
// so learners revitalised to any nonzero age come back as they were.
TEST(RecordReaderTest, RevitalizedLearnersLoadBack) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr x = Word(m, "x"), y = Word(m, "y");

  std::shared_ptr<Learner> fresh = Must(Learner::New(m, Domain(), Pod::ByWord("f")));
  // Revitalising a fresh learner gives a nonzero age without a buffer.
  fresh->Revitalize(5);
  std::shared_ptr<Learner> negative = Must(Learner::New(m, Domain(), Pod::ByWord("n")));
  ASSERT_TRUE(negative->Bundle(*x).ok());
  ASSERT_TRUE(negative->Bundle(*y).ok());
  // A negative age on a learner that holds a buffer.
  negative->Revitalize(-3);

  for (const auto& [name, learner] :
       {std::make_pair("fresh at age 5", fresh), std::make_pair("age -3 with buffer", negative)}) {
    SCOPED_TRACE(name);
    // The copy is trained below, so const is cast away from the loaded pointer.
    auto loaded = std::const_pointer_cast<HyperBinary>(ThroughBytes(*learner));
    ExpectSameObject(*learner, *loaded);
    // Both go on exactly alike.
    auto copy = std::dynamic_pointer_cast<Learner>(loaded);
    // Both take seven copies of x and must stay alike, which shows that the generator and the
    // buffer were restored and not only reported.
    ASSERT_TRUE(learner->BundleMultiple(*x, 7).ok());
    ASSERT_TRUE(copy->BundleMultiple(*x, 7).ok());
    ExpectSameObject(*learner, *copy);
  }
}

// A learner revitalised to age 0 after observations still holds its buffer
// and an advanced stream, but its record, like that of a fresh learner,
// carries neither. The record's hash is that of the accumulated core, so the
// load, which rebuilds a fresh learner, fails the hash check.
// A learner changes in place; every composite keeps a copy of a learner
// part as it was at construction. Training the caller's learner afterwards
// changes neither the composite's record (which then loads back) nor its
// text, and a learner value taken from a record is a copy too.
TEST(RecordReaderTest, CompositesOfALearnerDescribeTheLearnerTheyWereBuiltFrom) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr a = Word(m, "a"), b = Word(m, "b");
  std::shared_ptr<Learner> learner = Must(Learner::New(m, Domain::ByName("l"), Pod::ByWord("l")));
  ASSERT_TRUE(learner->Bundle(*a).ok());
  // The learner is a member of a weighted collection here, so the composites built on it reach it
  // one level down.
  auto weighted = Must(NewWeightedSet(Weights({1, 3}), ListOf({learner, b})));
  const std::pair<const char*, HyperBinaryPtr> objects[] = {
      {"set", Must(NewSet(Domain(), Pod::BySeed(1), ListOf({learner, a})))},
      {"weighted sequence", Must(NewSequenceFull(Domain(), Pod(), 3, weighted))},
      {"parcel", Must(NewParcel(Domain(), Pod::BySeed(2), ListOf({a, learner})))},
      {"weighted parcel", Must(NewParcelWithParts(Domain(), Pod::BySeed(2), weighted))},
      {"knot", Must(NewKnot(Domain(), Pod(), ListOf({learner, b})))},
      {"octopus",
       Must(NewOctopus(Domain(), Pod(), List<std::string>({"k", ""}), ListOf({learner, b})))},
      {"dart", Must(NewDart(Domain(), Pod(), learner, a, learner, 0.25, 0.5))},
      {"template", Must(NewTemplate(Seed128(4, 5), ListOf({learner, a})))},
  };
  // Record bytes and full-value text of every composite, captured before the caller's learner
  // changes.
  std::vector<std::string> bytes, texts;
  for (const auto& [kind, object] : objects) {
    bytes.push_back(Bytes(*object));
    texts.push_back(object->Repr(kReprFullValues));
  }
  // Two more observations change the caller's learner in place.
  ASSERT_TRUE(learner->Bundle(*b).ok());
  ASSERT_TRUE(learner->Bundle(*a).ok());
  for (size_t i = 0; i < std::size(objects); ++i) {
    SCOPED_TRACE(objects[i].first);
    const HyperBinary& object = *objects[i].second;
    // Unchanged bytes show that the composite holds its own copy of the learner as it was at
    // construction.
    EXPECT_EQ(Bytes(object), bytes[i]);
    EXPECT_EQ(object.Repr(kReprFullValues), texts[i]);
    ExpectSameObject(object, *ThroughBytes(object));
  }

  // Entry 5 of the list is the octopus.
  auto octopus = std::dynamic_pointer_cast<const Octopus>(objects[5].second);
  auto value = std::const_pointer_cast<HyperBinary>(octopus->ValueByKey("k"));
  // The value under key "k" is trained; the octopus's bytes stay the same and its own value keeps
  // the old hash, so ValueByKey hands out a copy.
  ASSERT_TRUE(std::dynamic_pointer_cast<Learner>(value)->Bundle(*b).ok());
  EXPECT_EQ(Bytes(*octopus), bytes[5]);
  EXPECT_NE(octopus->ValueByKey("k")->StableHash(), value->StableHash());
}

// A record of age 0 is a fresh learner: no buffer, the stream at its seed.
// A trained learner revitalised to 0 has neither, so writing it (alone or
// inside a composite) is refused instead of giving a record that loads as
// something else; one more observation makes it writable again. A fresh
// learner revitalised to 0 is still fresh and writes as before.
TEST(RecordReaderTest, TrainedLearnerAtAgeZeroIsNotWritten) {
  const Model m = Model::k64K8Bit;
  const std::string refused =
      "trained learner at age 0 cannot be written (its record would load as a fresh learner); "
      "revitalize it to a positive age first?: FailedPrecondition";
  std::shared_ptr<Learner> learner = Must(Learner::New(m, Domain(), Pod::ByWord("z")));
  ASSERT_TRUE(learner->Bundle(*Word(m, "x")).ok());
  ASSERT_TRUE(learner->Bundle(*Word(m, "y")).ok());
  // After observations, revitalising to 0 leaves a buffer at age 0, the one state whose record
  // would load as something else.
  learner->Revitalize(0);
  EXPECT_EQ(learner->ToProto(nullptr).status().Text(), refused);
  auto set = Must(NewSet(Domain(), Pod(), ListOf({learner, Word(m, "w")})));
  // A set holding that learner is refused with the same text, so the member's refusal reaches its
  // composite.
  EXPECT_EQ(set->ToProto(nullptr).status().Text(), refused);

  // One more observation gives a nonzero age, and the learner is writable again.
  ASSERT_TRUE(learner->Bundle(*Word(m, "v")).ok());
  ExpectSameObject(*learner, *ThroughBytes(*learner));

  std::shared_ptr<Learner> fresh = Must(Learner::New(m, Domain(), Pod::ByWord("f")));
  fresh->Revitalize(5);
  // A fresh learner revitalised to 5 and back to 0 never gained a buffer, so it still writes as
  // fresh.
  fresh->Revitalize(0);
  ExpectSameObject(*fresh, *ThroughBytes(*fresh));
}

// ---- malformed records ------------------------------------------------------------------

TEST(RecordReaderTest, NilRecords) {
  // A null record is an error for the full loaders and gives the default naming for the naming
  // loaders.
  EXPECT_EQ(UnloadHyperBinary(nullptr, nullptr).status().Text(),
            "hv.UnloadHyperBinary: nil found: InvalidArgument");
  EXPECT_EQ(UnloadHyperBinarySet(base::Context::Background(), nullptr).status().Text(),
            "hv.UnloadHyperBinarySet: nil *api.HyperBinarySetProto found: InvalidArgument");
  EXPECT_TRUE(UnloadDomain(nullptr, nullptr)->IsDefault());
  EXPECT_TRUE(UnloadPod(nullptr, nullptr)->IsDefault());
  EXPECT_EQ(UnloadPod(nullptr, nullptr)->Prewired(), 0);
  EXPECT_TRUE(UnloadPod(nullptr, nullptr)->Word().empty());
}

TEST(RecordReaderTest, NamingRecordsFollowTheirPrecedence) {
  orvane::api::Domain d;
  d.set_id(42);
  EXPECT_EQ(UnloadDomain(nullptr, &d)->ID(), 42u);
  // Loaded from an id alone, a domain has an empty name.
  EXPECT_EQ(UnloadDomain(nullptr, &d)->Name(), "");
  d.set_name("animals");  // a name wins over the id
  // Once a name is present, the ID is the one derived from the name, and the recorded id is
  // ignored.
  EXPECT_EQ(UnloadDomain(nullptr, &d)->ID(), Domain::ByName("animals").ID());
  EXPECT_EQ(UnloadDomain(nullptr, &d)->Name(), "animals");

  orvane::api::Pod p;
  p.set_seed(42);
  EXPECT_EQ(UnloadPod(nullptr, &p)->Seed(), 42u);
  p.set_word("cat");  // a word wins over the seed
  EXPECT_EQ(UnloadPod(nullptr, &p)->Seed(), Pod::ByWord("cat").Seed());
  EXPECT_EQ(UnloadPod(nullptr, &p)->Word(), "cat");
  p.set_prewired(orvane::api::Prewired::END);  // a prewired symbol wins over both
  const Pod end = *UnloadPod(nullptr, &p);
  // A prewired symbol gives the seed HashFromPrewired derives for it, and the word is dropped.
  EXPECT_EQ(end.Seed(), HashFromPrewired(orvane::api::Prewired::END));
  EXPECT_EQ(end.Prewired(), orvane::api::Prewired::END);
  EXPECT_EQ(end.Word(), "");
}

// Text ends at the first NUL wherever names reach text (the text forms, the
// module, the package), so names, words and keys with one are refused when
// made and when loaded, at any depth of a record.
TEST(RecordReaderTest, NamesWithNulAreRefused) {
  const Model m = Model::k64K8Bit;
  // Built with an explicit length of 3 so the embedded NUL is kept; a plain literal would end at
  // it.
  const std::string nul("a\0b", 3);
  HyperBinaryPtr cat = Word(m, "cat");
  auto set =
      Must(NewSet(Domain::ByName("farm"), Pod::ByWord("pen"), ListOf({cat, Word(m, "dog")})));
  auto octopus =
      Must(NewOctopus(Domain(), Pod(), List<std::string>({"k", "j"}), ListOf({cat, cat})));
  struct Case {
    const char* name;
    HyperBinaryPtr object;
    std::function<void(HyperBinaryProto&)> damage;
    std::string error;
  };
  const Case cases[] = {
      {"domain name", cat, [&](HyperBinaryProto& r) { r.mutable_domain()->set_name(nul); },
       "domain name contains a NUL character?: FailedPrecondition"},
      {"pod word", set, [&](HyperBinaryProto& r) { r.mutable_pod()->set_word(nul); },
       "pod word contains a NUL character?: FailedPrecondition"},
      {"word of a member", set,
       [&](HyperBinaryProto& r) {
         // Member 1 of the set's collection, to show that the check reaches into nested records.
         r.mutable_set()->mutable_members()->mutable_contains(1)->mutable_pod()->set_word(nul);
       },
       "pod word contains a NUL character?: FailedPrecondition"},
      {"octopus key", octopus, [&](HyperBinaryProto& r) { r.mutable_octopus()->set_keys(1, nul); },
       "key 1 contains a NUL character?: FailedPrecondition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtoPtr r = Record(*c.object);
    c.damage(*r);
    // The hash is cleared so the NUL error is reported, not a hash mismatch.
    r->set_stable_hash(0);
    EXPECT_EQ(LoadError(*r), c.error);
  }
  orvane::api::Domain d;
  d.set_name(nul);
  EXPECT_EQ(UnloadDomain(nullptr, &d).status().Text(),
            "domain name contains a NUL character?: FailedPrecondition");
  // The same message when the object is made directly instead of loaded.
  EXPECT_EQ(Sparkle::WithWord(m, Domain(), nul).status().Text(),
            "pod word contains a NUL character?: FailedPrecondition");
  EXPECT_EQ(NewOctopus(Domain(), Pod(), List<std::string>({"k", nul}), ListOf({cat, cat}))
                .status()
                .Text(),
            "key 1 contains a NUL character?: FailedPrecondition");
}

TEST(RecordReaderTest, UnknownHints) {
  HyperBinaryProto r = *Record(*Word(Model::k64K8Bit, "a"));
  // A hint number outside the enumeration on an otherwise valid record.
  r.set_hint(static_cast<HyperBinaryProto::Hint>(10));
  EXPECT_EQ(LoadError(r), "hv.UnloadHyperBinary: unknown hint (10): FailedPrecondition");

  // A number outside the enumeration survives decoding as that number.
  std::unique_ptr<HyperBinaryProto> decoded =
      Must(UnmarshalHyperBinaryProto(std::string("\x08\x0c\x10\x01", 4)));
  // The decoded record keeps the raw number 12 as its hint, and the load names that number.
  EXPECT_EQ(static_cast<int>(decoded->hint()), 12);
  EXPECT_EQ(LoadError(*decoded), "hv.UnloadHyperBinary: unknown hint (12): FailedPrecondition");
}

TEST(RecordReaderTest, MissingPayloads) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr a = Word(m, "a"), b = Word(m, "b"), c = Word(m, "c");
  auto set = Must(NewSet(Domain(), Pod(), ListOf({a, b})));
  auto sequence = Must(NewSequence(Domain(), Pod(), ListOf({a, b})));
  auto octopus = Must(
      NewOctopus(Domain(), Pod(), List<std::string>(std::vector<std::string>{"k"}), ListOf({a})));
  // A knot made by binding, not by NewKnot.
  auto knot = Must(Bind(ListOf({a, b})));
  auto parcel = Must(NewParcel(Domain(), Pod(), ListOf({a, b})));
  auto cyclone = NewCyclone(m, Domain(), Pod(), 4).cyclone;
  auto dart = Must(NewDart(Domain(), Pod(), a, b, c, 0.5, 0.5));
  const std::string nil_set =
      "hv.UnloadHyperBinarySet: nil *api.HyperBinarySetProto found: "
      "InvalidArgument";

  struct Case {
    const char* name;
    HyperBinaryPtr object;
    std::function<void(HyperBinaryProto&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"set", set, [](HyperBinaryProto& r) { r.clear_set(); }, "nil payload?: FailedPrecondition"},
      {"set in another field", set,
       [](HyperBinaryProto& r) {
         *r.mutable_parcel()->mutable_parts() = r.set().members();
         r.clear_set();
       },
       "nil payload?: FailedPrecondition"},
      {"sequence", sequence, [](HyperBinaryProto& r) { r.clear_sequence(); },
       "nil payload?: FailedPrecondition"},
      {"octopus", octopus, [](HyperBinaryProto& r) { r.clear_octopus(); },
       "nil payload?: FailedPrecondition"},
      {"parcel", parcel, [](HyperBinaryProto& r) { r.clear_parcel(); },
       "nil payload?: FailedPrecondition"},
      {"cyclone", cyclone, [](HyperBinaryProto& r) { r.clear_cyclone(); },
       "nil payload?: FailedPrecondition"},
      {"knot", knot, [](HyperBinaryProto& r) { r.clear_knot(); },
       "empty Knot payload: InvalidArgument"},
      {"dart", dart, [](HyperBinaryProto& r) { r.clear_dart(); },
       "nil Dart payload?: FailedPrecondition"},
      {"dart without origin", dart, [](HyperBinaryProto& r) { r.mutable_dart()->clear_origin(); },
       "nil Dart axes/origin?: FailedPrecondition"},
      {"dart without axis y", dart, [](HyperBinaryProto& r) { r.mutable_dart()->clear_axis_y(); },
       "nil Dart axes/origin?: FailedPrecondition"},
      // A payload without its collection passes no collection record on.
      {"set without members", set, [](HyperBinaryProto& r) { r.mutable_set()->clear_members(); },
       nil_set},
      {"sequence without members", sequence,
       [](HyperBinaryProto& r) { r.mutable_sequence()->clear_members(); }, nil_set},
      {"octopus without values", octopus,
       [](HyperBinaryProto& r) { r.mutable_octopus()->clear_values(); }, nil_set},
      {"knot without parts", knot, [](HyperBinaryProto& r) { r.mutable_knot()->clear_parts(); },
       nil_set},
      {"parcel without parts", parcel,
       [](HyperBinaryProto& r) { r.mutable_parcel()->clear_parts(); }, nil_set},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtoPtr r = Record(*c.object);
    c.change(*r);
    EXPECT_EQ(LoadError(*r), c.want);
  }
}

TEST(RecordReaderTest, ConstructorErrorsEndTheLoad) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr a = Word(m, "a"), b = Word(m, "b"), c = Word(m, "c");
  auto cyclone = NewCyclone(m, Domain(), Pod(), 4).cyclone;
  auto octopus = Must(NewOctopus(
      Domain(), Pod(), List<std::string>(std::vector<std::string>{"k1", "k2"}), ListOf({a, b})));
  auto dart = Must(NewDart(Domain(), Pod(), a, b, c, 0.5, 0.5));

  struct Case {
    const char* name;
    HyperBinaryPtr object;
    std::function<void(HyperBinaryProto&)> change;
    std::string want;
  };
  // Each case damages one field so that a constructor run during the load fails, and its error
  // ends the load unchanged.
  const Case cases[] = {
      {"period 0", cyclone, [](HyperBinaryProto& r) { r.mutable_cyclone()->set_period(0); },
       "period==0?: InvalidArgument"},
      {"period 3", cyclone, [](HyperBinaryProto& r) { r.mutable_cyclone()->set_period(3); },
       "impossible periodic vector: InvalidArgument"},
      {"cyclone without a model", cyclone,
       [](HyperBinaryProto& r) { r.set_model(orvane::api::MODEL_UNKNOWN); },
       "unknown model: FailedPrecondition"},
      {"a key too many", octopus, [](HyperBinaryProto& r) { r.mutable_octopus()->add_keys("k3"); },
       "mismatched keys-values?: FailedPrecondition"},
      {"no keys", octopus, [](HyperBinaryProto& r) { r.mutable_octopus()->clear_keys(); },
       "mismatched keys-values?: FailedPrecondition"},
      {"coordinate 2", dart, [](HyperBinaryProto& r) { r.mutable_dart()->set_coord_x(2); },
       "out-of-bound value (2.000000) found: OutOfRange"},
      {"negative coordinate", dart,
       [](HyperBinaryProto& r) { r.mutable_dart()->set_coord_y(-0.5); },
       "out-of-bound value (-0.500000) found: OutOfRange"},
      {"broken origin", dart,
       [](HyperBinaryProto& r) {
         // A member of the dart with a broken model: the nested load's error becomes the dart's.
         r.mutable_dart()->mutable_origin()->set_model(orvane::api::MODEL_UNKNOWN);
       },
       "unknown model: FailedPrecondition"},
      {"offsets one byte short", a->Core().Clone(),
       [](HyperBinaryProto& r) { r.mutable_offsets()->pop_back(); },
       "offsets size mismatch?: FailedPrecondition"},
      // With no model no buffer has the right length.
      {"plain vector without a model", a->Core().Clone(),
       [](HyperBinaryProto& r) { r.set_model(orvane::api::MODEL_UNKNOWN); },
       "offsets size mismatch?: FailedPrecondition"},
      {"identity without a model", a->Core().Clone(),
       [](HyperBinaryProto& r) {
         // With the offsets cleared as well, the error is the unknown model and not a size
         // mismatch, so empty offsets lead to the model's identity, which needs a model.
         r.set_model(orvane::api::MODEL_UNKNOWN);
         r.clear_offsets();
       },
       "unknown model: FailedPrecondition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtoPtr r = Record(*c.object);
    c.change(*r);
    EXPECT_EQ(LoadError(*r), c.want);
  }
}

// Composites keep lists of their own: a later write to the caller's list
// does not reach their records.
TEST(RecordReaderTest, CallerListWritesDoNotReachRecords) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr a = Word(m, "a"), b = Word(m, "b"), intruder = Word(m, "intruder");
  // Lists held by the caller; the composites below are made from them, and then the lists are
  // written.
  List<HyperBinaryPtr> members = ListOf({a, b});
  List<std::string> keys(std::vector<std::string>{"ka", "kb"});
  List<double> weights = Weights({0.5, 0.5});
  auto uniform = Must(NewUniformSet(members));
  auto weighted = Must(NewWeightedSet(weights, members));

  const std::pair<const char*, HyperBinaryPtr> objects[] = {
      {"set", Must(NewSetFull(Domain(), Pod(), uniform))},
      {"sequence", Must(NewSequenceFull(Domain(), Pod(), 1, weighted))},
      {"parcel", Must(NewParcelWithParts(Domain(), Pod::BySeed(3), weighted))},
      {"knot", Must(Bind(members))},
      {"octopus", Must(NewOctopus(Domain(), Pod(), keys, members))},
  };
  std::vector<std::string> before;
  for (const auto& [name, object] : objects) before.push_back(Bytes(*object));
  // Writes made after construction, which must not show up in any record.
  members.Set(0, intruder);
  keys.Set(0, "changed");
  weights.Set(0, 0.9);
  for (size_t i = 0; i < std::size(objects); ++i) {
    SCOPED_TRACE(objects[i].first);
    // Unchanged bytes show that each composite copied the lists it was given.
    EXPECT_EQ(Bytes(*objects[i].second), before[i]);
    ExpectSameObject(*objects[i].second, *ThroughBytes(*objects[i].second));
  }
}

// A weight list kept by a weighted collection (its weights added up to 1)
// and written afterwards no longer adds up to 1. Composites made from it
// must bundle with the weights their records load with.
TEST(RecordReaderTest, WeightsWrittenAfterTheCollectionStillLoadBack) {
  const Model m = Model::k64K8Bit;
  List<HyperBinaryPtr> members = ListOf({Word(m, "a"), Word(m, "b"), Word(m, "c")});
  // The weighted collection keeps this list; each write below changes one of its weights after
  // construction.
  List<double> weights = Weights({0.25, 0.25, 0.5});
  auto weighted = Must(NewWeightedSet(weights, members));
  const std::pair<double, const char*> writes[] = {
      {0.9, "sum 1.4"}, {0.25 + 1e-12, "sum within rounding of 1"}, {0, "sum 0.75"}};
  for (const auto& [first, name] : writes) {
    SCOPED_TRACE(name);
    // The composites are rebuilt after each write, so every write is tested with fresh composites.
    weights.Set(0, first);
    const std::pair<const char*, HyperBinaryPtr> objects[] = {
        {"set", Must(NewSetFull(Domain(), Pod(), weighted))},
        {"sequence", Must(NewSequenceFull(Domain(), Pod(), 2, weighted))},
        {"parcel", Must(NewParcelWithParts(Domain(), Pod::BySeed(5), weighted))},
    };
    for (const auto& [kind, object] : objects) {
      SCOPED_TRACE(kind);
      ExpectSameObject(*object, *ThroughBytes(*object));
    }
  }
}

// A collection whose member list changes between two reads (another thread
// writing the caller's list). A composite reads it once and is built from
// exactly what it keeps.
class ShiftingSet final : public HyperBinarySet {
 public:
  // The first read returns the first list and every later read the second, as if the caller's list
  // were changed between reads.
  ShiftingSet(std::vector<HyperBinaryPtr> first, std::vector<HyperBinaryPtr> later)
      : first_(ListOf(first)), later_(ListOf(later)) {}
  // Every override forwards to Next, so each call to any member counts as one read.
  std::vector<HyperBinaryPtr> Members() const override { return Next().Members(); }
  int32_t Cardinality() const override { return Next().Cardinality(); }
  base::StatusOr<HyperBinarySetPtr> Clone() const override { return Next().Clone(); }
  int32_t Count() const override { return Next().Count(); }
  base::Status ForEach(const HyperBinarySetEachOp& op) const override { return Next().ForEach(op); }
  base::StatusOr<double> InnerProd(const HyperBinary& hb) const override {
    return Next().InnerProd(hb);
  }
  hv::Model Model() const override { return Next().Model(); }
  std::string String() const override { return Next().String(); }
  base::StatusOr<SetProtoPtr> ToProto(const base::ContextPtr& ctx) const override {
    return Next().ToProto(ctx);
  }
  uint32_t Width() const override { return Next().Width(); }
  std::vector<double> Weights() const override { return Next().Weights(); }
  // Always unweighted, so the composites treat it as a uniform collection.
  bool IsWeighted() const override { return false; }

 private:
  // Only the very first call gets first_; a composite that read the set twice would mix the two
  // lists.
  const UniformSet& Next() const {
    reads_++;
    return reads_ == 1 ? first_ : later_;
  }
  UniformSet first_, later_;
  // mutable so that const overrides can count their reads.
  mutable int reads_ = 0;
};

TEST(RecordReaderTest, CompositesReadTheirCollectionOnce) {
  const hv::Model m = hv::Model::k64K8Bit;
  const std::vector<HyperBinaryPtr> first = {Word(m, "a"), Word(m, "b")};
  const std::vector<HyperBinaryPtr> later = {Word(m, "x"), Word(m, "y"), Word(m, "z")};
  const std::pair<const char*, std::function<HyperBinaryPtr(HyperBinarySetPtr)>> makers[] = {
      {"set", [](HyperBinarySetPtr s) { return Must(NewSetFull(Domain(), Pod(), s)); }},
      {"sequence",
       [](HyperBinarySetPtr s) { return Must(NewSequenceFull(Domain(), Pod(), 0, s)); }},
      {"parcel", [](HyperBinarySetPtr s) { return Must(NewParcelWithParts(Domain(), Pod(), s)); }},
  };
  for (const auto& [kind, make] : makers) {
    SCOPED_TRACE(kind);
    HyperBinaryPtr object = make(std::make_shared<ShiftingSet>(first, later));
    // The same members read steadily; equal bytes show the composite used only the first read.
    HyperBinaryPtr expected =
        make(Must(NewUniformSet(ListOf(first))));  // the same members, read steadily
    EXPECT_EQ(Bytes(*object), Bytes(*expected));
    ExpectSameObject(*object, *ThroughBytes(*object));
  }
}

// The encoder writes a string that is not UTF-8 (and only logs it); such a
// record would never decode, so writing it fails with the runtime's text.
TEST(RecordReaderTest, NamesThatAreNotUtf8AreRefusedWhenWritten) {
  const Model m = Model::k64K8Bit;
  const std::pair<const char*, HyperBinaryPtr> objects[] = {
      {"domain name", Word(m, "cat", Domain::ByName("\xff\xfe"))},
      {"word", Word(m, "caf\xe9")},
      {"octopus key",
       Must(NewOctopus(Domain(), Pod(), List<std::string>(std::vector<std::string>{"k\x80"}),
                       ListOf({Word(m, "v")})))},
  };
  for (const auto& [name, object] : objects) {
    SCOPED_TRACE(name);
    // Making the record succeeds; only encoding it refuses the non-UTF-8 string.
    auto bytes = MarshalHyperBinaryProto(Record(*object).get());
    ASSERT_FALSE(bytes.ok());
    const std::string text = bytes.status().Text();
    // rfind with position 0 equals 0 only when the text starts with "proto: ".
    EXPECT_EQ(text.rfind("proto: ", 0), 0u) << text;
    EXPECT_NE(text.find("UTF-8"), std::string::npos) << text;
  }
  // The next record written on the same thread is not affected.
  EXPECT_TRUE(MarshalHyperBinaryProto(Record(*Word(m, "cat")).get()).ok());
}

// ---- bytes -------------------------------------------------------------------------------

TEST(RecordReaderTest, BytesKeepUnknownFieldsAndExplicitExponent) {
  // An empty byte string is the empty record: a sparkle of no model.
  std::unique_ptr<HyperBinaryProto> empty = Must(UnmarshalHyperBinaryProto(""));
  // Empty bytes decode to the default of every field: hint SPARKLE, model unknown, hash 0, and no
  // optional field or payload present.
  EXPECT_EQ(empty->hint(), HyperBinaryProto::SPARKLE);
  EXPECT_EQ(empty->model(), orvane::api::MODEL_UNKNOWN);
  EXPECT_EQ(empty->stable_hash(), 0u);
  EXPECT_FALSE(empty->has_domain() || empty->has_pod() || empty->has_exponent());
  EXPECT_FALSE(empty->has_learner() || empty->has_set() || empty->has_dart());
  // A null record and the empty record both encode as the empty string.
  EXPECT_EQ(Must(MarshalHyperBinaryProto(nullptr)), "");
  EXPECT_EQ(Must(MarshalHyperBinaryProto(empty.get())), "");

  // Exponent 0 is written (tag 6, zigzag varint 0) and decodes as present;
  // an absent exponent stays absent.
  HyperBinaryProto r;
  r.set_model(orvane::api::MODEL_64K_8BIT);
  // An exponent never set is not written, and so it decodes as absent.
  EXPECT_FALSE(Must(UnmarshalHyperBinaryProto(Must(MarshalHyperBinaryProto(&r))))->has_exponent());
  r.set_exponent(0);
  std::string bytes = Must(MarshalHyperBinaryProto(&r));
  EXPECT_EQ(bytes, std::string("\x10\x01\x30\x00", 4));
  std::unique_ptr<HyperBinaryProto> decoded = Must(UnmarshalHyperBinaryProto(bytes));
  EXPECT_TRUE(decoded->has_exponent());
  EXPECT_EQ(decoded->exponent(), 0);
  r.set_exponent(-1);
  // Zigzag encoding maps -1 to 1, so only the last byte changes from the exponent-0 form.
  EXPECT_EQ(Must(MarshalHyperBinaryProto(&r)), std::string("\x10\x01\x30\x01", 4));

  // A field of an unknown number is kept and written again; it changes
  // nothing in the loaded object.
  const HyperBinaryPtr cat = Word(Model::k64K8Bit, "cat");
  const std::string unknown("\xa0\x06\x2a", 3);  // field 100, varint 42
  std::unique_ptr<HyperBinaryProto> extended =
      Must(UnmarshalHyperBinaryProto(Bytes(*cat) + unknown));
  // The unknown field is written back, and the size grows by exactly its bytes, so nothing else
  // changes.
  const std::string again = Must(MarshalHyperBinaryProto(extended.get()));
  EXPECT_NE(again.find(unknown), std::string::npos);
  EXPECT_EQ(again.size(), Bytes(*cat).size() + unknown.size());
  // The extra field changes nothing in the loaded object.
  ExpectSameObject(*cat, *Load(*extended));
}

TEST(RecordReaderTest, InvalidBytesFailWithTheDecoderText) {
  const std::pair<const char*, std::string> cases[] = {
      {"truncated varint", std::string("\x08", 1)},
      {"field number 0", std::string("\x00\x01", 2)},
      {"length past the end", std::string("\x22\x05\x0a", 3)},
      // domain { name: "\xff" }
      {"invalid UTF-8 in a name", std::string("\x22\x03\x0a\x01\xff", 5)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto decoded = UnmarshalHyperBinaryProto(bytes);
    ASSERT_FALSE(decoded.ok());
    // The decoder's own text, without a code name after it.
    const std::string text = decoded.status().Text();
    EXPECT_EQ(text.rfind("proto: ", 0), 0u) << text;
    // The decoder's text has no ": Unknown" code name appended, as the comment above requires.
    EXPECT_EQ(text.find(": Unknown"), std::string::npos) << text;
  }
}

// ---- randomised round trips ----------------------------------------------------------------

TEST(RecordReaderTest, RandomCollectionsAndLearnerHistoriesLoadBack) {
  // A fixed seed, so every run tries the same cases and a failure can be reproduced.
  std::mt19937_64 rng(20240611);
  // A number in [0, n); the modulo bias is negligible for these small n.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  const Model models[] = {Model::k64K8Bit, Model::k1M10Bit};
  auto random_domain = [&]() {
    switch (pick(3)) {
      case 0: return Domain();
      case 1: return Domain::ByName("d" + std::to_string(pick(5)));
      default: return Domain::ByID(rng());
    }
  };
  auto random_pod = [&]() {
    switch (pick(4)) {
      case 0: return Pod();
      case 1: return Pod::ByWord("p" + std::to_string(pick(5)));
      // Prewired symbols 1 to 18.
      case 2: return Pod::ByPrewired(1 + pick(18));
      default: return Pod::BySeed(rng());
    }
  };
  auto random_weighted = [&](Model m) {
    int n = 1 + pick(6);
    std::vector<HyperBinaryPtr> members;
    std::vector<double> weights;
    for (int i = 0; i < n; ++i) {
      members.push_back(std::make_shared<Sparkle>(Must(Sparkle::WithSeed(m, Domain(), rng()))));
      // Weights in [1e-3, 10), all positive, so NewWeightedSet accepts them.
      weights.push_back(std::uniform_real_distribution<double>(1e-3, 10.0)(rng));
    }
    return Must(NewWeightedSet(Weights(weights), ListOf(members)));
  };

  for (int i = 0; i < 200; ++i) {
    const Model m = models[pick(2)];
    auto parts = random_weighted(m);
    const Domain d = random_domain();
    const Pod pod = random_pod();
    // Sequence starts from -4 to 4.
    const int32_t start = pick(9) - 4;
    HyperBinaryPtr object;
    // The kind rotates with i, so each kind gets about a third of the 200 cases.
    switch (i % 3) {
      case 0: object = Must(NewParcelWithParts(d, pod, parts)); break;
      case 1: object = Must(NewSetFull(d, pod, parts)); break;
      default: object = Must(NewSequenceFull(d, pod, start, parts));
    }
    // One case in three is raised to an exponent from -3 to 3, including 0.
    if (pick(3) == 0) object = Must(object->Power(pick(7) - 3));
    // The object's text goes into the trace so a failing case can be rebuilt.
    SCOPED_TRACE("collection case " + std::to_string(i) + ": " + object->String());
    ExpectSameObject(*object, *ThroughBytes(*object));
  }

  // Learner histories: every state along the way is written and loaded
  // back, and the copy then takes the next step alike. The one state that
  // has no record, age 0 with a buffer, must refuse to be written (see
  // TrainedLearnerAtAgeZeroIsNotWritten).
  for (int history = 0; history < 30; ++history) {
    const Model m = models[pick(2)];
    const Domain d = random_domain();
    const Pod pod = random_pod();
    std::shared_ptr<Learner> learner = Must(Learner::New(m, d, pod));
    for (int step = 0; step < 8; ++step) {
      SCOPED_TRACE("history " + std::to_string(history) + " step " + std::to_string(step));
      HyperBinaryPtr observed =
          std::make_shared<Sparkle>(Must(Sparkle::WithSeed(m, Domain(), rng())));
      auto set = random_weighted(m);
      const int action = pick(6);
      const int32_t amount = pick(7) - 2;  // ages -2 to 4
      // Multiples from 1 to 4.
      const int32_t multiple = 1 + pick(4);
      base::Status status;
      switch (action) {
        case 0: status = learner->Bundle(*observed); break;
        case 1: status = learner->BundleMultiple(*observed, multiple); break;
        case 2: status = learner->BundleSet(*set); break;
        // Actions 3 to 5 all revitalise, so half the steps change the age, which yields negative,
        // zero and positive ages.
        default: learner->Revitalize(amount);
      }
      status.IgnoreError();  // a refused load leaves the learner as it was
      // A trained learner at age 0 has no record, so it must refuse to write and the step moves
      // on.
      if (learner->Age() == 0 && learner->has_buffer()) {
        EXPECT_FALSE(learner->ToProto(nullptr).ok());
        continue;
      }
      auto copy = std::const_pointer_cast<HyperBinary>(ThroughBytes(*learner));
      ExpectSameObject(*learner, *copy);
      // The next step gives the same result on both.
      auto twin = std::dynamic_pointer_cast<Learner>(copy);
      // The check trains a copy, so the learner's own history continues unchanged on the next
      // step.
      auto original = std::make_shared<Learner>(*learner);
      const base::Status a = original->BundleSet(*set), b = twin->BundleSet(*set);
      // Both must succeed or fail alike, with the same text.
      EXPECT_EQ(a.Text(), b.Text());
      ExpectSameObject(*original, *twin);
    }
  }
}

}  // namespace
}  // namespace hv

namespace hv {
namespace {

TEST(UnmarshalTest, DeclaredFieldsOfTheWrongWireTypeAreDamage) {
  struct Case {
    const char* name;
    std::string bytes;
    // An empty text means the bytes are expected to decode.
    const char* text;  // empty: decodes
  } cases[] = {
      // stable_hash (3) is fixed64; as a varint it can only be a damaged tag.
      {"top-level field", std::string("\x18\x01", 2),
       "proto: field orvane.api.HyperBinaryProto.stable_hash has the wrong wire type"},
      // domain (4) holding a name (1) sent as a varint.
      {"nested field", std::string("\x22\x02\x08\x01", 4),
       "proto: field orvane.api.Domain.name has the wrong wire type"},
      // Numbers the schema does not declare stay with the record.
      {"unknown number", std::string("\xf8\x06\x01", 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = UnmarshalHyperBinaryProto(c.bytes);
    // An empty text marks a case expected to decode.
    if (c.text[0] == '\0') {
      ASSERT_TRUE(record.ok()) << record.status().Text();
      // Encoding again gives back the same bytes, so the undeclared field is kept unchanged.
      EXPECT_EQ(*MarshalHyperBinaryProto(record->get()), c.bytes);
    } else {
      // A declared field sent with the wrong wire type fails, and the message names the field with
      // its full name.
      EXPECT_EQ(record.status().Text(), c.text);
    }
  }
}

}  // namespace
}  // namespace hv
