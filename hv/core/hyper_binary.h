// The interfaces shared by every vector kind.
//
// HyperBinaryModel: anything that has a model (vectors, collections, random
// sources). Representer: anything with the detailed text form. HyperBinary:
// every vector kind; its Core() is the plain vector that the measures and
// operators work on.
//
// Vectors are immutable once built and may be shared by any number of
// threads. A Learner, which changes in place, is the one exception; it
// serialises its own updates and readers, so sharing one is safe too.
#ifndef HV_CORE_HYPER_BINARY_H_
#define HV_CORE_HYPER_BINARY_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/status.h"
#include "hv/core/model.h"
#include "orvane/api/hv.pb.h"

namespace hv {

// The kind tag of a vector: its value of the wire enumeration
// HyperBinaryProto.Hint, one enumerator per line of hv/kinds/kinds.inc.
enum class Hint : int32_t {
#define HV_KIND(Class, WIRE_NAME) k##Class = orvane::api::HyperBinaryProto::WIRE_NAME,
#include "hv/kinds/kinds.inc"
};

// Every value of the wire enumeration is a kind of the list, and back.
inline constexpr int kNumHints = 0
#define HV_KIND(Class, WIRE_NAME) +1
#include "hv/kinds/kinds.inc"
    ;
static_assert(kNumHints == orvane::api::HyperBinaryProto::Hint_ARRAYSIZE &&
                  orvane::api::HyperBinaryProto::Hint_MIN == 0,
              "hv/kinds/kinds.inc and HyperBinaryProto.Hint list different kinds");

// Bit set of the text forms: how 64-bit values (hashes, ids, seeds) show.
using ReprOptions = uint32_t;
inline constexpr ReprOptions kReprFullValues = 1;  // all 16 hex digits; wins over omit
inline constexpr ReprOptions kReprOmitValues = 2;  // left out

class SparseSegmented;
class HyperBinary;
using HyperBinaryPtr = std::shared_ptr<const HyperBinary>;
using ProtoPtr = std::unique_ptr<orvane::api::HyperBinaryProto>;

class HyperBinaryModel {
 public:
  virtual ~HyperBinaryModel() = default;
  virtual int32_t Cardinality() const = 0;
  virtual hv::Model Model() const = 0;
  virtual uint32_t Width() const = 0;
};

class Representer {
 public:
  virtual ~Representer() = default;
  virtual std::string Repr(ReprOptions opts) const = 0;
};

class HyperBinary : public HyperBinaryModel, public Representer {
 public:
  // The model's figures of the core.
  int32_t Cardinality() const override;
  hv::Model Model() const override;
  uint32_t Width() const override;

  // An independent copy (see each kind for what it keeps).
  virtual HyperBinaryPtr Clone() const = 0;
  // The plain vector that measures and operators use: a copy that shares
  // the packed bytes (copying is cheap), so that it stays valid whatever
  // happens to the object afterwards; for a learner, a snapshot.
  virtual SparseSegmented Core() const = 0;
  // The core the object keeps unchanged for its whole life, for reading in
  // place: valid as long as the object is. Null for a kind whose core is a
  // snapshot (the learner); CoreRef (hv/core/sparse_segmented.h) takes either.
  virtual const SparseSegmented* StoredCore() const { return nullptr; }
  // The power to which the kind's base vector is raised.
  virtual int32_t Exponent() const = 0;
  virtual hv::Hint Hint() const = 0;
  // The vector raised to the power p: a new object; the receiver is
  // unchanged. Fails only for an object without a model.
  virtual base::StatusOr<HyperBinaryPtr> Power(int32_t p) const = 0;
  // The stable hash of the core.
  virtual uint64_t StableHash() const;
  // The short text form.
  virtual std::string String() const { return Repr(0); }
  // The wire record of the vector.
  virtual base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr& ctx) const = 0;
  // How deeply the vector nests other vectors: 0 for a vector made of none,
  // 1 + the deepest part for a composite. Text forms, records and releases
  // walk this deep, so constructors refuse more than kMaxNesting.
  virtual int32_t Depth() const { return 0; }
};

// The deepest nesting a composite may have. Far beyond any structure of
// practical use, and low enough that walking it never exhausts a thread's
// stack and that its records stay within the decoder's nesting limit.
inline constexpr int32_t kMaxNesting = 500;

}  // namespace hv

#endif  // HV_CORE_HYPER_BINARY_H_
