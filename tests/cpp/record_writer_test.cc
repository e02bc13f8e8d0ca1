// Writing records: shared parts bounded before a record is built.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/list.h"
#include "hv/kinds/cyclone.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/learner.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/parcel.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "hv/ops/bind.h"
#include "hv/ops/bundle.h"
#include "hv/records/writer.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using base::List;
using hv_test::ListOf;
using hv_test::Must;

// The word's sparkle in this file's domain.
HyperBinaryPtr Word(Model m, const std::string& word) {
  return hv_test::Word(m, word, Domain::ByName("d"));
}

// One object of every kind, composites of composites among them.
std::vector<std::pair<std::string, HyperBinaryPtr>> EveryKind(Model m) {
  // Three sparkles in domain "d" feed every composite below, so the composites share parts. If
  // either Bundle call fails, the helper throws, and the test fails at once instead of measuring a
  // learner that was never filled.
  HyperBinaryPtr a = Word(m, "a"), b = Word(m, "b"), c = Word(m, "c");
  auto learner = Must(Learner::New(m, Domain::ByName("l"), Pod::ByWord("w")));
  if (!learner->Bundle(*a).ok() || !learner->Bundle(*b).ok()) throw std::runtime_error("bundle");
  // The set holds a, b and c. The knot holds the set and c, and the parcel holds the knot and a,
  // which nests composites two deep. The dart takes the parcel, so it is three deep.
  HyperBinaryPtr set = Must(NewSet(Domain::ByName("s"), Pod(), ListOf({a, b, c})));
  HyperBinaryPtr knot = Must(NewKnot(Domain(), Pod(), ListOf({set, c})));
  HyperBinaryPtr parcel =
      Must(NewWeightedParcel(Domain(), Pod(), List<double>({0.25, 0.75}), ListOf({knot, a})));
  return {
      {"sparkle", a},
      {"plain", a->Core().Clone()},
      {"learner", learner},
      {"set", set},
      {"sequence", Must(NewSequence(Domain(), Pod(), ListOf({c, b, a})))},
      {"octopus",
       Must(NewOctopus(Domain(), Pod(), List<std::string>({"key", "value"}), ListOf({set, b})))},
      {"knot", knot},
      {"parcel", parcel},
      {"cyclone", NewCyclone(m, Domain::ByName("c"), Pod(), 4).cyclone},
      {"dart", Must(NewDart(Domain(), Pod(), parcel, b, c, 0.25, 0.5))},
  };
}

TEST(RecordWriterTest, BoundsTheEncodedSizeOfEveryKind) {
  // Every kind is checked under two models, so a bound that holds for one segment width must also
  // hold for the other.
  for (Model m : {Model::k64K8Bit, Model::k4G16Bit}) {
    for (const auto& [name, object] : EveryKind(m)) {
      SCOPED_TRACE(name + " of " + ModelName(m));
      ProtoPtr record = Must(WriteRecord(*object, nullptr));
      const int64_t size = static_cast<int64_t>(record->ByteSizeLong());
      const int64_t bound = RecordBytesBound(*object);
      // The bound is an upper bound: the encoded size may never exceed it.
      EXPECT_GE(bound, size);
      // Near enough to be a fair measure: a few fields' worth per record.
      EXPECT_LT(bound, 2 * size + 4096);
    }
  }
}

TEST(RecordWriterTest, SharedPartsAreCountedAtEachUseButWalkedOnce) {
  HyperBinaryPtr x = Word(Model::k64K8Bit, "x");
  std::vector<int64_t> bounds;
  for (int i = 0; i < 64; ++i) {
    // Each level is a knot holding the previous x twice. One object is reused, yet the bound
    // counts it once per use, so level i counts 2^(i+1) leaf uses.
    x = Must(NewKnot(Domain(), Pod(), ListOf({x, x})));
    bounds.push_back(RecordBytesBound(*x));
  }
  // Each level doubles the record; the bound saturates rather than wraps.
  EXPECT_GT(bounds[5], 2 * bounds[4]);
  // By level 64 the use count alone passes 2^64, so the bound must stop at INT64_MAX and not wrap
  // to a small or negative value.
  EXPECT_EQ(bounds.back(), INT64_MAX);
  // Writing is refused before the record is built, with ResourceExhausted, and the whole message
  // is checked word for word.
  base::StatusOr<ProtoPtr> refused = WriteRecord(*x, nullptr);
  EXPECT_EQ(refused.status().Text(),
            "record would take more than 8 EiB, more than the largest record written (1.0 GiB)? "
            "(a record writes every use of a shared part in full): ResourceExhausted");
  // A few shared levels still write, every use in full.
  HyperBinaryPtr y = Word(Model::k64K8Bit, "y");
  // Four levels give 16 uses of y, small enough to write in full.
  for (int i = 0; i < 4; ++i) y = Must(NewKnot(Domain(), Pod(), ListOf({y, y})));
  ProtoPtr record = Must(WriteRecord(*y, nullptr));
  // The top knot lists both uses as separate entries, even though they are one object.
  EXPECT_EQ(record->knot().parts().contains_size(), 2);
}

TEST(RecordWriterTest, CollectionsAreBoundedAlike) {
  HyperBinaryPtr x = Word(Model::k64K8Bit, "x");
  // 2^40 leaf uses are far past the 1.0 GiB limit named in the refusal above.
  for (int i = 0; i < 40; ++i) x = Must(NewKnot(Domain(), Pod(), ListOf({x, x})));
  auto uniform = Must(NewUniformSet(ListOf({x})));
  // A collection that holds that knot is refused with the same code as a single record.
  base::StatusOr<SetProtoPtr> refused = WriteCollectionRecord(*uniform, nullptr);
  EXPECT_EQ(refused.status().code(), base::Code::kResourceExhausted);
  // A one-word set is under the limit and must still write.
  auto small = Must(NewUniformSet(ListOf({Word(Model::k64K8Bit, "a")})));
  EXPECT_TRUE(WriteCollectionRecord(*small, nullptr).ok());
}

}  // namespace
}  // namespace hv
