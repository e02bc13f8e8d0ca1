/*
 * Checks the rule-expression evaluator and its compile-only check against a table of expressions
 * applied to protobuf records. It also checks that every validation rule attached to the
 * registered schema files compiles. The first test runs each case through EvaluateRuleExpression,
 * turns the result into one string and compares it with the expected text. It also runs
 * CheckRuleExpression on the same text and requires that any compile failure carry exactly the
 * error text that evaluation gave. The second test walks every message, field and nested message
 * of each file named by hv::SchemaFiles. It reads the buf.validate options there and requires each
 * rule to have an id and a message and to compile.
 */
#include "tools/validator/rule_expression.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>

#include "base/status.h"
#include "buf/validate/validate.pb.h"
#include "hv/core/library_init.h"
#include "orvane/api/hv.pb.h"

namespace validator {
namespace {

using base::Code;
using base::Status;
using base::StatusOr;

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using orvane::api::HyperBinaryProto;
using orvane::api::HyperBinarySetProto;

// Columns in expected errors count from 1: in "this.hint != 0" the '!' is the 11th character,
// hence "column 11". The two 200-deep cases check that nesting is rejected with an error rather
// than evaluated.
TEST(RuleExpressionTest, TheEvaluatedPartOfTheLanguage) {
  // The cases expect this record's hint and model both to read as 1, so kWeightsRule picks its
  // entry 1. Its two contains entries match its two weights.
  HyperBinarySetProto weighted;
  weighted.set_hint(HyperBinarySetProto::WEIGHTED_SET);
  weighted.set_model(orvane::api::MODEL_64K_8BIT);
  weighted.add_contains();
  weighted.add_contains()->set_hint(HyperBinaryProto::SET);
  // Checksum 5 is the value the map-key cases compare with the literal key 5.
  weighted.set_checksum(5);
  weighted.add_weights(0.25);
  weighted.add_weights(0.75);

  orvane::api::Domain domain;
  // Two characters, one of them outside ASCII; the case "size(this.name) == 2" expects size to
  // count characters, not bytes.
  domain.set_name("🫧a");
  HyperBinaryProto with_exponent;
  // Setting exponent to 0 still makes has(this.exponent) true, while the unset record below gives
  // false. Offsets "abc" gives size 3.
  with_exponent.set_exponent(0);
  with_exponent.set_offsets("abc");
  // Left empty: has() is false on its fields, reading this.domain.id through the unset submessage
  // gives 0, and it has no weights field, so kWeightsRule errors.
  HyperBinaryProto bare;

  // The map is indexed by hint. Hint 0 requires no weights; hint 1 requires weights whose count
  // equals that of contains. For the weighted record, hint 1 gives has true and 2 == 2, so "true".
  const std::string kWeightsRule =
      "{0: !has(this.weights), 1: has(this.weights) && size(this.contains) == size(this.weights)}"
      "[this.hint]";
  // The outcome as "true", "false", "false: <message>" or "error: <reason>".
  struct Case {
    std::string expression;
    // Not owned; it points at locals of this test or at a default instance, both of which outlive
    // the loop.
    const Message* record;
    std::string outcome;
  } cases[] = {
      {kWeightsRule, &weighted, "true"},
      {kWeightsRule, &bare, "error: no such field 'weights'"},
      {"size(this.contains) == 2", &weighted, "true"},
      {"size(this.contains) == 3", &weighted, "false"},
      {"this.hint == 1", &weighted, "true"},
      {"this.model == this.hint", &weighted, "true"},
      {"this.checksum == 5", &weighted, "true"},
      {"has(this.weights)", &weighted, "true"},
      {"!has(this.weights)", &weighted, "false"},
      {"!!has(this.weights)", &weighted, "true"},
      {"!(this.hint == 0)", &weighted, "true"},
      {"((this.hint == 1))", &weighted, "true"},
      {"this.hint == 1 == (this.model == 1)", &weighted, "true"},
      {"{1: this.hint == 1, 0: this.hint == 0,}[this.hint]", &weighted, "true"},
      {"{1: 2}[this.hint] == 2", &weighted, "true"},
      {"{}[0]", &weighted, "error: no such key: 0"},
      {"{0: has(this.weights)}[this.hint]", &weighted, "error: no such key: 1"},
      // Keys of different kinds never match; int and uint keys of one value do.
      {"{has(this.weights): 1}[1] == 1", &weighted, "error: no such key: 1"},
      {"{this.checksum: 1}[5] == 1", &weighted, "true"},
      {"{this.checksum: 1, 5: 2}[5] == 1", &weighted, "error: repeated key: 5"},
      {"{0: 1, 0: 2}[0] == 1", &weighted, "error: repeated key: 0"},
      {"{this.contains: 1}[0] == 1", &weighted, "error: unsupported key type list"},
      // Every entry is evaluated, the one not looked up included.
      {"{0: 1, 1: {5: 1}[1]}[0] == 1", &weighted, "error: no such key: 1"},
      // A false operand of && decides, on either side of an error.
      {"this.hint == 0 && {5: 1}[this.hint] == 1", &weighted, "false"},
      {"{5: 1}[this.hint] == 1 && this.hint == 0", &weighted, "false"},
      {"{5: 1}[this.hint] == 1 && this.hint == 1", &weighted, "error: no such key: 1"},
      {"this.hint && this.hint == 0", &weighted, "false"},
      {"this.hint && this.hint == 1", &weighted,
       "error: no matching overload for '_&&_' applied to (int)"},
      {"has(this.exponent)", &with_exponent, "true"},
      {"has(this.exponent)", &bare, "false"},
      {"has(this.stable_hash)", &bare, "false"},
      {"has(this.domain)", &bare, "false"},
      {"this.domain.id == 0", &bare, "true"},
      {"has(this.dart.origin)", &bare, "false"},
      {"size(this.offsets) == 3", &with_exponent, "true"},
      {"size(this.name) == 2", &domain, "true"},
      {"this.name == this.name", &domain, "true"},
      {"this.name", &domain, "false: 🫧a"},
      {"this.word", &orvane::api::Pod::default_instance(), "true"},
      // Outside the evaluated part: errors, never an answer.
      {"this.contains", &weighted,
       "error: the expression gave a value of type list, not bool or string"},
      {"this.hint", &weighted,
       "error: the expression gave a value of type int, not bool or string"},
      {"!this.hint", &weighted, "error: no matching overload for '!_' applied to (int)"},
      {"size(this.hint) == 0", &weighted,
       "error: no matching overload for 'size' applied to (int)"},
      {"this.contains == this.contains", &weighted,
       "error: no matching overload for '_==_' applied to (list, list)"},
      {"this.hint == has(this.weights)", &weighted,
       "error: no matching overload for '_==_' applied to (int, bool)"},
      {"this.nope == 1", &weighted, "error: no such field 'nope'"},
      {"this.hint.x == 1", &weighted, "error: cannot select field 'x' from a value of type int"},
      {"this.contains[0] == 0", &weighted, "error: unsupported index of a value of type list"},
      {"this.hint != 0", &weighted, "error: unsupported operator '!=' at column 11"},
      {"this.hint == 1 || false", &weighted, "error: unsupported operator '||' at column 16"},
      {"this.hint > 0", &weighted, "error: unsupported character '>' at column 11"},
      {"this.name == 'x'", &domain, "error: unsupported character ''' at column 14"},
      {"size(this.contains) == 2u", &weighted, "error: unsupported literal at column 24"},
      {"this.hint == 0x1", &weighted, "error: unsupported literal at column 14"},
      {"this.hint == 01", &weighted, "error: unsupported literal at column 14"},
      {"this.hint == 1.0", &weighted, "error: unsupported literal at column 14"},
      {"this.hint == 99999999999999999999", &weighted,
       "error: integer literal out of range: 99999999999999999999"},
      {"this.hint == 9223372036854775807", &weighted, "false"},
      {"this.contains.size() == 2", &weighted, "error: unsupported method call 'size'"},
      {"exists(this.contains)", &weighted, "error: unsupported function 'exists'"},
      {"true", &weighted, "error: undeclared reference to 'true'"},
      {"that.hint == 1", &weighted, "error: undeclared reference to 'that'"},
      {"has(this)", &weighted, "error: invalid argument to has() macro"},
      {"size(this.contains, 1) == 2", &weighted, "error: size() takes one argument"},
      {"", &weighted, "error: unexpected end of expression"},
      {"this.hint ==", &weighted, "error: unexpected end of expression"},
      {"(this.hint == 1", &weighted, "error: unexpected end of expression"},
      {"this.hint == 1)", &weighted, "error: unexpected ')' at column 15"},
      {"this.", &weighted, "error: unexpected end of expression"},
      {"{0 true}[0]", &weighted, "error: unexpected 'true' at column 4"},
      {std::string(200, '!') + "true", &weighted, "error: expression nested too deeply"},
      {std::string(200, '(') + "true" + std::string(200, ')'), &weighted,
       "error: expression nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    StatusOr<RuleOutcome> outcome = EvaluateRuleExpression(c.expression, *c.record);
    std::string got;
    // Every failure must carry kInvalidArgument; its message gets the "error: " prefix used by the
    // table.
    if (!outcome.ok()) {
      got = "error: " + outcome.status().message();
      EXPECT_EQ(outcome.status().code(), Code::kInvalidArgument);
    } else if (outcome->holds) {
      got = "true";
      EXPECT_EQ(outcome->message, "");
    } else {
      // A false outcome may carry a message. For example, "this.name" yields a string, which gives
      // "false: 🫧a".
      got = outcome->message.empty() ? "false" : "false: " + outcome->message;
    }
    EXPECT_EQ(got, c.outcome);
    // The compile check agrees with the compiler used by evaluation.
    Status compiled = CheckRuleExpression(c.expression);
    // A successful compile does not promise a successful evaluation: a missing map key or field,
    // such as "no such key: 1", appears only at evaluation. So this branch accepts any case whose
    // expected result is an error.
    if (compiled.ok()) {
      EXPECT_TRUE(outcome.ok() || c.outcome.rfind("error: ", 0) == 0);
    } else {
      // A compile failure must reproduce the evaluation's error text exactly, such as "unsupported
      // operator '!=' at column 11".
      EXPECT_EQ("error: " + compiled.message(), c.outcome);
    }
  }
}

// Every rule written in the schema files registered at load lies within the
// evaluated language, so none of them fails closed by construction.
TEST(RuleExpressionTest, EveryRuleOfTheRegisteredSchemasCompiles) {
  // The generated pool holds the descriptors linked into this binary.
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  std::set<std::string> ids;
  // Records each id, so the end of the test can confirm that the walk reached real options.
  auto check = [&](const buf::validate::Rule& rule, const std::string& where) {
    SCOPED_TRACE(where + " " + rule.id());
    ids.insert(rule.id());
    EXPECT_FALSE(rule.id().empty());
    EXPECT_FALSE(rule.message().empty());
    Status compiled = CheckRuleExpression(rule.expression());
    EXPECT_TRUE(compiled.ok()) << rule.expression() << ": " << compiled.message();
  };
  // Held in std::function so the lambda can call itself for nested types. It reads message-level
  // rules, field rules and rules on repeated items; where an option is not set, cel() is empty.
  std::function<void(const Descriptor*)> walk = [&](const Descriptor* message) {
    const buf::validate::MessageRules& rules =
        message->options().GetExtension(buf::validate::message);
    for (const buf::validate::Rule& rule : rules.cel()) check(rule, message->full_name());
    for (int k = 0; k < message->field_count(); ++k) {
      const FieldDescriptor* field = message->field(k);
      const buf::validate::FieldRules& rules = field->options().GetExtension(buf::validate::field);
      for (const buf::validate::Rule& rule : rules.cel()) check(rule, field->full_name());
      for (const buf::validate::Rule& rule : rules.repeated().items().cel()) {
        check(rule, field->full_name());
      }
    }
    for (int k = 0; k < message->nested_type_count(); ++k) walk(message->nested_type(k));
  };
  int count = 0;
  // Fills count with the number of names in the returned array.
  const char* const* files = hv::SchemaFiles(&count);
  for (int f = 0; f < count; ++f) {
    SCOPED_TRACE(files[f]);
    const google::protobuf::FileDescriptor* file = pool->FindFileByName(files[f]);
    // A file that is named but not found in the pool stops this test, rather than being skipped in
    // silence.
    ASSERT_NE(file, nullptr);
    for (int k = 0; k < file->message_type_count(); ++k) walk(file->message_type(k));
  }
  // The walk really reads the options.
  EXPECT_TRUE(ids.count("HyperBinarySetProto.weights"));
  EXPECT_TRUE(ids.count("OctopusPayload.keys"));
}

}  // namespace
}  // namespace validator
