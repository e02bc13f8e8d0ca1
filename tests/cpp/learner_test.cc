/*
 * Tests the Learner, a vector that absorbs weighted observations in place. A fresh learner is the
 * identity with age 0, no buffer and no draws; the first observation is copied without drawing.
 * Later observations choose, segment by segment, between old and new content by comparing
 * generator-drawn dials with a threshold derived from weight and age. Most checks run a learner
 * beside a reference Accumulator and compare offsets, age, generator and packed buffer after each
 * step. Other tests cover set updates, Weight, refused updates leaving state intact, restoring
 * through Full, core snapshots, cloning, Power, Random, Repr and ToProto.
 */
#include "hv/kinds/learner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/list.h"
#include "hv/kinds/parcel.h"
#include "hv/kinds/sparkle.h"
#include "hv/kinds/sparse_operation.h"
#include "hv/ops/bundle.h"
#include "tests/cpp/bundle_reference.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using base::Code;
using base::List;
using hv_reference::Accumulator;
using hv_reference::FindSeedWithDials;
using hv_reference::Pack;
using hv_reference::VectorOf;
using hv_test::AppleOffsets;
using hv_test::ExpectFailure;
using hv_test::Fruit;
using hv_test::ListOf;
using hv_test::Ptr;
using hv_test::ShiftedOffsets;
using hv_test::Word;

constexpr Model kModels[] = {Model::k64K8Bit, Model::k1M10Bit};

// The default seed (1, 2) serves tests that need no particular dials; a failed creation is
// reported with its status text.
std::shared_ptr<Learner> Fresh(Model m, Seed128 seed = Seed128(1, 2)) {
  auto learner = Learner::WithSeed(m, seed);
  EXPECT_TRUE(learner.ok()) << learner.status().Text();
  return *learner;
}

// A learner fed through a const pointer (what Clone answers).
std::shared_ptr<Learner> Mutable(const HyperBinaryPtr& hb) {
  return std::const_pointer_cast<Learner>(std::dynamic_pointer_cast<const Learner>(hb));
}

// Compares all four parts of state with the reference. The buffer must equal the reference offsets
// packed at the model's SparsityOffset, so the learner's bytes must stay in step with its core.
void ExpectState(const Learner& l, const Accumulator& ref) {
  EXPECT_EQ(l.Core().Offsets(), ref.offsets());
  EXPECT_EQ(l.Age(), ref.age());
  EXPECT_EQ(l.pcg(), ref.pcg());
  EXPECT_EQ(l.buffer(), Pack(SparsityOffset(l.Model()), ref.offsets()));
}

// Used where no reference exists: after a clone, a restore or a refused update. StableHash is
// compared alongside the raw state.
void ExpectSameState(const Learner& a, const Learner& b) {
  EXPECT_EQ(a.StableHash(), b.StableHash());
  EXPECT_EQ(a.Core().Offsets(), b.Core().Offsets());
  EXPECT_EQ(a.Age(), b.Age());
  EXPECT_EQ(a.pcg(), b.pcg());
  EXPECT_EQ(a.buffer(), b.buffer());
}

// Writes the eight bytes of v most significant first: 0x0102030405060708 becomes bytes 01 to 08.
// It rebuilds the expected rng_state text.
std::string BigEndian(uint64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
  return out;
}

TEST(LearnerTest, FreshLearnerIsTheIdentity) {
  const Domain domain = Domain::ByName("garden");
  const Pod pod = Pod::ByWord("bed");
  for (Model m : kModels) {
    SCOPED_TRACE(ModelName(m));
    auto learner = Learner::New(m, domain, pod);
    ASSERT_TRUE(learner.ok());
    const Learner& l = **learner;
    EXPECT_TRUE(l.Core().IsIdentity());
    EXPECT_EQ(l.Model(), m);
    EXPECT_EQ(l.Age(), 0);
    EXPECT_FALSE(l.has_buffer());
    EXPECT_EQ(l.pcg(), PcgGenerator(domain.ID(), pod.Seed()));
    EXPECT_EQ(l.Hint(), Hint::kLearner);
    EXPECT_EQ(l.Exponent(), 1);
    // With a fresh learner the hash part of Repr is empty and only the age shows.
    EXPECT_EQ(l.Repr(0), "💫{,age=0}");
    // Weight still measures against the identity core: only the probe's
    // zero offsets overlap.
    HyperBinaryPtr x = Word(m, "kiwi", Fruit());
    int zeros = 0;
    for (uint32_t o : x->Core().Offsets()) zeros += o == 0;
    // Both overlap and cardinality have one subtracted, so a probe with exactly one zero offset
    // weighs 0 against the identity.
    EXPECT_EQ(*l.Weight(*x), (zeros - 1.0) / (Cardinality(m) - 1.0));
  }
  // kUnknown and the cast value 6 are refused by all three constructors with the same message.
  for (Model bad : {Model::kUnknown, static_cast<Model>(6)}) {
    SCOPED_TRACE(static_cast<int>(bad));
    ExpectFailure(Learner::New(bad, domain, pod).status(), "unknown model");
    ExpectFailure(Learner::WithSeed(bad, Seed128(1, 2)).status(), "unknown model");
    ExpectFailure(Learner::Full(bad, domain, pod, 1, PcgGenerator(), {}).status(), "unknown model");
  }
}

TEST(LearnerTest, FirstObservationIsCopiedWithoutDrawing) {
  for (Model m : kModels) {
    SCOPED_TRACE(ModelName(m));
    HyperBinaryPtr x = Word(m, "kiwi", Fruit()), y = Word(m, "lime", Fruit());
    auto l = Fresh(m);
    // start is checked after each step below: none of these updates draws from the generator.
    const PcgGenerator start = l->pcg();

    ASSERT_TRUE(l->Bundle(*x).ok());
    EXPECT_EQ(l->StableHash(), x->StableHash());
    EXPECT_EQ(l->Core().Offsets(), x->Core().Offsets());
    EXPECT_EQ(l->Age(), 1);
    EXPECT_EQ(l->pcg(), start);
    // The first observation allocates the buffer and fills it with x's offsets packed at the
    // model's SparsityOffset.
    EXPECT_EQ(l->buffer(), Pack(SparsityOffset(m), x->Core().Offsets()));

    // Revitalized to 0, the next observation overwrites everything...
    l->Revitalize(0);
    // At age 0 a weight-5 observation is copied whole like a first observation, and the age
    // becomes 0 + 5 = 5.
    ASSERT_TRUE(l->BundleMultiple(*y, 5).ok());
    EXPECT_EQ(l->Core().Offsets(), y->Core().Offsets());
    EXPECT_EQ(l->Age(), 5);
    EXPECT_EQ(l->pcg(), start);

    // ...except an identity observation, which has nothing to copy.
    l->Revitalize(0);
    ASSERT_TRUE(l->Bundle(*SparseSegmented::Identity(m)).ok());
    EXPECT_EQ(l->Core().Offsets(), y->Core().Offsets());
    // The core stays y, yet the age still moves from 0 to 1.
    EXPECT_EQ(l->Age(), 1);
    EXPECT_EQ(l->pcg(), start);

    // On a fresh learner an identity observation allocates a zero buffer.
    auto fresh = Fresh(m);
    ASSERT_TRUE(fresh->Bundle(*SparseSegmented::Identity(m)).ok());
    EXPECT_TRUE(fresh->Core().IsIdentity());
    EXPECT_EQ(fresh->Age(), 1);
    // The buffer is OffsetsTotalByte zero bytes rather than empty.
    EXPECT_EQ(fresh->buffer(), std::vector<uint8_t>(OffsetsTotalByte(m), 0));
    EXPECT_EQ(fresh->pcg(), start);
  }
}

// Rule 1 after a first observation x: a segment takes the new observation
// exactly when its dial is below the threshold. The seeds make the dials on
// and just below the threshold occur.
TEST(LearnerTest, ObservationRuleMatchesReference) {
  // The thresholds follow trunc(weight / (age + weight) × 65535). Age 3 with weight 1 gives 65535
  // / 4 = 16383.75, so 16383; age 1000 gives 65535 / 1001 ≈ 65.5, so 65.
  struct Case {
    const char* name;
    int32_t age;  // set after the first observation
    int32_t multiple;
    int shift;  // of the observation; -1 for the identity
    uint16_t threshold;
  } cases[] = {
      {"age 1, weight 1", 1, 1, 1, 32767},
      {"age 3, weight 1", 3, 1, 1, 16383},
      {"age 1, weight 3", 1, 3, 1, 49151},
      {"identity observation at age 1", 1, 1, -1, 32767},
      {"age 1000, weight 1", 1000, 1, 1, 65},
      // 3 / 2 × 65535 truncates to 98302, whose low 16 bits are 32766.
      {"age -1, weight 3", -1, 3, 1, 32766},
  };
  for (Model m : kModels) {
    for (const Case& c : cases) {
      SCOPED_TRACE(ModelName(m) + ": " + c.name);
      const size_t segments = static_cast<size_t>(Cardinality(m));
      const uint16_t t = c.threshold;
      // The seed must produce dials of both t - 1 and t. That way both the taken case, strictly
      // below, and the kept case, equal, occur in one run.
      const Seed128 seed = FindSeedWithDials(segments, {static_cast<uint16_t>(t - 1), t});
      ASSERT_FALSE(seed.IsZero());
      // The reference threshold must agree with the table before the learner is compared.
      EXPECT_EQ(hv_reference::Threshold(c.multiple, c.age), t);

      // Distinct x and y let each segment's content show which one it took.
      const std::vector<uint32_t> x = ShiftedOffsets(m, 0), y = ShiftedOffsets(m, c.shift);
      auto l = Fresh(m, seed);
      ASSERT_TRUE(l->Bundle(VectorOf(m, x)).ok());
      // Revitalize sets the age directly, so a case can reach any age, including -1 and 1000,
      // after a single observation.
      l->Revitalize(c.age);
      ASSERT_TRUE(l->BundleMultiple(VectorOf(m, y), c.multiple).ok());

      Accumulator ref(segments, seed);
      ref.Observe(x, 1);
      ref.Revitalize(c.age);
      ref.Observe(y, c.multiple);
      ExpectState(*l, ref);

      const std::vector<uint32_t> got = l->Core().Offsets();
      int mismatches = 0;
      for (size_t seg = 0; seg < segments; ++seg) {
        // Rule 1 as checked: a dial strictly below t takes y; a dial equal to t or above keeps x.
        const uint32_t want = ref.dials()[seg] < t ? y[seg] : x[seg];
        // Only the first three mismatching segments are reported one by one; all of them are
        // counted.
        if (got[seg] != want && ++mismatches <= 3) {
          ADD_FAILURE() << "segment " << seg << " dial " << ref.dials()[seg];
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

// Rule 2: member i wins the dials above the previous anchor and not above
// its own; dials above the last anchor keep the earlier content.
TEST(LearnerTest, SetRuleMatchesReference) {
  // Anchors are cumulative. With weights 3:1 at age 3 the threshold is 16383; the first anchor is
  // about three quarters of it, 12287, and the second equals it. On a fresh learner the last
  // anchor is 65535, so every segment takes a member.
  struct Case {
    const char* name;
    int32_t age;                  // 0: fresh; otherwise x observed first, then this age set
    std::vector<double> weights;  // empty: uniform
    std::vector<uint16_t> anchors;
  } cases[] = {
      {"uniform pair at age 1", 1, {}, {16383, 32767}},
      {"weights 3:1 at age 3", 3, {3, 1}, {12287, 16383}},
      {"uniform pair on a fresh learner", 0, {}, {32767, 65535}},
      {"first weight 0 on a fresh learner", 0, {0, 1}, {0, 65535}},
  };
  for (Model m : kModels) {
    for (const Case& c : cases) {
      SCOPED_TRACE(ModelName(m) + ": " + c.name);
      const size_t segments = static_cast<size_t>(Cardinality(m));
      // The seed must produce a dial equal to each anchor, which exercises the inclusive bound
      // dial <= anchor.
      const Seed128 seed = FindSeedWithDials(segments, c.anchors);
      ASSERT_FALSE(seed.IsZero());

      const std::vector<uint32_t> x = ShiftedOffsets(m, 0), a = ShiftedOffsets(m, 1),
                                  b = ShiftedOffsets(m, 2);
      const std::vector<HyperBinaryPtr> members = {Ptr(VectorOf(m, a)), Ptr(VectorOf(m, b))};
      HyperBinarySetPtr set;
      std::vector<double> weights;
      if (c.weights.empty()) {
        set = *NewUniformSet(ListOf(members));
        // A uniform pair is given to the reference as explicit weights 0.5 and 0.5.
        weights = {0.5, 0.5};
      } else {
        set = *NewWeightedSet(List<double>(c.weights), ListOf(members));
        // The reference uses the set's own Weights(), so learner and reference split on identical
        // values.
        weights = set->Weights();
      }
      // The reference anchors for these weights, with multiple 1 at the case's age, must equal the
      // table before the learner is run.
      EXPECT_EQ(hv_reference::Anchors(weights, 1, c.age), c.anchors);

      auto l = Fresh(m, seed);
      Accumulator ref(segments, seed);
      if (c.age != 0) {
        ASSERT_TRUE(l->Bundle(VectorOf(m, x)).ok());
        l->Revitalize(c.age);
        ref.Observe(x, 1);
        ref.Revitalize(c.age);
      }
      ASSERT_TRUE(l->BundleSet(*set).ok());
      ref.ObserveSet({a, b}, weights, 1);
      ExpectState(*l, ref);

      const std::vector<uint32_t> got = l->Core().Offsets();
      int mismatches = 0;
      for (size_t seg = 0; seg < segments; ++seg) {
        const uint16_t dial = ref.dials()[seg];
        // On a fresh learner the earlier content is the identity, offset 0 in every segment.
        const uint32_t earlier = c.age == 0 ? 0 : x[seg];
        // A dial up to and including anchor 0 takes a; one above that and up to anchor 1 takes b;
        // anything above anchor 1 keeps the earlier content.
        const uint32_t want = dial <= c.anchors[0]   ? a[seg]
                              : dial <= c.anchors[1] ? b[seg]
                                                     : earlier;
        if (got[seg] != want && ++mismatches <= 3) {
          ADD_FAILURE() << "segment " << seg << " dial " << dial;
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

// A long run of mixed updates stays in step with the reference: the stream
// advances by exactly one draw per group of four segments per drawing update.
TEST(LearnerTest, MixedUpdatesStayInStepWithReference) {
  for (Model m : kModels) {
    SCOPED_TRACE(ModelName(m));
    const size_t segments = static_cast<size_t>(Cardinality(m));
    // A fixed seed makes the dial sequence, and so every draw count, reproducible.
    const Seed128 seed(0xFEED, 0xBEEF);
    std::vector<std::vector<uint32_t>> v;
    for (const char* w : {"a", "b", "c", "d", "e"})
      v.push_back(Word(m, w, Fruit())->Core().Offsets());
    // vec builds a new vector from the stored offsets on each call, so the learner and the
    // reference always see the same content.
    auto vec = [&](int i) { return VectorOf(m, v[i]); };
    auto l = Fresh(m, seed);
    Accumulator ref(segments, seed);

    const std::vector<HyperBinaryPtr> three = {Ptr(vec(2)), Ptr(vec(3)), Ptr(vec(4))};
    auto uniform = *NewUniformSet(ListOf(three));
    auto weighted = *NewWeightedSet(List<double>({1, 2, 5}), ListOf(three));
    // Each step pairs the learner call with the matching reference call, and the state is compared
    // after every step. A divergence is therefore traced to the step that caused it.
    struct Step {
      const char* name;
      std::function<base::Status()> run;
      std::function<void()> model;
    } steps[] = {
        {"bundle a", [&] { return l->Bundle(vec(0)); }, [&] { ref.Observe(v[0], 1); }},
        {"bundle b", [&] { return l->Bundle(vec(1)); }, [&] { ref.Observe(v[1], 1); }},
        {"bundle c x2", [&] { return l->BundleMultiple(vec(2), 2); },
         [&] { ref.Observe(v[2], 2); }},
        {"uniform set", [&] { return l->BundleSet(*uniform); },
         [&] {
           ref.ObserveSet({v[2], v[3], v[4]}, uniform->Weights(), 1);
         }},
        {"revitalize 1",
         [&] {
           l->Revitalize(1);
           return base::OkStatus();
         },
         [&] { ref.Revitalize(1); }},
        {"identity", [&] { return l->Bundle(*SparseSegmented::Identity(m)); },
         [&] { ref.Observe(std::vector<uint32_t>(segments, 0), 1); }},
        {"weighted set", [&] { return l->BundleSet(*weighted); },
         [&] {
           ref.ObserveSet({v[2], v[3], v[4]}, weighted->Weights(), 1);
         }},
        {"raw set rule, weight 3",
         [&] {
           // UpdateSet takes members, explicit weights and a multiple directly, without a set
           // object; here the multiple is 3.
           return l->UpdateSet(three, {0.5, 0.25, 0.25}, 3);
         },
         [&] {
           ref.ObserveSet({v[2], v[3], v[4]}, {0.5, 0.25, 0.25}, 3);
         }},
        {"bundle d x7", [&] { return l->BundleMultiple(vec(3), 7); },
         [&] { ref.Observe(v[3], 7); }},
        {"revitalize 0",
         [&] {
           // This puts the following weighted set at age 0, the same age the fresh-learner set
           // cases use, with core content already present.
           l->Revitalize(0);
           return base::OkStatus();
         },
         [&] { ref.Revitalize(0); }},
        {"weighted set at age 0", [&] { return l->BundleSet(*weighted); },
         [&] {
           ref.ObserveSet({v[2], v[3], v[4]}, weighted->Weights(), 1);
         }},
        {"bundle e", [&] { return l->Bundle(vec(4)); }, [&] { ref.Observe(v[4], 1); }},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      ASSERT_TRUE(s.run().ok());
      s.model();
      ExpectState(*l, ref);
    }
  }
}

TEST(LearnerTest, BundleSetOnFreshLearnerIsTheParcel) {
  const Domain domain = Domain::ByName("orchard");
  const Pod pod = Pod::ByWord("row");
  for (Model m : kModels) {
    for (int n = 1; n <= 4; ++n) {
      // For one to four members, a uniform set on a fresh learner with the same domain and pod
      // must equal NewParcel over those members.
      SCOPED_TRACE(ModelName(m) + " n=" + std::to_string(n));
      std::vector<HyperBinaryPtr> members;
      for (int k = 0; k < n; ++k) members.push_back(Word(m, "w" + std::to_string(k), Fruit()));
      auto learner = *Learner::New(m, domain, pod);
      ASSERT_TRUE(learner->BundleSet(**NewUniformSet(ListOf(members))).ok());
      auto parcel = NewParcel(domain, pod, ListOf(members));
      ASSERT_TRUE(parcel.ok());
      EXPECT_EQ(learner->StableHash(), (*parcel)->StableHash());
      EXPECT_EQ(learner->Core().Offsets(), (*parcel)->Core().Offsets());
      // A whole set counts as one observation: the age is 1 whatever the member count.
      EXPECT_EQ(learner->Age(), 1);
    }
  }
}

TEST(LearnerTest, WeightMeasuresPresence) {
  const Model m = Model::k1M10Bit;
  HyperBinaryPtr x = Word(m, "x", Fruit()), y = Word(m, "y", Fruit()), z = Word(m, "z", Fruit());
  auto l = Fresh(m);
  ASSERT_TRUE(l->Bundle(*x).ok());
  // After a single observation, the learner's own core, the learner itself and x all weigh exactly
  // 1.
  EXPECT_EQ(*l->Weight(l->Core()), 1.0);
  EXPECT_EQ(*l->Weight(*l), 1.0);
  EXPECT_EQ(*l->Weight(*x), 1.0);

  ASSERT_TRUE(l->Bundle(*y).ok());
  EXPECT_EQ(*l->Weight(*l), 1.0);
  for (const auto& probe : {x, y}) {
    const double w = *l->Weight(*probe);
    // Weight is (overlap - 1) / (Cardinality - 1), the same formula used against the identity
    // core.
    EXPECT_EQ(w, (*l->Core().Overlap(probe->Core()) - 1.0) / (Cardinality(m) - 1.0));
    // Two weight-1 observations leave each holding about half the segments, hence 0.5 within 0.1.
    EXPECT_NEAR(w, 0.5, 0.1);
  }
  // A word never observed overlaps only by chance, so its weight is near 0.
  EXPECT_NEAR(*l->Weight(*z), 0.0, 0.05);

  // A probe of another model is an error, not a weight of 0.
  auto other = l->Weight(*Word(Model::k64K8Bit, "x", Fruit()));
  ASSERT_FALSE(other.ok());
  ExpectFailure(other.status(), "model mismatch (MODEL_1M_10BIT vs. MODEL_64K_8BIT)");
}

// A failed update leaves every part of the learner as it was.
TEST(LearnerTest, RefusedUpdatesChangeNothing) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr x = Word(m, "x", Fruit()), y = Word(m, "y", Fruit());
  HyperBinaryPtr far = Word(Model::k1M10Bit, "x", Fruit());
  auto own_set = *NewUniformSet(ListOf({x, y}));
  auto far_set = *NewUniformSet(ListOf({far}));
  // Each case starts from two observations, age 2, then revitalizes to its age. The messages show
  // the load is age plus weight: -5 + 1 = -4, 2 + (-2) = 0, -1 + 1 = 0, and 2 + INT32_MAX reported
  // after 32-bit wraparound as -2147483647.
  struct Case {
    const char* name;
    int32_t age;  // revitalized to this after two observations
    std::function<base::Status(Learner&)> update;
    std::string message;
  } cases[] = {
      {"Bundle of another model", 2, [&](Learner& l) { return l.Bundle(*far); },
       "mismatched model, MODEL_1M_10BIT vs MODEL_64K_8BIT"},
      {"BundleMultiple of another model", 2, [&](Learner& l) { return l.BundleMultiple(*far, 4); },
       "mismatched model, MODEL_1M_10BIT vs MODEL_64K_8BIT"},
      {"BundleSet of another model", 2, [&](Learner& l) { return l.BundleSet(*far_set); },
       "mismatched model?"},
      {"BundleSet of an empty set", 2, [&](Learner& l) { return l.BundleSet(UniformSet()); },
       "no members?"},
      {"Revitalize(-5) then Bundle", -5, [&](Learner& l) { return l.Bundle(*x); },
       "total load -4 not positive?"},
      {"weight cancelling the age", 2, [&](Learner& l) { return l.BundleMultiple(*x, -2); },
       "total load 0 not positive?"},
      {"load wrapping past INT32_MAX", 2,
       [&](Learner& l) { return l.BundleMultiple(*x, std::numeric_limits<int32_t>::max()); },
       "total load -2147483647 not positive?"},
      {"Revitalize(-1) then BundleSet", -1, [&](Learner& l) { return l.BundleSet(*own_set); },
       "total load 0 not positive?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Fresh(m);
    ASSERT_TRUE(l->Bundle(*x).ok());
    ASSERT_TRUE(l->Bundle(*y).ok());
    l->Revitalize(c.age);
    // The clone is taken before the update, so ExpectSameState can show that hash, core, age,
    // generator and buffer all stayed put.
    auto before = Mutable(l->Clone());
    ExpectFailure(c.update(*l), c.message);
    ExpectSameState(*l, *before);
  }
}

TEST(LearnerTest, FullRestoresASavedLearner) {
  const Domain domain = Domain::ByName("cellar");
  const Pod pod = Pod::ByWord("shelf");
  for (Model m : kModels) {
    SCOPED_TRACE(ModelName(m));
    const size_t bytes = static_cast<size_t>(OffsetsTotalByte(m));

    // Age 0 gives a fresh learner whatever the stream state and bytes.
    auto fresh = Learner::Full(m, domain, pod, 0, PcgGenerator(5, 6), std::vector<uint8_t>(3, 7));
    ASSERT_TRUE(fresh.ok()) << fresh.status().Text();
    EXPECT_TRUE((*fresh)->Core().IsIdentity());
    EXPECT_FALSE((*fresh)->has_buffer());
    EXPECT_EQ((*fresh)->Age(), 0);
    EXPECT_EQ((*fresh)->pcg(), PcgGenerator(domain.ID(), pod.Seed()));

    // Once the age is nonzero, buffers one byte short, one byte long and empty are all refused.
    for (size_t size : {bytes - 1, bytes + 1, size_t{0}}) {
      SCOPED_TRACE(size);
      ExpectFailure(
          Learner::Full(m, domain, pod, 2, PcgGenerator(), std::vector<uint8_t>(size)).status(),
          "buffer size mismatch?");
    }

    auto source = *Learner::New(m, domain, pod);
    HyperBinaryPtr x = Word(m, "x", Fruit()), y = Word(m, "y", Fruit()), z = Word(m, "z", Fruit());
    auto set = *NewWeightedSet(List<double>({1, 3}), ListOf({y, z}));
    ASSERT_TRUE(source->Bundle(*x).ok());
    ASSERT_TRUE(source->BundleMultiple(*y, 2).ok());
    ASSERT_TRUE(source->BundleSet(*set).ok());

    // Only model, domain, pod, age, generator state and buffer are passed; the core comes back
    // from the buffer, as the zero-buffer case below also shows.
    auto restored = Learner::Full(m, domain, pod, source->Age(), source->pcg(), source->buffer());
    ASSERT_TRUE(restored.ok()) << restored.status().Text();
    EXPECT_EQ((*restored)->domain().Name(), "cellar");
    EXPECT_EQ((*restored)->pod().Word(), "shelf");
    ExpectSameState(**restored, *source);
    // Both learners go through the same further updates and must stay equal, which shows the
    // restored generator stands at the same position.
    for (Learner* l : {source.get(), restored->get()}) {
      ASSERT_TRUE(l->Bundle(*z).ok());
      ASSERT_TRUE(l->BundleSet(*set).ok());
      ASSERT_TRUE(l->BundleMultiple(*x, 3).ok());
    }
    ExpectSameState(**restored, *source);

    // A zero buffer restores the identity core.
    auto zeros = Learner::Full(m, domain, pod, 4, PcgGenerator(1, 1), std::vector<uint8_t>(bytes));
    ASSERT_TRUE(zeros.ok());
    EXPECT_TRUE((*zeros)->Core().IsIdentity());
    EXPECT_EQ((*zeros)->Age(), 4);
  }
}

// A learner changes in place, so a computation reads a snapshot of its
// core: one taken before an update keeps the bits it had, where a view of
// the learner's own core would change (or be freed) under it.
TEST(LearnerTest, ACoreBeingReadIsASnapshot) {
  const Model m = Model::k64K8Bit;
  auto l = Fresh(m);
  ASSERT_TRUE(l->Bundle(*Word(m, "x", Fruit())).ok());
  // No core is stored on the learner here, so CoreRef has to hold its own copy for reading to stay
  // fixed.
  EXPECT_EQ(l->StoredCore(), nullptr);
  const CoreRef reading(*l);
  const std::vector<uint32_t> before = reading->Offsets();
  ASSERT_TRUE(l->Bundle(*Word(m, "y", Fruit())).ok());
  ASSERT_TRUE(l->Bundle(*Word(m, "z", Fruit())).ok());
  EXPECT_NE(l->Core().Offsets(), before);
  EXPECT_EQ(reading->Offsets(), before);
}

TEST(LearnerTest, CloneEvolvesIndependently) {
  const Model m = Model::k64K8Bit;
  HyperBinaryPtr x = Word(m, "x", Fruit()), y = Word(m, "y", Fruit()), z = Word(m, "z", Fruit());

  auto fresh = Fresh(m);
  // Updating the clone of a fresh learner must leave the original at the identity with age 0.
  auto fresh_clone = Mutable(fresh->Clone());
  ASSERT_NE(fresh_clone, nullptr);
  EXPECT_FALSE(fresh_clone->has_buffer());
  EXPECT_TRUE(fresh_clone->Core().IsIdentity());
  ASSERT_TRUE(fresh_clone->Bundle(*x).ok());
  EXPECT_TRUE(fresh->Core().IsIdentity());
  EXPECT_EQ(fresh->Age(), 0);

  auto l = Fresh(m);
  ASSERT_TRUE(l->Bundle(*x).ok());
  ASSERT_TRUE(l->Bundle(*y).ok());
  const SparseSegmented core_before = l->Core();
  const uint64_t hash_before = l->StableHash();
  auto clone = Mutable(l->Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->Hint(), Hint::kLearner);
  ExpectSameState(*clone, *l);

  ASSERT_TRUE(clone->Bundle(*z).ok());
  EXPECT_EQ(l->StableHash(), hash_before);
  EXPECT_EQ(l->Age(), 2);
  // The clone drew from its generator while absorbing z, so the two generators now differ.
  EXPECT_NE(clone->pcg(), l->pcg());

  // Feeding the same z to the original brings it to the clone's state, since the two were equal
  // before.
  ASSERT_TRUE(l->Bundle(*z).ok());
  ExpectSameState(*clone, *l);
  // A core read before an update keeps its content.
  EXPECT_EQ(core_before.StableHash(), hash_before);
}

TEST(LearnerTest, PowerAnswersABareVector) {
  const Model m = Model::k64K8Bit;
  auto l = Fresh(m);
  ASSERT_TRUE(l->Bundle(*Word(m, "x", Fruit())).ok());
  // For each exponent, Power answers a plain sparse segmented vector with exponent 1 whose offsets
  // are the core raised to p. The learner itself stays at exponent 1 and age 1.
  for (int32_t p : {3, 1, 0, -1}) {
    SCOPED_TRACE(p);
    auto raised = l->Power(p);
    ASSERT_TRUE(raised.ok());
    EXPECT_EQ((*raised)->Hint(), Hint::kSparseSegmented);
    EXPECT_EQ((*raised)->Exponent(), 1);
    EXPECT_EQ((*raised)->Core().Offsets(), l->Core().Raise(p)->Offsets());
  }
  EXPECT_EQ(l->Exponent(), 1);
  EXPECT_EQ(l->Age(), 1);
}

TEST(LearnerTest, RandomTakesTwoDrawsHighThenLow) {
  auto so = *SparseOperation::New(Model::k1M10Bit, 7, 9);
  PcgGenerator expected(7, 9);
  // Random takes two 64-bit draws from the operation. The first becomes the domain ID and the
  // generator's high word, the second the pod seed and the low word.
  const uint64_t high = expected.Uint64(), low = expected.Uint64();
  auto l = Learner::Random(so);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ((*l)->Model(), Model::k1M10Bit);
  EXPECT_EQ((*l)->pcg(), PcgGenerator(high, low));
  EXPECT_EQ((*l)->domain().ID(), high);
  EXPECT_EQ((*l)->pod().Seed(), low);
  // The operation's next draw must equal the third draw of the expected generator: exactly two
  // were consumed.
  EXPECT_EQ(*so.Uint64(), expected.Uint64());
}

TEST(LearnerTest, ReprShowsTheHashOnlyForPositiveAges) {
  const Model m = Model::k64K8Bit;
  auto l = Fresh(m);
  ASSERT_TRUE(l->Bundle(*Word(m, "x", Fruit())).ok());
  char hash[32];
  // The hash is printed as 16 lowercase hex digits, zero-padded, to match the form Repr uses.
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(l->StableHash()));
  EXPECT_EQ(l->Repr(kReprFullValues), std::string("💫{📝0x") + hash + ",age=1}");
  EXPECT_EQ(l->Repr(kReprOmitValues), "💫{,age=1}");
  // A negative age hides the hash even with full values, and String gives the same text.
  l->Revitalize(-2);
  EXPECT_EQ(l->Repr(kReprFullValues), "💫{,age=-2}");
  EXPECT_EQ(l->String(), "💫{,age=-2}");
}

TEST(LearnerTest, ToProtoCarriesTheWholeState) {
  const Model m = Model::k64K8Bit;
  // OffsetsTotalByte zero bytes: what ToProto must send for a learner revitalized to a nonzero age
  // without any observation.
  const std::string zeros(static_cast<size_t>(OffsetsTotalByte(m)), '\0');
  HyperBinaryPtr x = Word(m, "x", Fruit()), y = Word(m, "y", Fruit());
  struct Case {
    const char* name;
    std::function<void(Learner&)> prepare;
    int32_t age;
    bool zero_buffer;  // else the learner's own bytes, or none at age 0
  } cases[] = {
      {"fresh", [](Learner&) {}, 0, false},
      {"fresh, revitalized to 3", [](Learner& l) { l.Revitalize(3); }, 3, true},
      {"fresh, revitalized to -2", [](Learner& l) { l.Revitalize(-2); }, -2, true},
      {"after two observations",
       [&](Learner& l) {
         ASSERT_TRUE(l.Bundle(*x).ok());
         ASSERT_TRUE(l.Bundle(*y).ok());
       },
       2, false},
      {"fresh, revitalized to 3 and back to 0",
       [](Learner& l) {
         l.Revitalize(3);
         l.Revitalize(0);
       },
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = *Learner::New(m, Domain::ByName("d"), Pod::ByWord("p"));
    c.prepare(*l);
    auto record = l->ToProto(nullptr);
    ASSERT_TRUE(record.ok()) << record.status().Text();
    const auto& r = **record;
    EXPECT_EQ(r.hint(), orvane::api::HyperBinaryProto::LEARNER);
    EXPECT_EQ(static_cast<int>(r.model()), static_cast<int>(m));
    EXPECT_EQ(r.stable_hash(), l->StableHash());
    EXPECT_FALSE(r.has_exponent());
    EXPECT_TRUE(r.has_domain());
    EXPECT_TRUE(r.has_pod());
    EXPECT_TRUE(r.offsets().empty());
    const std::string state = r.learner().rng_state();
    // rng_state is the four bytes "pcg:" followed by the high and low state words as big-endian
    // 64-bit values, 4 + 8 + 8 = 20 bytes.
    EXPECT_EQ(state.size(), 20u);
    EXPECT_EQ(state, "pcg:" + BigEndian(l->pcg().StateHigh()) + BigEndian(l->pcg().StateLow()));
    EXPECT_EQ(r.learner().age(), c.age);
    // Age 0 sends an empty buffer, even after a detour through age 3. A nonzero age with no
    // observations sends zeros; otherwise the learner's own bytes are sent.
    if (c.age == 0) {
      EXPECT_TRUE(r.learner().buffer().empty());
    } else if (c.zero_buffer) {
      EXPECT_EQ(r.learner().buffer(), zeros);
    } else {
      const std::vector<uint8_t> buffer = l->buffer();
      EXPECT_EQ(r.learner().buffer(), std::string(buffer.begin(), buffer.end()));
    }
  }
}

}  // namespace
}  // namespace hv

namespace hv {
namespace {

TEST(LearnerTest, NonPositiveLoadIsRefusedOnAFreshLearnerToo) {
  const Model m = Model::k64K8Bit;
  auto x = *Sparkle::WithWord(m, Domain(), "x");
  for (int32_t w : {0, -3}) {
    SCOPED_TRACE(w);
    auto l = *Learner::WithSeed(m, Seed128(1, 2));
    // On a fresh learner the load is 0 + weight, so weights 0 and -3 are refused, leaving the
    // identity core, age 0 and no buffer.
    base::Status s = l->BundleMultiple(x, w);
    EXPECT_EQ(s.message(), "total load " + std::to_string(w) + " not positive?");
    EXPECT_TRUE(l->Core().IsIdentity());
    EXPECT_EQ(l->Age(), 0);
    EXPECT_FALSE(l->has_buffer());
  }
}

}  // namespace
}  // namespace hv
