/*
 * Tests Bind, Inverse, Release, Power and ToProto on knots, and NewTemplate, Replace and
 * ReplaceSingle on templates. Small helpers turn a failed Bind or Power into a test failure.
 * ExpectSameCore compares results by offsets, stable hash and identity flag, so a knot can be
 * checked against a plain vector or a power. Other checks cover what a knot keeps beside its core:
 * its own copy of the parts, domain, pod and exponent, and how Power, Inverse and Clone keep or
 * drop that kind. Further tests pin the exact error texts, the Repr strings and the shape of the
 * serialized record. In the template tests, each segment must come from one role squared or from
 * one swap.
 */
#include "hv/kinds/knot.h"
#include "hv/ops/bind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/list.h"
#include "hv/kinds/parcel.h"
#include "hv/kinds/sparkle.h"
#include "hv/kinds/sparse_operation.h"
#include "hv/ops/bundle.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using base::List;
using base::Status;
using base::StatusOr;
using hv_test::Word;

HyperBinaryPtr Random(Model m, uint64_t seed) { return hv_test::RandomVector(m, 5, seed); }
HyperBinaryPtr Identity(Model m) { return hv_test::IdentityVector(m); }

List<HyperBinaryPtr> Parts(const std::vector<HyperBinaryPtr>& v) { return List<HyperBinaryPtr>(v); }

// On error the test is marked failed and an empty Knot is returned, so the calling test can go on
// to its other checks.
std::shared_ptr<Knot> MustBind(const std::vector<HyperBinaryPtr>& v) {
  auto k = Bind(Parts(v));
  EXPECT_TRUE(k.ok()) << k.status().Text();
  return k.ok() ? *k : std::make_shared<Knot>();
}

// Records a test failure, with the status text, when Power returns an error.
HyperBinaryPtr MustPower(const HyperBinaryPtr& x, int32_t p) {
  auto r = x->Power(p);
  EXPECT_TRUE(r.ok()) << r.status().Text();
  return *r;
}

using hv_test::SumOffsets;

// Domain, pod, parts and concrete kind are not compared, so a knot can match a plain vector or a
// power.
void ExpectSameCore(const HyperBinary& got, const HyperBinary& want) {
  EXPECT_EQ(got.Core().Offsets(), want.Core().Offsets());
  EXPECT_EQ(got.StableHash(), want.StableHash());
  EXPECT_EQ(got.Core().IsIdentity(), want.Core().IsIdentity());
}

// ---- Knot ----------------------------------------------------------------

TEST(KnotTest, BindingLaws) {
  // The binding laws are checked on two models with different segment widths.
  for (Model m : {Model::k64K8Bit, Model::k256M14Bit}) {
    SCOPED_TRACE(ModelName(m));
    HyperBinaryPtr a = Random(m, 11), b = Word(m, "b"), c = Random(m, 13);
    HyperBinaryPtr inverse_a = *Inverse(a);

    // The expected laws are: a single part is the part itself, the identity changes nothing, an
    // inverse cancels to the identity with IdentityHash, order does not matter, a nested knot
    // equals the flat bind, and binding a vector with itself equals its square.
    ExpectSameCore(*MustBind({a}), *a);
    ExpectSameCore(*MustBind({a, Identity(m)}), *a);
    EXPECT_TRUE(MustBind({a, inverse_a})->Core().IsIdentity());
    EXPECT_EQ(MustBind({a, inverse_a})->StableHash(), IdentityHash(m));
    ExpectSameCore(*MustBind({a, b}), *MustBind({b, a}));
    ExpectSameCore(*MustBind({a, MustBind({b, c})}), *MustBind({a, b, c}));
    ExpectSameCore(*MustBind({a, a}), *MustPower(a, 2));

    // Releasing b leaves a's core, but the result still holds two parts, so Release does not just
    // drop b from the list.
    auto released = Release(MustBind({a, b}), b);
    ASSERT_TRUE(released.ok());
    ExpectSameCore(**released, *a);
    EXPECT_EQ((*released)->parts().size(), 2u);
  }
}

TEST(KnotTest, KeepsPartsAndNamingOutsideTheCore) {
  HyperBinaryPtr a = Random(Model::k64K8Bit, 1), b = Random(Model::k64K8Bit, 2);
  List<HyperBinaryPtr> parts = Parts({a, b});
  Domain animals = Domain::ByName("animals");
  Pod cat = Pod::ByWord("cat");
  auto named = NewKnot(animals, cat, parts);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ((*named)->domain().ID(), animals.ID());
  EXPECT_EQ((*named)->domain().Name(), "animals");
  EXPECT_EQ((*named)->pod().Seed(), cat.Seed());
  EXPECT_EQ((*named)->Exponent(), 1);
  // The Knot hint is reported even though the core equals a plain bind of a and b.
  EXPECT_EQ((*named)->Hint(), Hint::kKnot);
  ExpectSameCore(**named, *MustBind({a, b}));

  // The knot keeps the parts themselves, in a list of its own: a later
  // write through the caller's list does not reach it.
  uint64_t hash = (*named)->StableHash();
  EXPECT_EQ((*named)->parts().Get(1), b);
  parts.Set(1, Random(Model::k64K8Bit, 3));
  EXPECT_EQ((*named)->parts().Get(1), b);
  EXPECT_EQ((*named)->StableHash(), hash);

  // A clone has the same core but reports the plain sparse segmented hint, not Knot.
  HyperBinaryPtr clone = (*named)->Clone();
  EXPECT_EQ(clone->Hint(), Hint::kSparseSegmented);
  ExpectSameCore(*clone, **named);
}

TEST(KnotTest, PowerKeepsKindPartsAndNaming) {
  HyperBinaryPtr a = Random(Model::k1M10Bit, 1), b = Random(Model::k1M10Bit, 2);
  auto knot = *NewKnot(Domain::ByID(7), Pod::BySeed(9), Parts({a, b}));
  // Power keeps the Knot type and its naming, and the stored parts stay unraised, while the core
  // equals binding each part three times.
  HyperBinaryPtr cubed = MustPower(knot, 3);
  auto as_knot = std::dynamic_pointer_cast<const Knot>(cubed);
  ASSERT_NE(as_knot, nullptr);
  EXPECT_EQ(as_knot->Exponent(), 3);
  EXPECT_EQ(as_knot->domain().ID(), 7u);
  EXPECT_EQ(as_knot->pod().Seed(), 9u);
  EXPECT_EQ(as_knot->parts().Get(0), a);
  ExpectSameCore(*as_knot, *MustBind({a, a, a, b, b, b}));
  EXPECT_EQ(knot->Exponent(), 1);  // the receiver is unchanged

  // Exponents multiply: raising the cubed knot to -1 gives exponent -3, not -1.
  auto back = std::dynamic_pointer_cast<const Knot>(MustPower(cubed, -1));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Exponent(), -3);
}

TEST(KnotTest, InverseKeepsTheKind) {
  Domain animals = Domain::ByName("animals");
  HyperBinaryPtr cat = Word(Model::k64K8Bit, "cat", animals);
  // A word's inverse stays a Sparkle with the same domain and word and exponent -1, and its
  // offsets are the word's offsets taken once negatively.
  auto inverse = Inverse(cat);
  ASSERT_TRUE(inverse.ok());
  auto sparkle = std::dynamic_pointer_cast<const Sparkle>(*inverse);
  ASSERT_NE(sparkle, nullptr);
  EXPECT_EQ(sparkle->Exponent(), -1);
  EXPECT_EQ(sparkle->domain().Name(), "animals");
  EXPECT_EQ(sparkle->pod().Word(), "cat");
  EXPECT_EQ(sparkle->Core().Offsets(), SumOffsets(Model::k64K8Bit, {{cat, -1}}));

  HyperBinaryPtr plain = Random(Model::k64K8Bit, 4);
  // A plain vector's inverse stays plain, and inverting twice gives back the original core.
  EXPECT_EQ((*Inverse(plain))->Hint(), Hint::kSparseSegmented);
  ExpectSameCore(**Inverse(*Inverse(plain)), *plain);
}

TEST(KnotTest, RejectsMissingAndMixedOperands) {
  HyperBinaryPtr x = Random(Model::k64K8Bit, 1), y = Random(Model::k64K8Bit, 2);
  HyperBinaryPtr z = Random(Model::k16M12Bit, 3);
  // Each status is computed when the table is built and compared by Text(), so both the message
  // and the code must match.
  struct Case {
    const char* name;
    Status got;
    const char* text;
  } cases[] = {
      {"no parts", NewKnot(Domain(), Pod(), List<HyperBinaryPtr>()).status(),
       "no parts?: FailedPrecondition"},
      {"bind of nothing", Bind(List<HyperBinaryPtr>()).status(), "no parts?: FailedPrecondition"},
      {"absent part", Bind(Parts({x, y, nullptr})).status(), "absent part 2?: FailedPrecondition"},
      {"absent before mixed", Bind(Parts({x, z, nullptr})).status(),
       "absent part 2?: FailedPrecondition"},
      {"mixed models", Bind(Parts({x, y, z})).status(),
       "inconsistent model, MODEL_64K_8BIT vs. MODEL_16M_12BIT: FailedPrecondition"},
      {"parts without a model", Bind(Parts({std::make_shared<Sparkle>()})).status(),
       "unknown model: FailedPrecondition"},
      {"inverse of nothing", Inverse(nullptr).status(), "absent operand?: FailedPrecondition"},
      {"release from nothing", Release(nullptr, x).status(), "absent operand?: FailedPrecondition"},
      {"release of nothing", Release(x, nullptr).status(), "absent operand?: FailedPrecondition"},
      {"release across models", Release(x, z).status(),
       "inconsistent model, MODEL_64K_8BIT vs. MODEL_16M_12BIT: FailedPrecondition"},
      {"replace in nothing", ReplaceSingle(nullptr, x, y).status(),
       "absent operand?: FailedPrecondition"},
      {"replace nothing", ReplaceSingle(x, nullptr, y).status(),
       "absent operand?: FailedPrecondition"},
      {"replace by nothing", ReplaceSingle(x, y, nullptr).status(),
       "absent operand?: FailedPrecondition"},
  };
  // In the "absent before mixed" case, a null at index 2 is reported even though index 1 already
  // has another model, so absent parts are found before models are compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.Text(), c.text);
  }
}

TEST(KnotTest, ReprShowsPartsAndExponentButNoNaming) {
  HyperBinaryPtr cat = Word(Model::k64K8Bit, "cat"), dog = Word(Model::k64K8Bit, "dog");
  auto knot = *NewKnot(Domain::ByName("animals"), Pod::ByWord("pet"), Parts({cat, dog}));
  EXPECT_EQ(knot->Repr(0), "🪢{✨:🌱cat x ✨:🌱dog}");
  // String() gives the same text as Repr with no options.
  EXPECT_EQ(knot->String(), knot->Repr(0));
  struct Case {
    int32_t power;
    const char* text;
  } cases[] = {
      {2, "🪢{✨:🌱cat x ✨:🌱dog,💪2}"},
      {-1, "🪢{✨:🌱cat x ✨:🌱dog,💪-1}"},
      {0, "🪢{✨:🌱cat x ✨:🌱dog}"},
  };
  // Power 0 shows no exponent, just like power 1, although ToProto below does write an exponent of
  // 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.power);
    EXPECT_EQ(MustPower(knot, c.power)->Repr(0), c.text);
  }
  // Options reach the parts.
  HyperBinaryPtr plain = Random(Model::k64K8Bit, 1);
  auto mixed = MustBind({plain, Identity(Model::k64K8Bit)});
  EXPECT_EQ(mixed->Repr(kReprOmitValues), "🪢{🍡 x 🍡IDENT}");
  EXPECT_EQ(mixed->Repr(kReprFullValues), "🪢{" + plain->Repr(kReprFullValues) + " x 🍡IDENT}");
  // A knot written into the list it was made from does not contain itself.
  List<HyperBinaryPtr> parts = Parts({cat, dog});
  auto edited = *Bind(parts);
  parts.Set(0, edited);
  // Bind copied the list, so putting edited into slot 0 afterwards does not change its own parts.
  EXPECT_EQ(edited->Repr(0), "🪢{✨:🌱cat x ✨:🌱dog}");
}

// Records the full name of every record it checks and answers `answer`.
class RecordingValidator final : public base::Validator {
 public:
  // Every Validate call returns answer_, whatever the record.
  explicit RecordingValidator(Status answer) : answer_(std::move(answer)) {}
  Status Validate(const google::protobuf::Message& record) const override {
    seen.push_back(record.GetDescriptor()->full_name());
    return answer_;
  }
  // This is mutable so that the const Validate can append to it; each entry is the full name of a
  // record's descriptor, in call order.
  mutable std::vector<std::string> seen;

 private:
  Status answer_;
};

TEST(KnotTest, ToProtoWritesPartsAsUniformCollectionWithoutNaming) {
  HyperBinaryPtr cat = Word(Model::k64K8Bit, "cat"), plain = Random(Model::k64K8Bit, 1);
  auto knot = *NewKnot(Domain::ByName("animals"), Pod::ByWord("pet"), Parts({cat, plain}));
  auto record = knot->ToProto(base::Context::Background());
  ASSERT_TRUE(record.ok()) << record.status().Text();
  // Only the outer record carries model and hash; domain, pod, an exponent of 1 and the offsets
  // are left out, and the parts go into the nested knot set.
  const orvane::api::HyperBinaryProto& r = **record;
  EXPECT_EQ(r.hint(), orvane::api::HyperBinaryProto::KNOT);
  EXPECT_EQ(r.model(), orvane::api::MODEL_64K_8BIT);
  EXPECT_EQ(r.stable_hash(), knot->StableHash());
  EXPECT_FALSE(r.has_domain());
  EXPECT_FALSE(r.has_pod());
  EXPECT_FALSE(r.has_exponent());
  EXPECT_TRUE(r.offsets().empty());
  ASSERT_TRUE(r.has_knot());
  const orvane::api::HyperBinarySetProto& set = r.knot().parts();
  EXPECT_EQ(set.hint(), orvane::api::HyperBinarySetProto::UNIFORM_SET);
  EXPECT_EQ(set.model(), orvane::api::MODEL_64K_8BIT);
  EXPECT_EQ(set.weights_size(), 0);
  // The set's checksum is the sum of the members' stable hashes, unsigned, in uint64.
  EXPECT_EQ(set.checksum(), cat->StableHash() + plain->StableHash());
  ASSERT_EQ(set.contains_size(), 2);
  EXPECT_EQ(set.contains(0).hint(), orvane::api::HyperBinaryProto::SPARKLE);
  EXPECT_EQ(set.contains(0).pod().word(), "cat");
  EXPECT_EQ(set.contains(1).hint(), orvane::api::HyperBinaryProto::SPARSE_SEGMENTED);
  EXPECT_EQ(set.contains(1).offsets().size(), 256u);
  for (const auto& member : set.contains()) {
    // Members inside the set are written with the unknown model and a zero hash; the set holds the
    // model instead.
    EXPECT_EQ(member.model(), orvane::api::MODEL_UNKNOWN);
    EXPECT_EQ(member.stable_hash(), 0u);
  }

  // The exponent is written whenever it is not 1, 0 included.
  for (int32_t p : {2, 0, -1}) {
    SCOPED_TRACE(p);
    // ToProto is called here with a null context.
    auto raised = MustPower(knot, p)->ToProto(nullptr);
    ASSERT_TRUE(raised.ok());
    ASSERT_TRUE((*raised)->has_exponent());
    EXPECT_EQ((*raised)->exponent(), p);
    EXPECT_FALSE((*raised)->has_domain());
  }
}

TEST(KnotTest, ToProtoIsUnchangedByLaterWritesToThePartList) {
  HyperBinaryPtr x = Random(Model::k64K8Bit, 1), y = Random(Model::k64K8Bit, 2);
  List<HyperBinaryPtr> parts = Parts({x, y});
  auto knot = *Bind(parts);
  auto before = knot->ToProto(nullptr);
  ASSERT_TRUE(before.ok());
  // Changing part 1 to another model and part 0 to null must leave the serialized bytes unchanged,
  // because the knot reads only its own copy of the parts.
  parts.Set(1, Random(Model::k1M10Bit, 3));
  parts.Set(0, nullptr);
  auto after = knot->ToProto(nullptr);
  ASSERT_TRUE(after.ok()) << after.status().Text();
  EXPECT_EQ((*after)->SerializeAsString(), (*before)->SerializeAsString());
  // A default Knot has no parts, so ToProto fails with the members message.
  EXPECT_EQ(Knot().ToProto(nullptr).status().Text(), "no members?: FailedPrecondition");
}

TEST(KnotTest, ToProtoValidatesOnlyTheOuterRecord) {
  auto knot = MustBind({Random(Model::k64K8Bit, 1), Word(Model::k64K8Bit, "cat")});
  auto accepting = std::make_shared<RecordingValidator>(base::OkStatus());
  ASSERT_TRUE(knot->ToProto(base::WithValidator(nullptr, accepting)).ok());
  // Only the outer HyperBinaryProto is validated; the nested set and its members never reach the
  // validator.
  EXPECT_EQ(accepting->seen, std::vector<std::string>{"orvane.api.HyperBinaryProto"});

  Status rejection = HV_INVALID_ARGUMENT("rejected");
  auto rejecting = std::make_shared<RecordingValidator>(rejection);
  // A rejecting validator's status comes back from ToProto exactly as it was given.
  EXPECT_EQ(knot->ToProto(base::WithValidator(nullptr, rejecting)).status(), rejection);
}

// ---- templates -------------------------------------------------------------

TEST(TemplateTest, TemplateHoldsEachRoleBoundToItself) {
  constexpr Model m = Model::k64K8Bit;
  HyperBinaryPtr r1 = Word(m, "r1"), r2 = Word(m, "r2");
  const Seed128 seed(3, 4);
  auto tmpl = NewTemplate(seed, Parts({r1, r2}));
  ASSERT_TRUE(tmpl.ok()) << tmpl.status().Text();
  // The two halves of the Seed128 become the domain ID and the pod seed: (3, 4) gives domain 3 and
  // pod 4.
  EXPECT_EQ((*tmpl)->domain().ID(), 3u);
  EXPECT_EQ((*tmpl)->pod().Seed(), 4u);
  // The template's parts are its roles, each bound to itself, in the order the roles were given.
  std::vector<HyperBinaryPtr> knots = (*tmpl)->parts()->Members();
  ASSERT_EQ(knots.size(), 2u);
  ExpectSameCore(*knots[0], *MustPower(r1, 2));
  ExpectSameCore(*knots[1], *MustPower(r2, 2));

  // Every segment of the template comes from one of the two roles squared.
  std::vector<uint32_t> t = (*tmpl)->Core().Offsets();
  std::vector<uint32_t> sq1 = knots[0]->Core().Offsets(), sq2 = knots[1]->Core().Offsets();
  int from_r1 = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_TRUE(t[i] == sq1[i] || t[i] == sq2[i]) << "segment " << i;
    from_r1 += t[i] == sq1[i];
  }
  // Both roles must supply some segments and neither may supply all of them, so the choice really
  // is mixed.
  EXPECT_GT(from_r1, 0);
  EXPECT_LT(from_r1, static_cast<int>(t.size()));
}

TEST(TemplateTest, ReplaceSingleSwapsTheRole) {
  constexpr Model m = Model::k64K8Bit;
  HyperBinaryPtr r1 = Word(m, "r1"), r2 = Word(m, "r2"), filler = Word(m, "filler");
  auto tmpl = *NewTemplate(Seed128(1, 2), Parts({r1, r2}));
  auto replaced = ReplaceSingle(tmpl, r1, filler);
  ASSERT_TRUE(replaced.ok()) << replaced.status().Text();
  std::vector<uint32_t> got = (*replaced)->Core().Offsets();
  // The core must equal the segment-wise sum tmpl + filler - r1, which is the same as binding the
  // template with filler and r1 inverse.
  EXPECT_EQ(got, SumOffsets(m, {{tmpl, 1}, {filler, 1}, {r1, -1}}));

  // Where the template held r1 x r1 the result holds r1 x filler.
  std::vector<uint32_t> t = tmpl->Core().Offsets();
  std::vector<uint32_t> r1_r1 = SumOffsets(m, {{r1, 2}});
  std::vector<uint32_t> r1_filler = SumOffsets(m, {{r1, 1}, {filler, 1}});
  for (size_t i = 0; i < t.size(); ++i) {
    // Where the template took r1 + r1, adding filler - r1 leaves r1 + filler.
    if (t[i] == r1_r1[i]) {
      EXPECT_EQ(got[i], r1_filler[i]) << "segment " << i;
    }
  }

  // The parts are the template and the swap knot [filler, r1^-1].
  ASSERT_EQ((*replaced)->parts().size(), 2u);
  EXPECT_EQ((*replaced)->parts().Get(0), tmpl);
  auto swap = std::dynamic_pointer_cast<const Knot>((*replaced)->parts().Get(1));
  ASSERT_NE(swap, nullptr);
  EXPECT_EQ(swap->parts().Get(0), filler);
  // The second swap part is r1 raised to -1, checked by its exponent.
  EXPECT_EQ(swap->parts().Get(1)->Exponent(), -1);
}

TEST(TemplateTest, ReplaceWithOneReplacementIsReplaceSingle) {
  constexpr Model m = Model::k1M10Bit;
  HyperBinaryPtr r1 = Word(m, "r1"), r2 = Word(m, "r2"), filler = Word(m, "filler");
  auto tmpl = *NewTemplate(Seed128(1, 2), Parts({r1, r2}));
  auto replaced = Replace(tmpl, Seed128(8, 9), List<Replacement>({{r1, filler}}));
  ASSERT_TRUE(replaced.ok()) << replaced.status().Text();
  // With a single pair, Replace gives ReplaceSingle's core, but it wraps the swaps in a Parcel as
  // the second part instead of a Knot.
  ExpectSameCore(**replaced, **ReplaceSingle(tmpl, r1, filler));
  EXPECT_EQ((*replaced)->parts().Get(0), tmpl);
  EXPECT_EQ((*replaced)->parts().Get(1)->Hint(), Hint::kParcel);

  // With two replacements, each segment carries one of the two swaps.
  HyperBinaryPtr other = Word(m, "other");
  auto both = Replace(tmpl, Seed128(8, 9), List<Replacement>({{r1, filler}, {r2, other}}));
  ASSERT_TRUE(both.ok()) << both.status().Text();
  std::vector<uint32_t> got = (*both)->Core().Offsets();
  std::vector<uint32_t> swap1 = SumOffsets(m, {{tmpl, 1}, {filler, 1}, {r1, -1}});
  std::vector<uint32_t> swap2 = SumOffsets(m, {{tmpl, 1}, {other, 1}, {r2, -1}});
  for (size_t i = 0; i < got.size(); ++i) {
    // Each segment must equal one of the two single swaps; which one is not checked.
    EXPECT_TRUE(got[i] == swap1[i] || got[i] == swap2[i]) << "segment " << i;
  }
}

TEST(TemplateTest, Failures) {
  HyperBinaryPtr x = Random(Model::k64K8Bit, 1), y = Random(Model::k64K8Bit, 2);
  HyperBinaryPtr z = Random(Model::k4G16Bit, 3);
  auto tmpl = *NewTemplate(Seed128(1, 1), Parts({x, y}));
  struct Case {
    const char* name;
    Status got;
    const char* text;
  } cases[] = {
      {"template of no roles", NewTemplate(Seed128(), List<HyperBinaryPtr>()).status(),
       "no members?: FailedPrecondition"},
      {"template of mixed roles", NewTemplate(Seed128(), Parts({x, z})).status(),
       "inconsistent model, MODEL_64K_8BIT vs. MODEL_4G_16BIT: FailedPrecondition"},
      {"template with an absent role", NewTemplate(Seed128(), Parts({x, nullptr})).status(),
       "absent member 1?: FailedPrecondition"},
      {"no replacements", Replace(tmpl, Seed128(), List<Replacement>()).status(),
       "no members?: FailedPrecondition"},
      {"absent old", Replace(tmpl, Seed128(), List<Replacement>({{x, y}, {nullptr, y}})).status(),
       "absent replacement part?: FailedPrecondition"},
      {"absent new", Replace(tmpl, Seed128(), List<Replacement>({{x, nullptr}})).status(),
       "absent replacement part?: FailedPrecondition"},
      {"default replacement", Replace(tmpl, Seed128(), List<Replacement>::OfSize(1)).status(),
       "absent replacement part?: FailedPrecondition"},
      {"absent template", Replace(nullptr, Seed128(), List<Replacement>({{x, y}})).status(),
       "absent operand?: FailedPrecondition"},
      {"replacements of mixed models",
       Replace(tmpl, Seed128(), List<Replacement>({{x, y}, {z, z}})).status(),
       "inconsistent model, MODEL_64K_8BIT vs. MODEL_4G_16BIT: FailedPrecondition"},
      {"template of another model", Replace(z, Seed128(), List<Replacement>({{x, y}})).status(),
       "inconsistent model, MODEL_4G_16BIT vs. MODEL_64K_8BIT: FailedPrecondition"},
  };
  // The last two cases name the template's model first and the replacement's model second. A
  // default-constructed Replacement counts as absent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.Text(), c.text);
  }
}

}  // namespace
}  // namespace hv
