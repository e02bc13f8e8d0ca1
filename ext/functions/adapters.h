// Small adapters between the module's calling conventions and the library:
// list arguments and results, and results the library answers by value.
#ifndef HV_EXT_FUNCTIONS_ADAPTERS_H_
#define HV_EXT_FUNCTIONS_ADAPTERS_H_

#include <memory>
#include <string>
#include <vector>

#include <thread>

#include "base/fork_guard.h"

#include "ext/bridge/containers.h"
#include "hv/core/hash.h"
#include "hv/core/packed_bind.h"
#include "hv/core/sparse_segmented.h"
#include "hv/kinds/cyclone.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/learner.h"
#include "hv/kinds/naming.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/parcel.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "hv/kinds/sparse_operation.h"
#include "hv/ops/bind.h"
#include "hv/ops/frame.h"
#include "hv/ops/similarity.h"
#include "hv/records/reader.h"
#include "hv/records/writer.h"

namespace ext {

// A new list of its own storage holding the values.
template <typename Tag>
std::shared_ptr<typename Tag::Object> NewList(const std::vector<typename Tag::Element>& values) {
  auto object = std::make_shared<typename Tag::Object>();
  ListOf(*object) = base::List<typename Tag::Element>(values);
  return object;
}

inline base::StatusOr<hv::SparseSegmented> NewSparseSegmented(
    int32_t model, const std::shared_ptr<SliceList<ByteTag>>& offsets) {
  return hv::SparseSegmented::FromList(hv::Model(model), offsets ? &offsets->list : nullptr);
}

inline uint32_t FromSegmentOffset(int32_t model, int32_t seg, uint32_t offset) {
  uint8_t s = hv::SparsityOffset(hv::Model(model));
  return (s >= 32 ? 0u : static_cast<uint32_t>(seg) << s) + offset;
}

inline uint64_t Hash64FromBytes(const base::List<uint8_t>& raw) {
  std::vector<uint8_t> bytes = raw.ToVector();
  return hv::Hash64FromBytes(bytes.data(), bytes.size());
}

// A record argument by value: a handle that names nothing gives the zero
// record (the default domain or pod, the zero seed).
template <typename T>
T ValueOr(const std::shared_ptr<T>& object) {
  return object ? *object : T();
}

// A result of a collection that has no defined value while the collection
// has no members (or has an absent one): "no members?" instead.
template <typename Fn>
auto WithMembers(const hv::HyperBinarySet& set, Fn fn) -> base::StatusOr<decltype(fn())> {
  HV_RETURN_IF_ERROR(hv::CheckMembers(set));
  return fn();
}

inline base::StatusOr<hv::HyperBinarySetPtr> CloneSet(const hv::HyperBinarySet& set) {
  return set.Clone();
}

inline base::StatusOr<hv::SparseSegmented> BundleDirect(
    const std::shared_ptr<hv::Seed128>& seed, const base::List<hv::SparseSegmented>& operands) {
  return hv::BundleDirect(ValueOr(seed), operands.ToVector());
}

inline base::StatusOr<std::shared_ptr<hv::Learner>> NewLearnerFull(
    int32_t model, const std::shared_ptr<hv::Domain>& d, const std::shared_ptr<hv::Pod>& pod,
    int32_t age, const std::shared_ptr<hv::PcgGenerator>& pcg, const base::List<uint8_t>& buffer) {
  return hv::Learner::Full(hv::Model(model), ValueOr(d), ValueOr(pod), age,
                           pcg ? *pcg : hv::PcgGenerator(0, 0), buffer.ToVector());
}

inline base::StatusOr<hv::SparseSegmented> BindDirect(
    const base::List<hv::SparseSegmented>& operands) {
  return hv::BindDirect(operands.ToVector());
}

// A cyclone, or the error returned beside the empty one.
inline base::StatusOr<std::shared_ptr<hv::Cyclone>> NewCyclone(int32_t model,
                                                               const std::shared_ptr<hv::Domain>& d,
                                                               const std::shared_ptr<hv::Pod>& pod,
                                                               int32_t period) {
  hv::CycloneResult result = hv::NewCyclone(hv::Model(model), ValueOr(d), ValueOr(pod), period);
  if (!result.status.ok()) return result.status;
  return result.cyclone;
}

// The encoding of a record as a new byte list.
inline base::StatusOr<std::shared_ptr<SliceList<ByteTag>>> Marshal(
    const std::shared_ptr<orvane::api::HyperBinaryProto>& record) {
  HV_ASSIGN_OR_RETURN(std::string bytes, hv::MarshalHyperBinaryProto(record.get()));
  return NewList<ByteTag>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

inline base::StatusOr<std::unique_ptr<orvane::api::HyperBinaryProto>> Unmarshal(
    const base::List<uint8_t>& raw) {
  std::vector<uint8_t> bytes = raw.ToVector();
  return hv::UnmarshalHyperBinaryProto(std::string(bytes.begin(), bytes.end()));
}

// Sets the learner's age, in the call or, detached, on a thread of its own
// that keeps the learner alive until it has run.
inline void Revitalize(const std::shared_ptr<hv::Learner>& learner, int32_t age, bool detached) {
  if (detached) {
    try {
      std::thread([learner, age] {
        base::ForkGuard hold;  // like a call, a fork waits for it
        learner->Revitalize(age);
      }).detach();
      return;
    } catch (...) {
      // No thread to be had: do it now.
    }
  }
  learner->Revitalize(age);
}

}  // namespace ext

#endif  // HV_EXT_FUNCTIONS_ADAPTERS_H_
