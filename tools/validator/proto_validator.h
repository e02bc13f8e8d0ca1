// A validator of Protocol Buffers records for the buf.validate rules that
// their schemas carry as options.
//
// Not part of the library: the library only runs the base::Validator that a
// call context carries (base/context.h) and never makes one itself. This
// one, target hv_validator, serves the C++ tests, the validate tool of the
// Python tests (tests/tools) and the fuzzers, which check the library's
// records against the rules of their schemas.
//
// ProtoValidator reads the rules from the message descriptors at run time
// (the options `buf.validate.field`, `buf.validate.oneof` and
// `buf.validate.message`), so any record type whose schema declares rules is
// checked, whichever descriptor pool it comes from. The rules it knows, with
// the meaning the published validators give them:
//
//   field `required`     a message field (or any field with explicit
//                        presence: proto3 `optional`, oneof member) must be
//                        set; a repeated or map field must hold at least one
//                        element; a scalar or enum field without explicit
//                        presence must differ from its zero value (non-empty
//                        string or bytes, non-zero number).
//   field `repeated.min_items`
//                        a repeated field must hold at least that many
//                        elements.
//   field `repeated.items.required`
//                        vacuous: an element of a repeated field always
//                        exists, so it is always "set" (a member record with
//                        no fields at all still satisfies it). Rules on the
//                        element's own type are checked by the recursion
//                        below, not by this flag.
//   field `cel`, `repeated.items.cel`
//                        a CEL rule with `this` bound to the field's value
//                        (a list for a repeated field) or to one element.
//   oneof `required`     one member of the oneof must be set.
//   message `cel`        a CEL rule with `this` bound to the record.
//
// A field with explicit presence that is not set skips its remaining rules
// (after `required`); a field without presence is always checked.
//
// Every set message field, every element of a repeated message field and
// every message value of a map field is validated recursively, whether or
// not the field itself carries rules.
//
// CEL rules. The expressions are read from the descriptors like every other
// rule and run by the interpreter of tools/validator/rule_expression.h, rather than
// matched by rule id to hand-written predicates: the expression in the
// schema is the rule, and a changed expression can never silently disagree
// with a predicate. That header tells which expressions are evaluated and
// what their answers mean: true or the empty string holds; false, or a
// non-empty string (which then replaces the rule's message), is a
// violation.
//
// The error. Validate answers OK, or Status::Foreign with the text
//
//   validation error:
//    - <path>: <message> [<id>]
//    - ...
//
// one line per violation, in this order: the record's message rules, its
// oneof rules, then its fields in declaration order, each field's nested
// records right after its own rules (elements by index, map entries by
// key). `<path>` is the field path from the validated record: field names
// joined with ".", an element as `name[3]`, a map entry as `name["key"]`
// (a string key quoted, other keys as numbers or true/false), a oneof by its
// name. A rule of the validated record itself has no path and no ": ".
// The messages and ids are those of the published validators:
//   "value is required" [required]                 field `required`
//   "exactly one field is required in oneof" [required]
//   "value must contain at least N item(s)" [repeated.min_items]
//   the rule's `message` [the rule's `id`]         a CEL rule that fails;
//       an empty `message` reads "\"<expression>\" returned false".
// A CEL rule that cannot be evaluated (an expression outside that language,
// a missing map key, a type mismatch) fails closed: it is reported as a
// violation of that rule, the reason appended to its line:
//    - pair with members [HyperBinarySetProto.weights] (evaluation error: no such key: 7)
// A rule option that this validator does not know (an unknown field of the
// rule records, or repeated rules on a field that is not a list) also fails
// closed, as "unsupported rule [<rules message>.<field number>]" or
// "unsupported rule [repeated]" on the field's path.
//
// Example, a uniform collection record with weights and no checksum:
//   validation error:
//    - pair with members [HyperBinarySetProto.weights]
//    - checksum: value is required [required]
//
// Thread safety: a ProtoValidator may be used by any number of threads at
// once. The rules of each generated message type are read and compiled once,
// on first use, and kept in a lock-protected cache for the validator's
// lifetime. Types of other descriptor pools (which may be destroyed while
// the validator lives) are compiled afresh by every call of Validate.
#ifndef HV_TOOLS_VALIDATOR_PROTO_VALIDATOR_H_
#define HV_TOOLS_VALIDATOR_PROTO_VALIDATOR_H_

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/context.h"
#include "base/status.h"

namespace validator {

class ProtoValidator final : public base::Validator {
 public:
  ProtoValidator();
  ~ProtoValidator() override;
  ProtoValidator(const ProtoValidator&) = delete;
  ProtoValidator& operator=(const ProtoValidator&) = delete;

  // A process-wide instance, so that the compiled rules are shared.
  static std::shared_ptr<const ProtoValidator> Default();

  // OK, or Status::Foreign with the text described above.
  base::Status Validate(const google::protobuf::Message& record) const override;

 private:
  struct Plan;  // the compiled rules of one message type
  class Run;    // one call of Validate

  static std::unique_ptr<const Plan> BuildPlan(const google::protobuf::Descriptor* descriptor);
  const Plan& PlanFor(const google::protobuf::Descriptor* descriptor) const;

  mutable std::shared_mutex mu_;
  mutable std::unordered_map<const google::protobuf::Descriptor*, std::unique_ptr<const Plan>>
      plans_;
};

}  // namespace validator

#endif  // HV_TOOLS_VALIDATOR_PROTO_VALIDATOR_H_
