/*
 * Binds packed offset buffers with the model's SIMD kernel and raises offsets to a power.
 * BindDirect checks that all operands share one model, answers the identity vector when every
 * operand is one, and otherwise gathers the packed buffers. It passes them to BindPacked, which
 * drops null buffers before running the kernel.
 */
#include "hv/core/packed_bind.h"

#include <cstring>
#include <memory>

#include "hv/core/model.h"
#include "hv/simd/kernels.h"

namespace hv {

using base::Status;
using base::StatusOr;

StatusOr<PackedBytes> BindPacked(hv::Model m, const std::vector<const uint8_t*>& buffers) {
  if (!IsKnownModel(m)) return UnknownModelError();
  const size_t size = static_cast<size_t>(OffsetsTotalByte(m));
  // Identity operands add nothing; the kernel takes the others.
  std::vector<const uint8_t*> present;
  present.reserve(buffers.size());
  for (const uint8_t* buffer : buffers) {
    if (buffer != nullptr) present.push_back(buffer);
  }
  uint8_t* bytes;
  // With no buffer present the kernel never runs, so the result comes from NewPackedBytes rather
  // than the overwrite form that the kernel would fill.
  if (present.empty()) return NewPackedBytes(size, &bytes);
  PackedBytes out = NewPackedBytesForOverwrite(size, &bytes);
  KernelsFor(m).bind(bytes, present.data(), present.size());
  return out;
}

StatusOr<SparseSegmented> BindDirect(const std::vector<SparseSegmented>& operands) {
  if (operands.empty()) return HV_FAILED_PRECONDITION("no operands?");
  const hv::Model model = operands[0].Model();
  std::vector<const uint8_t*> buffers;
  buffers.reserve(operands.size());
  bool all_identity = true;
  for (const SparseSegmented& operand : operands) {
    // Each operand is compared with the first; the first mismatch ends the loop with both models
    // named.
    if (operand.Model() != model) return InconsistentModelError(model, operand.Model());
    buffers.push_back(operand.packed().get());
    all_identity = all_identity && operand.IsIdentity();
  }
  // Identity operands cost nothing, not even a buffer.
  if (all_identity) return SparseSegmented::Identity(model);
  HV_ASSIGN_OR_RETURN(PackedBytes bound, BindPacked(model, buffers));
  return SparseSegmented::FromPacked(model, bound);
}

Status RaiseOffsets(hv::Model m, const uint8_t* source, int32_t p, uint8_t* target) {
  if (!IsKnownModel(m)) return UnknownModelError();
  // p is passed as uint32_t, so -1 becomes 2^32 - 1, which modulo a segment size 2^s is still -1.
  KernelsFor(m).raise(source, static_cast<uint32_t>(p), target);
  return base::OkStatus();
}

}  // namespace hv
