// Small adapters between the module's calling conventions and the library:
// list arguments and results, and results the library answers by value.
#ifndef HV_EXT_BINDINGS_H_
#define HV_EXT_BINDINGS_H_

#include <memory>
#include <string>
#include <vector>

#include "ext/containers.h"
#include "hv/hash.h"
#include "hv/misc.h"
#include "hv/sparse_operation.h"
#include "hv/sparse_segmented.h"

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

// The wire record of a naming record, or none for the default one.
template <typename Record>
auto NamingToProto(const Record& record) { return record.ToProto(); }

}  // namespace ext

#endif  // HV_EXT_BINDINGS_H_
