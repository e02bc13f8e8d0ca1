// The header fields that every vector record shares.
#ifndef HV_RECORDS_HEADER_H_
#define HV_RECORDS_HEADER_H_

#include "hv/kinds/composite.h"

namespace hv {

// Fills hint, model and stable_hash from the core, and, when `naming` is
// set, domain and pod (left out when default) and the exponent (left out
// when 1; 0 and negative exponents are written).
void FillHeader(orvane::api::HyperBinaryProto& record, hv::Hint hint, const SparseSegmented& core,
                const hv::Domain* domain, const hv::Pod* pod, const hv::Exp* exp);

inline void FillHeader(orvane::api::HyperBinaryProto& record, const Composite& vector) {
  FillHeader(record, vector.Hint(), vector.Core(), &vector.domain(), &vector.pod(), &vector.exp());
}

}  // namespace hv

#endif  // HV_RECORDS_HEADER_H_
