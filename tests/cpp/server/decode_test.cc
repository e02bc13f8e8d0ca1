// The probes of the structured queries: releasing a composite's marker
// (and key or position) gives back its part in the segments the bundle
// gave it, for every kind the queries read; other kinds are refused by
// name; the learner updates are the learner's own rules.
#include "server/memory/decode.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "hv/kinds/learner.h"
#include "hv/kinds/naming.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"

namespace hv::server {
namespace {

// Tests the structured-query probes and learner updates against the hv kinds. Composites such as
// sets, sequences, octopus records and learners are built from word sparkles of one model and
// domain. Each probe is then measured by its overlap with the words that went in. A part that was
// put in must overlap by a large share of the model's segments, and anything else must stay below
// kSignificantOverlap. Wrong kinds must fail with an exact InvalidArgument message. UpdateLearner
// must give the same bits and age as the learner's own bundle methods.
constexpr Model kModel = Model::k1M10Bit;
const Domain kDomain = Domain::ByName("world");

// Probes are compared with words rebuilt by later calls, so the tests rely on the same word and
// domain always giving the same sparkle.
HyperBinaryPtr Word(const std::string& word, const Domain& domain = kDomain) {
  auto sparkle = Sparkle::FromDomainPod(kModel, domain, Pod::ByWord(word));
  EXPECT_TRUE(sparkle.ok());
  return std::make_shared<Sparkle>(*sparkle);
}

// Measures against b's core; a failed call records a test failure and yields -1.
int32_t Overlap(const SparseSegmented& a, const HyperBinaryPtr& b) {
  auto overlap = a.Overlap(b->Core());
  EXPECT_TRUE(overlap.ok());
  return overlap.ok() ? *overlap : -1;
}

TEST(DecodeTest, ProbesFindThePartsOfEachKind) {
  const int32_t segments = Cardinality(kModel);
  // Composites of another domain than the request's are read with their
  // own domain's markers.
  const Domain other = Domain::ByName("elsewhere");
  auto set = NewSet(other, Pod::ByWord("s"), base::List<HyperBinaryPtr>({Word("a"), Word("b")}));
  ASSERT_TRUE(set.ok());
  int32_t members = 0;
  // The member count comes back through the out-parameter along with the probe.
  auto set_probe = SetProbe(*set, "set", &members);
  ASSERT_TRUE(set_probe.ok()) << set_probe.status().message();
  EXPECT_EQ(members, 2);
  // With two members, each must keep more than a third of the segments, while a word never added
  // stays at noise level.
  EXPECT_GT(Overlap(*set_probe, Word("a")), segments / 3);
  EXPECT_GT(Overlap(*set_probe, Word("b")), segments / 3);
  EXPECT_LT(Overlap(*set_probe, Word("c")), kSignificantOverlap);

  auto uniform = NewUniformSet(base::List<HyperBinaryPtr>({Word("x"), Word("y"), Word("z")}));
  ASSERT_TRUE(uniform.ok());
  // The sequence starts at position -1, so positions -1, 0 and 1 name x, y and z, which is why the
  // expected index is pos + 1.
  auto sequence = NewSequenceFull(kDomain, Pod::ByWord("q"), -1, *uniform);
  ASSERT_TRUE(sequence.ok());
  int32_t start = 0, count = 0;
  ASSERT_TRUE(SequencePositions(*sequence, "sequence", &start, &count).ok());
  EXPECT_EQ(start, -1);
  EXPECT_EQ(count, 3);
  const char* in_order[] = {"x", "y", "z"};
  for (int32_t pos = -1; pos <= 1; ++pos) {
    SCOPED_TRACE(pos);
    auto probe = SequenceProbe(*sequence, pos, "sequence");
    ASSERT_TRUE(probe.ok());
    for (int i = 0; i < 3; ++i) {
      int32_t overlap = Overlap(*probe, Word(in_order[i]));
      if (i == pos + 1) {
        EXPECT_GT(overlap, segments / 4);
      } else {
        EXPECT_LT(overlap, kSignificantOverlap);
      }
    }
  }

  auto record = NewOctopus(kDomain, Pod::ByWord("r"), base::List<std::string>({"k1", "k2"}),
                           base::List<HyperBinaryPtr>({Word("v1"), Word("v2")}));
  ASSERT_TRUE(record.ok());
  auto tentacle = TentacleProbe(*record, "k2", "record");
  ASSERT_TRUE(tentacle.ok());
  EXPECT_GT(Overlap(*tentacle, Word("v2")), segments / 3);
  EXPECT_LT(Overlap(*tentacle, Word("v1")), kSignificantOverlap);

  // feature * dst / src, segment by segment.
  auto analogy = AnalogyProbe(Word("d"), Word("s"), Word("f"));
  ASSERT_TRUE(analogy.ok());
  auto d = Word("d")->Core().Offsets(), s = Word("s")->Core().Offsets(),
       f = Word("f")->Core().Offsets(), got = analogy->Offsets();
  // Offsets per segment are 2^SparsityOffset. Adding size before subtracting keeps the unsigned
  // sum from wrapping: with size 16, f=5, d=3 and s=10, the result is (5+3+16-10)%16 = 14.
  const uint32_t size = uint32_t{1} << SparsityOffset(kModel);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], (f[i] + d[i] + size - s[i]) % size) << i;
  }
}

TEST(DecodeTest, AMaskedAnalogyLeavesOutTheSegmentsWhereDstAndSrcAgree) {
  // Two records of one bundle seed sharing the value of "b": in b's
  // segments the plain probe is the feature itself, the masked one noise.
  const Pod seed = Pod::ByWord("shared");
  auto usa = NewOctopus(kDomain, seed, base::List<std::string>({"a", "b"}),
                        base::List<HyperBinaryPtr>({Word("dollar"), Word("zero")}));
  auto mexico = NewOctopus(kDomain, seed, base::List<std::string>({"a", "b"}),
                           base::List<HyperBinaryPtr>({Word("peso"), Word("zero")}));
  ASSERT_TRUE(usa.ok() && mexico.ok());
  auto plain = AnalogyProbe(*mexico, *usa, Word("dollar"));
  auto masked = AnalogyProbe(*mexico, *usa, Word("dollar"), /*masked=*/true);
  ASSERT_TRUE(plain.ok() && masked.ok());
  // Half the model's segments. Both values must exceed a quarter of all segments in the plain
  // probe, because in the segments where the records agree the plain probe is dollar itself.
  const int32_t half = Cardinality(kModel) / 2;
  EXPECT_GT(Overlap(*plain, Word("dollar")), half / 2);  // as strong as the answer
  EXPECT_GT(Overlap(*plain, Word("peso")), half / 2);
  EXPECT_LT(Overlap(*masked, Word("dollar")), kSignificantOverlap);
  // (Less the few segments where dollar and peso themselves agree.)
  EXPECT_NEAR(Overlap(*masked, Word("peso")), Overlap(*plain, Word("peso")), 8);
  // The noise is fixed: the same probe every time.
  auto again = AnalogyProbe(*mexico, *usa, Word("dollar"), /*masked=*/true);
  ASSERT_TRUE(again.ok());
  // SameBits compares every bit, so two masked probes of the same inputs must be identical, not
  // merely close.
  EXPECT_TRUE(again->SameBits(*masked));
}

// The refusal message is the caller's name for the argument, then the actual kind and the expected
// one, and it is checked word for word.
TEST(DecodeTest, OtherKindsAreRefusedByName) {
  auto set = NewSet(kDomain, Pod::ByWord("s"), base::List<HyperBinaryPtr>({Word("a")}));
  ASSERT_TRUE(set.ok());
  auto learner = Learner::New(kModel, kDomain, Pod::ByWord("l"));
  ASSERT_TRUE(learner.ok());
  struct Case {
    const char* name;
    base::Status status;
    const char* message;
  };
  // Each status is computed while the table is built; the loop only inspects them.
  const Case cases[] = {
      {"set as record", TentacleProbe(*set, "k", "the record").status(),
       "the record is of kind SET, not OCTOPUS"},
      {"sparkle as set", SetProbe(Word("a"), "the set").status(),
       "the set is of kind SPARKLE, not SET"},
      {"learner as sequence", SequenceProbe(*learner, 0, "it").status(),
       "it is of kind LEARNER, not SEQUENCE"},
      {"set as learner", LearnerOf(*set, "the learner").status(),
       "the learner is of kind SET, not LEARNER"},
      {"set as cluster", LearnerTentacleProbe(*set, "k", "the cluster").status(),
       "the cluster is of kind SET, not LEARNER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.code(), base::Code::kInvalidArgument);
    EXPECT_EQ(c.status.message(), c.message);
  }
}

// kCluster with multiple 2 must equal BundleMultiple(o, 2) for each observation, so the age is 3
// observations times 2 = 6. kSemantic bundles one uniform set of all observations, which gives age
// 1.
TEST(DecodeTest, UpdatesAreTheLearnersOwnRules) {
  auto fresh = [] {
    auto learner = Learner::New(kModel, kDomain, Pod::ByWord("l"));
    EXPECT_TRUE(learner.ok());
    return *learner;
  };
  const std::vector<HyperBinaryPtr> observed{Word("a"), Word("b"), Word("c")};

  auto cluster = fresh(), by_hand = fresh();
  ASSERT_TRUE(UpdateLearner(*cluster, LearnerUpdate::kCluster, observed, 2).ok());
  for (const HyperBinaryPtr& o : observed) ASSERT_TRUE(by_hand->BundleMultiple(*o, 2).ok());
  EXPECT_TRUE(cluster->Core().SameBits(by_hand->Core()));
  EXPECT_EQ(cluster->Age(), 6);

  auto semantic = fresh(), as_set = fresh();
  ASSERT_TRUE(UpdateLearner(*semantic, LearnerUpdate::kSemantic, observed, 1).ok());
  auto context = NewUniformSet(base::List<HyperBinaryPtr>(observed));
  ASSERT_TRUE(context.ok());
  ASSERT_TRUE(as_set->BundleSet(**context).ok());
  EXPECT_TRUE(semantic->Core().SameBits(as_set->Core()));
  EXPECT_EQ(semantic->Age(), 1);

  // A multiple of 0 is refused, and the learner's age stays 0.
  auto untouched = fresh();
  EXPECT_EQ(UpdateLearner(*untouched, LearnerUpdate::kCluster, observed, 0).message(),
            "multiple 0 is below 1");
  EXPECT_EQ(untouched->Age(), 0);
}

}  // namespace
}  // namespace hv::server
