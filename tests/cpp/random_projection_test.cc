/*
 * ProjectionRows turns rows of real-valued features into segmented codes, and these tests check
 * it. For each row and segment, bit b of the code is set when the row's dot product with plane b's
 * coefficients is positive; the code is then added to the base offset of that segment and masked.
 * The first test compares every row against an int64 reference in each model, at 1 and 3 bits and
 * on 1 and 2 threads. The second checks that bad shapes, bad thread counts and non-finite features
 * are refused with exact messages.
 */
#include "hv/batch/random_projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "hv/core/parallel.h"
#include "hv/core/pcg.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using hv_test::kAllModels;
using hv_test::Must;
using hv_test::StatusIs;

// Small integers, so that every product and sum is exact and the reference
// below needs no float64 at all.
std::vector<double> SmallIntegers(size_t n, int64_t bound, uint64_t seed) {
  // Fixed seed and stream 1, so the same seed always gives the same values; the features and the
  // planes use different seeds.
  PcgGenerator pcg(seed, 1);
  std::vector<double> out(n);
  for (double& v : out) {
    // The remainder lies in [0, 2*bound] and is shifted down by bound; with bound 8, a remainder
    // of 0 gives -8 and one of 16 gives 8.
    v = static_cast<double>(static_cast<int64_t>(pcg.Uint64() % (2 * bound + 1)) - bound);
  }
  return out;
}

// The codes in integers: bit b of segment s is set where the exact sum over
// the features of x_j * w_jbs is positive.
std::vector<uint32_t> Reference(const std::vector<double>& x, size_t row, int32_t features,
                                const std::vector<double>& planes, int32_t bits,
                                const std::vector<uint32_t>& base, uint32_t mask) {
  const size_t c = base.size();
  std::vector<uint32_t> out(c);
  for (size_t s = 0; s < c; ++s) {
    uint32_t code = 0;
    for (int32_t b = 0; b < bits; ++b) {
      int64_t sum = 0;
      for (int32_t j = 0; j < features; ++j) {
        // Planes are laid out with the segment fastest, then the bit, then the feature: with bits
        // 3 and 256 segments, feature 1, bit 2, segment 5 is index (1*3+2)*256+5 = 1285.
        sum += static_cast<int64_t>(x[row * features + j]) *
               static_cast<int64_t>(planes[(static_cast<size_t>(j) * bits + b) * c + s]);
      }
      // A sum of exactly 0 leaves the bit clear, which is what makes the zero row below equal the
      // base.
      code |= static_cast<uint32_t>(sum > 0) << b;
    }
    // The code is an offset added to the base and wrapped by the mask; with a mask of 0xff, base
    // 254 plus code 3 gives 1.
    out[s] = (base[s] + code) & mask;
  }
  return out;
}

TEST(RandomProjectionTest, RowsAreTheSignCodesInEveryModel) {
  for (Model m : kAllModels) {
    const size_t c = static_cast<size_t>(Cardinality(m));
    const SparseSegmented base = hv_test::RandomVector(m, 6, 1)->Core();
    for (int32_t bits : {1, 3}) {
      for (int threads : {1, 2}) {
        SCOPED_TRACE(ModelName(m) + " bits=" + std::to_string(bits) +
                     " threads=" + std::to_string(threads));
        const int32_t features = 5;
        const int64_t rows = 6;
        std::vector<double> x = SmallIntegers(rows * features, 8, 2);
        x[0] = x[1] = x[2] = x[3] = x[4] = 0.0;  // the zero row: no positive side anywhere
        // features * bits * c coefficients, which is exactly the extent the reference's index
        // reaches.
        const std::vector<double> planes = SmallIntegers(features * bits * c, 100, 3);
        // The last two fields are the lengths of the two buffers, which ProjectionRows checks
        // against rows x features and features x bits x segments.
        Projection p{x.data(), rows, features, planes.data(), bits, x.size(), planes.size()};
        const Block block = Must(ProjectionRows(p, base, threads));
        ASSERT_EQ(block.count(), rows);
        for (int64_t i = 0; i < rows; ++i) {
          EXPECT_EQ(Must(block.Row(i)).Offsets(),
                    Reference(x, static_cast<size_t>(i), features, planes, bits, base.Offsets(),
                              SegmentMask(m)))
              << "row " << i;
        }
        // Every sum of the zero row is 0, so every code is 0 and the row is the base itself.
        EXPECT_EQ(Must(block.Row(0)).Offsets(), base.Offsets());
      }
    }
  }
}

TEST(RandomProjectionTest, RefusesShapesThatDoNotFit) {
  const Model m = Model::k64K8Bit;
  const SparseSegmented base = hv_test::RandomVector(m, 6, 1)->Core();
  // The valid shape each case departs from: 6 values are 2 rows of 3 features, and 768
  // coefficients are 3 features x 1 bit x 256 segments.
  std::vector<double> x(6, 1.0), planes(3 * 256, 1.0);
  struct Case {
    Projection p;
    int threads;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{x.data(), 2, 0, planes.data(), 1, 6, 768}, 1, "features 0 is not positive?"},
      {{x.data(), 2, 3, planes.data(), 9, 6, 768}, 1, "bits 9 is outside [1, 8]?"},
      {{x.data(), 3, 3, planes.data(), 1, 6, 768}, 1, "6 values are not 3 rows of 3 features?"},
      {{x.data(), 2, 3, planes.data(), 1, 6, 767},
       1,
       "767 coefficients are not 3 features x 1 bits x 256 segments?"},
      {{x.data(), 2, 3, planes.data(), 1, 6, 768}, 0, "threads 0 is not positive?"},
      {{x.data(), 2, 3, planes.data(), 1, 6, 768},
       kMaxThreads + 1,
       "threads 1025 is more than 1024?"},
      // rows x features wraps round to the 0 values given: refused, not allocated
      {{x.data(), int64_t{1} << 62, 4, planes.data(), 1, 0, 1024},
       1,
       "0 values are not 4611686018427387904 rows of 4 features?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_TRUE(
        StatusIs(ProjectionRows(c.p, base, c.threads), base::Code::kInvalidArgument, c.message));
  }
  // With 3 features per row, index 4 is row 1, feature 1, which is the position the message names.
  x[4] = NAN;
  EXPECT_TRUE(StatusIs(ProjectionRows({x.data(), 2, 3, planes.data(), 1, 6, 768}, base),
                       base::Code::kInvalidArgument, "feature 1 of row 1 is not finite?"));
}

}  // namespace
}  // namespace hv
