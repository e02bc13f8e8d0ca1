// Cyclic vectors: a vector C whose powers repeat with period P, so that C^P
// is the identity and C^k and C^(k+P) coincide for every k. The powers of a
// cyclone name the positions of a cycle.
//
// Every offset of a cyclone is a multiple of the step 2^s / P, which is why
// multiplying the offsets by P wraps them all to 0. With a non-default
// domain or pod seed the multiples are drawn from the stream seeded (domain
// id, pod seed), exactly as a sparkle draws its offsets (period 2^s gives
// the sparkle itself); with default naming they rise by one step per
// segment, the "sawtooth".
#ifndef HV_KINDS_CYCLONE_H_
#define HV_KINDS_CYCLONE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "hv/kinds/composite.h"

namespace hv {

class Cyclone;

// What NewCyclone answers: a cyclone together with an error status.
//  - success: the cyclone and an OK status;
//  - a refused period: the empty cyclone (not null) and the error;
//  - an unknown model: no cyclone (null) and the error.
struct [[nodiscard]] CycloneResult {
  std::shared_ptr<Cyclone> cyclone;
  base::Status status;
};

class Cyclone final : public Composite {
 public:
  // The empty cyclone of the module's _CTor, and of a refused period: every
  // part zero.
  Cyclone() = default;

  // P; unchanged by Power.
  int32_t Period() const { return period_; }

  hv::Hint Hint() const override { return Hint::kCyclone; }
  base::StatusOr<HyperBinaryPtr> Power(int32_t p) const override { return PowerOf(*this, p); }
  // The text of the core: a cyclone has no detailed form of its own.
  std::string Repr(ReprOptions opts) const override { return core_.Repr(opts); }
  // "🌀(p=P)", or "🌀(p=P, sawtooth)" when both the domain id and the pod
  // seed are 0; ", exp=E" is added before the parenthesis for an exponent
  // other than 1.
  std::string String() const override;
  // Header with domain, pod and exponent; payload cyclone.period.
  base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr& ctx) const override;

 private:
  friend CycloneResult NewCyclone(hv::Model model, const hv::Domain& domain, const hv::Pod& pod,
                                  int32_t period);
  Cyclone(SparseSegmented core, hv::Domain domain, hv::Pod pod, int32_t period)
      : Composite(std::move(core), std::move(domain), std::move(pod), hv::Exp(1)),
        period_(period) {}

  int32_t period_ = 0;
};

// The cyclone of period `period` in `model`, exponent 1. Refusals:
// FailedPrecondition "unknown model" for a model outside the five (no
// cyclone); InvalidArgument "period==0?" for period 0 and "impossible
// periodic vector" for a period that does not divide 2^s (each beside the
// empty cyclone). A negative period -P gives the step -2^s/P: the inverse
// of the cyclone of period P, with the same cycle length (-1 and -2 give
// the same vectors as 1 and 2).
CycloneResult NewCyclone(hv::Model model, const hv::Domain& domain, const hv::Pod& pod,
                         int32_t period);

}  // namespace hv

#endif  // HV_KINDS_CYCLONE_H_
