/*
 * Gives a uniform set one extra view, a SliceList of HyperBinaryTag filled from the set's list;
 * any other target kind gets null.
 */
#include "ext/registered_kinds.h"

#include "ext/containers.h"

namespace ext {

std::shared_ptr<void> KindTraits<hv::UniformSet>::ExtraView(
    const std::shared_ptr<hv::UniformSet>& set, const Kind* target) {
  if (target != KindOf<SliceList<HyperBinaryTag>>()) return nullptr;
  auto list = std::make_shared<SliceList<HyperBinaryTag>>();
  list->list = set->list();
  return list;
}

}  // namespace ext
