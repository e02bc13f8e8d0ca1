/*
 * Creates seeded operations and draws from them. New records the model and the seed and starts a
 * shared generator. Uint64 and RNG refuse an operation that has no generator. The free functions
 * take two draws to make a new seed, and from it new offsets.
 */
#include "hv/kinds/sparse_operation.h"

#include <cinttypes>

#include "hv/core/random_offsets.h"
#include "hv/records/text_form.h"

namespace hv {

using base::StatusOr;

StatusOr<SparseOperation> SparseOperation::New(hv::Model model, uint64_t seed_high,
                                               uint64_t seed_low) {
  if (!IsKnownModel(model)) return UnknownModelError();
  SparseOperation so;
  so.model_ = model;
  // The seed is stored apart from the generator, so String and Seed keep reporting the
  // construction seed after draws.
  so.seed_ = Seed128(seed_high, seed_low);
  // The generator is held by shared_ptr, so copies of the operation all draw from this one stream.
  so.source_ = std::make_shared<SharedPcg>(so.seed_);
  return so;
}

StatusOr<uint64_t> SparseOperation::Uint64() const {
  if (source_ == nullptr) return HV_FAILED_PRECONDITION("no random source?");
  return source_->Uint64();
}

StatusOr<Rng> SparseOperation::RNG() const {
  if (source_ == nullptr) return HV_FAILED_PRECONDITION("no random source?");
  // The Rng shares the source, so its draws advance the operation's stream too.
  return Rng(source_);
}

std::string SparseOperation::String() const {
  return base::Format("SparseOperation(model=%s, seed=%016" PRIx64 ", %016" PRIx64 ")",
                      ModelName(model_).c_str(), seed_.High(), seed_.Low());
}

StatusOr<Seed128> NewRandomSeed128(const SparseOperation& so) {
  HV_ASSIGN_OR_RETURN(uint64_t high, so.Uint64());
  HV_ASSIGN_OR_RETURN(uint64_t low, so.Uint64());
  return Seed128(high, low);
}

StatusOr<SparseSegmented> NewRandomSparseSegmented(const SparseOperation& so) {
  HV_ASSIGN_OR_RETURN(Seed128 seed, NewRandomSeed128(so));
  // Exponent 1 gives base offsets for the new seed.
  PackedBytes offsets = RandomOffsets(so.Model(), seed.High(), seed.Low(), 1);
  return SparseSegmented::FromPacked(so.Model(), std::move(offsets));
}

}  // namespace hv
