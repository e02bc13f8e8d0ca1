/*
 * Gives a uniform set one extra view, as a list of HyperBinary vectors, answered by copying its
 * member list into a new list object.
 */
#include "ext/bridge/registered_kinds.h"

#include "ext/bridge/containers.h"

namespace ext {

std::shared_ptr<void> KindTraits<hv::UniformSet>::ExtraView(
    const std::shared_ptr<hv::UniformSet>& set, const Kind* target) {
  if (target != KindOf<SliceList<HyperBinaryTag>>()) return nullptr;
  auto list = std::make_shared<SliceList<HyperBinaryTag>>();
  list->list = set->list();
  return list;
}

}  // namespace ext
