// Conversion of every vector kind and collection to its wire record.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/list.h"
#include "hv/core/hash.h"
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

// Converts through the object's own ToProto and unwraps the result with Must. Without a context
// argument it uses the background context; tests that need a validator or a null context call
// ToProto directly.
ProtoPtr Record(const HyperBinary& hb, const base::ContextPtr& ctx = base::Context::Background()) {
  return Must(hb.ToProto(ctx));
}

// The 20-byte stream state of a learner record: "pcg:", hi and lo big-endian.
std::string RngState(uint64_t hi, uint64_t lo) {
  // Builds the expected 20 bytes: the four-character "pcg:" prefix followed by eight bytes of hi
  // and then eight bytes of lo.
  std::string out = "pcg:";
  for (uint64_t word : {hi, lo}) {
    // Shifts run 56, 48, …, 0, so each word contributes its most significant byte first. For hi =
    // 0x0102030405060708 the bytes appended are 01 02 … 08.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((word >> shift) & 0xff);
  }
  return out;
}

// ---- plain vectors and sparkles ------------------------------------------------

TEST(WireTest, PlainVectorCarriesItsPackedOffsets) {
  // Every model is checked, because both the packed offsets length and the identity hash depend on
  // the model.
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    // The identity vector has no offsets, so its record carries only the hint, the model and the
    // model's identity hash.
    ProtoPtr identity = Record(Must(SparseSegmented::Identity(m)));
    EXPECT_EQ(identity->hint(), HyperBinaryProto::SPARSE_SEGMENTED);
    EXPECT_EQ(static_cast<Model>(identity->model()), m);
    EXPECT_EQ(identity->stable_hash(), IdentityHash(m));
    EXPECT_TRUE(identity->offsets().empty());
    EXPECT_FALSE(identity->has_domain() || identity->has_pod() || identity->has_exponent());

    // A vector with offsets: the record holds exactly the packed bytes, and
    // the hash is the XXH64 of those bytes.
    HyperBinaryPtr plain = Word(m, "plain", Domain::ByName("d"))->Core().Clone();
    ProtoPtr record = Record(*plain);
    EXPECT_EQ(record->hint(), HyperBinaryProto::SPARSE_SEGMENTED);
    const std::string& bytes = record->offsets();
    // ASSERT rather than EXPECT, so memcmp never reads past either buffer when the sizes differ.
    ASSERT_EQ(bytes.size(), static_cast<size_t>(OffsetsTotalByte(m)));
    EXPECT_EQ(0, std::memcmp(bytes.data(), plain->Core().packed().get(), bytes.size()));
    EXPECT_EQ(record->stable_hash(),
              Hash64FromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_FALSE(record->has_domain() || record->has_pod() || record->has_exponent());
  }
}

// The sparkle record stores its naming rather than offsets. An exponent field appears only when
// the power is not the plain base.
TEST(WireTest, SparkleExponentIsWrittenUnlessOne) {
  const Sparkle cat = Must(Sparkle::WithWord(Model::k1M10Bit, Domain(), "cat"));
  struct Case {
    const char* name;
    HyperBinaryPtr sparkle;
    bool has_exponent;
    int32_t exponent;
  };
  // The "identity" case writes exponent 0 even though it was built without Power. "Inverse of the
  // inverse" multiplies back to power 1, so like the base it writes no exponent.
  const Case cases[] = {
      {"base", std::make_shared<Sparkle>(cat), false, 0},
      {"identity",
       std::make_shared<Sparkle>(
           Must(Sparkle::Identity(Model::k1M10Bit, Domain(), Pod::ByWord("cat")))),
       true, 0},
      {"raised to 0", Must(cat.Power(0)), true, 0},
      {"inverse", Must(cat.Power(-1)), true, -1},
      {"raised to 3", Must(cat.Power(3)), true, 3},
      {"inverse of the inverse", Must(Must(cat.Power(-1))->Power(-1)), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtoPtr r = Record(*c.sparkle);
    EXPECT_EQ(r->hint(), HyperBinaryProto::SPARKLE);
    EXPECT_EQ(r->model(), orvane::api::MODEL_1M_10BIT);
    // The record's hash must match the in-memory StableHash for every power, not only for the
    // base.
    EXPECT_EQ(r->stable_hash(), c.sparkle->StableHash());
    EXPECT_TRUE(r->offsets().empty());  // rebuilt from the naming when loaded
    EXPECT_EQ(r->has_exponent(), c.has_exponent);
    if (c.has_exponent) {
      EXPECT_EQ(r->exponent(), c.exponent);
    }
    // Every case, including the identity built from Pod::ByWord("cat"), keeps the pod word in its
    // header.
    EXPECT_EQ(r->pod().word(), "cat");
  }
}

// ---- naming header ---------------------------------------------------------------

TEST(WireTest, NamingRecordsHoldOneFieldEach) {
  // Domains: the name alone when there is one, else the id; the default
  // domain gives no record.
  struct DomainCase {
    const char* name;
    Domain domain;
    bool present;
    std::string want_name;
    uint64_t want_id;
  };
  // A domain made by id writes an empty name, and one made by name writes id 0. An empty name
  // yields no record, exactly as the default domain does.
  const DomainCase domains[] = {
      {"named", Domain::ByName("animals"), true, "animals", 0},
      {"by id", Domain::ByID(0x1234567890abcdefULL), true, "", 0x1234567890abcdefULL},
      {"default", Domain(), false, "", 0},
      {"empty name", Domain::ByName(""), false, "", 0},
  };
  for (const DomainCase& c : domains) {
    SCOPED_TRACE(c.name);
    // Domain::ToProto yields a pointer that is null when nothing is to be written, which is what
    // the ASSERT on presence relies on.
    auto record = c.domain.ToProto();
    ASSERT_EQ(record != nullptr, c.present);
    // The same domain wrapped in a sparkle must produce the same header, so the standalone record
    // and the embedded one are compared with one set of expectations.
    ProtoPtr header = Record(Must(Sparkle::WithSeed(Model::k64K8Bit, c.domain, 7)));
    ASSERT_EQ(header->has_domain(), c.present);
    if (!c.present) continue;
    // The loop runs the identical field checks on the standalone record and on the header's copy.
    for (const orvane::api::Domain* d :
         std::initializer_list<const orvane::api::Domain*>{record.get(), &header->domain()}) {
      EXPECT_EQ(d->name(), c.want_name);
      EXPECT_EQ(d->id(), c.want_id);
    }
  }

  // Pods: the word, else the prewired symbol, else the seed; a pod of seed 0
  // gives no record.
  struct PodCase {
    const char* name;
    Pod pod;
    bool present;
    std::string want_word;
    int32_t want_prewired;
    uint64_t want_seed;
  };
  // Only one of word, prewired and seed is ever set. A prewired value with no enum label (12) is
  // still written. Prewired 0 and seed 0 behave like the default pod and give no record.
  const PodCase pods[] = {
      {"word", Pod::ByWord("cat"), true, "cat", 0, 0},
      {"prewired", Pod::ByPrewired(orvane::api::Prewired::TRUE), true, "",
       orvane::api::Prewired::TRUE, 0},
      {"prewired without a label", Pod::ByPrewired(12), true, "", 12, 0},
      {"seed", Pod::BySeed(0xfedcba9876543210ULL), true, "", 0, 0xfedcba9876543210ULL},
      {"default", Pod(), false, "", 0, 0},
      {"prewired 0", Pod::ByPrewired(0), false, "", 0, 0},
      {"seed 0", Pod::BySeed(0), false, "", 0, 0},
  };
  for (const PodCase& c : pods) {
    SCOPED_TRACE(c.name);
    auto record = c.pod.ToProto();
    ASSERT_EQ(record != nullptr, c.present);
    // FromDomainPod with the default domain isolates the pod, so the header's has_domain plays no
    // part here.
    ProtoPtr header = Record(Must(Sparkle::FromDomainPod(Model::k64K8Bit, Domain(), c.pod)));
    ASSERT_EQ(header->has_pod(), c.present);
    if (!c.present) continue;
    for (const orvane::api::Pod* p :
         std::initializer_list<const orvane::api::Pod*>{record.get(), &header->pod()}) {
      EXPECT_EQ(p->word(), c.want_word);
      EXPECT_EQ(p->prewired(), c.want_prewired);
      EXPECT_EQ(p->seed(), c.want_seed);
    }
  }
}

// ---- learners ----------------------------------------------------------------------

TEST(WireTest, LearnerRecordCarriesStreamAgeAndBuffer) {
  // A domain id and a pod seed are used, so that the fresh stream state can be compared byte by
  // byte with RngState.
  const Model m = Model::k1M10Bit;
  const Domain d = Domain::ByID(0x0102030405060708ULL);
  const Pod pod = Pod::BySeed(0x1112131415161718ULL);
  std::shared_ptr<Learner> learner = Must(Learner::New(m, d, pod));

  // Fresh: only the stream state, which is the seed itself.
  ProtoPtr fresh = Record(*learner);
  EXPECT_EQ(fresh->hint(), HyperBinaryProto::LEARNER);
  EXPECT_EQ(fresh->model(), orvane::api::MODEL_1M_10BIT);
  // A learner with no observations hashes like the identity of its model.
  EXPECT_EQ(fresh->stable_hash(), IdentityHash(m));
  EXPECT_EQ(fresh->domain().id(), d.ID());
  EXPECT_EQ(fresh->pod().seed(), pod.Seed());
  EXPECT_FALSE(fresh->has_exponent());
  ASSERT_TRUE(fresh->has_learner());
  // The fresh stream state is the domain id as the high word and the pod seed as the low word.
  EXPECT_EQ(fresh->learner().rng_state(), RngState(d.ID(), pod.Seed()));
  EXPECT_EQ(fresh->learner().age(), 0);
  EXPECT_TRUE(fresh->learner().buffer().empty());

  // Observations add the age and the buffer; the state follows the stream.
  for (const char* word : {"one", "two"}) {
    SCOPED_TRACE(word);
    // After each observation the record must follow the learner's live state: its age, the current
    // pcg words and the current buffer.
    ASSERT_TRUE(learner->Bundle(*Word(m, word)).ok());
    ProtoPtr r = Record(*learner);
    EXPECT_EQ(r->stable_hash(), learner->StableHash());
    EXPECT_FALSE(r->has_exponent());
    EXPECT_EQ(r->learner().age(), learner->Age());
    EXPECT_EQ(r->learner().rng_state(),
              RngState(learner->pcg().StateHigh(), learner->pcg().StateLow()));
    const std::vector<uint8_t> buffer = learner->buffer();
    // When present, the buffer is always the full packed-offsets length for the model.
    ASSERT_EQ(r->learner().buffer().size(), static_cast<size_t>(OffsetsTotalByte(m)));
    EXPECT_EQ(r->learner().buffer(), std::string(buffer.begin(), buffer.end()));
  }
  EXPECT_EQ(learner->Age(), 2);
  // After two observations the stream has advanced, so the state no longer equals the seeded one.
  EXPECT_NE(Record(*learner)->learner().rng_state(), RngState(d.ID(), pod.Seed()));

  // The buffer is copied as it is at conversion: later updates leave the
  // record alone.
  ProtoPtr saved = Record(*learner);
  const std::string saved_buffer = saved->learner().buffer();
  ASSERT_TRUE(learner->Bundle(*Word(m, "three")).ok());
  // The saved record still holds the bytes from before the third observation.
  EXPECT_EQ(saved->learner().buffer(), saved_buffer);
  // A fresh conversion does see the change, which proves the third observation really altered the
  // buffer.
  EXPECT_NE(Record(*learner)->learner().buffer(), saved_buffer);
}

// Revitalize sets an age with no observations. The record then writes an all-zero buffer of full
// length rather than leaving it empty.
TEST(WireTest, LearnerWithAgeButNoBufferWritesZeroBuffer) {
  const Model m = Model::k64K8Bit;
  // A negative age is kept as is; it is not clamped.
  for (int32_t age : {5, -3}) {
    SCOPED_TRACE(age);
    std::shared_ptr<Learner> learner = Must(Learner::New(m, Domain(), Pod::ByWord("w")));
    learner->Revitalize(age);
    ProtoPtr r = Record(*learner);
    EXPECT_EQ(r->learner().age(), age);
    EXPECT_EQ(r->learner().buffer(), std::string(static_cast<size_t>(OffsetsTotalByte(m)), '\0'));
    // Zero bytes keep the identity hash, so the age alone does not change the stable hash.
    EXPECT_EQ(r->stable_hash(), IdentityHash(m));
  }
}

// ---- collections and composites ------------------------------------------------------

TEST(WireTest, SetMembersAreClearedAndSummed) {
  const Model m = Model::k64K8Bit;
  const Domain d = Domain::ByName("animals");
  // All members share domain "animals", which each member record below must keep.
  std::vector<HyperBinaryPtr> members = {Word(m, "cat", d), Word(m, "dog", d), Word(m, "cow", d)};
  auto set = Must(NewSet(d, Pod::ByWord("farm"), ListOf(members)));
  ProtoPtr r = Record(*set);
  EXPECT_EQ(r->hint(), HyperBinaryProto::SET);
  EXPECT_EQ(r->model(), orvane::api::MODEL_64K_8BIT);
  EXPECT_EQ(r->stable_hash(), set->StableHash());
  EXPECT_EQ(r->domain().name(), "animals");
  EXPECT_EQ(r->pod().word(), "farm");
  EXPECT_FALSE(r->has_exponent());
  EXPECT_TRUE(r->offsets().empty());
  ASSERT_TRUE(r->has_set());
  // Members sit in a uniform set record: no weights, and a checksum equal to the wrapped sum of
  // the member hashes.
  const HyperBinarySetProto& s = r->set().members();
  EXPECT_EQ(s.hint(), HyperBinarySetProto::UNIFORM_SET);
  EXPECT_EQ(s.model(), orvane::api::MODEL_64K_8BIT);
  EXPECT_EQ(s.weights_size(), 0);
  uint64_t sum = 0;  // wraps modulo 2^64
  for (const HyperBinaryPtr& member : members) sum += member->StableHash();
  EXPECT_EQ(s.checksum(), sum);
  ASSERT_EQ(s.contains_size(), 3);
  const char* words[] = {"cat", "dog", "cow"};
  // Member records keep the order in which the members were given.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.contains(i).hint(), HyperBinaryProto::SPARKLE);
    // Inside a collection each member's model and hash are cleared (MODEL_UNKNOWN and 0), while
    // its naming is kept so it can be rebuilt.
    EXPECT_EQ(s.contains(i).model(), orvane::api::MODEL_UNKNOWN);
    EXPECT_EQ(s.contains(i).stable_hash(), 0u);
    EXPECT_EQ(s.contains(i).pod().word(), words[i]);
    EXPECT_EQ(s.contains(i).domain().name(), "animals");
  }

  // Raised, the set keeps its members and writes the exponent.
  ProtoPtr raised = Record(*Must(set->Power(-2)));
  EXPECT_EQ(raised->exponent(), -2);
  EXPECT_EQ(raised->set().members().SerializeAsString(), s.SerializeAsString());
}

TEST(WireTest, SequenceWritesItsStart) {
  const Model m = Model::k64K8Bit;
  auto members = Must(NewUniformSet(ListOf({Word(m, "a"), Word(m, "b")})));
  // The default domain and pod give no naming at all. The start of -4 checks that a negative start
  // survives.
  auto sequence = Must(NewSequenceFull(Domain(), Pod(), -4, members));
  ProtoPtr r = Record(*sequence);
  EXPECT_EQ(r->hint(), HyperBinaryProto::SEQUENCE);
  EXPECT_FALSE(r->has_domain() || r->has_pod() || r->has_exponent());
  ASSERT_TRUE(r->has_sequence());
  EXPECT_EQ(r->sequence().start(), -4);
  EXPECT_EQ(r->sequence().members().contains_size(), 2);
}

TEST(WireTest, ParcelPartsAreUniformOrWeighted) {
  const Model m = Model::k1M10Bit;
  List<HyperBinaryPtr> parts = ListOf({Word(m, "a"), Word(m, "b")});
  auto uniform = Must(NewParcel(Domain(), Pod::BySeed(3), parts));
  ProtoPtr u = Record(*uniform);
  EXPECT_EQ(u->hint(), HyperBinaryProto::PARCEL);
  EXPECT_EQ(u->parcel().parts().hint(), HyperBinarySetProto::UNIFORM_SET);
  EXPECT_EQ(u->parcel().parts().weights_size(), 0);
  EXPECT_EQ(u->parcel().parts().contains_size(), 2);

  // Weights as stored: normalised to a sum of 1.
  auto weighted = Must(
      NewWeightedParcel(Domain(), Pod::BySeed(3), List<double>(std::vector<double>{1, 3}), parts));
  ProtoPtr weighted_record = Record(*weighted);
  const HyperBinarySetProto& w = weighted_record->parcel().parts();
  EXPECT_EQ(w.hint(), HyperBinarySetProto::WEIGHTED_SET);
  ASSERT_EQ(w.weights_size(), 2);
  EXPECT_EQ(w.weights(0), 0.25);
  EXPECT_EQ(w.weights(1), 0.75);
  EXPECT_EQ(w.contains_size(), 2);
}

TEST(WireTest, DartOriginAndAxesStayCompleteRecords) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr origin = Word(m, "origin"), x = Word(m, "x"), y = Word(m, "y");
  auto dart = Must(NewDart(Domain::ByName("map"), Pod::ByWord("here"), origin, x, y, 0.25, 0.5));
  // A dart's origin and axes are written as complete member records: model, hash and SPARKLE hint,
  // all present.
  auto check_frame = [&](const HyperBinaryProto& r) {
    ASSERT_TRUE(r.has_dart());
    const auto& p = r.dart();
    const std::pair<const HyperBinaryProto*, HyperBinaryPtr> frame[] = {
        {&p.origin(), origin}, {&p.axis_x(), x}, {&p.axis_y(), y}};
    for (const auto& [record, vector] : frame) {
      EXPECT_EQ(record->model(), orvane::api::MODEL_64K_8BIT);
      EXPECT_EQ(record->stable_hash(), vector->StableHash());
      EXPECT_EQ(record->hint(), HyperBinaryProto::SPARKLE);
    }
    EXPECT_EQ(p.coord_x(), 0.25);
    EXPECT_EQ(p.coord_y(), 0.5);
  };
  ProtoPtr own = Record(*dart);
  EXPECT_EQ(own->hint(), HyperBinaryProto::DART);
  EXPECT_EQ(own->stable_hash(), dart->StableHash());
  EXPECT_EQ(own->domain().name(), "map");
  check_frame(*own);

  // As a member of a collection only the dart's own header is cleared.
  auto set = Must(NewUniformSet(ListOf({dart, Word(m, "other")})));
  // The set is converted with a null context.
  SetProtoPtr collection = Must(set->ToProto(nullptr));
  const HyperBinaryProto& member = collection->contains(0);
  // Only the dart's own model and hash are cleared as a collection member. check_frame then shows
  // its origin and axes keep theirs.
  EXPECT_EQ(member.model(), orvane::api::MODEL_UNKNOWN);
  EXPECT_EQ(member.stable_hash(), 0u);
  check_frame(member);
}

TEST(WireTest, KnotRecordHasNoNaming) {
  const Model m = Model::k64K8Bit;
  auto knot =
      Must(NewKnot(Domain::ByName("d"), Pod::ByWord("p"), ListOf({Word(m, "a"), Word(m, "b")})));
  // Power 1 writes no exponent, while power 3 does.
  for (int32_t p : {1, 3}) {
    SCOPED_TRACE(p);
    ProtoPtr r = Record(*Must(knot->Power(p)));
    EXPECT_EQ(r->hint(), HyperBinaryProto::KNOT);
    // The knot was created with domain "d" and pod "p", yet neither appears in its record.
    EXPECT_FALSE(r->has_domain());
    EXPECT_FALSE(r->has_pod());
    EXPECT_EQ(r->has_exponent(), p != 1);
    EXPECT_EQ(r->knot().parts().hint(), HyperBinarySetProto::UNIFORM_SET);
    EXPECT_EQ(r->knot().parts().contains_size(), 2);
  }
}

TEST(WireTest, OctopusWritesKeysAndUniformValues) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr bob = Word(m, "bob"), ten = Word(m, "ten");
  // Keys and values pair by position: "name" goes with bob and "age" with ten.
  auto octopus = Must(NewOctopus(Domain::ByName("people"), Pod(),
                                 List<std::string>(std::vector<std::string>{"name", "age"}),
                                 ListOf({bob, ten})));
  ProtoPtr r = Record(*octopus);
  EXPECT_EQ(r->hint(), HyperBinaryProto::OCTOPUS);
  EXPECT_EQ(r->stable_hash(), octopus->StableHash());
  EXPECT_FALSE(r->has_pod());
  ASSERT_TRUE(r->has_octopus());
  ASSERT_EQ(r->octopus().keys_size(), 2);
  EXPECT_EQ(r->octopus().keys(0), "name");
  EXPECT_EQ(r->octopus().keys(1), "age");
  const HyperBinarySetProto& values = r->octopus().values();
  EXPECT_EQ(values.hint(), HyperBinarySetProto::UNIFORM_SET);
  EXPECT_EQ(values.weights_size(), 0);
  // The values checksum is the plain sum of the value hashes, like a set's member checksum.
  EXPECT_EQ(values.checksum(), bob->StableHash() + ten->StableHash());
  ASSERT_EQ(values.contains_size(), 2);
  EXPECT_EQ(values.contains(0).pod().word(), "bob");
  EXPECT_EQ(values.contains(1).pod().word(), "ten");
}

// ---- whole-record properties -----------------------------------------------------------

TEST(WireTest, ConvertingTwiceGivesEqualBytes) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr a = Word(m, "a"), b = Word(m, "b"), c = Word(m, "c");
  std::shared_ptr<Learner> learner = Must(Learner::New(m, Domain(), Pod::ByWord("l")));
  ASSERT_TRUE(learner->Bundle(*a).ok());
  ASSERT_TRUE(learner->Bundle(*b).ok());
  auto weighted =
      Must(NewWeightedSet(List<double>(std::vector<double>{0.2, 0.3, 0.5}), ListOf({a, b, c})));
  // Objects cover each kind. A set, sequence and parcel built on one weighted set also exercise
  // the weights, and the octopus includes an empty key "".
  const std::pair<const char*, HyperBinaryPtr> objects[] = {
      {"plain", a->Core().Clone()},
      {"sparkle", a},
      {"learner", learner},
      {"set", Must(NewSetFull(Domain::ByName("d"), Pod(), weighted))},
      {"sequence", Must(NewSequenceFull(Domain(), Pod(), 2, weighted))},
      {"octopus",
       Must(NewOctopus(Domain(), Pod(), List<std::string>(std::vector<std::string>{"k", ""}),
                       ListOf({a, b})))},
      {"knot", Must(Bind(ListOf({a, b, c})))},
      {"parcel", Must(NewParcelWithParts(Domain(), Pod::BySeed(1), weighted))},
      {"cyclone", NewCyclone(m, Domain(), Pod::ByWord("c"), 16).cyclone},
      {"dart", Must(NewDart(Domain(), Pod(), a, b, c, 0.5, 1.0))},
  };
  for (const auto& [name, object] : objects) {
    SCOPED_TRACE(name);
    const uint64_t hash = object->StableHash();
    std::string first = Record(*object)->SerializeAsString();
    std::string second = Record(*object)->SerializeAsString();
    EXPECT_FALSE(first.empty());
    // Two conversions of one unchanged object must serialise to identical bytes.
    EXPECT_EQ(first, second);
    EXPECT_EQ(object->StableHash(), hash);  // conversion changes nothing
  }
}

TEST(WireTest, EmptyCollectionsAndCompositesAreRefused) {
  // Only the empty objects of the module can lack members; their records
  // would have no model, so conversion refuses them.
  const std::pair<const char*, std::function<base::Status()>> cases[] = {
      {"uniform set", [] { return UniformSet().ToProto(nullptr).status(); }},
      {"weighted set", [] { return WeightedSet().ToProto(nullptr).status(); }},
      {"set", [] { return Set().ToProto(nullptr).status(); }},
      {"sequence", [] { return Sequence().ToProto(nullptr).status(); }},
      {"parcel", [] { return Parcel().ToProto(nullptr).status(); }},
      {"knot", [] { return Knot().ToProto(nullptr).status(); }},
      {"octopus", [] { return Octopus().ToProto(nullptr).status(); }},
  };
  for (const auto& [name, convert] : cases) {
    SCOPED_TRACE(name);
    // The status text is compared in full, including the "FailedPrecondition" suffix.
    EXPECT_EQ(convert().Text(), "no members?: FailedPrecondition");
  }
  // The empty dart has no members list, so it fails on its missing origin or axes instead.
  EXPECT_EQ(Dart().ToProto(nullptr).status().Text(), "absent origin or axis?: FailedPrecondition");
}

// A validator that records the type of every record it is shown.
class CountingValidator : public base::Validator {
 public:
  // The validator returns the same fixed status for every record it is shown.
  explicit CountingValidator(base::Status answer) : answer_(std::move(answer)) {}
  base::Status Validate(const google::protobuf::Message& record) const override {
    // It records the descriptor's full name, so tests can check which record types were validated
    // and in what order.
    seen.push_back(record.GetDescriptor()->full_name());
    return answer_;
  }
  // The field is mutable because Validate is const but must still append.
  mutable std::vector<std::string> seen;

 private:
  base::Status answer_;
};

TEST(WireTest, OnlyTheOutermostRecordIsValidated) {
  const Model m = Model::k64K8Bit;
  auto set = Must(NewSet(Domain(), Pod(), ListOf({Word(m, "a"), Word(m, "b")})));
  auto accepting = std::make_shared<CountingValidator>(base::OkStatus());
  ASSERT_TRUE(set->ToProto(base::WithValidator(base::Context::Background(), accepting)).ok());
  // Converting the set validates exactly one record. Its members are converted without their own
  // validation.
  EXPECT_EQ(accepting->seen, std::vector<std::string>{"orvane.api.HyperBinaryProto"});

  // A collection converted on its own passes the context to its members
  // unchanged: each member's conversion validates its own record, then the
  // collection validates the finished collection record.
  accepting->seen.clear();
  // The members collection is converted with a context that has a null base and the accepting
  // validator.
  ASSERT_TRUE(set->members()->ToProto(base::WithValidator(nullptr, accepting)).ok());
  EXPECT_EQ(accepting->seen,
            (std::vector<std::string>{"orvane.api.HyperBinaryProto", "orvane.api.HyperBinaryProto",
                                      "orvane.api.HyperBinarySetProto"}));

  const base::Status rejection = HV_INVALID_ARGUMENT("rejected");
  auto rejecting = std::make_shared<CountingValidator>(rejection);
  // The validator's rejection is returned unchanged as the conversion's status.
  EXPECT_EQ(set->ToProto(base::WithValidator(nullptr, rejecting)).status(), rejection);
  ASSERT_TRUE(set->ToProto(base::Context::Background()).ok());
  // The background context carries no validator, so the second conversion adds nothing and the
  // count stays at the one call from the rejected conversion.
  EXPECT_EQ(rejecting->seen.size(), 1u);
}

}  // namespace
}  // namespace hv
