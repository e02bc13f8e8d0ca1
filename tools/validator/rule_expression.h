// An interpreter of the rule expressions that record schemas carry in their
// buf.validate options (`cel` rules of messages, fields and elements).
//
// The language. The part of CEL that our schemas use, and nothing more:
//   - `this`, field selection `e.name` on a message (an unset message field
//     reads as its empty record, an enum as its number; a value of a
//     google.protobuf type is an error, as CEL gives those their own
//     meaning);
//   - `has(e.name)`: presence as FieldIsPresent below tells it;
//   - `size(e)` of a list, a map, a string (code points) or bytes;
//   - `a == b` between numbers (int, uint and double compare by value),
//     bools, strings or bytes;
//   - `a && b` (a false operand wins over an error in the other), `!a`;
//   - decimal integer literals, parentheses;
//   - a map literal `{k: v, ...}` with int, uint, bool or string keys,
//     indexed `{...}[e]`; a key that is not in the map is an error.
// Anything else (other operators, literals of other kinds, method calls,
// macros other than `has`, unknown names or fields, values of a type an
// operator does not take, nesting deeper than 64) is an error.
//
// The answer. An expression holds when it gives true or the empty string;
// false, or a non-empty string (which a validator shows in place of the
// rule's message), is a violation. Any other result is an error.
//
// Errors. Every failure, at compilation or at evaluation, is a Status of
// code InvalidArgument whose message tells why, e.g. "unexpected ')' at
// column 15", "no such field 'nope'", "no such key: 7",
// "no matching overload for '_==_' applied to (int, bool)".
//
// Thread safety: a compiled RuleExpression is immutable; any number of
// threads may evaluate it at once, against records that none of them
// modifies meanwhile. The free functions keep no state.
#ifndef HV_TOOLS_VALIDATOR_RULE_EXPRESSION_H_
#define HV_TOOLS_VALIDATOR_RULE_EXPRESSION_H_

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/status.h"

namespace validator {

// What one rule expression answered: whether the rule holds and, when the
// expression gave a non-empty string, that string.
struct RuleOutcome {
  bool holds = true;
  std::string message;
};

// A rule expression, compiled once and evaluated any number of times.
// Copies share the compiled program.
class RuleExpression {
 public:
  // The compiled `expression`, or an InvalidArgument status that tells why
  // it lies outside the language above. Says nothing about the field names
  // the expression uses: those are looked up at evaluation.
  static base::StatusOr<RuleExpression> Compile(const std::string& expression);

  // Evaluates with `this` bound to `record`.
  base::StatusOr<RuleOutcome> EvaluateOnRecord(const google::protobuf::Message& record) const;

  // Evaluates with `this` bound to the value of `field` of `holder`: a list
  // for a repeated field, a map for a map field, the scalar or record
  // otherwise (an unset record field reads as its empty record).
  base::StatusOr<RuleOutcome> EvaluateOnField(const google::protobuf::Message& holder,
                                              const google::protobuf::FieldDescriptor* field) const;

  // Evaluates with `this` bound to element `index` of the repeated `field`
  // of `holder`; `index` must be below the field's size.
  base::StatusOr<RuleOutcome> EvaluateOnElement(const google::protobuf::Message& holder,
                                                const google::protobuf::FieldDescriptor* field,
                                                int index) const;

 private:
  struct Program;  // the parsed expression
  explicit RuleExpression(std::shared_ptr<const Program> program);

  std::shared_ptr<const Program> program_;
};

// Presence, as has() reads it and a validator's `required` should: a
// repeated or map field is present when it has an element; a singular field
// when it is set (for a field without explicit presence: when it differs
// from its zero value).
bool FieldIsPresent(const google::protobuf::Message& message,
                    const google::protobuf::FieldDescriptor* field);

// Compiles `expression` and evaluates it with `this` bound to `record`.
// An error status (code InvalidArgument) tells why the expression cannot be
// compiled or evaluated.
base::StatusOr<RuleOutcome> EvaluateRuleExpression(const std::string& expression,
                                                   const google::protobuf::Message& record);

// OK when `expression` lies within the language above; otherwise the
// InvalidArgument status that Compile gives.
base::Status CheckRuleExpression(const std::string& expression);

}  // namespace validator

#endif  // HV_TOOLS_VALIDATOR_RULE_EXPRESSION_H_
