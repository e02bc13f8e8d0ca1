#include "hv/split/bundle_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "hv/core/hash.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/ops/bundle.h"
#include "hv/split/segment_mask.h"
#include "hv/split/split_records.h"
#include "tests/cpp/test_util.h"

// The largest single allocation made by this thread while `armed`: the
// test binary's operator new, which otherwise just allocates. It answers
// whether a call allocates in proportion to an argument without any
// threshold of time or memory of the process. The sanitizers bring their
// own operator new (ThreadSanitizer's cannot be replaced at all), so the
// probe exists only without them.
namespace alloc_probe {
thread_local bool armed = false;
thread_local size_t largest = 0;
}  // namespace alloc_probe

#ifndef HV_SANITIZED
// GCC takes the replaced operator new for the standard one and warns that
// free() meets it; this file's pair is malloc and free throughout.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
  if (alloc_probe::armed && size > alloc_probe::largest) alloc_probe::largest = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Every form of new that the deletes below may meet is replaced too, so
// that each block is freed by the allocator that made it. The array and
// aligned forms keep their own pairs.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (alloc_probe::armed && size > alloc_probe::largest) alloc_probe::largest = size;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif  // HV_SANITIZED

namespace hv {
namespace {

using hv_test::IdentityVector;
using hv_test::RandomVector;

constexpr Model kAllModels[] = {Model::k64K8Bit, Model::k1M10Bit, Model::k16M12Bit,
                                Model::k256M14Bit, Model::k4G16Bit};

std::vector<HyperBinaryPtr> Members(Model m, int64_t n, uint64_t stream) {
  std::vector<HyperBinaryPtr> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.push_back(RandomVector(m, stream, static_cast<uint64_t>(i)));
  return out;
}

// Cut points 0 = c0 <= c1 <= ... <= n, with empty and one-row runs likely.
std::vector<int64_t> Cuts(int64_t n, std::mt19937_64& rng) {
  std::vector<int64_t> cuts = {0, n};
  const int extra = static_cast<int>(rng() % 6);
  for (int i = 0; i < extra; ++i) {
    const int64_t at = static_cast<int64_t>(rng() % static_cast<uint64_t>(n + 1));
    cuts.push_back(at);
    if (rng() % 2) cuts.push_back(at);                // an empty run
    if (rng() % 2 && at < n) cuts.push_back(at + 1);  // a one-row run
  }
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

// Merges a list of values pairwise in a random tree: any two neighbours,
// until one is left. `merge` must keep the order (earlier, later).
template <typename T>
T MergeTree(std::vector<T> items, std::mt19937_64& rng,
            const std::function<T(const T&, const T&)>& merge) {
  while (items.size() > 1) {
    const size_t at = static_cast<size_t>(rng() % (items.size() - 1));
    items[at] = merge(items[at], items[at + 1]);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  return items[0];
}

struct WeightCase {
  const char* name;
  int64_t count;
  std::vector<double> weights;  // empty: uniform
};

std::vector<double> Ramp(int64_t n) {
  std::vector<double> w(static_cast<size_t>(n));
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<double>(i % 7);  // zeros included
  return w;
}

// Runs of rows contribute the segments they win; merged in any tree, the
// partials finish as the one-process bundle, bit for bit.
TEST(BundlePlanTest, SplitAndMergedEqualsTheBundle) {
  const std::vector<WeightCase> cases = {
      {"one member", 1, {}},
      {"uniform 7", 7, {}},
      {"uniform 300", 300, {}},
      {"weighted, summing to 1", 3, {0.5, 0.25, 0.25}},
      {"weighted, a sum short of 1 within rounding", 3, {0.3, 0.3, 0.4 - 5e-10}},
      {"weighted, to be normalised, zeros", 40, Ramp(40)},
  };
  std::mt19937_64 rng(20261216);
  for (Model m : kAllModels) {
    for (const WeightCase& c : cases) {
      for (uint64_t seed_low : {0u, 1u, 977u}) {
        SCOPED_TRACE(ModelName(m) + " " + c.name + " seed " + std::to_string(seed_low));
        const Seed128 seed(0xABCD, seed_low);
        std::vector<HyperBinaryPtr> members = Members(m, c.count, seed_low);
        const std::vector<double>* weights = c.weights.empty() ? nullptr : &c.weights;
        std::vector<double> used =
            weights ? *BundleWeights(c.weights)
                    : std::vector<double>(static_cast<size_t>(c.count), 1.0 / c.count);
        auto expected = BundleCores(m, PcgGenerator(seed.High(), seed.Low()), members, used);
        ASSERT_TRUE(expected.ok()) << expected.status().Text();

        auto plan = BundlePlan::Make(m, seed, c.count, weights);
        ASSERT_TRUE(plan.ok()) << plan.status().Text();
        auto block = *Block::FromVectors(members);
        std::vector<PartialBundle> partials;
        const std::vector<int64_t> cuts = Cuts(c.count, rng);
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
          auto rows = *block.Slice(cuts[i], cuts[i + 1]);
          auto partial = ContributeToBundle(*plan, rows, cuts[i]);
          ASSERT_TRUE(partial.ok()) << partial.status().Text();
          partials.push_back(*partial);
        }
        // Partials are disjoint: the order of the merge does not matter.
        std::shuffle(partials.begin(), partials.end(), rng);
        PartialBundle all = MergeTree<PartialBundle>(
            partials, rng, [](const PartialBundle& a, const PartialBundle& b) {
              auto merged = MergePartialBundles(a, b);
              EXPECT_TRUE(merged.ok()) << merged.status().Text();
              return merged.ok() ? *merged : a;
            });
        // Through the records, as between processes.
        auto plan_back = PlanFromForm(PlanForm(*plan));
        auto all_back = PartialFromForm(PartialForm(all));
        ASSERT_TRUE(plan_back.ok() && all_back.ok());
        auto finished = FinishBundle(*plan_back, *all_back);
        ASSERT_TRUE(finished.ok()) << finished.status().Text();
        EXPECT_EQ(finished->Offsets(), expected->Offsets());
        EXPECT_EQ(finished->StableHash(), expected->StableHash());
      }
    }
  }
}

// With more members than 16-bit anchors, members sharing an anchor with an
// earlier one never win; the split bundle still equals the bundle.
TEST(BundlePlanTest, MoreMembersThanAnchors) {
  const Model m = Model::k64K8Bit;
  const int64_t n = 70001;
  const Seed128 seed(3, 4);
  std::vector<HyperBinaryPtr> members = Members(m, n, 99);
  std::vector<double> uniform(static_cast<size_t>(n), 1.0 / n);
  auto expected = *BundleCores(m, PcgGenerator(3, 4), members, uniform);
  auto plan = *BundlePlan::Make(m, seed, n, nullptr);
  std::vector<uint16_t> anchors = *SetAnchors(uniform, 0, 1);
  for (uint32_t w : plan.winners()) {
    ASSERT_LT(w, n);
    // A winner's anchor is above the one before it.
    EXPECT_TRUE(w == 0 || anchors[w] > anchors[w - 1]) << w;
  }
  auto block = *Block::FromVectors(members);
  auto left = *ContributeToBundle(plan, *block.Slice(0, 40000), 0);
  auto right = *ContributeToBundle(plan, *block.Slice(40000, n), 40000);
  auto finished = *FinishBundle(plan, *MergePartialBundles(right, left));
  EXPECT_EQ(finished.Offsets(), expected.Offsets());
}

TEST(BundlePlanTest, Errors) {
  const Model m = Model::k64K8Bit;
  const Seed128 seed(1, 2);
  auto plan = *BundlePlan::Make(m, seed, 4, nullptr);
  auto other = *BundlePlan::Make(m, Seed128(1, 3), 4, nullptr);
  auto block = *Block::FromVectors(Members(m, 4, 5));
  auto block10 = *Block::FromVectors(Members(Model::k1M10Bit, 1, 5));
  auto first = *ContributeToBundle(plan, *block.Slice(0, 2), 0);
  auto again = *ContributeToBundle(plan, *block.Slice(1, 3), 1);
  auto theirs = *ContributeToBundle(other, *block.Slice(2, 4), 2);
  std::vector<double> two = {1, 1}, negative = {1, -1, 1, 1};
  std::vector<uint32_t> too_far(256, 5);
  int64_t missing_segment = -1;
  for (size_t s = 0; s < 256; ++s) {
    if (plan.winners()[s] >= 2) {
      missing_segment = static_cast<int64_t>(s);
      break;
    }
  }
  ASSERT_GE(missing_segment, 0);
  struct Case {
    const char* name;
    base::Status got;
    std::string text;
  } cases[] = {
      {"unknown model", BundlePlan::Make(Model::kUnknown, seed, 4, nullptr).status(),
       "unknown model"},
      {"no members", BundlePlan::Make(m, seed, 0, nullptr).status(), "no members?"},
      {"too many", BundlePlan::Make(m, seed, int64_t{1} << 31, nullptr).status(),
       "too many members: 2147483648?"},
      {"weights short", BundlePlan::Make(m, seed, 4, &two).status(),
       "members and weights mismatch: 4 and 2"},
      {"negative weight", BundlePlan::Make(m, seed, 4, &negative).status(),
       "weight 1 is negative (-1)?"},
      {"winners short", BundlePlan::FromWinners(m, 4, {1, 2}).status(),
       "2 winners for 256 segments?"},
      {"winner too far", BundlePlan::FromWinners(m, 4, too_far).status(),
       "winner 5 of segment 0 is outside [0, 4]?"},
      {"rows of another model", ContributeToBundle(plan, block10, 0).status(),
       "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)"},
      {"rows past the end", ContributeToBundle(plan, block, 1).status(),
       "rows [1, 5) are outside the plan's [0, 4)?"},
      {"negative first row", ContributeToBundle(plan, block, -1).status(),
       "rows [-1, 3) are outside the plan's [0, 4)?"},
      {"another plan", MergePartialBundles(first, theirs).status(),
       "partials of different bundles?"},
      {"a row twice", MergePartialBundles(first, again).status(), ""},
      {"finish with another plan", FinishBundle(other, first).status(),
       "partial of a different bundle?"},
      {"rows missing", FinishBundle(plan, first).status(),
       "segment " + std::to_string(missing_segment) + " (member " +
           std::to_string(plan.winners()[static_cast<size_t>(missing_segment)]) +
           ") is missing: not every row was contributed?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.got.ok());
    if (c.text.empty()) {
      EXPECT_EQ(c.got.message().rfind("partials overlap at segment ", 0), 0u) << c.got.message();
    } else {
      EXPECT_EQ(c.got.message(), c.text);
    }
  }
}

// Equal weights take the plan's short path (runs of members sharing an
// anchor); it must give the winners of the full path (one share and one
// anchor per member) for every count, around the 16-bit anchors' limits
// too, for bundles and sequences alike.
TEST(BundlePlanTest, EqualWeightsGiveTheWinnersOfEveryMember) {
  for (Model m : {Model::k64K8Bit, Model::k1M10Bit}) {
    for (int64_t count : {1, 2, 3, 7, 255, 65535, 65536, 65537, 70001, 200003, 1 << 20}) {
      for (BundleOf of : {BundleOf::kParcelOrSet, BundleOf::kSequence}) {
        SCOPED_TRACE(ModelName(m) + " count " + std::to_string(count) +
                     (of == BundleOf::kSequence ? " sequence" : ""));
        const Seed128 seed(0x5EED, static_cast<uint64_t>(count));
        std::vector<double> shares(static_cast<size_t>(count), 1.0 / static_cast<double>(count));
        if (of == BundleOf::kSequence) shares = *ExactlyNormalWeights(shares);
        const std::vector<uint16_t> anchors = *SetAnchors(shares, 0, 1);
        std::vector<uint32_t> want(static_cast<size_t>(Cardinality(m)));
        PcgGenerator pcg(seed.High(), seed.Low());
        ASSERT_TRUE(SetWinners(m, pcg, anchors, want.data()).ok());
        auto plan = BundlePlan::Make(m, seed, count, nullptr, of);
        ASSERT_TRUE(plan.ok()) << plan.status().Text();
        EXPECT_EQ(plan->winners(), want);
      }
    }
  }
}

// A plan of many equal members allocates nothing in proportion to their
// number: its size is one winner per segment whatever the count.
TEST(BundlePlanTest, ManyEqualMembersAllocateNoMemberList) {
#ifdef HV_SANITIZED
  GTEST_SKIP() << "the allocation probe replaces operator new, which the sanitizers own";
#endif
  for (BundleOf of : {BundleOf::kParcelOrSet, BundleOf::kSequence}) {
    alloc_probe::largest = 0;
    alloc_probe::armed = true;
    auto plan = BundlePlan::Make(Model::k1M10Bit, Seed128(1, 2), 5'000'000, nullptr, of);
    alloc_probe::armed = false;
    ASSERT_TRUE(plan.ok()) << plan.status().Text();
    // The runs of anchors: at most 65,536 of 6 bytes; a member list would
    // take 5,000,000 x 8 bytes. The winners' 4 KB show the probe sees.
    EXPECT_LE(alloc_probe::largest, size_t{1} << 20);
    EXPECT_GE(alloc_probe::largest, 1024 * sizeof(uint32_t));
    EXPECT_EQ(plan->count(), 5'000'000);
    EXPECT_EQ(plan->winners().size(), 1024u);
  }
}

// Forms cut short, of another kind or with offsets outside the owned
// segments are refused.
TEST(BundlePlanTest, FormsAreChecked) {
  const Model m = Model::k1M10Bit;
  auto plan = *BundlePlan::Make(m, Seed128(5, 6), 3, nullptr);
  auto partial = *ContributeToBundle(plan, *Block::FromVectors(Members(m, 1, 1)), 0);
  const std::string plan_form = PlanForm(plan), partial_form = PartialForm(partial);
  std::string stray = partial_form;
  // A byte of the first group none of whose segments the run owns.
  for (size_t g = 0; g < 256; ++g) {
    if (((partial.owned[g / 16] >> (4 * (g % 16))) & 0xF) == 0) {
      stray[24 + 8 * MaskWords(m) + 5 * g] ^= 0x01;
      break;
    }
  }
  // Sealed again, as a writer other than the library's would.
  const uint64_t sum =
      Hash64FromBytes(reinterpret_cast<const uint8_t*>(stray.data()), stray.size() - 8);
  for (size_t i = 0; i < 8; ++i) stray[stray.size() - 8 + i] = static_cast<char>(sum >> (8 * i));
  struct Case {
    const char* name;
    base::Status got;
    std::string text;
  } cases[] = {
      {"plan cut short", PlanFromForm(plan_form.substr(0, 30)).status(),
       "damaged bundle plan: 30 bytes, expected 4128?"},
      {"partial as plan", PlanFromForm(partial_form).status(), "not a bundle plan?"},
      {"plan as partial", PartialFromForm(plan_form).status(), "not a partial bundle?"},
      {"partial cut short", PartialFromForm(partial_form.substr(0, 100)).status(),
       "damaged partial bundle: 100 bytes, expected 1440?"},
      {"empty", PartialFromForm("").status(), "not a partial bundle?"},
      {"stray offsets", PartialFromForm(stray).status(),
       "damaged partial bundle: offsets outside its segments?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.message(), c.text);
  }
  EXPECT_EQ(PlanFromForm(plan_form)->key(), plan.key());
}

}  // namespace
}  // namespace hv
