/*
 * Checks the per-model SIMD kernels on each target that AvailableSimdTargets reports, against
 * plain loops over unpacked offsets. Pack and Unpack convert between per-segment offset vectors
 * and the packed byte buffers the kernels read and write, going through the model's BitOpsFor
 * accessors. Draw builds the inputs, and repeated offsets give the equality counts real matches.
 * The first test computes every expectation from the same 17 buffers per model, the second checks
 * pack_draws field by field with guard bytes after the output, and the third switches the
 * process-wide active target and then puts it back.
 */
#include "hv/simd/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hv/core/bit_ops.h"
#include "hv/simd/simd.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using hv_test::kAllModels;

// Packed buffers of model m from explicit offsets, and back.
std::vector<uint8_t> Pack(Model m, const std::vector<uint32_t>& offsets) {
  // The byte vector starts zeroed, so any segment that offsets does not cover reads back as 0.
  std::vector<uint8_t> bytes(static_cast<size_t>(OffsetsTotalByte(m)));
  for (size_t seg = 0; seg < offsets.size(); ++seg) {
    BitOpsFor(m)->RawSetOffset(bytes.data(), static_cast<int32_t>(seg), offsets[seg]);
  }
  return bytes;
}

std::vector<uint32_t> Unpack(Model m, const uint8_t* bytes) {
  // Reads exactly Cardinality(m) segments, so a buffer packed from one offset per segment unpacks
  // to the same vector.
  std::vector<uint32_t> offsets(static_cast<size_t>(Cardinality(m)));
  for (size_t seg = 0; seg < offsets.size(); ++seg) {
    offsets[seg] = BitOpsFor(m)->RawGetOffset(bytes, static_cast<int32_t>(seg));
  }
  return offsets;
}

// Offsets drawn so that equal offsets are common (a fifth of the segments
// share `shared`'s), with the extremes 0 and 2^s - 1 in every buffer.
std::vector<uint32_t> Draw(Model m, std::mt19937_64& rng, const std::vector<uint32_t>* shared) {
  // mask = SegmentSize - 1 keeps the low bits of a raw draw; with a segment size of 256, mask is
  // 255 and a draw of 0x1234 becomes 0x34.
  const uint32_t mask = static_cast<uint32_t>(SegmentSize(m)) - 1;
  std::vector<uint32_t> offsets(static_cast<size_t>(Cardinality(m)));
  for (size_t seg = 0; seg < offsets.size(); ++seg) {
    offsets[seg] = static_cast<uint32_t>(rng()) & mask;
    // Because of the short-circuit, the second rng() call happens only when shared is given, so
    // buffer 0's draws do not depend on this branch.
    if (shared != nullptr && rng() % 5 == 0) offsets[seg] = (*shared)[seg];
  }
  // These are set after the loop so that a copy from shared cannot overwrite them; as a result,
  // any two buffers from Draw agree in at least the first and last segments.
  offsets[0] = 0;
  offsets[offsets.size() - 1] = mask;
  return offsets;
}

// Every kernel on every target this machine runs, against loops over the
// unpacked offsets: the targets must agree bit for bit.
TEST(KernelsTest, EveryTargetMatchesTheOffsetArithmetic) {
  // The portable target must be present and listed first, so every other target is compared with
  // the same baseline as it.
  const std::vector<SimdTarget>& targets = AvailableSimdTargets();
  ASSERT_FALSE(targets.empty());
  ASSERT_EQ(targets.front(), SimdTarget::kPortable);
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    const uint32_t mask = static_cast<uint32_t>(SegmentSize(m)) - 1;
    const size_t segments = static_cast<size_t>(Cardinality(m));
    const size_t bytes = static_cast<size_t>(OffsetsTotalByte(m));
    // Seeding with the model's enum value gives each model different inputs that repeat on every
    // run.
    std::mt19937_64 rng(static_cast<uint64_t>(m));
    std::vector<std::vector<uint32_t>> offsets;
    offsets.push_back(Draw(m, rng, nullptr));
    // There are 17 buffers so that bind can be tried with n = 17; buffers 1 to 16 copy part of
    // buffer 0, which the overlap checks use as the reference.
    for (int i = 1; i < 17; ++i) offsets.push_back(Draw(m, rng, &offsets[0]));
    std::vector<std::vector<uint8_t>> packed;
    std::vector<uint8_t> rows;
    for (const auto& o : offsets) {
      packed.push_back(Pack(m, o));
      // rows holds the packed buffers back to back, OffsetsTotalByte(m) bytes each, which is the
      // layout overlap_rows receives.
      rows.insert(rows.end(), packed.back().begin(), packed.back().end());
    }
    std::vector<const uint8_t*> in;
    for (const auto& p : packed) in.push_back(p.data());

    for (SimdTarget target : targets) {
      SCOPED_TRACE(SimdTargetName(target));
      const Kernels& k = KernelsFor(m, target);
      std::vector<uint8_t> out(bytes);

      // bind must give the segment-wise sum of the first n inputs modulo the segment size; with
      // mask 255, offsets 200 and 100 give 300 & 255 = 44.
      for (size_t n : {1, 2, 3, 16, 17}) {
        SCOPED_TRACE("bind of " + std::to_string(n));
        std::vector<uint32_t> want(segments, 0);
        for (size_t i = 0; i < n; ++i) {
          for (size_t seg = 0; seg < segments; ++seg)
            want[seg] = (want[seg] + offsets[i][seg]) & mask;
        }
        k.bind(out.data(), in.data(), n);
        EXPECT_EQ(Unpack(m, out.data()), want);
      }

      // The expected value is the product wrapped in uint32 and then masked. With mask 255, offset
      // 3 times 0xFFFFFFFF wraps to 0xFFFFFFFD and masks to 253, and mask + 2 = 257 acts like a
      // factor of 1.
      for (uint32_t f : {0u, 1u, 2u, 3u, 0xFFFFFFFFu, 0x80000001u, mask, mask + 2}) {
        SCOPED_TRACE("raise by " + std::to_string(f));
        std::vector<uint32_t> want(segments);
        for (size_t seg = 0; seg < segments; ++seg) want[seg] = (offsets[1][seg] * f) & mask;
        k.raise(in[1], f, out.data());
        EXPECT_EQ(Unpack(m, out.data()), want);
      }

      std::vector<int32_t> want_rows, got_rows(offsets.size(), -1);
      for (size_t i = 0; i < offsets.size(); ++i) {
        int32_t equal = 0;
        // Row 0 against itself counts every segment. Both argument orders are tried, so overlap
        // must be symmetric.
        for (size_t seg = 0; seg < segments; ++seg) equal += offsets[0][seg] == offsets[i][seg];
        want_rows.push_back(equal);
        EXPECT_EQ(k.overlap(in[0], in[i]), equal) << "row " << i;
        EXPECT_EQ(k.overlap(in[i], in[0]), equal) << "row " << i;
      }
      // got_rows starts at -1, so a row that overlap_rows never writes shows up as a mismatch.
      k.overlap_rows(in[0], rows.data(), offsets.size(), got_rows.data());
      EXPECT_EQ(got_rows, want_rows);

      int32_t zeros = 0;
      for (uint32_t o : offsets[3]) zeros += o == 0;
      EXPECT_EQ(k.zeros(in[3]), zeros);
      const std::vector<uint8_t> blank(bytes, 0);
      // Every segment of an all-zero buffer unpacks to 0, so both zeros and self-overlap must
      // equal the segment count.
      EXPECT_EQ(k.zeros(blank.data()), Cardinality(m));
      EXPECT_EQ(k.overlap(blank.data(), blank.data()), Cardinality(m));

      // Choosing: winners past n keep the output's own offsets; a range
      // that starts inside the buffer leaves the groups around it alone.
      const size_t groups = segments / 4;
      // Each group is four segments. If groups were 64 and kMaxChooseGroups 16, then first = 45
      // and count = 16; that covers groups 45 to 60 and leaves groups 0 to 44 and 61 to 63 as a
      // check. With few groups the range starts at 0 and covers as many as fit.
      const size_t first = groups > kMaxChooseGroups ? groups - kMaxChooseGroups - 3 : 0;
      const size_t count = std::min(groups - first, kMaxChooseGroups);
      for (size_t n : {1, 2, 15, 16}) {
        SCOPED_TRACE("choose among " + std::to_string(n));
        std::vector<uint32_t> winners(4 * count);
        // Winner i sets segment 4 * first + i. Values run from 0 to n + 1, and the first and last
        // winners are pinned to 0 and n, so every round contains both a real choice and an
        // out-of-range one.
        for (uint32_t& w : winners) w = static_cast<uint32_t>(rng() % (n + 2));
        winners[0] = 0;
        winners.back() = static_cast<uint32_t>(n);
        std::vector<uint32_t> want = offsets[16];
        for (size_t i = 0; i < winners.size(); ++i) {
          if (winners[i] < n) want[4 * first + i] = offsets[winners[i]][4 * first + i];
        }
        // The output is reset to buffer 16 in each round, because want starts from offsets[16].
        out = packed[16];
        k.choose(out.data(), in.data(), n, winners.data(), first, count);
        EXPECT_EQ(Unpack(m, out.data()), want);
      }

      // Winners among few anchors, with repeated anchors and the extremes
      // of a dial (0 and 0xFFFF) among them; more groups than one tile.
      std::vector<uint64_t> draws(kMaxChooseGroups + 5);
      for (uint64_t& d : draws) d = rng();
      // A draw of 0 and an all-ones draw give dials of 0 and 0xFFFF in all four fields.
      draws[0] = 0;
      draws[1] = ~uint64_t{0};
      for (size_t n : {0, 1, 2, 24, 255}) {
        SCOPED_TRACE("winners among " + std::to_string(n) + " anchors");
        std::vector<uint16_t> anchors(n);
        // About one anchor in four is 0x8000. After sorting, lower_bound returns the first of
        // several equal anchors.
        for (uint16_t& a : anchors) a = static_cast<uint16_t>(rng() % 4 == 0 ? 0x8000 : rng());
        if (n > 1) anchors[0] = 0, anchors[1] = 0xFFFF;
        std::sort(anchors.begin(), anchors.end());
        // got_w is pre-filled, so an unwritten winner fails. Each draw gives four 16-bit dials,
        // top field first, and each winner is the index of the first anchor not below its dial.
        // For anchors {0, 0x8000, 0xFFFF}, dial 0x8000 gives 1 and 0x8001 gives 2; with no anchors
        // every winner is 0.
        std::vector<uint32_t> want_w, got_w(4 * draws.size(), 0xDEAD);
        for (uint64_t d : draws) {
          for (int shift : {48, 32, 16, 0}) {
            const auto dial = static_cast<uint16_t>(d >> shift);
            want_w.push_back(static_cast<uint32_t>(
                std::lower_bound(anchors.begin(), anchors.end(), dial) - anchors.begin()));
          }
        }
        k.few_winners(draws.data(), draws.size(), anchors.data(), n, got_w.data());
        EXPECT_EQ(got_w, want_w);
      }
    }
  }
}

// The packing of a random vector's draws on every target against the
// fields' arithmetic: tiles whose ends fall on every position of the
// vector step (the last groups go one at a time), factors that wrap, and
// nothing written past the tile.
TEST(KernelsTest, PackDrawsOnEveryTargetMatchesTheFieldArithmetic) {
  // Fixed draws come first: all zeros, all ones, and 0x8000 in every 16-bit field. The rest come
  // from seed 7.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> draws(256);
  for (uint64_t& d : draws) d = rng();
  draws[0] = 0;
  draws[1] = ~0ULL;
  draws[2] = 0x8000800080008000ULL;
  for (Model m : kAllModels) {
    const uint32_t mask = static_cast<uint32_t>(SegmentSize(m)) - 1;
    // The test takes SparsityOffset(m) / 2 bytes as the packed length of one group of four
    // segments.
    const size_t stride = static_cast<size_t>(SparsityOffset(m)) / 2;
    const size_t most = static_cast<size_t>(Cardinality(m)) / 4;
    for (SimdTarget target : AvailableSimdTargets()) {
      const Kernels& k = KernelsFor(m, target);
      for (size_t groups : {1, 2, 3, 4, 5, 6, 7, 8, 9, 63, 64, 255, 256}) {
        // One group fills four segments, so a group count above a quarter of the model's segments
        // would not fit the model and is skipped.
        if (groups > most) continue;
        for (uint32_t f : {0u, 1u, 3u, 0xFFFFFFFFu, 0x10001u, mask + 2}) {
          SCOPED_TRACE(testing::Message() << ModelName(m) << " " << SimdTargetName(target) << ", "
                                          << groups << " groups times " << f);
          // 32 guard bytes of 0x5A follow the tile, so a write past groups * stride can be
          // detected.
          std::vector<uint8_t> out(groups * stride + 32, 0x5A);
          k.pack_draws(draws.data(), groups, f, out.data());
          for (size_t g = 0; g < groups; ++g) {
            for (int j = 0; j < 4; ++j) {
              // Segment j of group g takes bits 48 - 16j up to 63 - 16j of draws[g]. With f =
              // 0x10001, the field 0xFFFF times f gives exactly 0xFFFFFFFF, which masks to 255
              // under mask 255.
              const uint32_t field = static_cast<uint32_t>(draws[g] >> (48 - 16 * j)) & 0xFFFF;
              ASSERT_EQ(BitOpsFor(m)->RawGetOffset(out.data(), static_cast<int32_t>(4 * g + j)),
                        (field * f) & mask)
                  << "group " << g << ", segment " << j;
            }
          }
          EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<ptrdiff_t>(groups * stride),
                                         out.end()),
                    std::vector<uint8_t>(32, 0x5A))
              << "wrote past the tile";
        }
      }
    }
  }
}

TEST(KernelsTest, TargetsCanBeSwitchedAndRefuseWhatTheMachineLacks) {
  // The active target is process-wide state, so the target in effect before the test is saved and
  // set again at the end.
  const SimdTarget before = ActiveSimdTarget();
  for (SimdTarget target : AvailableSimdTargets()) {
    ASSERT_TRUE(SetActiveSimdTarget(target).ok());
    EXPECT_EQ(ActiveSimdTarget(), target);
    // After a target is set, the model-only overload must return the very same Kernels object, by
    // address, as asking for that target explicitly.
    EXPECT_EQ(&KernelsFor(Model::k4G16Bit), &KernelsFor(Model::k4G16Bit, target));
  }
  if (AvailableSimdTargets().size() < kSimdTargetCount) {
    // The highest enum value is the one tried as the missing target, and the expected message
    // names it.
    const auto missing = static_cast<SimdTarget>(kSimdTargetCount - 1);
    base::Status status = SetActiveSimdTarget(missing);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.message(),
              std::string("SIMD target ") + SimdTargetName(missing) + " not available");
  }
  ASSERT_TRUE(SetActiveSimdTarget(before).ok());
}

}  // namespace
}  // namespace hv
