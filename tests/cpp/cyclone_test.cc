/*
 * Checks the cyclone vectors that NewCyclone builds from a model, a domain, a pod and a signed
 * period. Raising a cyclone to its period gives the identity, and its powers repeat with that
 * period. A unit period gives the identity, and a period equal to the segment size with a naming
 * gives the same vector as the Sparkle of that naming. Default naming gives a sawtooth whose
 * offsets are fixed multiples of a step. The tests also cover the refused constructions, Power
 * against Clone, and the text and wire forms. Most tests build through MustCyclone, so a failed
 * construction is reported where it happens.
 */
#include "hv/kinds/cyclone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "hv/kinds/sparkle.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using base::Code;
using hv_test::kAllModels;

// Reports a failed construction as a nonfatal failure and hands back a default-constructed Cyclone
// rather than null, so that the caller's later dereferences still run and report their own
// mismatches.
std::shared_ptr<Cyclone> MustCyclone(Model m, const Domain& d, const Pod& p, int32_t period) {
  CycloneResult r = NewCyclone(m, d, p, period);
  EXPECT_TRUE(r.status.ok()) << r.status.Text();
  EXPECT_NE(r.cyclone, nullptr);
  return r.cyclone != nullptr ? r.cyclone : std::make_shared<Cyclone>();
}

// Default Domain and Pod: DependsOnlyOnModelDomainIdPodSeedAndPeriod shows this gives the
// sawtooth, not a drawn vector.
std::shared_ptr<Cyclone> Sawtooth(Model m, int32_t period) {
  return MustCyclone(m, Domain(), Pod(), period);
}

// Gives the core offsets of x raised to k, so that two powers can be compared segment by segment.
std::vector<uint32_t> OffsetsOfPower(const HyperBinary& x, int32_t k) {
  auto raised = x.Power(k);
  EXPECT_TRUE(raised.ok());
  return (*raised)->Core().Offsets();
}

TEST(CycloneTest, PowersRepeatWithThePeriod) {
  struct Case {
    Model model;
    Domain domain;
    Pod pod;
    int32_t period;
  } cases[] = {
      {Model::k64K8Bit, Domain::ByName("cycles"), Pod(), 4},
      {Model::k64K8Bit, Domain(), Pod::ByWord("week"), -8},
      {Model::k1M10Bit, Domain::ByID(3), Pod::BySeed(5), 1024},
      {Model::k4G16Bit, Domain::ByName("cycles"), Pod::ByWord("day"), 2},
      {Model::k16M12Bit, Domain(), Pod(), 64},  // the sawtooth cycles too
  };
  // Each case uses a period that is a power of two, positive or negative, so the single
  // half-period check further down is enough to prove the period exact.
  for (const Case& c : cases) {
    SCOPED_TRACE(ModelName(c.model) + " p=" + std::to_string(c.period));
    auto cyclone = MustCyclone(c.model, c.domain, c.pod, c.period);
    // A period of magnitude above 1 must give a vector that is not already the identity.
    EXPECT_FALSE(cyclone->Core().IsIdentity());
    auto full = cyclone->Power(c.period);
    ASSERT_TRUE(full.ok());
    EXPECT_TRUE((*full)->Core().IsIdentity());
    // The identity reached by a full period must also hash like the model's plain identity.
    EXPECT_EQ((*full)->StableHash(), IdentityHash(c.model));
    for (int32_t k : {-3, -1, 1, 2, 3}) {
      SCOPED_TRACE(k);
      // For example, with period 4 the power -3 must match the power 1, and the power 3 must match
      // the power 7.
      EXPECT_EQ(OffsetsOfPower(*cyclone, k), OffsetsOfPower(*cyclone, k + c.period));
    }
    // No smaller positive power closes the cycle: the period is exact.
    int32_t half = (c.period < 0 ? -c.period : c.period) / 2;
    // The order of the vector divides |period|, and every proper divisor of a power of two divides
    // half of it. So if the half power is not the identity, no smaller power is. For period -8,
    // half is 4.
    if (half > 0) {
      EXPECT_FALSE((*cyclone->Power(half))->Core().IsIdentity());
    }
  }
}

TEST(CycloneTest, UnitPeriodsGiveTheIdentity) {
  for (Model m : kAllModels) {
    for (int32_t period : {1, -1}) {
      SCOPED_TRACE(ModelName(m) + " p=" + std::to_string(period));
      auto sawtooth = Sawtooth(m, period);
      auto drawn = MustCyclone(m, Domain::ByName("d"), Pod::ByWord("w"), period);
      EXPECT_TRUE(sawtooth->Core().IsIdentity());
      EXPECT_TRUE(drawn->Core().IsIdentity());
      // Period() keeps the sign that was given, even though either sign gives the identity.
      EXPECT_EQ(drawn->Period(), period);
    }
  }
}

TEST(CycloneTest, FullPeriodWithNamingIsTheSparkle) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    // A period equal to the segment size gives a step of 1, and the test expects that case to
    // coincide with the plain Sparkle of the same naming.
    const int32_t size = SegmentSize(m);
    struct Naming {
      Domain domain;
      Pod pod;
    } namings[] = {
        {Domain::ByName("animals"), Pod::ByWord("cat")},
        {Domain::ByName("animals"), Pod()},
        {Domain(), Pod::BySeed(77)},
    };
    // The namings cover domain and pod together, domain alone, and pod alone.
    for (const Naming& n : namings) {
      auto cyclone = MustCyclone(m, n.domain, n.pod, size);
      Sparkle sparkle = *Sparkle::FromDomainPod(m, n.domain, n.pod);
      EXPECT_EQ(cyclone->Core().Offsets(), sparkle.Core().Offsets());
      EXPECT_EQ(cyclone->StableHash(), sparkle.StableHash());
    }
  }
}

TEST(CycloneTest, OffsetsAreMultiplesOfTheStep) {
  constexpr Model m = Model::k64K8Bit;
  const Domain d = Domain::ByName("halves");
  std::vector<uint32_t> two = MustCyclone(m, d, Pod(), 2)->Core().Offsets();
  // Period 2 in the 8-bit model means a step of 256 / 2 = 128, so each segment holds 0 or 128. The
  // comparison is made as a set because the drawn vector's order of offsets is not fixed.
  EXPECT_EQ(std::set<uint32_t>(two.begin(), two.end()), (std::set<uint32_t>{0, 128}));
  // The step -128 is 128 modulo 256.
  EXPECT_EQ(MustCyclone(m, d, Pod(), -2)->Core().Offsets(), two);
  // The sawtooth with period -2 uses step -128, which is 128 modulo 256, so it equals the sawtooth
  // with period 2.
  EXPECT_EQ(Sawtooth(m, -2)->Core().Offsets(), Sawtooth(m, 2)->Core().Offsets());

  struct Case {
    Model model;
    int32_t period;
    int32_t step;  // offsets are step * n modulo 2^s in segment n
  } sawtooths[] = {
      {Model::k64K8Bit, 256, 1},   {Model::k64K8Bit, 16, 16},     {Model::k64K8Bit, 2, 128},
      {Model::k64K8Bit, -4, -64},  {Model::k64K8Bit, -256, -1},   {Model::k1M10Bit, 8, 128},
      {Model::k4G16Bit, 65536, 1}, {Model::k4G16Bit, -65536, -1},
  };
  // The table's steps are the segment size divided by the period, for example 256 / 16 = 16 and
  // 1024 / 8 = 128. With period -4, the step is -64, so segment 1 holds (2^32 - 64) & 255 = 192.
  for (const Case& c : sawtooths) {
    SCOPED_TRACE(ModelName(c.model) + " p=" + std::to_string(c.period));
    std::vector<uint32_t> got = Sawtooth(c.model, c.period)->Core().Offsets();
    ASSERT_EQ(got.size(), static_cast<size_t>(Cardinality(c.model)));
    for (size_t n = 0; n < got.size(); ++n) {
      // The cast to uint32_t before the multiply makes negative steps wrap modulo 2^32. Because
      // the segment size is a power of two dividing 2^32, the mask then gives the right residue.
      uint32_t want =
          (static_cast<uint32_t>(c.step) * static_cast<uint32_t>(n)) & SegmentMask(c.model);
      if (got[n] != want) {
        ADD_FAILURE() << "segment " << n << ": " << got[n] << " != " << want;
        // Stops at the first wrong segment, so one bad vector gives one failure instead of one per
        // segment.
        break;
      }
    }
  }
}

TEST(CycloneTest, DependsOnlyOnModelDomainIdPodSeedAndPeriod) {
  constexpr Model m = Model::k1M10Bit;
  Pod word = Pod::ByWord("cat");
  auto a = MustCyclone(m, Domain::ByName("animals"), word, 32);
  auto b = MustCyclone(m, Domain::ByName("animals"), word, 32);
  // Rebuilding from the numeric ID and seed must give the same hash, so the name and the word only
  // matter through those numbers.
  auto by_numbers =
      MustCyclone(m, Domain::ByID(Domain::ByName("animals").ID()), Pod::BySeed(word.Seed()), 32);
  EXPECT_EQ(a->Core().Offsets(), b->Core().Offsets());
  EXPECT_EQ(a->StableHash(), by_numbers->StableHash());
  // Changing the period or the domain name must change the hash.
  EXPECT_NE(a->StableHash(), MustCyclone(m, Domain::ByName("animals"), word, 64)->StableHash());
  EXPECT_NE(a->StableHash(), MustCyclone(m, Domain::ByName("plants"), word, 32)->StableHash());
  // Default naming gives the sawtooth, not a draw.
  EXPECT_NE(Sawtooth(m, 32)->StableHash(), a->StableHash());
}

// Refused constructions come in two kinds. A bad period gives InvalidArgument together with a
// non-null empty cyclone. An unknown model gives FailedPrecondition and no cyclone at all.
TEST(CycloneTest, RefusedConstructions) {
  constexpr int32_t kLowest = std::numeric_limits<int32_t>::min();
  const char* const kImpossible = "impossible periodic vector: InvalidArgument";
  const char* const kUnknown = "unknown model: FailedPrecondition";
  struct Case {
    const char* name;
    Model model;
    int32_t period;
    Code code;
    const char* text;
    bool empty_cyclone;  // else no cyclone at all
  } cases[] = {
      {"period 0", Model::k64K8Bit, 0, Code::kInvalidArgument, "period==0?: InvalidArgument", true},
      {"period 3", Model::k64K8Bit, 3, Code::kInvalidArgument, kImpossible, true},
      {"period -6", Model::k1M10Bit, -6, Code::kInvalidArgument, kImpossible, true},
      {"period 100", Model::k4G16Bit, 100, Code::kInvalidArgument, kImpossible, true},
      {"period 512 in 8 bits", Model::k64K8Bit, 512, Code::kInvalidArgument, kImpossible, true},
      {"period -512 in 8 bits", Model::k64K8Bit, -512, Code::kInvalidArgument, kImpossible, true},
      {"lowest period", Model::k4G16Bit, kLowest, Code::kInvalidArgument, kImpossible, true},
      {"unknown model", Model::kUnknown, 4, Code::kFailedPrecondition, kUnknown, false},
      {"unknown model, period 0", static_cast<Model>(6), 0, Code::kFailedPrecondition, kUnknown,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same non-default naming, so only the model and the period vary.
    CycloneResult r = NewCyclone(c.model, Domain::ByName("d"), Pod::ByWord("w"), c.period);
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_EQ(r.status.Text(), c.text);
    if (!c.empty_cyclone) {
      EXPECT_EQ(r.cyclone, nullptr);
      continue;
    }
    // After a bad period, the empty cyclone has an unknown model, period 0, exponent 0 and the
    // default domain; none of the given arguments are kept.
    ASSERT_NE(r.cyclone, nullptr);
    EXPECT_EQ(r.cyclone->Model(), Model::kUnknown);
    EXPECT_EQ(r.cyclone->Period(), 0);
    EXPECT_EQ(r.cyclone->Exponent(), 0);
    EXPECT_TRUE(r.cyclone->domain().IsDefault());
  }
}

TEST(CycloneTest, PowerKeepsThePeriodAndCloneIsBare) {
  auto cyclone = MustCyclone(Model::k64K8Bit, Domain::ByID(9), Pod(), 8);
  EXPECT_EQ(cyclone->Hint(), Hint::kCyclone);
  EXPECT_EQ(cyclone->Exponent(), 1);
  // The cast checks that Power returns a Cyclone again. If it returned some other kind, the cast
  // would give null and the next assertion would stop the test.
  auto raised = std::dynamic_pointer_cast<const Cyclone>(*cyclone->Power(3));
  ASSERT_NE(raised, nullptr);
  EXPECT_EQ(raised->Period(), 8);
  EXPECT_EQ(raised->Exponent(), 3);
  EXPECT_EQ(raised->domain().ID(), 9u);
  // The raised cyclone's offsets must equal those of raising its core directly.
  EXPECT_EQ(raised->Core().Offsets(), OffsetsOfPower(cyclone->Core(), 3));

  // Clone drops the cyclone kind: it gives a plain sparse segmented vector with exponent 1 and the
  // same offsets.
  HyperBinaryPtr clone = cyclone->Clone();
  EXPECT_EQ(clone->Hint(), Hint::kSparseSegmented);
  EXPECT_EQ(clone->Exponent(), 1);
  EXPECT_EQ(clone->Core().Offsets(), cyclone->Core().Offsets());
}

TEST(CycloneTest, TextForms) {
  // In the text form, "sawtooth" marks default naming. An exp field appears for any exponent other
  // than 1, including 0 and negative exponents. A named or seeded cyclone shows only its period.
  auto sawtooth = Sawtooth(Model::k64K8Bit, 4);
  auto named = MustCyclone(Model::k64K8Bit, Domain::ByName("cycles"), Pod(), 4);
  auto seeded = MustCyclone(Model::k64K8Bit, Domain(), Pod::BySeed(1), -16);
  struct Case {
    HyperBinaryPtr vector;
    const char* text;
  } cases[] = {
      {sawtooth, "🌀(p=4, sawtooth)"},
      {*sawtooth->Power(3), "🌀(p=4, sawtooth, exp=3)"},
      {*sawtooth->Power(0), "🌀(p=4, sawtooth, exp=0)"},
      {named, "🌀(p=4)"},
      {*named->Power(-1), "🌀(p=4, exp=-1)"},
      {seeded, "🌀(p=-16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.vector->String(), c.text);
  }
  // The detailed form is the core's, with every option.
  for (ReprOptions opts : {0u, kReprFullValues, kReprOmitValues}) {
    SCOPED_TRACE(opts);
    EXPECT_EQ(named->Repr(opts), named->Core().Repr(opts));
  }
  // A period of 1 gives the identity, so the detailed form is the identity core's.
  EXPECT_EQ(Sawtooth(Model::k64K8Bit, 1)->Repr(0), "🍡IDENT");
}

TEST(CycloneTest, ToProtoCarriesNamingExponentAndPeriod) {
  auto cyclone = MustCyclone(Model::k1M10Bit, Domain::ByName("cycles"), Pod::ByWord("week"), 8);
  // The record carries the naming and the period instead of the offsets, which stay empty. There
  // is no exponent field while the exponent is 1.
  auto record = cyclone->ToProto(base::Context::Background());
  ASSERT_TRUE(record.ok()) << record.status().Text();
  EXPECT_EQ((*record)->hint(), orvane::api::HyperBinaryProto::CYCLONE);
  EXPECT_EQ((*record)->model(), orvane::api::MODEL_1M_10BIT);
  EXPECT_EQ((*record)->stable_hash(), cyclone->StableHash());
  EXPECT_EQ((*record)->domain().name(), "cycles");
  EXPECT_EQ((*record)->pod().word(), "week");
  EXPECT_FALSE((*record)->has_exponent());
  EXPECT_TRUE((*record)->offsets().empty());
  ASSERT_TRUE((*record)->has_cyclone());
  EXPECT_EQ((*record)->cyclone().period(), 8);

  // ToProto is also called with a null context here, and the raised record keeps period 8 next to
  // exponent -3.
  auto raised = (*cyclone->Power(-3))->ToProto(nullptr);
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ((*raised)->exponent(), -3);
  EXPECT_EQ((*raised)->cyclone().period(), 8);

  // The sawtooth has default naming, so its record has neither a domain nor a pod.
  auto sawtooth = Sawtooth(Model::k64K8Bit, 1)->ToProto(nullptr);
  ASSERT_TRUE(sawtooth.ok());
  EXPECT_FALSE((*sawtooth)->has_domain());
  EXPECT_FALSE((*sawtooth)->has_pod());
  EXPECT_EQ((*sawtooth)->stable_hash(), IdentityHash(Model::k64K8Bit));
}

}  // namespace
}  // namespace hv
