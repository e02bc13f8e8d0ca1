/*
 * Exercises base::Context as a chain of immutable layers: WithValue returns a child, Value looks
 * from the nearest layer outward, and a null context acts as the background. Keys match only when
 * both KeyType and name agree. Validator helpers store or hide a Validator in a child layer
 * without touching the parent, and MaybeValidate runs a proto generator and then validates its
 * result at most once.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include "orvane/api/hv.pb.h"

namespace base {
namespace {

// Same name as base_model below but KeyType::kContextKey, so lookups with the two keys never see
// each other's values.
const ContextKey kModel{KeyType::kContextKey, "model"};

TEST(ContextTest, NearestEntryWinsAndParentsStayUnchanged) {
  ContextPtr background = Context::Background();
  ContextPtr one = Context::WithValue(background, kModel, 1);
  ContextPtr two = Context::WithValue(one, kModel, 2);
  EXPECT_EQ(Context::Value(background, kModel), nullptr);
  EXPECT_EQ(std::any_cast<int>(*Context::Value(one, kModel)), 1);
  EXPECT_EQ(std::any_cast<int>(*Context::Value(two, kModel)), 2);
  // A null context behaves as the background one.
  EXPECT_EQ(Context::Value(nullptr, kModel), nullptr);
  // Background hands back the same shared context on every call.
  EXPECT_EQ(Context::Background(), background);
}

TEST(ContextTest, KeysOfDifferentTypesNeverCollide) {
  ContextKey base_model{KeyType::kCtxKey, "model"};
  ContextKey hv_validator{KeyType::kContextKey, "validator"};
  ContextPtr ctx = Context::WithValue(nullptr, base_model, 7);
  ctx = Context::WithValue(ctx, hv_validator, 8);
  EXPECT_EQ(std::any_cast<int>(*Context::Value(ctx, base_model)), 7);
  EXPECT_EQ(Context::Value(ctx, kModel), nullptr);
  EXPECT_EQ(ExtractValidator(ctx), nullptr);
  EXPECT_EQ(std::any_cast<int>(*Context::Value(ctx, hv_validator)), 8);
}

// Returns a fixed status and counts its calls; calls is mutable because Validate is const.
class CountingValidator : public Validator {
 public:
  explicit CountingValidator(Status answer) : answer_(std::move(answer)) {}
  Status Validate(const google::protobuf::Message&) const override {
    ++calls;
    return answer_;
  }
  mutable int calls = 0;

 private:
  Status answer_;
};

TEST(ContextTest, ClearedValidatorIsNoValidator) {
  auto validator = std::make_shared<CountingValidator>(OkStatus());
  ContextPtr with = WithValidator(nullptr, validator);
  EXPECT_EQ(ExtractValidator(with), validator);
  ContextPtr cleared = WithoutValidator(with);
  EXPECT_EQ(ExtractValidator(cleared), nullptr);
  EXPECT_EQ(ExtractValidator(with), validator);  // the parent keeps it
  EXPECT_EQ(ExtractValidator(WithValidator(cleared, validator)), validator);
  EXPECT_EQ(ExtractValidator(nullptr), nullptr);
}

using Record = orvane::api::HyperBinaryProto;

TEST(ContextTest, MaybeValidateValidatesOnlyTheOutermostRecord) {
  auto validator = std::make_shared<CountingValidator>(OkStatus());
  // An int rather than a bool so -1 shows the generator never ran.
  int nested_saw_validator = -1;
  ProtoGeneratorFunc<Record> generator =
      [&](const ContextPtr& ctx) -> StatusOr<std::unique_ptr<Record>> {
    nested_saw_validator = ExtractValidator(ctx) != nullptr;
    return std::make_unique<Record>();
  };

  auto plain = MaybeValidate(Context::Background(), generator);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(validator->calls, 0);

  auto validated = MaybeValidate(WithValidator(nullptr, validator), generator);
  ASSERT_TRUE(validated.ok());
  EXPECT_EQ(validator->calls, 1);
  // The generator got a context with the validator removed, so a nested MaybeValidate would not
  // validate again; the one call is the outer record's.
  EXPECT_EQ(nested_saw_validator, 0);
}

TEST(ContextTest, MaybeValidateReturnsTheFirstError) {
  auto rejecting = std::make_shared<CountingValidator>(Status(Code::kInvalidArgument, "rule"));
  ProtoGeneratorFunc<Record> ok_generator =
      [](const ContextPtr&) -> StatusOr<std::unique_ptr<Record>> {
    return std::make_unique<Record>();
  };
  ProtoGeneratorFunc<Record> failing = [](const ContextPtr&) -> StatusOr<std::unique_ptr<Record>> {
    return Status(Code::kFailedPrecondition, "conversion");
  };
  EXPECT_EQ(MaybeValidate(WithValidator(nullptr, rejecting), ok_generator).status().message(),
            "rule");
  EXPECT_EQ(MaybeValidate(WithValidator(nullptr, rejecting), failing).status().message(),
            "conversion");
  // The failing generator's error came back without validation, so the single call is from the
  // rejecting case.
  EXPECT_EQ(rejecting->calls, 1);
}

}  // namespace
}  // namespace base
