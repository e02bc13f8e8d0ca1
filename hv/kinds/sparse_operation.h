// A seeded source of random vectors of one model.
//
// A SparseOperation holds its model, the seed it was made with and a PCG
// generator that every copy of the operation shares: each draw, through
// Uint64(), RNG() or the random constructors, advances the one stream. The
// generator is guarded by a lock, so draws from several threads never
// corrupt it; which thread gets which value is then up to the scheduler, so
// a reproducible sequence needs one drawing thread.
//
// An operation made by the module's _CTor has no generator; drawing from it
// fails with "no random source?".
#ifndef HV_KINDS_SPARSE_OPERATION_H_
#define HV_KINDS_SPARSE_OPERATION_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "hv/core/hyper_binary.h"
#include "hv/core/pcg.h"
#include "hv/core/sparse_segmented.h"

namespace hv {

// A generator with a lock, shared by the copies of an operation.
class SharedPcg {
 public:
  explicit SharedPcg(Seed128 seed) : pcg_(seed.NewPCG()) {}
  uint64_t Uint64() {
    std::lock_guard<std::mutex> lock(mu_);
    return pcg_.Uint64();
  }

 private:
  std::mutex mu_;
  PcgGenerator pcg_;
};

// A general-purpose random-number generator (a UniformRandomBitGenerator)
// that draws from an operation's stream.
class Rng {
 public:
  using result_type = uint64_t;
  explicit Rng(std::shared_ptr<SharedPcg> source) : source_(std::move(source)) {}
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() { return source_->Uint64(); }

 private:
  std::shared_ptr<SharedPcg> source_;
};

class SparseOperation final : public HyperBinaryModel {
 public:
  // The empty operation: model 0, zero seed, no generator.
  SparseOperation() = default;
  // Fails with "unknown model" outside the five models.
  static base::StatusOr<SparseOperation> New(hv::Model model, uint64_t seed_high,
                                             uint64_t seed_low);

  hv::Model Model() const override { return model_; }
  uint32_t Width() const override { return hv::Width(model_); }
  int32_t Cardinality() const override { return hv::Cardinality(model_); }
  uint8_t WidthOffset() const { return hv::WidthOffset(model_); }
  double Sparsity() const { return hv::Sparsity(model_); }
  // The construction seed; draws do not change it.
  Seed128 Seed() const { return seed_; }
  // One draw.
  base::StatusOr<uint64_t> Uint64() const;
  base::StatusOr<Rng> RNG() const;
  // "SparseOperation(model=%s, seed=%016x, %016x)".
  std::string String() const;

 private:
  hv::Model model_ = hv::Model::kUnknown;
  Seed128 seed_;
  std::shared_ptr<SharedPcg> source_;
};

// Two draws: the high word, then the low word.
base::StatusOr<Seed128> NewRandomSeed128(const SparseOperation& so);
// Two draws (high, then low) seed the random offsets of the operation's model.
base::StatusOr<SparseSegmented> NewRandomSparseSegmented(const SparseOperation& so);

}  // namespace hv

#endif  // HV_KINDS_SPARSE_OPERATION_H_
