#include "hv/batch/fractional_power.h"

#include <cmath>
#include <cstdint>

#include "hv/core/bit_ops.h"
#include "hv/core/parallel.h"

// Contraction of a * b + c into one fused multiply-add would round once
// where the encoding rounds twice, and only on machines that have the
// instruction: the bits would depend on the machine. hv/CMakeLists.txt
// compiles this file with -ffp-contract=off.

namespace hv {

using base::StatusOr;

namespace {

// The offset of one segment: floor(x * b + u) reduced to the segment.
// The integer part fits int64 (|x * b| < 2^53); its low bits are the
// offset modulo S, for negative numbers too (two's complement).
template <Model M>
inline uint32_t PowerOffset(double x, double b, double u) {
  const double product = x * b;
  const double shifted = product + u;
  return static_cast<uint32_t>(static_cast<int64_t>(std::floor(shifted))) &
         ModelTraits<M>::kSegmentMask;
}

template <Model M>
void PowerRow(double x, const double* b, const double* u, uint8_t* out) {
  using P = PackingOf<M>;
  constexpr int32_t kSegments = ModelTraits<M>::kSegments;
  if constexpr (P::kWholeLanes) {
    for (int32_t s = 0; s < kSegments; ++s) P::SetLane(out, s, PowerOffset<M>(x, b[s], u[s]));
  } else {
    for (int32_t s = 0; s < kSegments; s += 4) {
      P::Set(out, s, PowerOffset<M>(x, b[s], u[s]), PowerOffset<M>(x, b[s + 1], u[s + 1]),
             PowerOffset<M>(x, b[s + 2], u[s + 2]), PowerOffset<M>(x, b[s + 3], u[s + 3]));
    }
  }
}

}  // namespace

double FractionalPowerLimit(hv::Model m) {
  return std::ldexp(1.0, 53 - SparsityOffset(m));  // 2^53 / S, exact
}

StatusOr<Block> FractionalPowerRows(const std::vector<double>& scaled, const SparseSegmented& base,
                                    const SparseSegmented& dither, int threads) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  const hv::Model m = base.Model();
  if (!IsKnownModel(m)) return UnknownModelError();
  if (dither.Model() != m) return ModelMismatchError(m, dither.Model());
  const double limit = FractionalPowerLimit(m);
  for (size_t i = 0; i < scaled.size(); ++i) {
    if (!(std::fabs(scaled[i]) < limit)) {
      return HV_INVALID_ARGUMENT("value %d (%g) is too large to encode exactly?",
                                 static_cast<int>(i), scaled[i]);
    }
  }
  // The bases and dithers as doubles, once: b_s exactly, d_s / S exactly
  // (a power-of-two division).
  const std::vector<uint32_t> b_offsets = base.Offsets(), d_offsets = dither.Offsets();
  std::vector<double> b(b_offsets.size()), u(d_offsets.size());
  const double size = static_cast<double>(SegmentSize(m));
  for (size_t s = 0; s < b.size(); ++s) {
    b[s] = static_cast<double>(b_offsets[s]);
    u[s] = static_cast<double>(d_offsets[s]) / size;
  }
  uint8_t* out = nullptr;
  HV_ASSIGN_OR_RETURN(Block result, Block::Allocate(m, static_cast<int64_t>(scaled.size()), &out));
  const size_t row_bytes = result.row_bytes();
  DispatchModel(m, [&](auto model) {
    constexpr Model M = decltype(model)::value;
    ForEachPart(static_cast<int64_t>(scaled.size()), threads,
                [&](int64_t, int64_t begin, int64_t end) {
                  for (int64_t i = begin; i < end; ++i) {
                    PowerRow<M>(scaled[static_cast<size_t>(i)], b.data(), u.data(),
                                out + static_cast<size_t>(i) * row_bytes);
                  }
                });
  });
  return result;
}

}  // namespace hv
