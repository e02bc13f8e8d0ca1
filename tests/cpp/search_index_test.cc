/*
 * Checks that a search index over packed rows gives exactly the answers of a brute-force scan for
 * top-k and above-threshold queries. It covers every model, many row counts, forced chunk layouts,
 * incremental adds and removals, compaction, and grafting while other threads run. Random blocks
 * repeat earlier rows so that ties are common. Noisy queries copy parts of stored rows so that
 * scores vary. ExpectSameAsScan is the shared check: it compares TopK with the free TopK function,
 * and OverlapsAbove with lists built from the full Overlaps matrix.
 */
#include "hv/search/search_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hv/batch/block_ops.h"
#include "hv/search/index_chunk.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using base::Code;
using hv_test::kAllModels;
using hv_test::Must;
using hv_test::StatusIs;

// Rows of random offsets, with planted repeats: row i repeats row i / 3
// every seventh row, so that equal scores are common and ties must go to
// the lower row.
std::vector<uint32_t> RandomOffsets(Model m, int64_t rows, uint32_t seed) {
  // A fixed seed makes every block, and so every failure, reproducible.
  std::mt19937 rng(seed);
  const size_t s = static_cast<size_t>(Cardinality(m));
  std::vector<uint32_t> offsets(static_cast<size_t>(rows) * s);
  // Masking each draw keeps it a valid offset inside one segment.
  for (uint32_t& o : offsets) o = rng() & SegmentMask(m);
  // Rows 7, 14 and 21 copy rows 2, 4 and 7. A source row i / 3 always lies below i, so it is
  // already final when it is copied, and row 21 ends up equal to row 2.
  for (int64_t i = 7; i < rows; i += 7) {
    std::copy_n(offsets.begin() + static_cast<ptrdiff_t>(i / 3 * s), s,
                offsets.begin() + static_cast<ptrdiff_t>(i * s));
  }
  return offsets;
}

Block RandomBlock(Model m, int64_t rows, uint32_t seed) {
  const std::vector<uint32_t> offsets = RandomOffsets(m, rows, seed);
  return Must(Block::FromOffsets(m, rows, offsets.data(), offsets.size()));
}

// Queries that keep a share of a stored row's segments (10% to 100%) and
// draw the rest, and a few unrelated ones.
Block NoisyQueries(const Block& rows, int64_t count, uint32_t seed) {
  const Model m = rows.model();
  const size_t s = static_cast<size_t>(Cardinality(m));
  std::mt19937 rng(seed);
  std::vector<uint32_t> offsets(static_cast<size_t>(count) * s);
  for (int64_t q = 0; q < count; ++q) {
    uint32_t* out = offsets.data() + static_cast<size_t>(q) * s;
    // An empty block has no row to copy, and rng() % 0 would divide by zero, so an all-zero base
    // is used instead.
    const std::vector<uint32_t> base =
        rows.count() ? Must(rows.Row(static_cast<int64_t>(rng() % rows.count()))).Offsets()
                     : std::vector<uint32_t>(s, 0);
    // Every fourth query (q = 3, 7, ...) keeps nothing and is unrelated. The others keep 10 +
    // (0..90) percent. At 100, rng() % 100 < 100 always holds, so the query is an exact copy.
    const uint32_t keep_percent = q % 4 == 3 ? 0 : 10 + rng() % 91;
    for (size_t j = 0; j < s; ++j) {
      out[j] = rng() % 100 < keep_percent ? base[j] : (rng() & SegmentMask(m));
    }
  }
  return Must(Block::FromOffsets(m, count, offsets.data(), offsets.size()));
}

// Checks the index against the scan for several k, both thread counts and several thresholds,
// field by field.
void ExpectSameAsScan(const SearchIndex& index, const Block& rows, const Block& queries) {
  ASSERT_EQ(index.count(), rows.count());
  // The last k is two more than the row count, so clamping is tested. With 0 rows it is 2.
  for (int k : {1, 3, 17, static_cast<int>(rows.count()) + 2}) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE("k " + std::to_string(k) + ", threads " + std::to_string(threads));
      // The single-threaded scan is the reference for every thread count the index uses.
      const TopKResult want = Must(TopK(rows, queries, k, 1));
      const TopKResult got = Must(index.TopK(queries, k, threads));
      EXPECT_EQ(got.k, want.k);
      EXPECT_EQ(got.indices, want.indices);
      EXPECT_EQ(got.scores, want.scores);
    }
  }
  const std::vector<int32_t> all = Must(Overlaps(rows, queries, 1));
  // Threshold 0 keeps every row, 1 drops only zero overlaps, RandomOverlap + 1 sits just above
  // chance, and Cardinality keeps only full matches.
  for (int32_t threshold : {0, 1, RandomOverlap(rows.model()) + 1, Cardinality(rows.model())}) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    const AboveResult got = Must(index.OverlapsAbove(queries, threshold, 2));
    // starts has one entry per query plus a final one. Query q's hits are indices[starts[q],
    // starts[q + 1]).
    ASSERT_EQ(got.starts.size(), static_cast<size_t>(queries.count() + 1));
    AboveResult want;
    want.starts.push_back(0);
    for (int64_t q = 0; q < queries.count(); ++q) {
      for (int64_t r = 0; r < rows.count(); ++r) {
        const int32_t score = all[static_cast<size_t>(q * rows.count() + r)];
        // Rows are pushed in ascending order, so the index must list each query's hits by row
        // number.
        if (score < threshold) continue;
        want.indices.push_back(r);
        want.scores.push_back(score);
      }
      want.starts.push_back(static_cast<int64_t>(want.indices.size()));
    }
    EXPECT_EQ(got.starts, want.starts);
    EXPECT_EQ(got.indices, want.indices);
    EXPECT_EQ(got.scores, want.scores);
  }
}

TEST(SearchIndexTest, AnswersAsTheScanInEveryModel) {
  for (Model m : kAllModels) {
    // Below the tail's size, one chunk, and (where chunks are small enough
    // to fill cheaply) more rows than a chunk holds.
    std::vector<int64_t> counts = {0, 5, kTailRows, Cardinality(m) <= 4096 ? 700 : 300};
    if (m == Model::k64K8Bit) counts.push_back(kChunkRows + 300);
    for (int64_t n : counts) {
      SCOPED_TRACE(ModelName(m) + ", " + std::to_string(n) + " rows");
      // Seeding by n gives each row count its own block.
      const Block rows = RandomBlock(m, n, static_cast<uint32_t>(n + 11));
      const SearchIndex index = Must(SearchIndex::Build(rows, 2));
      // Builds with fewer than kTailRows rows index none of them. Larger builds index all n.
      EXPECT_EQ(index.indexed(), n < kTailRows ? 0 : n);
      // With nine queries, numbers 3 and 7 are the unrelated ones.
      ExpectSameAsScan(index, rows, NoisyQueries(rows, 9, 5));
    }
  }
}

TEST(SearchIndexTest, EveryLayoutCountsAsTheScan) {
  // Each layout a chunk can take, forced, against the scan's overlaps.
  for (Model m : {Model::k64K8Bit, Model::k1M10Bit, Model::k4G16Bit}) {
    const int32_t n = 300;
    const Block rows = RandomBlock(m, n, 3);
    const Block queries = NoisyQueries(rows, 4, 8);
    const std::vector<int32_t> want = Must(Overlaps(rows, queries, 1));
    const int s = SparsityOffset(m);
    for (int bits : {12, 16, 24, 32}) {
      for (int c : {9, 12, 16}) {
        // l takes 0, 1, 2, 5 and 8, cut at s and at bits - c + 3.
        for (int l = 0; l <= std::min({8, s, bits - c + 3}); l += (l < 2 ? 1 : 3)) {
          for (int k : {0, 1, 3}) {
            // Split layouts are direct; a word holds what the table does
            // not; tables of more than 2^24 starts are for no real chunk.
            if ((k > 0 && l > 0) || c - k + l > bits || s - l + k > 16 ||
                (int64_t{Cardinality(m)} << (s - l + k)) > (int64_t{1} << 24)) {
              continue;
            }
            SCOPED_TRACE(ModelName(m) + ", " + std::to_string(bits) + " bits, " +
                         std::to_string(c) + " row bits, " + std::to_string(l) + " low bits, " +
                         std::to_string(k) + " split bits");
            const ChunkLayout layout{static_cast<uint8_t>(c), static_cast<uint8_t>(l),
                                     static_cast<uint8_t>(bits), static_cast<uint8_t>(k)};
            // Builds one chunk over rows [0, n) with two threads and the forced layout.
            const auto chunk = Must(IndexChunk::Build(rows, 0, n, 2, &layout));
            // ChooseLayout's sizing relies on ChunkBytes, so the predicted size must match what is
            // really allocated.
            EXPECT_EQ(chunk->bytes(), ChunkBytes(m, n, layout));
            for (int64_t q = 0; q < queries.count(); ++q) {
              const std::vector<uint32_t> offsets = Must(queries.Row(q)).Offsets();
              const std::vector<uint16_t> query(offsets.begin(), offsets.end());
              // Accumulate adds into counts, so they start at zero and carry over from the first
              // half to the second.
              std::vector<uint32_t> counts(n, 0);
              // In two halves of the segments, as threads split them.
              chunk->Accumulate(query.data(), 0, Cardinality(m) / 2, counts.data());
              chunk->Accumulate(query.data(), Cardinality(m) / 2, Cardinality(m), counts.data());
              for (int32_t r = 0; r < n; ++r) {
                ASSERT_EQ(static_cast<int32_t>(counts[static_cast<size_t>(r)]),
                          want[static_cast<size_t>(q * n + r)])
                    << "query " << q << ", row " << r;
              }
            }
          }
        }
      }
    }
  }
}

TEST(SearchIndexTest, ChosenLayoutsStayWithinTwiceTheRows) {
  // Index memory against the packed rows, from 1,000 rows up.
  for (Model m : kAllModels) {
    // 1001 lies just past 1000, 4096 is a power of two, and kChunkRows is the largest chunk.
    for (int32_t n : {1000, 1001, 4096, 10000, kChunkRows}) {
      SCOPED_TRACE(ModelName(m) + ", " + std::to_string(n) + " rows");
      const ChunkLayout layout = ChooseLayout(m, n);
      // Index bytes divided by the bytes of the packed rows, n × OffsetsTotalByte.
      const double ratio = static_cast<double>(ChunkBytes(m, n, layout)) /
                           (static_cast<double>(n) * OffsetsTotalByte(m));
      EXPECT_LE(ratio, 2.0);
      // row_bits must address every row. For example, n = 1001 needs at least 10 bits, since 2^10
      // = 1024.
      EXPECT_GE(int64_t{1} << layout.row_bits, n);
      // The same rules the forced-layout test skips on: a row entry fits one word, and split and
      // low bits never both appear.
      EXPECT_LE(layout.row_bits - layout.split_bits + layout.low_bits, layout.word_bits);
      EXPECT_TRUE(layout.split_bits == 0 || layout.low_bits == 0);
    }
  }
}

TEST(SearchIndexTest, AddsAndRemovesAnswerAsARebuild) {
  for (Model m : {Model::k64K8Bit, Model::k16M12Bit}) {
    SCOPED_TRACE(ModelName(m));
    // Rows are drawn from this pool in order through next, so row numbers double as original
    // numbers.
    Block all = RandomBlock(m, 3000, 21);
    // The rows the index should hold, as original row numbers.
    std::vector<int64_t> held;
    SearchIndex index = Must(SearchIndex::Build(Must(all.Slice(0, 40)), 1));
    for (int64_t i = 0; i < 40; ++i) held.push_back(i);
    std::mt19937 rng(4);
    int64_t next = 40;
    for (int step = 0; step < 24; ++step) {
      // Steps 2, 5, 8, ... remove rows when any are held. Every other step adds.
      if (step % 3 == 2 && !held.empty()) {
        std::vector<int64_t> out;
        // These are positions in the current index, drawn with repeats: step 2 draws 3 of them.
        // Remove gets the raw list, duplicates included, while only the mirror below is
        // deduplicated.
        for (int j = 0; j < 1 + step; ++j) out.push_back(static_cast<int64_t>(rng() % held.size()));
        index = Must(index.Remove(out, 2));
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        // Erasing from the back keeps the earlier positions valid. For {1, 4}, 4 goes before 1.
        for (auto it = out.rbegin(); it != out.rend(); ++it) held.erase(held.begin() + *it);
      } else {
        // Between 1 and 300 rows, capped by what is left of the pool.
        const int64_t size = std::min<int64_t>(all.count() - next, 1 + (rng() % 300));
        index = Must(index.Add(Must(all.Slice(next, next + size)), 2));
        for (int64_t i = 0; i < size; ++i) held.push_back(next + i);
        next += size;
      }
      SCOPED_TRACE("step " + std::to_string(step));
      // Take gathers the held rows in held order, the order the index's positions must follow.
      const Block rows = Must(all.Take(held));
      // Rows() must return exactly the held rows' bytes, no more and no fewer.
      EXPECT_EQ(Must(index.Rows()).size_bytes(), rows.size_bytes());
      ExpectSameAsScan(index, rows, NoisyQueries(rows, 5, static_cast<uint32_t>(step)));
    }
    // Repeated adds leave several chunks, so Compact has something to merge.
    EXPECT_GT(index.chunks(), 1);
    const SearchIndex compact = Must(index.Compact(1));
    ExpectSameAsScan(compact, Must(all.Take(held)), NoisyQueries(Must(all.Take(held)), 5, 99));
  }
}

TEST(SearchIndexTest, RemovingEverythingLeavesAnEmptyIndex) {
  const Block rows = RandomBlock(Model::k64K8Bit, 200, 1);
  std::vector<int64_t> every(200);
  // Positions are given in descending order, 199 down to 0.
  for (int64_t i = 0; i < 200; ++i) every[static_cast<size_t>(i)] = 199 - i;
  const SearchIndex empty = Must(Must(SearchIndex::Build(rows, 1)).Remove(every, 1));
  EXPECT_EQ(empty.count(), 0);
  const TopKResult got = Must(empty.TopK(NoisyQueries(rows, 2, 3), 4, 1));
  // With no rows, k is clamped to 0.
  EXPECT_EQ(got.k, 0);
  EXPECT_TRUE(got.indices.empty());
}

TEST(SearchIndexTest, BadArgumentsFailAndChangeNothing) {
  const Block rows = RandomBlock(Model::k1M10Bit, 300, 2);
  const SearchIndex index = Must(SearchIndex::Build(rows, 1));
  const Block queries = NoisyQueries(rows, 2, 1);
  const Block other = RandomBlock(Model::k64K8Bit, 2, 3);
  EXPECT_TRUE(
      StatusIs(index.TopK(queries, 0, 1).status(), Code::kInvalidArgument, "k 0 is not positive?"));
  EXPECT_TRUE(StatusIs(index.TopK(other, 3, 1).status(), Code::kFailedPrecondition,
                       "model mismatch (MODEL_1M_10BIT vs. MODEL_64K_8BIT)"));
  EXPECT_TRUE(StatusIs(index.OverlapsAbove(other, 3, 1).status(), Code::kFailedPrecondition));
  EXPECT_TRUE(StatusIs(index.TopK(queries, 3, 0).status(), Code::kInvalidArgument,
                       "threads 0 is not positive?"));
  EXPECT_TRUE(StatusIs(index.Add(other, 1).status(), Code::kFailedPrecondition,
                       "model mismatch (MODEL_1M_10BIT vs. MODEL_64K_8BIT)"));
  // The error names the bad index and its place in the list: 300 is position 1, outside [0, 300).
  EXPECT_TRUE(StatusIs(index.Remove({3, 300}, 1).status(), Code::kOutOfRange,
                       "index 300 at position 1 is outside [0, 300)?"));
  EXPECT_TRUE(StatusIs(index.Remove({-1}, 1).status(), Code::kOutOfRange));
  // The failed calls left the index as it was: it still answers as the scan of its 300 rows.
  ExpectSameAsScan(index, rows, queries);
}

TEST(SearchIndexTest, ReadersSearchWhileAWriterAddsAndAMergerGrafts) {
  // The writer adds without indexing; a merger indexes the tail of the
  // index it took and grafts the chunks onto the current one; readers
  // search whatever is current. Every index answers as the scan of its rows.
  const Model m = Model::k1M10Bit;
  const Block all = RandomBlock(m, 2400, 6);
  const Block queries = NoisyQueries(all, 3, 2);
  // mu guards current, done and grafts, and it orders writes against grafts.
  std::mutex mu;
  // Readers hold their own shared_ptr, so an index that has been replaced stays alive until their
  // search ends.
  auto current =
      std::make_shared<const SearchIndex>(Must(SearchIndex::Build(Must(all.Slice(0, 100)), 1)));
  std::vector<std::thread> threads;
  std::vector<int> failures(3, 0);
  int grafts = 0;
  bool done = false;
  // Reading the flag and the pointer under one lock gives each thread a consistent pair.
  auto take = [&](bool* stop) {
    std::lock_guard<std::mutex> hold(mu);
    *stop = done;
    return current;
  };
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (bool stop = false;;) {
        const auto index = take(&stop);
        if (stop) return;
        // The writer only appends, in order, so any index holds exactly the first count() rows of
        // all.
        const Block rows = Must(all.Slice(0, index->count()));
        const TopKResult got = Must(index->TopK(queries, 5, 1 + t));
        const TopKResult want = Must(TopK(rows, queries, 5, 1));
        // Each thread counts its failures in its own slot, so no counter is shared.
        if (got.indices != want.indices || got.scores != want.scores)
          ++failures[static_cast<size_t>(t)];
      }
    });
  }
  threads.emplace_back([&] {
    for (bool stop = false;;) {
      const auto base = take(&stop);
      if (stop) return;
      // Until the tail reaches kTailRows there is nothing to settle, so the loop takes again.
      if (base->tail() < kTailRows) continue;
      // Indexing runs outside the lock, so the writer and the readers go on meanwhile.
      const SearchIndex settled = Must(base->Settled(2));
      std::lock_guard<std::mutex> hold(mu);
      // The graft targets current, which may have gained adds since base was taken. Holding mu
      // keeps any write from coming between.
      auto grafted = current->Graft(settled);
      if (!grafted.ok()) {
        ++failures[2];  // nothing but adds happened: a graft must take
        continue;
      }
      current = std::make_shared<const SearchIndex>(*std::move(grafted));
      ++grafts;
    }
  });
  // 46 adds of 50 rows, 2 ms apart, from row 100 up to 2400.
  for (int64_t at = 100; at < all.count(); at += 50) {
    {
      // Writes are one at a time: an add made from an index a graft has
      // since replaced would drop the graft's chunks.
      std::lock_guard<std::mutex> hold(mu);
      // kLater leaves the new rows in the tail for the merger to index.
      current = std::make_shared<const SearchIndex>(
          Must(current->Add(Must(all.Slice(at, at + 50)), 1, Indexing::kLater)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The merger catches up with the last adds (bounded: a hang fails).
  for (int wait = 0; wait < 5000; ++wait) {
    bool stop;
    if (take(&stop)->tail() < kTailRows) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard<std::mutex> hold(mu);
    // Setting done under mu makes each thread stop at its next take.
    done = true;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(3, 0));
  EXPECT_GT(grafts, 0);
  EXPECT_LT(current->tail(), kTailRows);
  EXPECT_EQ(current->count(), all.count());
  ExpectSameAsScan(*current, all, queries);
}

TEST(SearchIndexTest, GraftsTakeOnlyOnTheLineTheyCameFrom) {
  const Block all = RandomBlock(Model::k64K8Bit, 900, 8);
  // base holds 300 indexed rows and 300 rows left in its tail.
  const SearchIndex base = Must(Must(SearchIndex::Build(Must(all.Slice(0, 300)), 1))
                                    .Add(Must(all.Slice(300, 600)), 1, Indexing::kLater));
  EXPECT_EQ(base.tail(), 300);
  const SearchIndex settled = Must(base.Settled(1));
  EXPECT_EQ(settled.tail(), 0);
  // Adds and removals since keep the line: the chunks take, marks and rows stay.
  const SearchIndex later =
      Must(Must(base.Add(Must(all.Slice(600, 900)), 1, Indexing::kLater)).Remove({5, 650}, 1));
  const SearchIndex grafted = Must(later.Graft(settled));
  // The graft covers only what was base's tail. The 300 rows added afterwards stay unindexed.
  EXPECT_EQ(grafted.tail(), 300);
  std::vector<int64_t> held;
  for (int64_t i = 0; i < 900; ++i) {
    if (i != 5 && i != 650) held.push_back(i);
  }
  ExpectSameAsScan(grafted, Must(all.Take(held)), NoisyQueries(all, 4, 1));
  // A second graft of the same, a compaction, another line: refused.
  for (const SearchIndex* other : {&grafted, static_cast<const SearchIndex*>(nullptr)}) {
    const SearchIndex target = other ? *other : Must(later.Compact(1));
    EXPECT_TRUE(StatusIs(target.Graft(settled).status(), Code::kFailedPrecondition,
                         "the index changed while its tail was indexed?"));
  }
  // An index built from the same rows is refused too: a graft is matched on where the index came
  // from, not on its rows.
  const SearchIndex stranger = Must(SearchIndex::Build(Must(all.Slice(0, 600)), 1));
  EXPECT_TRUE(StatusIs(stranger.Graft(settled).status(), Code::kFailedPrecondition));
  // Past the most a tail may wait, adding indexes anyway.
  const Block many = RandomBlock(Model::k64K8Bit, kMostTailRows + 10, 9);
  // An add of more than kMostTailRows rows is indexed at once even with kLater, leaving no tail.
  EXPECT_EQ(Must(base.Add(many, 1, Indexing::kLater)).tail(), 0);
}

}  // namespace
}  // namespace hv
