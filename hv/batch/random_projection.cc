#include "hv/batch/random_projection.h"

#include <cmath>
#include <vector>

#include "hv/core/bit_ops.h"
#include "hv/core/parallel.h"

// The sums must be rounded one operation at a time, in the documented
// order: hv/CMakeLists.txt compiles this file with -ffp-contract=off, and
// the loops below keep each sum's order (the compiler vectorises across
// segments, never along a sum).

namespace hv {

using base::StatusOr;

namespace {

// The codes of one row: code[s] gets bit b where plane b of segment s sees
// the row on its positive side. acc and code hold C entries each.
void Codes(const double* x, int32_t features, const double* planes, int32_t bits, size_t c,
           double* acc, uint32_t* code) {
  for (size_t s = 0; s < c; ++s) code[s] = 0;
  for (int32_t b = 0; b < bits; ++b) {
    for (size_t s = 0; s < c; ++s) acc[s] = 0.0;
    for (int32_t j = 0; j < features; ++j) {
      const double xj = x[j];
      const double* w =
          planes +
          (static_cast<size_t>(j) * static_cast<size_t>(bits) + static_cast<size_t>(b)) * c;
      for (size_t s = 0; s < c; ++s) {
        const double term = xj * w[s];
        acc[s] = acc[s] + term;
      }
    }
    for (size_t s = 0; s < c; ++s) code[s] |= static_cast<uint32_t>(acc[s] > 0.0) << b;
  }
}

template <Model M>
void PackRow(const uint32_t* base, const uint32_t* code, uint8_t* out) {
  using P = PackingOf<M>;
  constexpr int32_t kSegments = ModelTraits<M>::kSegments;
  if constexpr (P::kWholeLanes) {
    for (int32_t s = 0; s < kSegments; ++s) P::SetLane(out, s, base[s] + code[s]);
  } else {
    for (int32_t s = 0; s < kSegments; s += 4) {
      P::Set(out, s, base[s] + code[s], base[s + 1] + code[s + 1], base[s + 2] + code[s + 2],
             base[s + 3] + code[s + 3]);
    }
  }
}

}  // namespace

StatusOr<Block> ProjectionRows(const Projection& p, const SparseSegmented& base, int threads) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  const hv::Model m = base.Model();
  if (!IsKnownModel(m)) return UnknownModelError();
  if (p.features < 1) return HV_INVALID_ARGUMENT("features %d is not positive?", p.features);
  if (p.bits < 1 || p.bits > SparsityOffset(m)) {
    return HV_INVALID_ARGUMENT("bits %d is outside [1, %d]?", p.bits,
                               static_cast<int>(SparsityOffset(m)));
  }
  const size_t c = static_cast<size_t>(Cardinality(m));
  const size_t features = static_cast<size_t>(p.features), bits = static_cast<size_t>(p.bits);
  // rows is compared by division first, so that no product wraps round.
  if (p.rows < 0 || static_cast<uint64_t>(p.rows) > p.x_size / features ||
      p.x_size != static_cast<size_t>(p.rows) * features) {
    return HV_INVALID_ARGUMENT("%lld values are not %lld rows of %d features?",
                               static_cast<long long>(p.x_size), static_cast<long long>(p.rows),
                               p.features);
  }
  if (p.planes_size != features * bits * c) {
    return HV_INVALID_ARGUMENT("%lld coefficients are not %d features x %d bits x %d segments?",
                               static_cast<long long>(p.planes_size), p.features, p.bits,
                               static_cast<int>(c));
  }
  for (size_t k = 0; k < p.x_size; ++k) {
    if (!std::isfinite(p.x[k])) {
      return HV_INVALID_ARGUMENT("feature %d of row %lld is not finite?",
                                 static_cast<int>(k % features),
                                 static_cast<long long>(k / features));
    }
  }
  const std::vector<uint32_t> offsets = base.Offsets();
  uint8_t* out = nullptr;
  HV_ASSIGN_OR_RETURN(Block result, Block::Allocate(m, p.rows, &out));
  const size_t row_bytes = result.row_bytes();
  const int64_t parts = PartCount(p.rows, threads);
  // Scratch for every part, allocated before any thread starts.
  std::vector<double> acc(static_cast<size_t>(parts) * c);
  std::vector<uint32_t> code(static_cast<size_t>(parts) * c);
  DispatchModel(m, [&](auto model) {
    constexpr Model M = decltype(model)::value;
    ForEachPart(p.rows, threads, [&](int64_t part, int64_t begin, int64_t end) {
      double* a = acc.data() + static_cast<size_t>(part) * c;
      uint32_t* k = code.data() + static_cast<size_t>(part) * c;
      for (int64_t i = begin; i < end; ++i) {
        Codes(p.x + static_cast<size_t>(i) * features, p.features, p.planes, p.bits, c, a, k);
        PackRow<M>(offsets.data(), k, out + static_cast<size_t>(i) * row_bytes);
      }
    });
  });
  return result;
}

}  // namespace hv
