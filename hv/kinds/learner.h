// The Learner: an accumulator of bundles (hv/ops/bundle.h, where its two
// update rules are described) kept across updates behind a lock.
//
// A Learner holds a running bundle: the packed offsets accumulated so far
// (`buffer`), the total weight absorbed (`age`) and a PCG stream of its own.
// Rule 1 is Bundle/BundleMultiple/UpdateOne, rule 2 BundleSet/UpdateSet.
//
// A Learner is changed in place and shared by reference. Its state (core,
// buffer, stream) is guarded by a lock of its own, so a learner may be
// updated and read from several threads at once: updates are applied one
// after the other, and every reader sees the state between two updates
// (Core() is a snapshot). The age is atomic, so a background Revitalize
// never tears it. Different learners are independent.
//
// An update refused by the rules (a total load of 0 or below, see
// hv/ops/bundle.h) changes nothing: no age, no buffer, no draw.
#ifndef HV_KINDS_LEARNER_H_
#define HV_KINDS_LEARNER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/list.h"
#include "hv/core/pcg.h"
#include "hv/kinds/composite.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/kinds/sparse_operation.h"
#include "hv/ops/bundle.h"

namespace hv {

class Learner final : public NamedVector {
 public:
  // The empty learner of the module's _CTor: model 0, no stream state.
  Learner() = default;
  Learner(const Learner& other);

  // A fresh learner: identity core, age 0, no buffer, stream at (domain id,
  // pod seed). Fails with "unknown model".
  static base::StatusOr<std::shared_ptr<Learner>> New(hv::Model model, const hv::Domain& domain,
                                                      const hv::Pod& pod);
  static base::StatusOr<std::shared_ptr<Learner>> WithSeed(hv::Model model, const Seed128& seed);
  // Seeded with two draws of the operation, high then low.
  static base::StatusOr<std::shared_ptr<Learner>> Random(const SparseOperation& so);
  // Restores a saved learner; age 0 gives a fresh one (pcg and buffer
  // unused). The learner owns copies of the stream state and the bytes.
  static base::StatusOr<std::shared_ptr<Learner>> Full(hv::Model model, const hv::Domain& domain,
                                                       const hv::Pod& pod, int32_t age,
                                                       const PcgGenerator& pcg,
                                                       const std::vector<uint8_t>& buffer);

  // Rule 1 with weight 1 / weight; "mismatched model, %s vs %s" (observed's
  // model first) leaves the learner unchanged.
  base::Status Bundle(const HyperBinary& observed) { return BundleMultiple(observed, 1); }
  base::Status BundleMultiple(const HyperBinary& observed, int32_t weight);
  // Rule 2 with weight 1, with the weights a composite of hbs bundles with
  // (see Freeze); "mismatched model?" and the weight errors of
  // LoadableWeights leave the learner unchanged.
  base::Status BundleSet(const HyperBinarySet& hbs);

  int32_t Age() const { return age_.load(std::memory_order_relaxed); }
  // Sets the age. A trained learner revitalised to age 0 can no longer be
  // written (ToProto fails): records of age 0 are fresh learners.
  void Revitalize(int32_t age) { age_.store(age, std::memory_order_relaxed); }
  // (overlap with the probe − 1) / (S × (1 − 2^−s)): 1 for the learner's own
  // core, about 0 for an unrelated vector.
  base::StatusOr<double> Weight(const HyperBinary& probe) const;

  // The raw rules, for the bundling code that has already checked models.
  base::Status UpdateOne(const SparseSegmented& observed, int32_t multiple);
  base::Status UpdateSet(const std::vector<HyperBinaryPtr>& members,
                         const std::vector<double>& weights, int32_t multiple);

  // Copies of the stream state and of the accumulation buffer (empty until
  // the first update).
  PcgGenerator pcg() const;
  std::vector<uint8_t> buffer() const;
  bool has_buffer() const;

  // HyperBinary.
  HyperBinaryPtr Clone() const override { return std::make_shared<Learner>(*this); }
  SparseSegmented Core() const override;
  // None: the core changes in place, so every reader takes a snapshot.
  const SparseSegmented* StoredCore() const override { return nullptr; }
  int32_t Cardinality() const override { return hv::Cardinality(model_); }
  hv::Model Model() const override { return model_; }
  uint32_t Width() const override { return hv::Width(model_); }
  uint64_t StableHash() const override { return Core().StableHash(); }
  int32_t Exponent() const override { return 1; }
  hv::Hint Hint() const override { return Hint::kLearner; }
  // A bare plain vector: the core raised to p.
  base::StatusOr<HyperBinaryPtr> Power(int32_t p) const override { return Core().Power(p); }
  std::string Repr(ReprOptions opts) const override;
  base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr& ctx) const override;

 private:
  Learner(hv::Model model, hv::Domain domain, hv::Pod pod, SparseSegmented core);
  // The copy, made while `lock` holds other's lock.
  Learner(const Learner& other, std::unique_lock<std::mutex> lock);
  // These two need mu_ held.
  void EnsureBuffer();
  base::Status RebuildCore();

  hv::Model model_ = hv::Model::kUnknown;  // fixed at construction
  mutable std::mutex mu_;                  // guards core_, pcg_ and buffer_
  PcgGenerator pcg_{0, 0};
  std::atomic<int32_t> age_{0};
  std::vector<uint8_t> buffer_;
};

}  // namespace hv

#endif  // HV_KINDS_LEARNER_H_
