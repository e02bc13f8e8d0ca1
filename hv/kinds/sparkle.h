// The atomic vector: random-looking, yet fully determined by its model, the
// id of its domain and the seed of its pod, raised to an exponent.
//
// Its offsets are those of RandomOffsets(model, domain id, pod seed,
// exponent); the domain name, pod word and prewired symbol only name it in
// text and wire forms. Two sparkles made anywhere from the same model,
// domain id and pod seed have the same offsets.
#ifndef HV_KINDS_SPARKLE_H_
#define HV_KINDS_SPARKLE_H_

#include <cstdint>

#include "hv/kinds/composite.h"
#include "hv/kinds/sparse_operation.h"

namespace hv {

class Sparkle final : public Composite {
 public:
  // The empty sparkle of the module's _CTor: every part zero.
  Sparkle() = default;

  // The base sparkle (exponent 1) of the model, domain and pod.
  static base::StatusOr<Sparkle> FromDomainPod(hv::Model model, const hv::Domain& domain,
                                               const hv::Pod& pod);
  static base::StatusOr<Sparkle> WithPrewired(hv::Model model, const hv::Domain& domain,
                                              int32_t prewired);
  // Fails for a word or domain name with a NUL character (CheckNameText).
  static base::StatusOr<Sparkle> WithWord(hv::Model model, const hv::Domain& domain,
                                          const std::string& word);
  static base::StatusOr<Sparkle> WithSeed(hv::Model model, const hv::Domain& domain, uint64_t seed);
  // The base sparkle raised to `exponent`, drawn in one pass: equal to
  // FromDomainPod(model, domain, pod) raised with Power(exponent).
  static base::StatusOr<Sparkle> Raised(hv::Model model, const hv::Domain& domain,
                                        const hv::Pod& pod, int32_t exponent);
  // The identity core with exponent 0, whatever the domain and pod.
  static base::StatusOr<Sparkle> Identity(hv::Model model, const hv::Domain& domain,
                                          const hv::Pod& pod);
  // The pod seed is one draw from the operation (its stream advances once).
  static base::StatusOr<Sparkle> Random(const hv::Domain& domain, const SparseOperation& so);

  HyperBinaryPtr Clone() const override { return std::make_shared<Sparkle>(*this); }
  hv::Hint Hint() const override { return Hint::kSparkle; }
  base::StatusOr<HyperBinaryPtr> Power(int32_t p) const override { return PowerOf(*this, p); }
  std::string Repr(ReprOptions opts) const override;
  base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr& ctx) const override;

 private:
  friend class Composite;
  Sparkle(SparseSegmented core, hv::Domain domain, hv::Pod pod, hv::Exp exp)
      : Composite(std::move(core), std::move(domain), std::move(pod), exp) {}
};

}  // namespace hv

#endif  // HV_KINDS_SPARKLE_H_
