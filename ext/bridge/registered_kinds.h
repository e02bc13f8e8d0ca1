// The registrable kinds of the module: every type whose objects Python can
// hold a handle of, with the interfaces and first base parts they can be
// viewed as (see ext/bridge/kind_traits.h).
#ifndef HV_EXT_BRIDGE_REGISTERED_KINDS_H_
#define HV_EXT_BRIDGE_REGISTERED_KINDS_H_

#include <utility>

#include "base/context.h"
#include "ext/bridge/kind_traits.h"
#include "hv/core/hyper_binary.h"
#include "hv/core/pcg.h"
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
#include "orvane/api/hv.pb.h"

namespace ext {

// ---- interfaces ------------------------------------------------------------

template <>
struct KindTraits<hv::HyperBinaryModel> {
  static constexpr const char* kName = "HyperBinaryModel";
};
template <>
struct KindTraits<hv::Representer> {
  static constexpr const char* kName = "Representer";
};
template <>
struct KindTraits<hv::HyperBinary> {
  static constexpr const char* kName = "HyperBinary";
  using Interfaces = TypeList<hv::HyperBinaryModel, hv::Representer>;
  // A vector handed over as a HyperBinary is registered as its own kind.
  static std::pair<std::shared_ptr<void>, const Kind*> Concrete(
      const std::shared_ptr<hv::HyperBinary>& vector);
};

template <>
struct KindTraits<hv::HyperBinarySet> {
  static constexpr const char* kName = "HyperBinarySet";
  using Interfaces = TypeList<hv::HyperBinaryModel>;
  static std::pair<std::shared_ptr<void>, const Kind*> Concrete(
      const std::shared_ptr<hv::HyperBinarySet>& set);
};

using VectorInterfaces = TypeList<hv::HyperBinary, hv::HyperBinaryModel, hv::Representer>;

// ---- vectors -----------------------------------------------------------

// The plain vector is a vector kind of its own; every other kind is built
// on it, its first base part: hv_SparseSegmented_* functions take any of
// them and work on a copy of the core (a snapshot for a learner, which may
// change meanwhile).
template <typename T>
struct PlainVectorKind {
  using Interfaces = VectorInterfaces;
};
template <typename T>
struct BuiltOnCore {
  using Interfaces = VectorInterfaces;
  using FirstBase = hv::SparseSegmented;
  static std::shared_ptr<hv::SparseSegmented> FirstBasePart(const std::shared_ptr<T>& vector) {
    return std::make_shared<hv::SparseSegmented>(vector->Core());
  }
};

#define HV_CORE_KIND(Class, WIRE_NAME)                        \
  template <>                                                 \
  struct KindTraits<hv::Class> : PlainVectorKind<hv::Class> { \
    static constexpr const char* kName = #Class;              \
  };
#define HV_KIND(Class, WIRE_NAME)                         \
  template <>                                             \
  struct KindTraits<hv::Class> : BuiltOnCore<hv::Class> { \
    static constexpr const char* kName = #Class;          \
  };
#include "hv/kinds/kinds.inc"

template <>
struct KindTraits<hv::Replacement> {
  static constexpr const char* kName = "Replacement";
};

// ---- collections ---------------------------------------------------------

template <>
struct KindTraits<hv::UniformSet> {
  static constexpr const char* kName = "UniformSet";
  using Interfaces = TypeList<hv::HyperBinarySet, hv::HyperBinaryModel>;
  // A uniform set is also a list of vectors wherever one is expected.
  static std::shared_ptr<void> ExtraView(const std::shared_ptr<hv::UniformSet>& set,
                                         const Kind* target);
};
template <>
struct KindTraits<hv::WeightedSet> {
  static constexpr const char* kName = "WeightedSet";
  using Interfaces = TypeList<hv::HyperBinarySet, hv::HyperBinaryModel>;
};

// ---- seeds, random sources, naming records ----------------------------

template <>
struct KindTraits<hv::Seed128> {
  static constexpr const char* kName = "Seed128";
};
template <>
struct IsSmallValue<hv::Seed128> : std::true_type {};
template <>
struct KindTraits<hv::PcgGenerator> {
  static constexpr const char* kName = "PcgGenerator";
};
template <>
struct KindTraits<hv::SparseOperation> {
  static constexpr const char* kName = "SparseOperation";
  using Interfaces = TypeList<hv::HyperBinaryModel>;
};
template <>
struct KindTraits<hv::Rng> {
  static constexpr const char* kName = "RNG";
};
template <>
struct KindTraits<hv::Domain> {
  static constexpr const char* kName = "Domain";
};
template <>
struct IsSmallValue<hv::Domain> : std::true_type {};
template <>
struct KindTraits<hv::Pod> {
  static constexpr const char* kName = "Pod";
};
template <>
struct IsSmallValue<hv::Pod> : std::true_type {};
template <>
struct KindTraits<hv::Exp> {
  static constexpr const char* kName = "Exp";
};
template <>
struct IsSmallValue<hv::Exp> : std::true_type {};

// ---- contexts and wire records ----------------------------------------

template <>
struct KindTraits<base::Context> {
  static constexpr const char* kName = "Context";
};
template <>
struct KindTraits<orvane::api::HyperBinaryProto> {
  static constexpr const char* kName = "HyperBinaryProto";
};
template <>
struct KindTraits<orvane::api::HyperBinarySetProto> {
  static constexpr const char* kName = "HyperBinarySetProto";
};
template <>
struct KindTraits<orvane::api::Domain> {
  static constexpr const char* kName = "api.Domain";
};
template <>
struct KindTraits<orvane::api::Pod> {
  static constexpr const char* kName = "api.Pod";
};

// ---- concrete kinds of interface pointers ------------------------------

template <typename T>
std::pair<std::shared_ptr<void>, const Kind*> AsConcrete(
    const std::shared_ptr<hv::HyperBinary>& v) {
  return {std::static_pointer_cast<T>(v), KindOf<T>()};
}

inline std::pair<std::shared_ptr<void>, const Kind*> KindTraits<hv::HyperBinary>::Concrete(
    const std::shared_ptr<hv::HyperBinary>& vector) {
  switch (vector->Hint()) {
    // clang-format off
#define HV_KIND(Class, WIRE_NAME) case hv::Hint::k##Class: return AsConcrete<hv::Class>(vector);
#include "hv/kinds/kinds.inc"
    // clang-format on
    default: return {vector, KindOf<hv::HyperBinary>()};
  }
}

inline std::pair<std::shared_ptr<void>, const Kind*> KindTraits<hv::HyperBinarySet>::Concrete(
    const std::shared_ptr<hv::HyperBinarySet>& set) {
  if (set->IsWeighted()) {
    return {std::static_pointer_cast<hv::WeightedSet>(set), KindOf<hv::WeightedSet>()};
  }
  return {std::static_pointer_cast<hv::UniformSet>(set), KindOf<hv::UniformSet>()};
}

}  // namespace ext

#endif  // HV_EXT_BRIDGE_REGISTERED_KINDS_H_
