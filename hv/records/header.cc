#include "hv/records/header.h"

namespace hv {

void FillHeader(orvane::api::HyperBinaryProto& record, hv::Hint hint, const SparseSegmented& core,
                const hv::Domain* domain, const hv::Pod* pod, const hv::Exp* exp) {
  record.set_hint(static_cast<orvane::api::HyperBinaryProto_Hint>(hint));
  record.set_model(static_cast<orvane::api::Model>(core.Model()));
  record.set_stable_hash(core.StableHash());
  if (domain != nullptr) {
    if (auto d = domain->ToProto()) record.set_allocated_domain(d.release());
  }
  if (pod != nullptr) {
    if (auto p = pod->ToProto()) record.set_allocated_pod(p.release());
  }
  if (exp != nullptr && exp->Exponent() != 1) record.set_exponent(exp->Exponent());
}

}  // namespace hv
