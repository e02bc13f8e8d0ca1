// The load budget: records measured before anything is built, and deep
// records loaded whatever the caller's stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hv/records/load_budget.h"
#include "hv/records/reader.h"
#include "hv/records/writer.h"

namespace hv {
namespace {

using orvane::api::HyperBinaryProto;
using orvane::api::HyperBinarySetProto;

// A sparkle member record: its model comes from the collection.
void AddSparkle(HyperBinarySetProto& c, uint64_t seed) {
  HyperBinaryProto* member = c.add_contains();
  member->set_hint(HyperBinaryProto::SPARKLE);
  member->mutable_pod()->set_seed(seed);
}

// A record of `kind` (SET, SEQUENCE, KNOT, PARCEL or OCTOPUS) with n
// sparkle members of the model.
HyperBinaryProto Composite(HyperBinaryProto::Hint kind, Model model, int n) {
  HyperBinaryProto r;
  r.set_hint(kind);
  HyperBinarySetProto* c = nullptr;
  switch (kind) {
    case HyperBinaryProto::SET: c = r.mutable_set()->mutable_members(); break;
    case HyperBinaryProto::SEQUENCE: c = r.mutable_sequence()->mutable_members(); break;
    case HyperBinaryProto::KNOT: c = r.mutable_knot()->mutable_parts(); break;
    case HyperBinaryProto::PARCEL: c = r.mutable_parcel()->mutable_parts(); break;
    case HyperBinaryProto::OCTOPUS:
      c = r.mutable_octopus()->mutable_values();
      for (int i = 0; i < n; ++i) r.mutable_octopus()->add_keys("k" + std::to_string(i));
      break;
    default: throw std::logic_error("not a composite with members");
  }
  c->set_model(static_cast<orvane::api::Model>(model));
  for (int i = 0; i < n; ++i) AddSparkle(*c, static_cast<uint64_t>(i) + 1);
  return r;
}

// A set of a set of ... of one sparkle, `levels` sets deep.
std::unique_ptr<HyperBinaryProto> Nested(int levels) {
  auto r = std::make_unique<HyperBinaryProto>();
  r->set_hint(HyperBinaryProto::SPARKLE);
  r->mutable_pod()->set_seed(7);
  for (int i = 0; i < levels; ++i) {
    auto outer = std::make_unique<HyperBinaryProto>();
    outer->set_hint(HyperBinaryProto::SET);
    HyperBinarySetProto* c = outer->mutable_set()->mutable_members();
    c->set_model(orvane::api::MODEL_64K_8BIT);
    c->mutable_contains()->AddAllocated(r.release());
    r = std::move(outer);
  }
  return r;
}

base::ContextPtr Budget(int64_t bytes, int64_t members, int32_t depth) {
  base::StatusOr<base::ContextPtr> ctx = WithLoadBudget(nullptr, LoadBudget{bytes, members, depth});
  if (!ctx.ok()) throw std::runtime_error(ctx.status().Text());
  return *ctx;
}

// Runs fn on a thread with a stack of `bytes`, as a Python thread started
// after threading.stack_size(bytes) would.
void OnSmallStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

TEST(LoadBudgetTest, ContextCarriesTheBudgetAndDefaultsOtherwise) {
  LoadBudget fallback = LoadBudgetOf(nullptr);
  EXPECT_EQ(fallback.max_bytes, int64_t{1} << 30);
  EXPECT_EQ(fallback.max_members, int64_t{1} << 20);
  EXPECT_EQ(fallback.max_depth, kMaxNesting);
  base::ContextPtr outer = Budget(100, 200, 3);
  base::ContextPtr inner = *WithLoadBudget(outer, LoadBudget{5, 6, 7});
  EXPECT_EQ(LoadBudgetOf(outer).max_bytes, 100);
  EXPECT_EQ(LoadBudgetOf(inner).max_depth, 7);
  // The collection loader's model entry on top keeps the budget.
  base::ContextPtr member = base::Context::WithValue(inner, ModelKey(), Model::k64K8Bit);
  EXPECT_EQ(LoadBudgetOf(member).max_members, 6);
}

TEST(LoadBudgetTest, RefusesLimitsThatCannotHold) {
  struct Case {
    LoadBudget budget;
    const char* text;
  };
  const Case cases[] = {
      {{0, 1, 1}, "load budget: max_bytes must be at least 1, not 0: InvalidArgument"},
      {{1, -5, 1}, "load budget: max_members must be at least 1, not -5: InvalidArgument"},
      {{1, 1, 0}, "load budget: max_depth must be 1 to 500, not 0: InvalidArgument"},
      {{1, 1, 501}, "load budget: max_depth must be 1 to 500, not 501: InvalidArgument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::StatusOr<base::ContextPtr> ctx = WithLoadBudget(nullptr, c.budget);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.status().Text(), c.text);
  }
}

TEST(LoadBudgetTest, RecordsOverBudgetAreRefusedBeforeAnythingIsBuilt) {
  // 6,000 members of the largest model: each a 128 KiB vector, and more
  // for the positions of a sequence and the keys of a record.
  struct Case {
    HyperBinaryProto::Hint kind;
    base::ContextPtr ctx;
    std::string text;
  };
  const std::string bytes_text = "record needs about ";
  const Case cases[] = {
      {HyperBinaryProto::SET, nullptr, bytes_text},
      {HyperBinaryProto::SEQUENCE, nullptr, bytes_text},
      {HyperBinaryProto::OCTOPUS, nullptr, bytes_text},
      {HyperBinaryProto::KNOT, nullptr, bytes_text},
      {HyperBinaryProto::PARCEL, nullptr, bytes_text},
      {HyperBinaryProto::SET, Budget(INT64_MAX, 5999, 500),
       "record holds 6000 member records, more than the load budget's max_members of 5999? "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(HyperBinaryProto::Hint_Name(c.kind));
    HyperBinaryProto record = Composite(c.kind, Model::k4G16Bit, 6000);
    base::StatusOr<HyperBinaryPtr> loaded = UnloadHyperBinary(c.ctx, &record);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.status().code(), base::Code::kResourceExhausted);
    EXPECT_EQ(loaded.status().Text().rfind(c.text, 0), 0u) << loaded.status().Text();
  }
  // The same record loads under a budget that admits it, and the estimate
  // sits between what the members alone take and a small multiple of it.
  HyperBinaryProto record = Composite(HyperBinaryProto::SET, Model::k4G16Bit, 40);
  base::StatusOr<LoadCost> cost = CheckLoadCost(LoadBudget(), Model::kUnknown, &record, nullptr);
  ASSERT_TRUE(cost.ok());
  const int64_t vectors = 40 * int64_t{OffsetsTotalByte(Model::k4G16Bit)};
  EXPECT_GT(cost->bytes, vectors);
  EXPECT_LT(cost->bytes, 4 * vectors);
  EXPECT_EQ(cost->members, 40);
  EXPECT_EQ(cost->depth, 1);
  EXPECT_TRUE(UnloadHyperBinary(Budget(cost->bytes, 40, 1), &record).ok());
  base::StatusOr<HyperBinaryPtr> short_of_it =
      UnloadHyperBinary(Budget(cost->bytes - 1, 40, 1), &record);
  EXPECT_EQ(short_of_it.status().code(), base::Code::kResourceExhausted);
}

TEST(LoadBudgetTest, CollectionRecordsAreMeasuredToo) {
  HyperBinaryProto record = Composite(HyperBinaryProto::SET, Model::k4G16Bit, 10);
  const HyperBinarySetProto& members = record.set().members();
  EXPECT_TRUE(UnloadHyperBinarySet(nullptr, &members).ok());
  base::StatusOr<HyperBinarySetPtr> refused =
      UnloadHyperBinarySet(Budget(1 << 20, 10, 1), &members);
  EXPECT_EQ(refused.status().code(), base::Code::kResourceExhausted);
}

TEST(LoadBudgetTest, DepthIsCheckedBeforeDescending) {
  std::unique_ptr<HyperBinaryProto> three = Nested(3);
  EXPECT_TRUE(UnloadHyperBinary(Budget(INT64_MAX, INT64_MAX, 3), three.get()).ok());
  base::StatusOr<HyperBinaryPtr> refused =
      UnloadHyperBinary(Budget(INT64_MAX, INT64_MAX, 2), three.get());
  EXPECT_EQ(refused.status().Text().rfind(
                "record nests deeper than 2 levels, the load budget's max_depth? ", 0),
            0u)
      << refused.status().Text();
  // Far deeper than the decoder would ever pass on (records built in
  // memory can be): refused on a small stack, without recursing into it.
  std::unique_ptr<HyperBinaryProto> deep = Nested(20000);
  OnSmallStack(256 << 10, [&] {
    base::StatusOr<HyperBinaryPtr> loaded = UnloadHyperBinary(nullptr, deep.get());
    EXPECT_EQ(loaded.status().Text(),
              "nesting too deep (more than 500 levels)?: FailedPrecondition");
  });
  // Taken apart level by level: a message's destructor recurses.
  while (deep->hint() == HyperBinaryProto::SET) {
    std::unique_ptr<HyperBinaryProto> inner(
        deep->mutable_set()->mutable_members()->mutable_contains()->ReleaseLast());
    deep = std::move(inner);
  }
}

TEST(LoadBudgetTest, TheDeepestRecordDecodesLoadsAndWritesOnA256KiBThread) {
  const std::string bytes = *MarshalHyperBinaryProto(Nested(kMaxNesting).get());
  OnSmallStack(256 << 10, [&] {
    base::StatusOr<std::unique_ptr<HyperBinaryProto>> deepest = UnmarshalHyperBinaryProto(bytes);
    ASSERT_TRUE(deepest.ok()) << deepest.status().Text();
    base::StatusOr<HyperBinaryPtr> loaded = UnloadHyperBinary(nullptr, deepest->get());
    ASSERT_TRUE(loaded.ok()) << loaded.status().Text();
    EXPECT_EQ((*loaded)->Depth(), kMaxNesting);
    base::StatusOr<ProtoPtr> written = WriteRecord(**loaded, nullptr);
    ASSERT_TRUE(written.ok()) << written.status().Text();
    EXPECT_EQ((*written)->stable_hash(), (*loaded)->StableHash());
    base::StatusOr<std::string> again = MarshalHyperBinaryProto(written->get());
    ASSERT_TRUE(again.ok()) << again.status().Text();
    EXPECT_GT(again->size(), bytes.size());  // the record with hashes and models
    EXPECT_FALSE((*loaded)->Repr(0).empty());
  });
}

TEST(LoadBudgetTest, DoomedRecordsAreRefusedBeforeTheirPartsAreBuilt) {
  // Each record's parts would fail to load themselves (a hint no loader
  // knows); the record's own fault is found first, without loading them.
  HyperBinaryProto broken;
  broken.set_hint(static_cast<HyperBinaryProto::Hint>(42));

  HyperBinaryProto octopus = Composite(HyperBinaryProto::OCTOPUS, Model::k64K8Bit, 2);
  *octopus.mutable_octopus()->mutable_values()->mutable_contains(0) = broken;
  octopus.mutable_octopus()->add_keys("extra");
  EXPECT_EQ(UnloadHyperBinary(nullptr, &octopus).status().Text(),
            "mismatched keys-values?: FailedPrecondition");

  HyperBinaryProto dart;
  dart.set_hint(HyperBinaryProto::DART);
  *dart.mutable_dart()->mutable_origin() = broken;
  *dart.mutable_dart()->mutable_axis_x() = broken;
  *dart.mutable_dart()->mutable_axis_y() = broken;
  dart.mutable_dart()->set_coord_x(0.5);
  dart.mutable_dart()->set_coord_y(1.5);
  EXPECT_EQ(UnloadHyperBinary(nullptr, &dart).status().Text(),
            "out-of-bound value (1.500000) found: OutOfRange");
  dart.mutable_dart()->set_coord_y(1.0);
  EXPECT_EQ(UnloadHyperBinary(nullptr, &dart).status().Text(),
            "hv.UnloadHyperBinary: unknown hint (42): FailedPrecondition");
}

}  // namespace
}  // namespace hv
