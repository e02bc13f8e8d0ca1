#include "hv/bind.h"

#include <cstring>
#include <memory>

#include "hv/model.h"

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

// The kernel for one model: the offset-wise sum modulo 2^s of the buffers
// (a null buffer is the identity and adds nothing).
template <Model M>
PackedBytes BindOf(const std::vector<const uint8_t*>& buffers) {
  using Traits = ModelTraits<M>;
  using P = PackingOf<M>;
  constexpr size_t kGroups = Traits::kSegments / 4;

  uint8_t* bytes;
  PackedBytes out = NewPackedBytes(Traits::kTotalBytes, &bytes);
  if constexpr (P::kWholeLanes) {
    // Lane by lane into the result: the first operand is copied, the others
    // added (the lanes wrap at 2^s by themselves).
    bool first = true;
    for (const uint8_t* buf : buffers) {
      if (buf == nullptr) continue;
      if (first) {
        std::memcpy(bytes, buf, Traits::kTotalBytes);
        first = false;
        continue;
      }
      for (size_t i = 0; i < static_cast<size_t>(Traits::kSegments); ++i) {
        P::SetLane(bytes, i, P::GetLane(bytes, i) + P::GetLane(buf, i));
      }
    }
  } else {
    // Groups straddle bytes here; they are summed as whole 64-bit values in
    // an array of their own and packed once at the end (reading back a
    // group just written would stall on the narrow stores that wrote it).
    std::vector<uint64_t> sums(kGroups, 0);
    for (const uint8_t* buf : buffers) {
      if (buf == nullptr) continue;
      for (size_t g = 0; g < kGroups; ++g) sums[g] = P::AddGroups(sums[g], P::LoadGroup(buf, g));
    }
    for (size_t g = 0; g < kGroups; ++g) P::SetGroup(bytes, g, sums[g]);
  }
  return out;
}

Status InconsistentModelError(hv::Model first, hv::Model other) {
  return HV_FAILED_PRECONDITION("inconsistent model, %s vs. %s", ModelName(first).c_str(),
                                ModelName(other).c_str());
}

}  // namespace

StatusOr<PackedBytes> Bind(hv::Model m, const std::vector<const uint8_t*>& buffers) {
  if (!IsKnownModel(m)) return UnknownModelError();
  return DispatchModel(m, [&](auto model) { return BindOf<decltype(model)::value>(buffers); });
}

StatusOr<SparseSegmented> BindDirect(const std::vector<SparseSegmented>& operands) {
  if (operands.empty()) return HV_FAILED_PRECONDITION("no operands?");
  const hv::Model model = operands[0].Model();
  std::vector<const uint8_t*> buffers;
  buffers.reserve(operands.size());
  bool all_identity = true;
  for (const SparseSegmented& operand : operands) {
    if (operand.Model() != model) return InconsistentModelError(model, operand.Model());
    buffers.push_back(operand.packed().get());
    all_identity = all_identity && operand.IsIdentity();
  }
  // Identity operands cost nothing, not even a buffer.
  if (all_identity) return SparseSegmented::Identity(model);
  HV_ASSIGN_OR_RETURN(PackedBytes bound, Bind(model, buffers));
  return SparseSegmented::FromPacked(model, bound);
}

Status RaiseOffsets(hv::Model m, const uint8_t* source, int32_t p, uint8_t* target) {
  if (!IsKnownModel(m)) return UnknownModelError();
  DispatchModel(m, [&](auto model) {
    RaiseKernel<decltype(model)::value>(source, static_cast<uint32_t>(p), target);
  });
  return base::OkStatus();
}

}  // namespace hv
