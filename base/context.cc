/*
 * Builds and searches context chains. WithValue links a new node to its parent, or to the shared
 * background node when the parent is null. Value walks from a node toward the root and returns the
 * first matching entry. The validator helpers store a shared_ptr<const Validator> under
 * ValidatorKey, where an empty pointer hides any validator further up the chain.
 */
#include "base/context.h"

namespace base {

ContextPtr Context::Background() {
  // Allocated once and never deleted, so the returned pointer stays valid through exit-time
  // destructors.
  static const ContextPtr* background = new ContextPtr(new Context());
  return *background;
}

ContextPtr Context::WithValue(ContextPtr parent, ContextKey key, std::any value) {
  std::shared_ptr<Context> ctx(new Context());
  ctx->parent_ = parent ? std::move(parent) : Background();
  ctx->key_ = std::move(key);
  ctx->value_ = std::move(value);
  ctx->has_entry_ = true;
  return ctx;
}

const std::any* Context::Value(const ContextPtr& ctx, const ContextKey& key) {
  for (const Context* c = ctx.get(); c != nullptr; c = c->parent_.get()) {
    if (c->has_entry_ && c->key_ == key) return &c->value_;
  }
  return nullptr;
}

const ContextKey& ValidatorKey() {
  static const ContextKey* key = new ContextKey{KeyType::kCtxKey, "validator"};
  return *key;
}

ContextPtr WithValidator(ContextPtr parent, std::shared_ptr<const Validator> validator) {
  return Context::WithValue(std::move(parent), ValidatorKey(), std::move(validator));
}

ContextPtr WithoutValidator(ContextPtr parent) {
  return Context::WithValue(std::move(parent), ValidatorKey(), std::shared_ptr<const Validator>());
}

std::shared_ptr<const Validator> ExtractValidator(const ContextPtr& ctx) {
  const std::any* value = Context::Value(ctx, ValidatorKey());
  if (value == nullptr) return nullptr;
  // The pointer form of any_cast returns null instead of throwing when the entry holds another
  // type.
  const auto* validator = std::any_cast<std::shared_ptr<const Validator>>(value);
  return validator ? *validator : nullptr;
}

}  // namespace base
