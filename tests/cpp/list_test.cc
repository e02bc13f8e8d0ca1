/*
 * Tests base::List, whose sub-lists are views onto one shared storage block. Set, and Append while
 * there is spare capacity, write through to every list that shares that storage. An Append at full
 * capacity moves the appending list to storage of its own. SharedData hands out the storage with
 * shared ownership, and copying a list while another thread appends must always give a consistent
 * prefix.
 */
#include "base/list.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace base {
namespace {

TEST(ListTest, SubListsShareStorage) {
  List<int64_t> list;
  for (int64_t v : {1, 2, 3}) list.Append(v);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.Get(1), 2);

  // The view starts one slot into the shared storage, so its capacity is the parent's less that
  // one slot, and writes through it land at the parent's position 1.
  List<int64_t> sub = list.Sub(1, 3);
  EXPECT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub.capacity(), list.capacity() - 1);
  sub.Set(0, 9);
  EXPECT_EQ(list.Get(1), 9);
}

TEST(ListTest, AppendWritesIntoSharedStorageUntilFull) {
  List<int64_t> list;
  for (int64_t v : {1, 2, 3}) list.Append(v);  // capacity 4
  List<int64_t> prefix = list.Sub(0, 1);
  prefix.Append(7);  // below capacity: overwrites position 1 of the shared storage
  EXPECT_EQ(list.Get(1), 7);

  // A view spanning the whole capacity has no spare room, so its Append must reallocate; after
  // that, Set on it no longer reaches the original list.
  List<int64_t> full = list.Sub(0, list.capacity());
  full.Append(8);  // full: moves to storage of its own
  full.Set(0, 100);
  EXPECT_EQ(list.Get(0), 1);
  EXPECT_EQ(full.Get(full.size() - 1), 8);
}

TEST(ListTest, SpareCapacityReadsAsZero) {
  List<int64_t> list;
  list.Append(5);
  // A view wider than the list's size exposes the unused slots, which read back as zero rather
  // than as garbage.
  List<int64_t> wide = list.Sub(0, list.capacity());
  EXPECT_EQ(wide.Get(0), 5);
  EXPECT_EQ(wide.Get(wide.size() - 1), 0);
}

TEST(ListTest, EmptyListsHaveNoStorage) {
  List<std::string> empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.capacity(), 0u);
  EXPECT_EQ(empty.SharedData(), nullptr);
  EXPECT_EQ(empty.Sub(0, 0).size(), 0u);
  EXPECT_TRUE(empty.ToVector().empty());
}

TEST(ListTest, SharedDataKeepsTheStorageAlive) {
  std::shared_ptr<const uint8_t> bytes;
  {
    List<uint8_t> list(std::vector<uint8_t>{1, 2, 3});
    // The pointer taken from the sub-list starts at the sub-list's first element, position 1 of
    // the original, and owning it keeps the storage alive after the list is destroyed.
    bytes = list.Sub(1, 3).SharedData();
  }
  EXPECT_EQ(bytes.get()[0], 2);
  EXPECT_EQ(bytes.get()[1], 3);
}

TEST(ListTest, ConcurrentAppendAndCopyNeverTearTheHeader) {
  List<std::string> list;
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) list.Append(std::to_string(i));
  });
  for (int i = 0; i < 2000; ++i) {
    // Each copy made while the writer appends must show the whole prefix "0", "1", "2" and so on,
    // never a size that runs ahead of the values already written.
    List<std::string> copy = list;
    std::vector<std::string> values = copy.ToVector();
    for (size_t j = 0; j < values.size(); ++j) ASSERT_EQ(values[j], std::to_string(j));
  }
  writer.join();
  EXPECT_EQ(list.size(), 20000u);
}

}  // namespace
}  // namespace base
