/*
 * Checks the two collection kinds, UniformSet and WeightedSet, built through NewUniformSet and
 * NewWeightedSet. The tests cover the order of construction checks and the normalising or refusing
 * of weights. They check that member and weight lists are shared with the caller and that model
 * figures come from the first member. InnerProd and ForEach are checked, including on sets emptied
 * or holed after construction. Clone, String and ToProto are also checked, including the checksum,
 * the clearing of member records and the validator. Scripted is a member whose wire record can be
 * controlled, and RecordingValidator logs each record it is asked to check.
 */
#include "hv/kinds/hyper_binary_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/list.h"
#include "hv/core/sparse_segmented.h"
#include "hv/kinds/sparse_operation.h"
#include "hv/ops/similarity.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using base::Code;
using base::List;
using base::Status;
using hv_test::ExpectFailure;
using hv_test::ListOf;
using hv_test::RandomVector;
using hv_test::RandomVectors;
using hv_test::Uniform;
using hv_test::Vec8;
using hv_test::Weighted;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The stream of this file's random vectors.
constexpr uint64_t kStream = 11;

// A member whose wire record is scripted: it answers `error` if set, else a
// SPARKLE record carrying `hash` as its stable hash and a nested collection
// that must survive untouched. It counts its conversions.
class Scripted final : public HyperBinary {
 public:
  Scripted(HyperBinaryPtr core, uint64_t hash, Status error = Status())
      : core_(std::move(core)), hash_(hash), error_(std::move(error)) {}
  // The clone shares core_ and keeps the same scripted hash and error.
  HyperBinaryPtr Clone() const override { return std::make_shared<Scripted>(core_, hash_, error_); }
  SparseSegmented Core() const override { return core_->Core(); }
  int32_t Exponent() const override { return 1; }
  hv::Hint Hint() const override { return Hint::kSparkle; }
  // The exponent is ignored; the result is always a copy of this member.
  base::StatusOr<HyperBinaryPtr> Power(int32_t) const override { return Clone(); }
  std::string Repr(ReprOptions) const override { return "scripted"; }
  base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr&) const override {
    // The count goes up before the error check, so failing calls are counted as well.
    ++calls;
    if (!error_.ok()) return error_;
    auto record = std::make_unique<orvane::api::HyperBinaryProto>();
    record->set_hint(orvane::api::HyperBinaryProto::SPARKLE);
    record->set_model(orvane::api::MODEL_64K_8BIT);
    record->set_stable_hash(hash_);
    // The nested record must come back unchanged even though the set clears the member record's
    // own model.
    auto* nested = record->mutable_set()->mutable_members();
    nested->set_model(orvane::api::MODEL_64K_8BIT);
    nested->set_checksum(42);
    return record;
  }
  // Mutable and atomic so the const ToProto can count, whatever thread calls it.
  mutable std::atomic<int> calls{0};

 private:
  HyperBinaryPtr core_;
  uint64_t hash_;
  Status error_;
};

// Records the full name of every record it is asked to check and rejects
// collection records with `answer`.
class RecordingValidator final : public base::Validator {
 public:
  explicit RecordingValidator(Status answer) : answer_(std::move(answer)) {}
  Status Validate(const google::protobuf::Message& record) const override {
    seen.push_back(record.GetDescriptor()->full_name());
    // Only set records get answer_; member records always pass.
    if (record.GetDescriptor()->full_name() == "orvane.api.HyperBinarySetProto") return answer_;
    return base::OkStatus();
  }
  // Mutable so the const Validate can log every record's full name.
  mutable std::vector<std::string> seen;

 private:
  Status answer_;
};

// ---- construction --------------------------------------------------------

TEST(HyperBinarySetTest, ConstructionFailuresInCheckOrder) {
  // The expected check order is: emptiness, then absent members by index, then each member's model
  // against the first member's, and only then, in the weighted constructor, the weight count.
  HyperBinaryPtr a = RandomVector(Model::k64K8Bit, kStream, 1);
  HyperBinaryPtr b = RandomVector(Model::k64K8Bit, kStream, 2);
  HyperBinaryPtr big = RandomVector(Model::k1M10Bit, kStream, 3);
  struct Case {
    const char* name;
    std::vector<HyperBinaryPtr> members;
    std::vector<double> weights;  // for the weighted constructor
    const char* uniform_error;    // null: the uniform constructor succeeds
    const char* weighted_error;
  };
  // The "before weight count" cases pass a wrong number of weights on purpose, to show that the
  // earlier checks take precedence.
  const Case cases[] = {
      {"empty", {}, {}, "no members?", "no members?"},
      {"empty before weight count", {}, {1.0}, "no members?", "no members?"},
      {"absent first member", {nullptr, a}, {1, 1}, "absent member 0?", "absent member 0?"},
      {"absent later member", {a, b, nullptr}, {1, 1, 1}, "absent member 2?", "absent member 2?"},
      {"other model",
       {a, b, big},
       {1, 1, 1},
       "inconsistent model, MODEL_64K_8BIT vs. MODEL_1M_10BIT",
       "inconsistent model, MODEL_64K_8BIT vs. MODEL_1M_10BIT"},
      {"other model before weight count",
       {big, a},
       {1.0},
       "inconsistent model, MODEL_1M_10BIT vs. MODEL_64K_8BIT",
       "inconsistent model, MODEL_1M_10BIT vs. MODEL_64K_8BIT"},
      {"too few weights", {a, b}, {1.0}, nullptr, "members and weights mismatch: 2 and 1"},
      {"too many weights", {a, b}, {1, 2, 3}, nullptr, "members and weights mismatch: 2 and 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto uniform = NewUniformSet(ListOf(c.members));
    if (c.uniform_error == nullptr) {
      EXPECT_TRUE(uniform.ok()) << uniform.status().Text();
    } else {
      ExpectFailure(uniform.status(), c.uniform_error);
    }
    // No case gives the weighted constructor a valid input, so it must fail every time.
    ExpectFailure(NewWeightedSet(List<double>(c.weights), ListOf(c.members)).status(),
                  c.weighted_error);
  }
}

TEST(HyperBinarySetTest, WeightsAreNormalisedUnlessTheySumToExactlyOne) {
  struct Case {
    const char* name;
    std::vector<double> given, stored;
    bool keeps_list;
  };
  // A list whose sum is exactly 1.0 is kept as it stands. Any other sum makes a new, normalised
  // list. A weight of 0 is allowed as long as the sum is positive.
  const Case cases[] = {
      {"equal", {1, 1}, {0.5, 0.5}, false},
      {"already normal", {0.25, 0.75}, {0.25, 0.75}, true},
      {"single", {2}, {1}, false},
      // The sum is taken in list order: 0.1 + 0.2 + 0.7 is exactly 1.0 in
      // doubles, 0.7 + 0.2 + 0.1 is not.
      {"exact in this order", {0.1, 0.2, 0.7}, {0.1, 0.2, 0.7}, true},
      {"inexact in this order",
       {0.7, 0.2, 0.1},
       {0.7 / 0.9999999999999999, 0.2 / 0.9999999999999999, 0.1 / 0.9999999999999999},
       false},
      {"a weight of 0", {0, 2}, {0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List<double> given(c.given);
    auto set =
        NewWeightedSet(given, ListOf(RandomVectors(Model::k64K8Bit, kStream, c.given.size(), 100)));
    ASSERT_TRUE(set.ok()) << set.status().Text();
    EXPECT_EQ((*set)->Weights(), c.stored);
    // A kept list shares the caller's storage, while a normalised one has its own.
    EXPECT_EQ((*set)->weights().SharedData() == given.SharedData(), c.keeps_list);
    EXPECT_EQ(c.given, given.ToVector());  // the caller's list is never rewritten
  }
}

// Weights that cannot be normalised into a bundle are refused by the
// constructor, by Freeze (a kept list written afterwards) and by the
// check the loader uses, with the first weight at fault named.
TEST(HyperBinarySetTest, WeightsThatMakeNoBundleAreRefused) {
  // The first weight at fault is named with its index and value. Non-finite values are checked
  // first, then negative ones, then a zero sum, then an overflowing sum. For example, {1, -1}
  // reports the negative weight, not the zero sum.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> weights;
    std::string error;
  };
  const Case cases[] = {
      {"NaN", {1, kNaN}, "weight 1 is not finite (nan)?"},
      {"infinite", {kInf, 1}, "weight 0 is not finite (inf)?"},
      {"minus infinity", {1, -kInf}, "weight 1 is not finite (-inf)?"},
      {"negative", {2, -1}, "weight 1 is negative (-1)?"},
      {"negative with a sum of 0", {1, -1}, "weight 1 is negative (-1)?"},
      {"all zero", {0, 0}, "weights sum to 0?"},
      {"sum overflows", {1e308, 1e308}, "weights overflow: their sum is not finite?"},
  };
  std::vector<HyperBinaryPtr> members = RandomVectors(Model::k64K8Bit, kStream, 2, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = [&](const Status& status) {
      EXPECT_EQ(status.code(), Code::kInvalidArgument);
      EXPECT_EQ(status.message(), c.error);
    };
    check(NewWeightedSet(List<double>(c.weights), ListOf(members)).status());
    check(LoadableWeights(c.weights).status());
    // This list sums to 1, so the set keeps it. Rewriting it afterwards puts the bad weights
    // inside a set that was already accepted.
    List<double> kept({0.5, 0.5});
    auto set = NewWeightedSet(kept, ListOf(members));
    ASSERT_TRUE(set.ok());
    kept.Set(0, c.weights[0]);
    kept.Set(1, c.weights[1]);
    check(Freeze(**set).status());
    // Its record would never load: writing refuses it, as does a set kept
    // as given.
    check((*set)->ToProto(nullptr).status());
    // Calling the WeightedSet constructor directly skips every check, so only ToProto is left to
    // refuse.
    check(WeightedSet(List<double>(c.weights), ListOf(members)).ToProto(nullptr).status());
  }
  // Tiny weights normalise to finite values.
  auto tiny = LoadableWeights({5e-324, 5e-324});
  ASSERT_TRUE(tiny.ok()) << tiny.status().Text();
  EXPECT_EQ(*tiny, std::vector<double>({0.5, 0.5}));
}

TEST(HyperBinarySetTest, KeepsTheGivenMemberListWithoutCopy) {
  std::vector<HyperBinaryPtr> v = RandomVectors(Model::k64K8Bit, kStream, 3, 100);
  // The uniform set keeps the list itself, so a later Set through the caller's list shows in
  // Members().
  List<HyperBinaryPtr> list = ListOf(v);
  auto set = NewUniformSet(list);
  ASSERT_TRUE(set.ok());
  HyperBinaryPtr replacement = RandomVector(Model::k64K8Bit, kStream, 99);
  list.Set(1, replacement);
  EXPECT_EQ((*set)->Members()[1], replacement);
  EXPECT_EQ((*set)->list().SharedData(), list.SharedData());

  // Through the set's own list, as the module's list functions do.
  (*set)->list().Append(v[0]);
  EXPECT_EQ((*set)->Count(), 4);
}

TEST(HyperBinarySetTest, ModelFiguresComeFromTheFirstMember) {
  auto uniform = Uniform(RandomVectors(Model::k1M10Bit, kStream, 2, 100));
  auto weighted = Weighted({1, 2, 3}, RandomVectors(Model::k1M10Bit, kStream, 3, 100));
  for (const HyperBinarySet* set : {static_cast<const HyperBinarySet*>(uniform.get()),
                                    static_cast<const HyperBinarySet*>(weighted.get())}) {
    EXPECT_EQ(set->Model(), Model::k1M10Bit);
    // For the 1M10Bit model, the width is 2^20 and the cardinality is 1024, both read from the
    // first member.
    EXPECT_EQ(set->Width(), 1u << 20);
    EXPECT_EQ(set->Cardinality(), 1024);
    EXPECT_TRUE(CheckMembers(*set).ok());
  }
  EXPECT_EQ(uniform->Count(), 2);
  EXPECT_EQ(weighted->Count(), 3);
  EXPECT_FALSE(uniform->IsWeighted());
  EXPECT_TRUE(weighted->IsWeighted());
}

// ---- inner product and walk ---------------------------------------------

TEST(HyperBinarySetTest, InnerProdWeighsOverlaps) {
  // Overlaps with x: x itself matches all 256 segments, half matches the 128 even segments, and
  // none matches no segment.
  HyperBinaryPtr x = Vec8([](int i) { return static_cast<uint8_t>(3 * i + 1); });
  HyperBinaryPtr half = Vec8([](int i) { return static_cast<uint8_t>(3 * i + 1 + i % 2); });
  HyperBinaryPtr none = Vec8([](int i) { return static_cast<uint8_t>(3 * i + 2); });
  EXPECT_EQ(*Uniform({x})->InnerProd(*x), 256.0);
  EXPECT_EQ(*Uniform({x, none})->InnerProd(*x), 128.0);
  EXPECT_EQ(*Uniform({x, half, none})->InnerProd(*x), (256.0 + 128.0) / 3);
  EXPECT_EQ(*Weighted({0.25, 0.75}, {x, half})->InnerProd(*x), 0.25 * 256 + 0.75 * 128);
  // The weights {1, 3} normalise to 0.25 and 0.75, and none adds nothing, so only 0.25 x 128 is
  // left.
  EXPECT_EQ(*Weighted({1, 3}, {half, none})->InnerProd(*x), 0.25 * 128);
}

TEST(HyperBinarySetTest, UniformAndEquallyWeightedSetsAgree) {
  for (int n : {1, 3, 7}) {
    SCOPED_TRACE(n);
    std::vector<HyperBinaryPtr> members = RandomVectors(Model::k16M12Bit, kStream, n, 100);
    auto uniform = Uniform(members);
    // Equal weights become 1/n, and the rounding of 1/n for 3 and 7 is why the comparison uses a
    // tolerance.
    auto weighted = Weighted(std::vector<double>(n, 1.0), members);
    for (const HyperBinaryPtr& probe :
         {members[0], members[n - 1], RandomVector(Model::k16M12Bit, kStream, 5)}) {
      EXPECT_NEAR(*uniform->InnerProd(*probe), *weighted->InnerProd(*probe), 1e-9);
    }
  }
}

TEST(HyperBinarySetTest, InnerProdOfAnotherModelNamesTheMemberFirst) {
  HyperBinaryPtr probe = RandomVector(Model::k1M10Bit, kStream, 1);
  const std::string want = "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)";
  // The member's model is named before the probe's.
  ExpectFailure(
      Uniform(RandomVectors(Model::k64K8Bit, kStream, 2, 100))->InnerProd(*probe).status(), want);
  ExpectFailure(
      Weighted({1, 1}, RandomVectors(Model::k64K8Bit, kStream, 2, 100))->InnerProd(*probe).status(),
      want);
}

TEST(HyperBinarySetTest, ForEachPassesMembersAndWeightsInOrder) {
  std::vector<HyperBinaryPtr> members = RandomVectors(Model::k64K8Bit, kStream, 4, 100);
  auto uniform = Uniform(members);
  auto weighted = Weighted({1, 2, 3, 4}, members);
  // Weights 1 to 4 sum to 10, so the walk passes 0.1 to 0.4, compared with a tolerance for the
  // division.
  const std::pair<const HyperBinarySet*, std::vector<double>> cases[] = {
      {uniform.get(), {0.25, 0.25, 0.25, 0.25}},
      {weighted.get(), {0.1, 0.2, 0.3, 0.4}},
  };
  for (const auto& [set, weights] : cases) {
    SCOPED_TRACE(set->IsWeighted() ? "weighted" : "uniform");
    std::vector<HyperBinaryPtr> seen;
    std::vector<double> seen_weights;
    ASSERT_TRUE(set->ForEach([&](const HyperBinaryPtr& m, double w) {
                     seen.push_back(m);
                     seen_weights.push_back(w);
                     return base::OkStatus();
                   })
                    .ok());
    EXPECT_EQ(seen, members);
    ASSERT_EQ(seen_weights.size(), weights.size());
    for (size_t i = 0; i < weights.size(); ++i) EXPECT_DOUBLE_EQ(seen_weights[i], weights[i]);

    // A failure on the second member ends the walk and comes back unchanged.
    int calls = 0;
    // The callback fails on its second call, and that exact status must come back from ForEach.
    Status stop = set->ForEach([&](const HyperBinaryPtr&, double) {
      return ++calls == 2 ? Status(Code::kAborted, "enough") : base::OkStatus();
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(stop, Status(Code::kAborted, "enough"));
  }
}

// ---- sets changed or made empty behind the constructors' back ------------

TEST(HyperBinarySetTest, EmptySetsFailInsteadOfGuessing) {
  // Default-constructed sets report Count 0, an unknown model, width 1 and cardinality 1. Anything
  // that needs a member fails, but ForEach succeeds without ever calling the callback.
  UniformSet uniform;
  WeightedSet weighted;
  HyperBinaryPtr probe = RandomVector(Model::k64K8Bit, kStream, 1);
  for (const HyperBinarySet* set : {static_cast<const HyperBinarySet*>(&uniform),
                                    static_cast<const HyperBinarySet*>(&weighted)}) {
    SCOPED_TRACE(set->IsWeighted() ? "weighted" : "uniform");
    EXPECT_EQ(set->Count(), 0);
    EXPECT_EQ(set->Model(), Model::kUnknown);
    EXPECT_EQ(set->Width(), 1u);
    EXPECT_EQ(set->Cardinality(), 1);
    ExpectFailure(CheckMembers(*set), "no members?");
    ExpectFailure(set->InnerProd(*probe).status(), "no members?");
    ExpectFailure(set->ToProto(base::Context::Background()).status(), "no members?");
    int calls = 0;
    EXPECT_TRUE(set->ForEach([&](const HyperBinaryPtr&, double) {
                     ++calls;
                     return base::OkStatus();
                   })
                    .ok());
    EXPECT_EQ(calls, 0);
    auto clone = set->Clone();
    ASSERT_TRUE(clone.ok());
    // The clone of an empty set is itself empty and keeps the set's kind.
    EXPECT_EQ((*clone)->Count(), 0);
    EXPECT_EQ((*clone)->IsWeighted(), set->IsWeighted());
  }
  EXPECT_EQ(uniform.String(), "UniformSet{}");
  EXPECT_EQ(weighted.String(), "WeightedSet{}");
}

TEST(HyperBinarySetTest, AbsentMembersAddedLaterAreReportedNotFollowed) {
  HyperBinaryPtr probe = RandomVector(Model::k64K8Bit, kStream, 1);
  List<HyperBinaryPtr> list = ListOf(RandomVectors(Model::k64K8Bit, kStream, 2, 100));
  // The uniform set is built from a copy made by ToVector, so the later Set on list does not touch
  // it. Its hole comes from the Append at index 2.
  auto uniform = Uniform(list.ToVector());
  uniform->list().Append(nullptr);
  // A weighted set sees writes into the storage of the member list it kept.
  auto weighted = NewWeightedSet(List<double>({0.5, 0.5}), list);
  ASSERT_TRUE(weighted.ok());
  // The weighted set shares list, so this write empties its first member.
  list.Set(0, nullptr);

  const std::pair<const HyperBinarySet*, const char*> cases[] = {
      {uniform.get(), "absent member 2?"},
      {weighted->get(), "absent member 0?"},
  };
  for (const auto& [set, want] : cases) {
    SCOPED_TRACE(want);
    ExpectFailure(CheckMembers(*set), want);
    ExpectFailure(set->InnerProd(*probe).status(), want);
    ExpectFailure(set->ToProto(base::Context::Background()).status(), want);
    ExpectFailure(set->Clone().status(), want);
    int calls = 0;
    ExpectFailure(set->ForEach([&](const HyperBinaryPtr&, double) {
      ++calls;
      return base::OkStatus();
    }),
                  want);
    EXPECT_EQ(calls, 0);  // checked before the walk, not halfway through it
    EXPECT_NE(set->String().find("absent"), std::string::npos);
  }
  // The first member being absent leaves the set without a model.
  EXPECT_EQ((*weighted)->Model(), Model::kUnknown);
  EXPECT_EQ(uniform->Model(), Model::k64K8Bit);
}

TEST(HyperBinarySetTest, UncheckedWeightedSetWithMismatchedListsFails) {
  // Calling the constructor directly skips the count check, which every later operation must then
  // catch.
  WeightedSet set(List<double>({1.0}), ListOf(RandomVectors(Model::k64K8Bit, kStream, 2, 100)));
  const std::string want = "members and weights mismatch: 2 and 1";
  ExpectFailure(set.InnerProd(*RandomVector(Model::k64K8Bit, kStream, 1)).status(), want);
  ExpectFailure(set.ToProto(nullptr).status(), want);
  ExpectFailure(set.Clone().status(), want);
  ExpectFailure(set.ForEach([](const HyperBinaryPtr&, double) { return base::OkStatus(); }), want);
}

// ---- clone, text and wire forms ----------------------------------------

TEST(HyperBinarySetTest, CloneKeepsImplementationCountAndEqualMembers) {
  std::vector<HyperBinaryPtr> members = RandomVectors(Model::k64K8Bit, kStream, 3, 100);
  auto uniform = Uniform(members);
  auto weighted = Weighted({1, 1, 2}, members);
  for (const HyperBinarySet* set : {static_cast<const HyperBinarySet*>(uniform.get()),
                                    static_cast<const HyperBinarySet*>(weighted.get())}) {
    SCOPED_TRACE(set->IsWeighted() ? "weighted" : "uniform");
    auto clone = set->Clone();
    ASSERT_TRUE(clone.ok());
    // The clone must keep the same concrete class as the original.
    EXPECT_EQ(dynamic_cast<const UniformSet*>(clone->get()) != nullptr, !set->IsWeighted());
    EXPECT_EQ(dynamic_cast<const WeightedSet*>(clone->get()) != nullptr, set->IsWeighted());
    ASSERT_EQ((*clone)->Count(), 3);
    std::vector<HyperBinaryPtr> cloned = (*clone)->Members();
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_TRUE(Equal(*cloned[i], *members[i]));
      // Members are copied, not shared: the clones are equal in value but are different objects.
      EXPECT_NE(cloned[i], members[i]);
    }
    EXPECT_EQ((*clone)->Weights(), set->Weights());
  }
  // The weights are a copy, not a view of the original's storage.
  auto clone = weighted->Clone();
  // Comparing the storage pointers shows that the clone's weights do not share the original's
  // storage.
  EXPECT_NE(static_cast<const WeightedSet&>(**clone).weights().SharedData(),
            weighted->weights().SharedData());
}

TEST(HyperBinarySetTest, StringListsOneMemberPerLine) {
  std::vector<HyperBinaryPtr> m = RandomVectors(Model::k64K8Bit, kStream, 2, 100);
  const std::string a = m[0]->String(), b = m[1]->String();
  // Each member line starts with two spaces and a two-digit index. Weighted sets also show each
  // weight.
  EXPECT_EQ(Uniform(m)->String(), "UniformSet{  item 00: " + a + "\n  item 01: " + b + "\n}");
  EXPECT_EQ(Weighted({0.25, 0.75}, m)->String(),
            "WeightedSet{  item 00 (w=0.25): " + a + "\n  item 01 (w=0.75): " + b + "\n}");

  // Indices are padded to two digits and grow past them.
  std::vector<HyperBinaryPtr> many(101, m[0]);
  std::string text = Uniform(many)->String();
  EXPECT_NE(text.find("\n  item 09: " + a + "\n  item 10: "), std::string::npos);
  EXPECT_NE(text.find("\n  item 100: " + a + "\n}"), std::string::npos);
}

TEST(HyperBinarySetTest, ToProtoClearsMembersAndSumsTheirHashes) {
  std::vector<HyperBinaryPtr> members = RandomVectors(Model::k64K8Bit, kStream, 3, 100);
  const std::pair<std::shared_ptr<HyperBinarySet>, orvane::api::HyperBinarySetProto::Hint> cases[] =
      {
          {Uniform(members), orvane::api::HyperBinarySetProto::UNIFORM_SET},
          {Weighted({1, 1, 2}, members), orvane::api::HyperBinarySetProto::WEIGHTED_SET},
      };
  for (const auto& [set, hint] : cases) {
    SCOPED_TRACE(hint);
    auto record = set->ToProto(base::Context::Background());
    ASSERT_TRUE(record.ok()) << record.status().Text();
    const orvane::api::HyperBinarySetProto& r = **record;
    EXPECT_EQ(r.hint(), hint);
    EXPECT_EQ(r.model(), orvane::api::MODEL_64K_8BIT);
    uint64_t sum = 0;
    ASSERT_EQ(r.contains_size(), 3);
    for (int i = 0; i < 3; ++i) {
      const auto& member = r.contains(i);
      // Member records have their model and stable hash cleared but keep their hint and offsets.
      // The set record carries the model once.
      EXPECT_EQ(member.model(), orvane::api::MODEL_UNKNOWN);
      EXPECT_EQ(member.stable_hash(), 0u);
      EXPECT_EQ(member.hint(), orvane::api::HyperBinaryProto::SPARSE_SEGMENTED);
      auto own = members[i]->ToProto(nullptr);
      EXPECT_EQ(member.offsets(), (*own)->offsets());
      sum += members[i]->StableHash();
    }
    // The checksum is the sum of the members' StableHash values.
    EXPECT_EQ(r.checksum(), sum);
    std::vector<double> weights(r.weights().begin(), r.weights().end());
    // Only weighted sets write weights into the record.
    EXPECT_EQ(weights, set->IsWeighted() ? set->Weights() : std::vector<double>{});
  }
}

TEST(HyperBinarySetTest, ToProtoChecksumWrapsAndNestedRecordsStayIntact) {
  HyperBinaryPtr core = RandomVector(Model::k64K8Bit, kStream, 1);
  auto set = Uniform(
      {std::make_shared<Scripted>(core, ~uint64_t{0}), std::make_shared<Scripted>(core, 2)});
  auto record = set->ToProto(nullptr);
  ASSERT_TRUE(record.ok()) << record.status().Text();
  // The checksum wraps modulo 2^64: (2^64 - 1) + 2 = 1.
  EXPECT_EQ((*record)->checksum(), 1u);
  for (const auto& member : (*record)->contains()) {
    EXPECT_EQ(member.hint(), orvane::api::HyperBinaryProto::SPARKLE);
    EXPECT_EQ(member.model(), orvane::api::MODEL_UNKNOWN);
    // Clearing touches only the member record's own model, not the nested set record inside it.
    EXPECT_EQ(member.set().members().model(), orvane::api::MODEL_64K_8BIT);
    EXPECT_EQ(member.set().members().checksum(), 42u);
  }
}

TEST(HyperBinarySetTest, ToProtoStopsAtTheFirstMemberError) {
  HyperBinaryPtr core = RandomVector(Model::k64K8Bit, kStream, 1);
  auto first = std::make_shared<Scripted>(core, 1);
  auto failing = std::make_shared<Scripted>(core, 2, Status(Code::kDataLoss, "broken member"));
  auto last = std::make_shared<Scripted>(core, 3);
  auto uniform = Uniform({first, failing, last});
  auto weighted = Weighted({1, 1, 1}, {first, failing, last});
  EXPECT_EQ(uniform->ToProto(nullptr).status(), Status(Code::kDataLoss, "broken member"));
  EXPECT_EQ(weighted->ToProto(nullptr).status(), Status(Code::kDataLoss, "broken member"));
  // Each of the two sets calls first and failing once. last is never called because each
  // conversion stops at the first error.
  EXPECT_EQ(first->calls, 2);
  EXPECT_EQ(failing->calls, 2);
  EXPECT_EQ(last->calls, 0);
}

TEST(HyperBinarySetTest, ToProtoValidatesTheFinishedRecordWhenAsked) {
  auto set = Weighted({1, 3}, RandomVectors(Model::k64K8Bit, kStream, 2, 100));

  auto accepting = std::make_shared<RecordingValidator>(base::OkStatus());
  auto record = set->ToProto(base::WithValidator(base::Context::Background(), accepting));
  ASSERT_TRUE(record.ok()) << record.status().Text();
  ASSERT_FALSE(accepting->seen.empty());
  // The finished set record is the last one the validator is asked to check.
  EXPECT_EQ(accepting->seen.back(), "orvane.api.HyperBinarySetProto");

  Status rejection(Code::kInvalidArgument, "weights pair with members");
  auto rejecting = std::make_shared<RecordingValidator>(rejection);
  // A rejection is returned as it stands, even with a null base context.
  EXPECT_EQ(set->ToProto(base::WithValidator(nullptr, rejecting)).status(), rejection);

  // A cleared validator entry validates nothing.
  auto unused = std::make_shared<RecordingValidator>(rejection);
  // WithoutValidator clears the entry set by WithValidator, so the validator it wrapped is never
  // asked.
  auto cleared = base::WithoutValidator(base::WithValidator(nullptr, unused));
  EXPECT_TRUE(set->ToProto(cleared).ok());
  EXPECT_TRUE(unused->seen.empty());
}

}  // namespace
}  // namespace hv
