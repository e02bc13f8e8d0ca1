// The registrable kinds of the module: every type whose objects Python can
// hold a handle of, with the interfaces and first base parts they can be
// viewed as (see ext/kind.h).
#ifndef HV_EXT_KINDS_H_
#define HV_EXT_KINDS_H_

#include "base/context.h"
#include "ext/kind.h"
#include "orvane/api/hv.pb.h"

namespace ext {

template <> struct KindTraits<const base::Context> {
  static constexpr const char* kName = "Context";
};

template <> struct KindTraits<orvane::api::HyperBinaryProto> {
  static constexpr const char* kName = "HyperBinaryProto";
};
template <> struct KindTraits<orvane::api::HyperBinarySetProto> {
  static constexpr const char* kName = "HyperBinarySetProto";
};
template <> struct KindTraits<orvane::api::Domain> {
  static constexpr const char* kName = "api.Domain";
};
template <> struct KindTraits<orvane::api::Pod> {
  static constexpr const char* kName = "api.Pod";
};

}  // namespace ext

#endif  // HV_EXT_KINDS_H_
