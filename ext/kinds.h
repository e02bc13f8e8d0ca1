// The registrable kinds of the module: every type whose objects Python can
// hold a handle of, with the interfaces and first base parts they can be
// viewed as (see ext/kind.h).
#ifndef HV_EXT_KINDS_H_
#define HV_EXT_KINDS_H_

#include <utility>

#include "base/context.h"
#include "ext/kind.h"
#include "hv/hyper_binary.h"
#include "hv/misc.h"
#include "hv/pcg.h"
#include "hv/sparse_operation.h"
#include "hv/sparse_segmented.h"
#include "orvane/api/hv.pb.h"

namespace ext {

// ---- interfaces ------------------------------------------------------------

template <> struct KindTraits<hv::HyperBinaryModel> {
  static constexpr const char* kName = "HyperBinaryModel";
};
template <> struct KindTraits<hv::Representer> {
  static constexpr const char* kName = "Representer";
};
// A HyperBinary can be viewed as either listed interface. Its Concrete hook lets
// HandleRegistry::Register record a vector handed over as a HyperBinary under its real kind.
template <> struct KindTraits<hv::HyperBinary> {
  static constexpr const char* kName = "HyperBinary";
  using Interfaces = TypeList<hv::HyperBinaryModel, hv::Representer>;
  // A vector handed over as a HyperBinary is registered as its own kind.
  static std::pair<std::shared_ptr<void>, const Kind*> Concrete(
      const std::shared_ptr<hv::HyperBinary>& vector);
};

using VectorInterfaces = TypeList<hv::HyperBinary, hv::HyperBinaryModel, hv::Representer>;

// ---- vectors -----------------------------------------------------------

template <> struct KindTraits<hv::SparseSegmented> {
  // Lists every vector interface, HyperBinary included, as views of this kind.
  static constexpr const char* kName = "SparseSegmented";
  using Interfaces = VectorInterfaces;
};

// ---- seeds, random sources, naming records ----------------------------

template <> struct KindTraits<hv::Seed128> {
  static constexpr const char* kName = "Seed128";
};
template <> struct KindTraits<hv::PcgGenerator> {
  static constexpr const char* kName = "PcgGenerator";
};
template <> struct KindTraits<hv::SparseOperation> {
  // A sparse operation can be viewed as a HyperBinaryModel, but not as a vector interface.
  static constexpr const char* kName = "SparseOperation";
  using Interfaces = TypeList<hv::HyperBinaryModel>;
};
template <> struct KindTraits<hv::Rng> {
  // The registered name is "RNG", not the C++ spelling Rng.
  static constexpr const char* kName = "RNG";
};
template <> struct KindTraits<hv::Domain> {
  static constexpr const char* kName = "Domain";
};
template <> struct KindTraits<hv::Pod> {
  static constexpr const char* kName = "Pod";
};
template <> struct KindTraits<hv::Exp> {
  static constexpr const char* kName = "Exp";
};

// ---- contexts and wire records ----------------------------------------

template <> struct KindTraits<base::Context> {
  static constexpr const char* kName = "Context";
};
template <> struct KindTraits<orvane::api::HyperBinaryProto> {
  static constexpr const char* kName = "HyperBinaryProto";
};
template <> struct KindTraits<orvane::api::HyperBinarySetProto> {
  static constexpr const char* kName = "HyperBinarySetProto";
};
template <> struct KindTraits<orvane::api::Domain> {
  // The "api." prefix keeps this wire record's name apart from "Domain", the name of hv::Domain;
  // api.Pod below does the same.
  static constexpr const char* kName = "api.Domain";
};
template <> struct KindTraits<orvane::api::Pod> {
  static constexpr const char* kName = "api.Pod";
};

// ---- concrete kinds of interface pointers ------------------------------

template <typename T>
std::pair<std::shared_ptr<void>, const Kind*> AsConcrete(const std::shared_ptr<hv::HyperBinary>& v) {
  // static_pointer_cast does no run-time check and shares ownership with v, so T must be the
  // object's real type; the Hint switch below is what picks T.
  return {std::static_pointer_cast<T>(v), KindOf<T>()};
}

inline std::pair<std::shared_ptr<void>, const Kind*> KindTraits<hv::HyperBinary>::Concrete(
    const std::shared_ptr<hv::HyperBinary>& vector) {
  // For example, a vector whose Hint is kSparseSegmented comes back as a SparseSegmented pointer
  // paired with KindOf<SparseSegmented>().
  switch (vector->Hint()) {
    case hv::Hint::kSparseSegmented: return AsConcrete<hv::SparseSegmented>(vector);
    // Any other hint keeps the interface pointer and registers it under the HyperBinary kind
    // itself.
    default: return {vector, KindOf<hv::HyperBinary>()};
  }
}

}  // namespace ext

#endif  // HV_EXT_KINDS_H_
