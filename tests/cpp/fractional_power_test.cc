/*
 * Checks FractionalPowerRows, which turns each real value x into one row of a Block from a base
 * vector and a dither vector. Each segment's offset is floor(x * b + d / S) modulo the segment
 * size S. Expected computes the same value exactly in integers for multiples of 1/4, and the rows
 * must match it in every model, with one thread and with three. Integer values must agree with
 * Raise and with binding. The last test covers the refusals: values too large for exact encoding,
 * NaN, mismatched models, a zero thread count and an empty value list.
 */
#include "hv/batch/fractional_power.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "hv/core/packed_bind.h"
#include "tests/cpp/test_util.h"

namespace hv {
namespace {

using hv_test::kAllModels;
using hv_test::Must;

// Takes the bare core of a random vector from stream 8 under the given seed.
SparseSegmented Random(Model m, uint64_t seed) { return hv_test::RandomVector(m, 8, seed)->Core(); }

// The encoding written out with exact rationals: floor(x * b + d / S) for
// values x that are multiples of 1/4 (so x * b is exact in double, and
// x * b + d / S too).
std::vector<uint32_t> Expected(double x, const SparseSegmented& base,
                               const SparseSegmented& dither) {
  const std::vector<uint32_t> b = base.Offsets(), d = dither.Offsets();
  const int64_t size = SegmentSize(base.Model());
  std::vector<uint32_t> out(b.size());
  // This is exact for multiples of 1/4; for example, -7.75 gives -31 quarters.
  const int64_t quarters = static_cast<int64_t>(x * 4);
  for (size_t s = 0; s < b.size(); ++s) {
    // floor((quarters * b * S + 4 d) / (4 S)), in integers
    const int64_t numerator = quarters * static_cast<int64_t>(b[s]) * size + 4 * int64_t{d[s]};
    const int64_t denominator = 4 * size;
    // C++ division truncates toward zero, so a negative inexact quotient is stepped down to the
    // floor. For example, -5 / 4 gives -1, and the floor is -2.
    int64_t q = numerator / denominator;
    if (numerator % denominator != 0 && numerator < 0) --q;
    // The double modulo brings a negative q into [0, size), as the offset of a negative power must
    // be.
    out[s] = static_cast<uint32_t>(((q % size) + size) % size);
  }
  return out;
}

TEST(FractionalPowerTest, RowsAreTheFlooredPowersInEveryModel) {
  const std::vector<double> values = {0.0, 1.0, 3.0, -2.0, 0.25, -7.75, 1000.5};
  for (Model m : kAllModels) {
    SCOPED_TRACE(ModelName(m));
    const SparseSegmented base = Random(m, 1), dither = Random(m, 2);
    // The thread count must not change any row.
    for (int threads : {1, 3}) {
      const Block rows = Must(FractionalPowerRows(values, base, dither, threads));
      ASSERT_EQ(rows.count(), static_cast<int64_t>(values.size()));
      for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE("x=" + std::to_string(values[i]));
        EXPECT_EQ(Must(rows.Row(static_cast<int64_t>(i))).Offsets(),
                  Expected(values[i], base, dither));
      }
    }
    // Integers give powers of the base, and binding adds them.
    const Block ints = Must(FractionalPowerRows({3.0, 4.0, 7.0, -1.0}, base, dither));
    EXPECT_EQ(Must(ints.Row(0)).Offsets(), Must(base.Raise(3)).Offsets());
    // Binding the rows for 3 and 4 must give the row for 7, so exponents add under binding.
    EXPECT_EQ(Must(BindDirect({Must(ints.Row(0)), Must(ints.Row(1))})).Offsets(),
              Must(ints.Row(2)).Offsets());
    EXPECT_EQ(Must(ints.Row(3)).Offsets(), Must(base.Raise(-1)).Offsets());
  }
}

TEST(FractionalPowerTest, RefusesWhatItCannotEncodeExactly) {
  const Model m = Model::k16M12Bit;
  const SparseSegmented base = Random(m, 1), dither = Random(m, 2);
  const double limit = FractionalPowerLimit(m);
  // For the 16M12Bit model the limit is 2^41, and it is refused itself: only values strictly below
  // it in magnitude are accepted.
  EXPECT_EQ(limit, std::ldexp(1.0, 41));
  EXPECT_TRUE(FractionalPowerRows({-std::nextafter(limit, 0.0)}, base, dither).ok());
  // The error names the index of the first bad value (1 here) with its value.
  EXPECT_TRUE(hv_test::StatusIs(FractionalPowerRows({1.0, limit}, base, dither),
                                base::Code::kInvalidArgument,
                                "value 1 (2.19902e+12) is too large to encode exactly?"));
  // NaN fails the magnitude test too and gets the same message.
  EXPECT_TRUE(hv_test::StatusIs(FractionalPowerRows({NAN}, base, dither),
                                base::Code::kInvalidArgument,
                                "value 0 (nan) is too large to encode exactly?"));
  EXPECT_TRUE(hv_test::StatusIs(FractionalPowerRows({1.0}, base, Random(Model::k64K8Bit, 3)),
                                base::Code::kFailedPrecondition,
                                "model mismatch (MODEL_16M_12BIT vs. MODEL_64K_8BIT)"));
  EXPECT_TRUE(hv_test::StatusIs(FractionalPowerRows({1.0}, base, dither, 0),
                                base::Code::kInvalidArgument, "threads 0 is not positive?"));
  // An empty value list is not an error: it gives a block with no rows.
  EXPECT_EQ(Must(FractionalPowerRows({}, base, dither)).count(), 0);
}

}  // namespace
}  // namespace hv
