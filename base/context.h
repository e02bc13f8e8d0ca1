// Call contexts and the validation step of record conversions.
//
// A call context is an immutable chain of typed key/value entries: the empty
// background context, or a parent plus one entry. Deriving a context never
// changes its parent; a lookup walks from the newest entry to the oldest and
// the nearest entry with the key wins. A key is a key type plus a text, and
// keys of different types never match, even with equal text.
//
// Contexts are passed as ContextPtr; a null ContextPtr behaves exactly like
// the background context. Contexts may be shared by any number of threads.
#ifndef HV_BASE_CONTEXT_H_
#define HV_BASE_CONTEXT_H_

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <google/protobuf/message.h>

#include "base/status.h"

namespace base {

// The key types. Each package that stores entries owns one.
enum class KeyType {
  kCtxKey,      // package base: "validator"
  kContextKey,  // package hv: "model"
};

struct ContextKey {
  KeyType type;
  std::string text;
  friend bool operator==(const ContextKey& a, const ContextKey& b) {
    return a.type == b.type && a.text == b.text;
  }
};

class Context;
using ContextPtr = std::shared_ptr<const Context>;

class Context {
 public:
  // The empty background context (a shared instance).
  static ContextPtr Background();

  // Returns a new context that is `parent` plus one entry.
  static ContextPtr WithValue(ContextPtr parent, ContextKey key, std::any value);

  // Returns the nearest entry's value for key, or null when no entry has
  // the key. `ctx` may be null.
  static const std::any* Value(const ContextPtr& ctx, const ContextKey& key);

 private:
  Context() = default;
  ContextPtr parent_;
  ContextKey key_{KeyType::kCtxKey, ""};
  std::any value_;
  bool has_entry_ = false;
};

// Checks a record, with every record nested in it, against the validation
// rules that its schema carries.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual Status Validate(const google::protobuf::Message& record) const = 0;
};

// The "validator" key of package base.
const ContextKey& ValidatorKey();

// Returns a context holding `validator` under the "validator" key.
ContextPtr WithValidator(ContextPtr parent, std::shared_ptr<const Validator> validator);

// Returns a context whose "validator" entry is explicitly cleared.
ContextPtr WithoutValidator(ContextPtr parent);

// The validator of ctx, or null when ctx is null, has no such entry, or the
// nearest entry was cleared.
std::shared_ptr<const Validator> ExtractValidator(const ContextPtr& ctx);

// A conversion step: makes a new record from a context.
template <typename Record>
using ProtoGeneratorFunc = std::function<StatusOr<std::unique_ptr<Record>>(const ContextPtr&)>;

// Runs `generator` with optional validation: without a validator in ctx, it
// runs with ctx unchanged. With one, it runs with the validator cleared (so
// nested conversions validate nothing) and the finished record is validated
// once; a validation error is returned instead of the record.
template <typename Record>
StatusOr<std::unique_ptr<Record>> MaybeValidate(const ContextPtr& ctx,
                                                const ProtoGeneratorFunc<Record>& generator) {
  std::shared_ptr<const Validator> validator = ExtractValidator(ctx);
  if (validator == nullptr) return generator(ctx);
  StatusOr<std::unique_ptr<Record>> record = generator(WithoutValidator(ctx));
  if (!record.ok()) return record;
  HV_RETURN_IF_ERROR(validator->Validate(**record));
  return record;
}

}  // namespace base

#endif  // HV_BASE_CONTEXT_H_
