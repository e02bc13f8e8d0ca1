/*
 * Checks a protobuf record against the buf.validate rule options on its descriptors: message-level
 * CEL rules, required oneofs, required fields, repeated min_items, and CEL rules on a field or on
 * each element. It also descends into nested records and map values. For each descriptor,
 * BuildPlan reads those options once into a Plan, which lists only the fields with something to
 * check or visit. Plans for generated types are cached in the validator under a shared mutex;
 * plans for other pools live only for one Run. Validate starts a Run whose Visit walks the record
 * depth first, collecting Violations with dotted paths, then joins them into one error text. Rules
 * the validator cannot check become "unsupported rule" violations.
 */
#include "tools/validator/proto_validator.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/unknown_field_set.h>

#include "buf/validate/validate.pb.h"
#include "tools/validator/rule_expression.h"

namespace validator {

using base::OkStatus;
using base::Status;
using base::StatusOr;

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// ---- Rule plans -------------------------------------------------------------

struct CelRule {
  std::string id;
  std::string message;
  std::string expression;
  // When the expression fails to compile, program stays empty and compile_error holds the reason.
  // Check reports that reason each time the rule is met.
  std::optional<RuleExpression> program;  // empty when the expression did not compile
  std::string compile_error;
};

// Compilation failure does not stop plan building. The rule is kept, so the failure is reported on
// every record that reaches it.
CelRule CompileRule(const buf::validate::Rule& rule) {
  CelRule out;
  out.id = rule.id();
  out.message = rule.message();
  out.expression = rule.expression();
  StatusOr<RuleExpression> program = RuleExpression::Compile(out.expression);
  if (program.ok()) {
    out.program = std::move(program).value();
  } else {
    out.compile_error = program.status().message();
  }
  return out;
}

// A rule option that this validator cannot check; reported on `where` (a
// field or oneof name, or empty for the record) as "unsupported rule [id]".
struct UnsupportedRule {
  std::string where;
  std::string id;
};

// The fields of a rules record that this build's vocabulary does not
// declare (a schema compiled against a larger vocabulary).
void AddUnknownRules(const Message& rules, const std::string& where,
                     std::vector<UnsupportedRule>* out) {
  // Each unknown field becomes an id of the form rule-type name, dot, field number. An unknown
  // field 99 in FieldRules, for example, is reported as "FieldRules.99".
  const UnknownFieldSet& unknown = rules.GetReflection()->GetUnknownFields(rules);
  for (int k = 0; k < unknown.field_count(); ++k) {
    out->push_back(
        {where, rules.GetDescriptor()->name() + "." + std::to_string(unknown.field(k).number())});
  }
}

// Reads one rules option. Descriptors of another pool than the generated
// one may keep the option as unknown fields of the options record; those
// are parsed too. `ok` turns false when such bytes do not parse.
template <typename Rules, typename Options, typename Extension>
Rules ReadRules(const Options& options, const Extension& extension, bool* ok) {
  *ok = true;
  // A recognised extension is returned directly. Otherwise the options' unknown fields are
  // searched for the extension's number.
  if (options.HasExtension(extension)) return options.GetExtension(extension);
  Rules rules;
  const UnknownFieldSet& unknown = options.GetReflection()->GetUnknownFields(options);
  for (int k = 0; k < unknown.field_count(); ++k) {
    const UnknownField& field = unknown.field(k);
    // Several entries with the extension's number are merged in order, as the protobuf wire format
    // does for repeated occurrences of a message field.
    if (field.number() != extension.number()) continue;
    if (field.type() != UnknownField::TYPE_LENGTH_DELIMITED ||
        !rules.MergeFromString(field.length_delimited())) {
      *ok = false;
    }
  }
  return rules;
}

struct FieldPlan {
  const FieldDescriptor* field = nullptr;
  bool required = false;
  bool has_min_items = false;
  uint64_t min_items = 0;
  std::vector<CelRule> cel;       // `this` is the field's value
  std::vector<CelRule> item_cel;  // `this` is one element
  std::vector<UnsupportedRule> unsupported;
  // Set for message fields, and for maps only when their values are messages, since map entries
  // themselves are always messages.
  bool nested = false;  // holds records (values, elements or map values) to visit
};

bool HoldsRecords(const FieldDescriptor* f) {
  if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return false;
  if (!f->is_map()) return true;
  // A map of scalars is skipped: its entries are messages, but there is no record inside to visit.
  return f->message_type()->map_value()->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
}

FieldPlan BuildFieldPlan(const FieldDescriptor* f) {
  FieldPlan plan;
  plan.field = f;
  plan.nested = HoldsRecords(f);
  bool ok = true;
  buf::validate::FieldRules rules =
      ReadRules<buf::validate::FieldRules>(f->options(), buf::validate::field, &ok);
  // Unparsable rule bytes are reported once as "FieldRules". Any rules that did parse are still
  // applied below.
  if (!ok) plan.unsupported.push_back({f->name(), "FieldRules"});
  plan.required = rules.required();
  for (const buf::validate::Rule& rule : rules.cel()) plan.cel.push_back(CompileRule(rule));
  AddUnknownRules(rules, f->name(), &plan.unsupported);
  if (rules.has_repeated()) {
    const buf::validate::RepeatedRules& repeated = rules.repeated();
    // Repeated rules on a singular or map field cannot apply, so they are reported as unsupported
    // and none of them is applied.
    if (!f->is_repeated() || f->is_map()) {
      plan.unsupported.push_back({f->name(), "repeated"});
    } else {
      AddUnknownRules(repeated, f->name(), &plan.unsupported);
      plan.has_min_items = repeated.has_min_items();
      plan.min_items = repeated.min_items();
      if (repeated.has_items()) {
        const buf::validate::FieldRules& items = repeated.items();
        // items.required holds for every element that exists: nothing to do.
        for (const buf::validate::Rule& rule : items.cel()) {
          plan.item_cel.push_back(CompileRule(rule));
        }
        AddUnknownRules(items, f->name(), &plan.unsupported);
        // Nested repeated rules on items are not checked, only reported.
        if (items.has_repeated()) {
          plan.unsupported.push_back({f->name(), "repeated.items.repeated"});
        }
      }
    }
  }
  return plan;
}

// A plan with nothing to check and nothing to visit is dropped, so Visit never spends work on such
// fields.
bool IsEmpty(const FieldPlan& plan) {
  return !plan.required && !plan.has_min_items && plan.cel.empty() && plan.item_cel.empty() &&
         plan.unsupported.empty() && !plan.nested;
}

std::string Join(const std::string& path, const std::string& name) {
  // Join("", "a") gives "a", and Join("a", "b") gives "a.b". Record-level paths therefore carry no
  // leading dot.
  return path.empty() ? name : path + "." + name;
}

// A string map key as the published validators print it: quoted, with
// quotes, backslashes and control characters escaped.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  // Bytes are read as unsigned, so bytes of 0x80 and above fall through and are copied unchanged.
  // Only bytes below 0x20 and 0x7f are hex-escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // "\x" plus two hex digits plus the terminator is 5 bytes, which fits in 8.
          char buffer[8];
          std::snprintf(buffer, sizeof(buffer), "\\x%02x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

using MapKey = std::variant<bool, int64_t, uint64_t, std::string>;

// 32-bit keys are widened to the 64-bit alternative of the same signedness. Any key type not
// listed is read as a string.
MapKey KeyOf(const Message& entry) {
  const FieldDescriptor* key = entry.GetDescriptor()->map_key();
  const Reflection* r = entry.GetReflection();
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(entry, key);
    case FieldDescriptor::CPPTYPE_INT32: return static_cast<int64_t>(r->GetInt32(entry, key));
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(entry, key);
    case FieldDescriptor::CPPTYPE_UINT32: return static_cast<uint64_t>(r->GetUInt32(entry, key));
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(entry, key);
    default: return r->GetString(entry, key);
  }
}

std::string KeyPathText(const MapKey& key) {
  // The cases follow the variant's alternatives in order: bool, int64, uint64, string.
  switch (key.index()) {
    case 0: return std::get<bool>(key) ? "true" : "false";
    case 1: return std::to_string(std::get<int64_t>(key));
    case 2: return std::to_string(std::get<uint64_t>(key));
    default: return Quote(std::get<std::string>(key));
  }
}

struct Violation {
  std::string path;
  std::string message;
  std::string id;
  std::string detail;  // why a rule could not be evaluated
};

std::string RuleMessage(const CelRule& rule) {
  // Without a message the text names the expression. For this > 0, for example, it reads "this >
  // 0" in quotes followed by "returned false".
  if (!rule.message.empty()) return rule.message;
  return "\"" + rule.expression + "\" returned false";
}

}  // namespace

// ---- ProtoValidator ----------------------------------------------------------

struct ProtoValidator::Plan {
  std::vector<CelRule> cel;
  std::vector<const OneofDescriptor*> required_oneofs;
  // Fields are kept in descriptor order, so violations come out in a stable order.
  std::vector<FieldPlan> fields;  // only fields with rules or records inside
  std::vector<UnsupportedRule> unsupported;
};

class ProtoValidator::Run {
 public:
  explicit Run(const ProtoValidator& validator) : validator_(validator) {}

  // The checks run in a fixed order: message CEL rules, record-level unsupported rules, required
  // oneofs, then each planned field. Violations are appended in that order.
  void Visit(const Message& record, const std::string& path) {
    const Plan& plan = PlanFor(record.GetDescriptor());
    for (const CelRule& rule : plan.cel) {
      Check(rule, path, [&](const RuleExpression& e) { return e.EvaluateOnRecord(record); });
    }
    for (const UnsupportedRule& rule : plan.unsupported) {
      // Rules with an empty where belong to the record itself and use its path. The rest are
      // placed under the named field or oneof.
      Add(rule.where.empty() ? path : Join(path, rule.where), "unsupported rule", rule.id);
    }
    const Reflection* r = record.GetReflection();
    for (const OneofDescriptor* oneof : plan.required_oneofs) {
      if (!r->HasOneof(record, oneof)) {
        Add(Join(path, oneof->name()), "exactly one field is required in oneof", "required");
      }
    }
    for (const FieldPlan& field : plan.fields) VisitField(record, field, path);
  }

  std::vector<Violation> violations;

 private:
  // The plans of generated types live in the validator's cache. Those of
  // other pools are kept for this call only: such a pool may be destroyed
  // and its descriptors' addresses reused after the call.
  const Plan& PlanFor(const Descriptor* descriptor) {
    // Only generated-pool descriptors are shared through the validator's cache.
    if (descriptor->file()->pool() == google::protobuf::DescriptorPool::generated_pool()) {
      return validator_.PlanFor(descriptor);
    }
    // operator[] creates an empty slot on first sight. The plan is built once and reused for every
    // later record of the same type in this Run.
    std::unique_ptr<const Plan>& plan = local_plans_[descriptor];
    if (plan == nullptr) plan = BuildPlan(descriptor);
    return *plan;
  }

  void Add(std::string path, std::string message, std::string id, std::string detail = "") {
    violations.push_back({std::move(path), std::move(message), std::move(id), std::move(detail)});
  }

  // A rule that did not compile is reported without evaluation; one whose
  // `this` cannot be read, or whose evaluation fails, with the reason.
  template <typename Evaluate>
  void Check(const CelRule& rule, const std::string& path, const Evaluate& evaluate) {
    if (!rule.program.has_value()) {
      Add(path, RuleMessage(rule), rule.id, rule.compile_error);
      return;
    }
    // The lambda decides what this refers to: the record, the field value or one element.
    StatusOr<RuleOutcome> outcome = evaluate(*rule.program);
    if (!outcome.ok()) {
      Add(path, RuleMessage(rule), rule.id, outcome.status().message());
    } else if (!outcome->holds) {
      // A message produced by the expression itself takes precedence over the rule's static
      // message.
      Add(path, outcome->message.empty() ? RuleMessage(rule) : outcome->message, rule.id);
    }
  }

  // Within one field the checks run in a fixed order: required, unsupported rules, field CEL
  // rules, min_items, then entries or elements.
  void VisitField(const Message& record, const FieldPlan& plan, const std::string& path) {
    const FieldDescriptor* f = plan.field;
    const Reflection* r = record.GetReflection();
    std::string field_path = Join(path, f->name());
    bool present = FieldIsPresent(record, f);
    // A missing required field yields a single violation, and no other rule for that field runs.
    if (plan.required && !present) {
      Add(field_path, "value is required", "required");
      return;
    }
    // An absent field that tracks presence is skipped entirely. A field without presence, such as
    // a repeated field, goes on even when empty, so min_items can fire on an empty list.
    if (f->has_presence() && !present) return;
    for (const UnsupportedRule& rule : plan.unsupported) {
      Add(field_path, "unsupported rule", rule.id);
    }
    for (const CelRule& rule : plan.cel) {
      Check(rule, field_path,
            [&](const RuleExpression& e) { return e.EvaluateOnField(record, f); });
    }
    if (plan.has_min_items && static_cast<uint64_t>(r->FieldSize(record, f)) < plan.min_items) {
      Add(field_path, "value must contain at least " + std::to_string(plan.min_items) + " item(s)",
          "repeated.min_items");
    }
    if (f->is_map()) {
      // Maps never get item_cel, because repeated rules on a map are turned into an unsupported
      // violation. Only maps with record values continue.
      if (!plan.nested) return;
      // Entries in key order, so that the text does not depend on the
      // map's storage order.
      int count = r->FieldSize(record, f);
      std::vector<std::pair<MapKey, int>> order;
      order.reserve(static_cast<size_t>(count));
      for (int k = 0; k < count; ++k) {
        order.emplace_back(KeyOf(r->GetRepeatedMessage(record, f, k)), k);
      }
      // Pairs sort by key and then by index. All keys of one map share a variant alternative, so
      // the key comparison is by value.
      std::sort(order.begin(), order.end());
      for (const auto& [key, index] : order) {
        const Message& entry = r->GetRepeatedMessage(record, f, index);
        const FieldDescriptor* value = entry.GetDescriptor()->map_value();
        // A map key is printed inside brackets. A string key "a" under field labels, for example,
        // gives the path labels["a"].
        Visit(entry.GetReflection()->GetMessage(entry, value),
              field_path + "[" + KeyPathText(key) + "]");
      }
    } else if (f->is_repeated()) {
      if (plan.item_cel.empty() && !plan.nested) return;
      int count = r->FieldSize(record, f);
      for (int k = 0; k < count; ++k) {
        // Element paths carry the index, for example items[0] and then items[0].name inside it.
        std::string element_path = field_path + "[" + std::to_string(k) + "]";
        for (const CelRule& rule : plan.item_cel) {
          Check(rule, element_path,
                [&](const RuleExpression& e) { return e.EvaluateOnElement(record, f, k); });
        }
        if (plan.nested) Visit(r->GetRepeatedMessage(record, f, k), element_path);
      }
    } else if (plan.nested) {
      // Singular message fields always have presence, so this point is reached only when the value
      // is set.
      Visit(r->GetMessage(record, f), field_path);
    }
  }

  const ProtoValidator& validator_;
  std::unordered_map<const Descriptor*, std::unique_ptr<const Plan>> local_plans_;
};

// Reads the message rules, then each oneof's rules, then each field's plan. Unsupported entries
// use an empty where for the record and the oneof's name for a oneof.
std::unique_ptr<const ProtoValidator::Plan> ProtoValidator::BuildPlan(
    const Descriptor* descriptor) {
  auto plan = std::make_unique<Plan>();
  bool ok = true;
  buf::validate::MessageRules rules =
      ReadRules<buf::validate::MessageRules>(descriptor->options(), buf::validate::message, &ok);
  if (!ok) plan->unsupported.push_back({"", "MessageRules"});
  for (const buf::validate::Rule& rule : rules.cel()) plan->cel.push_back(CompileRule(rule));
  AddUnknownRules(rules, "", &plan->unsupported);
  for (int k = 0; k < descriptor->oneof_decl_count(); ++k) {
    const OneofDescriptor* oneof = descriptor->oneof_decl(k);
    // The ok flag is reused, which works because ReadRules resets it to true on every call.
    buf::validate::OneofRules oneof_rules =
        ReadRules<buf::validate::OneofRules>(oneof->options(), buf::validate::oneof, &ok);
    if (!ok) plan->unsupported.push_back({oneof->name(), "OneofRules"});
    if (oneof_rules.required()) plan->required_oneofs.push_back(oneof);
    AddUnknownRules(oneof_rules, oneof->name(), &plan->unsupported);
  }
  for (int k = 0; k < descriptor->field_count(); ++k) {
    FieldPlan field = BuildFieldPlan(descriptor->field(k));
    if (!IsEmpty(field)) plan->fields.push_back(std::move(field));
  }
  return plan;
}

ProtoValidator::ProtoValidator() = default;
ProtoValidator::~ProtoValidator() = default;

std::shared_ptr<const ProtoValidator> ProtoValidator::Default() {
  // The function-local static is initialised once, thread-safely under C++ rules. The heap-held
  // pointer is never deleted, so the instance outlives static destruction.
  static const std::shared_ptr<const ProtoValidator>* instance =
      new std::shared_ptr<const ProtoValidator>(std::make_shared<ProtoValidator>());
  return *instance;
}

const ProtoValidator::Plan& ProtoValidator::PlanFor(const Descriptor* descriptor) const {
  {
    // A shared lock lets lookups from many threads run together. The exclusive lock is taken only
    // to insert.
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto found = plans_.find(descriptor);
    if (found != plans_.end()) return *found->second;
  }
  // Built outside the lock; when two threads race, the first insertion
  // wins and the other plan is dropped.
  std::unique_ptr<const Plan> plan = BuildPlan(descriptor);
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto inserted = plans_.emplace(descriptor, std::move(plan));
  // emplace keeps an existing entry, so a losing thread returns the winner's plan and its own is
  // destroyed.
  return *inserted.first->second;
}

Status ProtoValidator::Validate(const google::protobuf::Message& record) const {
  Run run(*this);
  run.Visit(record, "");
  if (run.violations.empty()) return OkStatus();
  // Each violation adds a line of the form " - path: message [id]". An example is "items[0]: value
  // is required [required]".
  std::string text = "validation error:";
  for (const Violation& violation : run.violations) {
    text += "\n - ";
    // Record-level violations have an empty path, so the line starts straight with the message.
    if (!violation.path.empty()) text += violation.path + ": ";
    text += violation.message + " [" + violation.id + "]";
    // The evaluation detail appears only for rules that failed to compile or to evaluate.
    if (!violation.detail.empty()) text += " (evaluation error: " + violation.detail + ")";
  }
  return Status::Foreign(std::move(text));
}

}  // namespace validator
