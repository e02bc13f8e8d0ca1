/*
 * Constructs Sparkles, whose cores come from RandomOffsets keyed by model, domain id, pod seed and
 * exponent. The naming constructors (prewired, word, seed and random) each build a Pod and call
 * FromDomainPod. Beyond the model and domain id, only the pod's seed reaches the offsets. Raised
 * draws directly at a chosen exponent, and Identity draws nothing at all. Repr and ToProto carry
 * the naming and exponent rather than the offsets.
 */
#include "hv/kinds/sparkle.h"

#include "hv/core/library_init.h"
#include "hv/core/random_offsets.h"
#include "hv/records/header.h"

namespace hv {

using base::StatusOr;

StatusOr<Sparkle> Sparkle::FromDomainPod(hv::Model model, const hv::Domain& domain,
                                         const hv::Pod& pod) {
  // The model is checked before any offsets are drawn.
  if (!IsKnownModel(model)) return UnknownModelError();
  // Exponent 1 selects the base sparkle's offsets.
  PackedBytes offsets = RandomOffsets(model, domain.ID(), pod.Seed(), 1);
  HV_ASSIGN_OR_RETURN(SparseSegmented core, SparseSegmented::FromPacked(model, offsets));
  return Sparkle(std::move(core), domain, pod, hv::Exp(1));
}

StatusOr<Sparkle> Sparkle::Raised(hv::Model model, const hv::Domain& domain, const hv::Pod& pod,
                                  int32_t exponent) {
  if (!IsKnownModel(model)) return UnknownModelError();
  // The same exponent goes both to RandomOffsets and into Exp, so the core and the recorded
  // exponent always agree. Zero and negative values are passed on as given.
  PackedBytes offsets = RandomOffsets(model, domain.ID(), pod.Seed(), exponent);
  HV_ASSIGN_OR_RETURN(SparseSegmented core, SparseSegmented::FromPacked(model, std::move(offsets)));
  return Sparkle(std::move(core), domain, pod, hv::Exp(exponent));
}

StatusOr<Sparkle> Sparkle::WithPrewired(hv::Model model, const hv::Domain& domain,
                                        int32_t prewired) {
  return FromDomainPod(model, domain, hv::Pod::ByPrewired(prewired));
}

StatusOr<Sparkle> Sparkle::WithWord(hv::Model model, const hv::Domain& domain,
                                    const std::string& word) {
  // Both the word and the domain name are checked before any drawing.
  HV_RETURN_IF_ERROR(CheckNameText("pod word", word));
  HV_RETURN_IF_ERROR(CheckNameText("domain name", domain.Name()));
  return FromDomainPod(model, domain, hv::Pod::ByWord(word));
}

StatusOr<Sparkle> Sparkle::WithSeed(hv::Model model, const hv::Domain& domain, uint64_t seed) {
  return FromDomainPod(model, domain, hv::Pod::BySeed(seed));
}

StatusOr<Sparkle> Sparkle::Identity(hv::Model model, const hv::Domain& domain, const hv::Pod& pod) {
  // The core comes from SparseSegmented::Identity whatever the domain and pod, and exponent 0
  // marks it as such.
  HV_ASSIGN_OR_RETURN(SparseSegmented core, SparseSegmented::Identity(model));
  return Sparkle(std::move(core), domain, pod, hv::Exp(0));
}

StatusOr<Sparkle> Sparkle::Random(const hv::Domain& domain, const SparseOperation& so) {
  if (!IsKnownModel(so.Model())) return UnknownModelError();
  // Exactly one draw is taken from the shared stream, so two calls on the same operation give
  // sparkles with different seeds.
  HV_ASSIGN_OR_RETURN(uint64_t seed, so.Uint64());
  return WithSeed(so.Model(), domain, seed);
}

std::string Sparkle::Repr(ReprOptions opts) const {
  std::string out = KindSymbol(static_cast<int>(Hint::kSparkle));
  out += ":";
  // A domain that writes no text also leaves out the separating comma.
  bool domain_written = domain_.AppendRepr(out, opts);
  if (domain_written) out += ",";
  pod_.AppendRepr(out, opts);
  int32_t e = exp_.Exponent();
  // Exponents 0 and 1 are omitted. For example, exponent 3 is appended after the pod text.
  if (e != 0 && e != 1) {
    if (domain_written) out += ",";
    AppendExponent(out, e);
  }
  return out;
}

StatusOr<ProtoPtr> Sparkle::ToProto(const base::ContextPtr& ctx) const {
  return base::MaybeValidate<orvane::api::HyperBinaryProto>(
      ctx, [this](const base::ContextPtr&) -> StatusOr<ProtoPtr> {
        auto record = std::make_unique<orvane::api::HyperBinaryProto>();
        // The header alone describes a sparkle. There are no parts to serialize.
        FillHeader(*record, *this);
        return record;
      });
}

}  // namespace hv
