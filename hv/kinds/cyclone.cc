#include "hv/kinds/cyclone.h"

#include <utility>
#include <vector>

#include "hv/core/bit_ops.h"
#include "hv/core/library_init.h"
#include "hv/core/pcg.h"
#include "hv/records/header.h"
#include "hv/records/text_form.h"

namespace hv {

using base::StatusOr;

namespace {

// The packed offsets of a cyclone with step `step` (2^s / period, as a
// 32-bit value that wraps for negative steps). Products are 32-bit and wrap;
// the packing keeps their low s bits, which is the multiple modulo 2^s.
template <Model M>
PackedBytes CycloneOffsets(uint32_t step, bool drawn, uint64_t high, uint64_t low) {
  using Traits = ModelTraits<M>;
  using P = PackingOf<M>;
  uint8_t* bytes;
  PackedBytes out = NewPackedBytes(Traits::kTotalBytes, &bytes);
  if (drawn) {
    // The stream a sparkle of the same naming draws from: one output per
    // group, its 16-bit fields (most significant first) count the steps.
    PcgGenerator rng(high, low);
    for (int32_t seg = 0; seg < Traits::kSegments; seg += 4) {
      const uint64_t r = rng.Uint64();
      P::Set(bytes, seg, step * static_cast<uint32_t>(r >> 48),
             step * static_cast<uint32_t>(r >> 32), step * static_cast<uint32_t>(r >> 16),
             step * static_cast<uint32_t>(r));
    }
  } else {
    // The sawtooth: segment n holds n steps.
    for (int32_t seg = 0; seg < Traits::kSegments; seg += 4) {
      const uint32_t n = static_cast<uint32_t>(seg);
      P::Set(bytes, seg, step * n, step * (n + 1), step * (n + 2), step * (n + 3));
    }
  }
  return out;
}

}  // namespace

CycloneResult NewCyclone(hv::Model model, const hv::Domain& domain, const hv::Pod& pod,
                         int32_t period) {
  if (!IsKnownModel(model)) return {nullptr, UnknownModelError()};
  if (period == 0) return {std::make_shared<Cyclone>(), HV_INVALID_ARGUMENT("period==0?")};
  const int32_t size = SegmentSize(model);
  // Truncating division: any period larger in magnitude than the segment
  // size leaves the size itself as remainder.
  if (size % period != 0) {
    return {std::make_shared<Cyclone>(), HV_INVALID_ARGUMENT("impossible periodic vector")};
  }
  const uint32_t step = static_cast<uint32_t>(size / period);
  const bool drawn = !domain.IsDefault() || pod.Seed() != 0;
  PackedBytes offsets = DispatchModel(model, [&](auto m) {
    return CycloneOffsets<decltype(m)::value>(step, drawn, domain.ID(), pod.Seed());
  });
  StatusOr<SparseSegmented> core = SparseSegmented::FromPacked(model, offsets);
  if (!core.ok()) return {nullptr, core.status()};
  return {std::shared_ptr<Cyclone>(new Cyclone(std::move(core).value(), domain, pod, period)),
          base::OkStatus()};
}

std::string Cyclone::String() const {
  const std::string& symbol = KindSymbol(static_cast<int>(Hint::kCyclone));
  const bool sawtooth = domain_.ID() == 0 && pod_.Seed() == 0;
  const int32_t e = exp_.Exponent();
  if (sawtooth) {
    if (e == 1) return base::Format("%s(p=%d, sawtooth)", symbol.c_str(), period_);
    return base::Format("%s(p=%d, sawtooth, exp=%d)", symbol.c_str(), period_, e);
  }
  if (e == 1) return base::Format("%s(p=%d)", symbol.c_str(), period_);
  return base::Format("%s(p=%d, exp=%d)", symbol.c_str(), period_, e);
}

StatusOr<ProtoPtr> Cyclone::ToProto(const base::ContextPtr& ctx) const {
  return base::MaybeValidate<orvane::api::HyperBinaryProto>(
      ctx, [this](const base::ContextPtr&) -> StatusOr<ProtoPtr> {
        auto record = std::make_unique<orvane::api::HyperBinaryProto>();
        FillHeader(*record, *this);
        record->mutable_cyclone()->set_period(period_);
        return record;
      });
}

}  // namespace hv
