/*
 * Checks a protobuf validator that applies buf.validate rules to records. Records made by the
 * library's own conversions must pass. Copies broken by hand must fail with every violation, each
 * on a line with its field path and rule id, in a fixed order. Schemas built at run time cover map
 * fields, repeated rules, explicit presence and rules the validator cannot evaluate. Conversions
 * validate only when their context carries a validator, and one validator is shared across
 * threads. Record makers built from Word, SetOf and DartOf feed BrokenCases, whose expected lines
 * Errors formats into the full message.
 */
#include "tools/validator/proto_validator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include "base/context.h"
#include "base/list.h"
#include "buf/validate/validate.pb.h"
#include "hv/kinds/cyclone.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/learner.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/parcel.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "hv/ops/bind.h"
#include "hv/ops/bundle.h"
#include "orvane/api/calyxor.pb.h"
#include "orvane/api/hv.pb.h"
#include "orvane/api/memory.pb.h"
#include "tests/cpp/test_util.h"

namespace validator {
namespace {

using base::Code;
using base::Context;
using base::ContextPtr;
using base::List;
using base::MaybeValidate;
using base::ProtoGeneratorFunc;
using base::Status;
using base::StatusOr;
using base::Validator;
using base::WithoutValidator;
using base::WithValidator;
using hv_test::Must;

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using hv::HyperBinaryPtr;
using orvane::api::HyperBinaryProto;
using orvane::api::HyperBinarySetProto;

// Every vector in these tests uses this one model.
constexpr hv::Model kModel = hv::Model::k64K8Bit;

// ---- Records made by the library's own conversions -------------------------

HyperBinaryPtr Word(const std::string& word) {
  // hv_test::Word is called with an extra hv_test::Fruit() argument, so every word here is built
  // the same way.
  return hv_test::Word(kModel, word, hv_test::Fruit());
}

List<HyperBinaryPtr> Words(const std::vector<std::string>& words) {
  std::vector<HyperBinaryPtr> out;
  for (const std::string& word : words) out.push_back(Word(word));
  return List<HyperBinaryPtr>(out);
}

HyperBinaryPtr SetOf(const std::vector<HyperBinaryPtr>& members) {
  // Every set made here has the named domain "sets" and the default pod.
  return Must(hv::NewSet(hv::Domain::ByName("sets"), hv::Pod(), List<HyperBinaryPtr>(members)));
}

HyperBinaryPtr DartOf(HyperBinaryPtr origin) {
  // A dart with a fixed pod word, two direction words and the weights 0.25 and 0.5 around the
  // given origin.
  return Must(hv::NewDart(hv::Domain(), hv::Pod::ByWord("here"), std::move(origin), Word("east"),
                          Word("north"), 0.25, 0.5));
}

std::unique_ptr<HyperBinaryProto> RecordOf(const hv::HyperBinary& hb) {
  // Converts with a background context, which carries no validator, so the record is unchecked. On
  // failure it records a test failure and returns an empty record, so callers still get an object
  // to use.
  auto record = hb.ToProto(Context::Background());
  EXPECT_TRUE(record.ok()) << record.status().Text();
  return record.ok() ? std::move(record).value() : std::make_unique<HyperBinaryProto>();
}

std::unique_ptr<HyperBinarySetProto> RecordOf(const hv::HyperBinarySet& set) {
  auto record = set.ToProto(Context::Background());
  EXPECT_TRUE(record.ok()) << record.status().Text();
  return record.ok() ? std::move(record).value() : std::make_unique<HyperBinarySetProto>();
}

std::unique_ptr<HyperBinarySetProto> UniformRecord() {
  // A uniform collection of two words.
  auto set = hv::NewUniformSet(Words({"apple", "pear"}));
  EXPECT_TRUE(set.ok());
  return RecordOf(**set);
}

std::unique_ptr<HyperBinarySetProto> WeightedRecord() {
  // A weighted collection of two words with raw weights 1 and 3.
  auto set = hv::NewWeightedSet(List<double>(std::vector<double>{1, 3}), Words({"apple", "pear"}));
  EXPECT_TRUE(set.ok());
  return RecordOf(**set);
}

// A set whose first member is a set and whose second is a dart whose origin
// is a set: records nested four levels deep.
HyperBinaryPtr DeepSet() {
  // This nesting gives paths like set.members.contains[1].dart.origin.set.members in the error
  // lines.
  return SetOf({SetOf({Word("apple"), Word("pear")}),
                DartOf(SetOf({Word("plum"), Word("fig"), Word("kiwi")}))});
}

std::string Errors(const std::vector<std::string>& lines) {
  // Errors({"a", "b"}) gives "validation error:\n - a\n - b": a header, then each violation on its
  // own line.
  std::string text = "validation error:";
  for (const std::string& line : lines) text += "\n - " + line;
  return text;
}

// Turns a status into "OK" or its text, so that outcomes compare as strings.
std::string Outcome(const Status& status) { return status.ok() ? "OK" : status.Text(); }

// ---- Valid records ---------------------------------------------------------

TEST(ProtoValidatorTest, RecordsOfTheLibrarysConversionsAreValid) {
  std::vector<std::pair<std::string, std::unique_ptr<Message>>> cases;
  auto add = [&](const std::string& name, HyperBinaryPtr hb) {
    // Null pointers are skipped, so a kind that fails to build adds no case.
    if (hb != nullptr) cases.emplace_back(name, RecordOf(*hb));
  };
  HyperBinaryPtr apple = Word("apple");
  add("sparkle", apple);
  // A plain vector carrying the sparkle's core.
  add("sparse segmented", std::make_shared<hv::SparseSegmented>(apple->Core()));
  auto identity = hv::Sparkle::Identity(kModel, hv::Domain(), hv::Pod());
  ASSERT_TRUE(identity.ok());
  add("identity sparkle (exponent 0)", std::make_shared<hv::Sparkle>(*identity));
  add("fresh learner", Must(hv::Learner::New(kModel, hv::Domain::ByName("l"), hv::Pod())));
  auto learner = hv::Learner::New(kModel, hv::Domain(), hv::Pod::ByWord("seen"));
  ASSERT_TRUE(learner.ok());
  ASSERT_TRUE((*learner)->Bundle(*apple).ok());
  add("learner after one observation", *learner);
  add("set", SetOf({Word("a"), Word("b"), Word("c")}));
  add("set of one member", SetOf({Word("alone")}));
  add("sequence", Must(hv::NewSequence(hv::Domain(), hv::Pod(), Words({"x", "y"}))));
  add("octopus", Must(hv::NewOctopus(hv::Domain(), hv::Pod(),
                                     List<std::string>(std::vector<std::string>{"colour", ""}),
                                     Words({"red", "round"}))));
  add("knot", Must(hv::NewKnot(hv::Domain(), hv::Pod(), Words({"k1", "k2"}))));
  add("parcel", Must(hv::NewParcel(hv::Domain(), hv::Pod(), Words({"p1", "p2"}))));
  add("weighted parcel",
      Must(hv::NewWeightedParcel(hv::Domain(), hv::Pod(), List<double>(std::vector<double>{2, 1}),
                                 Words({"p1", "p2"}))));
  hv::CycloneResult cyclone = hv::NewCyclone(kModel, hv::Domain(), hv::Pod(), 4);
  ASSERT_TRUE(cyclone.status.ok()) << cyclone.status.Text();
  add("cyclone", cyclone.cyclone);
  add("dart", DartOf(Word("origin")));
  add("set of a set and a dart of a set", DeepSet());
  cases.emplace_back("uniform collection", UniformRecord());
  cases.emplace_back("weighted collection", WeightedRecord());

  // `repeated.items.required` holds for any element that exists, even a
  // member record without a single field.
  auto hollow_member = RecordOf(*SetOf({Word("a"), Word("b")}));
  // Clearing member 1 leaves that element present but without fields, and the items rule still
  // holds for it.
  hollow_member->mutable_set()->mutable_members()->mutable_contains(1)->Clear();
  cases.emplace_back("set with an empty member record", std::move(hollow_member));

  ProtoValidator validator;
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    // Every record must pass with no violation lines at all.
    EXPECT_EQ(Outcome(validator.Validate(*record)), "OK");
  }
}

// ---- Broken records --------------------------------------------------------

struct BrokenCase {
  // Describes the case in SCOPED_TRACE.
  std::string name;
  // Builds a new broken record on each call, so several tests can use the same cases.
  std::function<std::unique_ptr<Message>()> make;
  // The expected violation lines, in the order the validator reports them.
  std::vector<std::string> lines;
};

template <typename Record>
std::function<std::unique_ptr<Message>()> Broken(std::function<std::unique_ptr<Record>()> make,
                                                 std::function<void(Record&)> breaker) {
  // make and breaker are copied into the closure. The record is built, then broken in place, then
  // returned as its base Message type.
  return [make, breaker]() -> std::unique_ptr<Message> {
    std::unique_ptr<Record> record = make();
    breaker(*record);
    return record;
  };
}

std::function<std::unique_ptr<HyperBinaryProto>()> Of(std::function<HyperBinaryPtr()> make) {
  // Wraps a vector maker into a record maker using the unchecked conversion.
  return [make] { return RecordOf(*make()); };
}

// The member collection of a set record, and one of its members.
HyperBinarySetProto& MembersOf(HyperBinaryProto& r) { return *r.mutable_set()->mutable_members(); }
// i must index an existing member; mutable_contains does not add one.
HyperBinaryProto& MemberOf(HyperBinaryProto& r, int i) { return *MembersOf(r).mutable_contains(i); }

std::vector<BrokenCase> BrokenCases() {
  using SetRecord = HyperBinarySetProto;
  using VecRecord = HyperBinaryProto;
  // Each maker builds its vector anew when called, so each case breaks a fresh record.
  auto set = Of([] { return SetOf({Word("a"), Word("b")}); });
  auto sequence = Of([] { return Must(hv::NewSequence(hv::Domain(), hv::Pod(), Words({"x"}))); });
  auto learner = Of([] { return Must(hv::Learner::New(kModel, hv::Domain(), hv::Pod())); });
  auto knot = Of([] { return Must(hv::NewKnot(hv::Domain(), hv::Pod(), Words({"a", "b"}))); });
  auto parcel = Of([] {
    return Must(hv::NewWeightedParcel(hv::Domain(), hv::Pod(),
                                      List<double>(std::vector<double>{1, 1}), Words({"a", "b"})));
  });
  auto octopus = Of([] {
    return Must(hv::NewOctopus(hv::Domain(), hv::Pod(),
                               List<std::string>(std::vector<std::string>{"k1", "k2"}),
                               Words({"v1", "v2"})));
  });
  auto deep = Of(DeepSet);
  // The message rule for a collection's weights. Nested records prefix it with their field path,
  // as in "parcel.parts: ".
  const std::string kWeights = "pair with members [HyperBinarySetProto.weights]";
  // The octopus message rule that keys and values match.
  const std::string kPairs = "pairs match [OctopusPayload.keys]";
  return {
      {"uniform collection with weights",
       Broken<SetRecord>(UniformRecord,
                         [](SetRecord& r) {
                           r.add_weights(0.5);
                           r.add_weights(0.5);
                         }),
       {kWeights}},
      {"weighted collection with a weight missing",
       Broken<SetRecord>(WeightedRecord, [](SetRecord& r) { r.mutable_weights()->RemoveLast(); }),
       {kWeights}},
      {"weighted collection with an extra weight",
       Broken<SetRecord>(WeightedRecord, [](SetRecord& r) { r.add_weights(0); }),
       {kWeights}},
      {"weighted collection without weights",
       Broken<SetRecord>(WeightedRecord, [](SetRecord& r) { r.clear_weights(); }),
       {kWeights}},
      {"weighted hint on a uniform collection",
       Broken<SetRecord>(UniformRecord,
                         [](SetRecord& r) { r.set_hint(HyperBinarySetProto::WEIGHTED_SET); }),
       {kWeights}},
      {"collection hint 7 has no entry in the rule",
       Broken<SetRecord>(
           UniformRecord,
           [](SetRecord& r) { r.set_hint(static_cast<HyperBinarySetProto::Hint>(7)); }),
       {kWeights + " (evaluation error: no such key: 7)"}},
      {"collection without members",
       Broken<SetRecord>(UniformRecord, [](SetRecord& r) { r.clear_contains(); }),
       {"contains: value is required [required]"}},
      {"weighted collection without members or weights",
       Broken<SetRecord>(WeightedRecord,
                         [](SetRecord& r) {
                           r.clear_contains();
                           r.clear_weights();
                         }),
       {kWeights, "contains: value is required [required]"}},
      {"collection with checksum 0",
       Broken<SetRecord>(UniformRecord, [](SetRecord& r) { r.set_checksum(0); }),
       {"checksum: value is required [required]"}},
      {"collection with model 0",
       Broken<SetRecord>(UniformRecord,
                         [](SetRecord& r) { r.set_model(orvane::api::MODEL_UNKNOWN); }),
       {"model: value is required [required]"}},
      {"every violation of a record, message rule first, fields in declaration order",
       Broken<SetRecord>(UniformRecord,
                         [](SetRecord& r) {
                           r.set_checksum(0);
                           r.set_model(orvane::api::MODEL_UNKNOWN);
                           r.add_weights(1);
                         }),
       {kWeights, "model: value is required [required]", "checksum: value is required [required]"}},
      {"set payload without members",
       Broken<VecRecord>(set, [](VecRecord& r) { r.mutable_set()->clear_members(); }),
       {"set.members: value is required [required]"}},
      {"sequence payload without members",
       Broken<VecRecord>(sequence, [](VecRecord& r) { r.mutable_sequence()->clear_members(); }),
       {"sequence.members: value is required [required]"}},
      {"learner payload without rng_state",
       Broken<VecRecord>(learner, [](VecRecord& r) { r.mutable_learner()->clear_rng_state(); }),
       {"learner.rng_state: value is required [required]"}},
      {"empty learner payload written beside another kind's",
       Broken<VecRecord>(set, [](VecRecord& r) { r.mutable_learner(); }),
       {"learner.rng_state: value is required [required]"}},
      {"octopus with more keys than values",
       Broken<VecRecord>(octopus, [](VecRecord& r) { r.mutable_octopus()->add_keys("k3"); }),
       {"octopus: " + kPairs}},
      {"octopus with fewer keys than values",
       Broken<VecRecord>(octopus,
                         [](VecRecord& r) { r.mutable_octopus()->mutable_keys()->RemoveLast(); }),
       {"octopus: " + kPairs}},
      {"octopus without keys",
       Broken<VecRecord>(octopus, [](VecRecord& r) { r.mutable_octopus()->clear_keys(); }),
       {"octopus: " + kPairs, "octopus.keys: value is required [required]"}},
      {"octopus without values",
       Broken<VecRecord>(octopus, [](VecRecord& r) { r.mutable_octopus()->clear_values(); }),
       {"octopus: " + kPairs, "octopus.values: value is required [required]"}},
      {"octopus whose values break their own rules",
       Broken<VecRecord>(
           octopus, [](VecRecord& r) { r.mutable_octopus()->mutable_values()->set_checksum(0); }),
       {"octopus.values.checksum: value is required [required]"}},
      {"knot payload without parts",
       Broken<VecRecord>(knot, [](VecRecord& r) { r.mutable_knot()->clear_parts(); }),
       {"knot.parts: value is required [required]"}},
      {"weighted parcel with a weight missing",
       Broken<VecRecord>(parcel,
                         [](VecRecord& r) {
                           r.mutable_parcel()->mutable_parts()->mutable_weights()->RemoveLast();
                         }),
       {"parcel.parts: " + kWeights}},
      {"a member's member collection without checksum",
       Broken<VecRecord>(deep, [](VecRecord& r) { MembersOf(MemberOf(r, 0)).set_checksum(0); }),
       {"set.members.contains[0].set.members.checksum: value is required [required]"}},
      {"the origin of a dart inside a set without members",
       Broken<VecRecord>(deep,
                         [](VecRecord& r) {
                           HyperBinaryProto& dart = MemberOf(r, 1);
                           MembersOf(*dart.mutable_dart()->mutable_origin()).clear_contains();
                         }),
       {"set.members.contains[1].dart.origin.set.members.contains: value is required "
        "[required]"}},
      {"violations in several members, in member order",
       Broken<VecRecord>(deep,
                         [](VecRecord& r) {
                           // Member 1 is broken before member 0, yet the lines follow member
                           // order.
                           HyperBinaryProto& dart = MemberOf(r, 1);
                           MembersOf(*dart.mutable_dart()->mutable_origin())
                               .set_hint(HyperBinarySetProto::WEIGHTED_SET);
                           // Dropping member 0's payload members reports only the missing field,
                           // not the rules inside it.
                           MemberOf(r, 0).mutable_set()->clear_members();
                         }),
       {"set.members.contains[0].set.members: value is required [required]",
        "set.members.contains[1].dart.origin.set.members: " + kWeights}},
  };
}

TEST(ProtoValidatorTest, BrokenRecordsFailWithEveryViolation) {
  ProtoValidator validator;
  for (const BrokenCase& c : BrokenCases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> record = c.make();
    Status status = validator.Validate(*record);
    ASSERT_FALSE(status.ok());
    // The validator's failure carries kUnknown, and both Text and message give the bare error
    // list.
    EXPECT_EQ(status.code(), Code::kUnknown);
    // A foreign error: the text is the validator's own, with no code name.
    EXPECT_EQ(status.Text(), Errors(c.lines));
    EXPECT_EQ(status.message(), Errors(c.lines));
    // Validation reads the record only, and a second run says the same.
    EXPECT_EQ(validator.Validate(*record).Text(), status.Text());
  }
}

TEST(ProtoValidatorTest, RequiredOneofsAndMessageFieldsOfTheServiceRecords) {
  ProtoValidator validator;
  // Empty request: no oneof member is set.
  orvane::api::StreamRequest empty_request;
  orvane::api::StreamRequest empty_get;
  // The get member is present but has no selector.
  empty_get.mutable_get();
  orvane::api::StreamRequest get;
  // An empty but present selector counts as set.
  get.mutable_get()->mutable_selector();
  orvane::api::StreamResponse set_without_status;
  set_without_status.mutable_set();
  // A proto3 enum at zero counts as unset for required.
  orvane::api::MemoryOpt memory_without_model;
  orvane::api::MemoryOpt memory;
  memory.set_model(orvane::api::MODEL_1M_10BIT);
  struct Case {
    const char* name;
    const Message* record;
    std::string outcome;
  } cases[] = {
      {"no member of a required oneof", &empty_request,
       Errors({"request: exactly one field is required in oneof [required]"})},
      {"an empty member satisfies the oneof; its own rules still apply", &empty_get,
       Errors({"get.selector: value is required [required]"})},
      {"an empty but present message field is set", &get, "OK"},
      {"response member without status", &set_without_status,
       Errors({"set.status: value is required [required]"})},
      {"enum field at zero", &memory_without_model,
       Errors({"model: value is required [required]"})},
      {"enum field set", &memory, "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each outcome is the full error text, or "OK".
    EXPECT_EQ(Outcome(validator.Validate(*c.record)), c.outcome);
  }
}

// ---- Rules of a schema built at run time -----------------------------------

namespace pb = google::protobuf;

// Adds an optional scalar field. Callers change the label or the type name afterwards where
// needed.
pb::FieldDescriptorProto* AddField(pb::DescriptorProto* message, const std::string& name,
                                   int number, pb::FieldDescriptorProto::Type type) {
  pb::FieldDescriptorProto* field = message->add_field();
  field->set_name(name);
  field->set_number(number);
  field->set_type(type);
  field->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
  return field;
}

// A map field whose values are collection records.
void AddSetMap(pb::DescriptorProto* message, const std::string& name, int number,
               pb::FieldDescriptorProto::Type key_type, const std::string& entry_name) {
  // A map is declared as a nested entry type marked map_entry, with key field 1 and value field 2.
  // The value type name starts with a dot, so it resolves from the root.
  pb::DescriptorProto* entry = message->add_nested_type();
  entry->set_name(entry_name);
  entry->mutable_options()->set_map_entry(true);
  AddField(entry, "key", 1, key_type);
  AddField(entry, "value", 2, pb::FieldDescriptorProto::TYPE_MESSAGE)
      ->set_type_name(".orvane.api.HyperBinarySetProto");
  // The map field itself is a repeated field of the entry type.
  pb::FieldDescriptorProto* field =
      AddField(message, name, number, pb::FieldDescriptorProto::TYPE_MESSAGE);
  field->set_label(pb::FieldDescriptorProto::LABEL_REPEATED);
  field->set_type_name(entry_name);  // resolved within the message
}

buf::validate::FieldRules* RulesOf(pb::FieldDescriptorProto* field) {
  // The buf.validate field rules stored as an extension in the field's options.
  return field->mutable_options()->MutableExtension(buf::validate::field);
}

void SetRule(buf::validate::Rule* rule, const std::string& id, const std::string& message,
             const std::string& expression) {
  rule->set_id(id);
  // Without a message, the validator writes its own text, such as the returned-false line for
  // "name".
  if (!message.empty()) rule->set_message(message);
  rule->set_expression(expression);
}

const FieldDescriptor* FieldOf(const Message& record, const std::string& name) {
  // Only records a failure, so an unknown name leads to a null descriptor being passed on.
  const FieldDescriptor* field = record.GetDescriptor()->FindFieldByName(name);
  EXPECT_NE(field, nullptr) << name;
  return field;
}

void SetInt(Message& record, const std::string& name, int32_t value) {
  // Sets a scalar through reflection, since the dynamic message has no generated setters.
  record.GetReflection()->SetInt32(&record, FieldOf(record, name), value);
}

void SetText(Message& record, const std::string& name, const std::string& value) {
  record.GetReflection()->SetString(&record, FieldOf(record, name), value);
}

void AddInts(Message& record, const std::string& name, const std::vector<int32_t>& values) {
  for (int32_t value : values) {
    record.GetReflection()->AddInt32(&record, FieldOf(record, name), value);
  }
}

// Adds an entry to a map field; `key` sets the entry's key.
void AddEntry(Message& record, const std::string& map,
              const std::function<void(Message&, const FieldDescriptor*)>& key,
              const HyperBinarySetProto& value) {
  // A map entry is added through reflection as one more element of the repeated entry field. The
  // key callback sets its key, and the value is copied in.
  Message* entry = record.GetReflection()->AddMessage(&record, FieldOf(record, map));
  key(*entry, entry->GetDescriptor()->map_key());
  entry->GetReflection()
      ->MutableMessage(entry, entry->GetDescriptor()->map_value())
      ->CopyFrom(value);
}

void AddEntry(Message& record, const std::string& key, const HyperBinarySetProto& value) {
  AddEntry(
      record, "sets",
      [&](Message& entry, const FieldDescriptor* f) {
        // Key for the string-keyed map "sets".
        entry.GetReflection()->SetString(&entry, f, key);
      },
      value);
}

void AddEntry(Message& record, int32_t key, const HyperBinarySetProto& value) {
  AddEntry(
      record, "numbered",
      [&](Message& entry, const FieldDescriptor* f) {
        // Key for the int32-keyed map "numbered".
        entry.GetReflection()->SetInt32(&entry, f, key);
      },
      value);
}

// Test records with the rules that our own schemas do not use: map fields
// of records, min_items, field and element rules, explicit presence, and
// rules this validator cannot check.
class RuntimeSchemaTest : public ::testing::Test {
 protected:
  // Builds a proto3 file of two messages at run time, with rules that the generated schemas lack.
  // Probe holds rules that can be checked; Broken holds rules that cannot.
  void SetUp() override {
    using Type = pb::FieldDescriptorProto;
    pb::FileDescriptorProto file;
    file.set_name("validator_probe/probe.proto");
    file.set_package("validator_probe");
    file.set_syntax("proto3");
    // The dependency lets the map values name HyperBinarySetProto.
    file.add_dependency("orvane/api/hv.proto");

    pb::DescriptorProto* probe = file.add_message_type();
    probe->set_name("Probe");
    AddSetMap(probe, "sets", 1, Type::TYPE_STRING, "SetsEntry");
    AddSetMap(probe, "numbered", 2, Type::TYPE_INT32, "NumberedEntry");
    pb::FieldDescriptorProto* levels = AddField(probe, "levels", 3, Type::TYPE_INT32);
    levels->set_label(Type::LABEL_REPEATED);
    buf::validate::RepeatedRules* repeated = RulesOf(levels)->mutable_repeated();
    // levels needs at least 2 elements, each present and equal to 1.
    repeated->set_min_items(2);
    repeated->mutable_items()->set_required(true);
    SetRule(repeated->mutable_items()->add_cel(), "level", "level is 1", "this == 1");
    // A rule without a message, so the validator reports its expression.
    SetRule(RulesOf(AddField(probe, "name", 4, Type::TYPE_STRING))->add_cel(), "name", "",
            "size(this) == 2");
    pb::FieldDescriptorProto* count = AddField(probe, "count", 5, Type::TYPE_INT32);
    // Explicit presence in proto3 needs a synthetic oneof, here "_count" at index 0, so a set 0
    // counts as present.
    count->set_proto3_optional(true);
    count->set_oneof_index(0);
    probe->add_oneof_decl()->set_name("_count");
    SetRule(RulesOf(count)->add_cel(), "count", "count is 3", "this == 3");
    // A required int32 without presence counts as missing at 0.
    RulesOf(AddField(probe, "tag", 6, Type::TYPE_INT32))->set_required(true);
    // A rule whose expression gives a text: the text is the message.
    SetRule(RulesOf(AddField(probe, "note", 7, Type::TYPE_STRING))->add_cel(), "note", "", "this");

    pb::DescriptorProto* broken = file.add_message_type();
    broken->set_name("Broken");
    // A message rule reading a field that Broken does not have.
    SetRule(broken->mutable_options()->MutableExtension(buf::validate::message)->add_cel(),
            "missing", "nope", "this.nope == 1");
    // The expected output shows this validator cannot evaluate '!='.
    SetRule(RulesOf(AddField(broken, "value", 1, Type::TYPE_INT32))->add_cel(), "broken", "never",
            "this != 0");
    // Repeated rules on a singular field cannot be applied.
    RulesOf(AddField(broken, "single", 2, Type::TYPE_INT32))->mutable_repeated()->set_min_items(1);
    // Field 27 of the published field rules ("ignore"), which our
    // vocabulary does not declare.
    RulesOf(AddField(broken, "flagged", 3, Type::TYPE_INT32))
        ->mutable_unknown_fields()
        ->AddVarint(27, 1);

    // The pool builds on the generated pool, so the dependency and the buf.validate extensions
    // resolve. BuildFile returns null on a schema error.
    pool_ = std::make_unique<pb::DescriptorPool>(pb::DescriptorPool::generated_pool());
    ASSERT_NE(pool_->BuildFile(file), nullptr);
    factory_ = std::make_unique<pb::DynamicMessageFactory>(pool_.get());
    // With delegation, types from the generated pool come out as generated classes, which lets
    // CopyFrom from a generated record fill map values.
    factory_->SetDelegateToGeneratedFactory(true);
  }

  std::unique_ptr<Message> New(const std::string& type) {
    const Descriptor* descriptor = pool_->FindMessageTypeByName("validator_probe." + type);
    EXPECT_NE(descriptor, nullptr);
    // A new empty message of the run-time type, owned by the caller.
    return std::unique_ptr<Message>(factory_->GetPrototype(descriptor)->New());
  }

  // Declared before factory_, so it is destroyed after the factory that points into it.
  std::unique_ptr<pb::DescriptorPool> pool_;
  std::unique_ptr<pb::DynamicMessageFactory> factory_;
};

TEST_F(RuntimeSchemaTest, MapsElementsAndFieldRules) {
  HyperBinarySetProto good = *UniformRecord();
  HyperBinarySetProto no_checksum = good;
  no_checksum.set_checksum(0);
  HyperBinarySetProto no_model = good;
  no_model.set_model(orvane::api::MODEL_UNKNOWN);

  // Entries are added out of key order. The violations come sorted by key, strings before numbers,
  // with -2 before 10 and the quote escaped in the path.
  std::unique_ptr<Message> broken = New("Probe");
  AddEntry(*broken, "b", no_checksum);
  AddEntry(*broken, "a", good);
  AddEntry(*broken, "c\"q", no_model);
  AddEntry(*broken, 10, no_checksum);
  AddEntry(*broken, -2, no_checksum);
  AddEntry(*broken, 3, good);
  // Element 1 (value 2) breaks the element rule. name "abc" has size 3, tag is left at 0, and
  // note's rule returns its text.
  AddInts(*broken, "levels", {1, 2});
  SetText(*broken, "name", "abc");
  SetText(*broken, "note", "note this");

  std::unique_ptr<Message> short_list = New("Probe");
  AddInts(*short_list, "levels", {1});
  // "ab" meets the size rule, so name adds no violation.
  SetText(*short_list, "name", "ab");
  SetInt(*short_list, "count", 0);  // explicit presence: a set 0 is checked
  SetInt(*short_list, "tag", 5);

  std::unique_ptr<Message> valid = New("Probe");
  AddEntry(*valid, "only", good);
  AddInts(*valid, "levels", {1, 1});
  // "🫧a" is two code points, though it takes 5 bytes.
  SetText(*valid, "name", "🫧a");
  SetInt(*valid, "count", 3);
  // Any non-zero tag meets required.
  SetInt(*valid, "tag", -1);

  struct Case {
    const char* name;
    const Message* record;
    std::string outcome;
  } cases[] = {
      {"violations in map values (in key order), elements and fields", broken.get(),
       Errors({"sets[\"b\"].checksum: value is required [required]",
               "sets[\"c\\\"q\"].model: value is required [required]",
               "numbered[-2].checksum: value is required [required]",
               "numbered[10].checksum: value is required [required]",
               "levels[1]: level is 1 [level]", "name: \"size(this) == 2\" returned false [name]",
               "tag: value is required [required]", "note: note this [note]"})},
      {"too few elements, and a present zero", short_list.get(),
       Errors({"levels: value must contain at least 2 item(s) [repeated.min_items]",
               "count: count is 3 [count]"})},
      {"every rule met (a size counts code points)", valid.get(), "OK"},
  };
  ProtoValidator validator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(validator.Validate(*c.record)), c.outcome);
  }
}

TEST_F(RuntimeSchemaTest, RulesThatCannotBeCheckedFailClosed) {
  std::unique_ptr<Message> record = New("Broken");
  ProtoValidator validator;
  // Each rule that cannot be evaluated is reported as a violation, with the cause in parentheses
  // or as an unsupported rule, never skipped.
  EXPECT_EQ(
      Outcome(validator.Validate(*record)),
      Errors({"nope [missing] (evaluation error: no such field 'nope')",
              "value: never [broken] (evaluation error: unsupported operator '!=' at column 6)",
              "single: unsupported rule [repeated]", "flagged: unsupported rule [FieldRules.27]"}));
}

// ---- Validation in conversions ---------------------------------------------

// Passes every record on to the real validator and keeps its type name.
class RecordingValidator : public Validator {
 public:
  // Records the type name of each record under the lock, since Validate is const and may run on
  // several threads, then delegates to the default validator.
  Status Validate(const Message& record) const override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(record.GetDescriptor()->full_name());
    }
    return ProtoValidator::Default()->Validate(record);
  }
  // Returns a copy, taken under the lock.
  std::vector<std::string> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // mutable because Validate, which writes to seen_, is const.
  mutable std::mutex mu_;
  mutable std::vector<std::string> seen_;
};

TEST(ProtoValidatorTest, ConversionsValidateOnlyTheOutermostRecordOnce) {
  HyperBinaryPtr deep = DeepSet();
  std::string plain = RecordOf(*deep)->SerializeAsString();

  auto recording = std::make_shared<RecordingValidator>();
  // The deep set converts with a validator on a null parent context. Only the outermost record is
  // checked, and its bytes match the unchecked conversion.
  auto validated = deep->ToProto(WithValidator(nullptr, recording));
  ASSERT_TRUE(validated.ok()) << validated.status().Text();
  EXPECT_EQ(recording->seen(), std::vector<std::string>{"orvane.api.HyperBinaryProto"});
  EXPECT_EQ((*validated)->SerializeAsString(), plain);

  auto weighted = hv::NewWeightedSet(List<double>(std::vector<double>{1, 1}), Words({"a", "b"}));
  ASSERT_TRUE(weighted.ok());
  auto collection = std::make_shared<RecordingValidator>();
  // Each member's record is checked before the collection's own record.
  auto set_record = (*weighted)->ToProto(WithValidator(Context::Background(), collection));
  ASSERT_TRUE(set_record.ok()) << set_record.status().Text();
  // A collection converted on its own hands the context on to its members,
  // each of which validates its own record before the collection's record.
  EXPECT_EQ(collection->seen(),
            (std::vector<std::string>{"orvane.api.HyperBinaryProto", "orvane.api.HyperBinaryProto",
                                      "orvane.api.HyperBinarySetProto"}));

  // A context without a validator, or none at all, validates nothing; so
  // does one whose validator was cleared.
  auto idle = std::make_shared<RecordingValidator>();
  // The three contexts: background, null, and one whose validator was removed. All must give the
  // unchecked bytes and call no validator.
  for (const ContextPtr& ctx :
       {Context::Background(), ContextPtr(), WithoutValidator(WithValidator(nullptr, idle))}) {
    auto record = deep->ToProto(ctx);
    ASSERT_TRUE(record.ok()) << record.status().Text();
    EXPECT_EQ((*record)->SerializeAsString(), plain);
  }
  EXPECT_EQ(idle->seen(), std::vector<std::string>{});
}

TEST(ProtoValidatorTest, MaybeValidateReturnsTheValidatorsErrorInsteadOfTheRecord) {
  HyperBinaryPtr set = SetOf({Word("a"), Word("b")});
  // Converts the set, then drops its members, so its record breaks the set.members requirement.
  ProtoGeneratorFunc<HyperBinaryProto> hollow =
      [&](const ContextPtr& ctx) -> StatusOr<std::unique_ptr<HyperBinaryProto>> {
    HV_ASSIGN_OR_RETURN(std::unique_ptr<HyperBinaryProto> record, set->ToProto(ctx));
    record->mutable_set()->clear_members();
    return record;
  };
  // With a validator, the violation comes back instead of the record.
  auto checked = MaybeValidate(WithValidator(nullptr, ProtoValidator::Default()), hollow);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.status().Text(), Errors({"set.members: value is required [required]"}));

  // Without one, the broken record is returned as it is.
  auto unchecked = MaybeValidate(Context::Background(), hollow);
  ASSERT_TRUE(unchecked.ok());
  EXPECT_FALSE((*unchecked)->set().has_members());
}

TEST(ProtoValidatorTest, ThreadsShareOneValidatorWhileItCompilesItsRules) {
  std::vector<std::unique_ptr<Message>> records;
  std::vector<std::string> expected;
  // Works out every expected outcome on a separate validator, one call at a time.
  ProtoValidator reference;
  for (const BrokenCase& c : BrokenCases()) records.push_back(c.make());
  records.push_back(RecordOf(*DeepSet()));
  for (const auto& record : records) expected.push_back(Outcome(reference.Validate(*record)));

  ProtoValidator shared;  // no rules compiled yet
  std::mutex mu;
  std::vector<std::string> mismatches;
  std::vector<std::thread> threads;
  // Four threads make 20 rounds over all records on one validator with no rules compiled yet, so
  // compiling the rules happens under contention.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t k = 0; k < records.size(); ++k) {
          // Each thread starts 3t records further on: with t = 2 and k = 0, index 6 modulo the
          // count. Threads then meet different record types first.
          size_t index = (k + static_cast<size_t>(t) * 3) % records.size();
          std::string got = Outcome(shared.Validate(*records[index]));
          if (got != expected[index]) {
            // Mismatches are collected under the lock and compared once, after every thread has
            // joined.
            std::lock_guard<std::mutex> lock(mu);
            mismatches.push_back(got);
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<std::string>{});
}

}  // namespace
}  // namespace validator
