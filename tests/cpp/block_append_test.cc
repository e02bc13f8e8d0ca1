// Block::Append: growing a block a few rows at a time, in room behind its
// rows, without changing any block made before.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hv/batch/block.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using base::Code;
using hv_test::kAllModels;
using hv_test::Must;

SparseSegmented Random(Model m, uint64_t seed) { return hv_test::RandomVector(m, 9, seed)->Core(); }

// The bytes of a block's rows, to compare a block before and after.
std::string Bytes(const Block& block) {
  return block.count() == 0
             ? std::string()
             : std::string(reinterpret_cast<const char*>(block.data()), block.size_bytes());
}

TEST(BlockAppendTest, GrowingRowByRowEqualsBuildingAtOnceAndKeepsEveryEarlierBlock) {
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    const int n = m == Model::k4G16Bit ? 20 : 100;
    std::vector<SparseSegmented> rows;
    std::vector<Block> grown = {Must(Block::Empty(m))};
    std::vector<std::string> seen = {Bytes(grown[0])};
    std::set<const uint8_t*> buffers;
    for (int i = 0; i < n; ++i) {
      rows.push_back(Random(m, static_cast<uint64_t>(i)));
      grown.push_back(Must(grown.back().Append(Must(Block::FromVectors({rows.back()})))));
      seen.push_back(Bytes(grown.back()));
      buffers.insert(grown.back().data());
    }
    EXPECT_EQ(Bytes(grown.back()), Bytes(Must(Block::FromVectors(rows))));
    // Every block made on the way still reads the rows it had.
    for (size_t i = 0; i < grown.size(); ++i) {
      ASSERT_EQ(grown[i].count(), static_cast<int64_t>(i));
      ASSERT_EQ(Bytes(grown[i]), seen[i]) << "block of " << i << " rows";
    }
    // Each new buffer has room for half as many rows again: a handful of
    // buffers for n rows, not one per row.
    EXPECT_LE(buffers.size(), 12u);
  }
}

TEST(BlockAppendTest, TheRoomGoesToOneAppendAndAnyOtherCopies) {
  const Model m = Model::k1M10Bit;
  const SparseSegmented a = Random(m, 1), b = Random(m, 2), c = Random(m, 3), d = Random(m, 4);
  const Block two = Must(Must(Block::FromVectors({a})).Append(Must(Block::FromVectors({b}))));
  const Block first = Must(two.Append(Must(Block::FromVectors({c}))));
  const Block second = Must(two.Append(Must(Block::FromVectors({d}))));
  EXPECT_EQ(first.data(), two.data());   // in the room behind `two`
  EXPECT_NE(second.data(), two.data());  // the room was taken: a copy
  EXPECT_EQ(Bytes(first), Bytes(Must(Block::FromVectors({a, b, c}))));
  EXPECT_EQ(Bytes(second), Bytes(Must(Block::FromVectors({a, b, d}))));
  EXPECT_EQ(Bytes(two), Bytes(Must(Block::FromVectors({a, b}))));
  // Appending nothing is the block itself; blocks of several rows append whole.
  EXPECT_EQ(Must(first.Append(Must(Block::Empty(m)))).data(), first.data());
  EXPECT_EQ(Bytes(Must(first.Append(second))), Bytes(Must(Block::FromVectors({a, b, c, a, b, d}))));
  // Slices of a grown block copy: they keep no room and no large buffer.
  EXPECT_NE(Must(first.Slice(0, 1)).data(), first.data());
}

TEST(BlockAppendTest, ThreadsAppendingToOneBlockEachGetTheirOwnRows) {
  const Model m = Model::k16M12Bit;
  const SparseSegmented a = Random(m, 1), b = Random(m, 2);
  const Block base = Must(Must(Block::FromVectors({a})).Append(Must(Block::FromVectors({b}))));
  constexpr int kThreads = 8;
  std::vector<SparseSegmented> extra;
  for (int t = 0; t < kThreads; ++t) extra.push_back(Random(m, 100 + static_cast<uint64_t>(t)));
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Block block = base;
      for (int round = 0; round < 50; ++round) {
        block = Must(block.Append(Must(Block::FromVectors({extra[static_cast<size_t>(t)]}))));
      }
      got[static_cast<size_t>(t)] = Bytes(block);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    std::vector<SparseSegmented> want = {a, b};
    want.insert(want.end(), 50, extra[static_cast<size_t>(t)]);
    EXPECT_EQ(got[static_cast<size_t>(t)], Bytes(Must(Block::FromVectors(want))));
  }
  EXPECT_EQ(Bytes(base), Bytes(Must(Block::FromVectors({a, b}))));
}

TEST(BlockAppendTest, RowsOfAnotherModelAreRefused) {
  const Block block = Must(Block::FromVectors({Random(Model::k64K8Bit, 1)}));
  const base::Status status =
      block.Append(Must(Block::FromVectors({Random(Model::k1M10Bit, 1)}))).status();
  EXPECT_EQ(status.code(), Code::kFailedPrecondition);
  EXPECT_EQ(status.message(), "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)");
}

}  // namespace
}  // namespace hv
